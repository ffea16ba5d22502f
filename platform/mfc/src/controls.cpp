/*
 * Gives Qt widgets the ids, style bits and messages of dialog controls, and moves data between
 * them and a dialog's variables. Qt signals become NotifyParent() calls, which send WM_COMMAND to
 * the parent; button and progress messages that nobody mapped are answered in DefWindowProc from
 * the control's own state. CreateTemplateControl builds a control from a dialog item, and
 * DDX_Control can then put a program's own window in its place. The other DDX functions copy from
 * control to variable when m_bSaveAndValidate is set, and from variable to control otherwise.
 */
#include "platform/mfc/controls.h"
#include "platform/mfc/tree.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>
#include <QTextCursor>

#include <algorithm>

namespace platform::mfc {

// ---- CStatic

CStatic::CStatic() {
    // Without this QLabel guesses the format, and text that looks like markup would be rendered as
    // rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// The low five bits hold one kind number rather than separate flags, so they are masked and
// compared as a whole. SS_CENTERIMAGE is a flag of its own and decides the vertical placement
// only.
void CStatic::ApplyAlignment() {
    Qt::Alignment a = Qt::AlignTop;
    const DWORD kind = m_dwStyle & 0x1F;
    if (kind == SS_CENTER)
        a = Qt::AlignHCenter;
    else if (kind == SS_RIGHT)
        a = Qt::AlignRight;
    else
        a = Qt::AlignLeft;
    a |= (m_dwStyle & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
    setAlignment(a);
}

// The template's style bits are known only once the window has taken the placeholder's place, so
// the alignment set in the constructor is replaced here.
void CStatic::PreSubclassWindow() {
    ApplyAlignment();
}

BOOL CStatic::Create(WStringView text, DWORD style, const CRect& rect, CWnd* parent, UINT id) {
    CreateChild(style, rect, parent, id);
    SetWindowText(text);
    ApplyAlignment();
    return TRUE;
}

// A QLabel shows either a pixmap or text, so this replaces the label's text.
void CStatic::SetIcon(const QIcon& icon, int size) {
    setPixmap(icon.pixmap(size, size));
}

// ---- CButton

CButton::CButton() {
    // Inside a QDialog push buttons are auto-default, and Enter would press whichever one has the
    // focus.
    setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    // The check state lives in m_check, not in Qt's checkable state. It is changed before the
    // parent is notified, so a BN_CLICKED handler that asks for it gets the new value. A plain
    // BS_CHECKBOX does not toggle itself; its owner must call SetCheck.
    QObject::connect(this, &QPushButton::clicked, [this] {
        const UINT kind = GetButtonStyle();
        if (kind == BS_AUTOCHECKBOX)
            SetCheck(m_check ? 0 : 1);
        else if (kind == BS_AUTORADIOBUTTON && !m_check) {
            // A checked radio button ignores further clicks, so the group never loses its choice
            // this way. With A checked in a group A, B, C, a click on B checks B, then the walk
            // clears C and A and stops when it is back at B. Members of other kinds are passed
            // over.
            SetCheck(1);
            if (CWnd* p = GetParent()) {
                for (CWnd* o = p->GetNextDlgGroupItem(this); o && o != this; o = p->GetNextDlgGroupItem(o)) {
                    auto* b = dynamic_cast<CButton*>(o);
                    if (b && b->GetButtonStyle() == BS_AUTORADIOBUTTON)
                        b->SetCheck(0);
                }
            }
        }
        NotifyParent(BN_CLICKED);
    });
}

BOOL CButton::Create(WStringView text, DWORD style, const CRect& rect, CWnd* parent, UINT id) {
    CreateChild(style, rect, parent, id);
    SetWindowText(text);
    return TRUE;
}

// Sends no notification, so a parent's BN_CLICKED handler may call it without being called again.
// OnPaint draws m_check, hence the update().
void CButton::SetCheck(int check) {
    if (m_check != check) {
        m_check = check;
        update();
    }
}

// Only the type bits are exchanged; the rest of the style, such as WS_GROUP, must survive because
// the radio group walk depends on it.
void CButton::SetButtonStyle(UINT style, BOOL redraw) {
    m_dwStyle = (m_dwStyle & ~BS_TYPEMASK) | (style & BS_TYPEMASK);
    if (redraw)
        update();
}

// DDX_Check and DDX_Radio read and set buttons through these messages, so the returned value must
// stay the raw check state.
LRESULT CButton::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_GETCHECK:
            return m_check;
        case BM_SETCHECK:
            SetCheck(int(wParam));
            return 0;
        case BM_SETSTYLE:
            SetButtonStyle(UINT(wParam), BOOL(lParam));
            return 0;
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

// Push buttons are left to Qt: Default() makes paintEvent call the base class afterwards. That
// return comes before the QPainter is created, since a widget may have only one active painter at
// a time. Check boxes, radio buttons and group boxes are drawn here, as QPushButton would paint
// them as push buttons.
void CButton::OnPaint() {
    const UINT kind = GetButtonStyle();
    const bool check =
        kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_3STATE || kind == BS_AUTO3STATE;
    const bool radio = kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON;
    if (!check && !radio && kind != BS_GROUPBOX) {
        Default();
        return;
    }
    QPainter p(this);
    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.text = text();
    opt.state |=
        m_check == 1 ? QStyle::State_On : (m_check == 2 ? QStyle::State_NoChange : QStyle::State_Off);
    if (isDown())
        opt.state |= QStyle::State_Sunken;
    if (kind == BS_GROUPBOX) {
        p.setPen(palette().color(QPalette::Mid));
        // The frame starts 6 pixels down so that the caption sits across its top line. The line
        // behind the caption is painted over first: a 40 pixel wide text clears 44 pixels from x =
        // 6, which leaves 2 on either side of the text drawn at x = 8.
        p.drawRect(rect().adjusted(0, 6, -1, -1));
        p.setPen(palette().color(QPalette::WindowText));
        p.fillRect(QRect(6, 0, fontMetrics().horizontalAdvance(text()) + 4, fontMetrics().height()),
                   palette().color(QPalette::Window));
        p.drawText(QPoint(8, fontMetrics().ascent()), text());
        return;
    }
    style()->drawControl(check ? QStyle::CE_CheckBox : QStyle::CE_RadioButton, &opt, &p, this);
}

// ---- CEdit

CEdit::CEdit() {
    // textChanged also fires for changes made by code, so ReplaceSel() notifies the parent just as
    // typing does.
    QObject::connect(this, &QLineEdit::textChanged, [this] { NotifyParent(EN_CHANGE); });
}

void CEdit::PreSubclassWindow() {
    if (m_dwStyle & ES_READONLY)
        setReadOnly(true);
}

void CEdit::SetSel(int start, int end) {
    if (start == -1 || (start == 0 && end == -1 && false)) {
        deselect();
        return;
    }
    // A negative end selects to the end of the text. Qt wants a length, not an end position: in a
    // text of 10 characters, start 3 and end -1 become setSelection(3, 7).
    if (end < 0)
        end = int(text().size());
    setSelection(start, end - start);
}

void CEdit::ReplaceSel(WStringView t) {
    insert(Q(t));
}

// ---- CComboBox

CComboBox::CComboBox() {
    // Also fires when SetCurSel() changes the index, so a CBN_SELCHANGE handler must cope with
    // changes made by code.
    QObject::connect(this, &QComboBox::currentIndexChanged, [this] { NotifyParent(CBN_SELCHANGE); });
}

int CComboBox::AddString(WStringView s) {
    addItem(Q(s));
    return count() - 1;
}

// An index outside the list, -1 included, appends. The position really used is returned.
int CComboBox::InsertString(int index, WStringView s) {
    if (index < 0 || index > count())
        index = count();
    insertItem(index, Q(s));
    return index;
}

// Returns the number of strings left, or -1 for a bad index.
int CComboBox::DeleteString(int index) {
    if (index < 0 || index >= count())
        return -1;
    removeItem(index);
    return count();
}

// -1 is accepted as "no selection". Any other index outside the list also clears the selection,
// and both cases return -1.
int CComboBox::SetCurSel(int index) {
    if (index < -1 || index >= count()) {
        setCurrentIndex(-1);
        return -1;
    }
    setCurrentIndex(index);
    return index;
}

WString CComboBox::GetLBText(int index) const {
    return FromQ(itemText(index));
}

int CComboBox::SetItemData(int index, DWORD_PTR data) {
    if (index < 0 || index >= count())
        return -1;
    setItemData(index, QVariant::fromValue<qulonglong>(data), Qt::UserRole);
    return 0;
}

// An item without data, or an index outside the list, yields an invalid QVariant and so 0; a
// caller cannot tell that from a stored 0.
DWORD_PTR CComboBox::GetItemData(int index) const {
    return DWORD_PTR(itemData(index, Qt::UserRole).toULongLong());
}

// Only an editable box has text of its own; otherwise the call does nothing and the selection
// stays.
void CComboBox::SetWindowText(WStringView text) {
    if (isEditable())
        setEditText(Q(text));
}

WString CComboBox::GetWindowText() const {
    return FromQ(currentText());
}

// ---- CListBox

CListBox::CListBox() {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The row may be -1 in this signal, when the selection is cleared, so a handler must check the
    // current selection before using it.
    QObject::connect(this, &QListWidget::currentRowChanged, [this] { NotifyParent(LBN_SELCHANGE); });
    QObject::connect(this, &QListWidget::itemDoubleClicked, [this] { NotifyParent(LBN_DBLCLK); });
}

int CListBox::AddString(WStringView s) {
    addItem(Q(s));
    return count() - 1;
}

int CListBox::InsertString(int index, WStringView s) {
    if (index < 0 || index > count())
        index = count();
    insertItem(index, Q(s));
    return index;
}

int CListBox::DeleteString(int index) {
    if (index < 0 || index >= count())
        return -1;
    // takeItem() hands the item over to the caller, so it has to be deleted here.
    delete takeItem(index);
    return count();
}

void CListBox::ResetContent() {
    clear();
}

int CListBox::SetCurSel(int index) {
    if (index < 0 || index >= count()) {
        setCurrentRow(-1);
        return -1;
    }
    setCurrentRow(index);
    return index;
}

WString CListBox::GetText(int index) const {
    const QListWidgetItem* i = item(index);
    // item() is null for an index outside the list, which gives an empty string.
    return i ? FromQ(i->text()) : WString();
}

void CListBox::SetHorizontalExtent(int cx) {
    m_extent = cx;
}

// ---- CProgressCtrl

CProgressCtrl::CProgressCtrl() = default;

// Pulls the position into the new range: at position 80, SetRange(0, 50) leaves 50. std::clamp
// needs its lower bound first, so min and max let a range be given backwards.
void CProgressCtrl::SetRange(int lo, int hi) {
    m_lo = lo;
    m_hi = hi;
    m_pos = std::clamp(m_pos, std::min(lo, hi), std::max(lo, hi));
    update();
}

// Returns the previous position, which is also the answer to PBM_SETPOS.
int CProgressCtrl::SetPos(int pos) {
    const int old = m_pos;
    m_pos = std::clamp(pos, std::min(m_lo, m_hi), std::max(m_lo, m_hi));
    update();
    return old;
}

LRESULT CProgressCtrl::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case PBM_SETPOS:
            return SetPos(int(wParam));
        case PBM_GETPOS:
            return m_pos;
        // Goes through SetPos() so that the sum is clamped: in a range of 0..100, 95 plus 10 gives
        // 100, and 95 is returned.
        case PBM_DELTAPOS:
            return SetPos(m_pos + int(wParam));
        // Both limits come packed as 16-bit words, the lower limit in the low word: 0x00640000
        // means 0..100. PBM_SETRANGE32 passes them whole in wParam and lParam.
        case PBM_SETRANGE: {
            const int old = MAKELPARAM(m_lo, m_hi);
            SetRange(LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam)));
            return old;
        }
        case PBM_SETRANGE32: {
            const int old = MAKELPARAM(m_lo, m_hi);
            SetRange(int(wParam), int(lParam));
            return old;
        }
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

// Default() is not called, so the style draws the bar from m_lo, m_hi and m_pos alone. The
// option's textVisible stays false, so no percentage appears.
void CProgressCtrl::OnPaint() {
    QPainter p(this);
    QStyleOptionProgressBar opt;
    opt.initFrom(this);
    opt.minimum = m_lo;
    opt.maximum = m_hi;
    opt.progress = m_pos;
    style()->drawControl(QStyle::CE_ProgressBar, &opt, &p, this);
}

// ---- CRichEditCtrl

CRichEditCtrl::CRichEditCtrl() {
    setAcceptRichText(false);
}

// A negative start puts the caret at the end with nothing selected. Otherwise the first
// setPosition() places the anchor and the second moves the caret: start 2 and end -1 in a text of
// 10 characters select 2..10. textCursor() returns a copy, so it must be set back.
void CRichEditCtrl::SetSel(int start, int end) {
    QTextCursor c = textCursor();
    const int len = GetTextLength();
    if (start < 0) {
        c.movePosition(QTextCursor::End);
    } else {
        if (end < 0 || end > len)
            end = len;
        c.setPosition(std::min(start, len));
        c.setPosition(end, QTextCursor::KeepAnchor);
    }
    setTextCursor(c);
}

void CRichEditCtrl::ReplaceSel(WStringView text) {
    textCursor().insertText(Q(text));
}

// Moving to the end drops the copy's selection, so the insertion cannot overwrite selected text.
// The caret is left after the new text.
void CRichEditCtrl::AppendText(WStringView text) {
    QTextCursor c = textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(Q(text));
    setTextCursor(c);
}

int CRichEditCtrl::GetTextLength() const {
    return int(toPlainText().size());
}

// ---- data exchange

void DDX_Control(CDataExchange* dx, UINT id, CWnd& control) {
    // Data exchange can run many times for one dialog; a control that already took its place must
    // not be subclassed again.
    if (control.GetParent() == dx->m_pDlgWnd && control.GetDlgCtrlID() == id)
        return;
    control.SubclassDlgItem(id, dx->m_pDlgWnd);
}

void DDX_Text(CDataExchange* dx, UINT id, WString& value) {
    CWnd* c = dx->m_pDlgWnd->GetDlgItem(id);
    if (!c)
        return;
    if (dx->m_bSaveAndValidate)
        value = c->GetWindowText();
    else
        c->SetWindowText(value);
}

void DDX_Text(CDataExchange* dx, UINT id, int& value) {
    CWnd* c = dx->m_pDlgWnd->GetDlgItem(id);
    if (!c)
        return;
    if (dx->m_bSaveAndValidate) {
        bool ok = false;
        // Blanks around the number are allowed: " 42 " gives 42. Empty text or "4x" calls Fail()
        // and leaves value as it was.
        const int v = Q(c->GetWindowText()).trimmed().toInt(&ok);
        if (ok)
            value = v;
        else
            dx->Fail();
    } else {
        c->SetWindowText(FromQ(QString::number(value)));
    }
}

void DDX_Check(CDataExchange* dx, UINT id, int& value) {
    CWnd* c = dx->m_pDlgWnd->GetDlgItem(id);
    if (!c)
        return;
    if (dx->m_bSaveAndValidate)
        value = int(c->SendMessage(BM_GETCHECK));
    else
        c->SendMessage(BM_SETCHECK, WPARAM(value));
}

// The value is a position within the group, and id must name the group's first member. With the
// second of three buttons checked, saving gives 1; with none checked it gives -1. Loading -1
// unchecks them all.
void DDX_Radio(CDataExchange* dx, UINT id, int& value) {
    CWnd* first = dx->m_pDlgWnd->GetDlgItem(id);
    if (!first)
        return;
    std::vector<CWnd*> group{first};
    for (CWnd* o = dx->m_pDlgWnd->GetNextDlgGroupItem(first); o && o != first;
         o = dx->m_pDlgWnd->GetNextDlgGroupItem(o))
        group.push_back(o);
    if (dx->m_bSaveAndValidate) {
        value = -1;
        for (size_t i = 0; i < group.size(); ++i)
            if (group[i]->SendMessage(BM_GETCHECK) == BST_CHECKED)
                value = int(i);
    } else {
        for (size_t i = 0; i < group.size(); ++i)
            group[i]->SendMessage(BM_SETCHECK, int(i) == value ? BST_CHECKED : BST_UNCHECKED);
    }
}

void DDX_CBIndex(CDataExchange* dx, UINT id, int& value) {
    // The cast gives null both for a missing control and for one of another class; value is then
    // left alone.
    auto* c = dynamic_cast<CComboBox*>(dx->m_pDlgWnd->GetDlgItem(id));
    if (!c)
        return;
    if (dx->m_bSaveAndValidate)
        value = c->GetCurSel();
    else
        c->SetCurSel(value);
}

// The item's kind decides the widget class and, for buttons, the type bits; the other style bits
// pass through unchanged.
CWnd* CreateTemplateControl(const DLGITEM& item, CWnd* parent) {
    CWnd* w = nullptr;
    DWORD style = item.style;
    switch (item.kind) {
        case CtlKind::Static:
        case CtlKind::Icon:
        case CtlKind::Frame:
            w = new CStatic;
            break;
        case CtlKind::Button:
            w = new CButton;
            style = (style & ~BS_TYPEMASK) | ((style & BS_TYPEMASK) ? (style & BS_TYPEMASK) : BS_PUSHBUTTON);
            break;
        case CtlKind::DefButton:
            w = new CButton;
            style = (style & ~BS_TYPEMASK) | BS_DEFPUSHBUTTON;
            break;
        case CtlKind::CheckBox:
            w = new CButton;
            style = (style & ~BS_TYPEMASK) | BS_AUTOCHECKBOX;
            break;
        case CtlKind::Radio:
            w = new CButton;
            style = (style & ~BS_TYPEMASK) | BS_AUTORADIOBUTTON;
            break;
        case CtlKind::GroupBox:
            w = new CButton;
            style = (style & ~BS_TYPEMASK) | BS_GROUPBOX;
            break;
        case CtlKind::Edit:
            w = new CEdit;
            break;
        case CtlKind::ComboBox:
            w = new CComboBox;
            break;
        case CtlKind::ListBox:
            w = new CListBox;
            break;
        case CtlKind::Progress:
            w = new CProgressCtrl;
            break;
        case CtlKind::RichEdit:
            w = new CRichEditCtrl;
            break;
        case CtlKind::Tree:
            w = new CTreeCtrl;
            break;
        // A kind not listed still gets a window, so its id can be found and its place is kept.
        default:
            w = new CStatic;
            break;
    }
    // Visibility comes from the item's hidden flag. The item stores a size, while CRect wants
    // edges: x = 10 and cx = 50 give right = 60.
    w->CreateChild(style | (item.hidden ? 0 : WS_VISIBLE),
                   CRect(item.x, item.y, item.x + item.cx, item.y + item.cy), parent, item.id);
    if (!item.text.empty())
        w->SetWindowText(item.text);
    return w;
}

}  // namespace platform::mfc
