/*
 * Implements the owner-drawn buttons, check and radio boxes and the hyperlink label used in the
 * skinned windows. Mouse and enable events change a few state flags and request a repaint, and the
 * paint handlers turn those flags into a skin entry, a bitmap frame or a colour. Most classes
 * learn that the pointer has left through TrackMouseLeave, while CFlatBtn polls the cursor with a
 * timer. Check and radio boxes keep their own checked flag, which BM_SETCHECK and BM_GETCHECK
 * reach from outside.
 */
#include "zovui/buttons.h"

#include <QCursor>
#include <QDesktopServices>
#include <QUrl>

#include "platform/mfc/resources.h"

using namespace platform::mfc;
using zovui::GetSysColor;

namespace {

// Centres by the measured size: a 31 pixel text in a rectangle from 0 to 75 starts at 37 - 15 =
// 22. Two spare pixels on the right and DT_NOCLIP keep the last glyph whole; a text wider than the
// button runs over both sides.
void DrawCentredText(CDC& dc, const CRect& r, WStringView text, bool grey) {
    const CSize ext = dc.GetTextExtent(text);
    CRect t(r.CenterPoint().x - ext.cx / 2, (r.top + r.bottom) / 2 - ext.cy / 2, 0, 0);
    t.right = t.left + ext.cx + 2;
    t.bottom = t.top + ext.cy;
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(grey ? GetSysColor(zovui::COLOR_GRAYTEXT) : RGB(0, 0, 0));
    dc.DrawText(text, &t, DT_LEFT | DT_SINGLELINE | DT_NOCLIP);
}

}  // namespace

// ---- CZovBtn

CZovBtn::CZovBtn() {
    setFocusPolicy(Qt::StrongFocus);
}

// Position and width stay as laid out, but the height is forced to the skin's height.
void CZovBtn::PreSubclassWindow() {
    SetButtonStyle(BS_OWNERDRAW, FALSE);
    const CRect r = GetRectInParent();
    MoveWindow(r.left, r.top, r.Width(), zovui::kBtnHeight);
}

LRESULT CZovBtn::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == BM_SETSTYLE) {
        // The default-button handling must not undo the owner drawing.
        SetButtonStyle(BS_OWNERDRAW, BOOL(lParam));
        return 0;
    }
    return CButton::DefWindowProc(message, wParam, lParam);
}

// The order is a priority: a disabled button shows as disabled even if it is still marked hot, and
// pressed wins over hot. The result indexes kBtnSkin and selects the brush, so the numbers must
// match that table.
int CZovBtn::SkinState() const {
    if (!isEnabled())
        return 3;
    if (isDown())
        return 2;
    if (m_bHot)
        return 1;
    return 0;
}

void CZovBtn::OnPaint() {
    // If the style was switched away from owner drawing, the standard button painting takes over.
    if (GetButtonStyle() != BS_OWNERDRAW) {
        CButton::OnPaint();
        return;
    }
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.SelectFont(font());
    DrawItem(&dc, r, SkinState());
}

void CZovBtn::DrawItem(CDC* dc, const CRect& rect, int state) {
    const zovui::BtnSkin& s = zovui::kBtnSkin[state];
    CRect r = rect;
    dc->SelectPen(CPen(PS_SOLID, 1, s.outer));
    dc->SelectBrush(CBrush::Null());
    dc->RoundRect(r, CPoint(6, 6));
    r.DeflateRect(1, 1);
    dc->SelectPen(CPen(PS_SOLID, 1, s.inner));
    dc->SelectBrush(ZovBtnSkinBrush(state));
    // Aligns the brush pattern with the inner rectangle, so the fill does not depend on where the
    // rectangle lies. The origin is put back afterwards for later drawing.
    dc->SetBrushOrg(r.left, r.top + 1);
    dc->RoundRect(r, CPoint(6, 6));
    dc->SetBrushOrg(0, 0);
    DrawCentredText(*dc, r, GetWindowText(), state == 3);
}

void CZovBtn::OnMouseMove(UINT flags, CPoint point) {
    if (!m_bHot) {
        // The button becomes hot only if leave tracking could be started, as nothing else would
        // reset the flag. After a failure the next mouse move tries again.
        m_bHot = TrackMouseLeave();
        update();
    }
    CButton::OnMouseMove(flags, point);
}

void CZovBtn::OnMouseLeave() {
    m_bHot = false;
    update();
}

// ---- CBmpBtn

CBmpBtn::CBmpBtn() {
    setFocusPolicy(Qt::NoFocus);
}

// The bitmap is loaded first, so a failed load returns FALSE without creating a window.
BOOL CBmpBtn::Create(UINT bitmapId, const CRect& rect, CWnd* parent, UINT id) {
    m_bitmap = LoadBitmap(bitmapId);
    if (m_bitmap.isNull())
        return FALSE;
    CreateChild(WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, rect, parent, id);
    return TRUE;
}

// A failed load leaves the current picture in place.
BOOL CBmpBtn::SetBtn(UINT bitmapId) {
    QPixmap p = LoadBitmap(bitmapId);
    if (p.isNull())
        return FALSE;
    m_bitmap = p;
    update();
    return TRUE;
}

void CBmpBtn::PreSubclassWindow() {
    SetButtonStyle(BS_OWNERDRAW, FALSE);
}

int CBmpBtn::FrameIndex() const {
    if (!isEnabled())
        return 3;
    if (isDown())
        return 2;
    if (m_bHot)
        return 1;
    return 0;
}

void CBmpBtn::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    // The bitmap holds the frames side by side in the order normal, hot, pressed, disabled, each
    // as wide as the control. A 42 pixel button that is pressed copies from x 84, so resizing the
    // control without changing the bitmap would show the wrong part.
    dc.BitBlt(0, 0, r.Width(), r.Height(), m_bitmap, FrameIndex() * r.Width(), 0);
}

void CBmpBtn::OnMouseMove(UINT flags, CPoint point) {
    if (!m_bHot) {
        m_bHot = TrackMouseLeave();
        update();
    }
    CButton::OnMouseMove(flags, point);
}

void CBmpBtn::OnMouseLeave() {
    m_bHot = false;
    update();
}

// ---- CCmdBtn

CCmdBtn::CCmdBtn() = default;

// The window is created before the icon is loaded, so FALSE here means a missing icon and not a
// missing control.
BOOL CCmdBtn::Create(UINT iconId, const WCHAR* note, const CRect& rect, CWnd* parent, UINT id) {
    CreateChild(WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, rect, parent, id);
    m_icon = LoadIcon(iconId);
    if (note)
        m_note = note;
    return !m_icon.isNull();
}

BOOL CCmdBtn::SetBtn(UINT iconId, const WCHAR* note) {
    QIcon icon = LoadIcon(iconId);
    if (icon.isNull())
        return FALSE;
    m_icon = icon;
    // A null note keeps the present one; an empty string clears it.
    if (note)
        m_note = note;
    update();
    return TRUE;
}

void CCmdBtn::PreSubclassWindow() {
    SetButtonStyle(BS_OWNERDRAW, FALSE);
}

void CCmdBtn::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    if (m_bHot) {
        dc.SelectPen(CPen(PS_SOLID, 1, RGB(182, 230, 251)));
        dc.SelectBrush(CBrush(RGB(229, 244, 252)));
        dc.RoundRect(r, CPoint(6, 6));
    } else {
        dc.FillSolidRect(r, RGB(255, 255, 255));
    }
    dc.DrawIcon(6, 6, m_icon, 32, !isEnabled());
    dc.SelectFont(font());
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(isEnabled() ? RGB(0, 0, 0) : GetSysColor(zovui::COLOR_GRAYTEXT));
    CRect t = r;
    t.DeflateRect(5, 5);
    // With the inset of 5 the text starts at x 43, to the right of the 32 pixel icon that ends at
    // 38.
    t.left += 38;
    dc.DrawText(GetWindowText(), &t, DT_LEFT | DT_SINGLELINE | DT_TOP);
    // The note begins one text line below the caption and wraps in the space that is left.
    t.top += dc.GetTextHeight();
    dc.DrawText(m_note, &t, DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL);
}

void CCmdBtn::OnMouseMove(UINT flags, CPoint point) {
    if (!m_bHot) {
        m_bHot = TrackMouseLeave();
        update();
    }
    CButton::OnMouseMove(flags, point);
}

void CCmdBtn::OnMouseLeave() {
    m_bHot = false;
    update();
}

// ---- CFlatBtn

CFlatBtn::CFlatBtn() {
    // The test is kept in a replaceable function. It asks for the global cursor position because
    // OnTimer has no mouse event to take a point from.
    m_cursorInside = [this] { return rect().contains(mapFromGlobal(QCursor::pos())); };
}

// Leaves a pressed icon set earlier in place; only the overload with two icons replaces it.
void CFlatBtn::SetIcon(const QIcon& icon, CSize size) {
    m_icon = icon;
    m_iconSize = size;
    update();
}

void CFlatBtn::SetIcon(const QIcon& icon, const QIcon& pressed, CSize size) {
    m_iconPressed = pressed;
    SetIcon(icon, size);
}

void CFlatBtn::OnMouseMove(UINT flags, CPoint point) {
    // The timer is how this button notices that the pointer has left. Calling OnTimer at once
    // shows the frame without waiting for the first 10 ms tick.
    SetTimer(1, 10);
    OnTimer(1);
    CButton::OnMouseMove(flags, point);
}

void CFlatBtn::OnLButtonDown(UINT flags, CPoint point) {
    // While this flag is set OnTimer takes its other branch, so the hover frame goes away and
    // polling stops. The next mouse move after the release starts it again.
    m_bMouseDown = true;
    CButton::OnLButtonDown(flags, point);
}

void CFlatBtn::OnLButtonUp(UINT flags, CPoint point) {
    m_bMouseDown = false;
    CButton::OnLButtonUp(flags, point);
}

// m_bFrameDrawn records what is on screen, so a tick repaints only when the frame has to appear or
// vanish. The timer ends itself once the pointer is outside or the button is held.
void CFlatBtn::OnTimer(UINT_PTR id) {
    if (id != 1)
        return;
    if (!m_bMouseDown && m_cursorInside && m_cursorInside()) {
        if (!m_bFrameDrawn) {
            m_bFrameDrawn = true;
            update();
        }
    } else {
        KillTimer(1);
        if (m_bFrameDrawn) {
            m_bFrameDrawn = false;
            update();
        }
    }
}

void CFlatBtn::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    const bool selected = isDown();
    const bool disabled = !isEnabled();
    dc.FillSolidRect(r, GetSysColor(zovui::COLOR_BTNFACE));
    // Swapping the light and dark edge colours makes the button look sunken when pressed and
    // raised when hovered. With neither, no edge is drawn.
    if (selected)
        dc.Draw3dRect(r, GetSysColor(zovui::COLOR_BTNSHADOW), GetSysColor(zovui::COLOR_BTNHIGHLIGHT));
    else if (m_bFrameDrawn)
        dc.Draw3dRect(r, GetSysColor(zovui::COLOR_BTNHIGHLIGHT), GetSysColor(zovui::COLOR_BTNSHADOW));
    dc.SetBkMode(TRANSPARENT);
    const WString text = GetWindowText();
    if (!text.empty()) {
        CRect t = r;
        t.DeflateRect(2, 0);
        if (selected)
            t.OffsetRect(1, 1);
        dc.SelectFont(zovui::MessageFont());
        dc.SetTextColor(disabled ? GetSysColor(zovui::COLOR_GRAYTEXT) : GetSysColor(zovui::COLOR_BTNTEXT));
        dc.DrawText(text, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    if (!m_icon.isNull()) {
        const int x = (r.Width() - m_iconSize.cx) / 2, y = (r.Height() - m_iconSize.cy) / 2;
        // A separate pressed icon is drawn in the normal place. Without one, the normal icon moves
        // by one pixel: a 16 pixel icon in a 32 pixel button goes from 8 to 9.
        if (selected && !m_iconPressed.isNull())
            dc.DrawIcon(x, y, m_iconPressed, m_iconSize.cx, disabled);
        else
            dc.DrawIcon(x + (selected ? 1 : 0), y + (selected ? 1 : 0), m_icon, m_iconSize.cx, disabled);
    }
    if (!m_bitmap.isNull()) {
        CRect b = r;
        if (selected)
            b.OffsetRect(1, 1);
        // The greyed picture is generated by QIcon from the normal one, so no second bitmap is
        // needed.
        dc.StretchBlt(b, disabled ? QIcon(m_bitmap).pixmap(m_bitmap.size(), QIcon::Disabled) : m_bitmap,
                      CRect(0, 0, m_bitmap.width(), m_bitmap.height()));
    }
}

// ---- CSpriteBox, CCheckBox, CRadioBox

CSpriteBox::CSpriteBox() {
    setFocusPolicy(Qt::StrongFocus);
}

LRESULT CSpriteBox::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_SETCHECK:
            // Only the value 1 counts as checked, so the indeterminate value 2 clears the box.
            // Setting the state this way does not notify the parent.
            m_bChecked = wParam == 1;
            update();
            return 0;
        case BM_GETCHECK:
            return m_bChecked ? 1 : 0;
        default:
            return CButton::DefWindowProc(message, wParam, lParam);
    }
}

// There is no pressed state: 0 is normal, 1 hot and 2 disabled. The paint handlers add 3 for a
// checked box.
int CSpriteBox::SpriteState() const {
    if (!isEnabled())
        return 2;
    return m_bHot ? 1 : 0;
}

void CSpriteBox::OnMouseMove(UINT, CPoint) {
    if (!m_bHot) {
        m_bHot = TrackMouseLeave();
        update();
    }
}

void CSpriteBox::OnMouseLeave() {
    m_bHot = false;
    update();
}

// SpriteState depends on the enabled flag, so a change has to be repainted.
void CSpriteBox::OnEnable(BOOL) {
    update();
}

void CSpriteBox::DrawLabel(CDC& dc, const CRect& r, const QFont& font) {
    const WString text = GetWindowText();
    if (text.empty())
        return;
    dc.SelectFont(font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(SpriteState() == 2 ? GetSysColor(zovui::COLOR_GRAYTEXT) : RGB(0, 0, 0));
    // The 19 pixels on the left leave room for the box or radio image. The label is centred on the
    // height of one text line.
    CRect t(r.left + 19, (r.Height() - dc.GetTextHeight()) / 2, r.right, r.bottom);
    dc.DrawText(text, &t, DT_LEFT | DT_SINGLELINE | DT_TOP);
}

void CCheckBox::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, RGB(255, 255, 255));
    // Images 0 to 2 are unchecked and 3 to 5 checked. A checked box under the pointer uses number
    // 4, which starts at x 52 in the 13 pixel wide sprites.
    const int idx = (m_bChecked ? 3 : 0) + SpriteState();
    dc.BitBlt(2, (r.Height() - 13) / 2, 13, 13, ZovCheckSprite(), idx * 13, 0);
    DrawLabel(dc, r, zovui::DefaultGuiFont());
}

// Press and double click do nothing on purpose, as the state changes on release.
void CCheckBox::OnLButtonDown(UINT, CPoint) {}
void CCheckBox::OnLButtonDblClk(UINT, CPoint) {}

// The new state is stored before the parent is notified, so a handler that asks for it during
// BN_CLICKED gets the new value.
void CCheckBox::OnLButtonUp(UINT, CPoint) {
    m_bChecked = !m_bChecked;
    update();
    NotifyParent(BN_CLICKED);
}

void CCheckBox::AdjustFitText() {
    const WString text = GetWindowText();
    if (!GetParent() || text.empty())
        return;
    // The 21 pixels are the 19 before the label plus 2 spare, so a 60 pixel text gives a width of
    // 81. The font has to be the one OnPaint uses, or the label would not fit.
    const int w = QFontMetrics(zovui::DefaultGuiFont()).horizontalAdvance(Q(text)) + 21;
    const CRect r = GetRectInParent();
    MoveWindow(r.left, r.top, w, r.Height());
}

void CRadioBox::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, RGB(255, 255, 255));
    const int idx = SpriteState() + (m_bChecked ? 3 : 0);
    const int y = (r.Height() - 16) / 2;
    // The sprite's background colour is treated as transparent so that the white fill shows
    // through. A checked, hot button takes x 64 to 80 from the strip.
    dc.TransparentBlt(CRect(0, y, 16, y + 16), ZovRadioSprite(), CRect(idx * 16, 0, idx * 16 + 16, 16),
                      RGB(0, 128, 128));
    DrawLabel(dc, r, font());
}

// Unlike the check box, the choice is made on the press. The other buttons are cleared before this
// one is set, and the parent is notified even if the button was already selected.
void CRadioBox::OnLButtonDown(UINT, CPoint) {
    if (!m_bChecked) {
        UncheckOtherRadio();
        m_bChecked = TRUE;
        update();
    }
    NotifyParent(BN_CLICKED);
}

void CRadioBox::OnLButtonUp(UINT, CPoint) {}
void CRadioBox::OnLButtonDblClk(UINT, CPoint) {}

// The group order is circular, so the walk stops when it returns to this button or finds no
// further item. Other buttons are cleared with BM_SETCHECK, which sends no BN_CLICKED, so the
// parent hears only about the one clicked. Plain buttons are recognised by their radio style.
void CRadioBox::UncheckOtherRadio() {
    CWnd* parent = GetParent();
    if (!parent)
        return;
    // Only radio buttons: check boxes and push buttons of the group keep their state.
    for (CWnd* o = parent->GetNextDlgGroupItem(this); o && o != this; o = parent->GetNextDlgGroupItem(o)) {
        const bool radio = dynamic_cast<CRadioBox*>(o) != nullptr ||
                           (dynamic_cast<CButton*>(o) && !dynamic_cast<CCheckBox*>(o) &&
                            (static_cast<CButton*>(o)->GetButtonStyle() == BS_RADIOBUTTON ||
                             static_cast<CButton*>(o)->GetButtonStyle() == BS_AUTORADIOBUTTON));
        if (radio)
            o->SendMessage(BM_SETCHECK, 0, 0);
    }
}

// ---- CHyperLink

CHyperLink::CHyperLink()
    : m_crLink(RGB(0, 0, 238)),
      m_crVisited(RGB(85, 26, 139)),
      m_crHover(GetSysColor(zovui::COLOR_HIGHLIGHT)) {
    setWordWrap(false);
}

// Returns a reference to one function shared by all links, so assigning to it changes how each of
// them opens addresses. The default passes the address to the desktop.
std::function<bool(const WString&)>& CHyperLink::Opener() {
    static std::function<bool(const WString&)> open = [](const WString& url) {
        return QDesktopServices::openUrl(QUrl(Q(url)));
    };
    return open;
}

// The address must parse in strict mode. A mailto address has no host, so its path must not be
// empty, while http and https need a host. Any other scheme is refused.
bool CHyperLink::IsSafeAddress(WStringView url) {
    const QUrl u(Q(url), QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == "mailto")
        return !u.path().isEmpty();
    return (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

// Applies the current flags to font, text colour and tooltip. Setters that change the look call
// it, since the label is not painted here.
void CHyperLink::ApplyLook() {
    QFont f = font();
    f.setUnderline(m_bUnderline);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, ToQColor(CurrentColor()));
    setPalette(pal);
    setToolTip(Q(m_strURL));
    update();
}

// Hovering takes precedence over the visited colour, which returns when the pointer leaves.
COLORREF CHyperLink::CurrentColor() const {
    if (m_bOverControl)
        return m_crHover;
    return m_bVisited ? m_crVisited : m_crLink;
}

void CHyperLink::PreSubclassWindow() {
    m_dwStyle |= SS_NOTIFY;
    // Address and text stand in for each other: an empty address is taken from the text, then an
    // empty text from the address. The look is applied before positioning because the size depends
    // on the font.
    if (m_strURL.empty())
        m_strURL = GetWindowText();
    if (GetWindowText().empty())
        SetWindowText(m_strURL);
    setCursor(Qt::PointingHandCursor);
    ApplyLook();
    PositionWindow();
}

void CHyperLink::OnLButtonUp(UINT, CPoint) {
    OnClicked();
}

// The tests run from left to right, so the opener is called only for an accepted address. It is
// checked first because calling an empty std::function throws.
void CHyperLink::OnClicked() {
    // A setting or a translated text may hold anything: only web and mail addresses are opened.
    const bool ok = IsSafeAddress(m_strURL) && Opener() && Opener()(m_strURL);
    m_bVisited = ok;
    if (ok)
        ApplyLook();
}

void CHyperLink::OnMouseMove(UINT, CPoint point) {
    // A move event can report a point outside the label, so the position is tested, and the look
    // is renewed only when the pointer crosses the edge.
    const bool inside = rect().contains(point.ToQt());
    if (!m_bOverControl && inside) {
        m_bOverControl = TRUE;
        ApplyLook();
    } else if (m_bOverControl && !inside) {
        m_bOverControl = FALSE;
        ApplyLook();
    }
}

void CHyperLink::OnMouseLeave() {
    if (m_bOverControl) {
        m_bOverControl = FALSE;
        ApplyLook();
    }
}

// Changes the target and the tooltip but not the visible text. Null means no address.
void CHyperLink::SetURL(const WCHAR* url) {
    m_strURL = url ? url : u"";
    setToolTip(Q(m_strURL));
    PositionWindow();
}

void CHyperLink::SetColors(COLORREF link, COLORREF visited, COLORREF hover) {
    m_crLink = link;
    m_crVisited = visited;
    // CLR_NONE asks for the system highlight colour.
    m_crHover = hover == CLR_NONE ? GetSysColor(zovui::COLOR_HIGHLIGHT) : hover;
    ApplyLook();
}

void CHyperLink::SetVisited(BOOL visited) {
    m_bVisited = visited;
    ApplyLook();
}

// Switching it off keeps the size the label has at that moment.
void CHyperLink::SetAutoSize(BOOL autoSize) {
    m_bAdjustToFit = autoSize;
    PositionWindow();
}

void CHyperLink::SetUnderline(BOOL underline) {
    m_bUnderline = underline;
    ApplyLook();
}

// Shrinks the label to its text, so only the text itself reacts to the mouse, and keeps the
// alignment within the old rectangle. For a label from x 100 to 300 and an 80 pixel text, centred
// gives x 160, right aligned 220 and left aligned 100.
void CHyperLink::PositionWindow() {
    if (!m_bAdjustToFit || !parentWidget())
        return;
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(text()), h = fm.height();
    const CRect old = GetRectInParent();
    int x = old.left, y = old.top;
    if (m_dwStyle & SS_CENTERIMAGE)
        y = old.top + (old.Height() - h) / 2;
    // The low five bits of a static control's style hold its type as one number, so they are
    // compared as a whole and not tested bit by bit.
    const DWORD kind = m_dwStyle & 0x1F;
    if (kind == SS_CENTER)
        x = old.left + (old.Width() - w) / 2;
    else if (kind == SS_RIGHT)
        x = old.right - w;
    MoveWindow(x, y, w, h);
}
