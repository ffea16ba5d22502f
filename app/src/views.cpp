#include "views.h"

#include <QFontMetrics>
#include <QPainter>

#include "platform/win32/format.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovpub2/apputil.h"
#include "zovui/zovui.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;
using platform::win32::Format;

namespace {

QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

WString Label(int index) {
    return GetUIString(index) + u":";
}

QColor C(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

void FillList(CReportList& list, const std::vector<InfoRow>& rows) {
    list.DeleteAllItems();
    for (const InfoRow& r : rows) {
        const int i = list.InsertItem(list.GetItemCount(), r.label, -1);
        list.SetItemText(i, 1, r.value);
    }
}

}  // namespace

// ---- CDiskView

BOOL CDiskView::Create(const CRect& rect, CWnd* parent, UINT id) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, id))
        return FALSE;
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    for (int i = 0; i < 2; ++i) {
        m_title[i].Create(u"", WS_CHILD | WS_VISIBLE, CRect(), this);
        m_list[i].CreateChild(WS_CHILD | WS_VISIBLE, CRect(), this, UINT(i + 1));
        m_list[i].setHeaderHidden(true);
        m_list[i].setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_list[i].setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_list[i].setFrameShape(QFrame::NoFrame);
        m_list[i].InsertColumn(0, u"", 100);
        m_list[i].InsertColumn(1, u"", 100);
    }
    OnSize(0, rect.Width(), rect.Height());
    return TRUE;
}

void CDiskView::OnSize(UINT, int cx, int cy) {
    m_title[0].MoveWindow(28, 6, cx - 34, 16);
    m_list[0].MoveWindow(11, 28, cx - 17, 132);
    m_title[1].MoveWindow(28, 166, cx - 34, 16);
    m_list[1].MoveWindow(11, 188, cx - 17, cy - 194);
    // The label column is 100 pixels, wider when a label needs it.
    const QFontMetrics fm(m_list[0].font());
    int labels = 100;
    for (int index : {368, 380, 381, 382, 383, 384, 385})
        labels = std::max(labels, fm.horizontalAdvance(Q(Label(index))) + 12);
    for (auto& l : m_list) {
        l.setColumnWidth(0, labels);
        l.setColumnWidth(1, std::max(0, cx - 17 - labels));
    }
}

void CDiskView::ShowDisk(const _DISK_INFOMATION* disk) {
    m_title[0].SetWindowText(disk ? WString(disk->name) : WString());
    FillList(m_list[0], ZovDiskRows(disk));
}

void CDiskView::ShowPartition(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    m_title[1].SetWindowText(GetUIString(393) + u":");
    FillList(m_list[1], ZovPartitionRows(disk, part));
}

void CDiskView::OnPaint() {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    CDC dc(&p);
    theApp.m_imageList.Draw(&dc, 19, CPoint(6, 6));
    theApp.m_imageList.Draw(&dc, 20, CPoint(6, 166));
    ZovDrawGradientLine(&dc, CPoint(0, 25), width() - 20);
    ZovDrawGradientLine(&dc, CPoint(0, 185), width() - 20);
}

// ---- CPartitionPic

BOOL CPartitionPic::Create(const CRect& rect, CWnd* parent, UINT id) {
    return CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, id);
}

void CPartitionPic::ShowDisk(_DISK_INFOMATION* disk) {
    m_model.SetDisk(disk);
    Redraw();
}

void CPartitionPic::Redraw() {
    const QFontMetrics fm(zovui::DefaultGuiFont());
    m_model.Layout(width(), height(), [&fm](const WString& s) {
        return std::pair<int, int>(fm.horizontalAdvance(Q(s)), fm.height());
    });
    Draw();
    update();
}

void CPartitionPic::SelectPartition(BACKUP_PARTITION_INFO* part) {
    m_model.Select(part);
    Redraw();
}

void CPartitionPic::OnSize(UINT, int, int) {
    m_surface = QImage();
    Redraw();
}

void CPartitionPic::OnLButtonDown(UINT, CPoint point) {
    BACKUP_PARTITION_INFO* hit = m_model.HitTest(point.x, point.y);
    m_model.Select(hit);
    Redraw();
    if (hit && GetParent())
        GetParent()->PostMessage(WM_PARTITION_CLICK, 0, reinterpret_cast<LPARAM>(hit));
}

void CPartitionPic::Draw() {
    if (m_surface.size() != size()) {
        m_surface = QImage(size(), QImage::Format_RGB32);
        m_surface.fill(C(0x808000));
    }
    QPainter p(&m_surface);
    p.fillRect(m_surface.rect(), C(0x408080));
    p.setFont(zovui::DefaultGuiFont());
    const MapBlock* sel = m_model.selected();
    std::function<void(const MapBlock&, bool)> draw = [&](const MapBlock& b, bool logical) {
        if (b.freeSpace)
            return;
        p.fillRect(b.title.left, b.title.top, b.title.Width(), b.title.Height(),
                   C(logical ? 0xFF0000 : 0x800000));
        const bool selected = &b == sel;
        const COLORREF body = b.container ? (selected ? 0xC000 : 0x8000) : (selected ? 0xA4B5B8 : 0xD8E9EC);
        p.fillRect(b.body.left, b.body.top, b.body.Width(), b.body.Height(), C(body));
        if (b.usedShare >= 0) {
            p.fillRect(b.usedBar.left, b.usedBar.top, b.usedBar.Width(), b.usedBar.Height(), C(0xBAF8F8));
            p.fillRect(b.freeBar.left, b.freeBar.top, b.freeBar.Width(), b.freeBar.Height(), C(0xFFFFFF));
        }
        p.setPen(C(0x010101));
        for (int i = 0; i < 2; ++i) {
            const MapRect& r = b.line[i];
            if (!b.text[i].empty())
                p.drawText(QRect(r.left, r.top, r.Width(), r.Height()), Qt::AlignLeft | Qt::AlignVCenter,
                           Q(b.text[i]));
        }
        for (const MapBlock& c : b.children) draw(c, true);
    };
    for (const MapBlock& b : m_model.blocks()) draw(b, false);
}

void CPartitionPic::OnPaint() {
    QPainter p(this);
    if (!m_surface.isNull())
        p.drawImage(0, 0, m_surface);
}
