/*
 * Runs the panel of scheduled tasks: it lists what the store holds, acts on the selected task and
 * creates new ones through wizards. Each row carries its task's signature, which the store calls
 * take as the key. Run events arrive as window messages and update the row and m_nRunningTask,
 * from which UpdateMenu works out the buttons together with the selection. For a new task the
 * wizard pages leave their choices in shared state and in the page objects; Choices gathers them,
 * ZovBuildTask makes the task, and CreateTask stores it and adds its row.
 */
#include "taskdlg.h"

#include <QHeaderView>
#include <QLabel>

#include "archpages.h"
#include "filewizards.h"
#include "pages.h"
#include "parsedisk.h"
#include "platform/mfc/resources.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "schedpage.h"
#include "wizpages.h"
#include "taskstore.h"
#include "winapp.h"
#include "zovpub/errors.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovpub2/servconn.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "uitext.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

// Item data role, on column 0, for a row's task signature. Row numbers shift as tasks come and go,
// so they cannot identify a task.
constexpr int kSigRole = Qt::UserRole + 1;

}  // namespace

// ---- CTaskDlg

CTaskDlg::CTaskDlg() : CPanelDlg(IDD_TASK) {
    MapCommand(ID_TASK_DISK, [this] { OnCreateDiskTask(); });
    MapCommand(ID_TASK_FILE, [this] { OnCreateFileTask(); });
    MapCommand(ID_TASK_START, [this] { OnStartTask(); });
    MapCommand(ID_TASK_DELETE, [this] { OnDeleteTask(); });
    MapCommand(ID_TASK_RENAME, [this] { OnRenameTask(); });
    MapCommand(ID_TASK_PROPERTIES, [this] { OnTaskProperties(); });
    MapMessage(WM_TASK_RUN_EVENT, [this](WPARAM w, LPARAM l) { return OnTaskRunEvent(w, l); });
    MapUpdateCommandUI(IDC_TASK_LIST, [this](CCmdUI*) { UpdateMenu(); });
}

CTaskDlg::~CTaskDlg() = default;

// Builds the menu bar, then the list, then fills it, and only then asks the store for run events,
// so that an event finds the rows in place.
BOOL CTaskDlg::OnInitDialog() {
    CPanelDlg::OnInitDialog();
    SetHeader(UIText(u"STR_TOPIC_TASK"), UIText(u"STR_STATIC_TASK"));
    ZovRegisterMenu(
        kZovWinModule, IDM_TASK_MENU,
        {ZOVMENUITEM(0, u"Create", {ZOVMENUITEM(ID_TASK_DISK, u"Disk"), ZOVMENUITEM(ID_TASK_FILE, u"File")}),
         ZOVMENUITEM(ID_TASK_START, u"Start"), ZOVMENUITEM(ID_TASK_DELETE, u"Delete"),
         ZOVMENUITEM(ID_TASK_RENAME, u"Rename"), ZOVMENUITEM(ID_TASK_PROPERTIES, u"Properties")});
    if (!m_menuBar.Create(IDM_TASK_MENU, IDB_TASK_MENU_ICONS, this))
        return FALSE;
    const char16_t* keys[5] = {u"STR_MENU_TASK_CREATE", u"STR_MENU_TASK_START", u"STR_MENU_TASK_DELETE",
                               u"STR_MENU_TASK_RENAME", u"STR_MENU_TASK_PROPERTIES"};
    // With TRUE as last argument the first one is a button position, 0 to 4; the two calls below
    // pass a command id and FALSE. Images 5 and 6 follow on from the five used here.
    for (int i = 0; i < 5; ++i) m_menuBar.SetMenuItem(UINT(i), UINT(i), UIText(keys[i]).c_str(), TRUE);
    m_menuBar.SetMenuItem(ID_TASK_DISK, 5, UIText(u"STR_MENU_TASK_DISK").c_str(), FALSE);
    m_menuBar.SetMenuItem(ID_TASK_FILE, 6, UIText(u"STR_MENU_TASK_FILE").c_str(), FALSE);
    if (!m_menuBar.AddMenuBtn(IDB_PANE_MENU_NORMAL, IDB_PANE_MENU_HOT))
        return FALSE;
    // OnSize and UpdateMenu leave the bar alone until this is set, so it must come after the last
    // step that can fail.
    m_bMenuCreated = true;

    m_list.SubclassDlgItem(IDC_TASK_LIST, this);
    m_list.SetImageList(&theApp.m_imageList);
    const std::pair<const char16_t*, int> columns[4] = {
        {u"STR_NAME", 100}, {u"STR_STATUS", 80}, {u"STR_SCHEDULE", 207}, {u"STR_LAST_RUN_TIME", 90}};
    for (int i = 0; i < 4; ++i) m_list.InsertColumn(i, UIText(columns[i].first), columns[i].second);
    QObject::connect(&m_list, &QTreeWidget::itemDoubleClicked, &m_list, [this] { OnTaskProperties(); });
    QObject::connect(&m_list, &QTreeWidget::itemSelectionChanged, &m_list, [this] { UpdateMenu(); });

    std::vector<ZOVTASK> tasks;
    ZovWinTaskStore().GetAllTasks(tasks);
    for (const ZOVTASK& t : tasks) AddTaskRow(t);

    m_nRunningTask = 0;
    ZovWinTaskStore().SetTaskNotifyWnd(GetSafeHwnd());
    UpdateMenu();
    CRect r;
    GetClientRect(&r);
    // An OnSize that came before the bar and list existed had nothing to place, so the layout is
    // done once more here.
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

// The list starts at 130, right under the bar (100 + 30), and ends 10 above the bottom edge. In an
// area of 600 by 500 the bar is 580 wide and the list is 580 by 360.
void CTaskDlg::OnSize(UINT, int cx, int cy) {
    if (m_bMenuCreated)
        m_menuBar.MoveWindow(10, 100, cx - 20, 30, TRUE);
    if (m_list.GetWidget()->parentWidget())
        m_list.MoveWindow(10, 130, cx - 20, cy - 140, TRUE);
}

int CTaskDlg::AddTaskRow(const ZOVTASK& t) {
    // Each task goes in at the top, so later ones stand above earlier ones. The image is the task
    // type plus 3: type 0 shows image 3.
    const int row = m_list.InsertItem(0, t.strName, int(t.nTaskType) + 3);
    if (row < 0)
        return -1;
    // Status 0 means running, the same value that OnTaskRunEvent gets when a task starts.
    m_list.SetItemText(row, 1, t.nStatus == 0 ? UIText(u"STR_RUNNING") : WString());
    m_list.SetItemText(row, 2, t.strSchedule);
    m_list.SetItemText(row, 3, t.strLastRun);
    m_list.topLevelItem(row)->setData(0, kSigRole, qlonglong(t.nSignature));
    return row;
}

// Gives -1 when no row has the signature, which OnTaskRunEvent takes as an event to ignore.
int CTaskDlg::FindRow(LONG signature) const {
    for (int i = 0; i < m_list.GetItemCount(); ++i)
        if (RowSignature(i) == signature)
            return i;
    return -1;
}

LONG CTaskDlg::RowSignature(int row) const {
    const QTreeWidgetItem* item = m_list.topLevelItem(row);
    // 0 stands for no task, as it does in m_nRunningTask; CreateTask counts only signatures above
    // 0 as real.
    return item ? LONG(item->data(0, kSigRole).toLongLong()) : 0;
}

// Returns the first selected row, or -1 when nothing is selected.
int CTaskDlg::SelectedRow() const {
    for (int i = 0; i < m_list.GetItemCount(); ++i)
        if (m_list.topLevelItem(i)->isSelected())
            return i;
    return -1;
}

void CTaskDlg::UpdateMenu() {
    if (!m_bMenuCreated)
        return;
    const int row = SelectedRow();
    const TaskMenuEnable e = ZovTaskMenuEnable(row >= 0, row >= 0 ? RowSignature(row) : 0, m_nRunningTask);
    const bool on[4] = {e.start, e.remove, e.rename, e.properties};
    // Button 0, Create, is left out and so is not disabled here. The four flags belong to buttons
    // 1 to 4: on[1], remove, drives button 2, Delete. The order of the array must follow that of
    // the buttons.
    for (int i = 0; i < 4; ++i) m_menuBar.DisableMenuBtn(i + 1, !on[i]);
}

// On false the user has been told and signature is left unset, so a caller must return without
// using it.
bool CTaskDlg::TakeSelected(LONG& signature, int& row) {
    row = SelectedRow();
    if (row < 0) {
        AppMsgBox(UIText(u"STR_MSG_TASK_NOTSEL"), APP_MB_ERROR, GetSafeHwnd());
        return false;
    }
    signature = RowSignature(row);
    return true;
}

void CTaskDlg::OnStartTask() {
    LONG sig;
    int row;
    if (!TakeSelected(sig, row))
        return;
    if (!ZovWinTaskStore().StartTask(sig)) {
        // Read at once, because the text calls that follow could replace the thread's last error.
        // When the start succeeds nothing is drawn here; the row changes when the run event
        // arrives.
        const DWORD error = platform::win32::GetLastError();
        AppMsgBox(UIText(u"STR_FAIL_START_TASK") + u"\n" + ZovErrorText(error), APP_MB_ERROR, GetSafeHwnd());
    }
}

void CTaskDlg::OnDeleteTask() {
    LONG sig;
    int row;
    if (!TakeSelected(sig, row))
        return;
    if (AppMsgBox(UIText(u"STR_MSG_DELTASK"), APP_MB_CONFIRM, GetSafeHwnd()) != IDOK)
        return;
    // The row goes only when the store has deleted the task. takeTopLevelItem hands over ownership
    // of the item, so it has to be deleted here.
    if (ZovWinTaskStore().DeleteTask(sig))
        delete m_list.takeTopLevelItem(row);
}

void CTaskDlg::OnRenameTask() {
    LONG sig;
    int row;
    if (!TakeSelected(sig, row))
        return;
    const WString old = m_list.GetItemText(row, 0);
    WString name = old;
    const WString title = UIText(u"STR_TITLE_RENAME");
    // The old name is kept for comparison because the prompt works on a copy. A cancelled prompt,
    // or a name for which ZovTaskRenameApplies says no, changes nothing.
    if (!ZovWinAskName(title, name) || !ZovTaskRenameApplies(old, name))
        return;
    // The list shows the new name only after the store has accepted it.
    if (ZovWinTaskStore().RenameTask(sig, name.c_str()))
        m_list.SetItemText(row, 0, name);
}

void CTaskDlg::OnTaskProperties() {
    const int row = SelectedRow();
    if (row < 0) {
        AppMsgBox(UIText(u"STR_MSG_TASK_NOTSEL"), APP_MB_ERROR, GetSafeHwnd());
        return;
    }
    // The dialog keeps this pointer and not a copy, so the task must stay in place until DoModal
    // returns. A null task opens no dialog.
    if (const SCHEDULER_TASK* task = ZovWinTaskStore().GetSchTask(RowSignature(row))) {
        CTaskPropDlg dlg(task);
        dlg.DoModal();
    }
}

// Receives a task's signature and its run status: 0 when it starts, anything else when it has
// ended. Signatures without a row are ignored.
LRESULT CTaskDlg::OnTaskRunEvent(WPARAM signature, LPARAM status) {
    const LONG sig = LONG(signature);
    const int row = FindRow(sig);
    if (row < 0)
        return 0;
    ZOVTASK summary;
    // The signature is the key by which GetTask finds the task and fills in the rest.
    summary.nSignature = sig;
    if (!ZovWinTaskStore().GetTask(summary)) {
        // Deleted meanwhile.
        delete m_list.takeTopLevelItem(row);
        UpdateMenu();
        return 0;
    }
    if (status == 0) {
        m_list.SetItemText(row, 1, UIText(u"STR_RUNNING"));
        m_nRunningTask = sig;
    } else {
        m_nRunningTask = 0;
        m_list.SetItemText(row, 1, WString());
        // The last run time is taken afresh from the store when a run ends; a start leaves the old
        // one standing.
        m_list.SetItemText(row, 3, summary.strLastRun);
    }
    // The buttons depend on which task is running, so they are worked out again after both kinds
    // of event.
    UpdateMenu();
    return 0;
}

// The source depends on the kind of task: the disk list for a disk task, the path of the selection
// file for a file task.
void CTaskDlg::CreateTask(SCHEDULER_TASK& task, const void* source) {
    const LONG sig = ZovWinTaskStore().CreateTask(task, source);
    if (sig <= 0) {
        // The wizard ran to its end: tell the user that no task came of it.
        const DWORD error = platform::win32::GetLastError();
        WString text =
            FormatUIString(ZovWinStringIndex(u"STR_FAIL_CREATE_WORKOBJ"), UIText(u"STR_WIZTYPE_TASK"));
        // With an error code of 0 there is no reason to add, so the general message stands alone.
        if (error)
            text += u"\n" + ZovErrorText(error);
        AppMsgBox(text, APP_MB_ERROR, GetSafeHwnd());
        return;
    }
    ZOVTASK summary;
    summary.nSignature = sig;
    // The row is filled from the store's summary, not from the task passed in, so it shows the
    // same fields as rows loaded at start.
    if (ZovWinTaskStore().GetTask(summary))
        AddTaskRow(summary);
}

namespace {

// A task wizard's pages: the welcome page, the file or partition pages, the backup mode, archive and
// option pages, then the schedule page (the caller's).
struct TaskWizard {
    TaskWizard(int workType, void* data)
        : caption(UIText(u"STR_WIZTYPE_TASK")),
          sheet(theApp.m_bCmdMode, caption.c_str(), IDB_WIZ_HEADER, data) {
        ZovWinState().workType = workType;
        const int begin = ZovWinStringIndex(u"STR_BEGIN_TITLE_TASK");
        // A disk task gets five pages here and a file task six, since choosing files takes two
        // pages and choosing partitions one. The schedule page is added later, in Run.
        std::vector<WizPage> order = {WizPage::Begin};
        if (workType == ZOV_WT_BAKFILE)
            order.insert(order.end(), {WizPage::SelFile, WizPage::Exclude});
        else
            order.push_back(WizPage::SelBakPart);
        order.insert(order.end(), {WizPage::BakMode, WizPage::SelArchive, WizPage::BakOpt});
        for (WizPage p : order) {
            // The archive factory is asked first; for a page it does not make it returns null, and
            // the general factory takes over.
            std::unique_ptr<CZovPage> page = ZovWinMakeArchivePage(workType, p, TRUE);
            if (!page)
                page = ZovMakeWizardPage(workType, p, begin);
            // Remembered because Choices later reads the network account from this page. The
            // pointer only borrows; the pages vector owns.
            if (auto* arch = dynamic_cast<CSelArchivePage*>(page.get()))
                archive = arch;
            // The sheet gets the address of the page itself, which stays the same when the vector
            // grows and moves its pointers.
            pages.push_back(std::move(page));
            sheet.AddPage(pages.back().get());
        }
    }
    ~TaskWizard() {
        // The pages' windows go first, then the pages.
        for (auto& p : pages) p->hide();
    }
    // True when the wizard ended with Finish.
    bool Run(CSchedulePage& schedule) {
        // Added last so that it is the final page. It belongs to the caller, who reads its fields
        // after Run returns.
        sheet.AddPage(&schedule);
        const INT_PTR result = sheet.DoModal();
        schedule.hide();
        return result == ID_WIZFINISH;
    }

    // Must stay declared before sheet: members are built in this order, and the sheet's
    // constructor takes caption's text.
    WString caption;
    CZovWizard sheet;
    std::vector<std::unique_ptr<CZovPage>> pages;
    CSelArchivePage* archive = nullptr;
};

// What the pages left when the wizard finished: the archive, g_bakOpt, the schedule, the account.
TaskWizardChoices Choices(bool fileTask, const TaskWizard& wizard, const CSchedulePage& schedule) {
    const MainState& state = ZovWinState();
    // Holds what both kinds of task share. The append value and the exclusions come from the
    // wizard's data, so the callers add them afterwards.
    TaskWizardChoices c;
    c.fileTask = fileTask;
    c.archiveFolder = state.archiveFolder;
    c.archiveName = state.archiveName;
    c.options = ZovTaskOptionsFrom(g_bakOpt);
    c.schedule = schedule.m_schedule;
    // Without an archive page the account and password keep their defaults.
    if (wizard.archive) {
        c.netUser = wizard.archive->m_strNetAccount;
        c.netPassword = wizard.archive->m_strNetPassword;
    }
    return c;
}

}  // namespace

void CTaskDlg::OnCreateDiskTask() {
    // Without a readable disk layout no wizard is opened.
    if (!ParseDisk())
        return;
    DWORD append = 0;
    // Declared before the wizard, and so destroyed after it, because the sheet holds a pointer to
    // this page. The same holds for append, whose address the sheet is given.
    CSchedulePage schedule;
    TaskWizard wizard(ZOV_WT_BAKDISK, &append);
    if (!wizard.Run(schedule))
        return;
    TaskWizardChoices c = Choices(false, wizard, schedule);
    // Read only after Finish; a wizard ended in another way has already returned above, and no
    // task is made.
    c.append = append;
    SCHEDULER_TASK task = ZovBuildTask(c);
    CreateTask(task, ZovWinState().diskList);
}

void CTaskDlg::OnCreateFileTask() {
    FILE_BACKUP_WIZARD_DATA data;
    CSchedulePage schedule;
    TaskWizard wizard(ZOV_WT_BAKFILE, &data);
    if (!wizard.Run(schedule))
        return;
    // The exclusions are taken from data, which the sheet was given by address, once the wizard
    // has finished.
    TaskWizardChoices c = Choices(true, wizard, schedule);
    c.excludeFlags = LONG(data.exclusion);
    c.excludeTypes = data.excludedTypes;
    SCHEDULER_TASK task = ZovBuildTask(c);
    CreateTask(task, schedule.m_strSelFile.c_str());
    // The store keeps its own copy.
    if (!schedule.m_strSelFile.empty())
        ZovRemoveFile(schedule.m_strSelFile.c_str());
}

// ---- CTaskPropDlg

CTaskPropDlg::CTaskPropDlg(const SCHEDULER_TASK* task) : CZovDialog(IDD_TASKPROP), m_pTask(task) {}

// Shows a task read-only. The upper rows are the same for both kinds; below them a disk task lists
// its disks and partitions, while a file task gets a shorter dialog.
BOOL CTaskPropDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(UIText(u"STR_MENU_TASK_PROPERTIES"));
    CRect pos;
    GetClientPos(pos);
    pos.DeflateRect(20, 25);
    pos.bottom = pos.top + 160;
    if (!m_info.CreateChild(WS_CHILD | WS_VISIBLE, pos, this, 65535))
        return FALSE;
    const SCHEDULER_TASK& t = *m_pTask;
    if (CWnd* group = GetDlgItem(IDC_TASKPROP_GROUP))
        group->SetWindowText(UIText(t.bFileBak ? u"STR_WIZTYPE_BAKFILE" : u"STR_WIZTYPE_BAKDISK"));
    auto row = [this](const char16_t* key, const WString& value) {
        const WString name = UIText(key);
        m_info.AddItem(name.c_str(), value.c_str());
    };
    row(u"STR_NAME", t.strName);
    row(u"STR_BAK_PATH", t.strPath);
    row(u"STR_BAK_NAME", t.strBasename);
    // The stored mode and level are numbers; each is first mapped to a string index and then to
    // its text.
    row(u"STR_BAK_MODE", GetUIString(ZovTaskModeTextIndex(t.nBackType)));
    row(u"STR_COMPRLEVEL", GetUIString(ZovTaskLevelTextIndex(t.nCompressLevel)));
    row(u"STR_COMMENT", t.strComment.empty() ? UIText(u"STR_NO_COMMENT") : t.strComment);

    if (!t.bFileBak) {
        if (CWnd* label = GetDlgItem(IDC_TASKPROP_LABEL))
            label->SetWindowText(UIText(u"STR_DISKS_PARTS_TO_BAK"));
        m_list.SubclassDlgItem(IDC_TASKPROP_LIST, this);
        m_list.SetImageList(&theApp.m_imageList);
        const std::pair<const char16_t*, int> columns[4] = {
            {u"STR_DRIVE", 80}, {u"STR_FILESYS", 90}, {u"STR_SIZE", 95}, {u"STR_USED", 95}};
        for (int i = 0; i < 4; ++i) m_list.InsertColumn(i, UIText(columns[i].first), columns[i].second);
        m_list.setRootIsDecorated(false);
        // Disks and partitions come as one flat sequence. Rows marked indent get four leading
        // spaces in place of a tree level, which is why the root decoration is off.
        for (const TaskDiskRow& r : ZovTaskDiskRows(t, UIText(u"STR_DISK"), &ZovFormatSize)) {
            const int i =
                m_list.InsertItem(m_list.GetItemCount(), (r.indent ? u"    " : u"") + r.text, r.image);
            m_list.SetItemText(i, 1, r.fileSys);
            m_list.SetItemText(i, 2, r.size);
            m_list.SetItemText(i, 3, r.used);
        }
    } else {
        // No disk list: the dialog loses its lower part.
        for (UINT id : {IDC_TASKPROP_LIST, IDC_TASKPROP_LABEL})
            if (CWnd* w = GetDlgItem(id))
                w->ShowWindow(SW_HIDE);
        CRect r;
        GetWindowRect(&r);
        // The height and the buttons must change by the same 183. In template numbers 480 becomes
        // 297, so a button left at 440 would be out of sight; moved to 257 it lies below the group
        // box, which ends at 216.
        resize(r.Width(), r.Height() - 183);
        // The template defines only the OK button, so the lookup has to allow for a missing
        // Cancel.
        for (UINT id : {UINT(IDOK), UINT(IDCANCEL)})
            if (CWnd* b = GetDlgItem(id)) {
                const CRect br = b->GetRectInParent();
                b->MoveWindow(br.left, br.top - 183, br.Width(), br.Height(), TRUE);
            }
    }
    return TRUE;
}

// ---- templates

void ZovWinRegisterTaskTemplates() {
    static bool done = false;
    // Makes repeated calls harmless: the templates are registered once per run of the program.
    if (done)
        return;
    done = true;
    DLGTEMPLATE prop{IDD_TASKPROP, 440, 480, WS_POPUP | WS_SYSMENU, {}};
    prop.items = {
        {IDC_TASKPROP_GROUP, CtlKind::GroupBox, 14, 34, 412, 182, u""},
        {IDC_TASKPROP_LABEL, CtlKind::Static, 20, 226, 400, 18, u""},
        {IDC_TASKPROP_LIST, CtlKind::ListCtrl, 20, 248, 400, 176, u""},
        {IDOK, CtlKind::DefButton, 346, 440, 80, 24, u"OK"},
    };
    RegisterDialogTemplate(kZovWinModule, prop);

    // The schedule sub-dialogs: icon, title and explanation, then the kind's controls.
    auto sub = [](UINT kind) {
        // The kind selects both the dialog and its explanation: kind 3 gives dialog 253 and label
        // 1233. Icon and title have the same ids in all six, as each dialog looks up its own
        // controls.
        DLGTEMPLATE t{IDD_SCH_MANUAL + kind, 360, 276, WS_CHILD, {}};
        t.items = {
            {IDC_SCH_ICON, CtlKind::Icon, 6, 6, 32, 32, u""},
            {IDC_SCH_TITLE, CtlKind::Static, 48, 10, 300, 24, u""},
            {1230 + kind, CtlKind::Static, 8, 44, 344, 40, u""},
        };
        return t;
    };
    using I = DLGITEM;
    DLGTEMPLATE manual = sub(0);
    // Label ids such as 1236 and 1238 recur in several of these templates; they need to be unique
    // only within one dialog.
    DLGTEMPLATE once = sub(1);
    once.items.insert(
        once.items.end(),
        {I{1236, CtlKind::Static, 12, 100, 96, 20, u""}, I{1075, CtlKind::DateTime, 112, 98, 90, 24, u""},
         I{1237, CtlKind::Static, 12, 136, 96, 20, u""}, I{1076, CtlKind::DateTime, 112, 134, 120, 24, u""}});
    DLGTEMPLATE period = sub(2);
    period.items.insert(
        period.items.end(),
        {I{1238, CtlKind::Static, 12, 96, 300, 20, u""}, I{1240, CtlKind::Static, 24, 126, 52, 20, u""},
         I{1077, CtlKind::Edit, 80, 124, 70, 24, u""}, I{1078, CtlKind::ComboBox, 158, 124, 110, 24, u""},
         I{1241, CtlKind::Static, 24, 158, 320, 20, u""}});
    // WS_GROUP on 1070 starts the radio group, and 1071 and 1072 join it by following without that
    // style, so choosing one clears the others. Keep them in this order.
    DLGTEMPLATE daily = sub(3);
    daily.items.insert(
        daily.items.end(),
        {I{1236, CtlKind::Static, 12, 96, 96, 20, u""}, I{1074, CtlKind::DateTime, 112, 94, 90, 24, u""},
         I{1238, CtlKind::Static, 12, 130, 300, 20, u""},
         I{1070, CtlKind::Radio, 24, 156, 240, 20, u"", WS_GROUP},
         I{1071, CtlKind::Radio, 24, 182, 240, 20, u""}, I{1072, CtlKind::Radio, 24, 208, 72, 20, u""},
         I{1073, CtlKind::Edit, 100, 206, 70, 24, u""}, I{1221, CtlKind::Static, 178, 208, 80, 20, u""}});
    DLGTEMPLATE weekly = sub(4);
    weekly.items.insert(
        weekly.items.end(),
        {I{1236, CtlKind::Static, 12, 92, 96, 20, u""}, I{1087, CtlKind::DateTime, 112, 90, 90, 24, u""},
         I{1240, CtlKind::Static, 12, 124, 52, 20, u""}, I{1088, CtlKind::Edit, 70, 122, 70, 24, u""},
         I{1242, CtlKind::Static, 148, 124, 100, 20, u""}, I{1243, CtlKind::Static, 12, 154, 330, 20, u""}});
    // Lays the seven day boxes out in rows of three. Box 4 has id 1084 and stands in column 1 of
    // row 1, at x = 24 + 110 = 134 and y = 178 + 24 = 202.
    for (int i = 0; i < 7; ++i)
        weekly.items.push_back(
            I{UINT(1080 + i), CtlKind::CheckBox, 24 + 110 * (i % 3), 178 + 24 * (i / 3), 106, 20, u""});
    // The radios 1064 and 1065 form one group although other controls stand between them, since
    // none of those carries WS_GROUP.
    DLGTEMPLATE monthly = sub(5);
    monthly.items.insert(
        monthly.items.end(),
        {I{1236, CtlKind::Static, 12, 92, 96, 20, u""}, I{1060, CtlKind::DateTime, 112, 90, 90, 24, u""},
         I{1238, CtlKind::Static, 12, 126, 300, 20, u""},
         I{1064, CtlKind::Radio, 24, 154, 66, 20, u"", WS_GROUP},
         I{1061, CtlKind::Edit, 94, 152, 60, 24, u""}, I{1244, CtlKind::Static, 162, 154, 180, 20, u""},
         I{1065, CtlKind::Radio, 24, 188, 66, 20, u""}, I{1062, CtlKind::ComboBox, 94, 186, 96, 24, u""},
         I{1063, CtlKind::ComboBox, 196, 186, 120, 24, u""}});
    // The list holds pointers so that the templates are not copied into it.
    for (const DLGTEMPLATE* t : {&manual, &once, &period, &daily, &weekly, &monthly})
        RegisterDialogTemplate(kZovWinModule, *t);
}
