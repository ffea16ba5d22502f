// Drawing with the original platform's rules over QPainter, so that coordinates can be copied as they
// stand: rectangles cover left..right-1 and top..bottom-1 with the pen inside, a line leaves out its
// last pixel, a round rectangle's corner ellipse of 6 x 6 is a radius of 3, and nothing is
// antialiased. Text is drawn in the text colour, on the background colour unless the mode is
// TRANSPARENT.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <vector>

#include "platform/mfc/consts.h"
#include "platform/mfc/types.h"

namespace platform::mfc {

QColor ToQColor(COLORREF c);
COLORREF FromQColor(const QColor& c);

constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;

struct CPen {
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
    CPen() = default;
    CPen(int s, int w, COLORREF c) : style(s), width(w), color(c) {}
    static CPen Null() { return CPen(PS_NULL, 0, 0); }
};

struct CBrush {
    enum class Kind { Null, Solid, Pattern };
    Kind kind = Kind::Null;
    COLORREF color = 0;
    QPixmap pattern;
    CBrush() = default;
    explicit CBrush(COLORREF c) : kind(Kind::Solid), color(c) {}
    explicit CBrush(const QPixmap& p) : kind(p.isNull() ? Kind::Null : Kind::Pattern), pattern(p) {}
    static CBrush Null() { return {}; }
    bool IsNull() const { return kind == Kind::Null; }
};

class CDC {
public:
    explicit CDC(QPainter* painter);
    QPainter* Painter() const { return p_; }

    int SaveDC();
    BOOL RestoreDC(int saved);

    COLORREF SetTextColor(COLORREF c);
    COLORREF GetTextColor() const { return text_; }
    COLORREF SetBkColor(COLORREF c);
    int SetBkMode(int mode);
    QFont SelectFont(const QFont& f);
    QFont GetFont() const { return font_; }
    CPen SelectPen(const CPen& pen);
    CBrush SelectBrush(const CBrush& brush);
    void SetBrushOrg(int x, int y) { brushOrg_ = QPoint(x, y); }

    void FillSolidRect(const CRect& r, COLORREF c);
    void FillRect(const CRect& r, const CBrush& b);
    // A one-pixel frame just inside r.
    void FrameRect(const CRect& r, COLORREF c);
    void Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight);
    void Rectangle(const CRect& r);
    void RoundRect(const CRect& r, CPoint ellipse);
    void Ellipse(const CRect& r);
    // A pie of the ellipse in r from the radial through start to the one through end, counter-clockwise.
    void Pie(const CRect& r, CPoint start, CPoint end);
    void Polygon(const std::vector<CPoint>& points);
    void MoveTo(int x, int y) { cur_ = QPoint(x, y); }
    void LineTo(int x, int y);
    void SetPixel(int x, int y, COLORREF c);

    int DrawText(WStringView text, CRect* rect, UINT format);
    CSize GetTextExtent(WStringView text) const;
    int GetTextHeight() const;

    void ExcludeClipRect(const CRect& r);
    void IntersectClipRect(const CRect& r);

    void BitBlt(int x, int y, int cx, int cy, const QPixmap& src, int sx, int sy);
    void StretchBlt(const CRect& dst, const QPixmap& src, const CRect& srcRect);
    // Copies src with every pixel of the key colour left out.
    void TransparentBlt(const CRect& dst, const QPixmap& src, const CRect& srcRect, COLORREF key);
    void DrawIcon(int x, int y, const QIcon& icon, int size, bool disabled = false);
    void GradientFillV(const CRect& r, COLORREF top, COLORREF bottom);
    void GradientFillH(const CRect& r, COLORREF left, COLORREF right);

private:
    QPen QtPen() const;
    QBrush QtBrush(const CBrush& b) const;

    QPainter* p_;
    COLORREF text_ = 0;
    COLORREF bk_ = RGB(255, 255, 255);
    int bkMode_ = OPAQUE;
    QFont font_;
    CPen pen_;
    CBrush brush_{RGB(255, 255, 255)};
    QPoint brushOrg_;
    QPoint cur_;
    struct Saved {
        COLORREF text, bk;
        int bkMode;
        QFont font;
        CPen pen;
        CBrush brush;
        QPoint org;
    };
    std::vector<Saved> saved_;
};

struct PainterHolder {
    explicit PainterHolder(QPaintDevice* d) : painter(d) {}
    QPainter painter;
};

// Painting a widget inside its paint handler; also a QImage or QPixmap as a memory picture.
class CPaintDC : private PainterHolder, public CDC {
public:
    explicit CPaintDC(QPaintDevice* device) : PainterHolder(device), CDC(&painter) {}
};

// The mask of the pixels of a pixmap that are not the key colour.
QPixmap MaskedPixmap(const QPixmap& src, COLORREF key);

}  // namespace platform::mfc
