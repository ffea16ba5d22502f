/*
 * Lets the user choose when a backup task runs. A tree lists six schedule kinds, and the view
 * beside it holds one dialog for each, all created at the start with one visible at a time. The
 * kind's number, 0 to 5, ties everything together: it is the tree item's data, the dialog's index
 * and the offset of its template id. On Finish the visible dialog fills a ScheduleForm, from which
 * the page's schedule is made; a file backup first has its selection tree saved to a temporary
 * file.
 */
#include "schedpage.h"

#include <QDateTime>
#include <QLabel>


#include "platform/win32/text.h"
#include "zovpub/trace.h"

#include <cerrno>
#include <cstdlib>
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovpub/util.h"
#include "zovui/checktree.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "uitext.h"
#include "zovwin/strtable.h"
#include "zovwin/wizflow.h"

using namespace platform::mfc;

namespace {

// Indexed by kind, like the two tables below. The order must match the template ids from
// IDD_SCH_MANUAL on and the dialogs made in CScheduleView::OnCreate.
constexpr const char16_t* kKindTitle[6] = {u"STR_SCH_MANUAL", u"STR_SCH_ONEONLY", u"STR_SCH_PERIOD",
                                           u"STR_SCH_DAILY",  u"STR_SCH_WEEKLY",  u"STR_SCH_MONTHLY"};
constexpr const char16_t* kKindNote[6] = {u"STR_STATIC_MANUAL", u"STR_STATIC_ONEONLY", u"STR_STATIC_PERIOD",
                                          u"STR_STATIC_DAILY",  u"STR_STATIC_WEEKLY",  u"STR_STATIC_MONTHLY"};
// The icon ids do not follow the kinds' order: daily, kind 3, has icon 351.
constexpr UINT kKindIcon[6] = {352, 354, 355, 351, 350, 353};
// Sunday comes first. The index is the bit number in weekDays and also the weekday value of the
// monthly form, so reordering the names would change the schedules collected.
constexpr const char16_t* kDays[7] = {u"STR_SUNDAY",   u"STR_MONDAY", u"STR_TUESDAY", u"STR_WEDNESDAY",
                                      u"STR_THURSDAY", u"STR_FRIDAY", u"STR_SATURDAY"};
constexpr const char16_t* kSeq[5] = {u"STR_FIRST", u"STR_SECOND", u"STR_THIRD", u"STR_FOURTH", u"STR_LAST"};

// Only state 1 counts as checked; an indeterminate box reads as off.
bool Checked(CWnd& w) {
    return w.SendMessage(BM_GETCHECK) == 1;
}
void Check(CWnd& w, bool on) {
    w.SendMessage(BM_SETCHECK, on ? 1 : 0);
}
WString FieldText(const CWnd& w) {
    return w.GetWindowText();
}

}  // namespace

// ---- sub-dialogs

CSchDlg::CSchDlg(int kind) : CZovBaseDlg(IDD_SCH_MANUAL + kind), m_nKind(kind) {}

BOOL CSchDlg::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_SCH_ICON)))
        icon->SetIcon(LoadIcon(kKindIcon[m_nKind]), 32);
    const WString title = UIText(kKindTitle[m_nKind]);
    SetTitle(IDC_SCH_TITLE, title.c_str());
    // Each template has its own note id: 1230 for manual up to 1235 for monthly.
    SetLabel(1230 + m_nKind, kKindNote[m_nKind]);
    if (auto* note = dynamic_cast<QLabel*>(
            GetDlgItem(1230 + m_nKind) ? GetDlgItem(1230 + m_nKind)->GetWidget() : nullptr))
        note->setWordWrap(true);
    return TRUE;
}

// A control that the template lacks is skipped.
void CSchDlg::SetLabel(UINT id, const char16_t* key) {
    if (CWnd* w = GetDlgItem(id))
        w->SetWindowText(UIText(key));
}

// Binds the picker to the template's control and starts it at the current time.
void CSchDlg::InitTime(CFlatDateTime& picker, UINT id) {
    picker.SubclassDlgItem(id, this);
    picker.setDisplayFormat(QStringLiteral("HH:mm"));
    picker.setTime(QTime::currentTime());
}

BOOL CSchOneOnly::OnInitDialog() {
    CSchDlg::OnInitDialog();
    SetLabel(1236, u"STR_STATIC_STARTTIME");
    SetLabel(1237, u"STR_STATIC_STARTDATE");
    InitTime(m_time, 1075);
    m_date.SubclassDlgItem(1076, this);
    m_date.setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_date.setCalendarPopup(false);
    m_date.setDate(QDate::currentDate());
    return TRUE;
}

void CSchOneOnly::Collect(ScheduleForm& f) {
    f.hour = m_time.time().hour();
    f.minute = m_time.time().minute();
    f.day = m_date.date().day();
    f.month = m_date.date().month();
    f.year = m_date.date().year();
}

BOOL CSchPeriod::OnInitDialog() {
    CSchDlg::OnInitDialog();
    SetLabel(1238, u"STR_STATIC_RUNTASK");
    SetLabel(1240, u"STR_STATIC_EVERY");
    SetLabel(1241, u"STR_STATIC_SINCE");
    m_unit.SubclassDlgItem(1078, this);
    m_unit.AddString(UIText(u"STR_HOURS"));
    m_unit.AddString(UIText(u"STR_MINUTES"));
    m_unit.SetCurSel(0);
    m_count.SubclassDlgItem(1077, this);
    m_count.AddSpin();
    m_count.SetRange(kPeriodRange.min, kPeriodRange.max, 1);
    return TRUE;
}

// The unit is the list index, 0 for hours and 1 for minutes, so it depends on the order of the
// AddString calls. No selection (-1) becomes hours. The count is passed on as text.
void CSchPeriod::Collect(ScheduleForm& f) {
    f.periodCount = FieldText(m_count);
    f.periodUnit = std::max(0, m_unit.GetCurSel());
}

CSchDaily::CSchDaily() : CSchDlg(SCH_DAILY) {
    // The three radio buttons have consecutive ids, and a click on any of them updates the day
    // count field.
    MapCommandRange(1070, 1072, [this](UINT) { UpdateEnabling(); });
}

BOOL CSchDaily::OnInitDialog() {
    CSchDlg::OnInitDialog();
    SetLabel(1236, u"STR_STATIC_STARTTIME");
    SetLabel(1238, u"STR_STATIC_RUNTASK");
    SetLabel(1221, u"STR_STATIC_DAYS");
    const char16_t* texts[3] = {u"STR_DAILY_RUN_DAY", u"STR_DAILY_RUN_WEEKDAY", u"STR_DAILY_RUN_DAYS"};
    for (int i = 0; i < 3; ++i) {
        m_radio[i].SubclassDlgItem(1070 + i, this);
        m_radio[i].SetWindowText(UIText(texts[i]));
    }
    Check(m_radio[0], true);
    m_days.SubclassDlgItem(1073, this);
    m_days.AddSpin();
    m_days.SetRange(kDailyRange.min, kDailyRange.max, 1);
    InitTime(m_time, 1074);
    // Run once by hand so that the day count starts disabled, matching the first radio button
    // checked above.
    UpdateEnabling();
    return TRUE;
}

void CSchDaily::UpdateEnabling() {
    m_days.EnableWindow(Checked(m_radio[2]));
}

// dailyForm is the index of the first checked button: 0 for every day, 1 for weekdays, 2 for every
// so many days, or -1 if none is checked. The day count is copied even when its field is disabled,
// so it has meaning only with form 2.
void CSchDaily::Collect(ScheduleForm& f) {
    f.hour = m_time.time().hour();
    f.minute = m_time.time().minute();
    f.dailyForm = -1;
    for (int i = 0; i < 3 && f.dailyForm < 0; ++i)
        if (Checked(m_radio[i]))
            f.dailyForm = i;
    f.dailyDays = FieldText(m_days);
}

BOOL CSchWeekly::OnInitDialog() {
    CSchDlg::OnInitDialog();
    SetLabel(1236, u"STR_STATIC_STARTTIME");
    SetLabel(1240, u"STR_STATIC_EVERY");
    SetLabel(1242, u"STR_STATIC_WEEKS");
    SetLabel(1243, u"STR_STATIC_SELDAYS");
    for (int i = 0; i < 7; ++i) {
        m_day[i].SubclassDlgItem(1080 + i, this);
        m_day[i].SetWindowText(UIText(kDays[i]));
    }
    m_weeks.SubclassDlgItem(1088, this);
    m_weeks.AddSpin();
    m_weeks.SetRange(kWeeklyRange.min, kWeeklyRange.max, 1);
    InitTime(m_time, 1087);
    return TRUE;
}

// Builds a bit mask with Sunday as bit 0. Monday and Wednesday, for example, give 2 + 8 = 10; no
// day checked gives 0.
void CSchWeekly::Collect(ScheduleForm& f) {
    f.hour = m_time.time().hour();
    f.minute = m_time.time().minute();
    f.weekDays = 0;
    for (int i = 0; i < 7; ++i)
        if (Checked(m_day[i]))
            f.weekDays |= 1u << i;
    f.weeklyWeeks = FieldText(m_weeks);
}

CSchMonthly::CSchMonthly() : CSchDlg(SCH_MONTHLY) {
    MapCommandRange(1064, 1065, [this](UINT) { UpdateEnabling(); });
}

BOOL CSchMonthly::OnInitDialog() {
    CSchDlg::OnInitDialog();
    SetLabel(1236, u"STR_STATIC_STARTTIME");
    SetLabel(1238, u"STR_STATIC_RUNTASK");
    SetLabel(1244, u"STR_STATIC_OFMONTH");
    m_sequence.SubclassDlgItem(1062, this);
    for (const char16_t* k : kSeq) m_sequence.AddString(UIText(k));
    m_weekday.SubclassDlgItem(1063, this);
    for (const char16_t* k : kDays) m_weekday.AddString(UIText(k));
    InitTime(m_time, 1060);
    m_day.SubclassDlgItem(1061, this);
    m_day.AddSpin();
    m_day.SetRange(kMonthDayRange.min, kMonthDayRange.max, 1);
    m_sequence.SetCurSel(0);
    m_weekday.SetCurSel(0);
    m_radioDay.SubclassDlgItem(1064, this);
    m_radioDay.SetWindowText(UIText(u"STR_MONTHLY_RUN_DAY"));
    // The second form carries the first ordinal's word; the list beside it starts with it.
    m_radioWeekday.SubclassDlgItem(1065, this);
    m_radioWeekday.SetWindowText(UIText(u"STR_FIRST"));
    Check(m_radioDay, true);
    UpdateEnabling();
    return TRUE;
}

// Exactly one form's fields are open for input: the day number, or the ordinal with its weekday.
void CSchMonthly::UpdateEnabling() {
    m_day.EnableWindow(Checked(m_radioDay));
    const bool byWeekday = Checked(m_radioWeekday);
    m_sequence.EnableWindow(byWeekday);
    m_weekday.EnableWindow(byWeekday);
}

// Both forms are copied and monthlyByDay tells which one applies. The lists give zero-based
// indexes, so the last Friday is weekSequence 4 and weekday 5; no selection becomes 0.
void CSchMonthly::Collect(ScheduleForm& f) {
    f.hour = m_time.time().hour();
    f.minute = m_time.time().minute();
    f.monthlyByDay = Checked(m_radioDay);
    f.monthDay = FieldText(m_day);
    f.weekSequence = std::max(0, m_sequence.GetCurSel());
    f.weekday = std::max(0, m_weekday.GetCurSel());
}

// ---- view

CScheduleView::CScheduleView() = default;

CScheduleView::~CScheduleView() {
    // Entries are still null if OnCreate failed before it made the dialogs.
    for (auto& d : m_dlgs)
        if (d)
            d->hide();
}

// Returns 0 on success and -1 on failure, which the page checks. The array positions must follow
// the kinds, since each dialog is created from template IDD_SCH_MANUAL plus its index.
int CScheduleView::OnCreate(CWnd* parent) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, 59649))
        return -1;
    m_dlgs[0] = std::make_unique<CSchManual>();
    m_dlgs[1] = std::make_unique<CSchOneOnly>();
    m_dlgs[2] = std::make_unique<CSchPeriod>();
    m_dlgs[3] = std::make_unique<CSchDaily>();
    m_dlgs[4] = std::make_unique<CSchWeekly>();
    m_dlgs[5] = std::make_unique<CSchMonthly>();
    for (int k = 0; k < 6; ++k)
        if (!m_dlgs[k]->Create(IDD_SCH_MANUAL + k, this))
            return -1;
    m_missed.CreateChild(WS_CHILD, CRect(), this, IDC_SCH_MISSED);
    m_missed.SetWindowText(UIText(u"STR_MISSED_RERUN"));
    // Hidden at first because the manual kind is shown first; ShowKind brings it up for the other
    // kinds.
    m_missed.ShowWindow(SW_HIDE);
    for (auto& d : m_dlgs) d->ShowWindow(SW_HIDE);
    m_nCurrent = 0;
    m_dlgs[0]->ShowWindow(SW_SHOW);
    return 0;
}

// Sizes the hidden dialogs too, so ShowKind needs no layout of its own. With cy at 300 the dialogs
// are 280 high and the check box runs from 276 to 296.
void CScheduleView::OnSize(UINT, int cx, int cy) {
    for (auto& d : m_dlgs)
        if (d)
            d->MoveWindow(0, 0, cx, cy - 20, TRUE);
    m_missed.MoveWindow(12, cy - 24, cx - 24, 20, TRUE);
}

void CScheduleView::ShowKind(int k) {
    if (k < 0 || k >= 6 || m_nCurrent >= 6 || !m_dlgs[k])
        return;
    m_missed.ShowWindow(k != SCH_MANUAL ? SW_SHOW : SW_HIDE);
    // Hide first, then show: when k is already the current kind, the reverse order would leave its
    // dialog hidden.
    m_dlgs[m_nCurrent]->ShowWindow(SW_HIDE);
    m_nCurrent = k;
    m_dlgs[k]->ShowWindow(SW_SHOW);
    m_dlgs[k]->UpdateWindow();
}

// Only the current dialog writes its fields; those of the other kinds stay as the caller set them.
void CScheduleView::Collect(ScheduleForm& f) {
    f.kind = m_nCurrent;
    f.missedRerun = Checked(m_missed);
    if (m_dlgs[m_nCurrent])
        m_dlgs[m_nCurrent]->Collect(f);
}

// ---- page

CSchedulePage::CSchedulePage() : CZovPage(IDD_PAGE_COMMON) {
    m_psp.pszHeaderTitle = UIText(u"STR_SCH_TITLE");
    m_psp.pszHeaderSubTitle = UIText(u"STR_SCH_SUBTITLE");
    // This is the wizard's last step, so it offers Finish in place of Next.
    m_dwWizButtons = PSWIZB_BACK | PSWIZB_FINISH;
}

BOOL CSchedulePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    // The common template's text control is not used here and would lie among the tree and the
    // view.
    if (CWnd* text = GetDlgItem(IDC_PAGE_TEXT))
        text->ShowWindow(SW_HIDE);
    if (!m_tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(), this, IDC_SCH_TREE) || m_view.OnCreate(this) != 0)
        return FALSE;
    m_tree.ModifyStyle(0, TVS_HASLINES | TVS_SHOWSELALWAYS);
    m_tree.SetImageList(&theApp.m_imageList, TVSIL_NORMAL);
    HTREEITEM first = nullptr;
    for (int k = 0; k < 6; ++k) {
        // The kinds' images are entries 3 to 8 of the program's shared image list.
        HTREEITEM item = m_tree.InsertItem(UIText(kKindTitle[k]), 3 + k, 3 + k);
        m_tree.SetItemData(item, DWORD_PTR(k));
        if (!first)
            first = item;
    }
    // Connected before the first item is selected, so that this selection reaches the view as
    // well. With the tree as context object, the connection ends when the tree is destroyed.
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, &m_tree, [this] { OnSelChanged(); });
    m_tree.SelectItem(first);
    m_bCreated = true;
    CRect r;
    GetClientRect(&r);
    // OnSize ignores calls until m_bCreated is set, so the first layout has to be requested here.
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

void CSchedulePage::OnSize(UINT, int cx, int cy) {
    if (!m_bCreated)
        return;
    // The tree's column takes 200 pixels; the view the rest.
    const int left = std::min(200, cx / 2);
    m_tree.MoveWindow(0, 0, left, cy, TRUE);
    m_view.MoveWindow(left + 4, 0, cx - left - 4, cy, TRUE);
    // Passes the same size on so that the view arranges its dialogs and check box.
    m_view.OnSize(0, cx - left - 4, cy);
}

void CSchedulePage::OnSelChanged() {
    if (HTREEITEM item = m_tree.GetSelectedItem())
        m_view.ShowKind(int(m_tree.GetItemData(item)));
}

namespace {

// Writes the wizard's selection tree with the check tree's writer to a new private file in the
// temporary folder; false (after the message) when it cannot be written.
bool SaveTree(void* tree, WString& path) {
    // The pointer must come from a CCheckTree. On each failure path is cleared, so the caller
    // never keeps the name of a file that was not written.
    auto* check = static_cast<CCheckTree*>(tree);
    if (!ZovCreateSelectionFile(path)) {
        ZOVTRACE(0, errno, "SaveTree", u"Create temp file in '%s' failed",
                 platform::win32::FromUtf8(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"));
        path.clear();
        AppMsgBox(u"Save tree to xml failed", APP_MB_ERROR);
        return false;
    }
    if (!check || !check->SaveToXml(path.c_str())) {
        ZovRemoveFile(path.c_str());
        path.clear();
        AppMsgBox(u"Save tree to xml failed", APP_MB_ERROR);
        return false;
    }
    return true;
}

}  // namespace

BOOL CSchedulePage::OnWizardFinish() {
    if (ZovWinState().workType == ZOV_WT_BAKFILE) {
        auto* data =
            GetWizard() ? static_cast<FILE_BACKUP_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
        // Finish can be pressed again after a failed attempt. The earlier file is removed first,
        // because SaveTree creates a new one and replaces the only record of its path.
        if (!m_strSelFile.empty()) {
            ZovRemoveFile(m_strSelFile.c_str());
            m_strSelFile.clear();
        }
        // FALSE stops the finish before a schedule is collected; SaveTree has already shown the
        // message.
        if (!SaveTree(data ? data->tree : nullptr, m_strSelFile))
            return FALSE;
    }
    ScheduleForm form;
    m_view.Collect(form);
    m_schedule = ZovCollectSchedule(form);
    return CZovPage::OnWizardFinish();
}
