/*
 * Paints a column of topic items and lets the parent decide whether a click may change the
 * selection. Painting and hit testing both take their geometry from ItemRect, so what is drawn is
 * what reacts. Items are known by their position in m_items, and that index is also what the
 * parent receives and what m_sel holds.
 */
#include "sidepanel.h"

#include <QPainter>

#include "resource.h"
#include "zovui/zovui.h"

using namespace platform::mfc;

namespace {
constexpr int kItemTop = 16, kItemHeight = 44;

QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

QFont ItemFont() {
    QFont f = zovui::DefaultGuiFont();
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}
}  // namespace

BOOL CAppSidePanel::Create(UINT itemBitmap, UINT watermarkBitmap, CWnd* parent, UINT id) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, id))
        return FALSE;
    m_watermark = LoadBitmap(watermarkBitmap);
    UINT size = 0;
    return ZovCreateImageList(m_icons, itemBitmap, RGB(0, 128, 128), &size) > 0;
}

BOOL CAppSidePanel::AddItem(const WString& caption, int image) {
    m_items.push_back({caption, image});
    Invalidate();
    return TRUE;
}

int CAppSidePanel::GetMaxWidth() const {
    const QFontMetrics fm(ItemFont());
    int widest = 0;
    // The 76 covers 8 outside the item on both sides, 54 before the caption and 4 after it, 74 in
    // all, plus 2 to spare.
    for (const Item& it : m_items) widest = std::max(widest, fm.horizontalAdvance(Q(it.caption)) + 76);
    return widest;
}

// Sends nothing to the parent, so the parent can call it without setting off another selection
// message.
void CAppSidePanel::SetCurSel(int index) {
    m_sel = index;
    Invalidate();
}

CRect CAppSidePanel::ItemRect(int index) const {
    // Item 2 starts at 16 + 2 * 44 = 104 and ends at 142; the 6 pixels below it belong to no item,
    // so a click there does nothing.
    const int top = kItemTop + index * kItemHeight;
    return CRect(8, top, width() - 8, top + kItemHeight - 6);
}

void CAppSidePanel::OnPaint() {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(232, 244, 252));
    g.setColorAt(1, QColor(198, 226, 245));
    p.fillRect(rect(), g);
    if (!m_watermark.isNull())
        p.drawPixmap(width() - m_watermark.width(), height() - m_watermark.height(), m_watermark);
    p.setPen(QColor(157, 196, 222));
    p.drawLine(width() - 1, 0, width() - 1, height());
    p.setFont(ItemFont());
    for (int i = 0; i < int(m_items.size()); ++i) {
        const QRect r = ItemRect(i).ToQt();
        if (i == m_sel) {
            p.setPen(QColor(120, 170, 210));
            p.setBrush(QColor(255, 255, 255, 200));
            p.drawRoundedRect(r.adjusted(0, 0, -1, -1), 5, 5);
        }
        const int img = m_items[i].image;
        // An image index outside the list leaves the icon out; the caption keeps its place.
        if (img >= 0 && img < m_icons.GetImageCount()) {
            const QPixmap pm = m_icons.GetPixmap(img);
            p.drawPixmap(r.left() + 10, r.top() + (r.height() - pm.height()) / 2, pm);
        }
        p.setPen(i == m_sel ? QColor(20, 70, 120) : QColor(40, 60, 80));
        p.drawText(r.adjusted(54, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, Q(m_items[i].caption));
    }
}

void CAppSidePanel::OnLButtonDown(UINT, CPoint point) {
    for (int i = 0; i < int(m_items.size()); ++i)
        if (ItemRect(i).PtInRect(point)) {
            // A zero answer from the parent, or no parent, keeps the old selection.
            if (GetParent() && GetParent()->SendMessage(WM_SELECT_PANEL, WPARAM(i), 0))
                SetCurSel(i);
            return;
        }
}
