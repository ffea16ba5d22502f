/*
 * Provides the wizard pages that ask for backup mode, options, exclusions, and restore place and
 * mode, with the texts and dialog templates they share. A page's constructor registers the
 * templates, OnInitDialog ties members to the template's controls by number and fills in texts and
 * defaults, and OnWizardNext reads the controls and passes them to a function such as
 * ZovBakModeNext. The answers go to g_bakOpt or to the data of the wizard. The option page holds a
 * CBakOptView whose five sub-pages exist side by side with one visible, and are read together on
 * Next.
 */
#include "optpages.h"

#include <QLabel>
#include <QLineEdit>

#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovpub2/apputil.h"
#include "zovwin/splitsize.h"
#include "zovwin/strtable.h"
#include "zovwin/workstate.h"

using namespace platform::mfc;

namespace {

int Key(WStringView key) {
    return ZovWinStringIndex(key);
}
WString S(WStringView key) {
    return ZovUIText(key);
}

// A control missing from the template is skipped without a word. Labels get word wrap, since a
// long text would otherwise be cut at the control's edge.
void SetText(CWnd* page, UINT id, const WString& text) {
    if (CWnd* w = page->GetDlgItem(id)) {
        w->SetWindowText(text);
        if (auto* l = dynamic_cast<QLabel*>(w->GetWidget()))
            l->setWordWrap(true);
    }
}

// The member is bound to the template's control first, and the text then goes through it.
// IsChecked and SetChecked on a member depend on this having been done.
void Subclass(CWnd& control, UINT id, CWnd* parent, const WString& text) {
    control.SubclassDlgItem(id, parent);
    control.SetWindowText(text);
}

IPrompter& Ui() {
    return ZovPagePrompter();
}

void SetHeader(CZovPage& page, WStringView title, WStringView subtitle) {
    ZovSetPageHeader(page, title, subtitle);
}

int WorkType() {
    return ZovWinState().workType;
}

DLGITEM Item(UINT id, CtlKind kind, int x, int y, int cx, int cy, DWORD style = 0, bool hidden = false) {
    return {id, kind, x, y, cx, cy, u"", style, hidden};
}

// The head shared by the option sub-pages. The text starts at 45, so a height of 56 ends it at 101
// and the page's own controls can begin below, as the compression choices do at 110.
DLGTEMPLATE SubPage(UINT id, int textHeight) {
    DLGTEMPLATE t{id, 360, 345, WS_CHILD, {}};
    t.items = {Item(IDC_OPT_ICON, CtlKind::Icon, 9, 9, 30, 30),
               Item(IDC_OPT_TITLE, CtlKind::Static, 54, 18, 297, 18),
               Item(IDC_OPT_TEXT, CtlKind::Static, 9, 45, 342, textHeight)};
    return t;
}

}  // namespace

IPrompter& ZovPagePrompter() {
    struct Boxes : IPrompter {
        // Dialog kinds: 2 warning, 3 to 5 error, 6 question; answers OK (8) or Cancel (64).
        int MsgBox(const WString& text, int kind, int options) override {
            UINT k = APP_MB_INFO;
            if (kind >= 3 && kind <= 5)
                k = APP_MB_ERROR;
            else if (kind == 2)
                k = APP_MB_WARNING;
            // Checked last, because a box that offers Cancel must be a question whatever its kind:
            // kind 3 with options 72 (8 and 64) is shown as a confirmation, not as an error.
            if (options & 64)
                k = APP_MB_CONFIRM;
            // Callers see just 8 or 64; a box closed in some way other than OK counts as Cancel,
            // even when only OK was offered.
            return AppMsgBox(text, k) == IDOK ? 8 : 64;
        }
        bool PromptList(const WString& text, const std::vector<WString>& items) override {
            return CGuiPrompter().PromptList(text, items);
        }
    };
    static Boxes boxes;
    return boxes;
}

WString ZovUIText(WStringView key) {
    return GetUIString(ZovWinStringIndex(key));
}

void ZovSetPageHeader(CZovPage& page, WStringView title, WStringView subtitle) {
    page.m_psp.pszHeaderTitle = ZovUIText(title);
    page.m_psp.pszHeaderSubTitle = ZovUIText(subtitle);
}

void ZovPlacePanes(CWnd* left, CWnd* info, int cx, int cy) {
    // Either pane may be null or not yet created as a child. The info pane begins 8 past the left
    // one and keeps 4 free at the right: a width of 560 gives it 328, ending at 556.
    if (left && left->GetWidget()->parentWidget())
        left->MoveWindow(0, 0, 220, cy);
    if (info && info->GetWidget()->parentWidget())
        info->MoveWindow(228, 6, std::max(cx - 232, 0), std::max(cy - 12, 0));
}

bool IsChecked(CWnd& button) {
    return button.SendMessage(BM_GETCHECK) == 1;
}

void SetChecked(CWnd& button, bool on) {
    button.SendMessage(BM_SETCHECK, on ? 1 : 0);
}

void ZovWinRegisterFileTemplates() {
    static bool done = false;
    if (done)
        return;
    // The common templates go in first, so that a template registered below under the same number
    // takes the place of a common one.
    ZovWinRegisterTemplates();
    done = true;
    const int W = 560;

    DLGTEMPLATE mode{IDD_BAKMODE, W, 300, WS_CHILD, {}};
    // The overwrite box 1190 starts hidden; CBakModePage shows it on request. WS_GROUP on the
    // first radio button opens the group within which the choices exclude each other.
    mode.items = {Item(1209, CtlKind::Static, 18, 2, 530, 30),
                  Item(1049, CtlKind::Radio, 18, 34, 300, 18, WS_GROUP),
                  Item(1210, CtlKind::Static, 36, 52, 510, 18),
                  Item(1190, CtlKind::CheckBox, 36, 70, 300, 18, 0, true),
                  Item(1050, CtlKind::Radio, 18, 90, 300, 18),
                  Item(1211, CtlKind::Static, 36, 108, 522, 86),
                  Item(1051, CtlKind::Radio, 18, 194, 300, 18),
                  Item(1212, CtlKind::Static, 36, 212, 522, 88)};
    RegisterDialogTemplate(kZovWinModule, mode);

    DLGTEMPLATE compress = SubPage(IDD_OPT_COMPRESS, 56);
    // Choices are 68 apart with their notes 20 below: 110, 178 and 246 for the buttons, 130, 198
    // and 266 for the notes. The numbers 1094 to 1096 and 1224 to 1226 follow i, which
    // CBakOptCompress relies on.
    for (int i = 0; i < 3; ++i) {
        compress.items.push_back(
            Item(1094 + i, CtlKind::Radio, 18, 110 + 68 * i, 240, 18, i == 0 ? WS_GROUP : 0));
        compress.items.push_back(Item(1224 + i, CtlKind::Static, 36, 130 + 68 * i, 310, 42));
    }
    RegisterDialogTemplate(kZovWinModule, compress);

    DLGTEMPLATE split = SubPage(IDD_OPT_SPLIT, 56);
    split.items.push_back(Item(1098, CtlKind::Radio, 18, 112, 200, 18, WS_GROUP));
    split.items.push_back(Item(1228, CtlKind::Static, 36, 135, 310, 42));
    split.items.push_back(Item(1099, CtlKind::Radio, 18, 190, 200, 18));
    split.items.push_back(Item(1100, CtlKind::ComboBox, 36, 214, 200, 24));
    split.items.push_back(Item(1229, CtlKind::Static, 36, 250, 310, 42));
    RegisterDialogTemplate(kZovWinModule, split);

    DLGTEMPLATE comment = SubPage(IDD_OPT_COMMENT, 30);
    comment.items.push_back(Item(1119, CtlKind::RichEdit, 9, 85, 342, 250));
    RegisterDialogTemplate(kZovWinModule, comment);

    DLGTEMPLATE email = SubPage(IDD_OPT_EMAIL, 40);
    const UINT labels[] = {1311, 1312, 1299, 1300, 1313};
    // The order of the labels is the order of the rows: they sit at 104, 133, 162, 191 and 220,
    // each 4 below the top of its input field.
    for (int i = 0; i < 5; ++i)
        email.items.push_back(Item(labels[i], CtlKind::Static, 9, 104 + 29 * i, 105, 18));
    email.items.push_back(Item(1303, CtlKind::Edit, 117, 100, 225, 22));
    email.items.push_back(Item(1304, CtlKind::Edit, 117, 129, 150, 22));
    email.items.push_back({1320, CtlKind::Static, 270, 131, 8, 18, u":"});
    email.items.push_back(Item(1306, CtlKind::Edit, 280, 129, 62, 22, ES_NUMBER));
    email.items.push_back(Item(1307, CtlKind::Edit, 117, 158, 225, 22));
    email.items.push_back(Item(1308, CtlKind::Edit, 117, 187, 225, 22));
    email.items.push_back(Item(1305, CtlKind::ComboBox, 117, 216, 225, 24));
    email.items.push_back(Item(1315, CtlKind::Button, 117, 256, 130, 24, WS_DISABLED));
    RegisterDialogTemplate(kZovWinModule, email);

    DLGTEMPLATE addition = SubPage(IDD_OPT_ADDITION, 30);
    addition.items.push_back(Item(1314, CtlKind::CheckBox, 9, 86, 342, 18));
    RegisterDialogTemplate(kZovWinModule, addition);

    DLGTEMPLATE common{IDD_PAGE_COMMON, W, 300, WS_CHILD, {}};
    RegisterDialogTemplate(kZovWinModule, common);

    DLGTEMPLATE test{IDD_TESTMAIL, 336, 130, WS_POPUP | WS_SYSMENU, {}};
    test.items = {Item(1316, CtlKind::Static, 24, 48, 290, 26),
                  {IDCANCEL, CtlKind::Button, 240, 96, 75, 21, u"Cancel"}};
    RegisterDialogTemplate(kZovWinModule, test);

    DLGTEMPLATE exclude{IDD_EXCLUDE, W, 300, WS_CHILD, {}};
    exclude.items = {
        Item(1294, CtlKind::Static, 18, 10, 520, 36),   Item(1289, CtlKind::CheckBox, 18, 56, 400, 18),
        Item(1288, CtlKind::CheckBox, 18, 86, 400, 18), Item(1287, CtlKind::CheckBox, 18, 116, 460, 18),
        Item(1293, CtlKind::Edit, 36, 142, 400, 22),    Item(1261, CtlKind::Static, 36, 172, 480, 36)};
    RegisterDialogTemplate(kZovWinModule, exclude);

    DLGTEMPLATE dest{IDD_RESDEST, W, 300, WS_CHILD, {}};
    dest.items = {Item(1204, CtlKind::Static, 18, 10, 520, 20),
                  Item(1144, CtlKind::Radio, 18, 44, 300, 18, WS_GROUP),
                  Item(1202, CtlKind::Static, 36, 66, 500, 50), Item(1145, CtlKind::Radio, 18, 130, 300, 18),
                  Item(1203, CtlKind::Static, 36, 152, 500, 50)};
    RegisterDialogTemplate(kZovWinModule, dest);

    DLGTEMPLATE resmode{IDD_RESMODE, W, 300, WS_CHILD, {}};
    resmode.items = {Item(1205, CtlKind::Static, 18, 10, 520, 36)};
    for (int i = 0; i < 3; ++i) {
        resmode.items.push_back(
            Item(1129 + i, CtlKind::Radio, 18, 56 + 78 * i, 400, 18, i == 0 ? WS_GROUP : 0));
        resmode.items.push_back(Item(1206 + i, CtlKind::Static, 36, 78 + 78 * i, 500, 46));
    }
    RegisterDialogTemplate(kZovWinModule, resmode);
}

// ---- Backup mode page

CBakModePage::CBakModePage(int showOverwrite) : CZovPage(IDD_BAKMODE), m_nShowOverwrite(showOverwrite) {
    ZovWinRegisterFileTemplates();
    SetHeader(*this, u"STR_BAKMODE_TITLE", u"STR_BAKMODE_SUBTITLE");
    MapCommandRange(1049, 1051, [this](UINT) { OnModeClicked(); });
}

BOOL CBakModePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    Subclass(m_radio[0], 1049, this, S(u"STR_BACK_TYPE_FULL"));
    SetText(this, 1210, S(u"STR_FULL_BACK_DESCRIP"));
    Subclass(m_radio[1], 1050, this, S(u"STR_BACK_TYPE_INCR"));
    SetText(this, 1211, S(u"STR_INCRE_BACK_DESCRIP"));
    Subclass(m_radio[2], 1051, this, S(u"STR_BACK_TYPE_DIFF"));
    SetText(this, 1212, S(u"STR_DIFF_BACK_DESCRIP"));
    SetChecked(m_radio[0], true);
    Subclass(m_chkOverwrite, 1190, this, S(u"STR_OVERWRITE_CHECK"));
    SetText(this, 1209, S(u"STR_BACK_MODE_PROMPT"));
    m_chkOverwrite.ShowWindow(m_nShowOverwrite > 0 ? SW_SHOW : SW_HIDE);
    SetChecked(m_chkOverwrite, true);
    return TRUE;
}

void CBakModePage::OnModeClicked() {
    // Overwriting is offered for a full backup alone, the first button.
    m_chkOverwrite.EnableWindow(IsChecked(m_radio[0]));
}

LRESULT CBakModePage::OnWizardNext() {
    int mode = -1;
    // The loop stops at the first ticked button, giving 0 for full, 1 for incremental and 2 for
    // differential; -1 goes on when none is ticked.
    for (int i = 0; i < 3 && mode < 0; ++i)
        if (IsChecked(m_radio[i]))
            mode = i;
    const LRESULT r = ZovBakModeNext(WorkType(), IsChecked(m_chkOverwrite), mode, g_bakOpt);
    // A zero answer lets the base class turn the page; another value is returned as the page's own
    // answer.
    return r == 0 ? CZovPage::OnWizardNext() : r;
}

// ---- Option sub-pages

BOOL CBakOptSubPage::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    // The icon number is found by offset from the template number, so icons and option templates
    // must be numbered in the same order: the split page, one after compression, gets the icon one
    // after the compression icon.
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_OPT_ICON)))
        icon->SetIcon(LoadIcon(zovui::IDI_OPT_COMPRESS + (GetTemplateId() - IDD_OPT_COMPRESS)), 32);
    return TRUE;
}

void CBakOptSubPage::OnSize(UINT type, int cx, int cy) {
    CZovBaseDlg::OnSize(type, cx, cy);
    if (CWnd* t = GetDlgItem(IDC_OPT_TEXT))
        t->MoveWindow(9, 45, std::max(cx - 18, 250), 56);
}

BOOL CBakOptCompress::OnInitDialog() {
    CBakOptSubPage::OnInitDialog();
    SetTitle(IDC_OPT_TITLE, S(u"STR_BAKOPT_COMPR").c_str());
    SetText(this, IDC_OPT_TEXT, S(u"STR_STATIC_COMPR"));
    for (int i = 0; i < 3; ++i) {
        // Three names are followed by three notes in the string table, hence the extra 3: choice 1
        // takes its name from offset 1 and its note from offset 4.
        Subclass(m_radio[i], 1094 + i, this, GetUIString(STR_IDX_COMPR_NONE + i));
        SetText(this, 1224 + i, GetUIString(STR_IDX_COMPR_NONE + 3 + i));
    }
    SetChecked(m_radio[1], true);
    return TRUE;
}

BYTE CBakOptCompress::GetCompression() {
    for (int i = 0; i < 3; ++i)
        if (IsChecked(m_radio[i]))
            return BYTE(i);
    return 1;
}

BOOL CBakOptSplit::OnInitDialog() {
    CBakOptSubPage::OnInitDialog();
    SetTitle(IDC_OPT_TITLE, S(u"STR_BAKOPT_SPLIT").c_str());
    SetText(this, IDC_OPT_TEXT, S(u"STR_STATIC_SPLIT"));
    m_combo.SubclassDlgItem(1100, this);
    m_combo.setEditable(true);
    for (const WString& s :
         {WString(u"256MB"), WString(u"2GB"), S(u"STR_SIZE_650MB"), S(u"STR_SIZE_700MB"), S(u"STR_SIZE_4GB")})
        m_combo.AddString(s);
    if (QLineEdit* e = m_combo.lineEdit())
        e->setMaxLength(32);
    // Selection and text are both emptied, so no preset size looks as if it had been chosen.
    m_combo.SetCurSel(-1);
    m_combo.SetWindowText(u"");
    Subclass(m_radioAuto, 1098, this, S(u"STR_SPLIT_AUTO"));
    SetText(this, 1228, FormatUIString(Key(u"STR_STATIC_AUTO"), kZovWinTitle));
    Subclass(m_radioFixed, 1099, this, S(u"STR_SPLIT_FIXED"));
    SetText(this, 1229, S(u"STR_STATIC_FIXED"));
    SetChecked(m_radioAuto, true);
    MapCommandRange(1098, 1099, [this](UINT) { OnRadio(); });
    // Called once by hand so that the size box starts disabled under the automatic choice.
    OnRadio();
    return TRUE;
}

void CBakOptSplit::OnRadio() {
    m_combo.EnableWindow(IsChecked(m_radioFixed));
}

// The result says whether splitting is automatic, not whether the size is good. On TRUE size is
// left as the caller set it; on FALSE it holds the parsed text, still to be checked, as
// ShowOptPage does with ZovCheckSplitSize.
BOOL CBakOptSplit::GetSplitSize(ULONGLONG& size) {
    if (IsChecked(m_radioAuto))
        return TRUE;
    size = ZovParseSplitSize(m_combo.GetWindowText());
    return FALSE;
}

BOOL CBakOptComment::OnInitDialog() {
    CBakOptSubPage::OnInitDialog();
    SetTitle(IDC_OPT_TITLE, S(u"STR_BAKOPT_COMMENT").c_str());
    SetText(this, IDC_OPT_TEXT, S(u"STR_STATIC_COMMENT"));
    m_edit.SubclassDlgItem(1119, this);
    m_edit.setAcceptRichText(false);
    QObject::connect(&m_edit, &QTextEdit::textChanged, [this] {
        const QString t = m_edit.toPlainText();
        // setPlainText fires textChanged again, but the text is then exactly at the limit and this
        // test stops the recursion. It also sends the cursor to the start, so the cursor is moved
        // to the end afterwards.
        if (t.size() > int(ZOV_MAX_COMMENT)) {
            m_edit.setPlainText(t.left(int(ZOV_MAX_COMMENT)));
            m_edit.moveCursor(QTextCursor::End);
        }
    });
    return TRUE;
}

WString CBakOptComment::GetComment() {
    return m_edit.toPlainText().toStdU16String();
}

BOOL CBakOptEmail::OnInitDialog() {
    CBakOptSubPage::OnInitDialog();
    SetTitle(IDC_OPT_TITLE, S(u"STR_BAKOPT_EMAIL").c_str());
    SetText(this, IDC_OPT_TEXT, S(u"STR_STATIC_EMAIL"));
    SetText(this, 1311, S(u"STR_STATIC_MAIL_ADDR"));
    SetText(this, 1312, S(u"STR_STATIC_MAIL_SERVER"));
    SetText(this, 1299, S(u"STR_ACCOUNT"));
    SetText(this, 1300, S(u"STR_PASSWORD"));
    SetText(this, 1313, S(u"STR_STATIC_MAIL_ENCRYPT"));
    const std::pair<CFlatEdit*, UINT> edits[] = {
        {&m_address, 1303}, {&m_server, 1304}, {&m_account, 1307}, {&m_password, 1308}};
    for (auto [e, id] : edits) {
        e->SubclassDlgItem(id, this);
        e->LimitText(259);
    }
    // The password is never shown.
    m_password.setEchoMode(QLineEdit::Password);
    m_port.SubclassDlgItem(1306, this);
    m_port.AddSpin();
    m_port.SetRange(1, 65535, 25);
    m_security.SubclassDlgItem(1305, this);
    for (const char16_t* k : {u"STR_MAIL_ENCRYPT_NONE", u"STR_MAIL_ENCRYPT_SSL", u"STR_MAIL_ENCRYPT_TLS"})
        m_security.AddString(S(k));
    m_security.SetCurSel(0);
    Subclass(m_btnTest, 1315, this, S(u"STR_SEND_TEST_MAIL"));
    m_btnTest.EnableWindow(FALSE);
    MapCommand(1315, [this] { OnSendTestMail(); });
    for (CFlatEdit* e : {&m_address, &m_server})
        QObject::connect(e, &QLineEdit::textChanged, [this] { OnChange(); });
    return TRUE;
}

void CBakOptEmail::OnChange() {
    // In WinPE the test button keeps the disabled state from OnInitDialog.
    if (theApp.m_bWinPE)
        return;
    m_btnTest.EnableWindow(ZovTestMailEnabled(m_address.GetWindowText(), m_server.GetWindowText(), false));
}

MailForm CBakOptEmail::GetForm() {
    MailForm f;
    f.address = m_address.GetWindowText();
    f.server = m_server.GetWindowText();
    f.port = m_port.GetValue();
    f.account = m_account.GetWindowText();
    f.password = m_password.GetWindowText();
    // The position in the list is the value: 0 for none, 1 for SSL, 2 for TLS, so the order of the
    // AddString calls in OnInitDialog matters.
    f.security = m_security.GetCurSel();
    return f;
}

void CBakOptEmail::GetMailMsg(MAILMSG& mail) {
    ZovMailFromForm(GetForm(), mail);
}

void CBakOptEmail::OnSendTestMail() {
    CTestMailDlg dlg;
    GetMailMsg(dlg.m_mail);
    // m_runTest, when set, replaces the dialog and has to answer with the same codes: 1009 for
    // failure, IDOK for success. Another result, such as IDCANCEL, brings no message.
    const int r = m_runTest ? m_runTest(dlg.m_mail) : int(dlg.DoModal());
    if (r == 1009)
        AppMsgBox(S(u"STR_TEST_MAIL_FAIL"), APP_MB_ERROR);
    else if (r == IDOK)
        AppMsgBox(S(u"STR_TEST_MAIL_SUCCESS"), APP_MB_INFO);
}

BOOL CBakOptAddition::OnInitDialog() {
    CBakOptSubPage::OnInitDialog();
    SetTitle(IDC_OPT_TITLE, S(u"STR_BAKOPT_ADDITION").c_str());
    SetText(this, IDC_OPT_TEXT, S(u"STR_STATIC_ADDITION"));
    Subclass(m_chkValidate, 1314, this, S(u"STR_VALID_AFTER_BAK"));
    return TRUE;
}

// ---- Option view and page

CBakOptSubPage* CBakOptView::Page(int category) {
    // The order here is tied to other places: category i is also the offset of the template
    // number, of the list text and of the tree image, and ShowOptPage takes 1 to be the split
    // page.
    CBakOptSubPage* pages[] = {&m_compress, &m_split, &m_comment, &m_email, &m_addition};
    return category >= 0 && category < 5 ? pages[category] : nullptr;
}

BOOL CBakOptView::CreateView(CWnd* parent, const CRect& rect) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, IDC_OPT_TREE + 1))
        return FALSE;
    // All five are created at once, so their input survives switching and SaveOptions can read a
    // page the user never opened.
    for (int i = 0; i < 5; ++i) {
        if (!Page(i)->Create(IDD_OPT_COMPRESS + i, this))
            return FALSE;
        Page(i)->ShowWindow(i == 0 ? SW_SHOW : SW_HIDE);
    }
    m_nShown = 0;
    return TRUE;
}

void CBakOptView::OnSize(UINT type, int cx, int cy) {
    CGenericWnd::OnSize(type, cx, cy);
    for (int i = 0; i < 5; ++i) Page(i)->MoveWindow(0, 0, cx, cy);
}

BOOL CBakOptView::ShowOptPage(bool disk, int category) {
    if (category >= 5 || m_nShown >= 5 || category < 0)
        return FALSE;
    // The split page can be left only with a size that ZovCheckSplitSize accepts or with the
    // automatic choice. On refusal nothing has changed yet, so the page stays visible.
    if (m_nShown == 1) {
        ULONGLONG size = 0;
        if (!m_split.GetSplitSize(size) && !ZovCheckSplitSize(Ui(), disk, size))
            return FALSE;
    }
    Page(m_nShown)->ShowWindow(SW_HIDE);
    m_nShown = category;
    Page(category)->ShowWindow(SW_SHOW);
    Page(category)->UpdateWindow();
    return TRUE;
}

BOOL CBakOptView::SaveOptions(bool disk) {
    OptionForm f;
    ULONGLONG size = 0;
    // Only the automatic flag is wanted from this call. The size goes on as typed text in
    // splitText, and a refusal from ZovSaveOptions keeps CBakOptPage on the page.
    f.autoSplit = m_split.GetSplitSize(size);
    f.splitText = m_split.m_combo.GetWindowText();
    f.compression = m_compress.GetCompression();
    f.comment = m_comment.GetComment();
    f.mail = m_email.GetForm();
    f.validate = IsChecked(m_addition.m_chkValidate);
    return ZovSaveOptions(Ui(), disk, f, ZovWinState().archiveFolder, g_bakOpt);
}

CBakOptPage::CBakOptPage() : CZovPage(IDD_PAGE_COMMON) {
    ZovWinRegisterFileTemplates();
    SetHeader(*this, u"STR_BAKOPT_TITLE", u"STR_BAKOPT_SUBTITLE");
}

BOOL CBakOptPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    CRect r;
    GetClientRect(&r);
    if (!m_tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 200, r.Height()), this, IDC_OPT_TREE))
        return FALSE;
    if (!m_view.CreateView(this, CRect(202, 0, r.Width(), r.Height())))
        return FALSE;
    m_tree.SetImageList(&theApp.m_imageList, TVSIL_NORMAL);
    for (int i = 0; i < 5; ++i) {
        HTREEITEM item = m_tree.InsertItem(GetUIString(STR_IDX_BAKOPT_COMPR + i), 13 + i, 13 + i);
        m_tree.SetItemData(item, DWORD_PTR(i));
        // Selected before the signal is connected, so this does not run ShowOptPage; CreateView
        // has already made page 0 visible.
        if (i == 0)
            m_tree.SelectItem(item);
    }
    // A refused switch puts the selection back on the shown group.
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged,
                     [this](QTreeWidgetItem* now, QTreeWidgetItem* before) {
                         if (m_bReverting || !now)
                             return;
                         const int category = int(m_tree.GetItemData(now));
                         if (!m_view.ShowOptPage(WorkType() == ZOV_WT_BAKDISK, category)) {
                             // Selecting the old item fires currentItemChanged again. Without the
                             // flag ShowOptPage would run a second time and repeat the refused
                             // size check.
                             m_bReverting = true;
                             m_tree.SelectItem(before);
                             m_bReverting = false;
                         }
                     });
    return TRUE;
}

void CBakOptPage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    if (m_tree.GetWidget()->parentWidget()) {
        m_tree.MoveWindow(0, 0, 200, cy);
        m_view.MoveWindow(202, 0, std::max(cx - 202, 0), cy);
    }
}

LRESULT CBakOptPage::OnWizardNext() {
    const int work = WorkType();
    // Options are saved only for the two backup work types; under another one the page refuses to
    // move on.
    if ((work != ZOV_WT_BAKDISK && work != ZOV_WT_BAKFILE) ||
        !m_view.SaveOptions(work == ZOV_WT_BAKDISK))
        return -1;
    return CZovPage::OnWizardNext();
}

// ---- Test mail dialog

CTestMailDlg::CTestMailDlg() : CZovDialog(IDD_TESTMAIL, nullptr, TRUE) {
    ZovWinRegisterFileTemplates();
}

CTestMailDlg::~CTestMailDlg() {
    KillTimer(1);
}

BOOL CTestMailDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(S(u"STR_SEND_TEST_MAIL"));
    SetText(this, 1316, S(u"STR_STATIC_TEST_MAIL"));
    // The mail is sent by a separate process, so a start that succeeds without a valid process
    // counts as failure as well. The dialog then ends with 1009 before a timer is set.
    m_hasProcess = ZovSendMail(m_mail, nullptr, &m_process) && m_process.IsValid();
    if (!m_hasProcess) {
        EndDialog(1009);
        return TRUE;
    }
    // Polling once a second instead of waiting keeps the dialog able to take Cancel.
    SetTimer(1, 1000);
    return TRUE;
}

void CTestMailDlg::OnTimer(UINT_PTR id) {
    if (id != 1)
        return;
    if (!m_hasProcess) {
        EndDialog(1009);
        return;
    }
    DWORD code = platform::win32::kProcessStillActive;
    // A failed query is treated like a running process: the next tick asks again. Once the process
    // has ended, code 0 becomes IDOK and another code 1009, the pair that OnSendTestMail tells
    // apart.
    if (!m_process.GetExitCode(&code) || code == platform::win32::kProcessStillActive)
        return;
    KillTimer(1);
    EndDialog(code == 0 ? IDOK : 1009);
}

void CTestMailDlg::OnCancel() {
    // The sender is ended with the dialog; otherwise the mail could still go out after Cancel.
    if (m_hasProcess)
        m_process.Kill(2);
    KillTimer(1);
    CZovDialog::OnCancel();
}

// ---- Exclusion page

CExcludePage::CExcludePage() : CZovPage(IDD_EXCLUDE) {
    ZovWinRegisterFileTemplates();
    SetHeader(*this, u"STR_EXCLUDE_TITLE", u"STR_EXCLUDE_SUBTITLE");
}

BOOL CExcludePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    SetText(this, 1294, S(u"STR_STATIC_EXCLUDE"));
    Subclass(m_chkHidden, 1289, this, S(u"STR_EXCLUDE_HIDEFILE"));
    Subclass(m_chkSystem, 1288, this, S(u"STR_EXCLUDE_SYSFILE"));
    Subclass(m_chkType, 1287, this, S(u"STR_EXCLUDE_FILETYPE"));
    m_edit.SubclassDlgItem(1293, this);
    m_edit.SetWindowText(u"tmp.bak.zir");
    SetText(this, 1261, S(u"STR_STATIC_EXTNAME"));
    return TRUE;
}

LRESULT CExcludePage::OnWizardNext() {
    auto* data = GetWizard() ? static_cast<FILE_BACKUP_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    // Used when there is no wizard data, because the call below needs an object to pass. In that
    // case the work type goes as -1, not as the real one.
    FILE_BACKUP_WIZARD_DATA unused;
    const LRESULT r = ZovExcludeNext(data ? WorkType() : -1, IsChecked(m_chkHidden), IsChecked(m_chkSystem),
                                     IsChecked(m_chkType), m_edit.GetWindowText(), data ? *data : unused);
    return r == 0 ? CZovPage::OnWizardNext() : r;
}

// ---- Restore destination and mode pages

CResDestPage::CResDestPage() : CZovPage(IDD_RESDEST) {
    ZovWinRegisterFileTemplates();
    SetHeader(*this, u"STR_RESDEST_TITLE", u"STR_RESDEST_SUBTITLE");
}

BOOL CResDestPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    Subclass(m_radioOrigin, 1144, this, S(u"STR_LOCATION_ORIGIN"));
    Subclass(m_radioNew, 1145, this, S(u"STR_LOCATION_NEW"));
    SetChecked(m_radioNew, true);
    SetText(this, 1204, S(u"STR_STATIC_RESDEST"));
    SetText(this, 1202, S(u"STR_STATIC_ORIGIN"));
    SetText(this, 1203, S(u"STR_STATIC_NEWLOC"));
    return TRUE;
}

BOOL CResDestPage::OnSetActive() {
    // Asked on each activation, since the user can go back and choose another archive of a
    // different kind.
    const bool origin = ZovOriginAllowed(ZovWinState().archiveKind);
    m_radioOrigin.EnableWindow(origin);
    // A disk image has no original places: the disabled button never stays ticked.
    if (!origin && IsChecked(m_radioOrigin)) {
        SetChecked(m_radioOrigin, false);
        SetChecked(m_radioNew, true);
    }
    return CZovPage::OnSetActive();
}

LRESULT CResDestPage::OnWizardNext() {
    auto* data = GetWizard() ? static_cast<FILE_RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    // Without wizard data there is nowhere to put the choice, so the page stays.
    if (!data)
        return -1;
    // The answer is returned as it is, without a call to the base class; the same holds for
    // CResModePage.
    return ZovResDestNext(WorkType(), IsChecked(m_radioNew), *data);
}

CResModePage::CResModePage() : CZovPage(IDD_RESMODE) {
    ZovWinRegisterFileTemplates();
    SetHeader(*this, u"STR_RESMODE_TITLE", u"STR_RESMODE_SUBTITLE");
}

BOOL CResModePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    SetText(this, 1205, S(u"STR_STATIC_RESMODE"));
    const char16_t* texts[] = {u"STR_OW_ALWAYS", u"STR_OW_OLDER", u"STR_OW_NONE"};
    const char16_t* notes[] = {u"STR_STATIC_ALWAYS", u"STR_STATIC_OLDER", u"STR_STATIC_NONE"};
    // The order of both arrays is the meaning of the mode in OnWizardNext: 0 always, 1 older, 2
    // none.
    for (int i = 0; i < 3; ++i) {
        Subclass(m_radio[i], 1129 + i, this, S(texts[i]));
        SetText(this, 1206 + i, S(notes[i]));
    }
    SetChecked(m_radio[0], true);
    return TRUE;
}

LRESULT CResModePage::OnWizardNext() {
    auto* data = GetWizard() ? static_cast<FILE_RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    if (!data)
        return -1;
    int mode = -1;
    for (int i = 0; i < 3 && mode < 0; ++i)
        if (IsChecked(m_radio[i]))
            mode = i;
    return ZovResModeNext(WorkType(), mode, *data);
}

LRESULT CResModePage::OnWizardBack() {
    auto* data = GetWizard() ? static_cast<FILE_RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    if (!data)
        return -1;
    return ZovResModeBack(WorkType(), *data);
}
