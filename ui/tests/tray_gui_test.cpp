// The tray icon in a real notification area: a private X server with a tray host, the icon docked
// there, its tip shown under the real pointer, a real click reaching the owner as WM_USER + 301, the
// icon gone when hidden, docked again after the tray host restarts, and no icon (reported) while no
// host runs. The screen is saved as PNGs under the build's screenshots/tray.
#include "tray_host.h"
#include "ui_fixture.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QToolTip>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "zovui/panel.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

QString ShotPath(const char* name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::filesystem::path build =
        std::filesystem::path(std::string(self, size_t(n > 0 ? n : 0))).parent_path().parent_path();
    const QString dir = QString::fromStdString((build / "screenshots" / "tray").string());
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

// An owner that records the tray's messages.
class Owner : public CGenericWnd {
public:
    Owner() {
        MapMessage(WM_TRAY_NOTIFY, [this](WPARAM w, LPARAM l) {
            got.push_back({w, l});
            return LRESULT(0);
        });
    }
    std::vector<std::pair<WPARAM, LPARAM>> got;
};

QIcon RedIcon() {
    QPixmap px(16, 16);
    px.fill(QColor(200, 30, 30));
    QPainter(&px).fillRect(4, 4, 8, 8, Qt::white);
    return QIcon(px);
}

// Saves the screen once every docked icon is painted (its white square in the middle).
bool ShotOfIcons(XTrayHost& host, const char* name) {
    QImage screen;
    const bool painted = XTrayHost::WaitFor([&] {
        screen = XTrayHost::Screen();
        for (const XTrayHost::Icon& i : host.Icons())
            if (screen.pixelColor(i.rect.center()) != Qt::white)
                return false;
        return true;
    });
    EXPECT_TRUE(screen.save(ShotPath(name))) << name;
    return painted;
}

class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!XTrayHost::ToolsPresent())
            return;
        host_ = new XTrayHost;
        ok_ = host_->StartServer() && host_->StartTray();
        if (ok_)
            StartUI();
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override {
        if (!host_)
            GTEST_SKIP() << "Xvfb, trayer, xwininfo or xdotool missing";
        ASSERT_TRUE(ok_) << "the X server or the tray host did not start";
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    }
    static inline XTrayHost* host_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(TrayTest, DockedWithItsTipClickedAndRemoved) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(host_->Icons().empty());
    Owner owner;
    CZovTray tray;
    ASSERT_TRUE(tray.Create(FALSE, owner.GetSafeHwnd(), RedIcon(), nullptr));
    EXPECT_TRUE(host_->Icons().empty()) << "created without adding";
    tray.SetTip(u"Backup in progress, 42% finished!");
    ASSERT_TRUE(tray.ShowIcon());
    EXPECT_TRUE(tray.IsShow());
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));
    const QRect icon = host_->Icons()[0].rect;
    EXPECT_GT(icon.width(), 0);
    EXPECT_LT(icon.top(), 24) << "inside the panel along the top edge";
    // What the host paints in the icon's place is the icon: red with the white square.
    ASSERT_TRUE(ShotOfIcons(*host_, "tray-icon"));
    EXPECT_EQ(XTrayHost::Screen().pixelColor(icon.center() + QPoint(6, 6)).red(), 200);

    // The tip under the real pointer.
    host_->MoveTo(icon.center());
    QWidget* tip = nullptr;
    ASSERT_TRUE(XTrayHost::WaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                tip = w;
        return tip != nullptr;
    }));
    EXPECT_EQ(QToolTip::text(), "Backup in progress, 42% finished!");
    // On the screen once painted: the tip's background is not the bare server's black.
    QImage screen;
    EXPECT_TRUE(XTrayHost::WaitFor([&] {
        screen = XTrayHost::Screen();
        return screen.pixelColor(tip->geometry().topLeft() + QPoint(3, 3)) != Qt::black;
    }));
    EXPECT_TRUE(screen.save(ShotPath("tray-icon-tip")));

    // A click and a double click reach the owner as the tray's message: 514, then 514 and 515.
    host_->Click(icon.center());
    ASSERT_TRUE(XTrayHost::WaitFor([&] { return !owner.got.empty(); }));
    EXPECT_EQ(owner.got[0], (std::pair<WPARAM, LPARAM>(1, 514)));
    // Past the double-click time, so that the next two clicks pair only with each other.
    const auto apart =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
    XTrayHost::WaitFor([&] { return std::chrono::steady_clock::now() > apart; });
    owner.got.clear();
    host_->Click(icon.center(), 2);
    ASSERT_TRUE(XTrayHost::WaitFor(
        [&] { return !owner.got.empty() && owner.got.back() == std::pair<WPARAM, LPARAM>(1, 515); }));

    // A longer tip is cut at 127 characters.
    tray.SetTip(WString(300, u'x').c_str());
    EXPECT_EQ(tray.GetTip().size(), 127u);

    tray.HideIcon();
    EXPECT_FALSE(tray.IsShow());
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().empty(); }));
    EXPECT_TRUE(ShotOfIcons(*host_, "tray-icon-removed"));
    // Shown again, and taken away with its owner object.
    ASSERT_TRUE(tray.ShowIcon());
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));
    {
        CZovTray second;
        second.Create(FALSE, owner.GetSafeHwnd(), RedIcon(), u"second");
        ASSERT_TRUE(second.ShowIcon());
        ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 2; }));
        EXPECT_TRUE(ShotOfIcons(*host_, "tray-two-icons"));
    }
    EXPECT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));
    tray.HideIcon();
    EXPECT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().empty(); }));
}

TEST_F(TrayTest, TheHostRestartsAndWithoutOneNothingIsShown) {
    Owner owner;
    CZovTray shown, hidden;
    ASSERT_TRUE(shown.Create(FALSE, owner.GetSafeHwnd(), RedIcon(), nullptr));
    ASSERT_TRUE(hidden.Create(FALSE, owner.GetSafeHwnd(), RedIcon(), nullptr));
    ASSERT_TRUE(shown.ShowIcon());
    ASSERT_TRUE(hidden.ShowIcon());
    hidden.HideIcon();
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));

    // An icon made without a picture shows the program's icon rather than a blank place.
    QApplication::setWindowIcon(RedIcon());
    {
        CZovTray plain;
        ASSERT_TRUE(plain.Create(FALSE, owner.GetSafeHwnd(), QIcon(), nullptr));
        ASSERT_TRUE(plain.ShowIcon());
        ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 2; }));
        EXPECT_TRUE(ShotOfIcons(*host_, "tray-program-icon"));
    }
    QApplication::setWindowIcon(QIcon());
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));

    host_->StopTray();
    ASSERT_TRUE(XTrayHost::WaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    // No notification area: a new icon is refused, so that its owner can minimise instead.
    CZovTray lonely;
    lonely.Create(FALSE, owner.GetSafeHwnd(), RedIcon(), nullptr);
    EXPECT_FALSE(lonely.ShowIcon());
    EXPECT_FALSE(lonely.IsShow());
    EXPECT_TRUE(XTrayHost::Screen().save(ShotPath("tray-no-host")));

    // The host comes back: the shown icon is docked again, the hidden one stays away.
    ASSERT_TRUE(host_->StartTray());
    ASSERT_TRUE(XTrayHost::WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));
    EXPECT_TRUE(shown.IsShow());
    EXPECT_FALSE(hidden.IsShow());
    EXPECT_TRUE(ShotOfIcons(*host_, "tray-host-restarted"));
    shown.HideIcon();
    EXPECT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().empty(); }));
}

}  // namespace
