// The partition resize strip and the patterned progress bar.
#pragma once

#include "platform/mfc/controls.h"
#include "platform/win32/format.h"
#include "zovui/zovui.h"

using platform::mfc::CProgressCtrl;

// All three lie above WM_USER, so none can equal 0, the value DragTo keeps for "nothing to post".
constexpr UINT WM_RESIZE_MOVE = WM_USER + 508, WM_RESIZE_START = WM_USER + 509, WM_RESIZE_END = WM_USER + 510;

// The strip's state and drag rules, kept per strip (the original kept one set for the process).
struct ZOVRESIZESTATE {
    enum Drag { None, Move, StartEdge, EndEdge };
    int stripWidth = 16;
    int partLen = 0;
    // Both ends are stored without the 8-pixel width of the left handle, so the hit tests add it.
    // With start 0 and end 100 the left handle covers x 0 to 8, the body 8 to 108 and the right
    // handle 108 to 116.
    int start = 0, end = 0, used = 0;
    int minWidth = 0, maxWidth = 0;
    int partType = 0;
    BOOL disableResize = FALSE;
    Drag drag = None;
    int lastX = 0;
    // Both bounds count as inside, so x = start + 8 is in this handle and in Inner as well; the
    // order in which a caller asks decides which one wins.
    bool NearStart(int x, int y) const { return y >= 12 && y <= 70 && x >= start && x <= start + 8; }
    bool NearEnd(int x, int y) const { return y >= 12 && y <= 70 && x >= end + 8 && x <= end + 16; }
    // Takes no y, unlike the handle tests, so a caller that cares about the height has to check it
    // itself.
    bool Inner(int x) const { return x >= start + 8 && x <= end + 8; }
    void Down(int x, int y);
    // One drag step; the message to post (0 for none).
    UINT DragTo(int x);
};

class CPartitionResizePic : public platform::mfc::CWndT<QWidget> {
public:
    CPartitionResizePic();
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    void InvalidateCtrl();
    void resize_area_set_x_start(int x);
    void resize_area_set_x_end(int x);
    void resize_area_set_size_limits(int min, int max);
    // This setter and the two below store the value as given: no check against the limits, and no
    // repaint from here.
    void resize_area_set_used(int w) { m_s.used = w; }
    void resize_area_set_partition_type(int t) { m_s.partType = t; }
    void resize_area_set_disable_resize(BOOL d) { m_s.disableResize = d; }
    int resize_area_get_x_start() const { return m_s.start; }
    int resize_area_get_x_end() const { return m_s.end; }
    int resize_area_get_part_len() const { return m_s.partLen; }
    int resize_area_get_used() const { return m_s.used; }
    void resize_area_get_size_limits(int* min, int* max) const;
    void resize_area_draw_partition();
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    ZOVRESIZESTATE m_s;
    QImage m_mem;
    bool m_leaveRequested = false;
};

class CProgressBar : public CProgressCtrl {
public:
    CProgressBar();
    void PreSubclassWindow() override;
    int SetPos(int pos) override;
    // 0 for an empty range; never outside 0..1.
    double CalcFraction(int pos) const;
    void OnPaint() override;
    CBrush m_brush;
};
