/*
 * Draws the windows' own skin and gives dialogs, wizard pages, wizards and frame windows the
 * behaviour a system title bar would provide. The paint handlers go through PaintSkinned, which
 * fills the inner box, lets the window draw its content there and then paints the frame around it.
 * Mouse handlers convert the point to screen coordinates, classify it with one of the hit test
 * functions and start a move, a resize or the system menu from the result. Closing from the system
 * menu travels as WM_SYSCOMMAND, so OnSysCommand can refuse it while m_bCloseDisabled is set. Size
 * changes must also renew the window mask and the title button positions.
 */
#include "zovui/base.h"

#include <QMenu>
#include <QPainterPath>

#include "platform/mfc/resources.h"
#include "platform/win32/format.h"

using namespace platform::mfc;

// ---- drawing

CRect ZovSkinClientBox(const CRect& c) {
    // The insets leave room for the title strip and the borders: a 400 x 300 client gives the box
    // (7, 30, 392, 292).
    return CRect(c.left + 7, c.top + 30, c.right - 8, c.bottom - 8);
}

// The rounded path is flattened to an integer polygon because a widget mask takes a QRegion. The
// region fits one size only, so it has to be rebuilt whenever the window size changes.
QRegion ZovSkinRegion(int cx, int cy) {
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, cx, cy), zovui::kCorner / 2.0, zovui::kCorner / 2.0);
    return QRegion(path.toFillPolygon().toPolygon());
}

// The box comes in by value, so shrinking it for the band does not disturb the rectangle the
// caller later clips out. The band is inset by 2 pixels so that the border line drawn before it
// stays visible.
void DrawSkinClient(CDC* dc, CRect box, BOOL band) {
    dc->SetBkMode(TRANSPARENT);
    dc->SelectFont(zovui::DefaultGuiFont());
    dc->SelectPen(CPen(PS_SOLID, 1, zovui::kBoxBorder));
    dc->SelectBrush(CBrush(RGB(255, 255, 255)));
    dc->Rectangle(box);
    if (band) {
        box.DeflateRect(2, 2);
        box.top = box.bottom - zovui::kBandHeight;
        dc->FillSolidRect(box, zovui::kBand);
    }
}

// Fills the rounded body with the outer outline, then draws a second outline one pixel further in
// with a null brush so that the fill survives. A null wnd is allowed and gives a frame without
// title text.
void DrawSkinFrame(CDC* dc, CWnd* wnd, const CRect& client) {
    CRect r(client.left, client.top, client.right - 1, client.bottom - 1);
    dc->SelectPen(CPen(PS_SOLID, 1, zovui::kFrameOutline));
    dc->SelectBrush(CBrush(zovui::kFrameBody));
    // Our RoundRect covers left..right-1 like the original, so pass right and bottom as given.
    dc->RoundRect(CRect(r.left, r.top, r.right, r.bottom), CPoint(6, 6));
    r.DeflateRect(1, 1);
    dc->SelectPen(CPen(PS_SOLID, 1, zovui::kFrameInner));
    dc->SelectBrush(CBrush::Null());
    dc->RoundRect(r, CPoint(6, 6));
    if (!ZovGetAppIcon().isNull())
        dc->DrawIcon(8, 8, ZovGetAppIcon(), 16);
    const WString text = wnd ? wnd->GetWindowText() : WString();
    if (!text.empty()) {
        dc->SelectFont(zovui::DefaultGuiFont());
        dc->SetBkMode(TRANSPARENT);
        dc->SetTextColor(RGB(255, 255, 255));
        const int h = dc->GetTextHeight();
        // Centres one text line in the 32 pixel title strip: a text height of 16 gives top 8 and
        // bottom 24. The left edge clears the 16 pixel icon at x 8, and the 110 pixels on the
        // right keep long titles, cut with an ellipsis, away from the title buttons.
        CRect t(32, (32 - h) / 2, client.right - 110, (32 - h) / 2 + h);
        dc->DrawText(text, &t, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
}

namespace {

// Shared body of the paint handlers. An empty inside function is allowed and leaves the box plain.
void PaintSkinned(CWnd* wnd, QPaintDevice* device, BOOL band,
                  const std::function<void(CDC&, const CRect&)>& inside) {
    CPaintDC dc(device);
    CRect client;
    wnd->GetClientRect(&client);
    const int saved = dc.SaveDC();
    const CRect box = ZovSkinClientBox(client);
    DrawSkinClient(&dc, box, band);
    if (inside)
        inside(dc, box);
    // The frame body is a filled shape as large as the window. Without this exclusion it would
    // paint over the box and what inside has just drawn, so the content must come first and the
    // frame last.
    dc.ExcludeClipRect(box);
    DrawSkinFrame(&dc, wnd, client);
    dc.RestoreDC(saved);
}

// An empty rectangle stands for a button that does not exist or is hidden, and is never hit.
bool In(const CRect& r, CPoint p) {
    return !r.IsRectEmpty() && r.PtInRect(p);
}

// The menu runs modally, and exec returns null when it is dismissed, which cannot equal close. The
// command is sent as a system command so that the window's OnSysCommand has the last word.
void ShowSystemMenu(CWnd* wnd, CPoint screen, bool closeEnabled) {
    QMenu menu;
    QAction* close = menu.addAction(QStringLiteral("Close"));
    close->setEnabled(closeEnabled);
    if (menu.exec(screen.ToQt()) == close)
        wnd->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

}  // namespace

// The rectangles and the point must be in the same coordinates; callers pass screen coordinates.
// The order decides overlaps: buttons win over the sizing edges and the caption they lie in. For a
// window (0, 0, 800, 600) without buttons, (2, 300) is HTLEFT, (400, 20) is HTCAPTION and (400,
// 33) is HTCLIENT.
LRESULT ZovFrameHitTest(const CRect& w, CPoint p, const std::vector<CRect>& buttons) {
    for (const CRect& b : buttons)
        if (In(b, p))
            return HTCLIENT;
    const int x = p.x, y = p.y;
    // Corners reach 6 pixels in while plain edges reach 3, and they must be tested first: (2, 2)
    // would otherwise count as HTLEFT and resize in one direction only.
    if (x <= w.left + 6 && y <= w.top + 6)
        return HTTOPLEFT;
    if (x >= w.right - 6 && y <= w.top + 6)
        return HTTOPRIGHT;
    if (x <= w.left + 6 && y >= w.bottom - 6)
        return HTBOTTOMLEFT;
    if (x >= w.right - 6 && y >= w.bottom - 6)
        return HTBOTTOMRIGHT;
    if (x <= w.left + 3)
        return HTLEFT;
    if (x >= w.right - 3)
        return HTRIGHT;
    if (y <= w.top + 3)
        return HTTOP;
    if (y >= w.bottom - 3)
        return HTBOTTOM;
    // A 16 pixel square around the title icon, tested before the caption because it lies within
    // the same strip.
    if (x > w.left + 6 && x <= w.left + 22 && y > w.top + 6 && y <= w.top + 22)
        return HTSYSMENU;
    return y > w.top + 32 ? HTCLIENT : HTCAPTION;
}

// Dialogs have no sizing edges here, so a point on the border is either caption or client. The
// icon square counts only when the window has a system menu.
LRESULT ZovDialogHitTest(const CRect& w, CPoint p, const CRect& close, bool sysMenu) {
    if (In(close, p))
        return HTCLIENT;
    if (sysMenu && p.x > w.left + 6 && p.x <= w.left + 22 && p.y > w.top + 6 && p.y <= w.top + 22)
        return HTSYSMENU;
    if (p.y > w.top + 32)
        return HTCLIENT;
    return HTCAPTION;
}

LRESULT ZovWizardHitTest(const CRect& w, CPoint p, const CRect& close) {
    if (In(close, p))
        return HTCLIENT;
    return p.y > w.top + 32 ? HTCLIENT : HTCAPTION;
}

// The results are the direction codes that WM_SYSCOMMAND expects added to SC_SIZE. Zero means that
// the hit is no sizing edge, and OnNcLButtonDown relies on that.
UINT ZovSizeEdge(LRESULT hit) {
    switch (hit) {
        case HTLEFT:
            return 1;
        case HTRIGHT:
            return 2;
        case HTTOP:
            return 3;
        case HTTOPLEFT:
            return 4;
        case HTTOPRIGHT:
            return 5;
        case HTBOTTOM:
            return 6;
        case HTBOTTOMLEFT:
            return 7;
        case HTBOTTOMRIGHT:
            return 8;
        default:
            return 0;
    }
}

// ---- CZovBaseDlg

CZovBaseDlg::CZovBaseDlg(UINT templateId, CWnd* parent) : CDialog(templateId, parent) {
    // Both idle messages lead to the same handler, so controls are refreshed whether the dialog
    // runs modally or gets its idle updates from a parent frame.
    MapMessage(WM_KICKIDLE, [this](WPARAM w, LPARAM l) { return OnKickIdle(w, l); });
    MapMessage(WM_IDLEUPDATECMDUI, [this](WPARAM w, LPARAM l) { return OnKickIdle(w, l); });
}

BOOL CZovBaseDlg::OnInitDialog() {
    // The dialog background, statics and buttons are white.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(OnCtlColor(CTLCOLOR_DLG)));
    setPalette(pal);
    return CDialog::OnInitDialog();
}

COLORREF CZovBaseDlg::OnCtlColor(UINT) {
    return RGB(255, 255, 255);
}

LRESULT CZovBaseDlg::OnKickIdle(WPARAM, LPARAM) {
    // FALSE leaves controls without an update handler as they are instead of disabling them.
    UpdateDialogControls(this, FALSE);
    return 0;
}

// A missing control is ignored, and null text clears the control. The font is taken from the
// dialog's parent; without a parent the control keeps its own.
void CZovBaseDlg::SetTitle(UINT controlId, const WCHAR* text) {
    CWnd* c = GetDlgItem(controlId);
    if (!c)
        return;
    if (CWnd* p = GetParent())
        c->SetFont(p->GetFont(), TRUE);
    c->SetWindowText(text ? text : u"");
}

// ---- CZovDialog

CZovDialog::CZovDialog(UINT templateId, CWnd* parent, BOOL band)
    : CZovBaseDlg(templateId, parent), m_bButtonBand(band) {
    // The title bar button takes the same route as Cancel and does not pass through OnSysCommand,
    // which is why DisableClose has to disable the button as well as set the flag.
    MapCommand(zovui::ID_DLG_CLOSE, [this] { OnCancel(); });
}

int CZovDialog::OnCreate() {
    if (CZovBaseDlg::OnCreate() == -1)
        return -1;
    CZovResourceGuard guard;
    // The button starts with an empty rectangle and gets its place in OnSize. A failed creation
    // does not stop the dialog; m_bCloseCreated records it, and later uses of the button test that
    // flag.
    m_bCloseCreated = m_btnClose.Create(zovui::IDB_DLG_CLOSE, CRect(), this, zovui::ID_DLG_CLOSE);
    return 0;
}

// The base call comes first because the template's controls are looked up right after it. OK and
// Cancel are both optional, and their texts come from the string table rather than the template.
BOOL CZovDialog::OnInitDialog() {
    CZovBaseDlg::OnInitDialog();
    if (GetDlgItem(IDOK)) {
        m_btnOK.SubclassDlgItem(IDOK, this);
        m_btnOK.SetWindowText(ZovUIString(u"STR_OK"));
    }
    if (GetDlgItem(IDCANCEL)) {
        m_btnCancel.SubclassDlgItem(IDCANCEL, this);
        m_btnCancel.SetWindowText(ZovUIString(u"STR_CANCEL"));
    }
    // Brings the close button above its sibling controls so that none of them covers it.
    if (m_bCloseCreated)
        m_btnClose.raise();
    return TRUE;
}

void CZovDialog::OnSize(UINT, int cx, int cy) {
    setMask(ZovSkinRegion(cx, cy));
    // The button keeps 8 pixels to the right border: a width of 400 puts it at x 350 to 392.
    if (m_bCloseCreated)
        m_btnClose.MoveWindow(cx - 50, 1, 42, 17);
    update();
}

// Draws nothing by default. OnPaint calls it between the box and the frame, so anything drawn
// outside the box is painted over by the frame.
void CZovDialog::Paint(CDC&) {}

void CZovDialog::OnPaint() {
    PaintSkinned(this, this, m_bButtonBand, [this](CDC& dc, const CRect&) { Paint(dc); });
}

// The close rectangle is filled in only for an existing, visible button; otherwise it stays empty
// and the hit test skips it.
LRESULT CZovDialog::OnNcHitTest(CPoint screen) {
    CRect w, close;
    GetWindowRect(&w);
    if (m_bCloseCreated && m_btnClose.isVisible())
        m_btnClose.GetWindowRect(&close);
    return ZovDialogHitTest(w, screen, close, (m_dwStyle & WS_SYSMENU) != 0);
}

// Caption and icon clicks are consumed here. Other clicks reach the base class with the original
// client point, not the screen point used for the test.
void CZovDialog::OnLButtonDown(UINT flags, CPoint point) {
    CPoint screen = point;
    ClientToScreen(&screen);
    const LRESULT hit = OnNcHitTest(screen);
    if (hit == HTCAPTION) {
        BeginWindowMove(screen);
        return;
    }
    if (hit == HTSYSMENU) {
        ShowSystemMenu(this, screen, !m_bCloseDisabled);
        return;
    }
    CZovBaseDlg::OnLButtonDown(flags, point);
}

void CZovDialog::OnSysCommand(UINT id, LPARAM lParam) {
    // The system uses the low four bits of the command itself, so they are masked off before
    // comparing: 0xF063 still counts as SC_CLOSE (0xF060).
    if ((id & 0xFFF0) == SC_CLOSE && m_bCloseDisabled)
        return;
    CZovBaseDlg::OnSysCommand(id, lParam);
}

// Gives the area for content, 2 pixels inside the left, top and right of the white box. A 400 x
// 300 dialog yields (9, 32, 390, 289), or a bottom of 249 with the button band.
void CZovDialog::GetClientPos(CRect& rect) const {
    GetClientRect(&rect);
    rect.left += 9;
    rect.top += 32;
    rect.right -= 10;
    rect.bottom -= m_bButtonBand ? 51 : 11;
}

void CZovDialog::DisableClose(BOOL disable) {
    // The flag is kept even when the button does not exist, because OnSysCommand checks it on its
    // own.
    m_bCloseDisabled = disable;
    if (m_bCloseCreated)
        m_btnClose.EnableWindow(!disable);
}

// ---- CZovPage

CZovPage::CZovPage(UINT templateId) : CPropertyPage(templateId) {
    m_psp.dwFlags |= PSP_USETITLE;
    MapMessage(WM_IDLEUPDATECMDUI, [this](WPARAM, LPARAM) {
        UpdateDialogControls(this, FALSE);
        return LRESULT(0);
    });
}

BOOL CZovPage::OnInitDialog() {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    return CPropertyPage::OnInitDialog();
}

// Yields null when the page has no parent or sits in another kind of sheet, so callers must test
// the result.
CZovWizard* CZovPage::GetWizard() const {
    return dynamic_cast<CZovWizard*>(GetParent());
}

// The page is placed before the base class activates it. The button flags are posted, not sent, so
// the sheet handles them only after the current message is finished.
BOOL CZovPage::OnSetActive() {
    CZovWizard* wiz = GetWizard();
    if (wiz) {
        wiz->MovePage(this);
        wiz->PostMessage(PSM_SETWIZBUTTONS, 0, LPARAM(m_dwWizButtons));
    }
    return CPropertyPage::OnSetActive();
}

// ---- CZovWizard

CZovWizard::CZovWizard(BOOL ownedByDesktop, const WCHAR* caption, UINT headerBitmapId, void* data)
    : CPropertySheet(caption ? caption : u"", nullptr), m_pData(data) {
    m_bNoOwner = ownedByDesktop;
    m_psh.dwFlags |= PSH_WIZARD;
    m_bmpHeader = LoadBitmap(headerBitmapId);
    m_strTitle = platform::win32::Format(ZovUIString(u"STR_WIZ"), caption ? caption : u"");
    m_psh.pszCaption = m_strTitle;
    MapMessage(WM_KICKIDLE, [this](WPARAM w, LPARAM l) { return OnKickIdle(w, l); });
    MapCommand(zovui::ID_DLG_CLOSE, [this] { OnClosWizard(); });
    MapUpdateCommandUI(ID_WIZNEXT, [this](CCmdUI* ui) { OnUpdateNext(ui); });
}

int CZovWizard::OnCreate() {
    // The caption and the border are painted by OnPaint, so the system styles that would add their
    // own are removed.
    m_dwStyle &= ~(WS_CAPTION | WS_THICKFRAME);
    m_dwExStyle &= ~(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE);
    m_titleFont = zovui::CaptionFont();
    SetWindowText(m_strTitle);
    return 0;
}

BOOL CZovWizard::OnInitDialog() {
    // The base class must run first: the standard wizard buttons have to exist before SetWizardBtn
    // looks them up, and the client size is read after it.
    const BOOL r = CPropertySheet::OnInitDialog();
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    {
        CZovResourceGuard guard;
        m_bCloseCreated =
            m_btnClose.Create(zovui::IDB_DLG_CLOSE, CRect(W - 50, 1, W - 8, 18), this, zovui::ID_DLG_CLOSE);
        setMask(ZovSkinRegion(W, H));
        SetWizardBtn(H, m_btnCancel, IDCANCEL, ZovUIString(u"STR_CANCEL"));
        SetWizardBtn(H, m_btnBack, ID_WIZBACK, platform::win32::Format(u"< %s", ZovUIString(u"STR_BACK")));
        SetWizardBtn(H, m_btnNext, ID_WIZNEXT, platform::win32::Format(u"%s >", ZovUIString(u"STR_NEXT")));
        SetWizardBtn(H, m_btnFinish, ID_WIZFINISH, ZovUIString(u"STR_FINISH"));
    }
    return r;
}

// A button the sheet lacks is skipped. The bottom edge is set 17 pixels above the client bottom
// using the old height: 400 high with a 23 pixel button gives top 360. Subclassing comes last, and
// CZovBtn then keeps this top while applying its own height.
void CZovWizard::SetWizardBtn(int clientHeight, CZovBtn& btn, UINT id, const WString& text) {
    CWnd* c = GetDlgItem(id);
    if (!c)
        return;
    c->SetWindowText(text);
    const CRect r = c->GetRectInParent();
    c->MoveWindow(r.left, clientHeight - 17 - r.Height(), r.Width(), r.Height());
    btn.SubclassDlgItem(id, this);
}

// The header is painted by the wizard, not by the page, so it must be invalidated on a page change
// or the previous page's title would remain.
void CZovWizard::MovePage(CPropertyPage* page) {
    if (!page)
        return;
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    CRect header(15, 38, W - 16, 88);
    InvalidateRect(&header, FALSE);
    // A page with a header title starts lower to leave room for it. In a 500 x 400 client it gets
    // (17, 96) and 466 x 245, without a title (17, 40) and 466 x 301; the bottom is 341 in both
    // cases.
    const int top = page->m_psp.pszHeaderTitle.has_value() ? 96 : 40;
    page->MoveWindow(17, top, W - 17 - 17, H - 59 - top);
}

void CZovWizard::DisableClose(BOOL disable) {
    m_bCloseDisabled = disable;
    if (m_bCloseCreated)
        m_btnClose.EnableWindow(!disable);
}

LRESULT CZovWizard::OnNcHitTest(CPoint screen) {
    CRect w, close;
    GetWindowRect(&w);
    if (m_bCloseCreated && m_btnClose.isVisible())
        m_btnClose.GetWindowRect(&close);
    return ZovWizardHitTest(w, screen, close);
}

void CZovWizard::OnLButtonDown(UINT flags, CPoint point) {
    CPoint screen = point;
    ClientToScreen(&screen);
    if (OnNcHitTest(screen) == HTCAPTION) {
        BeginWindowMove(screen);
        return;
    }
    CPropertySheet::OnLButtonDown(flags, point);
}

// Goes through the system command so that OnSysCommand can refuse it while closing is disabled.
void CZovWizard::OnClosWizard() {
    SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CZovWizard::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == SC_CLOSE && m_bCloseDisabled)
        return;
    CPropertySheet::OnSysCommand(id, lParam);
}

LRESULT CZovWizard::OnKickIdle(WPARAM, LPARAM) {
    UpdateDialogControls(this, FALSE);
    return 0;
}

// Runs on each idle update, so the page can change its OnEnableNext answer without telling the
// wizard. A page of another class leaves the button unchanged.
void CZovWizard::OnUpdateNext(CCmdUI* ui) {
    if (auto* page = dynamic_cast<CZovPage*>(GetActivePage()))
        ui->Enable(page->OnEnableNext());
}

// Draws nothing when the active page has no title or an empty one. The header bitmap is scaled to
// 48 x 48 at the right, and the texts end 8 pixels before it, whether or not there is a bitmap.
void CZovWizard::DrawTitle(CDC* dc, const CRect& box) {
    CPropertyPage* page = GetActivePage();
    if (!page || !page->m_psp.pszHeaderTitle || page->m_psp.pszHeaderTitle->empty())
        return;
    if (!m_bmpHeader.isNull()) {
        dc->StretchBlt(CRect(box.right - 56, box.top + 8, box.right - 8, box.top + 56), m_bmpHeader,
                       CRect(0, 0, m_bmpHeader.width(), m_bmpHeader.height()));
    }
    const QFont old = dc->SelectFont(m_titleFont);
    CRect t(box.left + 8, box.top + 8, box.right - 64, box.top + 26);
    dc->DrawText(*page->m_psp.pszHeaderTitle, &t, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    // Restores the font DrawSkinClient selected, so the subtitle is not drawn in the title font.
    dc->SelectFont(old);
    if (page->m_psp.pszHeaderSubTitle && !page->m_psp.pszHeaderSubTitle->empty()) {
        CRect s(box.left + 24, box.top + 30, box.right - 64, box.top + 56);
        dc->DrawText(*page->m_psp.pszHeaderSubTitle, &s, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
    }
}

void CZovWizard::OnPaint() {
    PaintSkinned(this, this, TRUE, [this](CDC& dc, const CRect& box) { DrawTitle(&dc, box); });
}

// ---- CZovFrame

CZovFrame::CZovFrame() : CWndT<QWidget>(nullptr) {
    m_dwStyle = 0;
}

void CZovFrame::PreCreateWindow(DWORD& style) {
    style = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
}

// The style has to be settled before OnCreate. The minimum size is set before the geometry, so Qt
// enlarges a rectangle that is too small.
BOOL CZovFrame::CreateFrame(const WCHAR* title, const CRect& rect) {
    PreCreateWindow(m_dwStyle);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setMinimumSize(zovui::kFrameMinWidth, zovui::kFrameMinHeight);
    SetWindowText(title ? title : u"");
    setGeometry(rect.ToQt());
    if (OnCreate() == -1)
        return FALSE;
    return TRUE;
}

int CZovFrame::OnCreate() {
    CZovResourceGuard guard;
    CBmpBtn* buttons[3] = {&m_btnMin, &m_btnMax, &m_btnClose};
    const UINT bitmaps[3] = {zovui::IDB_MIN, zovui::IDB_MAX, zovui::IDB_CLOSE};
    for (int i = 0; i < 3; ++i) {
        // Command ids are the bitmap ids plus 80. OnClickWndBtn compares them with the ID_BTN
        // constants, so the two sets must keep this distance. The first button that cannot be
        // created makes CreateFrame fail.
        const UINT id = bitmaps[i] + 80;
        if (!buttons[i]->Create(bitmaps[i], CRect(), this, id))
            return -1;
        MapCommand(id, [this, id] { OnClickWndBtn(id); });
    }
    if (!ZovGetAppIcon().isNull())
        setWindowIcon(ZovGetAppIcon());
    return 0;
}

void CZovFrame::GetClientPos(CRect& rect) const {
    GetClientRect(&rect);
    rect.left += 9;
    rect.top += 32;
    rect.right -= 10;
    rect.bottom -= 10;
}

// Index 0 is minimize, 1 maximize and 2 close; others are ignored. The style bit changes along
// with the button because the double click handler looks at WS_MAXIMIZEBOX, not at the button.
void CZovFrame::DisableTitleBtn(UINT index, BOOL disable) {
    if (index > 2)
        return;
    if (index == 0)
        ModifyStyle(disable ? WS_MINIMIZEBOX : 0, disable ? 0 : WS_MINIMIZEBOX);
    if (index == 1)
        ModifyStyle(disable ? WS_MAXIMIZEBOX : 0, disable ? 0 : WS_MAXIMIZEBOX);
    CBmpBtn* buttons[3] = {&m_btnMin, &m_btnMax, &m_btnClose};
    buttons[index]->EnableWindow(!disable);
}

void CZovFrame::OnClickWndBtn(UINT id) {
    if (id == zovui::ID_BTN_MIN)
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    else if (id == zovui::ID_BTN_MAX)
        SendMessage(WM_SYSCOMMAND, IsZoomed() ? SC_RESTORE : SC_MAXIMIZE, 0);
    else if (id == zovui::ID_BTN_CLOSE)
        SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

LRESULT CZovFrame::OnNcHitTest(CPoint screen) {
    CRect w;
    GetWindowRect(&w);
    std::vector<CRect> buttons;
    for (CBmpBtn* b : {&m_btnMin, &m_btnMax, &m_btnClose}) {
        CRect r;
        b->GetWindowRect(&r);
        buttons.push_back(r);
    }
    return ZovFrameHitTest(w, screen, buttons);
}

Qt::CursorShape CZovFrame::CursorFor(LRESULT hit) {
    switch (hit) {
        case HTLEFT:
        case HTRIGHT:
            return Qt::SizeHorCursor;
        case HTTOP:
        case HTBOTTOM:
            return Qt::SizeVerCursor;
        case HTTOPLEFT:
        case HTBOTTOMRIGHT:
            return Qt::SizeFDiagCursor;
        case HTTOPRIGHT:
        case HTBOTTOMLEFT:
            return Qt::SizeBDiagCursor;
        default:
            return Qt::ArrowCursor;
    }
}

// Turns a hit into the matching system command, with the pointer position packed in lParam. HTLEFT
// becomes SC_SIZE + 1 and HTBOTTOMRIGHT SC_SIZE + 8. The menu's Close entry follows the state of
// the close button.
void CZovFrame::OnNcLButtonDown(LRESULT hit, CPoint screen) {
    if (const UINT edge = ZovSizeEdge(hit))
        SendMessage(WM_SYSCOMMAND, SC_SIZE + edge, MAKELPARAM(screen.x, screen.y));
    else if (hit == HTCAPTION)
        SendMessage(WM_SYSCOMMAND, SC_MOVE, MAKELPARAM(screen.x, screen.y));
    else if (hit == HTSYSMENU)
        ShowSystemMenu(this, screen, m_btnClose.IsWindowEnabled());
}

void CZovFrame::OnMouseMove(UINT flags, CPoint point) {
    CPoint screen = point;
    ClientToScreen(&screen);
    setCursor(CursorFor(OnNcHitTest(screen)));
    CWndT<QWidget>::OnMouseMove(flags, point);
}

// HTCLIENT also covers the title buttons, so those clicks stay with the base class.
void CZovFrame::OnLButtonDown(UINT flags, CPoint point) {
    CPoint screen = point;
    ClientToScreen(&screen);
    const LRESULT hit = OnNcHitTest(screen);
    if (hit == HTCLIENT) {
        CWndT<QWidget>::OnLButtonDown(flags, point);
        return;
    }
    OnNcLButtonDown(hit, screen);
}

void CZovFrame::OnLButtonDblClk(UINT flags, CPoint point) {
    CPoint screen = point;
    ClientToScreen(&screen);
    if (OnNcHitTest(screen) == HTCAPTION && (m_dwStyle & WS_MAXIMIZEBOX)) {
        SendMessage(WM_SYSCOMMAND, IsZoomed() ? SC_RESTORE : SC_MAXIMIZE, 0);
        return;
    }
    CWndT<QWidget>::OnLButtonDblClk(flags, point);
}

void CZovFrame::OnSize(UINT, int cx, int cy) {
    // The previous size is needed for the repaint strips below and must be read before it is
    // overwritten at the end.
    const int w = m_nLastWidth, h = m_nLastHeight;
    setMask(ZovSkinRegion(cx, cy));
    m_btnMin.MoveWindow(cx - 101, 1, 26, 17, FALSE);
    m_btnMax.MoveWindow(cx - 75, 1, 25, 17, FALSE);
    m_btnClose.MoveWindow(cx - 50, 1, 42, 17, FALSE);
    // The buttons are moved without repainting, so these strips cover the title buttons, the right
    // border and the bottom border. Growing from 800 x 600 to 900 x 700 gives (699, 0, 900, 18),
    // (791, 0, 900, 600) and (0, 591, 900, 700). The smaller of the old and new size is used so
    // that a strip starts at whichever border lies further in.
    m_lastInvalidated = {CRect(w - 101, 0, cx, 18), CRect(std::min(w, cx) - 9, 0, cx, h),
                         CRect(0, std::min(h, cy) - 9, cx, cy)};
    for (const CRect& r : m_lastInvalidated) InvalidateRect(&r, TRUE);
    m_nLastWidth = cx;
    m_nLastHeight = cy;
}

void CZovFrame::OnPaint() {
    PaintSkinned(this, this, FALSE, nullptr);
}
