/*
 * Paints and fills the read-only views beside the wizard pages. The disk and info views turn
 * disks, partitions, paths and archive entries into title texts and label and value rows, which
 * child lists show, while OnPaint adds icons and gradient lines at offsets matched to OnSize. In
 * CInfoView the different sources all end in Show, which stores the fill for later painting. The
 * partition picture works from a model instead: a change is laid out, drawn into an off-screen
 * image and then copied to the window by OnPaint.
 */
#include "views.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMimeDatabase>
#include <QPainter>

#include <vector>

#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovpub2/apputil.h"
#include "zovui/zovui.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;
using platform::win32::Format;

namespace {

// The length is passed along, so the text need not end in a null and the result is a copy of its
// own.
QString Q(const WString& s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

WString W(const QString& s) {
    return WString(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

WString Label(int index) {
    return GetUIString(index) + u":";
}

// A COLORREF keeps red in its lowest byte, so the hexadecimal constants below read blue, green,
// red: 0xFF0000 is pure blue and 0x8000 a dark green.
QColor C(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// Replaces the whole content. Each row is inserted at the current count, which keeps the order of
// the given rows.
void FillList(CReportList& list, const std::vector<InfoRow>& rows) {
    list.DeleteAllItems();
    for (const InfoRow& r : rows) {
        const int i = list.InsertItem(list.GetItemCount(), r.label, -1);
        list.SetItemText(i, 1, r.value);
    }
}

void WhiteBackground(QWidget* w) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
}

// A two-column list of labels and values without header, frame or scroll bars.
void MakeRowList(CReportList& list, CWnd* parent, UINT id) {
    // The rectangle is empty and the column widths are placeholders; the owner's OnSize sets the
    // real ones.
    list.CreateChild(WS_CHILD | WS_VISIBLE, CRect(), parent, id);
    list.setHeaderHidden(true);
    list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.setFrameShape(QFrame::NoFrame);
    list.InsertColumn(0, u"", 100);
    list.InsertColumn(1, u"", 100);
}

}  // namespace

// ---- CDiskView

BOOL CDiskView::Create(const CRect& rect, CWnd* parent, UINT id) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, id))
        return FALSE;
    WhiteBackground(this);
    for (int i = 0; i < 2; ++i) {
        m_title[i].Create(u"", WS_CHILD | WS_VISIBLE, CRect(), this);
        MakeRowList(m_list[i], this, UINT(i + 1));
    }
    // The children were created with empty rectangles, so they are placed here once they all
    // exist.
    OnSize(0, rect.Width(), rect.Height());
    return TRUE;
}

// The second half starts 160 pixels below the first. OnPaint draws its icons at y 6 and 166 and
// its lines at 25 and 185 to fit between these children, so change both methods together.
void CDiskView::OnSize(UINT, int cx, int cy) {
    m_title[0].MoveWindow(28, 6, cx - 34, 16);
    m_list[0].MoveWindow(11, 28, cx - 17, 132);
    m_title[1].MoveWindow(28, 166, cx - 34, 16);
    m_list[1].MoveWindow(11, 188, cx - 17, cy - 194);
    // The label column is 100 pixels, wider when a label needs it.
    const QFontMetrics fm(m_list[0].font());
    // Both lists share the widest label's width plus 12 pixels of room, so their value columns
    // line up. The indexes have to cover the labels in use, or a long one is cut.
    int labels = 100;
    for (int index : {368, 380, 381, 382, 383, 384, 385})
        labels = std::max(labels, fm.horizontalAdvance(Q(Label(index))) + 12);
    for (auto& l : m_list) {
        l.setColumnWidth(0, labels);
        // The value column takes what is left: with cx = 300 and labels = 100 it gets 183. The
        // lower bound of 0 keeps a very narrow window from asking for a negative width.
        l.setColumnWidth(1, std::max(0, cx - 17 - labels));
    }
}

// Null is allowed for the title, which is then emptied; the same null goes on to ZovDiskRows.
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

// ---- CInfoView

BOOL CInfoView::Create(const CRect& rect, CWnd* parent, UINT id) {
    if (!CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, id))
        return FALSE;
    WhiteBackground(this);
    // The texts below take the ids 1 to 5, so the list's id lies far outside that range.
    MakeRowList(m_list, this, 65535);
    m_list.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Long values (a comment, a path) wrap onto further lines where the rows have the room.
    m_list.setUniformRowHeights(false);
    // Text 0 is the title, 1 the description, 2 and 3 are fixed headings and 4 is the hint. Only
    // the description and the hint can run over several lines, so only they wrap and align to the
    // top.
    for (int i = 0; i < 5; ++i) {
        m_text[i].Create(u"", WS_CHILD | WS_VISIBLE, CRect(), this, UINT(i + 1));
        if (i == 1 || i == 4) {
            m_text[i].SetFont(zovui::DefaultGuiFont());
            m_text[i].setWordWrap(true);
            m_text[i].setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
    }
    QFont bold = zovui::DefaultGuiFont();
    bold.setBold(true);
    m_text[0].SetFont(bold);
    m_text[2].SetWindowText(u"Information");
    m_text[3].SetWindowText(u"How to continue");
    OnSize(0, rect.Width(), rect.Height());
    return TRUE;
}

// The lower part is measured from the bottom edge and the list takes the space between. With cy =
// 400 the list runs from 88 to 328, the heading starts at 334 and the hint ends at 394.
void CInfoView::OnSize(UINT, int cx, int cy) {
    m_text[0].MoveWindow(28, 6, cx - 34, 16);
    m_text[1].MoveWindow(6, 28, cx - 12, 32);
    m_text[2].MoveWindow(6, 66, cx - 12, 16);
    m_list.MoveWindow(11, 88, cx - 17, cy - 160);
    m_text[3].MoveWindow(6, cy - 66, cx - 12, 16);
    m_text[4].MoveWindow(16, cy - 44, cx - 22, 38);
    m_list.setColumnWidth(1, std::max(0, cx - 17 - m_list.columnWidth(0)));
    // A new width changes where values wrap, so the row heights are computed again after the
    // column width is set.
    FitRows();
}

// Measures each value as wrapped text in the value column and compares the sum with the visible
// height. Call it after the rows and the column widths are set, since it reads both.
void CInfoView::FitRows() {
    const QFontMetrics fm(m_list.font());
    const int width = std::max(1, m_list.columnWidth(1) - 6);
    std::vector<int> heights;
    int total = 0;
    for (int i = 0; i < m_list.topLevelItemCount(); ++i) {
        const QString text = m_list.topLevelItem(i)->text(1);
        // The height of 10000 is just room to wrap in; the result is the height the text really
        // takes. An empty value still gets one line through the max below.
        const int h = fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text).height();
        heights.push_back(std::max(h, fm.height()) + 2);
        total += heights.back();
    }
    // Where the wrapped rows would not all show, every row keeps one line (a long value is elided).
    const bool wrap = total <= m_list.viewport()->height();
    m_list.setWordWrap(wrap);
    // An invalid QSize removes a hint left by an earlier wrapped layout, so the row falls back to
    // its default height.
    for (int i = 0; i < m_list.topLevelItemCount(); ++i)
        m_list.topLevelItem(i)->setSizeHint(1, wrap ? QSize(width, heights[size_t(i)]) : QSize());
}

void CInfoView::OnPaint() {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    CDC dc(&p);
    // The shell icon is painted only when the fill asks for it and there is one. The image list
    // needs a non-negative index; if neither case holds, the corner stays blank.
    if (m_fill.iconSource == ZOV_ICON_SHELL && !m_shellIcon.isNull())
        p.drawPixmap(6, 6, m_shellIcon.pixmap(16, 16));
    else if (m_fill.iconSource >= ZOV_ICON_APP && m_fill.icon >= 0)
        theApp.m_imageList.Draw(&dc, m_fill.icon, CPoint(6, 6));
    ZovDrawGradientLine(&dc, CPoint(0, 85), 280);
    ZovDrawGradientLine(&dc, CPoint(0, height() - 47), 280);
}

void CInfoView::SetHint(int index) {
    WString text = GetUIString(index);
    if (index == 207)  // STR_HAS_INVAL_CHAR
        text += u"\r\n/ : * ? \" < > |";
    m_text[4].SetWindowText(text);
}

// The fill and icon are stored because OnPaint reads them at each repaint. Column widths follow
// the new labels, at least 110 pixels, and must be set before FitRows, which wraps at the value
// column's width.
void CInfoView::Show(const InfoFill& fill, const QIcon& shellIcon) {
    m_fill = fill;
    m_shellIcon = shellIcon;
    m_text[0].SetWindowText(fill.title);
    m_text[1].SetWindowText(fill.description);
    FillList(m_list, fill.rows);
    const QFontMetrics fm(m_list.font());
    int labels = 110;
    for (const InfoRow& r : fill.rows) labels = std::max(labels, fm.horizontalAdvance(Q(r.label)) + 12);
    m_list.setColumnWidth(0, labels);
    m_list.setColumnWidth(1, std::max(0, width() - 17 - labels));
    FitRows();
    InvalidateRect(nullptr);
}

void CInfoView::ShowPath(const WString& path) {
    InfoFill f = ZovPathFill(path);
    const QFileInfo fi(Q(path));
    // A path such as "/" has no file name, so the absolute path serves as the title.
    f.title = W(fi.fileName().isEmpty() ? fi.absoluteFilePath() : fi.fileName());
    f.description =
        fi.suffix().compare(QStringLiteral("zir"), Qt::CaseInsensitive) == 0
            ? GetUIString(128)
            : W(fi.isDir() ? QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment()
                           : QMimeDatabase().mimeTypeForFile(fi).comment());
    Show(f, QFileIconProvider().icon(fi));
}

void CInfoView::ShowArchive(const BAKFILE_INFO& info, const WString& path) {
    Show(ZovArchiveFill(info, path), QFileIconProvider().icon(QFileInfo(Q(path))));
}

BOOL CInfoView::ShowPathWithImageCheck(const WString& path) {
    const QFileInfo fi(Q(path));
    if (fi.isFile() && fi.suffix().compare(QStringLiteral("zir"), Qt::CaseInsensitive) == 0) {
        BAKFILE_INFO info;
        // The volume description is tried only after the file archive reading fails. If both fail,
        // the file is shown like any other path.
        if (ZovGetFileBakInfo(path.c_str(), info) ||
            ZovDescribeImageVolume(path, info, ZovWinFirstErrorFlag())) {
            ShowArchive(info, path);
            return TRUE;
        }
    }
    ShowPath(path);
    return FALSE;
}

namespace {

bool IsFolder(const tagZOVFINDDATA& e) {
    return (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The last component of an entry's name.
QString EntryLeaf(const tagZOVFINDDATA& e) {
    // Trailing separators are dropped first, so "docs\a\" gives "a" and not an empty text. A name
    // made only of separators gives an empty one.
    WString name = e.name;
    while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
    const size_t sep = name.find_last_of(u"\\/");
    return Q(sep == WString::npos ? name : name.substr(sep + 1));
}

}  // namespace

WString ZovFormatFileTime(ULONGLONG t) {
    FILETIME ft;
    // The cast keeps the low 32 bits and the shift yields the high ones: 0x0000000500000007
    // becomes low 7 and high 5.
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
    return ZovFormatTime(ft);
}

InfoFill ZovEntryFill(const tagZOVFINDDATA& e) {
    auto text = [](const char16_t* key) { return GetUIString(ZovWinStringIndex(key)); };
    InfoFill f;
    f.iconSource = ZOV_ICON_SHELL;
    const QString leaf = EntryLeaf(e);
    f.title = W(leaf);
    const QMimeDatabase mime;
    // The type is matched by extension only, as the entry lies inside an archive and has no
    // content on disk to examine.
    f.description = W(IsFolder(e) ? mime.mimeTypeForName(QStringLiteral("inode/directory")).comment()
                                  : mime.mimeTypeForFile(leaf, QMimeDatabase::MatchExtension).comment());
    f.rows.push_back({text(u"STR_NAME"), W(leaf)});
    f.rows.push_back({text(u"STR_TYPE"), text(IsFolder(e) ? u"STR_DIR" : u"STR_FILE")});
    if (!IsFolder(e)) {
        f.rows.push_back({text(u"STR_CRC"), Format(u"0x%08X", e.crc)});
        f.rows.push_back({text(u"STR_FILE_SIZE"), ZovFormatSize(e.size)});
    }
    f.rows.push_back({text(u"STR_CREATE_TIME"), ZovFormatFileTime(e.creationTime)});
    f.rows.push_back({text(u"STR_MODIFY_TIME"), ZovFormatFileTime(e.lastWriteTime)});
    return f;
}

void CInfoView::ShowEntry(const tagZOVFINDDATA& e) {
    // The icon comes from the name alone: the entry is not on the disk.
    const QFileIconProvider shell;
    QIcon icon = shell.icon(QFileIconProvider::Folder);
    if (!IsFolder(e)) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(EntryLeaf(e), QMimeDatabase::MatchExtension);
        // The generic file icon is the fallback when the icon theme has none for the type.
        icon = QIcon::fromTheme(type.iconName(), shell.icon(QFileIconProvider::File));
    }
    Show(ZovEntryFill(e), icon);
}

void CInfoView::ShowDisk(const _DISK_INFOMATION* disk, bool withProtected) {
    Show(ZovDiskFill(disk, withProtected));
}

void CInfoView::ShowPartition(const BACKUP_PARTITION_INFO* part, bool imagePart, bool withProtected) {
    Show(ZovPartitionFill(part, imagePart, ZovWinState().partitionNumberMode, withProtected));
}

// ---- CPartitionPic

BOOL CPartitionPic::Create(const CRect& rect, CWnd* parent, UINT id) {
    return CreateChild(WS_CHILD | WS_VISIBLE, rect, parent, id);
}

void CPartitionPic::ShowDisk(_DISK_INFOMATION* disk) {
    m_model.SetDisk(disk);
    Redraw();
}

// Layout has to come before Draw, which uses the rectangles it computes. The measuring function
// uses the same font as Draw, otherwise the texts would not fit their places.
void CPartitionPic::Redraw() {
    const QFontMetrics fm(zovui::DefaultGuiFont());
    m_model.Layout(width(), height(), [&fm](const WString& s) {
        return std::pair<int, int>(fm.horizontalAdvance(Q(s)), fm.height());
    });
    Draw();
    update();
}

// Unlike a click, this posts no message to the parent.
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
    // A click outside the blocks passes null on to the model and sends nothing to the parent.
    m_model.Select(hit);
    Redraw();
    // The message carries the bare partition pointer and is handled later, so the partition must
    // still exist by then.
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
    // A std::function can be called by name from inside its own body, which the recursion into a
    // container's children needs.
    std::function<void(const MapBlock&, bool)> draw = [&](const MapBlock& b, bool logical) {
        // Free space is left in the background colour.
        if (b.freeSpace)
            return;
        p.fillRect(b.title.left, b.title.top, b.title.Width(), b.title.Height(),
                   C(logical ? 0xFF0000 : 0x800000));
        // Selection is recognised by address, so the loops must go over the model's blocks by
        // reference; a copy would never match.
        const bool selected = &b == sel;
        const COLORREF body = b.container ? (selected ? 0xC000 : 0x8000) : (selected ? 0xA4B5B8 : 0xD8E9EC);
        p.fillRect(b.body.left, b.body.top, b.body.Width(), b.body.Height(), C(body));
        // A negative share means there is no usage to show, so the body stays plain.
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
