/*
 * Shows the program options as a tree of four groups beside a view with a page for each, and saves
 * them when OK is pressed. CAppOptDlg creates the tree and CAppOptView, and selecting a tree item
 * brings up its page. Edits stay in the controls until then: OnOK has the view gather them into a
 * form and hands it to ZovSaveAppOptions together with the current store. The templates registered
 * at the end describe these dialogs and pages, so registration has to come before one is opened.
 */
#include "appoptdlg.h"

#include <QHeaderView>
#include <QLabel>

#include "platform/mfc/resources.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovfile/zovfile.h"
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"
#include "zovui/msgbox.h"
#include "uitext.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

// Passes the settings straight on to the library. It serves as the store unless
// ZovWinSetAppOptStore has supplied another.
class LibraryStore : public IAppOptStore {
public:
    void SetLangId(const WString& id) override { ZovSetLangId(id.c_str()); }
    void ShowLangNote() override {
        AppMsgBox(FormatUIString(ZovWinStringIndex(u"STR_STATIC_LANGNOTE"), kZovWinTitle), APP_MB_INFO);
    }
    void SetLogOption(const tagZOVLOGOPT& option) override { ZovSetLogOption(option); }
    void SetUpdateInterval(DWORD days) override { ZovSetUpdateInterval(days); }
    void SetComprFileType(UINT type, const WString& list) override {
        ZovSetComprFileType(type, list.c_str());
    }
};

// Borrowed and not deleted here, so a store that is set has to outlive its use. Null selects the
// library store.
IAppOptStore* g_store = nullptr;

// The position of a group links its parts: group g has tree item g, Page(g), template
// IDD_APPOPT_PAGE + g and icon 326 + g. Reordering the names alone would put titles on the wrong
// pages.
constexpr const char16_t* kGroups[4] = {u"STR_APPOPT_LANG", u"STR_APPOPT_LOG", u"STR_APPOPT_UPDATE",
                                        u"STR_APPOPT_TYPE"};
// The position is also the type number given to ZovGetComprFileType and the row in the list of
// types.
constexpr const char16_t* kTypes[5] = {u"STR_FTYPE_VIDEO", u"STR_FTYPE_AUDIO", u"STR_FTYPE_GRAPH",
                                       u"STR_FTYPE_COMPR", u"STR_FTYPE_OTHER"};

// Fills in the icon, title and note that all four pages share. The note wraps, since its text may
// be longer than one line.
void PageHeader(CZovBaseDlg* page, int group, const char16_t* note) {
    if (auto* icon = dynamic_cast<CStatic*>(page->GetDlgItem(IDC_OPT_ICON)))
        icon->SetIcon(LoadIcon(326 + group), 32);
    const WString title = UIText(kGroups[group]);
    page->SetTitle(IDC_OPT_TITLE, title.c_str());
    if (CWnd* n = page->GetDlgItem(IDC_OPT_NOTE)) {
        n->SetWindowText(UIText(note));
        if (auto* label = dynamic_cast<QLabel*>(n->GetWidget()))
            label->setWordWrap(true);
    }
}

void Label(CWnd* page, UINT id, const char16_t* key) {
    if (CWnd* w = page->GetDlgItem(id))
        w->SetWindowText(UIText(key));
}

bool Checked(CWnd& w) {
    return w.SendMessage(BM_GETCHECK) == 1;
}

}  // namespace

IAppOptStore& ZovWinAppOptStore() {
    static LibraryStore library;
    return g_store ? *g_store : library;
}

void ZovWinSetAppOptStore(IAppOptStore* store) {
    g_store = store;
}

// ---- language

BOOL CAppOptLang::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    PageHeader(this, 0, u"STR_STATIC_LANGOPT");
    Label(this, 1216, u"STR_STATIC_LANGLIST");
    ZovGetLangInfos(m_infos);
    m_list.SubclassDlgItem(1213, this);
    for (size_t i = 0; i < m_infos.size(); ++i) {
        auto* item = new QListWidgetItem(Q(m_infos[i].strName));
        item->setData(Qt::UserRole, int(i));
        m_list.addItem(item);
    }
    // Sorted by display name; the item data ties an entry to its language.
    m_list.sortItems();
    // Connected after filling and sorting, so that these steps do not call OnSelChange before the
    // translators box is attached.
    QObject::connect(&m_list, &QListWidget::currentRowChanged, &m_list, [this] { OnSelChange(); });
    Label(this, 1282, u"STR_STATIC_TRANSLATORS");
    m_translators.SubclassDlgItem(1281, this);
    m_translators.SetReadOnly(TRUE);
    // The configured language comes first; if it is not in the list, the one currently in use is
    // selected.
    if (!SelectLang(ZovGetLangId()))
        SelectLang(ZovGetCurLangId());
    return TRUE;
}

// A control without a parent widget has not been attached to the page yet, so a resize that comes
// before OnInitDialog leaves it alone.
void CAppOptLang::OnSize(UINT, int cx, int) {
    if (m_list.GetWidget()->parentWidget())
        m_list.MoveWindow(10, 100, cx - 20, 140, TRUE);
    if (m_translators.GetWidget()->parentWidget())
        m_translators.MoveWindow(10, 270, cx - 20, 26, TRUE);
}

// Selects the language with this id, ignoring case, and remembers it as the opening one. The form
// later carries both this and the final choice. FALSE means the id is not listed, and the
// selection stays as it was.
BOOL CAppOptLang::SelectLang(const WString& id) {
    for (int i = 0; i < m_list.count(); ++i) {
        const int pos = m_list.item(i)->data(Qt::UserRole).toInt();
        if (pos >= 0 && pos < int(m_infos.size()) &&
            platform::win32::CompareNoCase(m_infos[pos].strLangId, id) == 0) {
            m_list.SetCurSel(i);
            m_strOpening = m_infos[pos].strLangId;
            // Called directly because currentRowChanged is not sent when the row was already the
            // current one.
            OnSelChange();
            return TRUE;
        }
    }
    return FALSE;
}

void CAppOptLang::OnSelChange() {
    const int sel = m_list.GetCurSel();
    if (sel < 0)
        return;
    // Rows are sorted by name, so the row number says nothing about the place in m_infos; the
    // stored position does.
    const int pos = m_list.item(sel)->data(Qt::UserRole).toInt();
    if (pos >= 0 && pos < int(m_infos.size()))
        m_translators.SetWindowText(m_infos[pos].strTranslators);
}

// Gives no value when nothing is selected, which keeps "no choice" apart from an actual language
// id.
std::optional<WString> CAppOptLang::Chosen() const {
    const int sel = m_list.GetCurSel();
    if (sel < 0)
        return std::nullopt;
    const int pos = m_list.item(sel)->data(Qt::UserRole).toInt();
    if (pos < 0 || pos >= int(m_infos.size()))
        return std::nullopt;
    return m_infos[pos].strLangId;
}

// ---- log

BOOL CAppOptLog::OnInitDialog() {
    m_size.SubclassDlgItem(1187, this);
    m_days.SubclassDlgItem(1188, this);
    m_load.SubclassDlgItem(1189, this);
    CZovBaseDlg::OnInitDialog();
    PageHeader(this, 1, u"STR_STATIC_LOGOPT");
    Label(this, 1219, u"STR_STATIC_EXPIRE");
    Label(this, 1218, u"STR_STATIC_FILESIZE");
    Label(this, 1189, u"STR_LOG_LOAD");
    Label(this, 1221, u"STR_STATIC_DAYS");
    tagZOVLOGOPT option{0, 0, 0};
    ZovGetLogOption(option);
    m_size.AddSpin();
    // The size is held to 1 to 512 KB and the age to 1 to 7 days.
    m_size.SetRange(1, 512, int(option.LogSize));
    m_days.AddSpin();
    m_days.SetRange(1, 7, int(option.LogExpire));
    // The box stays hidden: the option is written back as read.
    m_load.SendMessage(BM_SETCHECK, option.LoadLog ? 1 : 0);
    return TRUE;
}

// ---- update

CAppOptUpdate::CAppOptUpdate() : CZovBaseDlg(IDD_APPOPT_PAGE + 2) {
    // Both radio buttons lead to OnRadio, so a click on either one brings the interval box up to
    // date.
    MapCommandRange(1271, 1272, [this](UINT) { OnRadio(); });
}

BOOL CAppOptUpdate::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    PageHeader(this, 2, u"STR_STATIC_UPDATEOPT");
    Label(this, 1274, u"STR_STATIC_AUTO_UPDATE");
    Label(this, 1221, u"STR_STATIC_DAYS");
    m_auto.SubclassDlgItem(1271, this);
    m_auto.SetWindowText(UIText(u"STR_UPDATE_AUTO"));
    m_off.SubclassDlgItem(1272, this);
    m_off.SetWindowText(UIText(u"STR_UPDATE_CLOSE"));
    m_interval.SubclassDlgItem(1273, this);
    m_link.SubclassDlgItem(1275, this);
    m_link.SetWindowText(UIText(u"STR_STATIC_FROM_SITE"));
    m_link.SetURL(kZovWebAddress);
    ZOVURL url{};
    const DWORD interval = ZovGetUpdateOption(url);
    m_interval.AddSpin();
    m_interval.SetRange(1, 30, int(ZovUpdateIntervalShown(interval)));
    // An interval of 0 stands for updates turned off, so the one number sets both radio buttons.
    m_auto.SendMessage(BM_SETCHECK, interval != 0 ? 1 : 0);
    m_off.SendMessage(BM_SETCHECK, interval == 0 ? 1 : 0);
    // Gives the interval box its first enabled state, to match the buttons just set.
    OnRadio();
    return TRUE;
}

void CAppOptUpdate::OnRadio() {
    m_interval.EnableWindow(Checked(m_auto));
}

// ---- file types

CAppOptType::CAppOptType() : CZovBaseDlg(IDD_APPOPT_PAGE + 3) {
    MapCommand(1284, [this] { OnEdit(); });
    MapCommand(1285, [this] { OnDefault(); });
}

BOOL CAppOptType::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    PageHeader(this, 3, u"STR_STATIC_TYPEOPT");
    m_btnDefault.SubclassDlgItem(1285, this);
    m_btnDefault.SetWindowText(UIText(u"STR_DEFAULT"));
    m_btnEdit.SubclassDlgItem(1284, this);
    m_btnEdit.SetWindowText(UIText(u"STR_EDIT"));
    m_list.SubclassDlgItem(1290, this);
    m_list.InsertColumn(0, UIText(u"STR_FILE_TYPE"), 85);
    m_list.InsertColumn(1, UIText(u"STR_EXTNAME"), 180);
    for (UINT t = 0; t < 5; ++t) {
        // Rows are appended in type order, which is why OnEdit, OnDefault and Form can use the row
        // as the type number.
        const int row = m_list.InsertItem(m_list.GetItemCount(), UIText(kTypes[t]), -1);
        if (row >= 0)
            m_list.SetItemText(row, 1, ZovGetComprFileType(t, FALSE));
    }
    // A double click does the same as the Edit button.
    QObject::connect(&m_list, &QTreeWidget::itemDoubleClicked, &m_list, [this] { OnEdit(); });
    return TRUE;
}

void CAppOptType::OnSize(UINT, int cx, int) {
    if (CWnd* note = GetDlgItem(IDC_OPT_NOTE))
        note->MoveWindow(10, 45, cx - 20, 60, TRUE);
    if (m_list.GetWidget()->parentWidget()) {
        m_list.MoveWindow(10, 120, cx - 20, 140, TRUE);
        // The second column takes what is left after the 20 pixel margin and the first column's
        // 85: a width of 400 gives 295. It does not shrink below 180.
        m_list.setColumnWidth(1, std::max(cx - 105, 180));
    }
}

namespace {
// Returns the first selected row, or -1 when there is none.
int SelectedRow(const CReportList& list) {
    for (int i = 0; i < list.GetItemCount(); ++i)
        if (list.topLevelItem(i)->isSelected())
            return i;
    return -1;
}
}  // namespace

// Only the list cell changes here, and only if the edit dialog ends with OK. The new text is
// stored when the options dialog itself is confirmed.
void CAppOptType::OnEdit() {
    const int row = SelectedRow(m_list);
    if (row < 0 || row > 4)
        return;
    CEditExtNameDlg dlg(row);
    dlg.m_strText = m_list.GetItemText(row, 1);
    if (dlg.DoModal() == IDOK)
        m_list.SetItemText(row, 1, dlg.m_strText);
}

// Puts in the list that ZovGetComprFileType returns with its flag set to TRUE, where OnInitDialog
// passes FALSE. Like an edit, it stays in the list control until OK.
void CAppOptType::OnDefault() {
    const int row = SelectedRow(m_list);
    if (row >= 0 && row <= 4)
        m_list.SetItemText(row, 1, ZovGetComprFileType(UINT(row), TRUE));
}

// ---- view

CAppOptView::~CAppOptView() {
    // A page can be missing if OnCreate stopped early, so null is skipped.
    for (int g = 0; g < 4; ++g)
        if (CZovBaseDlg* p = Page(g))
            p->hide();
}

// Returns null for a group outside 0 to 3, and also before OnCreate has made the pages.
CZovBaseDlg* CAppOptView::Page(int group) const {
    switch (group) {
        case 0:
            return m_lang.get();
        case 1:
            return m_log.get();
        case 2:
            return m_update.get();
        case 3:
            return m_type.get();
        default:
            return nullptr;
    }
}

// Returns 0 on success and -1 as soon as the view or one of its pages cannot be created. All four
// pages exist from here on and are merely shown or hidden, so text typed on one survives a switch
// to another.
int CAppOptView::OnCreate(CWnd* parent) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, 59649))
        return -1;
    m_lang = std::make_unique<CAppOptLang>();
    m_log = std::make_unique<CAppOptLog>();
    m_update = std::make_unique<CAppOptUpdate>();
    m_type = std::make_unique<CAppOptType>();
    for (int g = 0; g < 4; ++g)
        if (!Page(g)->Create(IDD_APPOPT_PAGE + g, this))
            return -1;
    for (int g = 0; g < 4; ++g) Page(g)->ShowWindow(SW_HIDE);
    // m_nCurrent has to name the visible page, because ShowPage hides that one before it shows the
    // next.
    m_nCurrent = 0;
    m_lang->ShowWindow(SW_SHOW);
    return 0;
}

void CAppOptView::OnSize(UINT, int cx, int cy) {
    for (int g = 0; g < 4; ++g)
        if (CZovBaseDlg* p = Page(g)) {
            p->MoveWindow(0, 0, cx, cy, TRUE);
            // Called directly with the same size, so that lists and notes on the page stretch to
            // the new width.
            p->OnSize(0, cx, cy);
        }
}

void CAppOptView::ShowPage(int group) {
    // Page returns null for numbers outside 0 to 3, so both the new and the current group are
    // checked before being used.
    if (group < 0 || group >= 4 || m_nCurrent >= 4)
        return;
    Page(m_nCurrent)->ShowWindow(SW_HIDE);
    m_nCurrent = group;
    Page(group)->ShowWindow(SW_SHOW);
    Page(group)->UpdateWindow();
}

// Gathers the state of the controls without changing it. Pages that were not created leave their
// part of the form unset, and numbers are passed on as the text in their boxes.
AppOptForm CAppOptView::Form() const {
    AppOptForm f;
    if (m_lang)
        f.lang = AppOptForm::Lang{m_lang->Chosen(), m_lang->m_strOpening};
    if (m_log)
        f.log = AppOptForm::Log{m_log->m_size.GetWindowText(), m_log->m_days.GetWindowText(),
                                m_log->m_load.SendMessage(BM_GETCHECK) == 1};
    if (m_update)
        f.update = AppOptForm::Update{m_update->m_auto.SendMessage(BM_GETCHECK) == 1,
                                      m_update->m_interval.GetWindowText()};
    if (m_type) {
        std::array<WString, 5> types;
        for (int t = 0; t < 5; ++t) types[t] = m_type->m_list.GetItemText(t, 1);
        f.types = types;
    }
    return f;
}

// ---- dialog

CAppOptDlg::CAppOptDlg(int group) : CZovDialog(IDD_APPOPT), m_nGroup(group) {}

BOOL CAppOptDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(UIText(u"STR_TITLE_OPTION"));
    // The tree is created first; if it fails, the view is not attempted.
    if (!m_tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(), this, IDC_OPT_TREE) || m_view.OnCreate(this) != 0)
        return FALSE;
    // Set only once both parts exist. OnOK saves nothing without it, so a dialog that was only
    // partly built does not overwrite the stored options.
    m_bViews = true;
    m_tree.ModifyStyle(0, TVS_HASLINES | TVS_SHOWSELALWAYS);
    m_tree.SetImageList(&theApp.m_imageList, TVSIL_NORMAL);
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, &m_tree, [this] { OnSelChanged(); });
    for (int g = 0; g < 4; ++g) {
        HTREEITEM item = m_tree.InsertItem(UIText(kGroups[g]), 9 + g, 9 + g);
        // The group number has to be stored before SelectItem, because the selection triggers
        // OnSelChanged, which reads it to choose the page.
        m_tree.SetItemData(item, DWORD_PTR(g));
        if (g == m_nGroup)
            m_tree.SelectItem(item);
    }
    CRect pos;
    GetClientPos(pos);
    pos.DeflateRect(6, 6);
    const int left = 180;
    m_tree.MoveWindow(pos.left, pos.top, left, pos.Height(), TRUE);
    // The view gets what the tree and a gap of 4 leave over: a client area 588 wide gives it 404.
    m_view.MoveWindow(pos.left + left + 4, pos.top, pos.Width() - left - 4, pos.Height(), TRUE);
    m_view.OnSize(0, pos.Width() - left - 4, pos.Height());
    return TRUE;
}

void CAppOptDlg::OnSelChanged() {
    if (HTREEITEM item = m_tree.GetSelectedItem())
        m_view.ShowPage(int(m_tree.GetItemData(item)));
}

void CAppOptDlg::OnOK() {
    // The controls are read before the base class closes the dialog.
    if (m_bViews)
        ZovSaveAppOptions(m_view.Form(), ZovWinAppOptStore());
    CZovDialog::OnOK();
}

// ---- extension list

CEditExtNameDlg::CEditExtNameDlg(int type) : CZovDialog(IDD_EDITEXT), m_nType(type) {
    // The OK button follows the text as it is edited, by the verdict of ZovExtListOkEnabled.
    MapUpdateCommandUI(IDOK, [this](CCmdUI* ui) { ui->Enable(ZovExtListOkEnabled(m_edit.GetWindowText())); });
}

BOOL CEditExtNameDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    // The clamp keeps the index within the five type names, whatever number the dialog was given.
    SetWindowText(UIText(kTypes[std::clamp(m_nType, 0, 4)]));
    if (CWnd* note = GetDlgItem(1261)) {
        note->SetWindowText(UIText(u"STR_STATIC_EXTNAME"));
        if (auto* label = dynamic_cast<QLabel*>(note->GetWidget()))
            label->setWordWrap(true);
    }
    m_edit.SubclassDlgItem(1262, this);
    m_edit.SetWindowText(m_strText);
    return TRUE;
}

void CEditExtNameDlg::OnOK() {
    // m_strText works both ways: the caller sets it before DoModal and reads the trimmed list back
    // after IDOK. Cancel leaves it as it was.
    m_strText = ZovTrimExtList(m_edit.GetWindowText());
    CZovDialog::OnOK();
}

// ---- templates

void ZovWinRegisterAppOptTemplates() {
    // The templates are registered once; later calls return at once.
    static bool done = false;
    if (done)
        return;
    done = true;
    using I = DLGITEM;
    DLGTEMPLATE dlg{IDD_APPOPT, 600, 470, WS_POPUP | WS_SYSMENU, {}};
    dlg.items = {I{IDOK, CtlKind::DefButton, 396, 430, 90, 26, u"OK"},
                 I{IDCANCEL, CtlKind::Button, 494, 430, 90, 26, u"Cancel"}};
    RegisterDialogTemplate(kZovWinModule, dlg);

    // Makes the part common to the option pages. The note has to stay the third item, as the file
    // type page below changes its height by position.
    auto page = [](int group) {
        DLGTEMPLATE t{UINT(IDD_APPOPT_PAGE + group), 370, 380, WS_CHILD, {}};
        t.items = {I{IDC_OPT_ICON, CtlKind::Icon, 8, 8, 32, 32, u""},
                   I{IDC_OPT_TITLE, CtlKind::Static, 54, 14, 300, 24, u""},
                   I{IDC_OPT_NOTE, CtlKind::Static, 10, 48, 346, 32, u""}};
        return t;
    };
    DLGTEMPLATE lang = page(0);
    lang.items.insert(
        lang.items.end(),
        {I{1216, CtlKind::Static, 10, 80, 340, 18, u""}, I{1213, CtlKind::ListBox, 10, 100, 346, 140, u""},
         I{1282, CtlKind::Static, 10, 250, 340, 18, u""}, I{1281, CtlKind::Edit, 10, 270, 346, 26, u""}});
    DLGTEMPLATE log = page(1);
    log.items.insert(
        log.items.end(),
        {I{1218, CtlKind::Static, 10, 112, 110, 20, u""}, I{1187, CtlKind::Edit, 124, 110, 70, 24, u""},
         I{1220, CtlKind::Static, 202, 112, 40, 20, u"(KB)"}, I{1219, CtlKind::Static, 10, 152, 110, 20, u""},
         I{1188, CtlKind::Edit, 124, 150, 70, 24, u""}, I{1221, CtlKind::Static, 202, 152, 60, 20, u""},
         I{1189, CtlKind::CheckBox, 10, 290, 300, 20, u"", 0, true}});
    DLGTEMPLATE update = page(2);
    // WS_GROUP on the first radio button starts the group, and the second one belongs to it
    // because it has no such mark. Control 1221 also occurs in the log template; an id need be
    // unique only within its own page.
    update.items.insert(
        update.items.end(),
        {I{1271, CtlKind::Radio, 18, 116, 320, 20, u"", WS_GROUP},
         I{1274, CtlKind::Static, 38, 148, 130, 20, u""}, I{1273, CtlKind::Edit, 172, 144, 60, 24, u""},
         I{1221, CtlKind::Static, 240, 148, 60, 20, u""}, I{1272, CtlKind::Radio, 18, 190, 320, 20, u""},
         I{1275, CtlKind::Static, 38, 222, 300, 20, u""}});
    DLGTEMPLATE type = page(3);
    // The taller note ends at 48 + 60 = 108, just above the list, which starts at 120.
    type.items[2].cy = 60;
    type.items.insert(type.items.end(), {I{1290, CtlKind::ListCtrl, 10, 120, 346, 140, u""},
                                         I{1285, CtlKind::Button, 10, 272, 84, 26, u""},
                                         I{1284, CtlKind::Button, 100, 272, 84, 26, u""}});
    for (const DLGTEMPLATE* t : {&lang, &log, &update, &type}) RegisterDialogTemplate(kZovWinModule, *t);

    DLGTEMPLATE ext{IDD_EDITEXT, 380, 200, WS_POPUP | WS_SYSMENU, {}};
    ext.items = {I{1261, CtlKind::Static, 20, 48, 340, 36, u""}, I{1262, CtlKind::Edit, 20, 92, 340, 24, u""},
                 I{IDOK, CtlKind::DefButton, 186, 160, 84, 26, u"OK"},
                 I{IDCANCEL, CtlKind::Button, 276, 160, 84, 26, u"Cancel"}};
    RegisterDialogTemplate(kZovWinModule, ext);
}
