/*
 * Turns mouse drags into partition offsets and draws a two-tone progress bar. The partition
 * control hands pointer steps to a plain drag state that keeps start and end within 0 to partLen,
 * then posts the new offsets to its parent and redraws them into an offscreen image, which
 * painting merely copies. InvalidateCtrl has to run once first, because it creates that image and
 * the default geometry.
 */
#include "zovui/resize.h"

#include <QPainter>

#include "platform/mfc/resources.h"

using namespace platform::mfc;

// ---- drag rules

void ZOVRESIZESTATE::Down(int x, int y) {
    // Edges are tested before the inner area, so a press where they overlap resizes; with
    // disableResize set, only a move can start.
    drag = None;
    if (!disableResize && NearStart(x, y))
        drag = StartEdge;
    else if (!disableResize && NearEnd(x, y))
        drag = EndEdge;
    else if (Inner(x))
        drag = Move;
    lastX = x;
}

// Applies the step since the previous call, not since the press, and returns the message to post,
// or 0 when no drag is on.
UINT ZOVRESIZESTATE::DragTo(int x) {
    const int d = x - lastX;
    UINT msg = 0;
    switch (drag) {
        case StartEdge: {
            const int w = end - start;
            int nw = w - d;
            // Only the limit in the direction of travel is checked. With start 50, end 150,
            // maxWidth 110 and d = -20, nw drops from 120 to 110 and start becomes 40.
            if (d < 0 && nw > maxWidth)
                nw = maxWidth;
            if (d > 0 && nw < minWidth)
                nw = minWidth;
            start = std::max(end - nw, 0);
            msg = WM_RESIZE_START;
            break;
        }
        case EndEdge: {
            // The limits can be stored with max below min; taking the larger as upper bound keeps
            // the clamp range valid.
            int nw = std::clamp(end + d - start, minWidth, std::max(minWidth, maxWidth));
            end = std::min(start + nw, partLen);
            msg = WM_RESIZE_END;
            break;
        }
        case Move: {
            const int w = end - start;
            // A move keeps the width: at start 5, width 100 and d = -8 the block stops at 0..100.
            if (d < 0) {
                if (start + d > 0) {
                    start += d;
                    end += d;
                } else {
                    start = 0;
                    end = w;
                }
            } else if (d > 0) {
                if (end + d < partLen) {
                    start += d;
                    end += d;
                } else {
                    end = partLen;
                    start = partLen - w;
                }
            }
            msg = WM_RESIZE_MOVE;
            break;
        }
        default:
            return 0;
    }
    lastX = x;
    return msg;
}

// ---- CPartitionResizePic

CPartitionResizePic::CPartitionResizePic() : CWndT<QWidget>(nullptr) {}

BOOL CPartitionResizePic::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id) {
    m_leaveRequested = false;
    return CreateChild(style, rect, parent, id);
}

void CPartitionResizePic::InvalidateCtrl() {
    // A null image marks the first use; later calls only repaint and keep the geometry.
    if (m_mem.isNull()) {
        CRect r;
        GetClientRect(&r);
        m_s.drag = ZOVRESIZESTATE::None;
        m_s.stripWidth = r.Width();
        m_s.end = 0;
        // Drawing adds 16 to end, so a strip 416 wide gets partLen 400 and a full block ends at
        // 416.
        m_s.partLen = r.Width() - 16;
        if (m_s.partLen >= 0) {
            m_s.minWidth = 0;
            m_s.maxWidth = m_s.partLen;
        }
        // At least 1 by 1, since an empty QImage is null and would count as not yet set up.
        m_mem = QImage(std::max(r.Width(), 1), std::max(r.Height(), 1), QImage::Format_RGB32);
        m_mem.fill(QColor(0, 128, 128));
    }
    update();
}

void CPartitionResizePic::resize_area_set_x_start(int x) {
    if (x >= 0 && x <= m_s.partLen)
        m_s.start = x;
}

void CPartitionResizePic::resize_area_set_x_end(int x) {
    if (x >= 0 && x <= m_s.partLen)
        m_s.end = x;
}

void CPartitionResizePic::resize_area_set_size_limits(int min, int max) {
    if (min >= 0 && min <= m_s.partLen && max >= 0) {
        m_s.minWidth = min;
        m_s.maxWidth = max;
    }
}

void CPartitionResizePic::resize_area_get_size_limits(int* min, int* max) const {
    if (min)
        *min = m_s.minWidth;
    if (max)
        *max = m_s.maxWidth;
}

void CPartitionResizePic::resize_area_draw_partition() {
    if (m_mem.isNull())
        return;
    CPaintDC dc(&m_mem);
    // With start 100, end 300 and used 80, the frame spans 100..316, the used part 108..188 and
    // the free part 188..308.
    const int freeW = std::max(m_s.end - m_s.start - m_s.used, 0);
    dc.FillSolidRect(CRect(0, 0, m_mem.width(), 70), RGB(128, 128, 64));
    const int l = m_s.start, r = m_s.end + 16;
    dc.FillSolidRect(CRect(l, 0, r, 12), m_s.partType == 1 ? RGB(0, 0, 255) : RGB(0, 0, 128));
    dc.FillSolidRect(CRect(l, 12, r, 70), m_s.partType == 2 ? RGB(0, 128, 0) : RGB(236, 233, 216));
    dc.FillSolidRect(CRect(l + 8, 20, l + 8 + m_s.used, 62), RGB(248, 248, 186));
    dc.FillSolidRect(CRect(l + 8 + m_s.used, 20, l + 8 + m_s.used + freeW, 62), RGB(255, 255, 255));
    update();
}

void CPartitionResizePic::OnPaint() {
    QPainter p(this);
    if (!m_mem.isNull())
        p.drawImage(0, 0, m_mem);
}

void CPartitionResizePic::OnLButtonDown(UINT, CPoint pt) {
    m_s.Down(pt.x, pt.y);
    // Capture keeps the moves coming when the pointer leaves the control during a drag.
    SetCapture();
}

void CPartitionResizePic::OnMouseMove(UINT, CPoint pt) {
    if (m_s.drag == ZOVRESIZESTATE::None) {
        // One leave request stays pending until OnMouseLeave clears the flag.
        if (!m_leaveRequested)
            m_leaveRequested = TrackMouseLeave();
        if (!m_s.disableResize && (m_s.NearStart(pt.x, pt.y) || m_s.NearEnd(pt.x, pt.y)))
            setCursor(Qt::SizeHorCursor);
        else if (m_s.Inner(pt.x))
            setCursor(Qt::SizeAllCursor);
        else
            setCursor(Qt::ArrowCursor);
        return;
    }
    const UINT msg = m_s.DragTo(pt.x);
    if (msg && GetParent())
        GetParent()->PostMessage(msg, WPARAM(m_s.start), LPARAM(m_s.end));
    resize_area_draw_partition();
}

void CPartitionResizePic::OnLButtonUp(UINT, CPoint) {
    m_s.drag = ZOVRESIZESTATE::None;
    setCursor(Qt::ArrowCursor);
    ReleaseCapture();
}

void CPartitionResizePic::OnMouseLeave() {
    setCursor(Qt::ArrowCursor);
    m_leaveRequested = false;
}

// ---- CProgressBar

CProgressBar::CProgressBar() = default;

void CProgressBar::PreSubclassWindow() {
    CZovResourceGuard guard;
    m_brush = CBrush(LoadBitmap(zovui::IDB_PROGRESS));
}

int CProgressBar::SetPos(int pos) {
    if (pos >= m_hi)
        update();
    return CProgressCtrl::SetPos(pos);
}

double CProgressBar::CalcFraction(int pos) const {
    // An empty or reversed range counts as no progress and never reaches the division.
    if (m_hi <= m_lo)
        return 0.0;
    return std::clamp(double(pos - m_lo) / double(m_hi - m_lo), 0.0, 1.0);
}

void CProgressBar::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.FrameRect(r, RGB(128, 128, 128));
    CRect in = r;
    in.DeflateRect(1, 1);
    dc.FrameRect(in, RGB(255, 255, 255));
    in.DeflateRect(1, 1);
    dc.SelectFont(parentWidget() ? parentWidget()->font() : font());
    const double f = CalcFraction(m_pos);
    const int split = in.left + int(f * in.Width());
    const CRect filled(in.left, in.top, split, in.bottom), empty(split, in.top, in.right, in.bottom);
    dc.SetBrushOrg(in.left, in.top);
    dc.FillRect(filled, m_brush);
    dc.FillSolidRect(empty, zovui::GetSysColor(zovui::COLOR_WINDOW));
    const WString text = platform::win32::Format(u"%d%%", int(f * 100));
    dc.SetBkMode(TRANSPARENT);
    // The same text is drawn twice in the same place, clipped first to the filled and then to the
    // empty part, so a digit across the split changes colour there.
    for (int part = 0; part < 2; ++part) {
        const CRect clip = part == 0 ? filled : empty;
        if (clip.IsRectEmpty())
            continue;
        // Clipping can only narrow, so without the restore the second pass would intersect with
        // the first clip and draw nothing.
        const int saved = dc.SaveDC();
        dc.IntersectClipRect(clip);
        dc.SetTextColor(zovui::GetSysColor(part == 0 ? zovui::COLOR_WINDOW : zovui::COLOR_HIGHLIGHT));
        CRect t = in;
        dc.DrawText(text, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
        dc.RestoreDC(saved);
    }
}
