/*
 * Draws and drives four widgets: a clickable item panel, a tab strip, a list of names and values,
 * and a tray icon. In the panel, a size change makes Layout compute the item rectangles that
 * painting and hit testing then share, and a click reaches the parent as WM_PANEL_CLICK with the
 * item index. The tray icon runs on two timers, 1 for animation and 2 for repeated attempts to add
 * the icon, and sends mouse events to its owner window.
 */
#include "zovui/panel.h"

#include <QApplication>
#include <QPainter>

#include "platform/mfc/resources.h"
#include "platform/win32/window.h"

using namespace platform::mfc;

// ---- CZovPanel

CZovPanel::CZovPanel() : CWndT<QWidget>(nullptr) {}

// Both images load before the child window is made, so a failed load returns FALSE without a
// window. Until m_bFont is set at the end, GetMaxWidth returns 0 and Layout does nothing.
BOOL CZovPanel::Create(UINT imageListBitmap, UINT watermarkBitmap, CWnd* parent) {
    m_watermark = LoadBitmap(watermarkBitmap);
    if (m_watermark.isNull() || ZovCreateImageList(m_images, imageListBitmap, RGB(0, 128, 128), nullptr) == 0)
        return FALSE;
    CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, 0);
    m_font = zovui::DefaultGuiFont();
    // Integer arithmetic gives 960 / 72 = 13 pixels, which is 10 points at 96 dots per inch.
    m_font.setPixelSize(10 * 96 / 72);
    m_bFont = true;
    return TRUE;
}

// The rectangle stays empty until the next OnSize runs Layout, so items should be added before the
// panel gets its size.
BOOL CZovPanel::AddItem(const WCHAR* text, int image) {
    m_items.push_back({text ? text : u"", image, CRect()});
    return TRUE;
}

int CZovPanel::GetMaxWidth() const {
    if (!m_bFont)
        return 0;
    QFontMetrics fm(m_font);
    int w = 0;
    for (const PANELITEM& i : m_items) w = std::max(w, fm.horizontalAdvance(Q(i.text)));
    // The 64 pixels are the space Layout keeps free, 52 before the text and 12 after it. A text
    // 100 wide asks for 164.
    return w + 64;
}

// Stacks the items without gaps from y 16, each 16 taller than its wrapped text. At width 200 the
// text gets 136 pixels; if it is 20 high, the item spans 16 to 52 and the next starts at 52.
void CZovPanel::Layout(int width) {
    if (!m_bFont)
        return;
    QFontMetrics fm(m_font);
    int top = 16;
    for (PANELITEM& i : m_items) {
        const QRect b =
            fm.boundingRect(QRect(52, 0, std::max(width - 12 - 52, 1), 10000), Qt::TextWordWrap, Q(i.text));
        i.rect = CRect(12, top, width - 12, top + b.height() + 16);
        top = i.rect.bottom;
    }
}

void CZovPanel::OnSize(UINT, int cx, int) {
    Layout(cx);
    update();
}

int CZovPanel::HitItem(CPoint p) const {
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].rect.PtInRect(p))
            return int(i);
    return -1;
}

void CZovPanel::OnPaint() {
    CRect r;
    GetClientRect(&r);
    // The picture is built off screen and copied in one step, which avoids flicker. An image needs
    // a size above zero, hence the minimum of 1. The inner block ends the drawing on it before it
    // is copied.
    QImage off(std::max(r.Width(), 1), std::max(r.Height(), 1), QImage::Format_RGB32);
    {
        CPaintDC dc(&off);
        dc.GradientFillV(r, RGB(64, 126, 190), RGB(104, 213, 220));
        dc.TransparentBlt(CRect(r.right - 116, r.bottom - 116, r.right - 20, r.bottom - 20), m_watermark,
                          CRect(0, 0, 96, 96), RGB(0, 128, 128));
        for (size_t i = 0; i < m_items.size(); ++i) {
            const PANELITEM& it = m_items[i];
            if (int(i) == m_nHot) {
                // The highlight is drawn opaque in its own image, then blended at about half
                // strength. Saving and restoring the painter keeps the icon and text that follow
                // fully opaque.
                QImage hot(it.rect.Width(), it.rect.Height(), QImage::Format_RGB32);
                {
                    CPaintDC h(&hot);
                    const CRect hr(0, 0, it.rect.Width(), it.rect.Height());
                    h.FillSolidRect(hr, RGB(64, 126, 190));
                    h.SelectPen(CPen(PS_SOLID, 1, RGB(35, 120, 107)));
                    h.SelectBrush(CBrush::Null());
                    h.RoundRect(hr, CPoint(3, 3));
                    CRect in = hr;
                    in.DeflateRect(1, 1);
                    h.SelectPen(CPen(PS_SOLID, 1, RGB(136, 178, 163)));
                    h.SelectBrush(CBrush(RGB(78, 140, 124)));
                    h.RoundRect(in, CPoint(3, 3));
                }
                dc.Painter()->save();
                dc.Painter()->setOpacity(127 / 255.0);
                dc.Painter()->drawImage(it.rect.left, it.rect.top, hot);
                dc.Painter()->restore();
            }
            m_images.Draw(&dc, it.image, CPoint(it.rect.left + 8, it.rect.top + 8));
            dc.SelectFont(m_font);
            dc.SetBkMode(TRANSPARENT);
            dc.SetTextColor(RGB(255, 255, 255));
            // This area must be as wide as the one Layout measured, or lines wrap differently. At
            // width 200 it runs from 12 + 8 + 24 = 44 to 188 - 8 = 180, again 136 pixels.
            CRect t = it.rect;
            t.DeflateRect(8, 8);
            t.left += 24;
            dc.DrawText(it.text, &t, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
        }
    }
    QPainter p(this);
    p.drawImage(0, 0, off);
}

// Repaints only when the pointer reaches a different item or leaves them all, not on each move.
void CZovPanel::OnMouseMove(UINT, CPoint point) {
    const int hot = HitItem(point);
    if (hot != m_nHot) {
        m_nHot = hot;
        update();
    }
}

void CZovPanel::OnMouseLeave() {
    if (m_nHot != -1) {
        m_nHot = -1;
        update();
    }
}

void CZovPanel::OnLButtonDown(UINT, CPoint point) {
    const int i = HitItem(point);
    if (i >= 0 && GetParent())
        GetParent()->SendMessage(WM_PANEL_CLICK, WPARAM(i), 0);
}

// ---- CZovTab

CZovTab::CZovTab() {
    setDrawBase(false);
    // Expanded tabs would no longer keep the width that tabSizeHint derives from their text.
    setExpanding(false);
}

void CZovTab::PreSubclassWindow() {
    setFixedHeight(std::max(height(), 20));
}

QSize CZovTab::tabSizeHint(int index) const {
    // Measures with the same font that OnPaint uses; a label 40 wide makes a tab of 72.
    const int w = QFontMetrics(zovui::DefaultGuiFont()).horizontalAdvance(tabText(index)) + 2 * 16;
    return QSize(w, 18);
}

int CZovTab::InsertItem(int index, const WCHAR* text) {
    return insertTab(index, Q(text ? text : u""));
}

// Returns the index selected before the call, which is -1 if there was none.
int CZovTab::SetCurSel(int index) {
    const int old = currentIndex();
    setCurrentIndex(index);
    return old;
}

void CZovTab::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillSolidRect(client, RGB(255, 255, 255));
    dc.SelectFont(zovui::DefaultGuiFont());
    dc.SetBkMode(TRANSPARENT);
    const CPen pen(PS_SOLID, 1, RGB(137, 140, 149));
    dc.SelectPen(pen);
    // Unselected tabs come first and start 2 pixels lower, so the selected tab, widened below, can
    // cover the edges of its neighbours.
    for (int i = 0; i < count(); ++i) {
        if (i == currentIndex())
            continue;
        CRect r(tabRect(i));
        r.top += 2;
        dc.MoveTo(r.left, r.bottom);
        dc.LineTo(r.left, r.top);
        dc.LineTo(r.right - 1, r.top);
        dc.LineTo(r.right - 1, r.bottom);
        CRect in(r.left + 1, r.top + 1, r.right - 1, r.bottom);
        dc.SetBrushOrg(in.left, in.top);
        dc.FillRect(in, ZovTabBrush());
        dc.SetTextColor(RGB(0, 0, 0));
        dc.DrawText(FromQ(tabText(i)), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    if (currentIndex() >= 0) {
        CRect r(tabRect(currentIndex()));
        r.left -= 2;
        r.right += 1;
        // The first tab would otherwise begin at -2 and lose its left border.
        r.left = std::max(r.left, 0);
        const int bottom = client.bottom - 1;
        dc.FillSolidRect(CRect(r.left + 1, r.top + 1, r.right - 1, bottom), RGB(255, 255, 255));
        dc.MoveTo(r.left, r.bottom - 1);
        dc.LineTo(r.left, r.top);
        dc.LineTo(r.right - 1, r.top);
        dc.LineTo(r.right - 1, r.bottom - 1);
        dc.LineTo(client.right - 1, r.bottom - 1);
        dc.SetTextColor(RGB(0, 0, 0));
        dc.DrawText(FromQ(tabText(currentIndex())), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (hasFocus())
            dc.FrameRect(CRect(r.left + 3, r.top + 3, r.right - 3, r.bottom - 3), RGB(0, 0, 0));
    }
}

// ---- CZovInfo

CZovInfo::CZovInfo() : CWndT<QWidget>(nullptr) {}

void CZovInfo::AddItem(const WCHAR* name, const WCHAR* value) {
    INFOITEM i{name ? name : u"", value ? value : u""};
    // A row without a name gets no lone colon.
    if (!i.name.empty())
        i.name += u":";
    m_items.push_back(std::move(i));
    update();
}

void CZovInfo::RemoveAll() {
    m_items.clear();
    update();
}

void CZovInfo::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, RGB(255, 255, 255));
    if (m_items.empty())
        return;
    dc.SetBkMode(TRANSPARENT);
    dc.SelectFont(zovui::DefaultGuiFont());
    dc.SetTextColor(RGB(0, 0, 0));
    int nameW = 0;
    for (const INFOITEM& i : m_items) nameW = std::max(nameW, dc.GetTextExtent(i.name).cx);
    // All values start in one column, 6 pixels after the widest name.
    const int vx = nameW + 6;
    for (size_t k = 0; k < m_items.size(); ++k) {
        const int y = int(k) * 16;
        CRect n(0, y, vx, y + 16);  // the gap absorbs rounding between measuring and drawing
        dc.DrawText(m_items[k].name, &n, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        // Rows are 16 high, but the last value may wrap and use all the height left. With three
        // rows it starts at y 32.
        const bool last = k + 1 == m_items.size();
        CRect v(vx, y, r.right, last ? r.bottom : y + 16);
        dc.DrawText(m_items[k].value, &v,
                    last ? (DT_LEFT | DT_WORDBREAK | DT_NOPREFIX)
                         : (DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX));
    }
}

// ---- CZovTray

WString ZovTrayTip(WStringView tip) {
    if (tip.size() <= 127)
        return WString(tip);
    // A cut must not split a surrogate pair. If a high surrogate is at index 126, it is dropped as
    // well and the tip has 126 units.
    size_t n = 127;
    if (tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF)
        --n;
    return WString(tip.substr(0, n));
}

CZovTray::CZovTray() : CWndT<QWidget>(nullptr) {
    setWindowTitle(QStringLiteral("Zov_Tray_Icon_Wnd"));
    m_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
}

CZovTray::~CZovTray() {
    KillTimer(1);
    KillTimer(2);
    HideIcon();
}

// May be called again: the tray object is made once, and later calls refresh its icon, tip and
// visibility. Callers record the result in m_bShown.
bool CZovTray::Add() {
    if (!m_available || !m_available())
        return false;
    if (!m_pTray) {
        m_pTray = new QSystemTrayIcon(this);
        QObject::connect(m_pTray, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
            // Activation reasons without a code here leave mouse at 0, and nothing is posted.
            LPARAM mouse = 0;
            if (r == QSystemTrayIcon::Trigger)
                mouse = 514;
            else if (r == QSystemTrayIcon::DoubleClick)
                mouse = 515;
            else if (r == QSystemTrayIcon::Context)
                mouse = 517;
            if (mouse && m_hOwner)
                platform::win32::PostMessage(m_hOwner, WM_TRAY_NOTIFY, 1, mouse);
        });
    }
    // An empty icon would leave a blank place in the notification area: the program's icon stands in.
    m_pTray->setIcon(m_icon.isNull() ? QApplication::windowIcon() : m_icon);
    m_pTray->setToolTip(Q(m_tip));
    m_pTray->show();
    return m_pTray->isVisible();
}

// With addNow false only the owner and icon are stored, and the tip is ignored. FALSE after a
// failed first try can still be followed by success, as timer 2 goes on trying when more attempts
// are allowed.
BOOL CZovTray::Create(BOOL addNow, HWND owner, const QIcon& icon, const WCHAR* tip) {
    m_hOwner = owner;
    m_icon = icon;
    if (!addNow)
        return TRUE;
    if (tip)
        m_tip = ZovTrayTip(tip);
    m_nTries = 1;
    if (Add()) {
        m_bShown = TRUE;
        return TRUE;
    }
    if (m_nAttempts > 1)
        SetTimer(2, UINT(m_nPeriodMs));
    return FALSE;
}

BOOL CZovTray::ShowIcon() {
    if (!m_bShown)
        m_bShown = Add() ? TRUE : FALSE;
    return m_bShown;
}

void CZovTray::HideIcon() {
    if (m_bShown && m_pTray)
        m_pTray->hide();
    m_bShown = FALSE;
}

// Ends a running animation first, or its next tick would replace the new icon.
void CZovTray::SetIcon(const QIcon& icon) {
    KillTimer(1);
    m_anim.clear();
    m_icon = icon;
    if (m_pTray)
        m_pTray->setIcon(icon);
}

// Fewer than two icons make no animation, so the call leaves the current icon as it is.
void CZovTray::SetIcon(const std::vector<QIcon>& icons) {
    if (icons.size() < 2)
        return;
    m_anim = icons;
    m_nAnim = 0;
    m_icon = m_anim[0];
    if (m_pTray)
        m_pTray->setIcon(m_icon);
    SetTimer(1, 500);
}

void CZovTray::SetTip(const WCHAR* tip) {
    m_tip = ZovTrayTip(tip ? tip : u"");
    if (m_pTray)
        m_pTray->setToolTip(Q(m_tip));
}

void CZovTray::OnTimer(UINT_PTR id) {
    if (id == 1 && m_anim.size() >= 2) {
        // The counter keeps growing and the remainder picks the frame: with three icons, 3 shows
        // frame 0 again.
        m_icon = m_anim[m_nAnim % m_anim.size()];
        ++m_nAnim;
        if (m_pTray)
            m_pTray->setIcon(m_icon);
    } else if (id == 2) {
        if (Add()) {
            m_bShown = TRUE;
            KillTimer(2);
        } else if (++m_nTries >= m_nAttempts) {
            KillTimer(2);
        }
    }
}

// Adds the icon again only if it was showing, so a hidden icon stays hidden when the taskbar is
// recreated.
LRESULT CZovTray::OnTaskbarCreated() {
    if (m_bShown)
        m_bShown = Add() ? TRUE : FALSE;
    return 1;
}
