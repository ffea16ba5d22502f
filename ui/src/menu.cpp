/*
 * Keeps menu descriptions in a registry by module and id, and shows them as an owner-drawn menu
 * bar with popups. Registration comes first; LoadMenu then copies a description into a CZovMenu,
 * and AddMenuBtn lays out the bar's buttons from that copy. A press on a button with a submenu
 * runs a loop that shows one popup after another while the mouse moves along the bar. Chosen ids
 * reach the parent window as posted WM_COMMAND messages. Popup entries point into the menu's item
 * vectors, which must not be resized or replaced while a popup exists.
 */
#include "zovui/menu.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWidgetAction>

#include <map>
#include <mutex>

#include "platform/mfc/resources.h"
#include "platform/win32/window.h"

using namespace platform::mfc;

namespace {

// Guards the map returned by Menus(); hold it for as long as the map or an iterator into it is
// used.
std::mutex g_menuLock;
std::map<std::pair<WString, UINT>, std::vector<ZOVMENUITEM>>& Menus() {
    static std::map<std::pair<WString, UINT>, std::vector<ZOVMENUITEM>> m;
    return m;
}

// One owner-drawn item of a popup.
class ItemWidget : public QWidget {
public:
    // Keeps plain pointers, so the menu and the item must outlive the widget. The size is measured
    // once, and a later text change does not alter it.
    ItemWidget(const CZovMenu* menu, const ZOVMENUITEM* item, QAction* action)
        : menu_(menu), item_(item), action_(action) {
        setMouseTracking(true);
        const CSize s = menu->MeasureItem(*item);
        setFixedSize(s.cx, s.cy);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        CPaintDC dc(this);
        menu_->DrawItem(&dc, *item_, CRect(0, 0, width(), height()), underMouse() && !item_->grayed);
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !action_->isEnabled())
            return;
        // The widget handles the mouse itself, so it also has to close the menus: the loop climbs
        // the parents and closes the popup and those it opened from.
        action_->trigger();
        for (QWidget* w = parentWidget(); w; w = w->parentWidget())
            if (auto* m = qobject_cast<QMenu*>(w))
                m->close();
    }

private:
    const CZovMenu* menu_;
    const ZOVMENUITEM* item_;
    QAction* action_;
};

void Fill(const CZovMenu* menu, QMenu* popup, const std::vector<ZOVMENUITEM>& items) {
    for (const ZOVMENUITEM& it : items) {
        if (!it.sub.empty()) {
            QMenu* sub = popup->addMenu(Q(it.text));
            Fill(menu, sub, it.sub);
            continue;
        }
        auto* a = new QWidgetAction(popup);
        // Stores the address of the vector element, not a copy.
        a->setDefaultWidget(new ItemWidget(menu, &it, a));
        // TrackPopup reads the id back from here when the action is triggered.
        a->setData(it.id);
        a->setEnabled(!it.grayed && !it.IsSeparator());
        popup->addAction(a);
    }
}

ZOVMENUITEM* FindIn(std::vector<ZOVMENUITEM>& items, UINT id) {
    for (ZOVMENUITEM& i : items) {
        // Id 0 means no id and matches nothing. The search goes depth first, so the first of
        // several equal ids wins.
        if (i.id == id && id != 0)
            return &i;
        if (ZOVMENUITEM* f = FindIn(i.sub, id))
            return f;
    }
    return nullptr;
}

}  // namespace

void ZovRegisterMenu(WStringView module, UINT menuId, std::vector<ZOVMENUITEM> items) {
    RegisterResourceModule(module);
    std::lock_guard lock(g_menuLock);
    // Registering the same module and id again replaces the description; menus loaded earlier keep
    // their own copy.
    Menus()[{WString(module), menuId}] = std::move(items);
}

// ---- CZovMenu

BOOL CZovMenu::LoadMenu(UINT menuId, UINT bitmapId, const QFont* font, COLORREF text, COLORREF background) {
    bool found = false;
    // The first module in the chain that has the id wins.
    for (const WString& m : ResourceChain()) {
        std::lock_guard lock(g_menuLock);
        auto it = Menus().find({m, menuId});
        if (it != Menus().end()) {
            // A copy, so that SetMenuItem and greying change this menu and not the registered
            // description.
            m_items = it->second;
            found = true;
            break;
        }
    }
    if (!found)
        return FALSE;
    UINT size = 0;
    m_nImages = ZovCreateImageList(m_images, bitmapId, RGB(0, 128, 128), &size);
    if (m_nImages == 0)
        return FALSE;
    m_nImageSize = int(size);
    m_bFont = font != nullptr;
    if (font)
        m_font = *font;
    m_crText = text;
    m_crBack = background;
    return TRUE;
}

ZOVMENUITEM* CZovMenu::Find(UINT item, BOOL byPosition) {
    // Positions count the top level only, while an id is looked for in the submenus too.
    if (byPosition)
        return item < m_items.size() ? &m_items[item] : nullptr;
    return FindIn(m_items, item);
}

BOOL CZovMenu::SetMenuItem(UINT item, UINT data, const WCHAR* text, BOOL byPosition) {
    ZOVMENUITEM* i = Find(item, byPosition);
    if (!i)
        return FALSE;
    i->data = data;
    // A null text keeps the current one, which lets a caller change just the image.
    if (text)
        i->text = text;
    return TRUE;
}

BOOL CZovMenu::DrawIcon(CDC* dc, UINT image, CPoint pos) const {
    // An index without an image draws nothing and returns FALSE; the bar uses that to decide
    // whether the text moves right.
    if (image >= UINT(m_nImages))
        return FALSE;
    return m_images.Draw(dc, int(image), pos);
}

CSize CZovMenu::MeasureItem(const ZOVMENUITEM& item) const {
    if (item.IsSeparator())
        return {120, 6};
    int w = 120;
    if (!item.text.empty()) {
        const QFontMetrics fm(m_bFont ? m_font : zovui::DefaultGuiFont());
        // With 16-pixel images, a text 50 pixels wide gives an item of 90 by 28.
        w = m_nImageSize + fm.horizontalAdvance(Q(item.text)) + 24;
    }
    return {w, m_nImageSize + 12};
}

void CZovMenu::DrawItem(CDC* dc, const ZOVMENUITEM& item, const CRect& r, bool selected) const {
    // With 16-pixel images the icon covers 6 to 22, the two-pixel divider starts at 28 and the
    // text at 34. The divider is placed from x = 0, so r is expected to start there, as ItemWidget
    // passes it.
    const int col = m_nImageSize + 12;
    dc->FillSolidRect(r, m_crBack);
    auto vline = [dc](int x, int top, int bottom, COLORREF c) {
        dc->FillSolidRect(CRect(x, top, x + 1, bottom), c);
    };
    if (item.IsSeparator()) {
        vline(col, r.top, r.bottom, RGB(224, 224, 224));
        vline(col + 1, r.top, r.bottom, RGB(255, 255, 255));
        dc->FillSolidRect(CRect(col + 1, r.top + 2, r.right, r.top + 3), RGB(224, 224, 224));
        dc->FillSolidRect(CRect(col + 1, r.top + 3, r.right, r.top + 4), RGB(255, 255, 255));
        return;
    }
    if (selected) {
        dc->SelectPen(CPen(PS_SOLID, 1, RGB(168, 213, 235)));
        dc->SelectBrush(CBrush(RGB(218, 235, 243)));
        dc->RoundRect(r, CPoint(6, 6));
        // Drawn after the highlight, which would cover it, and one pixel shorter at each end to
        // spare the frame.
        vline(col, r.top + 1, r.bottom - 1, RGB(220, 229, 233));
        vline(col + 1, r.top + 1, r.bottom - 1, RGB(243, 251, 255));
    } else {
        vline(col, r.top, r.bottom, RGB(224, 224, 224));
        vline(col + 1, r.top, r.bottom, RGB(255, 255, 255));
    }
    DrawIcon(dc, item.data, CPoint(r.left + 6, r.top + (r.Height() - m_nImageSize) / 2));
    dc->SelectFont(m_bFont ? m_font : zovui::DefaultGuiFont());
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(item.grayed ? zovui::GetSysColor(zovui::COLOR_GRAYTEXT) : m_crText);
    CRect t(r.left + m_nImageSize + 18, r.top, r.right, r.bottom);
    dc->DrawText(item.text, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

QMenu* CZovMenu::BuildPopup(int position, QWidget* parent) {
    // Returns null for a position out of range or an item without a submenu, and TrackPopup then
    // stops.
    if (position < 0 || position >= int(m_items.size()) || m_items[size_t(position)].sub.empty())
        return nullptr;
    auto* menu = new QMenu(parent);
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: rgb(%1,%2,%3); border: 1px solid rgb(160,160,160); }")
            .arg(GetRValue(m_crBack))
            .arg(GetGValue(m_crBack))
            .arg(GetBValue(m_crBack)));
    Fill(this, menu, m_items[size_t(position)].sub);
    return menu;
}

// ---- CZovMenuBar

CZovMenuBar::CZovMenuBar() : CWndT<QWidget>(nullptr) {}

BOOL CZovMenuBar::Create(UINT menuId, UINT bitmapId, CWnd* parent) {
    CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, 111);
    return m_menu.LoadMenu(menuId, bitmapId, nullptr, RGB(0, 0, 0), RGB(241, 241, 241));
}

BOOL CZovMenuBar::AddMenuBtn(UINT normalBitmap, UINT hotBitmap) {
    const QPixmap normal = LoadBitmap(normalBitmap), hot = LoadBitmap(hotBitmap);
    if (normal.isNull() || hot.isNull())
        return FALSE;
    // The hot bitmap plus four pixels must be lower than the bar. Heights of 22 and 32 give
    // buttons 26 high, starting at y = 3. The checks come before the first assignment, so a
    // refused call leaves the bar as it was.
    const int btnH = hot.height() + 4;
    if (btnH >= normal.height())
        return FALSE;
    m_bmpNormal = normal;
    m_brNormal = CBrush(normal);
    m_brHot = CBrush(hot);
    const QFontMetrics fm(zovui::DefaultGuiFont());
    const int top = (normal.height() - btnH) / 2;
    m_rcButtons.clear();
    int left = 6;
    for (const ZOVMENUITEM& it : m_menu.m_items) {
        // Call this after Create, as the rectangles come from the loaded items. A text 40 pixels
        // wide with a submenu makes the first button run from 6 to 94, and the next starts at 100;
        // without a submenu it ends at 82.
        const int w = it.text.empty() ? 28 : fm.horizontalAdvance(Q(it.text)) + 34;
        const int right = left + w + (it.sub.empty() ? 2 : 14);
        m_rcButtons.emplace_back(left, top, right, top + btnH);
        left = right + 6;
    }
    update();
    return TRUE;
}

void CZovMenuBar::DisableMenuBtn(int position, BOOL disable) {
    ZOVMENUITEM* it = m_menu.Find(UINT(position), TRUE);
    if (!it || it->grayed == bool(disable))
        return;
    it->grayed = disable;
    // Before AddMenuBtn there are no rectangles to redraw.
    if (size_t(position) < m_rcButtons.size())
        InvalidateRect(&m_rcButtons[size_t(position)]);
}

BOOL CZovMenuBar::SetMenuItem(UINT item, UINT data, const WCHAR* text, BOOL byPosition) {
    const BOOL r = m_menu.SetMenuItem(item, data, text, byPosition);
    update();
    return r;
}

int CZovMenuBar::HitButton(CPoint p) const {
    for (size_t i = 0; i < m_rcButtons.size(); ++i)
        if (m_rcButtons[i].PtInRect(p))
            return int(i);
    return -1;
}

void CZovMenuBar::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.SetBkMode(TRANSPARENT);
    dc.SelectFont(zovui::DefaultGuiFont());
    dc.FillRect(r, m_brNormal);
    // Both bounds are tested because the items exist from Create on, and the rectangles only after
    // AddMenuBtn.
    for (size_t i = 0; i < m_rcButtons.size() && i < m_menu.m_items.size(); ++i) {
        const ZOVMENUITEM& it = m_menu.m_items[i];
        const CRect& b = m_rcButtons[i];
        if (!it.grayed && int(i) == m_nHot) {
            dc.SelectPen(CPen(PS_SOLID, 1, RGB(163, 184, 206)));
            dc.SelectBrush(CBrush::Null());
            dc.RoundRect(b, CPoint(6, 6));
            CRect in = b;
            in.DeflateRect(1, 1);
            dc.SelectPen(CPen(PS_SOLID, 1, RGB(0, 0, 0)));
            dc.SelectBrush(m_brHot);
            // Lines the pattern up with the button instead of the bar; it is set back afterwards
            // so that later fills are not shifted.
            dc.SetBrushOrg(in.left, in.top + 1);
            dc.RoundRect(in, CPoint(6, 6));
            dc.SetBrushOrg(0, 0);
        }
        int x = b.left;
        if (m_menu.DrawIcon(&dc, it.data, CPoint(b.left + 6, b.top + (b.Height() - 16) / 2)))
            x += 22;
        const COLORREF ink = it.grayed ? zovui::GetSysColor(zovui::COLOR_GRAYTEXT) : RGB(255, 255, 255);
        dc.SetTextColor(ink);
        const CSize ext = dc.GetTextExtent(it.text);
        CRect t(x + 6, b.top, x + 6 + ext.cx + 1, b.bottom);
        dc.DrawText(it.text, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        x += ext.cx + 6;
        if (!it.sub.empty()) {
            const int cy = b.top + b.Height() / 2 - 1;
            for (int k = 0; k < 3; ++k)
                dc.FillSolidRect(CRect(x + 6 + k, cy + k, x + 12 - k, cy + k + 1), ink);
        }
    }
}

void CZovMenuBar::OnMouseMove(UINT, CPoint point) {
    // Asks for one leave notice per visit; OnMouseLeave clears the flag so that the next visit
    // asks again.
    if (!m_bLeave)
        m_bLeave = TrackMouseLeave();
    const int hot = HitButton(point);
    if (hot != m_nHot) {
        m_nHot = hot;
        update();
    }
}

void CZovMenuBar::OnMouseLeave() {
    m_bLeave = false;
    // While a popup is open the mouse leaves the bar for the popup, and the button must stay lit.
    if (m_nTrack < 0 && m_nHot != -1) {
        m_nHot = -1;
        update();
    }
}

void CZovMenuBar::OnLButtonDown(UINT, CPoint point) {
    const int b = HitButton(point);
    if (b < 0)
        return;
    // Stays set while TrackPopup runs, which returns only after the last popup has closed.
    m_nTrack = b;
    const ZOVMENUITEM& it = m_menu.m_items[size_t(b)];
    if (!it.grayed) {
        if (it.sub.empty() && it.id && GetParent())
            GetParent()->PostMessage(WM_COMMAND, MAKEWPARAM(WORD(it.id), 0), 0);
        else if (!it.sub.empty())
            TrackPopup(b);
    }
    m_nTrack = -1;
}

namespace {

// Watches an open popup: moving over another button with a submenu switches to it; a click on the
// button of the open popup closes it.
class PopupFilter : public QObject {
public:
    PopupFilter(CZovMenuBar* bar, int open) : bar_(bar), open_(open) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::MouseMove && e->type() != QEvent::MouseButtonPress)
            return false;
        auto* m = static_cast<QMouseEvent*>(e);
        // The event belongs to the popup, so its screen position is converted to find the bar
        // button under the mouse.
        const QPoint local = bar_->mapFromGlobal(m->globalPosition().toPoint());
        const int b = bar_->HitButton(CPoint(local));
        if (b < 0)
            return false;
        auto* menu = qobject_cast<QMenu*>(o);
        if (e->type() == QEvent::MouseMove && b != open_) {
            const ZOVMENUITEM& it = bar_->GetMenu().m_items[size_t(b)];
            if (!it.grayed && !it.sub.empty()) {
                // The next button must be noted before the popup closes, since closing it lets
                // TrackPopup go on and read the value. Greyed buttons and those without a submenu
                // leave the open popup alone.
                bar_->m_nNext = b;
                if (menu)
                    menu->close();
            }
            return false;
        }
        if (e->type() == QEvent::MouseButtonPress && b == open_) {
            bar_->m_nNext = -1;
            if (menu)
                menu->close();
            // Consumes the press, so the menu does not handle it as well.
            return true;
        }
        return false;
    }

private:
    CZovMenuBar* bar_;
    int open_;
};

}  // namespace

void CZovMenuBar::TrackPopup(int button) {
    m_nNext = button;
    while (m_nNext >= 0) {
        const int b = m_nNext;
        // Cleared before the popup opens, so the loop ends unless PopupFilter names another
        // button. Moving from button 0 to button 2 sets it to 2 and closes the popup, and the next
        // round opens popup 2.
        m_nNext = -1;
        QMenu* menu = m_menu.BuildPopup(b, this);
        if (!menu)
            break;
        m_nHot = b;
        update();
        PopupFilter filter(this, b);
        menu->installEventFilter(&filter);
        CRect r = m_rcButtons[size_t(b)];
        ClientToScreen(&r);
        m_popup = menu;
        UINT chosen = 0;
        QObject::connect(menu, &QMenu::triggered, [&chosen](QAction* a) { chosen = a->data().toUInt(); });
        // Blocks until the popup closes; chosen stays 0 if nothing was picked.
        menu->exec(QPoint(std::max(r.left, 0), r.bottom + 1));
        m_popup = nullptr;
        if (chosen)
            OnCommand(MAKEWPARAM(WORD(chosen), 0), 0);
        // The filter ends with this round, while the menu lives on until deleteLater takes effect,
        // so the two are separated first.
        menu->removeEventFilter(&filter);
        menu->deleteLater();
    }
    m_nHot = -1;
    update();
}

BOOL CZovMenuBar::OnCommand(WPARAM wParam, LPARAM lParam) {
    // Posted, so the parent handles the command later from its message queue and not inside this
    // call.
    if (GetParent())
        GetParent()->PostMessage(WM_COMMAND, wParam, lParam);
    return CWndT<QWidget>::OnCommand(wParam, lParam);
}
