// Points, sizes and rectangles with the original platform's rules: a rectangle's right and bottom
// edges lie outside it.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <QString>

#include <algorithm>

#include "platform/win32/types.h"

using UINT_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using INT_PTR = intptr_t;

namespace platform::mfc {

// The length is passed explicitly, so the view needs no terminating null. The characters are
// copied, so the QString may outlive them.
inline QString Q(WStringView s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}
inline WString FromQ(const QString& s) {
    return s.toStdU16String();
}

struct CPoint {
    int x = 0;
    int y = 0;
    CPoint() = default;
    CPoint(int x_, int y_) : x(x_), y(y_) {}
    explicit CPoint(QPoint p) : x(p.x()), y(p.y()) {}
    QPoint ToQt() const { return {x, y}; }
    bool operator==(const CPoint&) const = default;
};

struct CSize {
    int cx = 0;
    int cy = 0;
    CSize() = default;
    CSize(int w, int h) : cx(w), cy(h) {}
    bool operator==(const CSize&) const = default;
};

struct CRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    CRect() = default;
    CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    CRect(CPoint p, CSize s) : left(p.x), top(p.y), right(p.x + s.cx), bottom(p.y + s.cy) {}
    // QRect::right() is x + width - 1, so the edges are computed from the width and height
    // instead: QRect(0, 0, 10, 10) gives right = 10, not 9.
    explicit CRect(const QRect& r)
        : left(r.x()), top(r.y()), right(r.x() + r.width()), bottom(r.y() + r.height()) {}

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return {Width(), Height()}; }
    CPoint TopLeft() const { return {left, top}; }
    CPoint BottomRight() const { return {right, bottom}; }
    // Integer division rounds toward zero: edges 0 and 5 give 2, edges -5 and 0 give -2.
    CPoint CenterPoint() const { return {(left + right) / 2, (top + bottom) / 2}; }
    // Swapped edges count as empty too, for example left = 10 with right = 4.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // With left = 0 and right = 10, x = 9 is inside and x = 10 is not. An empty rectangle contains
    // no point.
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void SetRect(int l, int t, int r, int b) { *this = CRect(l, t, r, b); }
    void SetRectEmpty() { *this = CRect(); }
    // The edges may cross: 0..10 deflated by 6 becomes 6..4, which IsRectEmpty() reports as empty.
    void DeflateRect(int x, int y) {
        left += x;
        right -= x;
        top += y;
        bottom -= y;
    }
    void DeflateRect(int l, int t, int r, int b) {
        left += l;
        top += t;
        right -= r;
        bottom -= b;
    }
    void InflateRect(int x, int y) { DeflateRect(-x, -y); }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    // The overlap of 0..10 and 5..20 is 5..10. Rectangles that are apart or only touch give the
    // all-zero rectangle, never one with crossed edges.
    CRect Intersect(const CRect& o) const {
        CRect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
                std::min(bottom, o.bottom));
        if (r.IsRectEmpty())
            return {};
        return r;
    }
    QRect ToQt() const { return QRect(left, top, Width(), Height()); }
    bool operator==(const CRect&) const = default;
};

}  // namespace platform::mfc
