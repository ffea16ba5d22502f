/*
 * Gives Qt widgets a flat look with one-pixel grey frames, behind a Windows-style interface.
 * Simple controls get by with a style sheet, while the spin button, the combo box and the list
 * header paint themselves. The integer edit and its spin button work as a pair: the button reports
 * a step and the edit applies it within its range. The rich edit keeps one character format for
 * later insertions and can mark web addresses as links, re-marking each paragraph as the text
 * changes. The list classes keep the scroll width or the sort arrow in step with their content.
 */
#include "zovui/flat.h"

#include <QFontMetrics>
#include <QIntValidator>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "zovui/buttons.h"

using namespace platform::mfc;
using zovui::GetSysColor;

namespace {
const char* kEditSheet = "border: 1px solid rgb(128,128,128); background: white; padding: 0px;";
}

CFlatEdit::CFlatEdit() {
    setStyleSheet(kEditSheet);
}

// ---- CSpinButtonCtrl

CSpinButtonCtrl::CSpinButtonCtrl(CIntEdit* buddy) : CWndT<QWidget>(buddy), buddy_(buddy) {
    m_nID = 1;
    // A child without a cursor of its own would show the I-beam of the edit it sits in.
    setCursor(Qt::ArrowCursor);
}

void CSpinButtonCtrl::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    // The lower half takes the odd pixel: at height 21 the halves are 10 and 11 pixels high.
    const int mid = r.Height() / 2;
    for (int half = 0; half < 2; ++half) {
        CRect b(0, half ? mid : 0, r.right, half ? r.bottom : mid);
        dc.FillSolidRect(b, GetSysColor(zovui::COLOR_BTNFACE));
        dc.FrameRect(b, RGB(128, 128, 128));
        const int cx = b.CenterPoint().x, cy = b.CenterPoint().y;
        // Y grows downwards, so the lower triangle has its tip at cy + 2 and the upper one at cy -
        // 2.
        std::vector<CPoint> tri = half
                                      ? std::vector<CPoint>{{cx - 3, cy - 1}, {cx + 3, cy - 1}, {cx, cy + 2}}
                                      : std::vector<CPoint>{{cx - 3, cy + 1}, {cx + 3, cy + 1}, {cx, cy - 2}};
        dc.SelectPen(CPen(PS_SOLID, 1, RGB(0, 0, 0)));
        dc.SelectBrush(CBrush(RGB(0, 0, 0)));
        dc.Polygon(tri);
    }
}

void CSpinButtonCtrl::OnLButtonDown(UINT, CPoint point) {
    // The upper half sends -1, and OnDeltaPos subtracts it, so a click there raises the value.
    buddy_->OnDeltaPos(point.y < height() / 2 ? -1 : 1);
}

// ---- CIntEdit

CIntEdit::CIntEdit() {
    // Qt emits textEdited for user input but not for setText, so the SetValue call below does not
    // trigger this handler again. An empty field is left alone, which lets the user clear it
    // before typing a new number.
    QObject::connect(this, &QLineEdit::textEdited, [this] {
        // Typed values outside the range are corrected at once.
        const int v = GetValue();
        if (!text().isEmpty() && (v < m_nMin || v > m_nMax))
            SetValue(v);
    });
}

CIntEdit::~CIntEdit() = default;

void CIntEdit::PreSubclassWindow() {
    CFlatEdit::PreSubclassWindow();
    m_dwStyle |= ES_NUMBER;
    setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this));
}

// A reversed range is ignored together with the value. The limits and the length must be in place
// before SetValue: going from a maximum of 9 to 100 with value 50, the old length limit of one
// would cut the text to "5".
void CIntEdit::SetRange(int min, int max, int value) {
    if (max < min)
        return;
    m_nMin = min;
    m_nMax = max;
    setMaxLength(int(QString::number(max).size()));
    SetValue(value);
}

void CIntEdit::SetValue(int value) {
    // std::clamp needs m_nMin <= m_nMax, which SetRange ensures by refusing a reversed pair.
    value = std::clamp(value, m_nMin, m_nMax);
    setText(QString::number(value));
}

int CIntEdit::GetValue() const {
    // Text that does not parse, such as an empty field, reads as 0. Parsing in 64 bits lets
    // 3000000000 come back as 2147483647 instead of wrapping round.
    bool ok = false;
    const long long v = text().toLongLong(&ok);
    if (!ok)
        return 0;
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

BOOL CIntEdit::AddSpin() {
    m_dwStyle |= ES_MULTILINE;
    // The right margin of 18 keeps the text clear of the 16-pixel button.
    setTextMargins(0, 1, 18, 0);
    // A further call reuses the button and places it anew from the edit's size at that moment.
    if (!m_pSpin)
        m_pSpin = new CSpinButtonCtrl(this);
    m_pSpin->setGeometry(width() - 16, 0, 16, height());
    m_pSpin->show();
    return TRUE;
}

LRESULT CIntEdit::OnDeltaPos(int delta) {
    // Steps past either end wrap round. With a range of 0 to 59, delta -1 at 59 gives 60 and so 0,
    // while delta 1 at 0 gives -1 and so 59.
    int v = GetValue() - delta;
    if (v > m_nMax)
        v = m_nMin;
    else if (v < m_nMin)
        v = m_nMax;
    SetValue(v);
    return 0;
}

// ---- CFlatRichEdit

CFlatRichEdit::CFlatRichEdit() {
    setStyleSheet("QTextEdit { border: 1px solid rgb(128,128,128); background: white; }");
    m_cf.setFontFamilies({zovui::DefaultGuiFont().family()});
}

BOOL CFlatRichEdit::SetFormat(long heightPx, COLORREF colour, DWORD effects) {
    // At 96 pixels per inch a pixel is 15 twips or 0.75 points: 16 pixels become 240 twips and 12
    // points. The format is stored for later InsertPlain calls; text already in the document keeps
    // its look.
    m_nHeightTwips = heightPx * 15;
    if (heightPx > 0)
        m_cf.setFontPointSize(heightPx * 72.0 / 96.0);
    m_cf.setForeground(ToQColor(colour));
    m_cf.setFontWeight(effects & CFE_BOLD ? QFont::Bold : QFont::Normal);
    m_cf.setFontItalic(effects & CFE_ITALIC);
    m_cf.setFontUnderline(effects & CFE_UNDERLINE);
    m_cf.setFontStrikeOut(effects & CFE_STRIKEOUT);
    return TRUE;
}

void CFlatRichEdit::InsertPlain(int position, WStringView text) {
    QTextCursor c(document());
    WString t(text);
    // Position -2 appends a line with its line break, -1 appends without one, and other values are
    // clamped to the text.
    if (position == -2) {
        t += u"\n";
        c.movePosition(QTextCursor::End);
    } else if (position == -1) {
        c.movePosition(QTextCursor::End);
    } else {
        c.setPosition(std::clamp(position, 0, GetTextLength()));
    }
    c.insertText(Q(t), m_cf);
    // Moves the visible cursor to the end of the insertion, which is where SetAlign and SetIndent
    // take effect. After -2 that is the new paragraph behind the break, not the line just added.
    setTextCursor(c);
}

void CFlatRichEdit::DeleteText(int first, int last) {
    QTextCursor c(document());
    const int len = GetTextLength();
    c.setPosition(std::clamp(first, 0, len));
    // A negative last means the end of the text. The two ends may come in either order, as a
    // cursor selection can run backwards.
    c.setPosition(last < 0 ? len : std::clamp(last, 0, len), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

void CFlatRichEdit::ClearText() {
    clear();
}

BOOL CFlatRichEdit::SetAlign(WORD alignment) {
    // Only the alignment is set in this format, so merging it leaves the paragraph's margins as
    // they were. Values other than centre and right mean left.
    QTextBlockFormat f;
    f.setAlignment(alignment == PFA_CENTER ? Qt::AlignHCenter
                                           : (alignment == PFA_RIGHT ? Qt::AlignRight : Qt::AlignLeft));
    textCursor().mergeBlockFormat(f);
    return TRUE;
}

BOOL CFlatRichEdit::SetIndent(int start, int right) {
    QTextBlockFormat f;
    // Twips to pixels at 15 to one: 300 becomes 20.
    f.setLeftMargin(start / 15.0);
    f.setRightMargin(right / 15.0);
    textCursor().mergeBlockFormat(f);
    return TRUE;
}

namespace {

// The format a detected link had before it was marked, kept in the link's own format.
constexpr int kSavedForeground = QTextFormat::UserProperty + 1;
constexpr int kSavedUnderline = QTextFormat::UserProperty + 2;
// Tells links made by MarkLinks from other anchors; removal and GetLinkAt go by this property.
constexpr int kLinkMark = QTextFormat::UserProperty + 3;

const QRegularExpression& LinkPattern() {
    static const QRegularExpression re(QStringLiteral(R"((?:https?://|mailto:)[^\s<>"']+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

}  // namespace

void CFlatRichEdit::AutoURLDetect(BOOL on) {
    m_bAutoUrl = on;
    m_dwEventMask = on ? (m_dwEventMask | ENM_LINK) : (m_dwEventMask & ~ENM_LINK);
    // The handler is connected once and stays connected. Switching detection off makes it do
    // nothing through m_bAutoUrl, and switching it on again must not add a second one.
    if (on && !m_bHooked) {
        m_bHooked = true;
        QObject::connect(document(), &QTextDocument::contentsChange, this, [this](int pos, int, int added) {
            if (m_bAutoUrl && !m_bMarking)
                MarkLinks(pos, pos + added);
        });
    }
    // Runs in both cases: MarkLinks removes old marks first and sets new ones only while detection
    // is on, so switching off restores the plain text.
    MarkLinks(0, GetTextLength());
}

// Works on whole paragraphs, from the one holding from to the one holding to, since an edit in the
// middle of an address affects all of it. m_bMarking holds back the contentsChange handler, which
// the format changes made here would otherwise call again and again.
void CFlatRichEdit::MarkLinks(int from, int to) {
    m_bMarking = true;
    QTextDocument* doc = document();
    const QTextBlock last = doc->findBlock(std::max(to, 0));
    for (QTextBlock b = doc->findBlock(std::max(from, 0)); b.isValid(); b = b.next()) {
        // Earlier marks of this paragraph go first: an edit may have broken or moved them.
        std::vector<std::tuple<int, int, QTextCharFormat>> marks;
        // The marks are collected before they are changed, because setCharFormat alters the
        // fragments this iterator walks over.
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.isValid() && f.charFormat().hasProperty(kLinkMark))
                marks.emplace_back(f.position(), f.length(), f.charFormat());
        }
        for (auto& [at, length, plain] : marks) {
            plain.setAnchor(false);
            plain.setAnchorHref(QString());
            plain.clearProperty(kLinkMark);
            // The saved colour and underline must be read before the two properties are cleared
            // below.
            plain.setForeground(plain.property(kSavedForeground).value<QBrush>());
            plain.setFontUnderline(plain.property(kSavedUnderline).toBool());
            plain.clearProperty(kSavedForeground);
            plain.clearProperty(kSavedUnderline);
            QTextCursor c(doc);
            c.setPosition(at);
            c.setPosition(at + length, QTextCursor::KeepAnchor);
            c.setCharFormat(plain);
        }
        if (m_bAutoUrl) {
            const QString text = b.text();
            for (auto m = LinkPattern().globalMatch(text); m.hasNext();) {
                const QRegularExpressionMatch hit = m.next();
                QString url = hit.captured();
                // Closing punctuation belongs to the sentence, not to the address.
                while (!url.isEmpty() && QStringLiteral(".,;:!?)]}").contains(url.back())) url.chop(1);
                const WString w(reinterpret_cast<const char16_t*>(url.utf16()), size_t(url.size()));
                // A refused address stays plain text, so neither the mouse cursor nor a click
                // treats it as a link.
                if (!CHyperLink::IsSafeAddress(w))
                    continue;
                QTextCursor c(doc);
                // Match offsets count from the start of the paragraph. In a paragraph at 40, a
                // 20-character match at 5 that ends in a full stop selects 45 to 64, without the
                // stop.
                c.setPosition(b.position() + int(hit.capturedStart()));
                c.setPosition(b.position() + int(hit.capturedStart()) + int(url.size()),
                              QTextCursor::KeepAnchor);
                // Old marks are gone by now, so the look saved here is that of the plain text and
                // not the link's blue underline.
                QTextCharFormat link = c.charFormat();
                link.setProperty(kSavedForeground, link.foreground());
                link.setProperty(kSavedUnderline, link.fontUnderline());
                link.setProperty(kLinkMark, true);
                link.setAnchor(true);
                link.setAnchorHref(url);
                link.setFontUnderline(true);
                link.setForeground(QColor(0, 0, 255));
                c.setCharFormat(link);
            }
        }
        // If last is not a valid block, this does not match and the loop ends after the final
        // paragraph.
        if (b == last)
            break;
    }
    m_bMarking = false;
}

// Returns an empty string off a link. The end is exclusive: a link at 45 with length 19 answers
// for 45 to 63.
WString CFlatRichEdit::GetLinkAt(int position) const {
    const QTextBlock b = document()->findBlock(position);
    for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.isValid() && f.charFormat().hasProperty(kLinkMark) && position >= f.position() &&
            position < f.position() + f.length()) {
            const QString h = f.charFormat().anchorHref();
            return WString(reinterpret_cast<const char16_t*>(h.utf16()), size_t(h.size()));
        }
    }
    return {};
}

void CFlatRichEdit::mouseMoveEvent(QMouseEvent* e) {
    CRichEditCtrl::mouseMoveEvent(e);
    if (!m_bAutoUrl)
        return;
    const int pos = cursorForPosition(e->position().toPoint()).position();
    // cursorForPosition gives the nearest text position even for a point in blank space, so
    // anchorAt must confirm that the mouse is over the link itself.
    const bool over = !anchorAt(e->position().toPoint()).isEmpty() && !GetLinkAt(pos).empty();
    viewport()->setCursor(over ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

// Offers a left click on a link to the parent as an EN_LINK notification. A non-zero answer means
// the parent has dealt with it; otherwise, or without a parent, the address goes to the opener.
void CFlatRichEdit::mouseReleaseEvent(QMouseEvent* e) {
    CRichEditCtrl::mouseReleaseEvent(e);
    if (!m_bAutoUrl || !(m_dwEventMask & ENM_LINK) || e->button() != Qt::LeftButton ||
        anchorAt(e->position().toPoint()).isEmpty())
        return;
    const int pos = cursorForPosition(e->position().toPoint()).position();
    const WString url = GetLinkAt(pos);
    if (url.empty())
        return;
    // The link's range, for the parent.
    const QTextBlock b = document()->findBlock(pos);
    ENLINK link{};
    for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.isValid() && pos >= f.position() && pos < f.position() + f.length())
            link.chrg = {LONG(f.position()), LONG(f.position() + f.length())};
    }
    link.nmhdr = {GetSafeHwnd(), GetDlgCtrlID(), EN_LINK};
    link.msg = WM_LBUTTONUP;
    LRESULT taken = 0;
    if (CWnd* parent = GetParent())
        taken = parent->SendMessage(WM_NOTIFY, GetDlgCtrlID(), reinterpret_cast<LPARAM>(&link));
    if (!taken && CHyperLink::IsSafeAddress(url))
        CHyperLink::Opener()(url);
}

// ---- CFlatCombo

CFlatCombo::CFlatCombo() = default;

void CFlatCombo::PreSubclassWindow() {
    // A 15-pixel selection field inside the 1-pixel frames.
    setFixedHeight(15 + 6);
}

void CFlatCombo::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    const int box = zovui::kSysThumbWidth + 2;
    // One column stays free between the two parts. With a width of 120 and a box of 18, the field
    // covers 0 to 101 and the arrow starts at 102.
    CRect edit(0, 0, r.right - box - 1, r.bottom);
    CRect arrow(r.right - box, 0, r.right, r.bottom);
    for (const CRect& part : {edit, arrow}) {
        dc.FrameRect(part, RGB(128, 128, 128));
        CRect in = part;
        in.DeflateRect(1, 1);
        dc.FrameRect(in, RGB(255, 255, 255));
    }
    CRect inside = edit;
    inside.DeflateRect(2, 2);
    dc.FillSolidRect(inside, RGB(255, 255, 255));
    dc.SelectFont(font());
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(isEnabled() ? RGB(0, 0, 0) : GetSysColor(zovui::COLOR_GRAYTEXT));
    CRect t = inside;
    t.left += 2;
    dc.DrawText(FromQ(currentText()), &t,
                DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    CRect a = arrow;
    a.DeflateRect(2, 2);
    dc.FillSolidRect(a, GetSysColor(zovui::COLOR_BTNFACE));
    const int cx = a.CenterPoint().x - 1, cy = a.CenterPoint().y;
    const COLORREF ink = isEnabled() ? RGB(0, 0, 0) : GetSysColor(zovui::COLOR_GRAYTEXT);
    // Three rows of 6, 4 and 2 pixels form the arrow that points down.
    for (int i = 0; i < 3; ++i) dc.FillSolidRect(CRect(cx - 3 + i, cy - 1 + i, cx + 3 - i, cy + i), ink);
}

// ---- CFlatDateTime

CFlatDateTime::CFlatDateTime() {
    setStyleSheet("QDateTimeEdit { border: 1px solid rgb(128,128,128); background: white; }");
}

// ---- CFlatListBox

CFlatListBox::CFlatListBox() {
    setStyleSheet("QListWidget { border: 1px solid rgb(128,128,128); background: white; }");
}

void CFlatListBox::Measure(WStringView s) {
    const int w = QFontMetrics(font()).horizontalAdvance(Q(s)) + 3 * zovui::kSysBorder;
    // The extent only grows here, so removing the widest string needs the full pass in
    // DeleteString.
    if (w > m_nMaxExtent) {
        m_nMaxExtent = w;
        SetHorizontalExtent(w);
    }
}

int CFlatListBox::AddString(WStringView s) {
    const int r = CListBox::AddString(s);
    // A negative result means nothing was added, and the string must not widen the scroll range.
    if (r >= 0)
        Measure(s);
    return r;
}

int CFlatListBox::InsertString(int index, WStringView s) {
    const int r = CListBox::InsertString(index, s);
    if (r >= 0)
        Measure(s);
    return r;
}

int CFlatListBox::DeleteString(int index) {
    const int r = CListBox::DeleteString(index);
    if (r >= 0) {
        m_nMaxExtent = 0;
        for (int i = 0; i < GetCount(); ++i) Measure(GetText(i));
        // Needed when the last string has gone: the loop then measures nothing and the old extent
        // would stay.
        SetHorizontalExtent(m_nMaxExtent);
    }
    return r;
}

void CFlatListBox::ResetContent() {
    CListBox::ResetContent();
    m_nMaxExtent = 0;
    SetHorizontalExtent(0);
}

// ---- CDragLB

void CDragLB::PreSubclassWindow() {
    // Sorting would undo the order the user makes by dragging, and single selection keeps a drag
    // to one row.
    m_dwStyle &= ~(LBS_SORT | LBS_MULTIPLESEL);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
}

void CDragLB::EnableDrag(BOOL enable) {
    m_bDrag = enable;
    setDragDropMode(enable ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
}

// ---- CFlatHdr

CFlatHdr::CFlatHdr() : CWndT<QHeaderView>(Qt::Horizontal) {
    setSectionsClickable(true);
}

void CFlatHdr::InitializeHeader() {
    setFont(zovui::MessageFont());
}

// Returns the previous sort column. A number that matches no column, such as -1, leaves the header
// without an arrow.
int CFlatHdr::SetSortImage(int column, BOOL ascending) {
    const int old = m_nSortCol;
    m_nSortCol = column;
    m_bSortAsc = ascending;
    viewport()->update();
    return old;
}

// R and B are the section's right and bottom edges, and o is the spacing that scales the arrow.
// For R = 100, B = 20 and o = 6, the ascending arrow has its tip at (88, 5) and its base at y =
// 14, running from 91 to 83. The highlight flag picks the light or the shadow colour, which gives
// the outline its relief.
std::vector<ArrowLine> CFlatHdr::SortArrow(int R, int B, BOOL ascending, int o) {
    if (ascending)
        return {{{R - 2 * o, o - 1}, {R - 3 * o / 2, B - o}, true},
                {{R - 3 * o / 2, B - o}, {R - 5 * o / 2 - 2, B - o}, true},
                {{R - 5 * o / 2 - 1, B - o - 1}, {R - 2 * o, o - 2}, false}};
    return {{{R - 3 * o / 2, o - 1}, {R - 2 * o - 1, B - o + 1}, true},
            {{R - 2 * o - 1, B - o}, {R - 5 * o / 2 - 1, o - 1}, false},
            {{R - 5 * o / 2 - 1, o - 1}, {R - 3 * o / 2, o - 1}, false}};
}

void CFlatHdr::paintSection(QPainter* p, const QRect& rect, int logical) const {
    // The painter is shared with the other sections, so the clip, pens and font set here are
    // undone by the restore at the end.
    p->save();
    p->setClipRect(rect);
    CDC dc(p);
    const CRect r(rect);
    dc.FillSolidRect(r, GetSysColor(zovui::COLOR_BTNFACE));
    dc.Draw3dRect(r, GetSysColor(zovui::COLOR_BTNHIGHLIGHT), GetSysColor(zovui::COLOR_BTNSHADOW));
    CRect t = r;
    t.DeflateRect(m_nOffset, 0);
    // Keeps the text off the arrow. With an offset of 6 the text ends 24 pixels from the right
    // edge, and the arrow begins 17 pixels from it.
    if (logical == m_nSortCol)
        t.right -= 3 * m_nOffset;
    dc.SelectFont(font());
    dc.SetBkMode(TRANSPARENT);
    const QVariant align =
        model() ? model()->headerData(logical, orientation(), Qt::TextAlignmentRole) : QVariant();
    UINT fmt = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
    if (align.isValid() && (align.toInt() & Qt::AlignHCenter))
        fmt |= DT_CENTER;
    else if (align.isValid() && (align.toInt() & Qt::AlignRight))
        fmt |= DT_RIGHT;
    const QString text =
        model() ? model()->headerData(logical, orientation()).toString().left(255) : QString();
    dc.DrawText(FromQ(text), &t, fmt);
    if (logical == m_nSortCol) {
        for (const ArrowLine& l : SortArrow(r.right, r.bottom, m_bSortAsc, m_nOffset)) {
            dc.SelectPen(CPen(PS_SOLID, 1,
                              GetSysColor(l.highlight ? zovui::COLOR_BTNHIGHLIGHT : zovui::COLOR_BTNSHADOW)));
            dc.MoveTo(l.from.x, l.from.y);
            dc.LineTo(l.to.x, l.to.y);
        }
    }
    p->restore();
}

// ---- CFlatList

CFlatList::CFlatList() : m_pHeader(new CFlatHdr) {
    // The tree takes the header as its child and owns it from here on.
    setHeader(m_pHeader);
    setRootIsDecorated(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setStyleSheet("QTreeWidget { border: 1px solid rgb(128,128,128); background: white; }");
    setColumnCount(0);
}

int CFlatList::InsertColumn(int col, const WCHAR* heading, int width) {
    const int n = columnCount();
    setColumnCount(n + 1);
    QStringList labels;
    // setHeaderLabels replaces all labels, so the existing ones are collected and the new one is
    // put in its place. Of three columns, an index of 99 is clamped to 3, and that real index is
    // returned.
    for (int i = 0; i < n; ++i) labels << headerItem()->text(i);
    labels.insert(std::clamp(col, 0, n), Q(heading ? heading : u""));
    setHeaderLabels(labels);
    setColumnWidth(std::clamp(col, 0, n), width);
    return std::clamp(col, 0, n);
}

int CFlatList::InsertItem(int index, const WCHAR* text) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, Q(text ? text : u""));
    // An index below zero inserts at the top and one past the end appends; callers should go on
    // with the returned index.
    index = std::clamp(index, 0, topLevelItemCount());
    insertTopLevelItem(index, item);
    return index;
}

BOOL CFlatList::SetItemText(int item, int sub, const WCHAR* text) {
    QTreeWidgetItem* i = topLevelItem(item);
    if (!i)
        return FALSE;
    i->setText(sub, Q(text ? text : u""));
    return TRUE;
}

WString CFlatList::GetItemText(int item, int sub) const {
    QTreeWidgetItem* i = topLevelItem(item);
    return i ? FromQ(i->text(sub)) : WString();
}

BOOL CFlatList::DeleteAllItems() {
    clear();
    return TRUE;
}

BOOL CFlatList::SetItemData(int item, DWORD_PTR data) {
    QTreeWidgetItem* i = topLevelItem(item);
    if (!i)
        return FALSE;
    // Kept under a role of its own in column 0, apart from the shown text.
    i->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}

DWORD_PTR CFlatList::GetItemData(int item) const {
    QTreeWidgetItem* i = topLevelItem(item);
    // A missing row gives 0, the same as a row whose stored value is 0.
    return i ? DWORD_PTR(i->data(0, Qt::UserRole).toULongLong()) : 0;
}

int CFlatList::GetSelectionMark() const {
    QTreeWidgetItem* i = currentItem();
    return i ? indexOfTopLevelItem(i) : -1;
}
