// The skinned controls' states, messages and pixels at the skin's coordinates and colours.
#include "ui_fixture.h"

#include <QApplication>
#include <QMouseEvent>

#include "zovui/buttons.h"
#include "zovui/flat.h"
#include "zovui/panel.h"
#include "zovui/resize.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

// A parent that records the numbered messages it gets.
class Host : public CGenericWnd {
public:
    // The handlers capture this, and the tests create controls on the stack as children of the
    // host. Each test therefore declares the host before its controls, so that they are destroyed
    // first; otherwise Qt would delete stack objects along with their parent.
    Host() {
        resize(400, 300);
        // The cast gives all entries the same type, which the braced list of a range for loop
        // needs.
        for (UINT m : {UINT(WM_COMMAND), WM_RESIZE_MOVE, WM_RESIZE_START, WM_RESIZE_END, WM_PANEL_CLICK})
            MapMessage(m, [this, m](WPARAM w, LPARAM l) {
                got.push_back({m, w, l});
                return LRESULT(0);
            });
    }
    struct Msg {
        UINT m;
        WPARAM w;
        LPARAM l;
        // Lets a test compare a whole message, number and both parameters, in one expectation.
        bool operator==(const Msg&) const = default;
    };
    std::vector<Msg> got;
};

class ControlsTest : public UiTest {};

TEST_F(ControlsTest, CheckBoxCountsAClickOnRelease) {
    Host host;
    CCheckBox box;
    box.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 10, 150, 26), &host, 77);
    box.SetWindowText(u"Box");
    host.show();
    QTest::mousePress(&box, Qt::LeftButton);
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), 0);  // the press alone does nothing
    QTest::mouseRelease(&box, Qt::LeftButton);
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), 1);
    ASSERT_EQ(host.got.size(), 1u);
    // The click arrives as a command message: the control's number 77 in the low word, the
    // notification code in the high word and the control's handle in the other parameter.
    EXPECT_EQ(host.got[0].w, MAKEWPARAM(77, BN_CLICKED));
    EXPECT_EQ(host.got[0].l, LPARAM(box.GetSafeHwnd()));
    // The double-click message itself is swallowed.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), box.mapToGlobal(QPointF(5, 5)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The event is built and sent by hand so that it arrives alone. A simulated double click would
    // bring its own presses and releases, which would toggle the box.
    QApplication::sendEvent(&box, &dbl);
    EXPECT_EQ(host.got.size(), 1u);
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), 1);
    box.SendMessage(BM_SETCHECK, 1);
    const QImage img = Grab(&box);
    // The checked sprite frame at x = 2, vertically centred; the text starts at 19.
    const QImage sprite = ZovCheckSprite().toImage();
    // The checked picture starts at x = 39 in the sprite. Its pixel (6, 6) must land at (8, 7): 2
    // pixels from the left edge and 1 from the top of a control 16 pixels high.
    EXPECT_EQ(Px(img, 2 + 6, 1 + 6), RGB(qRed(sprite.pixel(39 + 6, 6)), qGreen(sprite.pixel(39 + 6, 6)),
                                         qBlue(sprite.pixel(39 + 6, 6))));
    EXPECT_PX(img, 130, 8, RGB(255, 255, 255));
    box.AdjustFitText();
    // The fitted width is the 19 pixels before the text, the text itself and 2 pixels after it.
    EXPECT_EQ(box.width(), QFontMetrics(zovui::DefaultGuiFont()).horizontalAdvance("Box") + 21);
}

TEST_F(ControlsTest, RadioUnchecksOnlyRadiosOfItsGroup) {
    Host host;
    CRadioBox r1, r2;
    CCheckBox inGroup;
    CRadioBox other;
    // A group starts at a control with WS_GROUP and runs in order of creation up to the next one
    // that has it. So r1, inGroup and r2 belong together, and other begins a group of its own.
    r1.CreateChild(WS_CHILD | WS_VISIBLE | WS_GROUP, CRect(10, 10, 100, 26), &host, 1);
    inGroup.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 30, 100, 46), &host, 2);
    r2.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 50, 100, 66), &host, 3);
    other.CreateChild(WS_CHILD | WS_VISIBLE | WS_GROUP, CRect(10, 70, 100, 86), &host, 4);
    host.show();
    inGroup.SendMessage(BM_SETCHECK, 1);
    other.SendMessage(BM_SETCHECK, 1);
    // Radio buttons react to the press, unlike the check box, so no release is needed here.
    QTest::mousePress(&r1, Qt::LeftButton);
    QTest::mousePress(&r2, Qt::LeftButton);
    EXPECT_EQ(r1.SendMessage(BM_GETCHECK), 0);
    EXPECT_EQ(r2.SendMessage(BM_GETCHECK), 1);
    EXPECT_EQ(inGroup.SendMessage(BM_GETCHECK), 1);  // a check box in the group keeps its state
    EXPECT_EQ(other.SendMessage(BM_GETCHECK), 1);    // another group is untouched
    // Pressing the checked one keeps it checked and still notifies.
    const size_t before = host.got.size();
    QTest::mousePress(&r2, Qt::LeftButton);
    EXPECT_EQ(r2.SendMessage(BM_GETCHECK), 1);
    EXPECT_EQ(host.got.size(), before + 1);
}

TEST_F(ControlsTest, BitmapButtonFrames) {
    Host host;
    CBmpBtn b;
    {
        CZovResourceGuard guard;
        ASSERT_TRUE(b.Create(zovui::IDB_DLG_CLOSE, CRect(10, 10, 52, 27), &host, 3103));
        // An unknown bitmap number makes creation fail instead of giving an empty button.
        EXPECT_FALSE(CBmpBtn().Create(9999, CRect(0, 0, 1, 1), &host, 1));
    }
    host.show();
    const QImage strip = LoadBitmap(zovui::IDB_DLG_CLOSE).toImage();
    // The frames lie side by side in the strip, each 42 pixels wide like the button (52 - 10).
    // Frame 2, for example, is sampled at x = 2 * 42 + 3 = 87.
    auto frameAt = [&](int frame) {
        const QRgb c = strip.pixel(frame * 42 + 3, 3);
        return RGB(qRed(c), qGreen(c), qBlue(c));
    };
    // The states are added without clearing the earlier ones, so the order also checks precedence:
    // pressed wins over hot, and disabled wins over both.
    EXPECT_PX(Grab(&b), 3, 3, frameAt(0));
    b.m_bHot = true;
    EXPECT_PX(Grab(&b), 3, 3, frameAt(1));
    b.setDown(true);
    EXPECT_PX(Grab(&b), 3, 3, frameAt(2));
    b.setEnabled(false);
    EXPECT_PX(Grab(&b), 3, 3, frameAt(3));
}

TEST_F(ControlsTest, HyperLinkOpensOnlyWebAndMailAddresses) {
    std::vector<WString> opened;
    // The opener is one function shared by all links. Replacing it keeps the test from starting a
    // real browser and records what would have been opened.
    CHyperLink::Opener() = [&](const WString& url) {
        opened.push_back(url);
        return true;
    };
    const struct {
        const char16_t* url;
        bool opens;
    } cases[] = {{u"https://www.tandrel.example/", true},
                 {u"http://a.example/x?y=1", true},
                 {u"mailto:support@tandrel.example", true},
                 {u"file:///etc/passwd", false},
                 {u"/usr/bin/xterm", false},
                 {u"javascript:alert(1)", false},
                 {u"calc.exe", false}};
    for (const auto& c : cases) {
        CHyperLink link;
        link.SetURL(c.url);
        link.OnClicked();
        // Only an address that was really passed on and opened marks the link as visited. The
        // refused ones keep their first colour.
        EXPECT_EQ(bool(link.m_bVisited), c.opens) << FromQ(Q(c.url)).size();
        EXPECT_EQ(link.CurrentColor(), c.opens ? RGB(85, 26, 139) : RGB(0, 0, 238));
    }
    // Three of the seven cases reach the opener, so the others were stopped before it and not by
    // its answer.
    EXPECT_EQ(opened.size(), 3u);
    // This also drops the earlier opener, which refers to the local vector and must not outlive
    // it.
    CHyperLink::Opener() = [](const WString&) { return false; };
    CHyperLink failing;
    failing.SetURL(u"https://www.tandrel.example/");
    failing.OnClicked();
    EXPECT_EQ(failing.CurrentColor(), RGB(0, 0, 238));  // a failed open stays in the link colour
}

TEST_F(ControlsTest, IntEditClampsAndWraps) {
    Host host;
    CIntEdit e;
    e.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 10, 80, 30), &host, 5);
    e.PreSubclassWindow();
    e.SetRange(1, 512, 20);
    // The longest allowed entry has as many digits as the maximum: 512 gives 3.
    EXPECT_EQ(e.maxLength(), 3);
    e.clear();
    // 99 is still in range, and the third digit makes 999, which is pulled down to 512 while
    // typing.
    QTest::keyClicks(&e, "999");
    EXPECT_EQ(e.GetValue(), 512);
    QTest::keyClicks(&e, "7");  // no fourth digit
    EXPECT_EQ(e.text(), QString("512"));
    e.SetValue(1);
    // A positive delta counts down and a negative one counts up. From 1, a step down would give 0,
    // so the value goes round to 512.
    e.OnDeltaPos(1);  // the lower arrow at the minimum wraps to the maximum
    EXPECT_EQ(e.GetValue(), 512);
    e.OnDeltaPos(-1);  // the upper arrow at the maximum wraps to the minimum
    EXPECT_EQ(e.GetValue(), 1);
    // The minimum is above the maximum, so the call must leave the old range in force.
    e.SetRange(10, 5, 7);  // ignored
    EXPECT_EQ(e.m_nMin, 1);
    EXPECT_TRUE(e.AddSpin());
    host.show();
    // A click near the top edge of the spin control hits its upper arrow and counts from 1 to 2.
    QTest::mouseClick(e.m_pSpin, Qt::LeftButton, {}, QPoint(8, 2));
    EXPECT_EQ(e.GetValue(), 2);
}

TEST_F(ControlsTest, RichEditInsertAndListExtent) {
    CFlatRichEdit r;
    // The text added next with -1 lands on a line of its own after this one, and position 0
    // inserts in front of everything.
    r.InsertText(-2, u"%s", WString(u"first"));
    r.InsertText(-1, u"%d%%", 50);
    // Text that contains a percent sign is passed as an argument of "%s". Used as the format
    // itself, its percent sign would be read as the start of a conversion.
    r.InsertText(0, u"%s", WString(u"100% "));
    EXPECT_EQ(r.toPlainText(), QString("100% first\n50%"));
    // Removes the five characters of "100% ", the space included.
    r.DeleteText(0, 5);
    EXPECT_EQ(r.toPlainText(), QString("first\n50%"));
    r.ClearText();
    EXPECT_EQ(r.GetTextLength(), 0);

    CFlatListBox l;
    // The expected widths must be measured with the list's own font, or they would not match.
    const QFontMetrics fm(l.font());
    l.AddString(u"short");
    l.AddString(u"the widest string of all");
    l.AddString(u"medium string");
    EXPECT_EQ(l.GetHorizontalExtent(), fm.horizontalAdvance("the widest string of all") + 3);
    // Removing the widest entry has to shrink the extent to the widest one left, so a running
    // maximum is not enough.
    l.DeleteString(1);
    EXPECT_EQ(l.GetHorizontalExtent(), fm.horizontalAdvance("medium string") + 3);
    l.ResetContent();
    EXPECT_EQ(l.GetHorizontalExtent(), 0);
}

// Addresses in a rich edit's text: only web and mail ones become links, drawn blue and underlined;
// edits that break an address take its link away; a click tells the parent and opens the address
// unless the parent took it.
TEST_F(ControlsTest, RichEditDetectsAndOpensOnlyWebAndMailLinks) {
    // The cases cover the edges of an address: closing commas, dots and brackets stay outside, a
    // scheme with nothing after it is no link, and upper-case schemes count. A name that starts
    // with www but has no scheme is left alone.
    const struct {
        const char16_t* text;
        std::vector<QString> links;
    } cases[] = {
        {u"See http://a.example/x?y=1, then stop.", {"http://a.example/x?y=1"}},
        {u"(https://b.example/) or mailto:help@b.example.", {"https://b.example/", "mailto:help@b.example"}},
        {u"file:///etc/passwd javascript:alert(1) /usr/bin/xterm www.c.example", {}},
        {u"http:// alone and HTTPS://D.EXAMPLE/p", {"HTTPS://D.EXAMPLE/p"}},
    };
    // Asks for the link at each character and notes an address once, where it begins.
    auto links = [](CFlatRichEdit& r) {
        std::vector<QString> out;
        QString last;
        for (int i = 0; i < r.GetTextLength(); ++i) {
            const WString l = r.GetLinkAt(i);
            const QString q = Q(l);
            // At position 0 the variable last is still empty, so any address differs from it and
            // the look at position -1 is never made.
            if (!q.isEmpty() && (q != last || r.GetLinkAt(i - 1).empty()))
                out.push_back(q);
            last = q;
        }
        return out;
    };
    for (const auto& c : cases) {
        CFlatRichEdit r;
        // Detection is on before the text arrives here. The part with a host below turns it on
        // afterwards, so both orders are covered.
        r.AutoURLDetect(TRUE);
        r.InsertText(-1, u"%s", WString(c.text));
        EXPECT_EQ(links(r), c.links) << Q(c.text).toStdString();
    }

    Host host;
    std::vector<std::pair<UINT, CHARRANGE>> notes;
    // The handler returns this value, so the test can switch the parent from "not handled" (0) to
    // "handled" (1) without mapping the message again.
    LRESULT answer = 0;
    host.MapMessage(WM_NOTIFY, [&](WPARAM, LPARAM l) {
        const auto* link = reinterpret_cast<const ENLINK*>(l);
        // The code and range are copied out because the structure belongs to the sender and is
        // only borrowed during the call.
        notes.emplace_back(link->nmhdr.code, link->chrg);
        return answer;
    });
    std::vector<WString> opened;
    CHyperLink::Opener() = [&](const WString& url) {
        opened.push_back(url);
        return true;
    };
    CFlatRichEdit r;
    r.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 380, 120), &host, 9);
    EXPECT_EQ(r.GetEventMask() & ENM_LINK, 0u);
    r.InsertText(-1, u"%s", WString(u"Go to https://e.example/help now"));
    EXPECT_TRUE(r.GetLinkAt(8).empty()) << "no detection until it is turned on";
    r.AutoURLDetect(TRUE);
    EXPECT_EQ(r.GetEventMask() & ENM_LINK, ENM_LINK);
    // Turning detection on also scans text that is already there.
    EXPECT_EQ(Q(r.GetLinkAt(8)), QString("https://e.example/help"));
    host.show();
    Pump();
    // Drawn in blue where the address stands, not before it.
    QTextCursor at(r.document());
    // The address starts at character 6, so position 10 is safely inside it. The same spot serves
    // for the colour check and for the clicks.
    at.setPosition(10);
    const QRect glyph = r.cursorRect(at);
    // The viewport is grabbed, not the whole control, because cursorRect gives viewport
    // coordinates.
    const QImage img = Grab(r.viewport());
    auto blueIn = [&](int x0, int x1) {
        for (int x = x0; x < x1; ++x)
            for (int y = glyph.top(); y <= glyph.bottom(); ++y)
                if (Px(img, x, y) == RGB(0, 0, 255))
                    return true;
        return false;
    };
    EXPECT_TRUE(blueIn(glyph.left(), glyph.left() + 40));
    at.setPosition(0);
    // The scan stops 50 pixels left of character 10. This keeps it clear of the first four letters
    // of the address, which are blue too.
    EXPECT_FALSE(blueIn(r.cursorRect(at).left(), glyph.left() - 50));

    const QPoint on = glyph.center();
    QTest::mouseClick(r.viewport(), Qt::LeftButton, {}, on);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, EN_LINK);
    // "Go to " takes 6 characters and the address 22, so the range is 6 to 28 with the end not
    // included.
    EXPECT_EQ(notes[0].second.cpMin, 6);
    EXPECT_EQ(notes[0].second.cpMax, 28);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], WString(u"https://e.example/help"));
    answer = 1;  // the parent took it: nothing is opened
    QTest::mouseClick(r.viewport(), Qt::LeftButton, {}, on);
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(opened.size(), 1u);

    // A space typed into the address leaves only its first part a link.
    QTextCursor edit(r.document());
    edit.setPosition(15);
    edit.insertText(" ");
    EXPECT_EQ(Q(r.GetLinkAt(8)), QString("https://e"));
    EXPECT_TRUE(r.GetLinkAt(17).empty());
    r.AutoURLDetect(FALSE);
    EXPECT_TRUE(r.GetLinkAt(8).empty());
    // Turning detection off must also clear the format at the cursor, or text typed next would
    // still look like a link.
    EXPECT_FALSE(r.currentCharFormat().isAnchor());
    // The opener still refers to the local vector and has to be replaced before this function
    // ends.
    CHyperLink::Opener() = [](const WString&) { return false; };
}

TEST_F(ControlsTest, SortArrowVertices) {
    // The arrow is three line segments placed from the right end of a header item 100 wide and 20
    // high. Pointing up, its tip is at x = 88 and its base runs from 91 to 83. A segment may end
    // one pixel away from where the next one starts, so the ends are not simply joined corners.
    const auto up = CFlatHdr::SortArrow(100, 20, TRUE);
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].from, CPoint(88, 5));
    EXPECT_EQ(up[0].to, CPoint(91, 14));
    EXPECT_EQ(up[1].to, CPoint(83, 14));
    EXPECT_EQ(up[2].from, CPoint(84, 13));
    EXPECT_EQ(up[2].to, CPoint(88, 4));
    const auto down = CFlatHdr::SortArrow(100, 20, FALSE);
    EXPECT_EQ(down[0].from, CPoint(91, 5));
    EXPECT_EQ(down[0].to, CPoint(87, 15));
    EXPECT_EQ(down[1].from, CPoint(87, 14));
    EXPECT_EQ(down[1].to, CPoint(84, 5));
    EXPECT_EQ(down[2].to, CPoint(91, 5));
    CFlatHdr h;
    // The return value is the column that was sorted before: -1 when there was none, then 2 from
    // the first call.
    EXPECT_EQ(h.SetSortImage(2, TRUE), -1);
    EXPECT_EQ(h.SetSortImage(0, FALSE), 2);
}

// Drags of the resize strip, with the message and extent posted after each step.
TEST_F(ControlsTest, ResizeStripDrags) {
    struct Case {
        const char* name;
        BOOL disable;
        // Pointer positions are in pixels of the strip, which is 16 wider than the partition,
        // while start and end count along the partition. This is why an edge at 150 is grabbed at
        // 162 and one at 50 at 54.
        int downX, downY, toX;
        // The limits hold the edge that is dragged and leave the other in place: the right edge
        // stops at 50 + 120 = 170 or 50 + 40 = 90, the left one at 150 - 120 = 30 or 150 - 40 =
        // 110. A move keeps the length of 100 and stops at 0 or 200.
        int start, end;
        // Zero means that the press hit nothing that can be dragged, so no message results.
        UINT msg;
    };
    // Strip 216 wide: partition length 200; block 50..150, limits 40..120.
    const Case cases[] = {
        {"right edge past the maximum", FALSE, 162, 30, 250, 50, 170, WM_RESIZE_END},
        {"right edge below the minimum", FALSE, 162, 30, 0, 50, 90, WM_RESIZE_END},
        {"left edge below zero", FALSE, 54, 30, -100, 30, 150, WM_RESIZE_START},
        {"left edge past the minimum", FALSE, 54, 30, 200, 110, 150, WM_RESIZE_START},
        {"move against the right end", FALSE, 100, 30, 400, 100, 200, WM_RESIZE_MOVE},
        {"move against the left end", FALSE, 100, 5, -400, 0, 100, WM_RESIZE_MOVE},
        {"edges move when resizing is off", TRUE, 155, 30, 195, 90, 190, WM_RESIZE_MOVE},
        {"no edge drag when resizing is off", TRUE, 162, 30, 250, 50, 150, 0},
    };
    for (const Case& c : cases) {
        Host host;
        CPartitionResizePic pic;
        pic.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 216, 70), &host, 9);
        // Called after Create and before the setters, and the length of 200 is checked right after
        // it. The later values are all measured against that length.
        pic.InvalidateCtrl();
        EXPECT_EQ(pic.resize_area_get_part_len(), 200);
        pic.resize_area_set_size_limits(40, 120);
        pic.resize_area_set_x_start(50);
        pic.resize_area_set_x_end(150);
        // The partition ends at 200, so this value is dropped and the end stays at 150.
        pic.resize_area_set_x_end(500);  // ignored
        pic.resize_area_set_disable_resize(c.disable);
        // The drag logic is called directly, without mouse events, so each case gets exactly one
        // step and its message can be read as a return value.
        pic.m_s.Down(c.downX, c.downY);
        const UINT msg = pic.m_s.DragTo(c.toX);
        EXPECT_EQ(msg, c.msg) << c.name;
        EXPECT_EQ(pic.resize_area_get_x_start(), c.start) << c.name;
        EXPECT_EQ(pic.resize_area_get_x_end(), c.end) << c.name;
    }
    // Through the mouse: the parent gets (start, end) after the step.
    Host host;
    CPartitionResizePic pic;
    pic.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 216, 70), &host, 9);
    pic.InvalidateCtrl();
    pic.resize_area_set_size_limits(40, 120);
    pic.resize_area_set_x_start(50);
    pic.resize_area_set_x_end(150);
    pic.resize_area_set_used(30);
    pic.resize_area_draw_partition();
    host.show();
    QTest::mousePress(&pic, Qt::LeftButton, {}, QPoint(100, 30));
    QTest::mouseMove(&pic, QPoint(110, 30));
    QTest::mouseRelease(&pic, Qt::LeftButton, {}, QPoint(110, 30));
    // The message is posted rather than sent, so it reaches the host only when the event queue
    // runs.
    Pump();
    ASSERT_FALSE(host.got.empty());
    // Moving the pointer by 10 shifts the block from 50..150 to 60..160. Only the last message
    // counts, as a drag can produce several.
    EXPECT_EQ(host.got.back(), (Host::Msg{WM_RESIZE_MOVE, 60, 160}));
    const QImage img = Grab(&pic);
    EXPECT_PX(img, 5, 30, RGB(128, 128, 64));     // around the block
    EXPECT_PX(img, 70, 5, RGB(0, 0, 128));        // top band
    EXPECT_PX(img, 62, 15, RGB(236, 233, 216));   // grip
    EXPECT_PX(img, 80, 40, RGB(248, 248, 186));   // used
    EXPECT_PX(img, 150, 40, RGB(255, 255, 255));  // free
}

TEST_F(ControlsTest, ProgressBarTextInBothColours) {
    Host host;
    CProgressBar bar;
    bar.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 204, 24), &host, 1036);
    host.show();
    // The return value is the position before the call, so the next line gives 50 although 150 was
    // asked for.
    EXPECT_EQ(bar.SetPos(50), 0);
    EXPECT_EQ(bar.SetPos(150), 50);  // clamped to the range
    EXPECT_EQ(bar.GetPos(), 100);
    // With 204 pixels and a border of 2 on each side, 200 are left for the fill. Half of them end
    // at x = 102, which splits the centred text.
    bar.SetPos(50);
    const QImage img = Grab(&bar);
    EXPECT_PX(img, 0, 10, RGB(128, 128, 128));
    EXPECT_PX(img, 1, 10, RGB(255, 255, 255));
    EXPECT_PX(img, 150, 4, zovui::GetSysColor(zovui::COLOR_WINDOW));  // empty half
    // The text straddles the fill edge at x = 102: window-coloured pixels over the fill on its left,
    // highlight-coloured ones on the empty side.
    int onFill = 0, onEmpty = 0;
    // The scan stays inside the borders and close to the middle, where the text stands. Asking for
    // more than 5 pixels on each side keeps a single stray match from passing.
    for (int y = 2; y < 22; ++y)
        for (int x = 80; x < 125; ++x) {
            const COLORREF c = Px(img, x, y);
            if (x < 102 && c == zovui::GetSysColor(zovui::COLOR_WINDOW))
                ++onFill;
            if (x >= 102 && c == zovui::GetSysColor(zovui::COLOR_HIGHLIGHT))
                ++onEmpty;
        }
    EXPECT_GT(onFill, 5);
    EXPECT_GT(onEmpty, 5);
    bar.SetRange(5, 5);
    EXPECT_EQ(bar.CalcFraction(5), 0.0);  // an empty range divides by nothing
}

TEST_F(ControlsTest, PanelLayoutClicksAndInfoBox) {
    Host host;
    CZovPanel panel;
    CImageList dummy;
    // The panel's pictures come from the program; use the library's own strip and a 96 x 96 stand-in.
    panel.m_font = zovui::DefaultGuiFont();
    // A fixed pixel size makes the panel and the measurements below use the same font, whatever
    // the system default is.
    panel.m_font.setPixelSize(13);
    panel.m_bFont = true;
    panel.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 150, 300), &host, 0);
    panel.AddItem(u"Backup", 0);
    panel.AddItem(u"A name long enough to need two lines", 1);
    panel.Layout(150);
    const QFontMetrics fm(panel.m_font);
    // The text column runs from x = 52 to 138, which is 12 short of the panel's width of 150. The
    // height is measured with the same wrapping, and the item adds 16 to it.
    const int h0 = fm.boundingRect(QRect(52, 0, 138 - 52, 10000), Qt::TextWordWrap, "Backup").height();
    EXPECT_EQ(panel.m_items[0].rect, CRect(12, 16, 138, 16 + h0 + 16));
    // Items stack without a gap, each starting where the one above ends.
    EXPECT_EQ(panel.m_items[1].rect.top, panel.m_items[0].rect.bottom);
    EXPECT_GT(panel.m_items[1].rect.Height(), panel.m_items[0].rect.Height());
    // The widest name on a single line plus 64: the 52 pixels before the text and the 12 after it.
    EXPECT_EQ(panel.GetMaxWidth(), fm.horizontalAdvance("A name long enough to need two lines") + 64);
    host.show();
    QTest::mousePress(&panel, Qt::LeftButton, {}, QPoint(5, 20));  // left of the items: nothing
    EXPECT_TRUE(host.got.empty());
    QTest::mousePress(&panel, Qt::LeftButton, {}, QPoint(40, panel.m_items[1].rect.top + 4));
    ASSERT_EQ(host.got.size(), 1u);
    // The message carries the index of the item that was hit, and the other parameter is zero.
    EXPECT_EQ(host.got[0], (Host::Msg{WM_PANEL_CLICK, 1, 0}));

    CZovInfo info;
    info.resize(200, 80);
    info.AddItem(u"Disk", u"Disk 0");
    info.AddItem(u"Path", u"A very long value that cannot fit on one line of the box and gets cut");
    info.AddItem(u"Note", u"The last value wraps over the lines that are left below it in the box.");
    // The colon is added by AddItem, so callers pass the bare name.
    EXPECT_EQ(info.m_items[0].name, u"Disk:");
    const QImage img = Grab(&info);
    // Counts dark pixels from y = 48 to the bottom edge. That area stays blank if the last value
    // is cut to one line like the one before it.
    int inkLast = 0;
    for (int y = 48; y < 80; ++y)
        for (int x = 0; x < 200; ++x)
            if (qGray(img.pixel(x, y)) < 100)
                ++inkLast;
    EXPECT_GT(inkLast, 20);  // the last value runs on below its own row
}

TEST_F(ControlsTest, TrayTipAnimationAndRestart) {
    EXPECT_EQ(ZovTrayTip(WString(200, u'a')).size(), 127u);
    WString pairs;
    // Each of these characters takes two units, so the text has 200. A cut at 127 would fall
    // inside the 64th pair, so the tip ends after 63 pairs, which is 126 units.
    for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";
    const WString cut = ZovTrayTip(pairs);
    EXPECT_EQ(cut.size(), 126u);  // never half a pair
    CZovTray tray;
    bool available = false;
    // This hook replaces the real question to the desktop, so the result does not depend on where
    // the test runs.
    tray.m_available = [&] { return available; };
    EXPECT_TRUE(tray.Create(FALSE, nullptr, QIcon(), nullptr));
    EXPECT_FALSE(tray.ShowIcon());  // no notification area: reported, so the caller can minimise
    EXPECT_FALSE(tray.IsShow());
    tray.SetIcon(std::vector<QIcon>{QIcon()});  // one icon: ignored
    EXPECT_TRUE(tray.m_anim.empty());
    // Two icons are the least that make an animation.
    tray.SetIcon(std::vector<QIcon>{QIcon(), QIcon()});
    EXPECT_EQ(tray.m_anim.size(), 2u);
    tray.SetIcon(QIcon());  // a single icon stops the animation
    EXPECT_TRUE(tray.m_anim.empty());
    tray.OnTaskbarCreated();
    EXPECT_FALSE(tray.IsShow());  // a hidden icon stays hidden

    // Adding at once retries from a timer, never blocking, and gives up after the attempts.
    CZovTray retrying;
    int asked = 0;
    retrying.m_available = [&] {
        ++asked;
        return false;
    };
    retrying.m_nAttempts = 4;
    retrying.m_nPeriodMs = 5;
    // Adding fails at first and is reported as such, but the retry timer is now running.
    EXPECT_FALSE(retrying.Create(TRUE, nullptr, QIcon(), u"tip"));
    EXPECT_EQ(asked, 1);                              // returned at once
    // The ticks are delivered by hand. No event loop runs in between, so the 5 ms timer adds none
    // of its own and the count is exact: one attempt at creation and three here make the four
    // allowed.
    for (int i = 0; i < 3; ++i) retrying.OnTimer(2);  // the timer's ticks
    EXPECT_EQ(asked, 4);
    // The timer has already been removed, so there is nothing left to stop.
    EXPECT_FALSE(retrying.KillTimer(2));  // stopped after the last attempt
}

TEST_F(ControlsTest, TabsCommandAndFlatButtons) {
    Host host;
    CZovTab tab;
    tab.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 300, 22), &host, 10);
    tab.PreSubclassWindow();
    for (const char16_t* t : {u"General", u"Mail", u"Advanced"}) tab.InsertItem(tab.GetItemCount(), t);
    // The middle tab is chosen so that there are inactive tabs on both sides of it.
    tab.SetCurSel(1);
    host.show();
    Pump();
    const QImage img = Grab(&tab);
    const CRect sel = tab.GetItemRect(1), other = tab.GetItemRect(0);
    EXPECT_EQ(other.Height(), 18);
    EXPECT_PX(img, sel.left + 4, sel.top, RGB(137, 140, 149));               // the selected tab's top line
    EXPECT_PX(img, sel.left + 4, sel.top + 4, RGB(255, 255, 255));           // its white inside
    EXPECT_PX(img, sel.right + 10, sel.bottom - 1, RGB(137, 140, 149));      // joined to the page line
    EXPECT_PX(img, other.left, other.top + 8, RGB(137, 140, 149));           // an inactive tab's left edge
    EXPECT_NE(Px(img, other.left + 4, other.top + 12), RGB(255, 255, 255));  // patterned inside

    CCmdBtn cmd;
    {
        CZovResourceGuard guard;
        EXPECT_TRUE(cmd.Create(zovui::IDI_APP32, u"A note", CRect(10, 30, 250, 80), &host, 11));
        // An unknown icon number must fail before anything changes, so the note passed here is not
        // taken over.
        EXPECT_FALSE(cmd.SetBtn(9999, u"kept"));
    }
    EXPECT_EQ(cmd.m_note, u"A note");
    cmd.m_bHot = true;
    EXPECT_PX(Grab(&cmd), 100, 0, RGB(182, 230, 251));
    EXPECT_PX(Grab(&cmd), 100, 40, RGB(229, 244, 252));

    CFlatBtn flat;
    flat.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 90, 110, 114), &host, 12);
    bool inside = true;
    // The hook replaces the test of the real pointer position, and it reads inside by reference,
    // so changing the variable moves the imagined pointer.
    flat.m_cursorInside = [&] { return inside; };
    // Each tick compares the pointer and the button with the frame now drawn. The test calls it
    // directly instead of waiting for the timer.
    flat.OnTimer(1);
    EXPECT_TRUE(flat.m_bFrameDrawn);
    EXPECT_PX(Grab(&flat), 50, 0, zovui::GetSysColor(zovui::COLOR_BTNHIGHLIGHT));
    flat.m_bMouseDown = true;  // held down: no hover frame
    flat.OnTimer(1);
    EXPECT_FALSE(flat.m_bFrameDrawn);
    flat.m_bMouseDown = false;
    inside = false;  // released outside: gone at the next tick
    flat.OnTimer(1);
    EXPECT_FALSE(flat.m_bFrameDrawn);
}

TEST_F(ControlsTest, EarlierWindowComesBackToTheFront) {
    CGenericWnd w;
    w.setWindowTitle("Tandrel test window");
    w.resize(200, 100);
    w.show();
    w.showMinimized();
    // Lets the minimising take effect before the window is looked for.
    Pump();
    EXPECT_TRUE(ZovShowPreInstanceWnd(u"Tandrel test window"));
    Pump();
    EXPECT_FALSE(w.isMinimized());
    // The argument is only the beginning of the title, so a search by prefix would wrongly find
    // the window.
    EXPECT_FALSE(ZovShowPreInstanceWnd(u"Tandrel test"));  // the title must match exactly
}

TEST_F(ControlsTest, DrawingRoutines) {
    QImage img(400, 200, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        // The drawing context lives in its own block so that painting on the image has ended
        // before its pixels are read.
        CPaintDC dc(&img);
        ZovDrawBox(&dc, 10, 10, 60, 30, RGB(255, 255, 0));
        ZovDrawGradientLine(&dc, CPoint(10, 60), 100);
        ZovDrawPie(&dc, 100, 130, 0);
        ZovDrawPie(&dc, 250, 130, 100);
        ZovDrawPie(&dc, 330, 60, 0.2);
    }
    // The box starts at (10, 10) and is 60 wide and 30 high, so its far edges are at x = 70 and y
    // = 40. The outer line is dark at the top and left and light at the bottom and right, with a
    // darker line just inside the top.
    EXPECT_PX(img, 30, 10, RGB(168, 168, 152));
    EXPECT_PX(img, 10, 20, RGB(168, 168, 152));
    EXPECT_PX(img, 30, 40, RGB(248, 252, 248));
    EXPECT_PX(img, 70, 20, RGB(248, 252, 248));
    EXPECT_PX(img, 30, 11, RGB(112, 108, 96));
    EXPECT_PX(img, 30, 20, RGB(255, 255, 0));
    // The line is read one pixel above the y it was given. Blue starts at 200 on the left and has
    // passed 240 near the right end at x = 108.
    EXPECT_LE(qRed(img.pixel(10, 59)), 2);  // gradient ends within one step
    EXPECT_EQ(qBlue(img.pixel(10, 59)), 200);
    EXPECT_GT(qBlue(img.pixel(108, 59)), 240);
    // The rectangle is 124 wide and centred on x = 100. It is not centred in height: it reaches 26
    // above the given point and 36 below it.
    EXPECT_EQ(ZovGetPieRect(100, 130), CRect(38, 104, 162, 166));
    EXPECT_PX(img, 100, 130, RGB(0, 0, 255));    // 0 %: the top is free space
    EXPECT_PX(img, 250, 130, RGB(255, 0, 255));  // 100 %: the whole top is used
    EXPECT_PX(img, 330, 60, RGB(0, 0, 255));     // 0.2 %: a sliver, never a full top
}

}  // namespace
