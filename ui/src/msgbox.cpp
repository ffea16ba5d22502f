/*
 * Builds and runs the modal boxes of the user interface: messages, a list prompt, name entry,
 * About and a backup choice. The templates have to be registered before a dialog opens, because
 * each class picks its template by number and OnInitDialog finds the controls by the ids given
 * there. The free functions enter the GUI thread, hold a resource guard while the dialog runs and
 * hand its result back through a local variable. The About boxes and the backup choice first pass
 * the About title to ZovShowPreInstanceWnd and open nothing if that succeeds.
 */
#include "zovui/msgbox.h"

#include <QApplication>
#include <QStyle>

#include "platform/mfc/resources.h"
#include "platform/win32/error.h"
#include "zovpub/errors.h"
#include "zovpub/util.h"

using namespace platform::mfc;
using platform::win32::Format;

namespace {

// The values 4 and 5 are also results of ZovMsgBox, since the commands hand them to EndDialog;
// changing them changes what callers receive.
constexpr UINT IDC_MSG_ICON = 3110, IDC_MSG_TEXT = 3111, IDC_RETRY = 4, IDC_IGNORE = 5;

DLGITEM Item(UINT id, CtlKind k, int x, int y, int cx, int cy, const char16_t* text = u"", DWORD style = 0,
             bool hidden = false) {
    return DLGITEM{id, k, x, y, cx, cy, text, style, hidden};
}

// Buttons sit in the 40-pixel band at the bottom of the client box.
int BandY(int cy) {
    // The band ends 10 pixels above cy, and a height of 21 is centred in it. Integer division
    // makes the margin 9, so BandY(150) is 150 - 50 + 9 = 109.
    return cy - 8 - 2 - 40 + (40 - 21) / 2;
}

// Serves both as the caption of the About dialogs and as the text given to ZovShowPreInstanceWnd,
// so the two stay equal.
WString AboutTitle() {
    return Format(u"%s %s", kZovProductName, kZovProductVersion);
}

}  // namespace

// The argument of BandY must equal the height given in the same template, or the buttons leave the
// band.
void ZovRegisterDialogTemplates() {
    const WString m(zovui::kResourceModule);
    const DWORD popup = WS_POPUP | WS_SYSMENU;
    // Retry starts hidden because CMsgBoxDlg shows it for one kind of box only.
    RegisterDialogTemplate(m, {101,
                               360,
                               150,
                               popup,
                               {Item(IDC_MSG_ICON, CtlKind::Icon, 24, 50, 32, 32),
                                Item(IDC_MSG_TEXT, CtlKind::Static, 68, 44, 270, 56),
                                Item(IDC_RETRY, CtlKind::Button, 110, BandY(150), 75, 23, u"Retry", 0, true),
                                Item(IDOK, CtlKind::DefButton, 190, BandY(150), 75, 23, u"OK"),
                                Item(IDCANCEL, CtlKind::Button, 270, BandY(150), 75, 23, u"Cancel")}});
    RegisterDialogTemplate(
        m, {102,
            380,
            220,
            popup,
            {Item(1010, CtlKind::Static, 24, 42, 330, 18), Item(1008, CtlKind::Static, 24, 64, 330, 32),
             Item(1021, CtlKind::Static, 24, 102, 60, 16), Item(1004, CtlKind::Static, 84, 102, 200, 16),
             Item(1003, CtlKind::Static, 24, 126, 300, 16),
             Item(IDOK, CtlKind::DefButton, 290, BandY(220), 75, 23, u"OK")}});
    // Unlike 102, this template has no button and no control 1021; CAboutDlg::OnInitDialog tells
    // the two apart by template number.
    RegisterDialogTemplate(
        m, {103,
            380,
            200,
            popup,
            {Item(1010, CtlKind::Static, 24, 42, 330, 18), Item(1008, CtlKind::Static, 24, 64, 330, 32),
             Item(1004, CtlKind::Static, 24, 102, 260, 16), Item(1003, CtlKind::Static, 24, 126, 300, 16)}});
    RegisterDialogTemplate(m, {108,
                               340,
                               170,
                               popup,
                               {Item(1027, CtlKind::Static, 24, 44, 290, 16),
                                Item(1026, CtlKind::Edit, 24, 62, 290, 20, u"", WS_TABSTOP),
                                Item(1028, CtlKind::Static, 24, 88, 290, 16),
                                Item(IDOK, CtlKind::DefButton, 170, BandY(170), 75, 23, u"OK"),
                                Item(IDCANCEL, CtlKind::Button, 250, BandY(170), 75, 23, u"Cancel")}});
    RegisterDialogTemplate(
        m, {109,
            380,
            250,
            popup,
            {Item(1030, CtlKind::Static, 24, 42, 330, 34), Item(1029, CtlKind::ListBox, 24, 80, 330, 110),
             Item(IDOK, CtlKind::DefButton, 210, BandY(250), 75, 23, u"OK"),
             Item(IDCANCEL, CtlKind::Button, 290, BandY(250), 75, 23, u"Cancel")}});
    // Controls 3003 and 3004 have the same rectangle, so showing both at once would draw one over
    // the other.
    RegisterDialogTemplate(
        m, {110,
            440,
            270,
            popup,
            {Item(1033, CtlKind::Static, 24, 44, 220, 16),
             Item(1032, CtlKind::ComboBox, 244, 41, 70, 21, u"", WS_TABSTOP),
             Item(1034, CtlKind::CheckBox, 326, 44, 100, 16), Item(3003, CtlKind::CheckBox, 24, 72, 300, 16),
             Item(3004, CtlKind::Static, 24, 72, 300, 16), Item(1031, CtlKind::Static, 24, 98, 390, 110),
             Item(IDOK, CtlKind::DefButton, 270, BandY(270), 75, 23, u"OK"),
             Item(IDCANCEL, CtlKind::Button, 350, BandY(270), 75, 23, u"Cancel")}});
    RegisterDialogTemplate(
        m, {111,
            420,
            190,
            popup,
            {Item(1038, CtlKind::Static, 24, 44, 370, 32), Item(1036, CtlKind::Progress, 24, 82, 370, 20),
             Item(1037, CtlKind::Static, 24, 110, 370, 16),
             Item(IDCANCEL, CtlKind::Button, 330, BandY(190), 75, 23, u"Cancel")}});
    // WS_GROUP on 3007 starts the radio group, and 3008 joins it by not carrying the style.
    RegisterDialogTemplate(m, {112,
                               420,
                               240,
                               popup,
                               {Item(3006, CtlKind::Static, 24, 42, 370, 70),
                                Item(3007, CtlKind::Radio, 34, 118, 340, 18, u"", WS_GROUP),
                                Item(3008, CtlKind::Radio, 34, 142, 340, 18),
                                Item(IDOK, CtlKind::DefButton, 250, BandY(240), 75, 23, u"OK"),
                                Item(IDCANCEL, CtlKind::Button, 330, BandY(240), 75, 23, u"Cancel")}});
}

// ---- CMsgBoxDlg

CMsgBoxDlg::CMsgBoxDlg(const WCHAR* text, UINT kind, CWnd* parent)
    : CZovDialog(101, parent), m_nKind(kind), m_strText(text ? text : u"") {
    // Both commands close the box with their own id as the result. The ignore command is raised by
    // the OK button once OnInitDialog has renumbered it.
    MapCommand(IDC_RETRY, [this] { EndDialog(IDC_RETRY); });
    MapCommand(IDC_IGNORE, [this] { EndDialog(IDC_IGNORE); });
}

// Fits template 101 to the kind: up to ZOV_MB_INFO only OK remains, ZOV_MB_CONFIRM keeps OK and
// Cancel, and ZOV_MB_RETRY offers Retry, Ignore and Cancel.
BOOL CMsgBoxDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    // The kind later indexes kLook, so a larger value falls back to an information box.
    if (m_nKind > 4)
        m_nKind = ZOV_MB_INFO;
    // A lone OK button takes over the place of Cancel, moving from x 190 to 270 in template terms.
    if (m_nKind <= ZOV_MB_INFO) {
        const CRect cancel = m_btnCancel.GetRectInParent();
        m_btnCancel.ShowWindow(SW_HIDE);
        m_btnOK.MoveWindow(cancel.left, cancel.top, cancel.Width(), cancel.Height());
    }
    if (m_nKind == ZOV_MB_RETRY) {
        m_btnRetry.SubclassDlgItem(IDC_RETRY, this);
        m_btnRetry.SetWindowText(ZovUIString(u"STR_RETRY"));
        m_btnRetry.ShowWindow(SW_SHOW);
        // With the new id the button no longer raises IDOK but the command mapped in the
        // constructor.
        m_btnOK.SetDlgCtrlID(IDC_IGNORE);
        m_btnOK.SetWindowText(ZovUIString(u"STR_IGNORE"));
        // This has to come after the retry test and before the lookup: kLook has entries 0 to 3
        // only, and a retry box borrows the question look.
        m_nKind = ZOV_MB_CONFIRM;
    }
    static const struct {
        const char16_t* title;
        QStyle::StandardPixmap icon;
    } kLook[] = {{u"STR_ERROR", QStyle::SP_MessageBoxCritical},
                 {u"STR_WARN", QStyle::SP_MessageBoxWarning},
                 {u"STR_INFO", QStyle::SP_MessageBoxInformation},
                 {u"STR_CONFIRM", QStyle::SP_MessageBoxQuestion}};
    SetWindowText(ZovUIString(kLook[m_nKind].title));
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_MSG_ICON)))
        icon->SetIcon(style()->standardIcon(kLook[m_nKind].icon), 32);
    if (CWnd* t = GetDlgItem(IDC_MSG_TEXT))
        t->SetWindowText(m_strText);
    return TRUE;
}

// Null text counts as empty. For ZOV_MB_LASTERROR the message of the saved error code goes on a
// new line below the text, and the box becomes an error box.
UINT ZovMsgBox(const WCHAR* text, UINT kind, CWnd* parent) {
    // The last error must be read before any window call can change it.
    const DWORD lastError = platform::win32::GetLastError();
    WString body = text ? text : u"";
    if (kind == ZOV_MB_LASTERROR) {
        body += Format(u"\r\n%s: %s", ZovUIString(u"STR_ERROR"), ZovFormatMessage(int32_t(lastError)));
        kind = ZOV_MB_ERROR;
    }
    UINT result = ZOV_ID_CANCEL;
    // The lambda writes to locals by reference, so it must have finished before result is read.
    RunOnGuiThread([&] {
        // Declared before the dialog so that it is destroyed after it.
        CZovResourceGuard guard;
        CMsgBoxDlg dlg(body.c_str(), kind, parent);
        result = UINT(dlg.DoModal());
    });
    return result;
}

// ---- CPromptDlg

CPromptDlg::CPromptDlg(const WCHAR* text, const std::vector<WString>& items)
    : CZovDialog(109), m_strText(text ? text : u""), m_items(items) {}

BOOL CPromptDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(ZovUIString(u"STR_WARN"));
    if (CWnd* t = GetDlgItem(1030))
        t->SetWindowText(m_strText);
    // The list member must be attached to its control before strings are added.
    m_list.SubclassDlgItem(1029, this);
    for (const WString& s : m_items) m_list.AddString(s);
    return TRUE;
}

// Gives TRUE for OK alone; each other way of closing the dialog gives FALSE.
BOOL ZovPromptDlg(const WCHAR* text, const std::vector<WString>& items) {
    BOOL ok = FALSE;
    RunOnGuiThread([&] {
        CZovResourceGuard guard;
        CPromptDlg dlg(text, items);
        ok = dlg.DoModal() == IDOK;
    });
    return ok;
}

// ---- CGetNameDlg

CGetNameDlg::CGetNameDlg(const WCHAR* title, const WString& name)
    : CZovDialog(108), m_strTitle(title ? title : u""), m_strName(name) {
    // OK follows the trimmed text, so a name made of spaces leaves it disabled.
    MapUpdateCommandUI(IDOK, [this](CCmdUI* ui) { ui->Enable(!m_edit.text().trimmed().isEmpty()); });
}

BOOL CGetNameDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(m_strTitle);
    if (CWnd* c = GetDlgItem(1027))
        c->SetWindowText(ZovUIString(u"STR_STATIC_NAME"));
    if (CWnd* c = GetDlgItem(1028))
        c->SetWindowText(ZovUIString(u"STR_STATIC_ENTRY_NAME"));
    m_edit.SubclassDlgItem(1026, this);
    m_edit.LimitText(260);
    m_edit.SetWindowText(m_strName);
    m_edit.setFocus();
    return TRUE;
}

// Checks for an empty name again, so the dialog stays open even if this runs while the button is
// disabled. Outer spaces are dropped from the stored name.
void CGetNameDlg::OnOK() {
    const WString name = FromQ(m_edit.text().trimmed());
    if (name.empty())
        return;
    m_strName = name;
    EndDialog(IDOK);
}

// The name goes in as the initial text and comes out changed only after OK, so cancelling leaves
// the caller's string as it was.
BOOL ZovGetNameDlg(const WCHAR* title, WString& name) {
    BOOL ok = FALSE;
    RunOnGuiThread([&] {
        CZovResourceGuard guard;
        CGetNameDlg dlg(title, name);
        if (dlg.DoModal() == IDOK) {
            name = dlg.m_strName;
            ok = TRUE;
        }
    });
    return ok;
}

// ---- About boxes

CAboutDlg::CAboutDlg(UINT templateId) : CZovDialog(templateId) {}

BOOL CAboutDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    const WString title = AboutTitle();
    SetWindowText(title);
    if (CWnd* c = GetDlgItem(1010))
        c->SetWindowText(title);
    if (CWnd* c = GetDlgItem(1008))
        c->SetWindowText(g_zovUIStrings[1].text);
    const WString build = ZovEncryptBuildNum();
    // Template 102 has a label control beside the number. In 103 control 1004 has to hold both, so
    // they are joined into one string.
    if (GetTemplateId() == 102) {
        if (CWnd* c = GetDlgItem(1021))
            c->SetWindowText(ZovUIString(u"STR_BUILD_NUM"));
        if (CWnd* c = GetDlgItem(1004))
            c->SetWindowText(build);
    } else if (CWnd* c = GetDlgItem(1004)) {
        c->SetWindowText(Format(u"%s %s", ZovUIString(u"STR_BUILD_NUM"), build));
    }
    m_link.SubclassDlgItem(1003, this);
    m_link.SetURL(kZovWebAddress);
    m_link.SetWindowText(kZovWebAddress);
    m_link.PositionWindow();
    return TRUE;
}

namespace {
// The id selects the class: 102 opens CAboutDlg, and any other value opens CAbout2Dlg.
void RunAbout(UINT templateId) {
    RunOnGuiThread([&] {
        if (ZovShowPreInstanceWnd(AboutTitle().c_str()))
            return;
        CZovResourceGuard guard;
        if (templateId == 102) {
            CAboutDlg dlg;
            dlg.DoModal();
        } else {
            CAbout2Dlg dlg;
            dlg.DoModal();
        }
    });
}
}  // namespace

void ZovAbout() {
    RunAbout(102);
}

void ZovAbout2() {
    RunAbout(103);
}

// ---- CBakSelectDlg

CBakSelectDlg::CBakSelectDlg() : CZovDialog(112) {}

BOOL CBakSelectDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(ZovUIString(u"STR_TITLE_BAKSEL"));
    // The translated text is itself the format string, so each translation must fit exactly this
    // one string argument.
    if (CWnd* c = GetDlgItem(3006))
        c->SetWindowText(Format(ZovUIString(u"STR_STATIC_BAKSEL"), kZovProductName));
    m_radioNo.SubclassDlgItem(3007, this);
    m_radioYes.SubclassDlgItem(3008, this);
    m_radioNo.SetWindowText(ZovUIString(u"STR_TITLE_NOKYVFIX"));
    m_radioYes.SetWindowText(ZovUIString(u"STR_TITLE_YESKYVFIX"));
    // No is preselected, so pressing OK straight away gives the caller the same answer as Cancel.
    m_radioNo.SendMessage(BM_SETCHECK, 1);
    return TRUE;
}

// The No choice ends with IDCANCEL, so IDOK means that Yes was picked and confirmed.
void CBakSelectDlg::OnOK() {
    m_bAll = m_radioYes.SendMessage(BM_GETCHECK) == 1;
    EndDialog(m_bAll ? IDOK : IDCANCEL);
}

// Returns TRUE only when Yes is confirmed with OK. No, Cancel and a window found by the About
// title all give FALSE, and the caller cannot tell them apart.
BOOL ZovBackupSelDlg() {
    BOOL all = FALSE;
    RunOnGuiThread([&] {
        // Only this program's own About box counts.
        if (ZovShowPreInstanceWnd(AboutTitle().c_str()))
            return;
        CZovResourceGuard guard;
        CBakSelectDlg dlg;
        all = dlg.DoModal() == IDOK && dlg.m_bAll;
    });
    return all;
}
