// The tasks panel, the task properties, the task wizards with the schedule page and the settings
// dialog, offscreen through the real widgets, with the task store and the settings stores replaced
// by recording ones. Every page and dialog is saved as a PNG under the build's screenshots/tasks.
#include <gtest/gtest.h>

#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "appoptdlg.h"
#include "taskgui_fixture.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "resource.h"
#include "schedpage.h"
#include "taskdlg.h"
#include "taskstore.h"
#include "winapp.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"
#include "zovpub2/servconn.h"
#include "zovui/msgbox.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovui/zovui.h"
#include "zovwin/strtable.h"
#include "zovwin/mainstate.h"
#include "zovwin/wizflow.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using platform::mfc::testing::Pump;
using platform::mfc::testing::WhenModalUp;

using namespace taskgui;

namespace {

struct FakeStore : ITaskStore {
    std::map<LONG, SCHEDULER_TASK> tasks;  // by signature, in creation order of the keys
    std::map<LONG, WString> lastRun;
    LONG running = 0;
    std::vector<SCHEDULER_TASK> created;
    std::vector<const void*> createdSources;
    std::vector<std::pair<std::string, std::string>> selections;  // path, content (UTF-16 kept bytewise)
    LONG createResult = 0;
    DWORD startError = 0;
    std::vector<std::pair<LONG, WString>> renames;
    HWND notify = nullptr;

    ZOVTASK Summary(const SCHEDULER_TASK& t) {
        ZOVTASK s;
        s.strName = t.strName;
        s.nTaskType = t.schedule[0];
        s.nStatus = t.nSignature == running ? 0 : 1;
        s.nSignature = t.nSignature;
        s.strSchedule = u"Manual start";
        s.strLastRun = lastRun[t.nSignature];
        return s;
    }
    BOOL GetAllTasks(std::vector<ZOVTASK>& out) override {
        for (auto& [sig, t] : tasks) out.push_back(Summary(t));
        return TRUE;
    }
    BOOL GetTask(ZOVTASK& s) override {
        auto it = tasks.find(s.nSignature);
        if (it == tasks.end())
            return FALSE;
        s = Summary(it->second);
        return TRUE;
    }
    SCHEDULER_TASK* GetSchTask(LONG sig) override {
        auto it = tasks.find(sig);
        return it == tasks.end() ? nullptr : &it->second;
    }
    LONG CreateTask(SCHEDULER_TASK& t, const void* source) override {
        created.push_back(t);
        createdSources.push_back(source);
        if (t.bFileBak && source) {
            std::string path;
            ZovPosixPath(static_cast<const WCHAR*>(source), path);
            std::ifstream in(path, std::ios::binary);
            selections.emplace_back(path, std::string((std::istreambuf_iterator<char>(in)), {}));
        }
        if (createResult <= 0) {
            platform::win32::SetLastError(0xE0000020);
            return 0;
        }
        t.nSignature = createResult;
        t.strName = u"New Task";
        tasks[createResult] = t;
        return createResult;
    }
    BOOL StartTask(LONG) override {
        if (startError) {
            platform::win32::SetLastError(startError);
            return FALSE;
        }
        return TRUE;
    }
    BOOL DeleteTask(LONG sig) override { return tasks.erase(sig) ? TRUE : FALSE; }
    BOOL RenameTask(LONG sig, const WCHAR* name) override {
        renames.emplace_back(sig, name);
        tasks[sig].strName = name;
        return TRUE;
    }
    BOOL SetTaskNotifyWnd(HWND hwnd) override {
        notify = hwnd;
        return TRUE;
    }
    void Add(LONG sig, const WString& name, bool file = false) {
        SCHEDULER_TASK t;
        t.nSignature = sig;
        t.strName = name;
        t.strPath = u"C:\\bak";
        t.strBasename = name;
        t.bFileBak = file;
        tasks[sig] = t;
    }
};

class TasksGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The disk scan of the disk-task wizard sees only a disk image of the test's own.
        static zovdisk::testfix::TempDir dir;
        std::string error;
        const std::string disk = dir.File("disk0.img");
        zovdisk::testfix::MakeDisk(disk, 100000, false, {zovdisk::testfix::Part(2048, 60000, "83")}, error);
        std::ofstream(dir.File("disks")) << disk << "\n";
        // C: holds the files a file task backs up and the archive folder.
        tmp_ = dir.File("c");
        fs::create_directories(tmp_ + "/src/docs");
        fs::create_directories(tmp_ + "/arc");
        std::ofstream(tmp_ + "/src/docs/a.txt") << "alpha";
        std::ofstream(tmp_ + "/src/docs/b.tmp") << "scratch";
        std::ofstream(dir.File("drives")) << "C: " << tmp_ << "\n";
        fs::create_directories(dir.File("state"));
        setenv("ZOV_DISK_TABLE", dir.File("disks").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", dir.File("drives").c_str(), 1);
        setenv("ZOV_STATE_DIR", dir.File("state").c_str(), 1);
        StartProgramUi();
    }
    void SetUp() override {
        ZovWinSetTaskStore(&store);
        host.resize(560, 520);
    }
    void TearDown() override { ZovWinSetTaskStore(nullptr); }

    // The panel over the fake store, as the frame creates it.
    std::unique_ptr<CTaskDlg> Panel() {
        auto dlg = std::make_unique<CTaskDlg>();
        EXPECT_TRUE(dlg->Create(IDD_TASK, &host));
        dlg->MoveWindow(0, 0, 560, 520, TRUE);
        dlg->OnSize(0, 560, 520);
        host.show();
        dlg->show();
        Pump();
        return dlg;
    }
    static std::vector<bool> Enabled(CTaskDlg& d) {
        std::vector<bool> e;
        for (int i = 1; i <= 4; ++i) e.push_back(!d.m_menuBar.GetMenu().m_items[size_t(i)].grayed);
        return e;
    }
    static void Select(CTaskDlg& d, int row) {
        d.m_list.clearSelection();
        if (row >= 0)
            d.m_list.topLevelItem(row)->setSelected(true);
        d.UpdateMenu();
    }

    FakeStore store;
    platform::mfc::CGenericWnd host;
    static inline std::string tmp_;  // the folder of drive C:
};

TEST_F(TasksGui, ThePanelListsTasksNewestFirstAndFollowsTheRunAnnouncements) {
    store.Add(124, u"A");
    store.Add(125, u"B");
    store.Add(126, u"C");
    store.running = 125;  // already running when the panel opens
    auto dlg = Panel();
    ASSERT_EQ(dlg->m_list.GetItemCount(), 3);
    EXPECT_EQ(dlg->m_list.GetItemText(0, 0), u"C");
    EXPECT_EQ(dlg->m_list.GetItemText(2, 0), u"A");
    EXPECT_EQ(dlg->m_list.GetItemText(1, 1), u"Running");
    EXPECT_EQ(dlg->m_list.GetItemImage(0), 3);  // manual
    EXPECT_EQ(store.notify, dlg->GetSafeHwnd());
    // The running signature comes only from announcements: B is not yet known as running.
    Select(*dlg, 1);
    EXPECT_EQ(Enabled(*dlg), (std::vector<bool>{true, true, true, true}));
    Select(*dlg, -1);
    EXPECT_EQ(Enabled(*dlg), (std::vector<bool>{false, false, false, false}));
    Shot(&host, "task_panel");

    // Start of A, through the posted message as the service's sink sends it.
    store.running = 124;
    dlg->PostMessage(WM_TASK_RUN_EVENT, 124, 0);
    Pump();
    EXPECT_EQ(dlg->m_list.GetItemText(2, 1), u"Running");
    Select(*dlg, 2);
    EXPECT_EQ(Enabled(*dlg), (std::vector<bool>{false, false, false, false}));
    Select(*dlg, 0);
    EXPECT_EQ(Enabled(*dlg), (std::vector<bool>{false, true, true, true}));
    Shot(&host, "task_panel_running");
    // A disabled item does nothing when pressed.
    QTest::mouseClick(dlg->m_menuBar.GetWidget(), Qt::LeftButton, {},
                      dlg->m_menuBar.m_rcButtons.at(1).ToQt().center());
    Pump();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // End of A: the new last-run text, empty status, Start now open again.
    store.running = 0;
    store.lastRun[124] = u"6:30:0 PM, Friday";
    dlg->SendMessage(WM_TASK_RUN_EVENT, 124, 1);
    EXPECT_EQ(dlg->m_list.GetItemText(2, 1), u"");
    EXPECT_EQ(dlg->m_list.GetItemText(2, 3), u"6:30:0 PM, Friday");
    EXPECT_EQ(Enabled(*dlg), (std::vector<bool>{true, true, true, true}));

    // A task deleted elsewhere loses its row at its next announcement; unknown ones change nothing.
    store.tasks.erase(126);
    dlg->SendMessage(WM_TASK_RUN_EVENT, 126, 0);
    dlg->SendMessage(WM_TASK_RUN_EVENT, 999, 0);
    ASSERT_EQ(dlg->m_list.GetItemCount(), 2);
    EXPECT_EQ(dlg->m_list.GetItemText(0, 0), u"B");
    EXPECT_EQ(dlg->m_nRunningTask, 0);
}

TEST_F(TasksGui, StartDeleteAndRename) {
    store.Add(124, u"Nightly");
    store.Add(130, u"Weekly");
    auto dlg = Panel();
    QString text;

    // Nothing selected.
    Select(*dlg, -1);
    AnswerBox(&text, true, "task_not_selected");
    dlg->OnStartTask();
    EXPECT_EQ(W(text), GetUIString(ZovWinStringIndex(u"STR_MSG_TASK_NOTSEL")));

    // A start the service refuses shows why.
    Select(*dlg, 0);
    store.startError = 0xE000001E;
    AnswerBox(&text, true, "task_start_failed");
    dlg->OnStartTask();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to start this task."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("in process"))) << text.toStdString();

    // Rename: a change of letter case only is not applied; a real change is.
    auto rename = [&](const WString& name) {
        WhenModalUp([&, name](QWidget* w) {
            auto* d = dynamic_cast<CGetNameDlg*>(w);
            ASSERT_TRUE(d);
            d->m_edit.SetWindowText(name);
            Shot(d, "task_rename");
            d->OnOK();
        });
        dlg->OnRenameTask();
    };
    Select(*dlg, 0);  // Weekly, 130
    rename(u"WEEKLY");
    EXPECT_TRUE(store.renames.empty());
    EXPECT_EQ(dlg->m_list.GetItemText(0, 0), u"Weekly");
    rename(u"Weekly full");
    ASSERT_EQ(store.renames.size(), 1u);
    EXPECT_EQ(store.renames[0].first, 130);
    EXPECT_EQ(dlg->m_list.GetItemText(0, 0), u"Weekly full");

    // Delete asks first; Cancel keeps the task.
    AnswerBox(&text, false, "task_delete_confirm");
    dlg->OnDeleteTask();
    EXPECT_EQ(dlg->m_list.GetItemCount(), 2);
    AnswerBox(&text, true);
    dlg->OnDeleteTask();
    ASSERT_EQ(dlg->m_list.GetItemCount(), 1);
    EXPECT_EQ(store.tasks.count(130), 0u);
    EXPECT_EQ(dlg->m_list.GetItemText(0, 0), u"Nightly");
}

TEST_F(TasksGui, PropertiesOfDiskAndFileTasks) {
    store.Add(124, u"Disks");
    SCHEDULER_TASK& disk = store.tasks[124];
    disk.nBackType = 7;
    disk.nCompressLevel = 5;
    SCHEDULER_DISK d;
    d.nDiskNumber = 0;
    d.parts.push_back({u"NTFS", 1, 2048, 204800, 102400, u'C'});
    d.parts.push_back({u"ext4", 0, 206848, 409600, 409600, 0});
    disk.disks.push_back(d);
    store.Add(125, u"Files", true);

    CTaskPropDlg* seen = nullptr;
    int diskHeight = 0, fileHeight = 0;
    WhenModalUp([&](QWidget* w) {
        seen = dynamic_cast<CTaskPropDlg*>(w);
        ASSERT_TRUE(seen);
        diskHeight = w->height();
        const auto& items = seen->m_info.m_items;
        ASSERT_EQ(items.size(), 6u);
        EXPECT_EQ(items[3].value, u"Full Backup");
        EXPECT_EQ(items[4].value, u"Normal");
        EXPECT_EQ(items[5].value, GetUIString(ZovWinStringIndex(u"STR_NO_COMMENT")));
        EXPECT_EQ(seen->m_list.GetItemCount(), 3);
        EXPECT_EQ(seen->m_list.GetItemText(2, 1), u"ext4");
        Shot(w, "task_properties_disk");
        seen->OnOK();
    });
    CTaskPropDlg(&store.tasks[124]).DoModal();
    WhenModalUp([&](QWidget* w) {
        auto* p = dynamic_cast<CTaskPropDlg*>(w);
        ASSERT_TRUE(p);
        fileHeight = w->height();
        EXPECT_FALSE(p->m_list.isVisible());
        Shot(w, "task_properties_file");
        p->OnOK();
    });
    CTaskPropDlg(&store.tasks[125]).DoModal();
    EXPECT_EQ(diskHeight - fileHeight, 183);
}

// Moves a running wizard to its last page.
CZovWizard* ActiveWizard() {
    return dynamic_cast<CZovWizard*>(QApplication::activeModalWidget());
}

TEST_F(TasksGui, TheFileTaskWizardStaysOpenWithoutASelectionAndTheDiskTaskGetsTheSchedule) {
    auto dlg = Panel();
    // The file task through its real pages: a folder ticked, an exclusion, the options. While no
    // selection file can be made, Finish keeps the wizard open; once it can, the task is created
    // with the pages' choices and the written selection.
    QString text;
    bool sawSchedule = false;
    WhenModalOf<CZovWizard>([&](CZovWizard* wiz) {
        TaskPages c;
        c.tick = u"C:\\src\\";
        c.excludeTypes = u"tmp";
        c.target = u"C:\\arc\\files";
        c.comment = u"file task";
        c.compression = 2;
        c.validate = true;
        c.shots = "wizard_file_task";
        WalkTaskPages(wiz, true, c);
        auto* page = dynamic_cast<CSchedulePage*>(wiz->GetActivePage());
        ASSERT_TRUE(page);
        sawSchedule = true;
        Shot(wiz, "wizard_file_task_7_schedule");
        const std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
        AnswerBox(&text);
        wiz->PressButton(PSBTN_FINISH);
        Pump();
        EXPECT_EQ(ActiveWizard(), wiz);
        EXPECT_TRUE(store.created.empty());
        if (tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmp.c_str(), 1);
        wiz->PressButton(PSBTN_FINISH);
    });
    store.createResult = 140;
    dlg->OnCreateFileTask();
    store.createResult = 0;
    EXPECT_TRUE(sawSchedule);
    EXPECT_EQ(text, QStringLiteral("Save tree to xml failed"));
    ASSERT_EQ(store.created.size(), 1u);
    {
        const SCHEDULER_TASK& t = store.created[0];
        EXPECT_EQ(t.bFileBak, 1);
        EXPECT_EQ(t.strPath, u"C:\\arc\\");
        EXPECT_EQ(t.strBasename, u"files");
        EXPECT_EQ(t.nExcludeFlag, 4);
        EXPECT_EQ(t.strExcludeType, u"tmp");
        EXPECT_EQ(t.nCompressLevel, 2);
        EXPECT_EQ(t.bValidate, 1);
        EXPECT_EQ(t.strComment, u"file task");
        EXPECT_EQ(t.nBackType, 1);
    }
    // The selection the store was given names the ticked folder, and is gone after the creation.
    ASSERT_FALSE(store.selections.empty());
    EXPECT_NE(store.selections[0].second.find(std::string("s\0r\0c\0", 6)), std::string::npos);
    EXPECT_FALSE(fs::exists(store.selections[0].first));
    EXPECT_EQ(dlg->m_list.GetItemCount(), 1);

    // The store refuses a file task (its copy of the selection failed): the failure is shown, no row
    // is added, and the temporary selection file is deleted all the same.
    WhenModalOf<CZovWizard>([&](CZovWizard* wiz) {
        TaskPages c;
        c.tick = u"C:\\src\\docs\\";
        c.target = u"C:\\arc\\files2";
        WalkTaskPages(wiz, true, c);
        ASSERT_TRUE(dynamic_cast<CSchedulePage*>(wiz->GetActivePage()));
        AnswerBox(&text);
        wiz->PressButton(PSBTN_FINISH);
    });
    text.clear();
    dlg->OnCreateFileTask();
    ASSERT_EQ(store.selections.size(), 2u);
    EXPECT_FALSE(store.selections[1].second.empty());
    EXPECT_FALSE(fs::exists(store.selections[1].first));
    EXPECT_TRUE(text.contains(QStringLiteral("Schedule Task"))) << text.toStdString();
    EXPECT_EQ(dlg->m_list.GetItemCount(), 1);

    // The disk task: every sub-dialog shown, then Weekly on Sunday and Saturday; the store refuses
    // the creation, which is reported.
    auto run = [&](bool shots) {
        WhenModalOf<CZovWizard>([&, shots](CZovWizard* wiz) {
            TaskPages c;
            c.target = u"C:\\arc\\disk";
            c.overwrite = true;
            c.comment = u"disk task";
            c.compression = 0;
            if (shots)
                c.shots = "wizard_disk_task";
            WalkTaskPages(wiz, false, c);
            auto* page = dynamic_cast<CSchedulePage*>(wiz->GetActivePage());
            ASSERT_TRUE(page);
            const char* names[6] = {"manual", "once", "period", "daily", "weekly", "monthly"};
            platform::mfc::HTREEITEM item = page->m_tree.GetRootItem();
            for (int k = 0; k < 6 && item; ++k, item = page->m_tree.GetNextSiblingItem(item)) {
                page->m_tree.SelectItem(item);
                Pump();
                EXPECT_EQ(page->m_view.m_nCurrent, k);
                EXPECT_EQ(page->m_view.m_missed.isVisible(), k != 0);
                if (shots)
                    Shot(wiz, (std::string("schedule_") + names[k]).c_str());
            }
            page->m_tree.SelectItem(page->m_tree.GetNextSiblingItem(
                page->m_tree.GetNextSiblingItem(page->m_tree.GetNextSiblingItem(
                    page->m_tree.GetNextSiblingItem(page->m_tree.GetRootItem())))));
            Pump();
            ASSERT_EQ(page->m_view.m_nCurrent, 4);
            auto* weekly = dynamic_cast<CSchWeekly*>(page->m_view.m_dlgs[4].get());
            ASSERT_TRUE(weekly);
            weekly->m_day[0].SendMessage(BM_SETCHECK, 1);
            weekly->m_day[6].SendMessage(BM_SETCHECK, 1);
            weekly->m_weeks.SetWindowText(u"");  // emptied: brought to 1
            page->m_view.m_missed.SendMessage(BM_SETCHECK, 1);
            // The store refuses the task: the failure is shown once the wizard has ended.
            if (store.createResult == 0)
                AnswerBox(&text, true, "task_create_failed");
            wiz->PressButton(PSBTN_FINISH);
        });
        dlg->OnCreateDiskTask();
    };
    store.created.clear();
    text.clear();
    run(true);
    ASSERT_EQ(store.created.size(), 1u);
    EXPECT_TRUE(text.contains(QStringLiteral("Schedule Task"))) << text.toStdString();
    EXPECT_EQ(dlg->m_list.GetItemCount(), 1);
    const SCHEDULER_TASK& t = store.created[0];
    EXPECT_EQ(t.schedule[0], 4);
    EXPECT_EQ(t.schedule[9], 65);
    EXPECT_EQ(t.schedule[8], 1);
    EXPECT_EQ(t.schedule[6], 1);
    EXPECT_EQ(t.bFileBak, 0);
    // The store is handed the disk list with the partition ticked on the partition page.
    {
        int chosen = 0;
        _DISK_INFOMATION* disks = ZovWinState().diskList;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disks, nullptr); p;
             p = zov_disk_next_partition(disks, p))
            chosen += p->selected == 1;
        EXPECT_EQ(chosen, 1);
        EXPECT_EQ(store.createdSources.back(), static_cast<const void*>(disks));
    }
    // The option pages' choices, not defaults.
    EXPECT_EQ(t.bOverWrite, 1);
    EXPECT_EQ(t.nCompressLevel, 0);
    EXPECT_EQ(t.strComment, u"disk task");
    EXPECT_EQ(t.strPath, u"C:\\arc\\");
    EXPECT_EQ(t.strBasename, u"disk");

    // The task made when the store takes it is the road test's (one disk scan per test program).
}

TEST_F(TasksGui, TheMonthlyAndDailyFormsEnableTheirFields) {
    platform::mfc::CGenericWnd pageHost;
    CSchedulePage page;
    pageHost.resize(600, 320);
    ASSERT_TRUE(page.Create(IDD_PAGE_COMMON, &pageHost));
    page.MoveWindow(0, 0, 600, 320, TRUE);
    page.OnSize(0, 600, 320);
    pageHost.show();
    Pump();
    auto* monthly = dynamic_cast<CSchMonthly*>(page.m_view.m_dlgs[5].get());
    auto* daily = dynamic_cast<CSchDaily*>(page.m_view.m_dlgs[3].get());
    ASSERT_TRUE(monthly && daily);
    EXPECT_TRUE(monthly->m_day.isEnabled());
    EXPECT_FALSE(monthly->m_sequence.isEnabled());
    QTest::mouseClick(&monthly->m_radioWeekday, Qt::LeftButton);
    Pump();
    EXPECT_FALSE(monthly->m_day.isEnabled());
    EXPECT_TRUE(monthly->m_sequence.isEnabled());
    monthly->m_sequence.SetCurSel(4);
    monthly->m_weekday.SetCurSel(5);
    ScheduleForm f;
    monthly->Collect(f);
    const ScheduleWords w = ZovCollectSchedule((f.kind = SCH_MONTHLY, f));
    EXPECT_EQ(w[11], 1);
    EXPECT_EQ(w[9], 4);
    EXPECT_EQ(w[10], 5);
    EXPECT_EQ(w[8], 1);
    EXPECT_FALSE(daily->m_days.isEnabled());
    QTest::mouseClick(&daily->m_radio[2], Qt::LeftButton);
    Pump();
    EXPECT_TRUE(daily->m_days.isEnabled());
    page.hide();
}

struct RecordingOptStore : IAppOptStore {
    std::vector<std::string> calls;
    tagZOVLOGOPT log{};
    std::vector<WString> types;
    void SetLangId(const WString&) override { calls.push_back("lang"); }
    void ShowLangNote() override { calls.push_back("note"); }
    void SetLogOption(const tagZOVLOGOPT& o) override {
        calls.push_back("log");
        log = o;
    }
    void SetUpdateInterval(DWORD) override { calls.push_back("update"); }
    void SetComprFileType(UINT, const WString& l) override {
        calls.push_back("type");
        types.push_back(l);
    }
};

TEST_F(TasksGui, TheSettingsDialogStoresAtOkOnlyAndEditsExtensionLists) {
    RecordingOptStore opt;
    ZovWinSetAppOptStore(&opt);
    // Opened on the log group; Cancel stores nothing.
    WhenModalUp([&](QWidget* w) {
        auto* d = dynamic_cast<CAppOptDlg*>(w);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->m_view.m_nCurrent, 1);
        EXPECT_TRUE(d->m_view.m_log->isVisible());
        EXPECT_FALSE(d->m_view.m_log->m_load.isVisible());
        const char* names[4] = {"settings_language", "settings_log", "settings_update", "settings_types"};
        platform::mfc::HTREEITEM item = d->m_tree.GetRootItem();
        for (int g = 0; item; ++g, item = d->m_tree.GetNextSiblingItem(item)) {
            d->m_tree.SelectItem(item);
            Pump();
            EXPECT_EQ(d->m_view.m_nCurrent, g);
            Shot(w, names[g]);
        }
        d->OnCancel();
    });
    CAppOptDlg(1).DoModal();
    EXPECT_TRUE(opt.calls.empty());

    // OK: the language left as it was writes nothing; the log fields and a changed type list are
    // stored in order.
    WhenModalUp([&](QWidget* w) {
        auto* d = dynamic_cast<CAppOptDlg*>(w);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->m_view.m_nCurrent, 0);
        EXPECT_GE(d->m_view.m_lang->m_list.GetCurSel(), 0);
        d->m_view.m_log->m_size.SetWindowText(u"256");
        d->m_view.m_log->m_days.SetWindowText(u"");
        CAppOptType& type = *d->m_view.m_type;
        type.m_list.topLevelItem(3)->setSelected(true);
        // The extension dialog: blanks keep OK closed; the list comes back trimmed.
        WhenModalUp([&](QWidget* e) {
            auto* ext = dynamic_cast<CEditExtNameDlg*>(e);
            ASSERT_TRUE(ext);
            ext->m_edit.SetWindowText(u"   ");
            platform::mfc::RunIdleUpdate();
            Pump();
            EXPECT_FALSE(ext->m_btnOK.isEnabled());
            ext->m_edit.SetWindowText(u" .zip.rar. ");
            platform::mfc::RunIdleUpdate();
            Pump();
            EXPECT_TRUE(ext->m_btnOK.isEnabled());
            Shot(e, "settings_edit_extensions");
            ext->OnOK();
        });
        type.OnEdit();
        EXPECT_EQ(type.m_list.GetItemText(3, 1), u"zip.rar");
        d->OnOK();
    });
    CAppOptDlg(0).DoModal();
    const std::vector<std::string> want = {"log", "update", "type", "type", "type", "type", "type"};
    EXPECT_EQ(opt.calls, want);
    EXPECT_EQ(opt.log.LogSize, 256u);
    EXPECT_EQ(opt.log.LogExpire, 0u);
    ASSERT_EQ(opt.types.size(), 5u);
    EXPECT_EQ(opt.types[3], u"zip.rar");
    ZovWinSetAppOptStore(nullptr);
}

}  // namespace

namespace {

// What a start of the program does with its language table, in this process.
void RestartLanguage() {
    ZovUninitializeLang(g_strTable);
    ZovResetLanguageForTest();
    ZovInitializeLang(g_strTable, kZovWinModule);
}

}  // namespace

TEST_F(TasksGui, ALanguageChosenInTheSettingsIsShownAfterTheProgramStartsAgain) {
    InstallGermanTexts();
    ZovWinSetAppOptStore(nullptr);
    QString note;
    WhenModalUp([&](QWidget* w) {
        auto* d = dynamic_cast<CAppOptDlg*>(w);
        ASSERT_TRUE(d);
        CAppOptLang& lang = *d->m_view.m_lang;
        int german = -1;
        for (int i = 0; i < lang.m_list.GetCount(); ++i)
            if (lang.m_list.GetText(i) == u"Deutsch (German)")
                german = i;
        ASSERT_GE(german, 0);
        lang.m_list.SetCurSel(german);
        Pump();
        EXPECT_EQ(lang.m_translators.GetWindowText(), u"Team");
        Shot(w, "settings_language_chosen");
        AnswerBox(&note, true, "settings_language_note");
        d->OnOK();
    });
    CAppOptDlg(0).DoModal();
    EXPECT_TRUE(note.contains(QStringLiteral("restarted"))) << note.toStdString();
    EXPECT_EQ(ZovGetLangId(), u"de-de");
    // This run keeps its language.
    EXPECT_EQ(GetUIString(ZovWinStringIndex(u"STR_TOPIC_TASK")), u"Tasks Management");

    RestartLanguage();
    EXPECT_EQ(ZovGetCurLangId(), u"de-de");
    {
        auto dlg = Panel();
        ASSERT_NE(dlg->GetDlgItem(1010), nullptr);
        EXPECT_EQ(dlg->GetDlgItem(1010)->GetWindowText(), u"Aufgabenverwaltung");
        EXPECT_EQ(dlg->m_menuBar.GetMenu().m_items[1].text, u"Jetzt starten");
        // Untranslated texts keep their English defaults.
        EXPECT_EQ(dlg->m_menuBar.GetMenu().m_items[2].text, u"Delete");
        Shot(&host, "panel_after_restart_german");
        // The settings dialog opens on the stored language.
        WhenModalUp([&](QWidget* w) {
            auto* d = dynamic_cast<CAppOptDlg*>(w);
            ASSERT_TRUE(d);
            CAppOptLang& lang = *d->m_view.m_lang;
            ASSERT_GE(lang.m_list.GetCurSel(), 0);
            EXPECT_EQ(lang.m_list.GetText(lang.m_list.GetCurSel()), u"Deutsch (German)");
            Shot(w, "settings_after_restart_german");
            d->OnCancel();
        });
        CAppOptDlg(0).DoModal();
    }

    // Back to English for the other tests.
    ZovSetLangId(u"");
    fs::remove_all(ZovProgramFolder() + "lang");
    RestartLanguage();
    EXPECT_EQ(GetUIString(ZovWinStringIndex(u"STR_TOPIC_TASK")), u"Tasks Management");
}
