// Draws the main program's bitmaps and icons at build time: zovwin-bmpgen <output folder>. Writes
// <folder>/bmp/<id>.png and <folder>/icon/<id>.png in the sizes the windows rely on.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// The strips have no alpha channel, so this exact colour marks the empty pixels. A glyph filled
// with the same colour could not be told from the background.
const QColor kKey(0, 128, 128);  // transparent colour of the icon strips

// Makes one row of square cells, cell i starting at x = i * size; 21 cells of 16 give 336 x 16.
// The fill is needed because a new QImage holds undefined pixels.
QImage Strip(int count, int size) {
    QImage img(count * size, size, QImage::Format_RGB32);
    img.fill(kKey);
    return img;
}

// One small picture: a shape by kind in a colour, inside a square of `s` pixels at x.
void Glyph(QPainter& p, int x, int s, int kind, QColor c) {
    // The matching restore drops this call's shift, scale, pen and brush. Without the pair, the
    // next glyph of a strip would be placed relative to this one, already shifted and scaled.
    p.save();
    // The shift must come before the scale so that x stays in image pixels. The other way round, x
    // = 32 at size 32 would land at 64.
    p.translate(x, 0);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Shapes are laid out on a 16 x 16 grid and enlarged by this factor, pen widths included. At s
    // = 48 it is 3, so the 13 x 8 disk body becomes 39 x 24 pixels with a 3 pixel outline.
    const qreal u = s / 16.0;
    p.scale(u, u);
    p.setPen(QPen(c.darker(160), 1.0));
    p.setBrush(c);
    switch (kind) {
        case 0:  // disk
            // The half coordinates centre a 1 unit outline on whole pixels: at size 16 the left
            // edge at 1.5 fills column 1 and the right edge at 14.5 fills column 14.
            p.drawRoundedRect(QRectF(1.5, 4.5, 13, 8), 1.5, 1.5);
            p.setBrush(QColor(80, 220, 80));
            p.drawEllipse(QPointF(12, 10), 1, 1);
            break;
        case 1:  // partition
            p.drawRect(QRectF(1.5, 3.5, 13, 9));
            p.setBrush(Qt::white);
            p.drawRect(QRectF(1.5, 3.5, 5, 9));
            break;
        case 2:  // folder
            p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1, 1);
            p.drawRect(QRectF(1.5, 2.5, 6, 3));
            break;
        case 3:  // circle (error, warning, information by colour)
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.setPen(QPen(Qt::white, 2));
            p.drawLine(QPointF(8, 4.5), QPointF(8, 9));
            // The pen's default square cap turns the point into a 2 x 2 dot from y = 10.5 to 12.5.
            // The line above gains 1 unit at its end and stops at 10, which leaves a gap of half a
            // unit.
            p.drawPoint(QPointF(8, 11.5));
            break;
        case 4:  // arrow right
        {
            QPainterPath path;
            path.moveTo(2, 6);
            path.lineTo(9, 6);
            path.lineTo(9, 2.5);
            path.lineTo(14.5, 8);
            path.lineTo(9, 13.5);
            path.lineTo(9, 10);
            path.lineTo(2, 10);
            path.closeSubpath();
            p.drawPath(path);
            break;
        }
        case 5:  // page
            p.drawRect(QRectF(3.5, 1.5, 9, 13));
            p.setPen(QPen(c.darker(200), 1));
            // Draws three text lines, at y = 5, 8 and 11.
            for (int y = 5; y < 13; y += 3) p.drawLine(QPointF(5.5, y), QPointF(10.5, y));
            break;
        case 6:  // gear-ish
            p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(6, 6, 4, 4));
            break;
        // Kind 7 in the tables lands here, as would any number without a case of its own, so an
        // unknown kind still gives a picture.
        default:  // disc
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(6.5, 6.5, 3, 3));
            break;
    }
    p.restore();
}

// One cell of a strip: kind picks the case in Glyph, colour is the main fill and, darkened, the
// outline.
struct G {
    int kind;
    QColor colour;
};

// The 21 icons of the program's list: 0..2 log types, 9..12 settings groups, 13..17 option groups,
// 19 disk, 20 partition.
const G kList[21] = {
    {3, QColor(210, 40, 40)},   {3, QColor(230, 170, 20)},  {3, QColor(40, 110, 210)},
    {2, QColor(240, 200, 90)},  {2, QColor(240, 200, 90)},  {5, QColor(250, 250, 250)},
    {5, QColor(250, 250, 250)}, {0, QColor(150, 150, 160)}, {1, QColor(90, 150, 220)},
    {6, QColor(120, 130, 150)}, {5, QColor(230, 230, 210)}, {4, QColor(60, 170, 90)},
    {5, QColor(200, 220, 250)}, {7, QColor(150, 120, 200)}, {5, QColor(220, 220, 220)},
    {5, QColor(250, 240, 200)}, {3, QColor(40, 140, 200)},  {6, QColor(120, 160, 120)},
    {2, QColor(240, 200, 90)},  {0, QColor(150, 150, 160)}, {1, QColor(90, 150, 220)},
};

// An entry's place in kList is its picture number, so entry 19 starts at x = 304. The count 21
// stands in the array, the strip and the loop, and all three must change together.
QImage IconList() {
    QImage img = Strip(21, 16);
    QPainter p(&img);
    for (int i = 0; i < 21; ++i) Glyph(p, i * 16, 16, kList[i].kind, kList[i].colour);
    return img;
}

// The width follows from the list, so adding an entry widens the strip by one cell. Inserting one
// in the middle moves every later picture to a new index.
QImage GlyphStrip(const std::vector<G>& glyphs, int size) {
    QImage img = Strip(int(glyphs.size()), size);
    QPainter p(&img);
    for (size_t i = 0; i < glyphs.size(); ++i)
        Glyph(p, int(i) * size, size, glyphs[i].kind, glyphs[i].colour);
    return img;
}

QImage Gradient(int w, int h, QColor top, QColor bottom) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    // The gradient runs straight down, so the colour depends on y alone and a strip 8 pixels wide
    // shows the same shades as a wide one.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(img.rect(), g);
    return img;
}

// Icons carry real alpha instead of the key colour, so smoothed edges blend with whatever lies
// behind them. The transparent fill must come first, as the glyph leaves the corners untouched.
QImage Icon32(int kind, QColor c) {
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    Glyph(p, 0, 32, kind, c);
    return img;
}

QImage Header() {
    QImage img(48, 48, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    Glyph(p, 0, 48, 0, QColor(59, 150, 220));
    return img;
}

// 96 x 96 on the transparent colour, as the side panel draws it.
QImage Watermark() {
    QImage img(96, 96, QImage::Format_RGB32);
    img.fill(kKey);
    // Antialiasing stays off here, so each pixel is either the line colour or exactly the key
    // colour, with no blended edge between them.
    QPainter p(&img);
    p.setPen(QPen(QColor(150, 215, 235), 6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRect(14, 14, 68, 68));
    // Both lines meet at (48, 48), the centre of the ring, like the hands of a clock.
    p.drawLine(48, 24, 48, 48);
    p.drawLine(48, 48, 64, 60);
    return img;
}

QImage WizardSide() {
    QImage img = Gradient(175, 419, QColor(40, 120, 190), QColor(150, 205, 240));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    // The circle is larger than the picture on purpose: it spans x -60 to 200 and y 250 to 510,
    // and the painter clips it to 175 x 419. Alpha 60 of 255 lets the gradient show through.
    p.drawEllipse(QRectF(-60, 250, 260, 260));
    return img;
}

// Saving does not create folders, so main makes both before the first call. False means the file
// could not be written.
bool Save(const QImage& img, const QString& path) {
    return img.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before the application object, which picks its platform plugin when constructed.
    // The offscreen one needs no display, so this runs on a build machine without a desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: zovwin-bmpgen <folder>\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // mkpath also creates missing parents and accepts an existing folder. If it fails, the saves
    // below fail and set the exit code.
    QDir().mkpath(dir + "/bmp");
    QDir().mkpath(dir + "/icon");
    bool ok = true;
    auto bmp = [&](int id, const QImage& img) {
        // Save stands left of && so that it runs even after an earlier failure: one bad file makes
        // the result false for good, yet the rest are still written.
        ok = Save(img, QStringLiteral("%1/bmp/%2.png").arg(dir).arg(id)) && ok;
    };
    auto ico = [&](int id, const QImage& img) {
        ok = Save(img, QStringLiteral("%1/icon/%2.png").arg(dir).arg(id)) && ok;
    };

    bmp(501, IconList());
    bmp(502, Gradient(8, 42, QColor(46, 125, 190), QColor(22, 84, 148)));    // menu bar background
    bmp(503, Gradient(8, 30, QColor(120, 190, 240), QColor(70, 150, 215)));  // hot button
    bmp(504, Gradient(8, 30, QColor(86, 150, 205), QColor(52, 112, 170)));   // pane menu bar
    bmp(505, Gradient(8, 22, QColor(140, 200, 245), QColor(90, 165, 225)));
    bmp(506, GlyphStrip({{5, QColor(240, 240, 240)},
                         {4, QColor(90, 200, 120)},
                         {6, QColor(230, 230, 230)},
                         {3, QColor(90, 160, 230)},
                         {0, QColor(170, 170, 180)},
                         {2, QColor(240, 200, 90)},
                         {0, QColor(120, 180, 120)},
                         {2, QColor(120, 180, 120)},
                         {7, QColor(150, 120, 200)},
                         {7, QColor(200, 120, 120)},
                         {5, QColor(220, 240, 220)},
                         {0, QColor(90, 150, 220)},
                         {6, QColor(120, 130, 150)},
                         {7, QColor(40, 140, 200)},
                         {5, QColor(250, 240, 200)},
                         {4, QColor(60, 170, 90)},
                         {3, QColor(40, 110, 210)},
                         {3, QColor(90, 90, 200)}},
                        16));
    bmp(507,
        GlyphStrip({{5, QColor(250, 250, 250)}, {4, QColor(90, 200, 120)}, {6, QColor(230, 230, 230)}}, 16));
    // The tasks panel's menu bar: create, start, delete, rename, properties, disk task, file task.
    bmp(508, GlyphStrip({{5, QColor(250, 250, 250)},
                         {4, QColor(90, 200, 120)},
                         {7, QColor(220, 110, 110)},
                         {6, QColor(230, 230, 230)},
                         {3, QColor(120, 170, 230)},
                         {0, QColor(90, 150, 220)},
                         {2, QColor(240, 200, 90)}},
                        16));
    bmp(510, WizardSide());
    // Unlike the strips, this bitmap keeps its alpha channel in the PNG.
    bmp(511, Header());
    bmp(512, Watermark());
    bmp(513, GlyphStrip({{0, QColor(80, 150, 220)},
                         {5, QColor(250, 250, 250)},
                         {7, QColor(150, 120, 200)},
                         {6, QColor(90, 170, 110)},
                         {6, QColor(200, 150, 80)}},
                        16));

    ico(270, Icon32(0, QColor(59, 178, 234)));
    ico(312, Icon32(6, QColor(80, 170, 100)));
    ico(315, Icon32(7, QColor(150, 120, 200)));
    ico(316, Icon32(7, QColor(120, 150, 200)));
    ico(317, Icon32(1, QColor(90, 170, 110)));
    ico(318, Icon32(0, QColor(80, 150, 220)));
    ico(319, Icon32(2, QColor(240, 200, 90)));
    ico(320, Icon32(4, QColor(60, 150, 220)));
    ico(321, Icon32(4, QColor(230, 170, 40)));
    ico(322, Icon32(7, QColor(60, 170, 90)));
    ico(323, Icon32(7, QColor(200, 90, 90)));
    // The settings groups (326..329) and the schedule kinds (350 weekly .. 355 periodic).
    ico(326, Icon32(5, QColor(80, 150, 220)));
    ico(327, Icon32(6, QColor(90, 170, 110)));
    ico(328, Icon32(4, QColor(60, 150, 220)));
    ico(329, Icon32(2, QColor(240, 200, 90)));
    ico(350, Icon32(3, QColor(150, 120, 200)));
    ico(351, Icon32(3, QColor(80, 150, 220)));
    ico(352, Icon32(5, QColor(170, 170, 180)));
    ico(353, Icon32(3, QColor(200, 120, 120)));
    ico(354, Icon32(1, QColor(90, 170, 110)));
    ico(355, Icon32(4, QColor(240, 200, 90)));
    // A build step can tell the results apart: 0 when every picture was saved, 1 when at least one
    // failed, 2 above for a missing folder argument.
    return ok ? 0 : 1;
}
