// The window base classes: hit tests, skin pixels, key routing, wizard placement and idle Next.
#include "ui_fixture.h"

#include <QFile>

#include "platform/mfc/resources.h"
#include "zovui/base.h"

// The library's embedded pictures (made by the resource compiler).
int qInitResources_zovui_pictures();
// Declared by hand because the resource compiler's functions have no header. The last picture test
// uses the pair to take the pictures away and put them back.
int qCleanupResources_zovui_pictures();

using namespace platform::mfc;
using namespace zovui_test;

namespace {

constexpr UINT kDlg = 960, kDlgNoButtons = 961, kPage1 = 962, kPage2 = 963;
constexpr UINT kEdit = 1100;

// Registers the templates once for the suite: a dialog with an edit box and two buttons, one with
// the edit box alone, and two child pages of the same shape. They are registered under the module
// name that is then made current, so that dialogs find them by id.
class BaseTest : public UiTest {
protected:
    static void SetUpTestSuite() {
        // A static method of the same name hides the base version, so it has to be called
        // explicitly.
        UiTest::SetUpTestSuite();
        DLGTEMPLATE d{kDlg, 320, 200, WS_POPUP | WS_SYSMENU, {}};
        d.items = {{kEdit, CtlKind::Edit, 20, 50, 120, 20, u""},
                   {IDOK, CtlKind::DefButton, 140, 160, 75, 23, u"OK"},
                   {IDCANCEL, CtlKind::Button, 225, 160, 75, 23, u"Cancel"}};
        RegisterDialogTemplate(u"ui-test", d);
        RegisterDialogTemplate(u"ui-test", DLGTEMPLATE{kDlgNoButtons,
                                                       200,
                                                       120,
                                                       WS_POPUP | WS_SYSMENU,
                                                       {{kEdit, CtlKind::Edit, 20, 50, 120, 20, u""}}});
        for (UINT id : {kPage1, kPage2})
            RegisterDialogTemplate(
                u"ui-test",
                DLGTEMPLATE{id, 360, 180, WS_CHILD, {{kEdit, CtlKind::Edit, 10, 10, 100, 20, u""}}});
        SetAppResourceModule(u"ui-test");
    }
};

// The window starts at 100,100, so subtract 100 to get offsets. The cases come in pairs around
// each limit: x 103 is still the left border and 104 is not, 122 is the last pixel of the icon
// square, and y 132 is the last row of the caption.
TEST(HitTest, FrameZones) {
    const CRect w(100, 100, 500, 400);
    const std::vector<CRect> buttons = {CRect(399, 101, 425, 118), CRect(425, 101, 450, 118),
                                        CRect(450, 101, 492, 118)};
    const struct {
        int x, y;
        LRESULT hit;
    } cases[] = {
        {410, 105, HTCLIENT},      {106, 106, HTTOPLEFT}, {494, 106, HTTOPRIGHT}, {106, 394, HTBOTTOMLEFT},
        {494, 394, HTBOTTOMRIGHT}, {103, 200, HTLEFT},    {497, 200, HTRIGHT},    {200, 103, HTTOP},
        {200, 397, HTBOTTOM},      {107, 107, HTSYSMENU}, {122, 122, HTSYSMENU},  {123, 122, HTCAPTION},
        {106, 110, HTCAPTION},     {200, 132, HTCAPTION}, {200, 133, HTCLIENT},   {104, 200, HTCLIENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZovFrameHitTest(w, CPoint(c.x, c.y), buttons), c.hit) << c.x << "," << c.y;
    // A sizing hit maps to the matching WMSZ edge, which is the hit code less 9: HTLEFT is 10 and
    // gives 1, HTBOTTOMRIGHT is 17 and gives 8. A hit that doesn't size gives 0.
    EXPECT_EQ(ZovSizeEdge(HTLEFT), 1u);
    EXPECT_EQ(ZovSizeEdge(HTBOTTOMRIGHT), 8u);
    EXPECT_EQ(ZovSizeEdge(HTCAPTION), 0u);
}

// Neither kind has sizing borders, so points near the edge belong to the caption. The last
// argument of the dialog test decides whether the icon square counts as a system menu; the wizard
// has none.
TEST(HitTest, DialogAndWizard) {
    const CRect w(0, 0, 300, 200), close(250, 1, 292, 18);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(260, 5), close, true), HTCLIENT);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(10, 10), close, true), HTSYSMENU);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(10, 10), close, false), HTCAPTION);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(6, 10), close, true), HTCAPTION);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(100, 32), close, true), HTCAPTION);
    EXPECT_EQ(ZovDialogHitTest(w, CPoint(100, 33), close, true), HTCLIENT);
    EXPECT_EQ(ZovWizardHitTest(w, CPoint(10, 10), close), HTCAPTION);
    EXPECT_EQ(ZovWizardHitTest(w, CPoint(260, 5), close), HTCLIENT);
}

class TestDlg : public CZovDialog {
public:
    explicit TestDlg(UINT id = kDlg) : CZovDialog(id) {}
};

// Values are collected while the dialog is up and checked after DoModal returns. A failed ASSERT
// inside the callback would leave it before EndDialog and the test would hang.
TEST_F(BaseTest, DialogSkinPixelsAndButtons) {
    TestDlg d;
    QImage img;
    int okHeight = 0, okTop = 0;
    WString okText, cancelText;
    CRect closeRect;
    // Has to be set up before DoModal, which blocks until the dialog ends.
    WhenModal([&] {
        Pump();
        img = Grab(&d);
        okHeight = d.m_btnOK.height();
        okTop = d.m_btnOK.y();
        okText = d.m_btnOK.GetWindowText();
        cancelText = d.m_btnCancel.GetWindowText();
        closeRect = d.m_btnClose.GetRectInParent();
        d.EndDialog(IDCANCEL);
    });
    d.SetWindowText(u"Caption");
    d.DoModal();
    ASSERT_EQ(img.width(), 320);
    EXPECT_PX(img, 0, 100, zovui::kFrameOutline);
    EXPECT_PX(img, 1, 100, zovui::kFrameInner);
    EXPECT_PX(img, 3, 100, zovui::kFrameBody);
    EXPECT_PX(img, 7, 100, zovui::kBoxBorder);    // client box border, left + 7
    EXPECT_PX(img, 100, 30, zovui::kBoxBorder);   // top + 30
    EXPECT_PX(img, 311, 100, zovui::kBoxBorder);  // right - 8 - 1
    EXPECT_PX(img, 20, 100, RGB(255, 255, 255));  // white box
    // The band sits at the foot of the box: y is 185 here and 149 in the next check, which must
    // still be white.
    EXPECT_PX(img, 20, 200 - 8 - 2 - 5, zovui::kBand);
    EXPECT_PX(img, 20, 200 - 8 - 3 - 40, RGB(255, 255, 255));  // just above the band
    // The template asks for 23 pixels and the text "OK"; the dialog changes both, but leaves the
    // top at 160.
    EXPECT_EQ(okHeight, 21);
    EXPECT_EQ(okTop, 160);
    EXPECT_EQ(okText, u"Ok");
    EXPECT_EQ(cancelText, u"Cancel");
    // The button ends 8 pixels from the right edge of the 320 pixel window, at 312, and is 42
    // wide.
    EXPECT_EQ(closeRect, CRect(270, 1, 312, 18));
    // The push button's normal outer line at the middle of its top edge.
    EXPECT_PX(img, 140 + 37, 160, zovui::kBtnSkin[0].outer);
}

TEST_F(BaseTest, EnterAndEscEndTheDialog) {
    for (auto [key, want] : {std::pair{Qt::Key_Return, IDOK}, std::pair{Qt::Key_Escape, IDCANCEL}}) {
        TestDlg d;
        // Keys go to the edit box and not to a button, so the dialog itself must route them. The
        // key is copied by name because C++17 lambdas can't capture a structured binding directly.
        WhenModal([&, key = key] { QTest::keyClick(d.GetDlgItem(kEdit)->GetWidget(), key); });
        EXPECT_EQ(d.DoModal(), want);
    }
    TestDlg d;
    WhenModal([&] { QTest::mouseClick(&d.m_btnClose, Qt::LeftButton, {}, QPoint(20, 8)); });
    EXPECT_EQ(d.DoModal(), IDCANCEL);
}

TEST_F(BaseTest, DialogWithoutButtonsAndEmbeddedPane) {
    TestDlg d(kDlgNoButtons);
    // Starts with the wrong answer, so the test fails if the callback never runs. A parent widget
    // shows that the button was really created.
    bool okMade = true;
    WhenModal([&] {
        okMade = d.m_btnOK.parentWidget() != nullptr;
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_FALSE(okMade);

    // An embedded pane ignores Enter and Esc.
    CGenericWnd host;
    host.resize(400, 300);
    CZovBaseDlg pane(kDlg, &host);
    ASSERT_TRUE(pane.Create(kDlg, &host));
    host.show();
    pane.show();
    QTest::keyClick(pane.GetDlgItem(kEdit)->GetWidget(), Qt::Key_Return);
    QTest::keyClick(pane.GetDlgItem(kEdit)->GetWidget(), Qt::Key_Escape);
    EXPECT_TRUE(pane.isVisible());
    pane.setParent(nullptr);
}

// Gives three kinds of header: none, a title that is set but empty, and a title with a subtitle.
// The wizard tests need the first two kept apart, as they place the page differently.
class Page : public CZovPage {
public:
    Page(UINT id, bool header, bool empty) : CZovPage(id) {
        if (header)
            m_psp.pszHeaderTitle = empty ? WString() : WString(u"Choose the source");
        if (header && !empty)
            m_psp.pszHeaderSubTitle = u"Pick what to back up.";
    }
    // Lets a test change the page's answer while the wizard is running.
    BOOL OnEnableNext() override { return allowNext; }
    bool allowNext = true;
};

class Wizard : public CZovWizard {
public:
    Wizard() : CZovWizard(FALSE, u"Backup", 0, nullptr) {}
};

// Covers page position, button texts and the idle check of Next in one run, since the steps build
// on each other: Next must be refused, then allowed again, before it can be clicked to reach the
// second page.
TEST_F(BaseTest, WizardPlacesPagesAndEnablesNextAtIdle) {
    Wizard w;
    Page noHeader(kPage1, false, false), emptyHeader(kPage2, true, true);
    w.AddPage(&noHeader);
    w.AddPage(&emptyHeader);
    int top1 = 0, top2 = 0;
    bool nextBefore = false, nextAfter = true;
    WString title, back, next;
    WhenModal([&] {
        Pump();
        top1 = noHeader.y();
        title = w.GetWindowText();
        back = w.m_btnBack.GetWindowText();
        next = w.m_btnNext.GetWindowText();
        nextBefore = w.m_btnNext.IsWindowEnabled();
        noHeader.allowNext = false;
        // The change is picked up only when the event loop is idle, so the test returns to the
        // loop for 30 ms before reading the button, and again before the click.
        QTimer::singleShot(30, [&] {
            nextAfter = w.m_btnNext.IsWindowEnabled();
            noHeader.allowNext = true;
            QTimer::singleShot(30, [&] {
                QTest::mouseClick(&w.m_btnNext, Qt::LeftButton);
                Pump();
                top2 = emptyHeader.y();
                w.EndDialog(IDCANCEL);
            });
        });
    });
    w.DoModal();
    EXPECT_EQ(title, u"Backup Wizard");
    EXPECT_EQ(back, u"< Back");
    EXPECT_EQ(next, u"Next >");
    EXPECT_EQ(top1, 40);
    EXPECT_EQ(top2, 96);  // a header title that is set, even empty, places the page lower
    EXPECT_TRUE(nextBefore);
    EXPECT_FALSE(nextAfter);  // the mask has Next, but the page refuses it
}

// Counts dark pixels where the title belongs, in x 15 to 126 and y 38 to 55. A threshold above 10
// asks for real text without tying the test to one font.
TEST_F(BaseTest, WizardHeaderDrawnOnlyWithATitle) {
    for (bool empty : {false, true}) {
        Wizard w;
        Page p(kPage2, true, empty);
        w.AddPage(&p);
        QImage img;
        WhenModal([&] {
            Pump();
            img = Grab(&w);
            w.EndDialog(IDCANCEL);
        });
        w.DoModal();
        // Title text at (box left + 8 .. , box top + 8 .. 26): some dark pixels when drawn.
        int dark = 0;
        for (int y = 30 + 8; y < 30 + 26; ++y)
            for (int x = 7 + 8; x < 7 + 120; ++x)
                if (qGray(img.pixel(x, y)) < 128)
                    ++dark;
        if (empty)
            EXPECT_EQ(dark, 0);
        else
            EXPECT_GT(dark, 10);
    }
}

// Tries the close button, the system command and the widget's own close while closing is disabled.
// Closing is then allowed and tried once more, which both proves that the block is lifted and lets
// DoModal return.
TEST_F(BaseTest, DisableCloseBlocksEveryWayToClose) {
    TestDlg d;
    bool openAfterTries = false;
    platform::mfc::testing::WhenModalUp([&](QWidget*) {
        d.DisableClose(TRUE);
        QTest::mouseClick(&d.m_btnClose, Qt::LeftButton, {}, QPoint(20, 8));
        d.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        d.close();
        openAfterTries = d.isVisible();
        d.DisableClose(FALSE);
        d.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    });
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    EXPECT_TRUE(openAfterTries);

    Wizard w;
    Page p(kPage1, false, false);
    w.AddPage(&p);
    bool wizardOpen = false;
    platform::mfc::testing::WhenModalUp([&](QWidget*) {
        w.DisableClose(TRUE);
        // The wizard has its own close handler, so it is called directly in place of the button
        // click.
        w.OnClosWizard();
        w.close();
        wizardOpen = w.isVisible();
        w.DisableClose(FALSE);
        w.OnClosWizard();
    });
    EXPECT_EQ(w.DoModal(), IDCANCEL);
    EXPECT_TRUE(wizardOpen);
}

// Resizing to 100 by 100 must be held at the minimum of 300 by 260. Back at 640 wide, the close
// button again ends 8 pixels from the right edge, at 632.
TEST_F(BaseTest, FrameMinimumSizeAndMaximiseToggle) {
    CZovFrame f;
    ASSERT_TRUE(f.CreateFrame(u"Main", CRect(0, 0, 640, 480)));
    f.show();
    Pump();
    EXPECT_EQ(f.minimumSize(), QSize(300, 260));
    f.resize(100, 100);
    EXPECT_GE(f.width(), 300);
    EXPECT_GE(f.height(), 260);
    f.resize(640, 480);
    Pump();
    EXPECT_EQ(f.m_btnClose.GetRectInParent(), CRect(590, 1, 632, 18));
    EXPECT_EQ(f.m_btnMin.GetRectInParent(), CRect(539, 1, 565, 18));
    QTest::mouseClick(&f.m_btnMax, Qt::LeftButton);
    Pump();
    EXPECT_TRUE(f.isMaximized());
    QTest::mouseClick(&f.m_btnMax, Qt::LeftButton);
    Pump();
    EXPECT_FALSE(f.isMaximized());
    const QImage img = Grab(&f);
    EXPECT_PX(img, 0, 200, zovui::kFrameOutline);
    EXPECT_PX(img, 4, 200, zovui::kFrameBody);
}

// Without a window manager the frame follows the mouse itself: the title strip moves it, the left
// border sizes it, never below the minimum.
TEST_F(BaseTest, FrameMovesAndSizesFromItsChrome) {
    CZovFrame f;
    ASSERT_TRUE(f.CreateFrame(u"Main", CRect(100, 100, 600, 500)));
    f.show();
    Pump();
    const QPoint start = f.pos();
    QTest::mousePress(&f, Qt::LeftButton, {}, QPoint(200, 12));
    QTest::mouseMove(&f, QPoint(250, 32));
    const QPoint moved = f.pos();
    // The frame has moved under the mouse by now, so the release point is worked out from the
    // global position; the unchanged local point would be a further move.
    QTest::mouseRelease(&f, Qt::LeftButton, {}, f.mapFromGlobal(QPoint(start.x() + 250, start.y() + 32)));
    EXPECT_EQ(moved - start, QPoint(50, 20));  // no window manager offscreen: our fallback moved it
    const QSize before = f.size();
    QTest::mousePress(&f, Qt::LeftButton, {}, QPoint(1, 200));
    // From x 1 to x -40 is 41 pixels to the left, and the left border takes the width with it: 500
    // becomes 541.
    QTest::mouseMove(&f, QPoint(-40, 200));
    QTest::mouseRelease(&f, Qt::LeftButton, {}, QPoint(-40, 200));
    EXPECT_EQ(f.width(), before.width() + 41);
    QTest::mousePress(&f, Qt::LeftButton, {}, QPoint(1, 200));
    // Dragging this far right would ask for a negative width, so the minimum must hold.
    QTest::mouseMove(&f, QPoint(900, 200));
    QTest::mouseRelease(&f, Qt::LeftButton, {}, QPoint(900, 200));
    EXPECT_GE(f.width(), 300);
}

// Raises the states one after another, normal 0, hot 1, pressed 2 and disabled 3, without clearing
// the hot flag, to show that the later state takes precedence over it.
TEST_F(BaseTest, DisabledButtonDrawsTheDisabledSkinEvenPressed) {
    CGenericWnd host;
    host.resize(200, 60);
    CZovBtn b;
    b.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 10, 110, 40), &host, 5);
    // Subclassing cuts the 30 pixel height to 21 and keeps the top edge.
    b.PreSubclassWindow();
    EXPECT_EQ(b.height(), 21);
    EXPECT_EQ(b.y(), 10);
    b.SendMessage(BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    // A request for the default button style must not replace owner drawing, or the skin would no
    // longer be painted.
    EXPECT_EQ(b.GetButtonStyle(), UINT(BS_OWNERDRAW));
    host.show();
    EXPECT_EQ(b.SkinState(), 0);
    b.m_bHot = true;
    EXPECT_EQ(b.SkinState(), 1);
    b.setDown(true);
    EXPECT_EQ(b.SkinState(), 2);
    b.setEnabled(false);
    EXPECT_EQ(b.SkinState(), 3);
    const QImage img = Grab(&b);
    EXPECT_PX(img, 50, 0, zovui::kBtnSkin[3].outer);
    EXPECT_PX(img, 50, 1, zovui::kBtnSkin[3].inner);
}

// Without its title-button bitmaps the frame is not created, and the resource module is given back;
// a dialog without its close-button bitmap still works, without a close button.
TEST_F(BaseTest, FrameWithoutTitleBitmapsFailsAndDialogGoesWithoutClose) {
    // Makes sure the picture was there to begin with, so that the failures below come from
    // removing it.
    ASSERT_TRUE(QFile::exists(QStringLiteral(":/zovui/bmp/3020.png")));
    qCleanupResources_zovui_pictures();
    // The pictures are shared by the whole process, so they are restored when the test is left by
    // any path, for the tests that follow.
    struct Back {
        ~Back() { qInitResources_zovui_pictures(); }
    } back;
    EXPECT_TRUE(LoadBitmap(3020).isNull());
    {
        CZovFrame f;
        EXPECT_FALSE(f.CreateFrame(u"Main", CRect(0, 0, 640, 480)));
        // A failed creation must not leave the frame's module current, or later resource lookups
        // would start in the wrong place.
        EXPECT_TRUE(CurrentResourceModule().empty());
    }
    TestDlg d;
    bool closeMade = true;
    WhenModal([&] {
        closeMade = d.m_btnClose.parentWidget() != nullptr;
        QTest::keyClick(d.GetDlgItem(kEdit)->GetWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    EXPECT_FALSE(closeMade);
    qInitResources_zovui_pictures();
    CZovFrame f;
    // With the pictures back, the same call succeeds, so their absence was the cause of the
    // earlier failure.
    EXPECT_TRUE(f.CreateFrame(u"Main", CRect(0, 0, 640, 480)));
}

}  // namespace
