/*
 * Fills the command panels and the log panel with UI strings, buttons and rows, and runs the
 * dialog that picks or deletes a history log. Each panel's OnInitDialog calls its base before it
 * sets the header and binds controls, and a command that the panel leaves unhandled goes to its
 * parent. For the log panel, a log name is read into lines, each line is parsed, and the result
 * becomes a list row. Start, show and refresh pass an empty name, while the picker hands back its
 * choice in m_strLogName.
 */
#include "panels.h"

#include <QHeaderView>

#include "appoptdlg.h"
#include "prompter.h"
#include "resource.h"
#include "services.h"
#include "winapp.h"
#include "zovwin/frame.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {
QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}
// Separate from Qt::UserRole, where InsertItem keeps its image index, so that both values can sit
// on column 0 of one row.
constexpr int kRowImageRole = Qt::UserRole + 1;
// Log list columns: text index and width.
constexpr int kLogColumns[4][2] = {{322, 85}, {323, 120}, {324, 90}, {325, 180}};
WString W(const QString& s) {
    return WString(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}
}  // namespace

// ---- CReportList

CReportList::CReportList() {
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformRowHeights(true);
    setColumnCount(0);
    header()->setStretchLastSection(true);
}

// Sets the column at index and shifts nothing: the count only grows, so index 2 in an empty list
// gives three columns, and a repeated index replaces the title and width.
void CReportList::InsertColumn(int index, const WString& title, int width) {
    QTreeWidgetItem* h = headerItem();
    setColumnCount(std::max(columnCount(), index + 1));
    h->setText(index, Q(title));
    setColumnWidth(index, width);
}

// Returns the row really used: index 9 in a list of four rows is clamped to 4. The image number is
// stored even when no icon exists for it, so GetItemImage still reports it.
int CReportList::InsertItem(int index, const WString& text, int image) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, Q(text));
    item->setData(0, Qt::UserRole, image);
    if (m_images && image >= 0 && image < m_images->GetImageCount())
        item->setIcon(0, m_images->ExtractIcon(image));
    index = std::clamp(index, 0, topLevelItemCount());
    insertTopLevelItem(index, item);
    return index;
}

void CReportList::SetItemText(int item, int column, const WString& text) {
    if (QTreeWidgetItem* i = topLevelItem(item))
        i->setText(column, Q(text));
}

WString CReportList::GetItemText(int item, int column) const {
    const QTreeWidgetItem* i = topLevelItem(item);
    return i ? W(i->text(column)) : WString();
}

int CReportList::GetItemImage(int item) const {
    const QTreeWidgetItem* i = topLevelItem(item);
    return i ? i->data(0, Qt::UserRole).toInt() : -1;
}

// ---- CPanelDlg

BOOL CPanelDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CZovBaseDlg::OnCommand(wParam, lParam))
        return TRUE;
    // A result of 0 from the parent counts as handled and becomes TRUE here; any other result
    // becomes FALSE.
    if (CWnd* parent = GetParent())
        return BOOL(parent->SendMessage(WM_COMMAND, wParam, lParam) == 0);
    return FALSE;
}

void CPanelDlg::SetHeader(const WString& title, const WString& note) {
    if (CWnd* t = GetDlgItem(IDC_PANEL_TITLE)) {
        // The message carries the address of the font object, not a font handle.
        t->SendMessage(WM_SETFONT, TRUE, LPARAM(&theApp.m_titleFont));
        t->SetWindowText(title);
    }
    if (CWnd* n = GetDlgItem(IDC_PANEL_NOTE)) {
        n->SetWindowText(note);
        if (auto* label = dynamic_cast<QLabel*>(n->GetWidget()))
            label->setWordWrap(true);
    }
}

// Does nothing when the template lacks the control, so btn then stays unbound. The button must be
// subclassed before its caption, icon and note are set.
void CPanelDlg::SetupCmdBtn(CCmdBtn& btn, UINT id, int captionIndex, int noteIndex, UINT icon) {
    if (!GetDlgItem(id))
        return;
    btn.SubclassDlgItem(id, this);
    btn.SetWindowText(GetUIString(captionIndex));
    const WString note = GetUIString(noteIndex);
    btn.SetBtn(icon, note.c_str());
}

// ---- CHomeDlg

BOOL CHomeDlg::OnInitDialog() {
    CPanelDlg::OnInitDialog();
    SetHeader(FormatUIString(72, kZovWinTitle, u"6.0"), GetUIString(79));
    for (int g = 0; g < 3; ++g)
        if (CWnd* label = GetDlgItem(IDC_GROUP_BAK + g))
            label->SetWindowText(GetUIString(80 + g));
    // Captions 49..54, notes 43..48, icons 318..323 for the commands 32771..32776.
    for (int i = 0; i < 6; ++i) SetupCmdBtn(m_btn[i], ID_BACKUP_DISK + i, 49 + i, 43 + i, IDI_BAKDISK + i);
    // Under Windows PE the IDC_GROUP_MNT label and buttons 4 and 5 (commands 32775 and 32776) are
    // hidden. This follows the loop because the buttons must be bound to their controls first.
    if (theApp.m_bWinPE) {
        if (CWnd* label = GetDlgItem(IDC_GROUP_MNT))
            label->ShowWindow(SW_HIDE);
        m_btn[4].ShowWindow(SW_HIDE);
        m_btn[5].ShowWindow(SW_HIDE);
    }
    return TRUE;
}

// ---- CMediaDlg

BOOL CMediaDlg::OnInitDialog() {
    CPanelDlg::OnInitDialog();
    SetHeader(GetUIString(75), GetUIString(83));
    // One index drives the label, caption, note, icon and command, so these ids must stay
    // consecutive: i = 2 uses texts 57, 63 and 60.
    for (int i = 0; i < 3; ++i) {
        if (CWnd* label = GetDlgItem(IDC_GROUP_CD + i))
            label->SetWindowText(GetUIString(55 + i));
        SetupCmdBtn(m_btn[i], ID_MEDIA_CD + i, 61 + i, 58 + i, IDI_MEDIA_CD + i);
    }
    return TRUE;
}

// ---- CToolDlg

CToolDlg::CToolDlg() : CPanelDlg(105) {
    MapCommand(IDC_ACTIVATE, [] {});
    MapCommand(IDC_INACTIVATE, [] {});
}

BOOL CToolDlg::OnInitDialog() {
    CPanelDlg::OnInitDialog();
    SetHeader(GetUIString(77), GetUIString(85));
    SetupCmdBtn(m_btn[0], ID_TOOL_VALIDATE, 64, 65, IDI_VALIDATE);
    m_layout.push_back(&m_btn[0]);
    // Buttons stack in the order of m_layout, 79 pixels apart: the first has its top at 98, a
    // second would have it at 177.
    for (size_t i = 0; i < m_layout.size(); ++i) m_layout[i]->MoveWindow(24, 98 + 79 * int(i), 473, 49, TRUE);
    return TRUE;
}

// ---- CLogDlg

CLogDlg::CLogDlg() : CPanelDlg(102) {
    MapCommand(ID_LOG_VIEW, [this] { OnViewLog(); });
    MapCommand(ID_LOG_REFRESH, [this] { OnRefresh(); });
    MapCommand(ID_LOG_SET, [this] { OnLogSettings(); });
}

BOOL CLogDlg::OnInitDialog() {
    CPanelDlg::OnInitDialog();
    SetHeader(GetUIString(74), FormatUIString(84, kZovWinTitle));
    if (!m_menuBar.Create(272, IDB_LOG_MENU_ICONS, this))
        return FALSE;
    for (int i = 0; i < 3; ++i) m_menuBar.SetMenuItem(UINT(i), UINT(i), GetUIString(225 + i).c_str(), TRUE);
    if (!m_menuBar.AddMenuBtn(IDB_PANE_MENU_NORMAL, IDB_PANE_MENU_HOT))
        return FALSE;
    // OnSize moves the menu bar only once this is set, which happens after both creation steps
    // have succeeded.
    m_menuCreated = true;
    if (GetDlgItem(IDC_LIST))
        m_list.SubclassDlgItem(IDC_LIST, this);
    m_list.setSelectionMode(QAbstractItemView::SingleSelection);
    m_list.setIconSize(QSize(16, 16));
    for (int i = 0; i < 4; ++i)
        m_list.InsertColumn(i, GetUIString(kLogColumns[i][0]).c_str(), kLogColumns[i][1]);
    CRect r;
    GetClientRect(&r);
    // Places the bar and the list now that both exist, using the current client size.
    OnSize(0, r.Width(), r.Height());
    if (zovwin::LoadLogAtStart())
        FillFromLog(WString());
    return TRUE;
}

// The bar covers 100 to 130 and the list follows directly, leaving 10 pixels at the bottom: with
// cy = 600 the list is 460 high and ends at 590.
void CLogDlg::OnSize(UINT, int cx, int cy) {
    if (m_menuCreated)
        m_menuBar.MoveWindow(10, 100, cx - 20, 30, TRUE);
    if (m_list.GetWidget()->parentWidget())
        m_list.MoveWindow(10, 130, cx - 20, cy - 140, TRUE);
}

void CLogDlg::showEvent(QShowEvent* e) {
    CPanelDlg::showEvent(e);
    OnShowWindow(TRUE);
}

// Every show rereads the log of the empty name, so one picked through OnViewLog is replaced when
// the panel is shown again.
void CLogDlg::OnShowWindow(BOOL show) {
    if (show && m_bCreated)
        FillFromLog(WString());
}

// A failed read returns before FillRows, so the rows already shown stay.
bool CLogDlg::FillFromLog(const WString& name) {
    const auto lines = zovwin::ReadHistoryLog(name);
    if (!lines)
        return false;
    FillRows(*lines);
    return true;
}

void CLogDlg::FillRows(const std::vector<WString>& lines) {
    m_list.DeleteAllItems();
    for (const WString& line : lines) {
        const auto row = ParseLogLine(line);
        if (!row)
            continue;
        // Each line goes in at the top, so the last line of the log is shown first and the new row
        // is always row 0 for the calls below. Lines that do not parse leave no row.
        m_list.InsertItem(0, row->typeText.c_str());
        if (QTreeWidgetItem* item = m_list.topLevelItem(0)) {
            item->setData(0, kRowImageRole, row->type);
            if (row->type < theApp.m_imageList.GetImageCount())
                item->setIcon(0, theApp.m_imageList.ExtractIcon(row->type));
        }
        m_list.SetItemText(0, 1, row->dateTime.c_str());
        m_list.SetItemText(0, 2, row->source.c_str());
        m_list.SetItemText(0, 3, row->event.c_str());
    }
    // The columns keep their widths unless a text would be cut.
    const QFontMetrics fm(m_list.font());
    // The fourth column is left out because the last section stretches. Column 0 adds 32 pixels to
    // leave room for its icon, the others 12: a 115 pixel date text widens column 1 from 120 to
    // 127.
    for (int c = 0; c < 3; ++c) {
        int width = kLogColumns[c][1];
        for (int r = 0; r < m_list.GetItemCount(); ++r)
            width =
                std::max(width, fm.horizontalAdvance(m_list.topLevelItem(r)->text(c)) + (c == 0 ? 32 : 12));
        m_list.setColumnWidth(c, width);
    }
}

// Gives the type that FillRows stored, even if no icon was set for it, or -1 when there is no such
// row.
int CLogDlg::RowImage(int row) const {
    const QTreeWidgetItem* item = m_list.topLevelItem(row);
    return item ? item->data(0, kRowImageRole).toInt() : -1;
}

void CLogDlg::OnViewLog() {
    CViewLogDlg dlg;
    if (dlg.DoModal() == IDOK && !dlg.m_strLogName.empty())
        FillFromLog(dlg.m_strLogName);
}

void CLogDlg::OnRefresh() {
    FillFromLog(WString());
}

void CLogDlg::OnLogSettings() {
    // The settings dialog opens on its log group.
    CAppOptDlg dlg(1);
    dlg.DoModal();
}

// ---- CViewLogDlg

CViewLogDlg::CViewLogDlg() : CZovDialog(IDD_VIEWLOG) {
    MapCommand(IDC_DELETE, [this] { OnDelete(); });
    MapCommand(
        IDC_LIST, [this] { OnOK(); }, LBN_DBLCLK);
}

BOOL CViewLogDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(GetUIString(344));
    m_list.SubclassDlgItem(IDC_LIST, this);
    // With sorting on, a row's index need not match the order of HistoryLogNames, so OnDelete and
    // OnOK take the name from the list's own text.
    m_list.setSortingEnabled(true);
    m_btnDelete.SubclassDlgItem(IDC_DELETE, this);
    m_btnDelete.SetWindowText(GetUIString(331));
    m_btnOK.SetWindowText(GetUIString(321));
    if (CWnd* label = GetDlgItem(IDC_LOGLIST_LABEL))
        label->SetWindowText(GetUIString(269));
    CRect pos;
    GetClientPos(pos);
    // The label ends 26 pixels below pos.top, so the list starts at 30.
    m_list.MoveWindow(CRect(pos.left + 6, pos.top + 30, pos.right - 6, pos.bottom - 6));
    if (CWnd* label = GetDlgItem(IDC_LOGLIST_LABEL))
        label->MoveWindow(pos.left + 6, pos.top + 8, pos.Width() - 12, 18);
    const auto names = zovwin::HistoryLogNames();
    for (const WString& n : names) m_list.AddString(n);
    if (m_list.GetCount() > 0)
        m_list.SetCurSel(0);
    // Stays empty unless OnOK stores a choice, which OnViewLog checks.
    m_strLogName.clear();
    return TRUE;
}

void CViewLogDlg::OnDelete() {
    const int sel = m_list.GetCurSel();
    if (sel < 0)
        return;
    if (AppMsgBox(GetUIString(270), APP_MB_CONFIRM, GetSafeHwnd()) != IDOK)
        return;
    // The row goes only after the log itself was deleted, so a failed deletion keeps it listed.
    if (zovwin::DeleteHistoryLog(m_list.GetText(sel)))
        m_list.DeleteString(sel);
}

// Without a selection the dialog stays open. The name is stored before the base call ends the
// dialog, so the caller can read it after DoModal.
void CViewLogDlg::OnOK() {
    const int sel = m_list.GetCurSel();
    if (sel < 0)
        return;
    m_strLogName = m_list.GetText(sel);
    CZovDialog::OnOK();
}
