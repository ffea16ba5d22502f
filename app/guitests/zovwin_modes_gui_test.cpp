// How ZovWin starts by environment and command line, each case in a process of its own (as ctest runs
// them): the recovery environment runs one wizard with the main window hidden and then ends, with two
// topics and the pruned menus; "scheduler" opens the tasks topic; without the service no window is
// made and the user is told once; "uninstallwpe" with an unknown system disk removes nothing.
#include <QTest>

#include "guitest_world.h"
#include "mainfrm.h"
#include "panels.h"
#include "resource.h"
#include "platform/win32/error.h"
#include "zovpub/ini.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "platform/win32/msgbox.h"
#include "platform/win32/registry.h"
#include "winapp.h"
#include "zovpub/startup_testing.h"
#include "zovui/zovui.h"
#include "zovwin/frame.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovwin_test;

namespace {

class ZovWinModes : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        static bool used = false;
        if (used)
            GTEST_SKIP() << "runs in a process of its own (ctest runs each case alone)";
        used = true;
        world_ = std::make_unique<World>(false);
        ASSERT_TRUE(world_->error.empty()) << world_->error;
        platform::mfc::testing::TestApp();
    }
    void TearDown() override {
        if (theApp.m_pMainFrame)
            theApp.m_pMainFrame->close();
        Pump();
        if (started_)
            theApp.ExitInstance();
        platform::win32::SetMessageBoxHook(nullptr);
        world_.reset();
    }
    // Starts the program with a recorder of message boxes; the world's bus is optional.
    bool Start(const std::vector<WString>& args, bool withBus, bool winpe = false) {
        if (withBus) {
            world_->bus = std::make_unique<servtest::PrivateBus>(false, "-Service");
            EXPECT_TRUE(world_->bus->Up());
        }
        if (winpe) {
            platform::win32::RegKey key;
            EXPECT_EQ(platform::win32::RegKey::Create(
                          u"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", key),
                      ERROR_SUCCESS);
            key.SetString(u"IsZovWpe", u"Yes");
        }
        ZovUIInitialize();
        platform::win32::SetMessageBoxHook([this](HWND, WStringView text, WStringView, UINT type) {
            boxes_.emplace_back(text);
            return platform::win32::DefaultMessageBoxAnswer(type);
        });
        // The program's own boxes are the UI library's: each is recorded and answered with OK.
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [this] {
            if (CMsgBoxDlg* box = zovwin_shots::AsMsgBox(QApplication::activeModalWidget());
                box && box->isVisible()) {
                boxes_.push_back(box->m_strText);
                zovwin_shots::PressMsgBox(box);
            }
        });
        watch.start();
        started_ = true;
        return theApp.InitInstance(args) != FALSE;
    }
    std::unique_ptr<World> world_;
    std::vector<WString> boxes_;
    bool started_ = false;
};

TEST_F(ZovWinModes, TheRecoveryEnvironmentRunsTheWizardHiddenAndEnds) {
    bool shown = false;
    WString caption;
    WhenShownOf<CZovWizard>([&](CZovWizard* w) {
        shown = true;
        caption = w->GetWindowText();
        Shot(w, "recovery-environment-validation-wizard");
        w->PressButton(PSBTN_CANCEL);
    });
    ASSERT_TRUE(Start({u"/CD_VALIDATE"}, false, true));
    CMainFrame& f = *theApp.m_pMainFrame;
    EXPECT_TRUE(theApp.m_bWinPE);
    EXPECT_TRUE(theApp.m_bCmdMode);
    EXPECT_FALSE(f.IsWindowVisible());
    ASSERT_EQ(f.m_dlgs.size(), 2u);
    EXPECT_NE(dynamic_cast<CHomeDlg*>(f.m_dlgs[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<CToolDlg*>(f.m_dlgs[1].get()), nullptr);
    EXPECT_EQ(f.m_panel.m_items.size(), 2u);
    const auto& items = f.m_menuBar.GetMenu().m_items;
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[2].sub.size(), 2u);
    EXPECT_EQ(items[2].sub[0].text, u"Validate Backup Image");
    EXPECT_EQ(items[2].sub[1].text, u"Clone Hard Disk");
    EXPECT_EQ(f.m_menuBar.m_rcButtons.size(), 3u);
    auto* home = dynamic_cast<CHomeDlg*>(f.m_dlgs[0].get());
    EXPECT_TRUE(home->m_btn[3].isVisibleTo(home));
    EXPECT_FALSE(home->m_btn[4].isVisibleTo(home));
    EXPECT_FALSE(home->m_btn[5].isVisibleTo(home));
    EXPECT_FALSE(home->GetDlgItem(IDC_GROUP_MNT)->GetWidget()->isVisibleTo(home));
    // Taken before the loop runs the posted command (the frame is hidden in this mode).
    f.resize(800, 600);
    EXPECT_TRUE(f.grab().save(zovwin_shots::ShotDir("zovwin") + "/recovery-environment-home.png"));
    f.SendMessage(WM_SELECT_PANEL, 1, 0);
    EXPECT_TRUE(f.grab().save(zovwin_shots::ShotDir("zovwin") + "/recovery-environment-tools.png"));
    // The posted command runs the wizard once the loop runs; when it ends the frame closes.
    for (int i = 0; i < 200 && !f.m_dlgs.empty(); ++i) Pump(1);
    EXPECT_TRUE(shown);
    EXPECT_EQ(caption, u"Backup Archive Validation Wizard");
    EXPECT_TRUE(f.m_dlgs.empty()) << "the launcher closed the frame";
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ZovWinModes, TheRecoveryEnvironmentWithoutAWizardKeywordEndsAtOnce) {
    EXPECT_FALSE(Start({u"/cd_backupX"}, false, true));
    EXPECT_EQ(theApp.m_pMainFrame, nullptr);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ZovWinModes, TheSchedulerKeywordOpensTheTasksTopic) {
    ASSERT_TRUE(Start({u"-Scheduler"}, true));
    CMainFrame& f = *theApp.m_pMainFrame;
    EXPECT_TRUE(f.IsWindowVisible());
    EXPECT_EQ(f.m_nCurPanel, 3u);
    EXPECT_TRUE(f.m_dlgs[3]->IsWindowVisible());
    EXPECT_FALSE(f.m_dlgs[0]->IsWindowVisible());
    EXPECT_FALSE(theApp.m_bCmdMode);
}

TEST_F(ZovWinModes, WithoutTheServiceNoWindowIsMadeAndTheUserIsToldOnce) {
    ZovServSetConnectTimings(100, 1, 10);
    ZovServSetProgram("/bin/false");
    const std::string none =
        "unix:path=" + std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/zovwin-no-bus-" + std::to_string(getpid());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", none.c_str(), 1);
    // Trace lines with their source: the module's name, not the file's path.
    const WString folder(g_strAppPath);
    CZovCfg cfg(folder + u"Settings.ini");
    cfg.SetInt32Value(u"Trace", u"Out", int32_t(ZOV_TRACE_OUT_SOURCE | ZOV_TRACE_OUT_FUNCTION), TRUE);
    cfg.SetInt32Value(u"Trace", u"Mode", int32_t(ZOV_TRACE_MODE_FILE), TRUE);
    cfg.SetInt32Value(u"Trace", u"Level", 3);
    ZovTraceConfigure(folder, u"ZovWin");
    EXPECT_FALSE(Start({}, false));
    EXPECT_EQ(boxes_, std::vector<WString>{u"Failed to create main window"});
    EXPECT_EQ(theApp.m_nExitCode, 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ZovTraceClose();
    std::ifstream in(platform::win32::ToUtf8(folder) + "Trace/ZovWin.txt", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string trace;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        trace += char16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8);
    EXPECT_NE(trace.find(u"ZovWin("), std::u16string::npos) << platform::win32::ToUtf8(trace);
    EXPECT_NE(trace.find(u"): CZovWinApp::InitInstance() ZovWin start"), std::u16string::npos);
    const size_t at = trace.find(u"CMainFrame::CreateMainWnd() ZovServInitialize failed");
    ASSERT_NE(at, std::u16string::npos);
    EXPECT_EQ(trace.rfind(u"MainFrm(", at), trace.rfind(u'\n', at) + 1);
    EXPECT_EQ(trace.find(u".cpp("), std::u16string::npos);
    ZovTraceConfigure(folder, u"ZovWin");
}

TEST_F(ZovWinModes, UninstallingTheRecoveryConsoleIsRefusedWithoutTheSystemDisk) {
    // The test's drive C is a folder on no disk of the disk table.
    EXPECT_FALSE(Start({u"/uninstallwpe"}, false));
    EXPECT_FALSE(theApp.m_bSysDiskKnown);
    EXPECT_EQ(theApp.m_nExitCode, 1);
    EXPECT_EQ(theApp.m_pMainFrame, nullptr);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ZovWinModes, AWizardKeywordOutsideTheRecoveryEnvironmentEndsAtOnce) {
    EXPECT_FALSE(Start({u"/cd_clone"}, false));
    EXPECT_EQ(theApp.m_pMainFrame, nullptr);
    EXPECT_EQ(theApp.m_nExitCode, 0);
    EXPECT_TRUE(boxes_.empty());
}

}  // namespace
