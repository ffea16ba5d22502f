// The menu bar: button layout, commands, disabled items and switching between open popups.
#include "ui_fixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidgetAction>

#include "platform/mfc/resources.h"
#include "zovui/menu.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

constexpr UINT kMenu = 271, kIcons = 506, kNormal = 502, kHot = 503, kHotTooTall = 504;

// The bitmaps and the menu are registered once for the suite, while each test gets a new host, bar
// and command list. Members are destroyed in reverse order, so the bar goes before the host it was
// created in, and the resource scope goes last.
class MenuTest : public UiTest {
protected:
    // This hides the base class's static function of the same name, so the base version has to be
    // called by hand.
    static void SetUpTestSuite() {
        UiTest::SetUpTestSuite();
        // Being static, the directory outlives this function and stays on disk for the tests that
        // load bitmaps from it later.
        static QTemporaryDir dir;
        QDir().mkpath(dir.path() + "/bmp");
        // Files are named by resource id, for example bmp/506.png for the icons. Each is filled
        // with one colour, so a single pixel tells whether it was drawn.
        auto save = [&](UINT id, int w, int h, QColor c) {
            QImage img(w, h, QImage::Format_RGB32);
            img.fill(c);
            img.save(QStringLiteral("%1/bmp/%2.png").arg(dir.path()).arg(id));
        };
        save(kIcons, 48, 16, QColor(200, 50, 50));
        save(kNormal, 8, 30, QColor(40, 90, 150));
        save(kHot, 8, 20, QColor(90, 140, 200));
        save(kHotTooTall, 8, 26, QColor(90, 140, 200));
        RegisterResourceDir(u"menu-test", dir.path());
        // The tests address buttons by position in this list: 0 and 2 open popups, while 1 and 3
        // carry the commands 7 and 8 themselves.
        ZovRegisterMenu(u"menu-test", kMenu,
                        {{0, u"File", {{101, u"Open"}, {0, u""}, {102, u"Exit"}}},
                         {7, u"", {}},
                         {0, u"Edit", {{201, u"Copy"}}},
                         {8, u"Help", {}}});
    }
    void SetUp() override {
        scope = std::make_unique<ResourceScope>(u"menu-test");
        host.resize(500, 60);
        ASSERT_TRUE(bar.Create(kMenu, kIcons, &host));
        ASSERT_TRUE(bar.AddMenuBtn(kNormal, kHot));
        bar.MoveWindow(0, 0, 500, 30);
        // The low word of WPARAM holds the command id. Ids are kept in order of arrival, so a test
        // can check both which commands came and how many.
        host.MapMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
            commands.push_back(LOWORD(w));
            return LRESULT(0);
        });
        host.show();
    }
    std::unique_ptr<ResourceScope> scope;
    CGenericWnd host;
    CZovMenuBar bar;
    std::vector<UINT> commands;
};

// A button starts 6 pixels after the one before. Its width is the text plus 34, then 14 more if it
// opens a popup or 2 if it is a command. If "File" were 20 pixels wide, button 0 would span 6 to
// 74, button 1 80 to 110, and button 2 would start at 116.
TEST_F(MenuTest, ButtonLayout) {
    // Text widths are measured with the font the controls use, so the expected rectangles follow
    // whatever font the machine has.
    const QFontMetrics fm(zovui::DefaultGuiFont());
    const int file = fm.horizontalAdvance("File") + 34, edit = fm.horizontalAdvance("Edit") + 34,
              help = fm.horizontalAdvance("Help") + 34;
    ASSERT_EQ(bar.m_rcButtons.size(), 4u);
    // A 24-pixel button centred in the 30-pixel bar leaves 3 pixels above and below.
    const int top = (30 - 24) / 2;
    EXPECT_EQ(bar.m_rcButtons[0], CRect(6, top, 6 + file + 14, top + 24));
    const int l1 = 6 + file + 14 + 6;
    EXPECT_EQ(bar.m_rcButtons[1], CRect(l1, top, l1 + 28 + 2, top + 24));  // no text, a command
    const int l2 = l1 + 30 + 6;
    EXPECT_EQ(bar.m_rcButtons[2], CRect(l2, top, l2 + edit + 14, top + 24));
    const int l3 = l2 + edit + 14 + 6;
    EXPECT_EQ(bar.m_rcButtons[3], CRect(l3, top, l3 + help + 2, top + 24));
    CZovMenuBar other;
    ASSERT_TRUE(other.Create(kMenu, kIcons, &host));
    EXPECT_FALSE(other.AddMenuBtn(kNormal, kHotTooTall));  // a hot bitmap not lower than the bar's
}

TEST_F(MenuTest, CommandOnPressDisabledIgnored) {
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.m_rcButtons[3].CenterPoint().ToQt());
    Pump();
    EXPECT_EQ(commands, (std::vector<UINT>{8}));
    // The argument is the button's position, 3, not its command id, 8.
    bar.DisableMenuBtn(3, TRUE);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.m_rcButtons[3].CenterPoint().ToQt());
    Pump();
    EXPECT_EQ(commands.size(), 1u);
    // The hot button is set directly, so the picture does not depend on where the mouse is. Button
    // 0 is then grabbed in the same way to show that an enabled button does have the outline at
    // this offset.
    bar.m_nHot = 3;
    const QImage img = Grab(&bar);
    // A disabled button has no hot outline.
    EXPECT_NE(Px(img, bar.m_rcButtons[3].left + 20, bar.m_rcButtons[3].top), RGB(163, 184, 206));
    bar.m_nHot = 0;
    const QImage hot = Grab(&bar);
    EXPECT_PX(hot, bar.m_rcButtons[0].left + 20, bar.m_rcButtons[0].top, RGB(163, 184, 206));
}

// The popups are driven from a timer, because both steps have to happen before the click on File
// returns: the timer is stopped right after it. The step counter makes each action run once,
// however many ticks arrive.
TEST_F(MenuTest, PopupsSwitchAndCommandsReachTheParent) {
    std::vector<int> opened;
    int step = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QMenu* m = bar.m_popup;
        // There may be no visible popup on a tick, for instance before the first one opens. The
        // tick is then skipped and the next one, 5 ms later, looks again.
        if (!m || !m->isVisible())
            return;
        if (step == 0) {  // File is open: move over Edit
            opened.push_back(bar.m_nHot);
            step = 1;
            // The move is sent to the open popup, not to the bar, so the centre of the Edit button
            // is turned into global coordinates and then into the popup's own.
            const QPoint g = bar.mapToGlobal(bar.m_rcButtons[2].CenterPoint().ToQt());
            QMouseEvent move(QEvent::MouseMove, m->mapFromGlobal(QPointF(g)), QPointF(g), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(m, &move);
        } else if (step == 1) {  // Edit is open: choose Copy
            opened.push_back(bar.m_nHot);
            step = 2;
            // Each action's data holds its command id. The click goes to the widget that shows the
            // item, as a QAction has no area of its own to click.
            for (QAction* a : m->actions())
                if (a->data().toUInt() == 201)
                    QTest::mouseClick(static_cast<QWidgetAction*>(a)->defaultWidget(), Qt::LeftButton);
        }
    });
    watch.start(5);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.m_rcButtons[0].CenterPoint().ToQt());
    watch.stop();
    Pump();
    EXPECT_EQ(opened, (std::vector<int>{0, 2}));
    EXPECT_EQ(commands, (std::vector<UINT>{201}));
    EXPECT_EQ(bar.m_nHot, -1);
}

TEST_F(MenuTest, ItemsMeasureAndIconsOutOfRange) {
    CZovMenu& m = bar.GetMenu();
    const QFontMetrics fm(zovui::DefaultGuiFont());
    ZOVMENUITEM open{101, u"Open"};
    // If "Open" were 30 pixels wide, the item would measure 16 + 30 + 24 = 70 by 28.
    EXPECT_EQ(m.MeasureItem(open), CSize(16 + fm.horizontalAdvance("Open") + 24, 28));
    EXPECT_EQ(m.MeasureItem(ZOVMENUITEM{}), CSize(120, 6));
    // Both this call and Find pass FALSE and name the item by its command id, 101.
    EXPECT_TRUE(bar.SetMenuItem(101, 1, u"Open...", FALSE));
    EXPECT_EQ(m.Find(101, FALSE)->text, u"Open...");
    QImage a(120, 28, QImage::Format_RGB32), b(120, 28, QImage::Format_RGB32);
    {
        // The inner block ends the device contexts before the images are read.
        CPaintDC da(&a), db(&b);
        // The strip is 48 pixels wide, room for three 16-pixel icons, so index 1 exists and 99
        // does not.
        ZOVMENUITEM withIcon{101, u"Open", {}, 1}, beyond{101, u"Open", {}, 99};
        m.DrawItem(&da, withIcon, CRect(0, 0, 120, 28), false);
        m.DrawItem(&db, beyond, CRect(0, 0, 120, 28), false);
    }
    EXPECT_PX(a, 6 + 8, 14, RGB(200, 50, 50));    // the icon
    EXPECT_PX(b, 6 + 8, 14, RGB(241, 241, 241));  // none, background only
    // The text starts at the same place either way.
    for (int x = 34; x < 60; ++x)
        for (int y = 0; y < 28; ++y) ASSERT_EQ(a.pixel(x, y), b.pixel(x, y));
    EXPECT_PX(a, 28, 5, RGB(224, 224, 224));  // icon column line at image size + 12
}

}  // namespace
