/*
 * Draws a row of title buttons over a tiled background and turns a press into a command for the
 * parent window. m_rects runs parallel to m_buttons and is rebuilt by Layout when the buttons or
 * the bitmaps change, since the bitmaps set the heights; painting and hit tests both read it.
 * Hovering just moves m_hotIndex and repaints. A click goes through Press, which either takes the
 * button's own command or opens a popup, and posts the outcome.
 */
#include "menubar.h"

#include <QMenu>
#include <QPainter>

#include "platform/mfc/resources.h"
#include "zovui/zovui.h"

using namespace platform::mfc;

namespace {
QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}
}  // namespace

BOOL CAppMenuBar::Create(UINT iconBitmap, CWnd* parent) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, 111))
        return FALSE;
    return ZovCreateImageList(m_icons, iconBitmap, RGB(0, 128, 128), nullptr) > 0;
}

void CAppMenuBar::SetButtons(std::vector<Button> buttons) {
    m_buttons = std::move(buttons);
    Layout();
    Invalidate();
}

BOOL CAppMenuBar::AddMenuBtn(UINT normalBitmap, UINT hotBitmap) {
    m_normal = LoadBitmap(normalBitmap);
    m_hot = LoadBitmap(hotBitmap);
    // The hot picture plus 4 must be lower than the bar, or the buttons would not fit inside it.
    if (m_normal.isNull() || m_hot.isNull() || m_hot.height() + 4 >= m_normal.height())
        return FALSE;
    Layout();
    return TRUE;
}

void CAppMenuBar::EnableButton(int i, bool enable) {
    // Widths do not depend on the enabled state, so a repaint is enough.
    if (i >= 0 && i < int(m_buttons.size()) && m_buttons[i].enabled != enable) {
        m_buttons[i].enabled = enable;
        Invalidate();
    }
}

void CAppMenuBar::Layout() {
    m_rects.clear();
    const QFontMetrics fm(zovui::DefaultGuiFont());
    const int h = m_hot.isNull() ? 24 : m_hot.height() + 4;
    // Without bitmaps the bar counts as 42 high and a button as 24, which puts the top at 9.
    const int top = ((m_normal.isNull() ? 42 : m_normal.height()) - h) / 2;
    int left = 6;
    for (const Button& b : m_buttons) {
        // The 34 beside the text are 6 before the icon, 22 for the icon and 6 after the text; a
        // popup button gets 14 more for its arrow, a plain one 2. A text 50 wide with a popup
        // spans 6 to 104, and the next button starts at 110.
        const int width = b.text.empty() ? 28 : fm.horizontalAdvance(Q(b.text)) + 34;
        const int right = left + width + (b.items.empty() ? 2 : 14);
        m_rects.emplace_back(left, top, right, top + h);
        left = right + 6;
    }
}

void CAppMenuBar::OnPaint() {
    QPainter p(this);
    if (!m_normal.isNull())
        p.drawTiledPixmap(rect(), m_normal);
    else
        p.fillRect(rect(), QColor(40, 120, 180));
    p.setFont(zovui::DefaultGuiFont());
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        const Button& b = m_buttons[i];
        const QRect r = m_rects[i].ToQt();
        // A disabled button can hold m_hotIndex but gets no highlight.
        if (int(i) == m_hotIndex && b.enabled) {
            p.setPen(QColor(163, 184, 206));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(0, 0, -1, -1), 3, 3);
            p.setPen(Qt::black);
            p.setBrush(m_hot.isNull() ? QBrush(QColor(90, 170, 230)) : QBrush(m_hot));
            p.drawRoundedRect(r.adjusted(1, 1, -2, -2), 3, 3);
        }
        int x = r.left() + 6;
        if (b.image >= 0 && b.image < m_icons.GetImageCount()) {
            p.drawPixmap(x, r.top() + (r.height() - 16) / 2, m_icons.GetPixmap(b.image));
            x += 22;
        }
        p.setPen(b.enabled ? QColor(Qt::white) : QColor(170, 190, 210));
        const QString t = Q(b.text);
        p.drawText(QRect(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter | Qt::AlignLeft, t);
        x += p.fontMetrics().horizontalAdvance(t) + 6;
        if (!b.items.empty()) {
            const int cy = r.top() + r.height() / 2 - 1;
            const QPoint tri[3] = {QPoint(x, cy), QPoint(x + 6, cy), QPoint(x + 3, cy + 3)};
            p.setBrush(Qt::white);
            p.setPen(Qt::NoPen);
            p.drawPolygon(tri, 3);
        }
    }
}

void CAppMenuBar::OnMouseMove(UINT, CPoint point) {
    int hot = -1;
    for (size_t i = 0; i < m_rects.size(); ++i)
        if (m_rects[i].PtInRect(point))
            hot = int(i);
    if (hot != m_hotIndex) {
        m_hotIndex = hot;
        Invalidate();
    }
}

void CAppMenuBar::OnMouseLeave() {
    if (m_hotIndex != -1) {
        m_hotIndex = -1;
        Invalidate();
    }
}

void CAppMenuBar::OnLButtonDown(UINT, CPoint point) {
    for (size_t i = 0; i < m_rects.size(); ++i)
        if (m_rects[i].PtInRect(point)) {
            Press(int(i));
            return;
        }
}

UINT CAppMenuBar::Press(int i) {
    if (i < 0 || i >= int(m_buttons.size()))
        return 0;
    const Button& b = m_buttons[i];
    if (!b.enabled)
        return 0;
    UINT chosen = b.command;
    if (!b.items.empty()) {
        if (m_popupAnswer) {
            chosen = m_popupAnswer(b);
        } else {
            QMenu menu(this);
            // itemTexts is indexed like items, so a separator needs its place there too.
            for (size_t k = 0; k < b.items.size(); ++k) {
                const MenuItemDef& it = b.items[k];
                if (it.id == 0) {
                    menu.addSeparator();
                    continue;
                }
                QAction* a = menu.addAction(Q(b.itemTexts[k]));
                if (it.image >= 0 && it.image < m_icons.GetImageCount())
                    a->setIcon(m_icons.ExtractIcon(it.image));
                a->setData(it.id);
            }
            QAction* a = menu.exec(mapToGlobal(m_rects[i].ToQt().bottomLeft()));
            // Closing the popup without a choice gives no action and so 0, which posts nothing.
            chosen = a ? a->data().toUInt() : 0;
        }
    }
    // Posted, not sent, so the parent's handler starts after Press has returned.
    if (chosen && GetParent())
        GetParent()->PostMessage(WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return chosen;
}
