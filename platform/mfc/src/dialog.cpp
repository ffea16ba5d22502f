/*
 * Builds dialogs from registered templates and runs them modally or modelessly on top of QDialog.
 * Create and DoModal share CreateFromTemplate, which must succeed before OnInitDialog moves data
 * into the controls. Escape, accept and close requests become WM_COMMAND clicks that OnCommand
 * passes to OnOK or OnCancel, and those two finish through EndDialog.
 */
#include "platform/mfc/dialog.h"

#include <QKeyEvent>

namespace platform::mfc {

namespace {
QPointer<QWidget> g_mainWnd;
CWnd* g_mainCWnd = nullptr;
}  // namespace

void SetMainWnd(CWnd* wnd) {
    g_mainCWnd = wnd;
    g_mainWnd = wnd ? wnd->GetWidget() : nullptr;
}

CWnd* GetMainWnd() {
    // The QPointer turns null when Qt destroys the widget, so a dead window yields null instead of
    // the stale g_mainCWnd.
    return g_mainWnd ? g_mainCWnd : nullptr;
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {
    m_dwStyle = WS_POPUP | WS_SYSMENU;
}

CDialog::~CDialog() = default;

// A repeated call returns at once and keeps the existing controls. OnCreate runs after parent and
// size are set but before the controls exist, and -1 from it stops the build with m_bCreated still
// false.
BOOL CDialog::CreateFromTemplate(CWnd* parent, bool child) {
    if (m_bCreated)
        return TRUE;
    const DLGTEMPLATE* t = FindDialogTemplate(m_nIDTemplate);
    if (!t)
        return FALSE;
    InstallIdleHook();
    // EndDialog tests WS_CHILD later, so this bit has to match how the widget is parented below.
    m_dwStyle = child ? ((t->style & ~WS_POPUP) | WS_CHILD) : t->style;
    if (child) {
        setParent(parent ? parent->GetWidget() : nullptr, Qt::Widget);
    } else {
        QWidget* owner = parent ? parent->GetWidget() : (GetMainWnd() ? GetMainWnd()->GetWidget() : nullptr);
        Qt::WindowFlags f = Qt::Dialog;
        if (!(t->style & WS_CAPTION))
            f |= Qt::FramelessWindowHint;
        setParent(owner ? owner->window() : nullptr, f);
    }
    resize(t->cx, t->cy);
    if (OnCreate() == -1)
        return FALSE;
    for (const DLGITEM& item : t->items) CreateTemplateControl(item, this);
    m_bCreated = true;
    return TRUE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDTemplate = templateId;
    m_pParentWnd = parent;
    if (!CreateFromTemplate(parent, parent != nullptr))
        return FALSE;
    OnInitDialog();
    if (m_dwStyle & WS_VISIBLE)
        show();
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    if (!CreateFromTemplate(m_pParentWnd, false))
        return IDCANCEL;
    m_bModal = true;
    // -1 means no result yet. If OnInitDialog already calls EndDialog, the value changes and exec
    // is skipped.
    m_nModalResult = -1;
    setModal(true);
    OnInitDialog();
    if (m_nModalResult == -1)
        exec();
    m_bModal = false;
    return m_nModalResult;
}

int CDialog::OnCreate() {
    return 0;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CDialog::OnOK() {
    // A failed data exchange keeps the dialog open.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

// A modal dialog leaves exec through done, a modeless popup is just hidden, and a child form stays
// visible with only its result stored.
void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    if (m_bModal)
        QDialog::done(result);
    else if (!(m_dwStyle & WS_CHILD))
        hide();
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CWnd::OnCommand(wParam, lParam))
        return TRUE;
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    switch (LOWORD(wParam)) {
        case IDOK:
            OnOK();
            return TRUE;
        case IDCANCEL:
            OnCancel();
            return TRUE;
        default:
            return FALSE;
    }
}

void CDialog::OnClose() {
    SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void CDialog::keyPressEvent(QKeyEvent* e) {
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        QDialog::keyPressEvent(e);
        return;
    }
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // A focused push button takes Enter itself; otherwise it is the dialog's IDOK.
            auto* focus = dynamic_cast<CButton*>(CWnd::FromWidget(focusWidget()));
            if (focus && focus->GetParent() == this && focus->GetButtonStyle() <= BS_DEFPUSHBUTTON) {
                focus->click();
                return;
            }
            SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return;
        }
        case Qt::Key_Escape:
            SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        default:
            QDialog::keyPressEvent(e);
    }
}

void CDialog::reject() {
    // The window system's close: IDCANCEL, which a dialog may refuse.
    if (!CanClose())
        return;
    SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

// Goes through IDOK instead of closing directly, so the UpdateData check in OnOK can still keep
// the dialog open.
void CDialog::accept() {
    SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

}  // namespace platform::mfc
