// The progress page's Hide under a real X server: with a tray host the running disk backup's wizard
// goes into the notification area, the icon's tip tells the job's progress, and a real click on the
// icon brings the wizard back; without a host the wizard is minimised and no icon is made. The job
// is held at its first progress report by the test keeping the progress record's post mutex, as an
// open cancel question does. Screenshots of the screen under the build's screenshots/progresstray.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../ui/tests/tray_host.h"
#include "engines_world.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/text.h"
#include "resource.h"
#include "shots.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/startup_testing.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using zovui_test::XTrayHost;

namespace {

void ScreenShot(const char* name) {
    Pump(5);
    EXPECT_TRUE(XTrayHost::Screen().save(zovwin_shots::ShotDir("progresstray") + "/" + name + ".png"))
        << name;
}

// Holds the progress record's post mutex on a thread of its own: the engine's next report waits.
class HeldReports {
public:
    HeldReports() {
        m_thread = std::thread([this] {
            platform::win32::MutexLock lock(g_threadGui.hPostMutex);
            m_held = true;
            while (!m_release) usleep(2000);
        });
        while (!m_held) usleep(1000);
    }
    ~HeldReports() { Release(); }
    void Release() {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_held{false}, m_release{false};
};

class ProgressTray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!XTrayHost::ToolsPresent())
            return;
        host_ = new XTrayHost;
        dir_ = new TempDir;
        std::string error;
        ok_ = host_->StartServer() && host_->StartTray() &&
              MakeDisk(dir_->File("disk0.img"), 200000, false, {[] {
                           Part p(2048, 120000, "c", false, Fs::Fat32);
                           p.files = {{"/a.txt", "held backup\n"}};
                           return p;
                       }()},
                       error);
        EXPECT_TRUE(ok_) << error;
        std::ofstream(dir_->File("disks")) << dir_->File("disk0.img") << "\n";
        fs::create_directories(dir_->File("c"));
        std::ofstream(dir_->File("drives")) << "C: " << dir_->File("c") << "\n";
        ok_ = ok_ && zovwin_engines::Start(dir_->File("disks"), dir_->File("drives"));
    }
    static void TearDownTestSuite() {
        if (dir_)
            zovwin_engines::Stop();
        delete dir_;
        delete host_;
    }
    void SetUp() override {
        if (!host_)
            GTEST_SKIP() << "Xvfb, trayer, xwininfo or xdotool missing";
        ASSERT_TRUE(ok_);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    }

    // A disk backup of the disk's partition through the progress page; fn drives the running page
    // while the job is held at its first report, then the job runs to its end.
    static void RunHeldBackup(const char* set, std::function<void(CZovWizard*, CProgressPage*)> fn) {
        MainState& st = ZovWinState();
        _DISK_INFOMATION* disk = st.diskList;
        ASSERT_NE(disk, nullptr);
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
             p = zov_disk_next_partition(disk, p))
            p->selected = zov_partition_is_backup(p) ? 1 : 0;
        fs::create_directories(dir_->File(set));
        st.archiveFolder = FromUtf8(dir_->File(set) + "/");
        st.archiveName = u"held";
        st.workType = ZOV_WT_BAKDISK;
        g_bakOpt = BAKOPT();
        DWORD append = 0;
        bool ended = false;
        {
            HeldReports held;
            CZovWizard wizard(FALSE, GetUIString(132).c_str(), IDB_WIZ_HEADER, &append);
            std::unique_ptr<CZovPage> page = ZovMakeWizardPage(ZOV_WT_BAKDISK, WizPage::Progress, 140);
            wizard.AddPage(page.get());
            platform::mfc::testing::WhenModalUp([&](QWidget*) {
                auto* prog = dynamic_cast<CProgressPage*>(wizard.GetActivePage());
                EXPECT_NE(prog, nullptr);
                if (prog) {
                    EXPECT_TRUE(XTrayHost::WaitFor([] { return g_threadGui.threaded.load() != 0; }));
                    EXPECT_TRUE(prog->Running());
                    EXPECT_EQ(wizard.m_btnFinish.GetWindowText(),
                              GetUIString(ZovWinStringIndex(u"STR_HIDE")));
                    fn(&wizard, prog);
                    held.Release();
                    ended = XTrayHost::WaitFor([prog] { return !prog->Running(); });
                }
                wizard.PressButton(PSBTN_FINISH);
            });
            wizard.DoModal();
            page->hide();
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(fs::exists(dir_->File(set) + "/held0.zir"));
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(st.diskList, nullptr); p;
             p = zov_disk_next_partition(st.diskList, p))
            p->selected = 0;
    }

    static inline XTrayHost* host_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(ProgressTray, HideGoesToTheTrayAndAClickOnTheIconBringsTheWizardBack) {
    RunHeldBackup("tray", [](CZovWizard* wizard, CProgressPage* prog) {
        QWidget* window = wizard->GetWidget();
        ASSERT_TRUE(XTrayHost::WaitFor([window] { return window->isVisible(); }));
        ScreenShot("1-running");
        EXPECT_TRUE(host_->Icons().empty());
        wizard->PressButton(PSBTN_FINISH);  // "Hide"
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(prog->m_tray.IsShow());
        ASSERT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().size() == 1; }));
        // The tip says what runs from the moment the icon is there.
        EXPECT_EQ(prog->m_tray.GetTip(), u"Backup in progress, 0% finished!");
        const QRect icon = host_->Icons()[0].rect;
        // Painted: the icon's middle no longer shows the bare panel.
        EXPECT_TRUE(XTrayHost::WaitFor([icon] {
            const QImage screen = XTrayHost::Screen();
            return screen.pixelColor(icon.center()) != screen.pixelColor(icon.left() - 20, icon.center().y());
        }));
        ScreenShot("2-hidden-in-tray");
        host_->Click(icon.center());
        ASSERT_TRUE(XTrayHost::WaitFor([window] { return window->isVisible(); }))
            << "the click brings it back";
        EXPECT_FALSE(prog->m_tray.IsShow());
        EXPECT_TRUE(XTrayHost::WaitFor([] { return host_->Icons().empty(); }));
        ScreenShot("3-back-from-tray");
    });
}

TEST_F(ProgressTray, WithoutATrayHostHideMinimises) {
    host_->StopTray();
    ASSERT_TRUE(XTrayHost::WaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    RunHeldBackup("notray", [](CZovWizard* wizard, CProgressPage* prog) {
        QWidget* window = wizard->GetWidget();
        ASSERT_TRUE(XTrayHost::WaitFor([window] { return window->isVisible(); }));
        wizard->PressButton(PSBTN_FINISH);  // "Hide"
        EXPECT_TRUE(window->isMinimized());
        EXPECT_FALSE(prog->m_tray.IsShow());
        ScreenShot("4-no-host-minimised");
        window->showNormal();
    });
    EXPECT_TRUE(host_->StartTray());
}

}  // namespace
