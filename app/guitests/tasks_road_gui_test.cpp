// A person's road through the tasks panel with the scheduler service running on a private system
// bus: a disk task made through the wizard is listed, run by the service unattended and followed
// from its announcements; its image set is read back outside the program and the history log holds
// the run; the task is renamed, started now and deleted; the log limits are changed in the settings.
// Needs root (the service runs as root).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <strings.h>

#include "guitest_world.h"
#include "shots.h"
#include "../../service/tests/private_bus.h"
#include "appoptdlg.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "zovpub/lang.h"
#include "schedpage.h"
#include "taskdlg.h"
#include "taskgui_fixture.h"
#include "taskstore.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"
#include "zovpub2/servconn.h"
#include "zovwin/mainstate.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace tf = zovdisk::testfix;
using namespace taskgui;
using platform::win32::FromUtf8;

namespace {

using zovwin_shots::SourceDir;

// Pumps the panel's messages until done() holds; false after the patience runs out.
bool PumpUntil(const std::function<bool()>& done, int seconds = 300) {
    for (int i = 0; i < seconds * 20; ++i) {
        Pump(2);
        if (done())
            return true;
        usleep(50000);
    }
    return false;
}

std::string HistoryText() {
    std::string text;
    if (HZOVLOG log = ZovOpenLog(nullptr)) {
        while (const WCHAR* l = ZovReadLog(log)) text += platform::win32::ToUtf8(l) + "\n";
        ZovCloseLog(log);
    }
    return text;
}

// Starts the program on the tasks topic as a user would, and grabs its window once it is up; the
// program is ended afterwards. A null image when the window did not come up.
QImage StartProgramAndGrab(const char* shot) {
    const std::string exe = zovwin_shots::BuildDir() + "/bin/ZovWin";
    platform::win32::Process win;
    platform::win32::SpawnOptions opt;
    opt.stdOut = opt.stdErr = platform::win32::Stdio::Null;
    // Without a language chosen, the program would otherwise follow the user's locale.
    opt.extraEnv = {"LANGUAGE=", "LC_ALL=C", "LC_MESSAGES=C", "LANG=C"};
    if (!win.Spawn(exe, {exe, "/scheduler"}, opt))
        return QImage();
    unsigned long id = 0;
    for (int i = 0; i < 600 && !id; ++i) {
        usleep(50000);
        // The frame's top-level window, named with the program's title.
        const servtest::RunResult tree = servtest::Run({"xwininfo", "-root", "-tree"});
        const size_t at = tree.out.find(" \"Tandrel\": (");
        if (at != std::string::npos)
            id = std::strtoul(tree.out.c_str() + tree.out.rfind("0x", at), nullptr, 16);
    }
    QImage img;
    if (id) {
        // Let it paint.
        usleep(700000);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            img = screen->grabWindow(WId(id)).toImage();
        if (!img.isNull())
            img.save(zovwin_shots::ShotDir("tasks") + "/" + shot + ".png");
    }
    win.Signal(SIGTERM);
    if (win.Wait(10000) != WAIT_OBJECT_0)
        win.Kill();
    win.Wait(10000);
    return img;
}

class TaskRoad : public ::testing::Test {
protected:
    // The windows are real X windows, on a virtual display of the test's own.
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        display_ = std::make_unique<zovwin_test::Display>();
        if (display_->Ok())
            qputenv("QT_QPA_PLATFORM", "xcb");
    }
    static void TearDownTestSuite() {
        Pump();
        display_.reset();
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (the service runs as root)";
        ASSERT_TRUE(display_ && display_->Ok()) << "no X server";
        for (const char* d : {"state", "run", "c/images"}) fs::create_directories(dir_.File(d));
        setenv("ZOV_STATE_DIR", dir_.File("state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", dir_.File("run").c_str(), 1);
        std::ofstream(dir_.File("drives")) << "C: " << dir_.File("c") << "\n";
        setenv("ZOV_DRIVE_TABLE", dir_.File("drives").c_str(), 1);
        part_ = tf::Part(2048, 65536, "6", false, tf::Fs::Fat16);
        part_.files = tf::SampleFiles(4, 60000, 11);
        std::string error;
        ASSERT_TRUE(tf::MakeDisk(dir_.File("disk.img"), 2048 + 65536 + 2048, false, {part_}, error)) << error;
        std::ofstream(dir_.File("disks")) << dir_.File("disk.img") << "\n";
        setenv("ZOV_DISK_TABLE", dir_.File("disks").c_str(), 1);
        // A quick tick, for the test's patience only.
        std::ofstream(std::string(getenv("ZOV_PROGRAM_DIR")) + "Settings.ini")
            << "[Service]\r\nTimerMs=200\r\n[Trace]\r\nLevel=3\r\n";
        ZovServSetConnectTimings(20000, 40, 250);
        ZovServSetProgram(servtest::BinDir() + "/ZovServ");
        bus_ = std::make_unique<servtest::PrivateBus>(true, "-Service");
        ASSERT_TRUE(bus_->Up());
        StartProgramUi();
        ASSERT_TRUE(ZovServInitialize());
        ZovWinSetTaskStore(nullptr);
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        ZovServUninitialize();
        const char* root = getenv("ZOV_REG_ROOT");
        const std::string regRoot = root ? root : "";
        bus_.reset();
        ZovPub2SetTestClock(0);
        // A service program of this test's bus that outlived it (started while the bus had not yet
        // answered) ends too.
        for (const auto& e : fs::directory_iterator("/proc")) {
            const pid_t pid = pid_t(std::atoi(e.path().filename().c_str()));
            if (pid <= 0 || pid == getpid() || regRoot.empty())
                continue;
            std::ifstream in(e.path() / "environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(in)), {});
            if (env.find("ZOV_REG_ROOT=" + regRoot + '\0') == std::string::npos)
                continue;
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
            kill(pid, SIGKILL);
        }
    }

    // The panel as the frame shows it.
    std::unique_ptr<CTaskDlg> OpenPanel() {
        host_ = std::make_unique<platform::mfc::CGenericWnd>();
        host_->resize(560, 520);
        auto panel = std::make_unique<CTaskDlg>();
        EXPECT_TRUE(panel->Create(IDD_TASK, host_.get()));
        panel->MoveWindow(0, 0, 560, 520, TRUE);
        host_->show();
        Pump();
        return panel;
    }

    // A task made through the wizard's pages, periodic every minute and made an hour ago (the
    // store's clock), so that it is due at the service's next tick; before Finish, lastly runs on
    // the schedule page. The new task's signature, 0 when the panel got no row.
    LONG CreateEveryMinute(CTaskDlg& panel, bool fileTask, const TaskPages& pages,
                           const std::function<void(CZovWizard*, CSchedulePage*)>& lastly) {
        ZovPub2SetTestClock(int64_t(std::time(nullptr)) - 3600);
        bool finished = false;
        WhenModalOf<CZovWizard>([&](CZovWizard* wiz) {
            WalkTaskPages(wiz, fileTask, pages);
            auto* page = dynamic_cast<CSchedulePage*>(wiz->GetActivePage());
            ASSERT_TRUE(page);
            page->m_tree.SelectItem(
                page->m_tree.GetNextSiblingItem(page->m_tree.GetNextSiblingItem(page->m_tree.GetRootItem())));
            Pump();
            auto* period = dynamic_cast<CSchPeriod*>(page->m_view.m_dlgs[SCH_PERIOD].get());
            ASSERT_TRUE(period);
            period->m_count.SetWindowText(u"1");
            period->m_unit.SetCurSel(1);
            lastly(wiz, page);
            finished = true;
            wiz->PressButton(PSBTN_FINISH);
        });
        if (fileTask)
            panel.OnCreateFileTask();
        else
            panel.OnCreateDiskTask();
        ZovPub2SetTestClock(0);
        EXPECT_TRUE(finished);
        EXPECT_EQ(panel.m_list.GetItemCount(), 1);
        return finished && panel.m_list.GetItemCount() == 1 ? panel.RowSignature(0) : 0;
    }

    static inline std::unique_ptr<zovwin_test::Display> display_;
    std::unique_ptr<platform::mfc::CGenericWnd> host_;  // made once the application exists
    tf::TempDir dir_;
    tf::Part part_;
    std::unique_ptr<servtest::PrivateBus> bus_;
};

TEST_F(TaskRoad, ADiskTaskMadeInTheWizardRunsInTheServiceAndIsFollowedRenamedStartedAndDeleted) {
    auto panel = OpenPanel();
    EXPECT_EQ(panel->m_list.GetItemCount(), 0);

    TaskPages c;
    c.target = u"C:\\images\\road";
    c.comment = u"road disk";
    c.shots = "road_disk";
    const LONG sig = CreateEveryMinute(*panel, false, c, [](CZovWizard* wiz, CSchedulePage* page) {
        page->m_view.m_missed.SendMessage(BM_SETCHECK, 1);
        Shot(wiz, "road_schedule_period");
    });
    ASSERT_GT(sig, 0);
    // The partition ticked on the partition page is the task's only one.
    {
        const SCHEDULER_TASK* t = ZovGetSchTask(sig);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->disks.size(), 1u);
        ASSERT_EQ(t->disks[0].parts.size(), 1u);
        EXPECT_EQ(t->disks[0].parts[0].ullStart, 2048u);
        EXPECT_EQ(t->disks[0].parts[0].ullLength, 65536u);
    }
    EXPECT_EQ(panel->m_list.GetItemText(0, 2), u"Every 1 minute(s) since previous backup");

    // The service runs it: the row shows Running, then the new last-run text.
    bool sawRunning = false;
    ASSERT_TRUE(PumpUntil([&] {
        if (panel->m_list.GetItemText(0, 1) == u"Running") {
            sawRunning = true;
            Shot(host_.get(), "road_panel_running");
        }
        return !panel->m_list.GetItemText(0, 3).empty();
    })) << HistoryText();
    EXPECT_TRUE(sawRunning);
    EXPECT_EQ(panel->m_list.GetItemText(0, 1), u"");
    EXPECT_EQ(panel->m_nRunningTask, 0);
    Shot(host_.get(), "road_panel_after_run");
    const std::string history = HistoryText();
    EXPECT_NE(history.find("|ZovServ|Backup finished successfully|"), std::string::npos) << history;

    // The image set, read outside the program.
    servtest::RunResult list = servtest::Run(
        {"python3", SourceDir() + "/tests/tools/zir_reader.py", "list", dir_.File("c/images"), "road"});
    ASSERT_EQ(list.code, 0) << list.out;
    const size_t at = list.out.find("\"signature\": ", list.out.find("\"partitions\""));
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string partSig = std::to_string(std::atoll(list.out.c_str() + at + 13));
    servtest::RunResult ex =
        servtest::Run({"python3", SourceDir() + "/tests/tools/zir_reader.py", "extract",
                       dir_.File("c/images"), "road", "0", partSig, dir_.File("part.img")});
    ASSERT_EQ(ex.code, 0) << ex.out;
    std::string check;
    EXPECT_TRUE(tf::CheckFs(dir_.File("part.img"), tf::Fs::Fat16, &check)) << check;
    for (const tf::File& f : part_.files) {
        std::string content;
        ASSERT_TRUE(tf::ReadFsFile(dir_.File("part.img"), tf::Fs::Fat16, f.path, content)) << f.path;
        EXPECT_TRUE(content == f.content) << f.path;
    }

    // Rename.
    panel->m_list.topLevelItem(0)->setSelected(true);
    WhenModalOf<platform::mfc::CDialog>([](platform::mfc::CDialog* d) {
        auto* edit = d->GetWidget()->findChild<QLineEdit*>();
        ASSERT_TRUE(edit);
        edit->setText(QStringLiteral("Road image"));
        d->OnOK();
    });
    panel->OnRenameTask();
    EXPECT_EQ(panel->m_list.GetItemText(0, 0), u"Road image");
    ASSERT_NE(ZovGetSchTask(sig), nullptr);
    EXPECT_EQ(ZovGetSchTask(sig)->strName, u"Road image");

    // Start now: a second run, announced and stamped.
    const INT64 first = ZovGetSchTask(sig)->tmLastTime;
    sleep(1);
    panel->OnStartTask();
    ASSERT_TRUE(PumpUntil([&] {
        const SCHEDULER_TASK* t = ZovGetSchTask(sig);
        return t && t->tmLastTime > first && panel->m_nRunningTask == 0;
    })) << HistoryText();

    // Delete.
    WhenModalOf<CMsgBoxDlg>([](CMsgBoxDlg* box) { zovwin_shots::PressMsgBox(box); });
    panel->OnDeleteTask();
    EXPECT_EQ(panel->m_list.GetItemCount(), 0);
    EXPECT_EQ(ZovGetSchTask(sig), nullptr);
    panel.reset();

    // The history-log limits from the settings dialog reach the store.
    WhenModalOf<CAppOptDlg>([](CAppOptDlg* d) {
        d->m_view.m_log->m_size.SetWindowText(u"64");
        d->m_view.m_log->m_days.SetWindowText(u"2");
        d->OnOK();
    });
    CAppOptDlg(1).DoModal();
    tagZOVLOGOPT option{};
    ASSERT_TRUE(ZovGetLogOption(option));
    EXPECT_EQ(option.LogSize, 64u);
    EXPECT_EQ(option.LogExpire, 2u);

    // A language chosen in the settings: the program started again shows it.
    // Two languages installed and none chosen: the program starts in English.
    InstallGermanTexts();
    InstallLanguage(u"fr-fr", u"Fran\u00e7ais", u"French",
                    u"<STR_TOPIC_TASK>Gestion des t\u00e2ches</STR_TOPIC_TASK>");
    const QImage english = StartProgramAndGrab("road_program_started_english");
    QString note;
    ChooseLanguageInSettings(u"Deutsch (German)", &note, nullptr);
    EXPECT_TRUE(note.contains(QStringLiteral("restarted"))) << note.toStdString();
    ASSERT_EQ(ZovGetLangId(), u"de-de");
    const QImage german = StartProgramAndGrab("road_program_restarted_german");
    ASSERT_FALSE(english.isNull());
    ASSERT_FALSE(german.isNull());
    ASSERT_EQ(english.size(), german.size());
    // The same frame, with the translated topic title beside it.
    const QRect menuBar(0, 30, english.width(), 40), title(260, 85, english.width() - 280, 35);
    EXPECT_EQ(english.copy(menuBar), german.copy(menuBar));
    EXPECT_NE(english.copy(title), german.copy(title));
    ZovSetLangId(u"");
}

// The files below a folder as relative path -> content.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            files[fs::relative(e.path(), root).string()] =
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    return files;
}

TEST_F(TaskRoad, AFileTaskMadeInTheWizardWithAnExclusionRunsInTheServiceAndItsArchiveHoldsTheChosenFiles) {
    const std::string src = dir_.File("c/src");
    const std::map<std::string, std::string> tree = {
        {"docs/a.txt", "alpha"},        {"docs/b.tmp", "scratch"},
        {"docs/deep/c.txt", "charlie"}, {"keep/d.bin", std::string(70000, '\x5a')},
        {"keep/e.TMP", "upper case"},   {"f.txt", "foxtrot"},
    };
    for (const auto& [path, data] : tree) {
        fs::create_directories(fs::path(src + "/" + path).parent_path());
        std::ofstream(src + "/" + path, std::ios::binary) << data;
    }
    fs::create_directories(dir_.File("c/arc"));
    // Not chosen: a folder beside the chosen one.
    fs::create_directories(dir_.File("c/other"));
    std::ofstream(dir_.File("c/other/x.txt")) << "not chosen";

    auto panel = OpenPanel();
    TaskPages c;
    c.tick = u"C:\\src\\";
    c.excludeTypes = u"tmp";
    c.target = u"C:\\arc\\files";
    c.comment = u"road files";
    c.compression = 2;
    c.validate = true;
    c.shots = "road_file";
    const LONG sig = CreateEveryMinute(
        *panel, true, c, [](CZovWizard* wiz, CSchedulePage*) { Shot(wiz, "road_file_7_schedule"); });
    ASSERT_GT(sig, 0);

    // The wizard's choices, as the store keeps them.
    {
        const SCHEDULER_TASK* t = ZovGetSchTask(sig);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->bFileBak, 1);
        EXPECT_EQ(t->strPath, u"C:\\arc\\");
        EXPECT_EQ(t->strBasename, u"files");
        EXPECT_EQ(t->nBackType, 1);
        EXPECT_EQ(t->nCompressLevel, 2);
        EXPECT_EQ(t->bValidate, 1);
        EXPECT_EQ(t->strComment, u"road files");
        EXPECT_EQ(t->nExcludeFlag, 4);
        EXPECT_EQ(t->strExcludeType, u"tmp");
        EXPECT_EQ(t->schedule[0], 2);
        EXPECT_EQ(t->schedule[8], 1);
        EXPECT_EQ(t->schedule[9], 1);
    }
    EXPECT_TRUE(
        fs::exists(std::string(getenv("ZOV_PROGRAM_DIR")) + "Task/FileTask" + std::to_string(sig) + ".xml"));

    // The service runs it unattended; the panel follows.
    ASSERT_TRUE(PumpUntil([&] { return !panel->m_list.GetItemText(0, 3).empty(); })) << HistoryText();
    EXPECT_EQ(panel->m_list.GetItemText(0, 1), u"");
    Shot(host_.get(), "road_file_panel_after_run");
    // The file job's lines, the validation asked for, no error, and the run stamped as done.
    const std::string history = HistoryText();
    EXPECT_NE(history.find("|ZovServ|There are 4 files needed to backup...|"), std::string::npos) << history;
    EXPECT_NE(history.find("|ZovServ|Validate start...|"), std::string::npos) << history;
    EXPECT_EQ(history.find("\n0|"), std::string::npos) << history;
    EXPECT_NE(history.rfind("0|", 0), 0u) << history;
    ASSERT_NE(ZovGetSchTask(sig), nullptr);
    EXPECT_GT(ZovGetSchTask(sig)->tmLastTime, 0);
    EXPECT_EQ(ZovGetSchTask(sig)->tmCancelTime, 0);

    // The archive read outside the program: the chosen files less the excluded ones.
    servtest::RunResult ex = servtest::Run({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "extract",
                                            dir_.File("c/arc/files0.zir"), dir_.File("out")});
    ASSERT_EQ(ex.code, 0) << ex.out;
    std::map<std::string, std::string> got;
    for (const auto& [path, data] : FilesBelow(dir_.File("out"))) {
        const size_t at = path.find("src/");
        ASSERT_NE(at, std::string::npos) << path;
        got[path.substr(at + 4)] = data;
    }
    std::map<std::string, std::string> want;
    for (const auto& [path, data] : tree)
        if (path.size() < 4 || strcasecmp(path.c_str() + path.size() - 4, ".tmp") != 0)
            want[path] = data;
    EXPECT_EQ(got, want);

    panel->m_list.topLevelItem(0)->setSelected(true);
    AnswerBox(nullptr);
    panel->OnDeleteTask();
    EXPECT_EQ(ZovGetSchTask(sig), nullptr);
}

}  // namespace
