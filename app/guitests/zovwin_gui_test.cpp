// The main program end to end under Xvfb: a private system bus with the service registered for
// activation, disk and drive tables of image files, a private program folder. ZovWin starts on its
// home panel, shows every topic, scans the test disks behind its progress dialog, shows the disk view
// and partition map, runs every wizard's page sequence, opens the history-log viewer, and a second
// start raises the first and ends. Every window is saved as a PNG under the build's screenshots/zovwin.
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "filewizards.h"
#include "guitest_world.h"
#include "pages.h"
#include "mainfrm.h"
#include "panels.h"
#include "parsedisk.h"
#include "prompter.h"
#include "resource.h"
#include "services.h"
#include "taskdlg.h"
#include "views.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/history_log.h"
#include "zovpub2/servconn.h"
#include "zovpub/util.h"
#include "zovui/zovui.h"
#include "zovwin/frame.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"
#include "zovwin/wizflow.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovwin_test;
using namespace zovwin_shots;
using namespace zovdisk::testfix;
namespace fs = std::filesystem;

namespace {

World* g_world = nullptr;

class ZovWinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        g_world = new World;
        if (!g_world->error.empty())
            return;
        platform::mfc::testing::TestApp();
        ZovUIInitialize();
        started_ = theApp.InitInstance({}) != FALSE;
    }
    static void TearDownTestSuite() {
        if (started_ && theApp.m_pMainFrame)
            theApp.m_pMainFrame->close();
        Pump();
        if (g_world && g_world->error.empty())
            theApp.ExitInstance();
        delete g_world;
        g_world = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(g_world->error.empty()) << g_world->error;
        ASSERT_TRUE(started_);
    }
    static CMainFrame& Frame() { return *theApp.m_pMainFrame; }
    static bool started_;
};
bool ZovWinTest::started_ = false;

TEST_F(ZovWinTest, StartsOnTheHomePanelAndShowsEveryTopic) {
    CMainFrame& f = Frame();
    EXPECT_EQ(f.GetWindowText(), u"Tandrel");
    EXPECT_TRUE(f.IsWindowVisible());
    ASSERT_EQ(f.m_dlgs.size(), 5u);
    EXPECT_EQ(f.m_nCurPanel, 0u);
    EXPECT_TRUE(f.m_dlgs[0]->IsWindowVisible());
    EXPECT_GE(f.m_nPanelWidth, 240);
    EXPECT_LE(f.m_nPanelWidth, 270);
    auto* home = dynamic_cast<CHomeDlg*>(f.m_dlgs[0].get());
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->GetDlgItem(IDC_PANEL_TITLE)->GetWindowText(), u"Tandrel 6.0");
    EXPECT_EQ(home->m_btn[0].GetWindowText(), u"Backup Partitions and Disks");
    EXPECT_TRUE(home->m_btn[5].IsWindowVisible());
    Shot(&f, "home");

    const char* names[] = {"home", "event-log", "recovery-media", "tasks", "tools"};
    for (UINT i = 1; i < 5; ++i) {
        EXPECT_EQ(f.SendMessage(WM_SELECT_PANEL, i, 0), 1);
        EXPECT_TRUE(f.m_dlgs[i]->IsWindowVisible());
        EXPECT_FALSE(f.m_dlgs[i - 1]->IsWindowVisible());
        Shot(&f, names[i]);
    }
    EXPECT_EQ(f.SendMessage(WM_SELECT_PANEL, 4, 0), 0) << "the topic already shown";
    EXPECT_EQ(f.SendMessage(WM_SELECT_PANEL, 5, 0), 0) << "no such topic";
    // A click on the side panel's first item selects it.
    QTest::mouseClick(f.m_panel.GetWidget(), Qt::LeftButton, {}, f.m_panel.m_items[0].rect.ToQt().center());
    EXPECT_EQ(f.m_nCurPanel, 0u);
}

TEST_F(ZovWinTest, TheMenuBarHandsChosenCommandsToTheFrame) {
    CMainFrame& f = Frame();
    const auto& items = f.m_menuBar.GetMenu().m_items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].text, u"Backup");
    EXPECT_EQ(items[3].sub.back().text, u"About Tandrel ...");
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    auto saved = CMainFrame::Starter();
    CMainFrame::Starter() = [&](const std::string& p, const std::vector<std::string>& a) {
        started.push_back({p, a});
    };
    // Each popup as the user sees it; from the Help popup "Check for Updates" is chosen.
    for (int i : {0, 1, 2, 3}) {
        QStringList texts;
        WhenShownOf<QMenu>([&, i](QMenu* m) {
            for (QAction* a : m->actions()) texts << a->text();
            Shot(m, (std::string("menu-") + std::to_string(i)).c_str());
            for (QAction* a : m->actions())
                if (i == 3 && a->data().toUInt() == ID_HELP_UPDATE) {
                    a->trigger();
                    break;
                }
            m->close();
        });
        f.m_menuBar.TrackPopup(i);
        EXPECT_EQ(texts.size(), qsizetype(items[size_t(i)].sub.size())) << i;
    }
    Pump();
    f.SendMessage(WM_COMMAND, ID_MEDIA_ISO, 0);
    CMainFrame::Starter() = saved;
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(fs::path(started[0].first).filename(), "ZovUpdate");
    EXPECT_EQ(started[0].second, std::vector<std::string>{"/ManualCheck"});
    EXPECT_EQ(fs::path(started[1].first).filename(), "builder");
    EXPECT_EQ(started[1].second, std::vector<std::string>{"/media_iso"});
}

TEST_F(ZovWinTest, TheTaskPanelsMenuBarIsTheLibrarys) {
    CMainFrame& f = Frame();
    f.SendMessage(WM_SELECT_PANEL, 3, 0);
    auto* tasks = dynamic_cast<CTaskDlg*>(f.m_dlgs[3].get());
    ASSERT_NE(tasks, nullptr);
    const auto& items = tasks->m_menuBar.GetMenu().m_items;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].text, u"Create");
    EXPECT_EQ(items[4].text, u"Properties");
    // Nothing selected: only Create is open.
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(items[i].grayed) << i;
    ASSERT_EQ(items[0].sub.size(), 2u);
    EXPECT_EQ(items[0].sub[0].text, u"Task for backup partitions and disks");
    EXPECT_EQ(items[0].sub[1].text, u"Task for backup folders and files");
    int shown = 0;
    WhenShownOf<QMenu>([&](QMenu* m) {
        shown = int(m->actions().size());
        Shot(m, "task-menu-create");
        m->close();
    });
    tasks->m_menuBar.TrackPopup(0);
    EXPECT_EQ(shown, 2);
    Shot(&f, "tasks-menu-bar");
    f.SendMessage(WM_SELECT_PANEL, 0, 0);
}

TEST_F(ZovWinTest, TheScanDialogShowsTheWorkersProgressAndTheViewsShowTheTestDisks) {
    // The scan dialog is held at its first report until it has been seen.
    g_threadGui.hPostMutex.Lock();
    bool shown = false;
    WhenShownOf<CParseDiskDlg>([&](CParseDiskDlg* d) {
        shown = true;
        Shot(d, "scan-dialog");
        EXPECT_EQ(d->GetWindowText(), u"Parsing Disk");
        g_threadGui.hPostMutex.Unlock();
    });
    ASSERT_TRUE(ParseDisk());
    EXPECT_TRUE(shown);
    _DISK_INFOMATION* disks = ZovWinState().diskList;
    ASSERT_NE(disks, nullptr);
    ASSERT_NE(disks->next, nullptr);
    EXPECT_EQ(disks->next->next, nullptr);
    EXPECT_EQ(ParseDisk(), TRUE) << "every call scans again";
    for (int k = 0; k < 300; ++k) {
        fprintf(stderr, "scan %d\n", k);
        ASSERT_EQ(ParseDisk(), TRUE);
    }
    disks = ZovWinState().diskList;

    // A host window for the two views, as the resize page holds them.
    platform::mfc::CGenericWnd host;
    host.resize(620, 520);
    host.setWindowTitle("views");
    CDiskView view;
    ASSERT_TRUE(view.Create(platform::mfc::CRect(0, 0, 620, 330), &host, 1));
    CPartitionPic pic;
    ASSERT_TRUE(pic.Create(platform::mfc::CRect(10, 340, 610, 510), &host, 2));
    LPARAM clicked = 0;
    host.MapMessage(WM_PARTITION_CLICK, [&](WPARAM, LPARAM l) {
        clicked = l;
        return LRESULT(0);
    });
    host.show();
    Pump();
    view.ShowDisk(disks);
    BACKUP_PARTITION_INFO* first = zov_disk_next_partition(disks, nullptr);
    view.ShowPartition(disks, first);
    pic.ShowDisk(disks);
    EXPECT_EQ(view.m_list[0].GetItemCount(), 5);
    EXPECT_EQ(view.m_list[0].GetItemText(4, 1), u"400000");
    EXPECT_EQ(view.m_list[1].GetItemText(0, 1), u"/dev/hda1");
    EXPECT_EQ(view.m_list[1].GetItemText(1, 1), u"2048");
    ASSERT_FALSE(pic.model().blocks().empty());
    Shot(&host, "disk-view-and-partition-map-mbr");

    const MapBlock& b = pic.model().blocks()[0];
    QTest::mouseClick(pic.GetWidget(), Qt::LeftButton, {}, QPoint(b.body.left + 3, b.body.top + 3));
    Pump();
    EXPECT_EQ(clicked, reinterpret_cast<LPARAM>(b.part));
    ASSERT_NE(pic.model().selected(), nullptr);
    Shot(&host, "partition-map-selected");

    view.ShowDisk(disks->next);
    view.ShowPartition(disks->next, zov_disk_next_partition(disks->next, nullptr));
    pic.ShowDisk(disks->next);
    Shot(&host, "disk-view-and-partition-map-gpt");
}

// Opened again, the scan dialog stays until its scan has ended: Enter or Esc pressed meanwhile (the
// key that started the command, say) do not end it early, with its worker still scanning.
TEST_F(ZovWinTest, TheScanDialogOpenedAgainEndsOnlyWithItsScan) {
    ASSERT_TRUE(ParseDisk());
    for (int round = 0; round < 2; ++round) {
        // The worker is held at its first report while the keys are pressed.
        g_threadGui.hPostMutex.Lock();
        bool stayed = false;
        WhenShownOf<CParseDiskDlg>([&](CParseDiskDlg* d) {
            QTest::keyClick(d, Qt::Key_Return);
            QTest::keyClick(d, Qt::Key_Escape);
            Pump();
            stayed = d->isVisible();
            if (round == 1)
                Shot(d, "scan-dialog-again");
            g_threadGui.hPostMutex.Unlock();
        });
        ASSERT_TRUE(ParseDisk());
        EXPECT_TRUE(stayed) << round;
        _DISK_INFOMATION* disks = ZovWinState().diskList;
        ASSERT_NE(disks, nullptr);
        EXPECT_NE(disks->next, nullptr) << "the whole scan is in the list";
    }
    EXPECT_EQ(g_threadGui.threaded.load(), 0) << "the record is left as the dialog found it";
}

TEST_F(ZovWinTest, TheInformationViewDescribesDisksPartitionsPathsAndArchives) {
    ASSERT_TRUE(ParseDisk());
    _DISK_INFOMATION* disks = ZovWinState().diskList;
    ASSERT_NE(disks, nullptr);
    platform::mfc::CGenericWnd host;
    host.resize(320, 420);
    CInfoView info;
    ASSERT_TRUE(info.Create(platform::mfc::CRect(0, 0, 320, 420), &host, 1));
    host.show();

    info.ShowDisk(disks, true);
    info.SetHint(122);
    EXPECT_EQ(info.m_text[0].GetWindowText(), u"Disk 0");
    EXPECT_EQ(info.m_list.GetItemText(5, 1), u"No");
    Shot(&host, "info-view-disk");

    BACKUP_PARTITION_INFO* part = zov_disk_next_partition(disks, nullptr);
    part->list_index = 0;
    info.ShowPartition(part, false, false);
    EXPECT_EQ(info.m_text[0].GetWindowText(), u"Partition 0");
    EXPECT_EQ(info.m_list.GetItemText(0, 1), u"FAT32");
    Shot(&host, "info-view-partition");

    // Drive C of the test's drive table is a folder: its root shows the drive's rows.
    const WString c = platform::win32::FromUtf8(g_world->dir.File("c"));
    info.ShowPathWithImageCheck(c);
    EXPECT_EQ(info.m_list.GetItemText(0, 0), GetUIString(370));
    Shot(&host, "info-view-drive");

    const std::string file = g_world->dir.File("c/notes.txt");
    std::ofstream(file) << "twelve bytes";
    info.ShowPathWithImageCheck(platform::win32::FromUtf8(file));
    EXPECT_EQ(info.m_list.GetItemText(0, 1), u"12 bytes");
    Shot(&host, "info-view-file");

    // A ".zir" that is no archive is named invalid.
    const std::string bad = g_world->dir.File("c/old1.zir");
    std::ofstream(bad) << std::string(2000, 'z');
    const int flagBefore = *ZovWinFirstErrorFlag();
    info.ShowPathWithImageCheck(platform::win32::FromUtf8(bad));
    EXPECT_EQ(info.m_text[1].GetWindowText(), u"This is an invalid backup archive.");
    EXPECT_EQ(*ZovWinFirstErrorFlag(), flagBefore);
    Shot(&host, "info-view-invalid-archive");

    info.SetHint(207);
    EXPECT_NE(info.m_text[4].GetWindowText().find(u"< > |"), WString::npos);
}

// A holding page or the welcome page: Next goes on without a choice.
bool PassesOnNext(platform::mfc::CPropertyPage* page) {
    return dynamic_cast<CSequencePage*>(page) || dynamic_cast<CBeginPage*>(page);
}

TEST_F(ZovWinTest, EveryLauncherRunsItsPageSequence) {
    struct Case {
        UINT command;
        int work;
        const char* name;
    };
    const Case cases[] = {
        {ID_BACKUP_DISK, ZOV_WT_BAKDISK, "disk-backup"}, {ID_RESTORE_DISK, ZOV_WT_RESDISK, "disk-restore"},
        {ID_TOOL_CLONE, ZOV_WT_CLONE, "clone"},          {ID_TOOL_VALIDATE, ZOV_WT_VALIDATE, "validate"},
        {ID_BACKUP_FILE, ZOV_WT_BAKFILE, "file-backup"}, {ID_RESTORE_FILE, ZOV_WT_RESFILE, "file-restore"}};
    for (const Case& c : cases) {
        std::vector<UINT> seen;
        WhenShownOf<CZovWizard>([&](CZovWizard* w) {
            Shot(w, (std::string("wizard-") + c.name + "-welcome").c_str());
            for (int i = 0; i < 12; ++i) {
                seen.push_back(w->GetActivePage()->GetTemplateId());
                if (i == 1)
                    Shot(w, (std::string("wizard-") + c.name + "-page2").c_str());
                // The pages that choose for themselves are driven by their own tests.
                if (w->GetActiveIndex() == w->GetPageCount() - 1 || !PassesOnNext(w->GetActivePage()))
                    break;
                w->PressButton(PSBTN_NEXT);
                Pump();
            }
            w->PressButton(PSBTN_CANCEL);
        });
        Frame().SendMessage(WM_COMMAND, c.command, 0);
        // The stand-in pages choose a partition and a disk image: restore and clone skip the resize
        // page, as the jumps say.
        std::vector<UINT> want;
        const auto pages = ZovWizardPages(c.work);
        for (int at = 0; at >= 0;) {
            want.push_back(ZovPageTemplate(pages[at]));
            if (ZovWinMakeArchivePage(c.work, pages[at]) ||
                !PassesOnNext(ZovMakeWizardPage(c.work, pages[at], 0).get()))
                break;
            const int next = ZovWizardMove(c.work, pages, at, 1, {});
            at = next == at ? -1 : next;
        }
        EXPECT_EQ(seen, want) << c.name;
        EXPECT_EQ(ZovWinState().workType, c.work);
    }
}

TEST_F(ZovWinTest, TheEventLogPanelAndTheLogViewer) {
    CMainFrame& f = Frame();
    f.SendMessage(WM_SELECT_PANEL, 1, 0);
    auto* log = dynamic_cast<CLogDlg*>(f.m_dlgs[1].get());
    ASSERT_NE(log, nullptr);
    // Rows from lines: the last line first, broken lines left out.
    log->FillRows({u"2|2026-12-19 10:00:00|Backup|Disk 1 done|", u"1|2026-12-19 10:01:00||no source|",
                   u"0|2026-12-19 10:02:00|Restore|Failed|", u"9|2026-12-19 10:03:00|Mount|Opened|"});
    ASSERT_EQ(log->m_list.GetItemCount(), 3);
    EXPECT_EQ(log->m_list.GetItemText(0, 0), u"Information");
    EXPECT_EQ(log->m_list.GetItemText(1, 0), u"Error");
    EXPECT_EQ(log->RowImage(1), 0);
    EXPECT_EQ(log->m_list.GetItemText(2, 3), u"Disk 1 done");
    Shot(&f, "event-log-rows");

    // The current log as the history log writes it; a refresh shows it, the last line first.
    ZovWriteLog(ZOV_LOG_INFO, u"Backup", u"Disk %d done", 1);
    ZovWriteLog(ZOV_LOG_ERROR, u"Restore", u"Partition %d failed", 2);
    log->OnRefresh();
    ASSERT_GE(log->m_list.GetItemCount(), 2);
    EXPECT_EQ(log->m_list.GetItemText(0, 3), u"Partition 2 failed");
    EXPECT_EQ(log->m_list.GetItemText(0, 0), u"Error");
    EXPECT_EQ(log->m_list.GetItemText(1, 2), u"Backup");
    Shot(&f, "event-log-current");

    // Two older logs, named as rotation names them.
    const std::string logDir = platform::win32::ToUtf8(WString(g_strAppPath)) + "log/";
    const char16_t older[] = u"\uFEFF2|2026-12-17 09:00:00|Backup|An older line|\r\n";
    for (const char* name : {"2026-12-17 09_00_00.log", "2026-12-18 10_30_00.log"}) {
        std::ofstream out(logDir + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(older), sizeof older - 2);
    }
    WString chosen;
    WhenShownOf<CViewLogDlg>([&](CViewLogDlg* d) {
        Shot(d, "view-log-dialog");
        EXPECT_EQ(d->GetWindowText(), u"View Log");
        EXPECT_EQ(d->m_btnDelete.GetWindowText(), u"Delete");
        ASSERT_EQ(d->m_list.GetCount(), 2);
        EXPECT_EQ(d->m_list.GetText(0), u"2026-12-17 09:00:00");
        // Delete asks first; the entry goes only with the file.
        WhenShownOf<CMsgBoxDlg>([](CMsgBoxDlg* box) {
            Shot(box, "delete-log-question");
            PressMsgBox(box);
        });
        d->OnDelete();
        EXPECT_EQ(d->m_list.GetCount(), 1);
        EXPECT_FALSE(fs::exists(logDir + "2026-12-17 09_00_00.log"));
        d->OnOK();
        chosen = d->m_strLogName;
    });
    // The first title button of the log panel's menu bar.
    const CRect view = log->m_menuBar.m_rcButtons.at(0);
    QTest::mouseClick(log->m_menuBar.GetWidget(), Qt::LeftButton, {}, view.ToQt().center());
    for (int i = 0; i < 100 && chosen.empty(); ++i) Pump(1);
    EXPECT_EQ(chosen, u"2026-12-18 10:30:00");
    ASSERT_EQ(log->m_list.GetItemCount(), 1) << "the older log is shown";
    EXPECT_EQ(log->m_list.GetItemText(0, 3), u"An older line");
    Shot(&f, "event-log-older");
    // Showing the topic again shows the current log.
    f.SendMessage(WM_SELECT_PANEL, 0, 0);
    f.SendMessage(WM_SELECT_PANEL, 1, 0);
    EXPECT_GE(log->m_list.GetItemCount(), 2);
}

TEST_F(ZovWinTest, TheProgramsQuestionsAreTheLibrarysBoxes) {
    // A list of items under a text, one row each.
    const std::vector<WString> items = {u"/srv/img/set1.zir", u"/srv/img/set1_2.zir", u"/srv/img/set1_3.zir"};
    for (bool ok : {true, false}) {
        std::vector<WString> rows;
        WhenShownOf<CPromptDlg>([&, ok](CPromptDlg* d) {
            for (int i = 0; i < d->m_list.GetCount(); ++i) rows.push_back(d->m_list.GetText(i));
            if (ok)
                Shot(d, "prompt-list");
            QTest::mouseClick(d->GetDlgItem(ok ? IDOK : IDCANCEL)->GetWidget(), Qt::LeftButton);
        });
        EXPECT_EQ(CGuiPrompter().PromptList(u"These image files cannot be found:", items), ok);
        EXPECT_EQ(rows, items);
    }
    // A question with OK and Cancel in the progress record's terms: Cancel answers Cancel.
    WString said;
    WhenShownOf<CMsgBoxDlg>([&](CMsgBoxDlg* box) {
        said = box->m_strText;
        Shot(box, "question-ok-cancel");
        PressMsgBox(box, false);
    });
    EXPECT_EQ(CGuiPrompter().MsgBox(u"The image file is missing. Retry?", ZOV_DLG_ERROR,
                                    int(ZOV_ANSWER_OK | ZOV_ANSWER_CANCEL)),
              int(ZOV_ANSWER_CANCEL));
    EXPECT_EQ(said, u"The image file is missing. Retry?");
    WhenShownOf<CMsgBoxDlg>([&](CMsgBoxDlg* box) {
        Shot(box, "information");
        PressMsgBox(box);
    });
    EXPECT_EQ(AppMsgBox(GetUIString(25), APP_MB_INFO), IDOK);
    // The About command opens the library's About box.
    bool about = false;
    WhenShownOf<CAboutDlg>([&](CAboutDlg* d) {
        about = true;
        Shot(d, "about");
        QTest::mouseClick(d->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
    });
    Frame().SendMessage(WM_COMMAND, ID_APP_ABOUT, 0);
    EXPECT_TRUE(about);
}

TEST_F(ZovWinTest, ASecondStartRaisesTheFirstAndEnds) {
    const int before = theApp.m_instance.raiseCount();
    platform::win32::Process p;
    const std::string exe = BuildDir() + "/bin/ZovWin";
    ASSERT_TRUE(p.Spawn(exe, {exe, "/uninstallwpe"}, {}));
    DWORD code = STILL_ACTIVE;
    for (int i = 0; i < 1000 && (p.GetExitCode(&code), code == STILL_ACTIVE); ++i) {
        Pump(1);
        usleep(10000);
    }
    EXPECT_EQ(code, 0u);
    for (int i = 0; i < 100 && theApp.m_instance.raiseCount() == before; ++i) {
        Pump(1);
        usleep(10000);
    }
    EXPECT_EQ(theApp.m_instance.raiseCount(), before + 1);
    EXPECT_TRUE(Frame().IsWindowVisible());
}

}  // namespace
