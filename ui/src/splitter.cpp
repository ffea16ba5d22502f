/*
 * Arranges panes in a grid with draggable bars between them and can hide one row and one column at
 * a time. The grid and the line tables use fixed indexes that include hidden lines, while pane
 * calls and hit tests count visible lines only; Cell translates between the two. Callers and drags
 * set ideal sizes, and RecalcLayout turns these into positions and moves the panes. CreateStatic
 * must come first, as it sizes the tables. Panes may belong to the splitter or to their makers,
 * which decides whether removal destroys or merely detaches them.
 */
#include "zovui/splitter.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

#include "zovui/skin.h"

using namespace platform::mfc;

CFlatSplitter::CFlatSplitter() = default;

CFlatSplitter::~CFlatSplitter() {
    // Panes the splitter does not own belong to their makers; the widget must not delete them.
    const QObjectList kids = children();  // a copy: unparenting changes the list
    for (QObject* o : kids) {
        auto* w = qobject_cast<QWidget*>(o);
        CWnd* pane = CWnd::FromWidget(w);
        if (!pane)
            continue;
        // Owned panes can stay children: m_owned is a member, so it destroys them before the
        // QWidget base deletes whatever children remain.
        const bool owned =
            std::any_of(m_owned.begin(), m_owned.end(), [&](auto& p) { return p.get() == pane; });
        if (!owned)
            w->setParent(nullptr);
    }
}

BOOL CFlatSplitter::CreateStatic(CWnd* parent, int rows, int cols, UINT id) {
    // 16 columns have at most 15 bars between them, which is what lets HitTest pack a crossing as
    // row * 15 + column.
    if (rows < 1 || cols < 1 || rows > 16 || cols > 16)
        return FALSE;
    m_nRows = rows;
    m_nCols = cols;
    m_grid.assign(size_t(rows), std::vector<CWnd*>(size_t(cols), nullptr));
    m_rows.assign(size_t(rows), Line());
    m_cols.assign(size_t(cols), Line());
    CRect r;
    if (parent)
        parent->GetClientRect(&r);
    return CreateChild(WS_CHILD | WS_VISIBLE, r, parent, id);
}

// Position in the result is the visible index, the value is the fixed one: three rows with row 1
// hidden give {0, 2}.
std::vector<int> CFlatSplitter::VisibleRows() const {
    std::vector<int> v;
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (i != m_nHiddenRow)
            v.push_back(i);
    return v;
}

std::vector<int> CFlatSplitter::VisibleCols() const {
    std::vector<int> v;
    for (int i = 0; i < int(m_cols.size()); ++i)
        if (i != m_nHiddenCol)
            v.push_back(i);
    return v;
}

// With that same row hidden, visible row 1 maps to fixed row 2. On failure r and c are not
// written, so callers must test the result.
bool CFlatSplitter::Cell(int row, int col, int& r, int& c) const {
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    if (row < 0 || col < 0 || row >= int(rows.size()) || col >= int(cols.size()))
        return false;
    r = rows[size_t(row)];
    c = cols[size_t(col)];
    return true;
}

// The single size goes to the direction in which the grid is divided: height for one column of
// several rows, width for one row of several columns, and both otherwise.
BOOL CFlatSplitter::SetPane(int row, int col, CWnd* pane, int size) {
    const bool oneRow = m_rows.size() == 1, oneCol = m_cols.size() == 1;
    return SetPane(row, col, pane, oneCol && !oneRow ? 0 : size, oneRow && !oneCol ? 0 : size);
}

BOOL CFlatSplitter::SetPane(int row, int col, CWnd* pane, int cx, int cy) {
    int r, c;
    if (!pane || !Cell(row, col, r, c))
        return FALSE;
    m_grid[size_t(r)][size_t(c)] = pane;
    // QWidget::setParent hides the widget, so it is called only when needed and the pane is shown
    // again below.
    if (pane->GetWidget()->parentWidget() != this)
        pane->GetWidget()->setParent(this);
    // Zero or less keeps the size the line already has.
    if (cx > 0)
        m_cols[size_t(c)].ideal = cx;
    if (cy > 0)
        m_rows[size_t(r)].ideal = cy;
    pane->ShowWindow(SW_SHOW);
    Renumber();
    RecalcLayout();
    return TRUE;
}

void CFlatSplitter::AttachView(CWnd* view, CDocument* doc) {
    auto* v = dynamic_cast<CView*>(view);
    if (!v)
        return;
    // The document is linked before OnInitialUpdate, so the view can already use it during its
    // first update.
    if (doc)
        doc->AddView(v);
    v->OnInitialUpdate();
}

CWnd* CFlatSplitter::GetPane(int row, int col) const {
    int r, c;
    return Cell(row, col, r, c) ? m_grid[size_t(r)][size_t(c)] : nullptr;
}

// Counts hidden columns too, unlike GetPane. The current size and position are carried over, so
// the new values show only after the next RecalcLayout.
void CFlatSplitter::SetColumnInfo(int col, int ideal, int min) {
    if (col >= 0 && col < int(m_cols.size()))
        m_cols[size_t(col)] = {ideal, min, m_cols[size_t(col)].current, m_cols[size_t(col)].pos};
}

void CFlatSplitter::SetRowInfo(int row, int ideal, int min) {
    if (row >= 0 && row < int(m_rows.size()))
        m_rows[size_t(row)] = {ideal, min, m_rows[size_t(row)].current, m_rows[size_t(row)].pos};
}

void CFlatSplitter::GetColumnInfo(int col, int& current, int& min) const {
    // An index out of range leaves both results at 0.
    current = min = 0;
    if (col >= 0 && col < int(m_cols.size())) {
        current = m_cols[size_t(col)].current;
        min = m_cols[size_t(col)].min;
    }
}

void CFlatSplitter::GetRowInfo(int row, int& current, int& min) const {
    current = min = 0;
    if (row >= 0 && row < int(m_rows.size())) {
        current = m_rows[size_t(row)].current;
        min = m_rows[size_t(row)].min;
    }
}

// Places the visible lines one after another, the last taking what is left. At width 300 with bars
// of 4 and ideals of 100 and 50, three columns start at 0, 104 and 158, and the last is 142 wide.
void CFlatSplitter::RecalcLayout() {
    auto lay = [](std::vector<Line>& lines, const std::vector<int>& visible, int total, int bar) {
        int pos = 0;
        for (size_t i = 0; i < visible.size(); ++i) {
            Line& l = lines[size_t(visible[i])];
            // In a small window the bars alone can push pos past the total, hence the floor of 0.
            const int left = std::max(total - pos, 0);
            l.pos = pos;
            // The ideal itself is not changed, so a line squeezed by a small window regains its
            // size when the window grows.
            l.current = i + 1 == visible.size() ? left : std::clamp(l.ideal, 0, left);
            pos += l.current + bar;
        }
    };
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    lay(m_rows, rows, height(), m_cySplitter);
    lay(m_cols, cols, width(), m_cxSplitter);
    for (int r = 0; r < int(m_grid.size()); ++r)
        for (int c = 0; c < int(m_grid[size_t(r)].size()); ++c) {
            CWnd* pane = m_grid[size_t(r)][size_t(c)];
            if (!pane)
                continue;
            // Panes are only hidden here; showing them again is up to ShowLine.
            if (r == m_nHiddenRow || c == m_nHiddenCol) {
                pane->ShowWindow(SW_HIDE);
                continue;
            }
            const Line& rl = m_rows[size_t(r)];
            const Line& cl = m_cols[size_t(c)];
            pane->MoveWindow(cl.pos, rl.pos, cl.current, rl.current);
        }
    update();
}

// Gives visible panes ids by visible position, so it must run whenever a line is hidden or shown.
// With row 0 hidden, the pane in fixed row 1 takes the id of row 0.
void CFlatSplitter::Renumber() {
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    for (int r = 0; r < int(m_grid.size()); ++r)
        for (int c = 0; c < int(m_grid[size_t(r)].size()); ++c) {
            CWnd* pane = m_grid[size_t(r)][size_t(c)];
            if (!pane)
                continue;
            const auto vr = std::find(rows.begin(), rows.end(), r);
            const auto vc = std::find(cols.begin(), cols.end(), c);
            if (vr == rows.end())  // parked: a spare id past the rows in use
                pane->SetDlgCtrlID(AFX_IDW_PANE_FIRST + UINT(m_grid.size()) + 16 * UINT(c));
            else if (vc == cols.end())
                pane->SetDlgCtrlID(AFX_IDW_PANE_FIRST + 16 * UINT(m_cols.size()) + UINT(r));
            else
                pane->SetDlgCtrlID(IdFromRowCol(int(vr - rows.begin()), int(vc - cols.begin())));
        }
}

// Finds the pane that has the focus or contains the focused widget. Row and col are visible
// indexes and are written only when a pane is found.
CWnd* CFlatSplitter::GetActivePane(int* row, int* col) const {
    QWidget* f = QApplication::focusWidget();
    if (!f)
        return nullptr;
    for (int i = 0; i < m_nRows; ++i)
        for (int j = 0; j < m_nCols; ++j) {
            CWnd* p = GetPane(i, j);
            if (p && (p->GetWidget() == f || p->GetWidget()->isAncestorOf(f))) {
                if (row)
                    *row = i;
                if (col)
                    *col = j;
                return p;
            }
        }
    return nullptr;
}

void CFlatSplitter::SetActivePane(int row, int col, CWnd* wnd) {
    // A given window wins over row and col, which are then ignored.
    CWnd* p = wnd ? wnd : GetPane(row, col);
    if (p)
        p->SetFocus();
}

// Hides the visible row or column index. It refuses when a line of that direction is already
// hidden or when only one is left.
void CFlatSplitter::HideLine(bool row, int index) {
    int& hidden = row ? m_nHiddenRow : m_nHiddenCol;
    int& count = row ? m_nRows : m_nCols;
    if (hidden >= 0 || count < 2 || index < 0 || index >= count)
        return;
    // The pane beside the active one in the next line takes the focus.
    int ar = -1, ac = -1;
    // The focus moves while the old numbering still holds, because SetActivePane looks the pane up
    // by visible index. The step wraps around: hiding index 2 of 3 passes the focus to index 0.
    if (GetActivePane(&ar, &ac) && (row ? ar : ac) == index)
        SetActivePane(row ? (index + 1) % count : ar, row ? ac : (index + 1) % count);
    // Nothing is hidden in this direction yet, so the visible index still equals the fixed one.
    hidden = (row ? VisibleRows() : VisibleCols())[size_t(index)];
    --count;
    Renumber();
    RecalcLayout();
}

void CFlatSplitter::ShowLine(bool row) {
    int& hidden = row ? m_nHiddenRow : m_nHiddenCol;
    if (hidden < 0)
        return;
    const int line = hidden;
    // Reset before the loop, so its test rejects only panes that the other direction still hides:
    // a pane in both a hidden row and a hidden column reappears once both are back.
    hidden = -1;
    ++(row ? m_nRows : m_nCols);
    for (int r = 0; r < int(m_grid.size()); ++r)
        for (int c = 0; c < int(m_grid[size_t(r)].size()); ++c)
            if (CWnd* p = m_grid[size_t(r)][size_t(c)];
                p && (row ? r : c) == line && r != m_nHiddenRow && c != m_nHiddenCol)
                p->ShowWindow(SW_SHOW);
    Renumber();
    RecalcLayout();
}

// Takes a pane out of the splitter. An owned pane is destroyed by erasing its entry; one owned
// elsewhere is hidden and unparented, so the splitter no longer deletes it.
void CFlatSplitter::Release(CWnd* pane) {
    for (auto o = m_owned.begin(); o != m_owned.end(); ++o)
        if (o->get() == pane) {
            m_owned.erase(o);
            // The erase has invalidated the iterator and the pane may be gone, so nothing below
            // may run.
            return;
        }
    pane->GetWidget()->hide();
    pane->GetWidget()->setParent(nullptr);
}

// Puts view in the first cell that holds old, under the same id, and does nothing if old is not in
// the grid.
void CFlatSplitter::Replace(CWnd* old, CWnd* view, bool destroyOld) {
    for (auto& line : m_grid)
        for (CWnd*& cell : line) {
            if (cell != old)
                continue;
            const UINT id = old->GetDlgCtrlID();
            // The cell is overwritten before old can be released, so the grid does not keep an
            // address to a destroyed pane.
            cell = view;
            if (view->GetWidget()->parentWidget() != this)
                view->GetWidget()->setParent(this);
            view->SetDlgCtrlID(id);
            view->ShowWindow(SW_SHOW);
            old->ShowWindow(SW_HIDE);
            if (destroyOld)
                Release(old);
            RecalcLayout();
            return;
        }
}

BOOL CFlatSplitter::SwitchView(int row, int col, CWnd* view) {
    CWnd* old = GetPane(row, col);
    if (!old || !view || old == view)
        return FALSE;
    // Read before Replace, which gives view the id of the old pane; the two ids end up swapped.
    const UINT viewId = view->GetDlgCtrlID();
    Replace(old, view, false);
    // The old pane stays a hidden child with the view's former id.
    old->SetDlgCtrlID(viewId);
    return TRUE;
}

void CFlatSplitter::DeleteView(int row, int col) {
    CWnd* pane = GetPane(row, col);
    if (!pane)
        return;
    // The focus goes to another pane before this one disappears, to the first found row by row. In
    // a 2 by 3 grid, i = 4 means row 1, column 1.
    if (GetActivePane() == pane) {
        for (int i = 0; i < m_nRows * m_nCols; ++i) {
            CWnd* p = GetPane(i / m_nCols, i % m_nCols);
            if (p && p != pane) {
                p->SetFocus();
                break;
            }
        }
    }
    // The cell becomes empty but keeps its place and size in the layout; SetPane can fill it
    // again.
    for (auto& line : m_grid)
        for (CWnd*& cell : line)
            if (cell == pane)
                cell = nullptr;
    Release(pane);
    RecalcLayout();
}

int CFlatSplitter::HitTest(CPoint pt) const {
    int hitRow = -1, hitCol = -1;
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    // There is no bar after the last visible line, so the loop stops one short. A line at 0 with
    // size 100 and a bar of 4 is hit from 100 to 103.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const Line& l = m_rows[size_t(rows[i])];
        if (pt.y >= l.pos + l.current && pt.y < l.pos + l.current + m_cySplitter)
            hitRow = int(i);
    }
    for (size_t i = 0; i + 1 < cols.size(); ++i) {
        const Line& l = m_cols[size_t(cols[i])];
        if (pt.x >= l.pos + l.current && pt.x < l.pos + l.current + m_cxSplitter)
            hitCol = int(i);
    }
    // A point in both kinds of bar is a crossing, so this test comes first. Row 1 and column 2
    // give an offset of 17, which LinesOfHit splits again as 17 / 15 = 1 and 17 % 15 = 2.
    if (hitRow >= 0 && hitCol >= 0)
        return intersection1 + hitRow * 15 + hitCol;
    if (hitRow >= 0)
        return rowBar1 + hitRow;
    if (hitCol >= 0)
        return colBar1 + hitCol;
    return noHit;
}

namespace {

// The visible row and column a bar or crossing follows (-1 for none).
void LinesOfHit(int hit, int& row, int& col) {
    row = col = -1;
    // The ranges are tested from the highest down, which relies on rowBar1, colBar1 and
    // intersection1 being in ascending order.
    if (hit >= CFlatSplitter::intersection1) {
        row = (hit - CFlatSplitter::intersection1) / 15;
        col = (hit - CFlatSplitter::intersection1) % 15;
    } else if (hit >= CFlatSplitter::colBar1) {
        col = hit - CFlatSplitter::colBar1;
    } else if (hit >= CFlatSplitter::rowBar1) {
        row = hit - CFlatSplitter::rowBar1;
    }
}

}  // namespace

void CFlatSplitter::StartTracking(int hit) {
    if (hit == noHit)
        return;
    m_nTrack = hit;
    const QPoint p = mapFromGlobal(QCursor::pos());
    m_trackStart = CPoint(p.x(), p.y());
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    int row = -1, col = -1;
    LinesOfHit(hit, row, col);
    // The sizes at the start of the drag are kept, so each move is measured from there. -1 marks a
    // direction that this drag leaves alone.
    m_trackRowSize = row >= 0 ? m_rows[size_t(rows[size_t(row)])].current : -1;
    m_trackColSize = col >= 0 ? m_cols[size_t(cols[size_t(col)])].current : -1;
    SetCapture();
    SetFocus();
}

void CFlatSplitter::OnLButtonDown(UINT, CPoint point) {
    const int hit = HitTest(point);
    if (hit == noHit)
        return;
    StartTracking(hit);
    // The position of the click replaces the cursor position that StartTracking read, which may
    // have moved on since the event.
    m_trackStart = point;
}

void CFlatSplitter::OnMouseMove(UINT, CPoint point) {
    if (m_nTrack == noHit) {
        const int hit = HitTest(point);
        if (hit >= intersection1)
            setCursor(Qt::SizeAllCursor);
        else if (hit >= colBar1)
            setCursor(Qt::SplitHCursor);
        else if (hit >= rowBar1)
            setCursor(Qt::SplitVCursor);
        else
            unsetCursor();
        return;
    }
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    const int hit = m_nTrack;
    int row = -1, col = -1;
    LinesOfHit(hit, row, col);
    // The line before the bar grows or shrinks; the one after it keeps its far edge.
    auto drag = [](std::vector<Line>& lines, const std::vector<int>& vis, int i, int start, int delta) {
        Line& a = lines[size_t(vis[size_t(i)])];
        Line& b = lines[size_t(vis[size_t(i) + 1])];
        // The two neighbours share a fixed total, so lines further away do not move. With sizes
        // 100 and 80 and a delta of 30 they become 130 and 50; a delta of 90 stops at 180 and 0.
        const int total = a.current + b.current;
        const int size = std::clamp(start + delta, 0, total);
        a.ideal = size;
        b.ideal = total - size;
    };
    // A bar sets one of row and col, a crossing sets both and drags in both directions at once.
    if (row >= 0 && m_trackRowSize >= 0)
        drag(m_rows, rows, row, m_trackRowSize, point.y - m_trackStart.y);
    if (col >= 0 && m_trackColSize >= 0)
        drag(m_cols, cols, col, m_trackColSize, point.x - m_trackStart.x);
    RecalcLayout();
}

void CFlatSplitter::OnLButtonUp(UINT, CPoint) {
    // A release that ends no drag must not give up a capture this code did not take.
    if (m_nTrack == noHit)
        return;
    m_nTrack = noHit;
    ReleaseCapture();
}

void CFlatSplitter::OnSize(UINT, int, int) {
    RecalcLayout();
}

void CFlatSplitter::OnDrawSplitter(CDC* dc, ESplitType type, const CRect& rect) {
    // Without a device context the call is a request to repaint the area later.
    if (!dc) {
        InvalidateRect(&rect, FALSE);
        return;
    }
    CRect r = rect;
    switch (type) {
        case splitBox:
            dc->Draw3dRect(r, GetSysColor(zovui::COLOR_BTNFACE), GetSysColor(zovui::COLOR_WINDOWFRAME));
            r.DeflateRect(1, 1);
            dc->Draw3dRect(r, GetSysColor(zovui::COLOR_BTNHIGHLIGHT), GetSysColor(zovui::COLOR_BTNSHADOW));
            r.DeflateRect(1, 1);
            dc->FillSolidRect(r, RGB(255, 255, 255));
            break;
        case splitBorder:
            dc->FrameRect(r, RGB(128, 128, 128));
            r.DeflateRect(1, 1);
            dc->FrameRect(r, RGB(255, 255, 255));
            break;
        default:
            dc->FillSolidRect(r, RGB(255, 255, 255));
            break;
    }
}

void CFlatSplitter::OnPaint() {
    QPainter p(this);
    CDC dc(&p);
    const std::vector<int> rows = VisibleRows(), cols = VisibleCols();
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const Line& l = m_rows[size_t(rows[i])];
        OnDrawSplitter(&dc, splitBar, CRect(0, l.pos + l.current, width(), l.pos + l.current + m_cySplitter));
    }
    for (size_t i = 0; i + 1 < cols.size(); ++i) {
        const Line& l = m_cols[size_t(cols[i])];
        OnDrawSplitter(&dc, splitBar,
                       CRect(l.pos + l.current, 0, l.pos + l.current + m_cxSplitter, height()));
    }
    // Crossings are painted after the bars, which run the full width and height and would
    // otherwise cover them.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        for (size_t j = 0; j + 1 < cols.size(); ++j) {
            const Line& rl = m_rows[size_t(rows[i])];
            const Line& cl = m_cols[size_t(cols[j])];
            OnDrawSplitter(&dc, splitIntersection,
                           CRect(cl.pos + cl.current, rl.pos + rl.current, cl.pos + cl.current + m_cxSplitter,
                                 rl.pos + rl.current + m_cySplitter));
        }
}

LRESULT CFlatSplitter::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Commands and notifications from the panes go on to the parent unless the splitter has a
    // handler, so the window around it can treat the panes as its own. Only commands are offered
    // to OnCommand first.
    if ((message == WM_COMMAND || message == WM_NOTIFY) && !HasMessageHandler(message)) {
        if (message == WM_COMMAND && OnCommand(wParam, lParam))
            return 0;
        if (CWnd* p = GetParent())
            return p->SendMessage(message, wParam, lParam);
        return 0;
    }
    return CWndT<QWidget>::WindowProc(message, wParam, lParam);
}
