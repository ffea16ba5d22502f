/*
 * Builds the welcome, summary and progress pages of the wizard and picks the right page class for
 * each step. Choices made on earlier pages sit in shared state (ZovWinState, g_bakOpt and the
 * wizard's own data); the summary page turns them into text, and the progress page copies them and
 * starts the job as soon as it becomes active. Worker threads reach the progress page through
 * window messages, so its controls are changed on the page's own thread. Disk jobs report through
 * g_threadGui and end in ThreadTaskDone, while file jobs call Report, Progress and Finished. Both
 * routes meet in OnJobDone, which releases the file worker, may start a validation and unlocks the
 * wizard.
 */
#include "wizpages.h"

#include <QWidget>

#include <thread>

#include "mainfrm.h"
#include "mntpage.h"
#include "platform/mfc/resources.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/heap.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovpub2/disk_query.h"
#include "zovpub2/history_log.h"
#include "optpages.h"
#include "pages.h"
#include "partpages.h"
#include "prompter.h"
#include "zovfile/zovfile.h"
#include "zovwin/archsel.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "zovwin/sibling.h"
#include "zovwin/strtable.h"
#include "zovwin/summary.h"
#include "zovwin/wizflow.h"

#include "image_types.h"

using namespace platform::mfc;

namespace {

WString S(const char16_t* key) {
    return GetUIString(ZovWinStringIndex(key));
}

// Reports of a file job travel to the page's thread in this record.
constexpr UINT WM_JOB_REPORT = WM_USER + 402;
// Carries its two numbers in the message parameters themselves, so it can be posted without any
// record having to outlive the call.
constexpr UINT WM_JOB_PROGRESS = WM_USER + 403;
// Lives on the worker's stack inside Report. That holds only because WM_JOB_REPORT is sent, not
// posted: the sender stays blocked until the page has read the record.
struct ReportCall {
    UINT kind;
    const WCHAR* text;
};

// The page that currently receives library progress. ProgressPageDisplay is a plain function
// without a page argument, so it finds its target here; OnSetActive sets the pointer and the
// page's destructor clears it.
CProgressPage* g_progressPage = nullptr;

}  // namespace

// Page constructors call this, so the templates exist before any of these dialogs is created; the
// static flag makes later calls return at once.
void ZovWinRegisterPageTemplates() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ZovWinRegisterTemplates();  // the common ones first: these take their place
    DLGTEMPLATE begin{IDD_BEGIN, 560, 300, WS_CHILD, {}};
    // The texts start at x 190, to the right of the strip 175 wide that CBeginPage::OnPaint fills
    // with the side bitmap.
    begin.items = {
        {IDC_BEGIN_TITLE, CtlKind::Static, 190, 20, 360, 60, u""},
        {IDC_BEGIN_TEXT, CtlKind::Static, 190, 90, 360, 150, u""},
        {IDC_BEGIN_HINT, CtlKind::Static, 190, 270, 360, 20, u""},
    };
    RegisterDialogTemplate(kZovWinModule, begin);
    DLGTEMPLATE summary{IDD_SUMMARY, 560, 300, WS_CHILD, {}};
    // The positions match CSummaryPage::OnSize at height 300: text height 300 - 42 = 258, boxes at
    // 300 - 36 = 264 and 300 - 18 = 282. Change both places together.
    summary.items = {
        {IDC_SUM_TEXT, CtlKind::RichEdit, 0, 0, 560, 258, u"", ES_READONLY},
        {IDC_SUM_BOOTABLE, CtlKind::CheckBox, 0, 264, 200, 18, u"", 0, true},
        {IDC_SUM_MBR, CtlKind::CheckBox, 0, 282, 100, 18, u"", 0, true},
    };
    RegisterDialogTemplate(kZovWinModule, summary);
    DLGTEMPLATE progress{IDD_PROGRESS, 560, 300, WS_CHILD, {}};
    // The same layout as CProgressPage::OnSize gives for 560 by 300: log height 300 - 120 = 180,
    // current bar at 300 - 93 = 207, total bar at 300 - 45 = 255, remaining time at x 560 - 300 =
    // 260.
    progress.items = {
        {IDC_PROG_LOG, CtlKind::RichEdit, 0, 0, 560, 180, u"", ES_READONLY},
        {IDC_PROG_CUR_LABEL, CtlKind::Static, 0, 190, 120, 15, u""},
        {IDC_PROG_STATUS, CtlKind::Static, 120, 190, 440, 15, u""},
        {IDC_PROG_CUR, CtlKind::Progress, 0, 207, 560, 20, u""},
        {IDC_PROG_TOTAL_LABEL, CtlKind::Static, 0, 237, 560, 15, u""},
        {IDC_PROG_TOTAL, CtlKind::Progress, 0, 255, 560, 20, u""},
        {IDC_PROG_REMAIN, CtlKind::Static, 260, 284, 300, 15, u""},
    };
    RegisterDialogTemplate(kZovWinModule, progress);
}

// ---- welcome page ----

CBeginPage::CBeginPage(int descriptionIndex)
    : CZovPage(IDD_BEGIN), m_strDescription(GetUIString(descriptionIndex)) {
    ZovWinRegisterPageTemplates();
    m_dwWizButtons = PSWIZB_NEXT;
}

BOOL CBeginPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    // A page without a wizard gets an empty title here and keeps its default font below.
    const WString title = GetWizard() ? GetWizard()->GetTitle() : WString();
    if (CWnd* t = GetDlgItem(IDC_BEGIN_TITLE)) {
        if (GetWizard())
            t->GetWidget()->setFont(GetWizard()->GetTitleFont());
        t->SetWindowText(FormatUIString(ZovWinStringIndex(u"STR_WELCOME"), title));
        if (auto* l = dynamic_cast<QLabel*>(t->GetWidget()))
            l->setWordWrap(true);
    }
    m_bmpSide = LoadBitmap(IDB_BEGIN_SIDE);
    if (CWnd* d = GetDlgItem(IDC_BEGIN_TEXT)) {
        d->SetWindowText(m_strDescription);
        if (auto* l = dynamic_cast<QLabel*>(d->GetWidget())) {
            l->setWordWrap(true);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
    }
    if (CWnd* h = GetDlgItem(IDC_BEGIN_HINT))
        h->SetWindowText(S(u"STR_CLICK_NEXT_CONTINUE"));
    return TRUE;
}

void CBeginPage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    // The closing hint keeps to the bottom edge.
    if (CWnd* h = GetDlgItem(IDC_BEGIN_HINT)) {
        // Position x and both sizes are kept, only y moves: a hint 20 high on a page 400 high goes
        // to y 380.
        const QRect r = h->GetWidget()->geometry();
        h->MoveWindow(r.x(), cy - r.height(), r.width(), r.height(), FALSE);
    }
}

void CBeginPage::OnPaint() {
    CPaintDC dc(this);
    if (m_bmpSide.isNull())
        return;
    CRect client;
    GetClientRect(&client);
    // The whole bitmap is scaled to a strip of fixed width and full client height, so its
    // proportions change with the height of the page.
    dc.StretchBlt(CRect(0, 0, 175, client.Height()), m_bmpSide,
                  CRect(0, 0, m_bmpSide.width(), m_bmpSide.height()));
}

// ---- summary page ----

CSummaryPage::CSummaryPage() : CZovPage(IDD_SUMMARY) {
    ZovWinRegisterPageTemplates();
    m_psp.pszHeaderTitle = S(u"STR_SUMMARY_TITLE");
    m_strSubtitle = FormatUIString(ZovWinStringIndex(u"STR_SUMMARY_SUBTITLE"), kZovWinTitle);
    m_psp.pszHeaderSubTitle = m_strSubtitle;
}

BOOL CSummaryPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_text.SubclassDlgItem(IDC_SUM_TEXT, this);
    m_bootable.SubclassDlgItem(IDC_SUM_BOOTABLE, this);
    m_mbr.SubclassDlgItem(IDC_SUM_MBR, this);
    m_bootable.SetWindowText(S(u"STR_MAKE_BOOTABLE"));
    m_mbr.SetWindowText(S(u"STR_RES_MBR"));
    // Tab stops close enough for the summary's columns to stay on their lines.
    m_text.setTabStopDistance(48);
    return TRUE;
}

void CSummaryPage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    // The handle checks skip controls that OnInitDialog has not bound yet. The 42 below the text
    // hold two boxes of 18 and a gap of 6.
    if (m_text.GetSafeHwnd())
        m_text.MoveWindow(0, 0, cx, cy - 42);
    if (m_bootable.GetSafeHwnd())
        m_bootable.MoveWindow(0, cy - 36, 200, 18);
    if (m_mbr.GetSafeHwnd())
        m_mbr.MoveWindow(0, cy - 18, 100, 18);
}

// Rebuilds the summary from the shared state on each activation, so choices changed after going
// back show up here.
BOOL CSummaryPage::OnSetActive() {
    MainState& st = ZovWinState();
    BAKOPT& opt = g_bakOpt;
    // A copy that ZovBuildSummary gets by pointer. Its mode and level are written back to g_bakOpt
    // after the call, so an adjustment made there also reaches the job; split size and comment are
    // not written back.
    SummaryBackupOptions so{int(opt.backupMode), int(opt.compression), opt.autoSplit != FALSE, opt.splitSize,
                            opt.comment};
    SummaryInput in;
    in.workType = st.workType;
    in.winpe = st.winpe;
    in.folder = st.archiveFolder;
    in.name = st.archiveName;
    in.file = st.archiveFile;
    in.options = &so;
    in.diskList = st.diskList;
    // The wizard's data is an untyped pointer whose real type follows the work type: restore data
    // for disk restore and clone, file restore data for file restore, and a DWORD for disk backup
    // (see StartDiskBackupJob). Cast it only after testing the work type.
    void* data = GetWizard() ? GetWizard()->GetWizardData() : nullptr;
    if (st.workType == ZOV_WT_RESDISK || st.workType == ZOV_WT_CLONE)
        in.restore = static_cast<RESTORE_WIZARD_DATA*>(data);
    if (st.workType == ZOV_WT_RESFILE)
        in.fileRestore = static_cast<FILE_RESTORE_WIZARD_DATA*>(data);
    const SummaryText t = ZovBuildSummary(in);
    opt.backupMode = DWORD(so.mode);
    opt.compression = BYTE(so.level);
    m_strSummary = t.body;

    m_text.ClearText();
    m_text.SetFormat(14, RGB(0, 0, 0), CFE_BOLD);
    if (!t.heading.empty())
        m_text.InsertText(-2, u"%s", t.heading);
    // The next step starts the job, so the Next button is relabelled here. OnWizardBack puts the
    // usual caption back.
    if (CPropertySheet* sheet = GetSheet())
        if (CWnd* next = sheet->GetDlgItem(ID_WIZNEXT))
            next->SetWindowText(S(u"STR_PROCESS"));
    m_text.SetFormat(12, RGB(0, 0, 0), 0);
    m_text.InsertText(-1, u"%s", m_strSummary);
    const bool boxes = st.workType == ZOV_WT_RESDISK && t.showBoxes;
    // Ticks from an earlier visit are dropped. This also makes hidden boxes read as unticked when
    // OnWizardNext stores them.
    m_bootable.SetCheck(0);
    m_mbr.SetCheck(0);
    m_bootable.ShowWindow(boxes ? SW_SHOW : SW_HIDE);
    m_mbr.ShowWindow(boxes ? SW_SHOW : SW_HIDE);
    return CZovPage::OnSetActive();
}

LRESULT CSummaryPage::OnWizardBack() {
    if (CPropertySheet* sheet = GetSheet())
        if (CWnd* next = sheet->GetDlgItem(ID_WIZNEXT))
            next->SetWindowText(platform::win32::Format(u"%s >", S(u"STR_NEXT")));
    const MainState& st = ZovWinState();
    auto* r = GetWizard() ? static_cast<RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    // The pointer was cast whatever the job is, so the work type must be tested before r is read.
    // A partition restore goes back to the choice of the destination partition; returning 0 keeps
    // the wizard's normal order.
    if (st.workType == ZOV_WT_RESDISK && r && !r->wholeDisk)
        return IDD_SELDESTPART;
    return 0;
}

LRESULT CSummaryPage::OnWizardNext() {
    if (ZovWinState().workType == ZOV_WT_RESDISK && GetWizard())
        if (auto* r = static_cast<RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData())) {
            // Stored as 1 or 0 in the wizard's data, which StartRestoreJob later passes on with
            // the rest of the restore choices.
            r->makeBootable = m_bootable.GetCheck() ? 1 : 0;
            r->restoreMbr = m_mbr.GetCheck() ? 1 : 0;
        }
    return 0;
}

// ---- progress page ----

INT ProgressPageDisplay(THREAD_GUI_DATA* data) {
    // Installed in the library's function table by OnSetActive. With no page to draw on, the event
    // must still be set, or a thread waiting for the display would not be released; with a page,
    // ShowProgress sets it.
    if (g_progressPage)
        g_progressPage->ShowProgress();
    else
        data->hGuiDone.Set();
    return 0;
}

CProgressPage::CProgressPage() : CZovPage(IDD_PROGRESS) {
    ZovWinRegisterPageTemplates();
    m_psp.pszHeaderTitle = S(u"STR_PROGRESS_TITLE");
    m_psp.pszHeaderSubTitle = S(u"STR_PROGRESS_SUBTITLE");
    m_dwWizButtons = PSWIZB_FINISH;
    // Held as a replaceable function; OnJobDone tests it for being empty before calling it.
    m_exitWindows = [](bool reboot) { return ZovExitWindows(reboot ? TRUE : FALSE) != FALSE; };
    // The end of a job arrives here from both routes, with a nonzero first parameter for success.
    MapMessage(WM_JOB_DONE, [this](WPARAM w, LPARAM) { return OnJobDone(w != 0), LRESULT(0); });
    MapMessage(WM_THREAD_TASK_DONE, [this](WPARAM, LPARAM) { return ThreadTaskDone(), LRESULT(0); });
    MapMessage(WM_THREAD_GUI_DIALOG,
               [](WPARAM, LPARAM) { return LRESULT(libzovpub_idle_popup_dialog(&g_threadGui)); });
    MapMessage(WM_THREAD_GUI_PROGRESS, [this](WPARAM, LPARAM) {
        INT percent;
        {
            // The lock covers just this copy and ends before the display call, because
            // ShowProgress takes the same mutex.
            platform::win32::MutexLock lock(g_threadGui.hStringsMutex);
            percent = g_threadGui.percent;
        }
        // Called through the function table, so it reaches ProgressPageDisplay once this page has
        // been activated.
        libzovpub_thread_gui_ops()->idle_update_progress(&g_threadGui);
        UpdateTrayTip(percent);
        return LRESULT(0);
    });
    MapMessage(WM_TRAY_NOTIFY, [this](WPARAM, LPARAM l) {
        // These two notification codes bring the window back; for others the handler returns 0.
        if (l == 514 || l == 515) {
            RestoreFromTray();
            return LRESULT(1);
        }
        return LRESULT(0);
    });
    MapMessage(WM_JOB_REPORT, [this](WPARAM, LPARAM l) {
        auto* call = reinterpret_cast<ReportCall*>(l);
        return LRESULT(ShowReport(call->kind, call->text));
    });
    MapMessage(WM_JOB_PROGRESS,
               [this](WPARAM w, LPARAM l) { return ApplyProgress(DWORD(w), DWORD(l)), LRESULT(0); });
}

CProgressPage::~CProgressPage() {
    // A worker may still be returning from its last callback: wait until it has left.
    while (m_inCallback.load() > 0) std::this_thread::yield();
    // DestroyWork is repeated until it succeeds, with a limit: 500 tries at 10 ms are about 5
    // seconds of pauses.
    for (int i = 0; m_pWork && i < 500 && !DestroyWork(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FreeNotify();
    // Only the page that is hooked in takes itself out: it clears the window handles given to the
    // library and restores the display function saved by OnSetActive, so neither refers to a
    // destroyed page.
    if (g_progressPage == this) {
        libzovpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
        libzovpub_thread_gui_ops()->idle_update_progress = m_savedDisplay;
        g_progressPage = nullptr;
    }
}

BOOL CProgressPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_log.SubclassDlgItem(IDC_PROG_LOG, this);
    m_cur.SubclassDlgItem(IDC_PROG_CUR, this);
    m_total.SubclassDlgItem(IDC_PROG_TOTAL, this);
    m_cur.SetRange(0, 100);
    m_total.SetRange(0, 100);
    if (CWnd* w = GetDlgItem(IDC_PROG_CUR_LABEL))
        w->SetWindowText(S(u"STR_CUR_PROGRESS"));
    if (CWnd* w = GetDlgItem(IDC_PROG_TOTAL_LABEL))
        w->SetWindowText(S(u"STR_TOTAL_PROGRESS"));
    if (CPropertySheet* sheet = GetSheet()) {
        QWidget* wiz = sheet->GetWidget();
        // The box is a child of the wizard's sheet, not of this page, so it sits beside the
        // wizard's buttons. It is placed once from the sheet's height: at 400 its y is 400 - 38 =
        // 362.
        m_after.setParent(wiz);
        const int h = wiz->height();
        // Wider than the original box, so that its texts are not cut.
        m_after.setGeometry(18, h - 38, 260, 20);
        // The order of the entries matters: OnJobDone passes the selected index on as the action
        // after the job, 0 for nothing, 1 for reboot, 2 for shutdown.
        m_after.AddString(S(u"STR_DO_NOTHING"));
        m_after.AddString(S(u"STR_REBOOT_COMPUTER"));
        m_after.AddString(S(u"STR_SHUTDWON_COMPUTER"));
        m_after.SetCurSel(0);
        m_after.setFont(m_total.GetWidget()->font());
        m_after.view()->setMinimumWidth(300);
        m_after.show();
    }
    // Created once here and shown later by HideToTray. Under WinPE there is no tray icon, which is
    // why the tray methods test the same flag.
    if (!theApp.m_bWinPE)
        m_tray.Create(FALSE, GetSafeHwnd(), LoadIcon(IDI_APP), u"");
    m_cur.SetPos(0);
    m_total.SetPos(0);
    m_log.SetFormat(12, RGB(0, 0, 0), 0);
    return TRUE;
}

// Rows hang at fixed distances from the bottom and the log takes the remaining height. At width
// 700 the status text is 580 wide and the remaining time starts at x 400.
void CProgressPage::OnSize(UINT type, int w, int h) {
    CZovPage::OnSize(type, w, h);
    if (m_log.GetSafeHwnd())
        m_log.MoveWindow(0, 0, w, h - 120);
    if (CWnd* c = GetDlgItem(IDC_PROG_CUR_LABEL))
        c->MoveWindow(0, h - 110, 120, 15);
    if (CWnd* c = GetDlgItem(IDC_PROG_STATUS))
        c->MoveWindow(120, h - 110, w - 120, 15);
    if (m_cur.GetSafeHwnd())
        m_cur.MoveWindow(0, h - 93, w, 20);
    if (CWnd* c = GetDlgItem(IDC_PROG_TOTAL_LABEL))
        c->MoveWindow(0, h - 63, w, 15);
    if (m_total.GetSafeHwnd())
        m_total.MoveWindow(0, h - 45, w, 20);
    if (CWnd* c = GetDlgItem(IDC_PROG_REMAIN))
        c->MoveWindow(w - 300, h - 16, 300, 15);
}

// Copies the shared choices into m_choices, from which the jobs are filled. Later changes to the
// shared state do not reach a job until this runs again, as ValidateAfterBackup does.
void CProgressPage::TakeChoices() {
    const MainState& st = ZovWinState();
    const BAKOPT& opt = g_bakOpt;
    m_choices.folder = st.archiveFolder;
    m_choices.name = st.archiveName;
    m_choices.file = st.archiveFile;
    m_choices.archiveKind = st.archiveKind;
    m_choices.snapshot = static_cast<zovimg::SNAP_DATA*>(st.snapshot);
    m_choices.winpe = theApp.m_bWinPE;
    m_choices.siblingRecord = ZovSiblingSystemRecord();
    m_choices.mode = int(opt.backupMode);
    m_choices.level = int(opt.compression);
    // Automatic splitting is passed on as size 0, whatever size is still stored: with autoSplit
    // set, a stored 700 becomes 0.
    m_choices.splitSize = opt.autoSplit ? 0 : opt.splitSize;
    m_choices.comment = opt.comment;
}

// The order counts: the library gets its output windows and the display hook first, then the
// choices are copied, and only then does the job start, since its first report may come at once.
BOOL CProgressPage::OnSetActive() {
    CZovWizard* wiz = GetWizard();
    m_pData = wiz ? wiz->GetWizardData() : nullptr;
    libzovpub_set_window_handle(
        &g_threadGui, nullptr, nullptr, m_cur.GetSafeHwnd(), m_total.GetSafeHwnd(), m_cur.GetSafeHwnd(),
        m_total.GetSafeHwnd(), nullptr,
        GetDlgItem(IDC_PROG_REMAIN) ? GetDlgItem(IDC_PROG_REMAIN)->GetSafeHwnd() : nullptr, GetSafeHwnd(),
        m_log.GetSafeHwnd());
    // Hooks in once per page. On a second activation the saved function would otherwise be
    // ProgressPageDisplay itself, and the destructor would restore the hook instead of the earlier
    // function.
    if (g_progressPage != this) {
        m_savedDisplay = libzovpub_thread_gui_ops()->idle_update_progress;
        libzovpub_thread_gui_ops()->idle_update_progress = ProgressPageDisplay;
        g_progressPage = this;
    }
    DebugPrint(u"CProgressPage::OnSetActive g_bDelKyvFix=%d \r\n", int(ZovWinState().delKyvFix));
    TakeChoices();
    m_running = StartJob();
    // While a job runs, closing is disabled. The finish button becomes a Hide button where a tray
    // exists; under WinPE it is disabled, as there is nowhere to hide.
    if (m_running && wiz) {
        wiz->DisableClose(TRUE);
        if (!theApp.m_bWinPE) {
            wiz->SetFinishText(S(u"STR_HIDE"));
            m_dwWizButtons = PSWIZB_FINISH;
        } else {
            m_dwWizButtons = PSWIZB_DISABLEDFINISH;
        }
    } else {
        // A job that did not start leaves the finish button disabled; m_running is then false, so
        // OnQueryCancel does not hold the wizard open on its account.
        m_dwWizButtons = PSWIZB_DISABLEDFINISH;
    }
    return CZovPage::OnSetActive();
}

bool CProgressPage::StartJob() {
    switch (ZovWinState().workType) {
        case ZOV_WT_BAKDISK:
            return StartDiskBackupJob();
        case ZOV_WT_RESDISK:
            return StartRestoreJob(false);
        case ZOV_WT_CLONE:
            return StartRestoreJob(true);
        case ZOV_WT_VALIDATE:
            return StartValidateJob();
        case ZOV_WT_BAKFILE:
            return StartFileBackupJob();
        case ZOV_WT_RESFILE:
            return StartFileRestoreJob();
        default:
            return false;
    }
}

bool CProgressPage::StartDiskBackupJob() {
    MainState& st = ZovWinState();
    if (m_choices.folder.empty() || m_choices.name.empty() || !st.diskList) {
        ZOVTRACE(1, 0, u"CProgressPage::StartDiskBackupJob", u"no archive folder, name or disk list");
        return false;
    }
    // An overwrite chosen in the wizard is carried out now, before anything is written.
    if (!ZovRunPendingOverwrite(ZovPagePrompter(),
                                [] { libzovimg_unload_image(libzovimg_get_storage_data()); }))
        return false;
    // Registered before the start, so that the entry is in place while the job runs;
    // ThreadTaskDone removes it at the end.
    if (st.delKyvFix)
        ZovAddRunOnceKyvFix();
    // For a disk backup the wizard's data is a single DWORD, the append value; without data it is
    // 0.
    const DWORD append = m_pData ? *static_cast<DWORD*>(m_pData) : 0;
    ZovFillBackupParam(m_bakParam, m_choices, append);
    if (ZovStartBackup(&m_bakParam, st.diskList))
        return true;
    // No end message follows a refused start: the boot-time clean-up entry goes now.
    if (st.delKyvFix)
        ZovDelRunOnceKyvFix();
    return false;
}

bool CProgressPage::StartRestoreJob(bool clone) {
    // A restore needs a snapshot, a clone does not. Whole-disk mode needs at least one of the four
    // disk slots, so slot 2 alone is enough; partition mode needs both source and destination, so
    // a source alone is refused.
    auto* w = static_cast<RESTORE_WIZARD_DATA*>(m_pData);
    if (!w || (!clone && !m_choices.snapshot) ||
        (w->wholeDisk
             ? !w->restoreDisks[0] && !w->restoreDisks[1] && !w->restoreDisks[2] && !w->restoreDisks[3]
             : !w->sourcePart || !w->destPart)) {
        ZOVTRACE(1, 0, u"CProgressPage::StartRestoreJob", u"source or destination missing");
        return false;
    }
    ZovFillRestoreParam(m_resParam, m_choices, *w, clone);
    return ZovStartRestoration(&m_resParam) != 0;
}

bool CProgressPage::StartValidateJob() {
    // Kind 2 goes to the file archive check and kind 3 to the disk image check, which also needs a
    // snapshot. Other values start nothing and return false.
    if (m_choices.archiveKind == 2)
        return StartFileValidateJob();
    if (m_choices.archiveKind == 3 && m_choices.snapshot) {
        ZovFillValidateParam(m_resParam, m_choices);
        return ZovStartValidation(&m_resParam) != 0;
    }
    return false;
}

void CProgressPage::ShowProgress() {
    INT sub, percent;
    DWORD seconds;
    {
        // The three values are copied under one lock so that they belong together; the controls
        // are updated after it is released.
        platform::win32::MutexLock lock(g_threadGui.hStringsMutex);
        sub = g_threadGui.subPercent;
        percent = g_threadGui.percent;
        seconds = g_threadGui.remainingSeconds;
    }
    m_cur.SetPos(sub);
    m_total.SetPos(percent);
    // Several texts may have gathered since the last call, so the loop runs until none is left.
    // Each taken text belongs to the caller and goes back through libzovpub_xfree.
    while (WCHAR* info = libzovpub_take_pending_info(&g_threadGui)) {
        ZovWriteLog(2, u"ZovWin", u"%s", info);
        m_log.InsertPlain(-1, info);
        libzovpub_xfree(info);
    }
    // This page does not show the two prompts; they are taken just to be freed.
    if (WCHAR* p = libzovpub_take_pending_prompt(&g_threadGui))
        libzovpub_xfree(p);
    if (WCHAR* p = libzovpub_take_pending_sub_prompt(&g_threadGui))
        libzovpub_xfree(p);
    if (CWnd* r = GetDlgItem(IDC_PROG_REMAIN))
        r->SetWindowText(ZovFormatRemainTime(seconds));
    // Set last, so that a thread waiting on the event goes on only after the values and texts have
    // been handled.
    g_threadGui.hGuiDone.Set();
}

void CProgressPage::ThreadTaskDone() {
    DebugPrint(u"ThreadTaskDone g_bDelKyvFix=%d \r\n", int(ZovWinState().delKyvFix));
    if (ZovWinState().delKyvFix)
        ZovDelRunOnceKyvFix();
    // Posted rather than called, so OnJobDone runs after this handler has returned, by the same
    // message that Finished uses for file jobs.
    PostMessage(WM_JOB_DONE, ZovJobSucceeded(g_threadGui) ? 1 : 0, 0);
}

// Called on the worker's thread. The counter stays raised for the whole call, so the destructor
// and OnJobDone can tell that the worker is still inside the page.
UINT CProgressPage::Report(UINT kind, const WCHAR* text) {
    ++m_inCallback;
    ReportCall call{kind, text};
    // Widgets and boxes belong to the page's thread: the worker waits for the answer there.
    const UINT r = UINT(platform::win32::SendMessage(GetSafeHwnd(), WM_JOB_REPORT, 0, LPARAM(&call)));
    --m_inCallback;
    return r;
}

UINT CProgressPage::ShowReport(UINT kind, const WCHAR* text) {
    DWORD logType = 0;
    switch (ZovReportAction(kind, &logType)) {
        case ReportAction::MessageBox:
            // The window comes back from the tray first, so that the question has a visible owner.
            // The answer travels back through the message result to the waiting worker.
            RestoreFromTray();
            return ProgressMsgBox(text, kind, this);
        case ReportAction::Status:
            if (CWnd* s = GetDlgItem(IDC_PROG_STATUS))
                s->SetWindowText(text ? text : u"");
            return 0;
        case ReportAction::LogAndAppend:
            ZovWriteLog(logType, u"ZovWin", u"%s", text ? text : u"");
            [[fallthrough]];
        case ReportAction::Append:
            m_log.InsertPlain(-1, WString(text ? text : u"") + u"\r\n");
            return 0;
    }
    return 0;
}

// Posted, so the worker does not wait for the bars to be drawn.
void CProgressPage::Progress(DWORD percents, DWORD seconds) {
    ++m_inCallback;
    platform::win32::PostMessage(GetSafeHwnd(), WM_JOB_PROGRESS, percents, seconds);
    --m_inCallback;
}

void CProgressPage::ApplyProgress(DWORD percents, DWORD seconds) {
    // The high 16 bits hold the current step and the low 16 bits the total: 0x0032000A sets the
    // current bar to 50 and the total bar to 10.
    m_cur.SetPos(int(percents >> 16));
    m_total.SetPos(int(percents & 0xFFFF));
    UpdateTrayTip(int(percents & 0xFFFF));
    WString text;
    // Update decides whether there is a new text; when it returns false the label keeps the old
    // one.
    if (m_remain.Update(seconds, &text))
        if (CWnd* r = GetDlgItem(IDC_PROG_REMAIN))
            r->SetWindowText(text);
}

void CProgressPage::Finished(int result) {
    // Raised before the post, because the page may handle the message before this function
    // returns. OnJobDone waits for the count to drop to 0 before it destroys the worker.
    ++m_inCallback;
    platform::win32::PostMessage(GetSafeHwnd(), WM_JOB_DONE, result ? 1 : 0, 0);
    --m_inCallback;  // the last touch of the page by the worker
}

void CProgressPage::UpdateTrayTip(int percent) {
    if (!theApp.m_bWinPE)
        m_tray.SetTip(ZovTrayTip(ZovWinState().workType, percent).c_str());
}

void CProgressPage::HideToTray() {
    if (theApp.m_bWinPE || m_tray.IsShow())
        return;
    CZovWizard* wiz = GetWizard();
    UpdateTrayTip(m_total.GetPos());  // the icon tells the job from the start, not from its next report
    // Without a notification area nothing could bring the window back: minimise it instead.
    if (!m_tray.ShowIcon()) {
        if (wiz)
            wiz->GetWidget()->showMinimized();
        return;
    }
    if (wiz)
        wiz->ShowWindow(SW_HIDE);
    // In command mode the main frame is left alone. Otherwise it is minimised and then hidden,
    // which RestoreFromTray undoes in reverse order.
    if (!theApp.m_bCmdMode && theApp.m_pMainFrame) {
        theApp.m_pMainFrame->ShowWindow(SW_MINIMIZE);
        theApp.m_pMainFrame->ShowWindow(SW_HIDE);
    }
}

// Does nothing unless the icon is showing, so message boxes and the end of a job can call it
// without checking first. The icon goes last, after the windows are back.
void CProgressPage::RestoreFromTray() {
    if (theApp.m_bWinPE || !m_tray.IsShow())
        return;
    if (!theApp.m_bCmdMode && theApp.m_pMainFrame) {
        theApp.m_pMainFrame->ShowWindow(SW_SHOWMINIMIZED);
        theApp.m_pMainFrame->ShowWindow(SW_RESTORE);
    }
    if (CZovWizard* wiz = GetWizard()) {
        wiz->ShowWindow(SW_SHOW);
        wiz->GetWidget()->raise();
        wiz->GetWidget()->activateWindow();
    }
    m_tray.HideIcon();
}

// Points the shared state at the archive just written and starts its validation on the same page.
// Returns false when the work type has no such step, no archive is found or the validation does
// not start.
bool CProgressPage::ValidateAfterBackup() {
    MainState& st = ZovWinState();
    if (st.workType == ZOV_WT_BAKFILE) {
        // The newest archive of the base name: the one with the highest last volume.
        std::vector<BAKFILE_INFO*> list;
        const bool found =
            ZovGetAllBakInfo(st.archiveFolder.c_str(), st.archiveName.c_str(), list) && !list.empty();
        if (found) {
            st.archiveKind = 2;
            st.archiveFile = list.back()->volumeName;
        }
        // Freed whether or not an archive was found, and only after the last entry's name has been
        // read.
        ZovFreeAllBakInfo(list);
        if (!found)
            return false;
        // StartValidateJob reads m_choices, not the shared state, so the new kind and file must be
        // copied first.
        TakeChoices();
        m_log.InsertPlain(-1, u"\r\n");
        return StartValidateJob();
    }
    if (st.workType != ZOV_WT_BAKDISK)
        return false;
    zovimg::_STORAGE_DATA_* s =
        ZovLoadImage(ZovImageFolder(st.archiveFolder).c_str(), st.archiveName.c_str());
    if (!s || s->snaps.empty() || !s->snaps.back())
        return false;
    // A plain pointer to the last snapshot; the loaded storage keeps ownership, so it must stay
    // loaded while the validation uses it.
    st.snapshot = s->snaps.back().get();
    st.archiveKind = 3;
    TakeChoices();
    m_log.InsertPlain(-1, u"\r\n");
    return StartValidateJob();
}

void CProgressPage::SendJobMail() {
    const MAILMSG& mail = g_bakOpt.mail;
    // The mail gets the log as it stands in the window at this moment.
    ZovSendMail(mail, m_log.GetWindowText().c_str());
}

void CProgressPage::OnJobDone(bool success) {
    // A worker object exists only for file jobs. Marking it as ended first lets OnWizardFinish and
    // OnQueryCancel close the wizard even if it could not be destroyed here.
    if (m_pWork) {
        m_workEnded = true;
        while (m_inCallback.load() > 0) std::this_thread::yield();
        DestroyWork();
        if (!m_strSelFile.empty())
            ZovRemoveFile(m_strSelFile.c_str());
        // Cleared so that the end of a following validation does not try to remove the file again.
        m_strSelFile.clear();
    }
    // A bool copy whose address goes to ZovRunJobEnd; the value is written back to g_bakOpt after
    // the call, so a change made there is kept.
    bool validate = g_bakOpt.validate != FALSE;
    const MAILMSG& mail = g_bakOpt.mail;
    JobEndInput in;
    in.success = success;
    in.workType = ZovWinState().workType;
    in.validateOption = &validate;
    in.afterJob = m_after.GetCurSel();
    in.winpe = theApp.m_bWinPE != FALSE;
    // Mail counts as set up only when both the server and the address are non-empty.
    in.mailConfigured = mail.szSmtpServer[0] && mail.szMailAddr[0];
    // ZovRunJobEnd decides which of these actions run and in what order; they supply the page's
    // side of each.
    JobEndActions act;
    act.startValidation = [this] { return ValidateAfterBackup(); };
    act.exitWindows = [this](bool reboot) { return m_exitWindows && m_exitWindows(reboot); };
    // Packs 100 into both halves, so ApplyProgress fills both bars, and passes 0 seconds as the
    // remaining time.
    act.fullBars = [this] { ApplyProgress(100u << 16 | 100u, 0); };
    act.sendMail = [this] { SendJobMail(); };
    act.finish = [this](bool ok) {
        // Reset before the wizard test, so the page counts as idle even without a wizard.
        m_running = false;
        CZovWizard* wiz = GetWizard();
        if (!wiz)
            return;
        wiz->SetFinishText(S(ok ? u"STR_DONE" : u"STR_EXIT"));
        wiz->SetWizardButtons(PSWIZB_FINISH);
        wiz->m_btnCancel.EnableWindow(FALSE);
        wiz->DisableClose(FALSE);
        if (CWnd* r = GetDlgItem(IDC_PROG_REMAIN))
            r->ShowWindow(SW_HIDE);
        if (CWnd* s = GetDlgItem(IDC_PROG_STATUS))
            s->SetWindowText(u"");
        m_after.EnableWindow(FALSE);
        RestoreFromTray();
    };
    ZovRunJobEnd(in, act);
    g_bakOpt.validate = validate ? TRUE : FALSE;
}

// While a job runs the button means Hide: the wizard goes to the tray and FALSE keeps it open.
// Once the job has ended, TRUE lets it close.
BOOL CProgressPage::OnWizardFinish() {
    if (m_pWork) {
        if (!m_workEnded) {
            HideToTray();
            return FALSE;
        }
        DestroyWork();
        return TRUE;
    }
    if (g_threadGui.threaded.load() || m_running) {
        HideToTray();
        return FALSE;
    }
    return TRUE;
}

BOOL CProgressPage::OnQueryCancel() {
    if (m_pWork) {
        if (m_workEnded) {
            DestroyWork();
            return TRUE;
        }
        // Agreeing only asks the worker to stop. The wizard stays open in either case, and closing
        // is allowed after the worker's end has been handled.
        if (ProgressMsgBox(S(u"STR_MSG_EXIT_WORK").c_str(), 3, nullptr) == IDOK) {
            StopWork();
            g_threadGui.stop = 1;
        }
        return FALSE;
    }
    CheckValid();
    // CheckValid asks on another thread and returns without an answer, so this reports the state
    // now: closing is refused while a job runs, even if the user is about to agree to stop.
    return !m_running && !g_threadGui.threaded.load();
}

void CProgressPage::CheckValid() {
    {
        // Held just for this test and released before the new thread starts, since that thread
        // takes the same mutex.
        platform::win32::MutexLock lock(g_threadGui.hPostMutex);
        if (!g_threadGui.threaded.load())
            return;
    }
    try {
        // The question waits on its own thread because dialog requests are handled by the page's
        // thread, which must stay free. The lambda captures nothing and uses only globals, so it
        // may outlive the page.
        std::thread([] {
            platform::win32::MutexLock lock(g_threadGui.hPostMutex);
            const WString q = GetUIString(ZovWinStringIndex(u"STR_MSG_EXIT_WORK"));
            const DWORD answer =
                ZovThrowDlg(&g_threadGui, ZOV_DLG_QUESTION, ZOV_ANSWER_YES | ZOV_ANSWER_NO, u"%s", q);
            // Answering No writes 0, so the job goes on.
            g_threadGui.stop = answer == ZOV_ANSWER_YES ? 1 : 0;
            ZOVTRACE(3, 0, u"CProgressPage::cancel_thread", u"ask_cancel=%d", g_threadGui.stop.load());
        }).detach();
    } catch (...) {
        // Starting a thread can throw. The exception stops here, and the job simply continues
        // without the question.
        ZOVTRACE(0, 0, u"CProgressPage::CheckValid", u"start cancel thread failed");
    }
}

std::unique_ptr<CZovPage> ZovMakeWizardPage(int workType, WizPage page, int beginTextIndex) {
    switch (page) {
        case WizPage::Begin:
            return std::make_unique<CBeginPage>(beginTextIndex);
        case WizPage::Summary:
            return std::make_unique<CSummaryPage>();
        case WizPage::Progress:
            return std::make_unique<CProgressPage>();
        case WizPage::SelMntPart:
            return std::make_unique<CSelMntPartPage>();
        default:
            // Partition pages get the first chance; a null result means the step is not one of
            // theirs, and the general sequence page takes it.
            if (std::unique_ptr<CZovPage> p = ZovMakePartPage(workType, page))
                return p;
            return std::make_unique<CSequencePage>(workType, page, beginTextIndex);
    }
}
