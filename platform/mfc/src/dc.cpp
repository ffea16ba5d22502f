/*
 * Draws on a QPainter with the calls and pixel rules of a Windows device context. CDC holds the
 * selected colours, pen and brush itself; shapes convert the pen and brush when drawn, between the
 * painter's save() and restore(), so their settings do not leak into the next call. The font is
 * kept in both places, because measuring uses the copy here. SaveDC and RestoreDC keep this state
 * and the painter's own stack in step.
 */
#include "platform/mfc/dc.h"

#include <QBitmap>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainterPath>

#include <cmath>

namespace platform::mfc {

QColor ToQColor(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// COLORREF carries no alpha, so transparency is dropped here, and ToQColor() gives opaque colours.
COLORREF FromQColor(const QColor& c) {
    return RGB(c.red(), c.green(), c.blue());
}

// Makes each pixel of the key colour fully transparent. The match is exact on the 24 colour bits
// and ignores alpha, so a near shade stays visible. The conversion to ARGB32 is what allows a scan
// line to be read as QRgb values.
QPixmap MaskedPixmap(const QPixmap& src, COLORREF key) {
    if (src.isNull())
        return src;
    QImage img = src.toImage().convertToFormat(QImage::Format_ARGB32);
    const QRgb k = qRgb(GetRValue(key), GetGValue(key), GetBValue(key));
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (k & 0xFFFFFF))
                line[x] = 0;
    }
    return QPixmap::fromImage(img);
}

// The painter must be non-null. Smoothing is off to give hard pixel edges, and the painter's font
// becomes the starting font so that measuring and drawing agree.
CDC::CDC(QPainter* painter) : p_(painter) {
    p_->setRenderHint(QPainter::Antialiasing, false);
    p_->setRenderHint(QPainter::TextAntialiasing, false);
    font_ = p_->font();
}

// Returns the new depth, counted from 1, which is the value RestoreDC expects.
int CDC::SaveDC() {
    p_->save();
    saved_.push_back({text_, bk_, bkMode_, font_, pen_, brush_, brushOrg_});
    return int(saved_.size());
}

BOOL CDC::RestoreDC(int saved) {
    if (saved <= 0 || saved > int(saved_.size()))
        return FALSE;
    // Unwinds every level down to and including saved: after two SaveDC calls returned 1 and 2,
    // RestoreDC(1) pops both and the state of the first call remains. Each pop needs its own
    // painter restore(), as each SaveDC made one save().
    while (int(saved_.size()) >= saved) {
        const Saved s = saved_.back();
        saved_.pop_back();
        p_->restore();
        text_ = s.text;
        bk_ = s.bk;
        bkMode_ = s.bkMode;
        font_ = s.font;
        pen_ = s.pen;
        brush_ = s.brush;
        brushOrg_ = s.org;
    }
    p_->setFont(font_);
    return TRUE;
}

COLORREF CDC::SetTextColor(COLORREF c) {
    // The swap leaves the old colour in the parameter, which is then returned for the caller to
    // put back later.
    std::swap(text_, c);
    return c;
}

COLORREF CDC::SetBkColor(COLORREF c) {
    std::swap(bk_, c);
    return c;
}

int CDC::SetBkMode(int mode) {
    std::swap(bkMode_, mode);
    return mode;
}

QFont CDC::SelectFont(const QFont& f) {
    QFont old = font_;
    font_ = f;
    p_->setFont(f);
    return old;
}

CPen CDC::SelectPen(const CPen& pen) {
    CPen old = pen_;
    pen_ = pen;
    return old;
}

CBrush CDC::SelectBrush(const CBrush& brush) {
    CBrush old = brush_;
    brush_ = brush;
    return old;
}

QPen CDC::QtPen() const {
    if (pen_.style == PS_NULL)
        return Qt::NoPen;
    QPen p(ToQColor(pen_.color));
    // Width 0 is Qt's cosmetic pen, one pixel wide under any scaling; widths of 1 and less become
    // that.
    p.setWidth(std::max(pen_.width, 1) == 1 ? 0 : pen_.width);
    return p;
}

QBrush CDC::QtBrush(const CBrush& b) const {
    switch (b.kind) {
        case CBrush::Kind::Solid:
            return QBrush(ToQColor(b.color));
        case CBrush::Kind::Pattern:
            return QBrush(b.pattern);
        default:
            return Qt::NoBrush;
    }
}

void CDC::FillSolidRect(const CRect& r, COLORREF c) {
    if (!r.IsRectEmpty())
        p_->fillRect(r.ToQt(), ToQColor(c));
}

void CDC::FillRect(const CRect& r, const CBrush& b) {
    if (r.IsRectEmpty() || b.IsNull())
        return;
    p_->save();
    // The origin matters for pattern brushes: it fixes where the tiles start, so that neighbouring
    // fills can line up.
    p_->setBrushOrigin(brushOrg_);
    p_->fillRect(r.ToQt(), QtBrush(b));
    p_->restore();
}

// The four edges are filled as strips one pixel thick that lie inside r, so no pen setting affects
// them.
void CDC::FrameRect(const CRect& r, COLORREF c) {
    if (r.IsRectEmpty())
        return;
    const QColor q = ToQColor(c);
    p_->fillRect(QRect(r.left, r.top, r.Width(), 1), q);
    p_->fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), q);
    p_->fillRect(QRect(r.left, r.top, 1, r.Height()), q);
    p_->fillRect(QRect(r.right - 1, r.top, 1, r.Height()), q);
}

// The bottom-right colour owns the two shared corners. In a rectangle 10 wide, the top strip
// covers 9 pixels and the bottom strip all 10.
void CDC::Draw3dRect(const CRect& r, COLORREF tl, COLORREF br) {
    const int w = r.Width(), h = r.Height();
    p_->fillRect(QRect(r.left, r.top, w - 1, 1), ToQColor(tl));
    p_->fillRect(QRect(r.left, r.top, 1, h - 1), ToQColor(tl));
    p_->fillRect(QRect(r.right - 1, r.top, 1, h), ToQColor(br));
    p_->fillRect(QRect(r.left, r.bottom - 1, w, 1), ToQColor(br));
}

void CDC::Rectangle(const CRect& r) {
    if (r.IsRectEmpty())
        return;
    p_->save();
    p_->setBrushOrigin(brushOrg_);
    if (!brush_.IsNull())
        p_->fillRect(r.ToQt(), QtBrush(brush_));
    if (pen_.style != PS_NULL)
        FrameRect(r, pen_.color);
    p_->restore();
}

void CDC::RoundRect(const CRect& r, CPoint ellipse) {
    if (r.IsRectEmpty())
        return;
    p_->save();
    p_->setRenderHint(QPainter::Antialiasing, false);
    p_->setBrushOrigin(brushOrg_);
    p_->setPen(QtPen());
    p_->setBrush(QtBrush(brush_));
    // Qt's outline reaches one pixel past the given width and height, so one is taken off to stay
    // inside r. Without a pen there is no outline and the full size is used. The ellipse gives
    // diameters while Qt wants radii, so 8 becomes 4.0.
    const int off = pen_.style == PS_NULL ? 0 : 1;
    p_->drawRoundedRect(QRect(r.left, r.top, r.Width() - off, r.Height() - off), ellipse.x / 2.0,
                        ellipse.y / 2.0);
    p_->restore();
}

void CDC::Ellipse(const CRect& r) {
    p_->save();
    p_->setPen(QtPen());
    p_->setBrush(QtBrush(brush_));
    p_->drawEllipse(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1));
    p_->restore();
}

void CDC::Pie(const CRect& r, CPoint start, CPoint end) {
    const QPointF c((r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0);
    // Angles of the radials, counter-clockwise from 3 o'clock with y up, as Qt counts them.
    auto angle = [&](CPoint p) { return std::atan2(-(p.y - c.y()), p.x - c.x()) * 180.0 / M_PI; };
    double a0 = angle(start), a1 = angle(end);
    // The sweep runs counter-clockwise from start to end and is always positive: from 350 to 10
    // degrees, -340 becomes 20. Equal angles give the full 360. Qt takes sixteenths of a degree,
    // so 90 is passed as 1440.
    double span = a1 - a0;
    while (span <= 0) span += 360.0;
    p_->save();
    p_->setPen(QtPen());
    p_->setBrush(QtBrush(brush_));
    p_->drawPie(QRectF(r.left, r.top, r.Width() - 1, r.Height() - 1), int(std::lround(a0 * 16)),
                int(std::lround(span * 16)));
    p_->restore();
}

// drawPolygon() joins the last point to the first, so the start need not be repeated.
void CDC::Polygon(const std::vector<CPoint>& points) {
    QPolygon poly;
    for (const CPoint& p : points) poly << p.ToQt();
    p_->save();
    p_->setPen(QtPen());
    p_->setBrush(QtBrush(brush_));
    p_->drawPolygon(poly);
    p_->restore();
}

// From (0, 0) to (5, 2) the line is drawn to (4, 2), yet the current position becomes (5, 2), so
// the next segment draws the joint itself. The position moves even with a null pen. A line of one
// pixel shrinks to its start and is drawn as a point.
void CDC::LineTo(int x, int y) {
    const QPoint to(x, y);
    const int dx = x - cur_.x(), dy = y - cur_.y();
    if (pen_.style != PS_NULL && (dx || dy)) {
        // The last pixel is left out: step back one pixel along the major axis.
        QPoint end = to;
        if (std::abs(dx) >= std::abs(dy))
            end.rx() -= dx > 0 ? 1 : -1;
        else
            end.ry() -= dy > 0 ? 1 : -1;
        p_->save();
        p_->setPen(QtPen());
        if (end == cur_)
            p_->drawPoint(cur_);
        else
            p_->drawLine(cur_, end);
        p_->restore();
    }
    cur_ = to;
}

void CDC::SetPixel(int x, int y, COLORREF c) {
    p_->fillRect(QRect(x, y, 1, 1), ToQColor(c));
}

// The text is measured as it stands, so an '&' counts towards the width, which DrawText would
// treat as a prefix unless DT_NOPREFIX is set.
CSize CDC::GetTextExtent(WStringView text) const {
    QFontMetrics fm(font_);
    return {fm.horizontalAdvance(Q(text)), fm.height()};
}

int CDC::GetTextHeight() const {
    return QFontMetrics(font_).height();
}

int CDC::DrawText(WStringView text, CRect* rect, UINT format) {
    QString s = Q(text);
    QFontMetrics fm(font_);
    int flags = 0;
    if (format & DT_CENTER)
        flags |= Qt::AlignHCenter;
    else if (format & DT_RIGHT)
        flags |= Qt::AlignRight;
    else
        flags |= Qt::AlignLeft;
    if (format & DT_SINGLELINE) {
        flags |= Qt::TextSingleLine;
        if (format & DT_VCENTER)
            flags |= Qt::AlignVCenter;
        else if (format & DT_BOTTOM)
            flags |= Qt::AlignBottom;
        else
            flags |= Qt::AlignTop;
    } else {
        flags |= Qt::AlignTop;
    }
    if (format & DT_WORDBREAK)
        flags |= Qt::TextWordWrap;
    if (!(format & DT_NOPREFIX))
        flags |= Qt::TextShowMnemonic;
    if (format & DT_EXPANDTABS)
        flags |= Qt::TextExpandTabs;
    QRect r = rect->ToQt();
    // The prefixes are resolved before shortening, so that the cut cannot split one: "A&&B &C"
    // becomes "A&B C", with a control character holding the place of "&&" meanwhile. Mnemonic
    // handling is then switched off, or the remaining '&' would be taken for a prefix.
    if (format & DT_END_ELLIPSIS) {
        QString plain = s;
        if (!(format & DT_NOPREFIX))
            plain.replace("&&", "\x01").remove('&').replace('\x01', '&');
        s = fm.elidedText(plain, Qt::ElideRight, r.width());
        flags &= ~Qt::TextShowMnemonic;
    }
    const QRect bound = fm.boundingRect(r, flags, s);
    // Only measures: the top-left corner stays, right and bottom are set to fit the text, and
    // nothing is drawn.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + bound.width();
        rect->bottom = rect->top + bound.height();
        return bound.height();
    }
    p_->save();
    // The clip is set before the background fill, so it limits both the fill and the text;
    // restore() removes it again. The opaque background covers the text's bounds, not the whole
    // rectangle.
    if (!(format & DT_NOCLIP))
        p_->setClipRect(r, Qt::IntersectClip);
    if (bkMode_ == OPAQUE)
        p_->fillRect(bound, ToQColor(bk_));
    p_->setPen(ToQColor(text_));
    p_->setFont(font_);
    p_->drawText(r, flags, s);
    p_->restore();
    return bound.height();
}

void CDC::ExcludeClipRect(const CRect& r) {
    // An unclipped painter has no region to subtract from, so a square of 32768 pixels from the
    // origin stands in for it.
    QRegion base = p_->hasClipping() ? p_->clipRegion() : QRegion(QRect(0, 0, 1 << 15, 1 << 15));
    p_->setClipRegion(base.subtracted(QRegion(r.ToQt())));
}

void CDC::IntersectClipRect(const CRect& r) {
    p_->setClipRect(r.ToQt(), p_->hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}

void CDC::BitBlt(int x, int y, int cx, int cy, const QPixmap& src, int sx, int sy) {
    if (!src.isNull())
        p_->drawPixmap(QPoint(x, y), src, QRect(sx, sy, cx, cy));
}

void CDC::StretchBlt(const CRect& dst, const QPixmap& src, const CRect& srcRect) {
    if (!src.isNull())
        p_->drawPixmap(dst.ToQt(), src, srcRect.ToQt());
}

void CDC::TransparentBlt(const CRect& dst, const QPixmap& src, const CRect& srcRect, COLORREF key) {
    if (src.isNull())
        return;
    // The key colour is removed before scaling, while the pixels still have their exact source
    // colours.
    const QPixmap part = src.copy(srcRect.ToQt());
    p_->drawPixmap(dst.ToQt(), MaskedPixmap(part, key));
}

void CDC::DrawIcon(int x, int y, const QIcon& icon, int size, bool disabled) {
    if (icon.isNull())
        return;
    p_->drawPixmap(x, y, icon.pixmap(size, size, disabled ? QIcon::Disabled : QIcon::Normal));
}

void CDC::GradientFillV(const CRect& r, COLORREF top, COLORREF bottom) {
    // The gradient ends on the last row inside r: with top = 0 and bottom = 10, row 9 gets the
    // bottom colour.
    QLinearGradient g(QPointF(0, r.top), QPointF(0, r.bottom - 1));
    g.setColorAt(0, ToQColor(top));
    g.setColorAt(1, ToQColor(bottom));
    p_->fillRect(r.ToQt(), g);
}

void CDC::GradientFillH(const CRect& r, COLORREF left, COLORREF right) {
    QLinearGradient g(QPointF(r.left, 0), QPointF(r.right - 1, 0));
    g.setColorAt(0, ToQColor(left));
    g.setColorAt(1, ToQColor(right));
    p_->fillRect(r.ToQt(), g);
}

}  // namespace platform::mfc
