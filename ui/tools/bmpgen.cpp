// Draws the UI library's bitmaps and icons at build time: zovui-bmpgen <output folder>. Writes
// <folder>/bmp/<id>.png and <folder>/icon/<id>.png with the sizes and frame layouts the controls
// rely on, and prints nothing on success.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

// The RGB32 images have no alpha, so this colour stands for the pixels that are not to be drawn.
const QColor kKey(0, 128, 128);  // transparent colour of the sprites and icon strips

QImage Make(int w, int h, QColor fill) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(fill);
    return img;
}

// A new QImage has undefined pixels, so the fill is needed before anything is painted on it.
QImage MakeAlpha(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

// The last row of r is where the gradient ends: for a height of 17 it runs from y 0 to y 16. The
// painter ends with the function, which lets a caller open its own on the same image.
void VGradient(QImage& img, QRect r, QColor top, QColor bottom) {
    QPainter p(&img);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(r, g);
}

// Radio frames, 16 x 16: unchecked normal, hot, disabled, then checked likewise.
QImage Radio() {
    QImage img = Make(96, 16, kKey);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Frames 0 to 2 are unchecked and 3 to 5 checked, and the remainder by 3 gives the state:
    // frame 4 is checked and hot.
    for (int i = 0; i < 6; ++i) {
        const bool checked = i >= 3;
        const int state = i % 3;
        // The half pixel centres the one-pixel outline on whole pixels. Frame 1 spans 17.5 to 29.5
        // and so stays inside its cell of 16 to 31.
        const QRectF r(i * 16 + 1.5, 1.5, 12, 12);
        const QColor ring =
            state == 2 ? QColor(177, 177, 177) : (state == 1 ? QColor(60, 127, 177) : QColor(85, 85, 85));
        p.setPen(QPen(ring, 1));
        p.setBrush(state == 2 ? QColor(244, 244, 244) : (state == 1 ? QColor(222, 240, 252) : Qt::white));
        p.drawEllipse(r);
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(state == 2 ? QColor(160, 160, 160) : QColor(20, 90, 160));
            p.drawEllipse(r.center(), 3.0, 3.0);
        }
    }
    return img;
}

// x and y are the top left corner of the box, and the stroke runs from 3 to 10 across and 3 to 9
// down. The painter's pen stays changed, so the callers set theirs again for each frame.
void Tick(QPainter& p, int x, int y, QColor c) {
    p.setPen(QPen(c, 2));
    p.drawLine(x + 3, y + 6, x + 5, y + 9);
    p.drawLine(x + 5, y + 9, x + 10, y + 3);
}

// Check frames, 13 x 13, same order.
QImage Check() {
    QImage img = Make(78, 13, Qt::white);
    QPainter p(&img);
    for (int i = 0; i < 6; ++i) {
        const bool checked = i >= 3;
        const int state = i % 3;
        // drawRect with a one-pixel pen covers one pixel more than the given size, so 12 fills the
        // whole 13-pixel frame: frame 1 covers 13 to 25.
        const QRect r(i * 13, 0, 12, 12);
        p.setPen(state == 2 ? QColor(177, 177, 177)
                            : (state == 1 ? QColor(60, 127, 177) : QColor(85, 85, 85)));
        p.setBrush(state == 2 ? QColor(244, 244, 244) : (state == 1 ? QColor(222, 240, 252) : Qt::white));
        p.drawRect(r);
        if (checked)
            Tick(p, i * 13, 0, state == 2 ? QColor(160, 160, 160) : QColor(20, 90, 160));
    }
    return img;
}

// The colour changes only from top to bottom, so all six columns are alike and the picture can be
// widened without visible change.
QImage ButtonFill(QColor top, QColor bottom) {
    QImage img = Make(6, 17, top);
    VGradient(img, QRect(0, 0, 6, 17), top, bottom);
    return img;
}

enum class Glyph { Minimise, Maximise, Close };

// Title buttons: four frames normal, hot, pressed, disabled on the title strip's blue.
QImage TitleButton(int frameWidth, Glyph glyph) {
    const int w = frameWidth * 4, h = 17;
    QImage img = Make(w, h, QColor(59, 178, 234));
    QPainter p(&img);
    for (int f = 0; f < 4; ++f) {
        const QRect r(f * frameWidth, 0, frameWidth, h);
        // Normal and disabled frames both keep the strip's blue; disabled differs only in the
        // paler glyph. Hot and pressed get their own fill, which is red for Close.
        QColor bg = QColor(59, 178, 234);
        if (f == 1)
            bg = glyph == Glyph::Close ? QColor(224, 67, 67) : QColor(110, 200, 242);
        if (f == 2)
            bg = glyph == Glyph::Close ? QColor(170, 30, 30) : QColor(30, 120, 180);
        p.fillRect(r, bg);
        p.setPen(QColor(40, 130, 180));
        // Moves the top edge to y -1, outside the image, so that only the left, right and bottom
        // edges show. With a frame width of 26 the right edge falls on column 25, the last of the
        // frame.
        p.drawRect(r.adjusted(0, -1, -1, -1));
        const QColor ink = f == 3 ? QColor(160, 200, 220) : Qt::white;
        // For a frame width of 26, frame 1 begins at 26 and has its centre at x 39, y 8. The
        // glyphs are drawn around this point, so they do not depend on the frame width.
        const int cx = r.left() + frameWidth / 2, cy = h / 2;
        p.setPen(QPen(ink, 2));
        switch (glyph) {
            case Glyph::Minimise:
                p.drawLine(cx - 4, cy + 3, cx + 4, cy + 3);
                break;
            case Glyph::Maximise:
                p.setBrush(Qt::NoBrush);
                p.drawRect(cx - 4, cy - 4, 8, 7);
                break;
            case Glyph::Close:
                p.drawLine(cx - 4, cy - 4, cx + 4, cy + 4);
                p.drawLine(cx - 4, cy + 4, cx + 4, cy - 4);
                break;
        }
    }
    return img;
}

// Tree state images, 15 x 15 on black: blank, unchecked, partly checked, checked, and the three
// again greyed.
QImage TreeStates() {
    QImage img = Make(105, 15, Qt::black);
    QPainter p(&img);
    // Frame 0 stays black as the blank image, so drawing starts at 1.
    for (int i = 1; i < 7; ++i) {
        // Maps 1 to 3 and 4 to 6 onto the same three kinds: frame 5 gives 4 % 3 + 1 = 2, the
        // partly checked box, and is grey because it is above 3.
        const int kind = (i - 1) % 3 + 1;
        const bool grey = i > 3;
        // The outline covers pixels 1 to 13 of the frame, which leaves a black border one pixel
        // wide on each side.
        const QRect r(i * 15 + 1, 1, 12, 12);
        p.setPen(grey ? QColor(160, 160, 160) : QColor(85, 85, 85));
        p.setBrush(grey ? QColor(240, 240, 240) : QColor(255, 255, 254));
        p.drawRect(r);
        // The block covers pixels 4 to 10, centred in the box with three pixels, outline included,
        // on each side.
        if (kind == 2)
            p.fillRect(QRect(i * 15 + 4, 4, 7, 7), grey ? QColor(170, 170, 170) : QColor(30, 110, 180));
        if (kind == 3)
            Tick(p, i * 15 + 1, 1, grey ? QColor(160, 160, 160) : QColor(20, 90, 160));
    }
    return img;
}

QImage ProgressFill() {
    QImage img = Make(8, 18, Qt::white);
    VGradient(img, QRect(0, 0, 8, 18), QColor(120, 220, 120), QColor(20, 150, 40));
    QPainter p(&img);
    // The last column has one flat colour, so copies laid side by side show a dividing line every
    // 8 pixels.
    p.fillRect(QRect(7, 0, 1, 18), QColor(60, 180, 70));
    return img;
}

QImage TabFill() {
    QImage img = Make(5, 16, Qt::white);
    VGradient(img, QRect(0, 0, 5, 16), QColor(252, 252, 252), QColor(218, 222, 230));
    return img;
}

// Small icons for the shell and restore trees.
QImage Folder(bool open) {
    QImage img = MakeAlpha(16, 16);
    QPainter p(&img);
    p.setPen(QColor(170, 120, 20));
    p.setBrush(QColor(250, 205, 90));
    p.drawRect(1, 3, 6, 2);
    if (open) {
        p.drawRect(1, 5, 13, 8);
        p.setBrush(QColor(255, 228, 140));
        // The front flap is painted last, over the body, and leaves the darker back visible above
        // it.
        p.drawPolygon(QPolygon({QPoint(3, 8), QPoint(15, 8), QPoint(13, 13), QPoint(1, 13)}));
    } else {
        p.drawRect(1, 5, 13, 8);
    }
    return img;
}

QImage File() {
    QImage img = MakeAlpha(16, 16);
    QPainter p(&img);
    p.setPen(QColor(110, 110, 110));
    p.setBrush(Qt::white);
    // The step from (10, 1) to (13, 4) cuts off the top right corner of the sheet.
    p.drawPolygon(QPolygon({QPoint(3, 1), QPoint(10, 1), QPoint(13, 4), QPoint(13, 14), QPoint(3, 14)}));
    p.setPen(QColor(160, 170, 190));
    for (int y = 5; y < 13; y += 2) p.drawLine(5, y, 11, y);
    return img;
}

QImage Drive() {
    QImage img = MakeAlpha(16, 16);
    QPainter p(&img);
    p.setPen(QColor(90, 90, 90));
    p.setBrush(QColor(200, 204, 210));
    p.drawRect(1, 5, 13, 6);
    p.fillRect(QRect(10, 8, 2, 2), QColor(40, 200, 60));
    return img;
}

QImage Computer() {
    QImage img = MakeAlpha(16, 16);
    QPainter p(&img);
    p.setPen(QColor(60, 60, 60));
    p.setBrush(QColor(90, 160, 230));
    p.drawRect(1, 1, 13, 9);
    // fillRect takes no outline from the pen, so the stand and the foot are exactly 4 by 2 and 10
    // by 2 pixels.
    p.fillRect(QRect(6, 11, 4, 2), QColor(90, 90, 90));
    p.fillRect(QRect(3, 13, 10, 2), QColor(90, 90, 90));
    return img;
}

// The generic program icon, for windows whose program sets none.
QImage AppIcon(int size) {
    QImage img = MakeAlpha(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // All measures scale with the size: the outline is 1 pixel wide at 16 and 2 at 32.
    p.setPen(QPen(QColor(20, 80, 140), size / 16.0));
    p.setBrush(QColor(240, 246, 252));
    // The margin of 0.06 on both sides and the width of 0.88 add up to 1, which keeps the circle
    // centred; the inner one does the same with 0.34 and 0.32.
    p.drawEllipse(QRectF(size * 0.06, size * 0.06, size * 0.88, size * 0.88));
    p.setBrush(QColor(40, 130, 210));
    p.drawEllipse(QRectF(size * 0.34, size * 0.34, size * 0.32, size * 0.32));
    return img;
}

// The backup option groups' pictures, 32 x 32: compression, split, comment, mail, after the backup.
enum class Option { Compress, Split, Comment, Mail, Addition };

QImage OptionIcon(Option kind) {
    QImage img = MakeAlpha(32, 32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink(40, 70, 110);
    p.setPen(QPen(ink, 1.5));
    switch (kind) {
        case Option::Compress: {
            // A box pressed between two arrows.
            p.setBrush(QColor(250, 205, 90));
            p.drawRect(QRectF(9.5, 8.5, 13, 15));
            p.drawLine(QPointF(12, 12), QPointF(20, 12));
            p.drawLine(QPointF(12, 16), QPointF(20, 16));
            p.drawLine(QPointF(12, 20), QPointF(20, 20));
            p.setBrush(QColor(40, 130, 210));
            // The two arrows mirror each other about x 16, with their tips at 7 and 25, just short
            // of the box between them.
            p.drawPolygon(QPolygonF({QPointF(1, 11), QPointF(7, 16), QPointF(1, 21)}));
            p.drawPolygon(QPolygonF({QPointF(31, 11), QPointF(25, 16), QPointF(31, 21)}));
            break;
        }
        case Option::Split:
            // One volume cut into three.
            p.setBrush(QColor(200, 204, 210));
            // The pieces are 8 wide at steps of 10, each 4 lower than the last. That leaves gaps
            // from 10.5 to 12.5 and from 20.5 to 22.5, and the dashed cuts run through their
            // middles.
            for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(2.5 + i * 10, 6.5 + i * 4, 8, 14), 2, 2);
            p.setPen(QPen(QColor(200, 60, 60), 1.5, Qt::DashLine));
            p.drawLine(QPointF(11.5, 2), QPointF(11.5, 30));
            p.drawLine(QPointF(21.5, 2), QPointF(21.5, 30));
            break;
        case Option::Comment:
            // A speech balloon with lines of text.
            p.setBrush(QColor(255, 255, 230));
            p.drawPath([] {
                QPainterPath b;
                b.addRoundedRect(QRectF(2.5, 3.5, 27, 19), 4, 4);
                // The tail starts at y 22, just inside the balloon's lower edge at 22.5, so the
                // two shapes overlap and simplified() can merge them into one outline with no line
                // across the joint.
                b.moveTo(8, 22);
                b.lineTo(7, 29);
                b.lineTo(14, 22);
                return b.simplified();
            }());
            p.setPen(QPen(QColor(120, 130, 150), 1.5));
            for (int y = 9; y <= 17; y += 4) p.drawLine(QPointF(7, y), QPointF(25, y));
            break;
        case Option::Mail:
            // An envelope.
            p.setBrush(Qt::white);
            p.drawRect(QRectF(2.5, 7.5, 27, 18));
            p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(16, 18), QPointF(29, 8)}));
            p.setBrush(QColor(220, 80, 60));
            p.drawEllipse(QRectF(22, 2, 8, 8));
            break;
        case Option::Addition:
            // A sheet with a tick: the check after the backup.
            p.setBrush(Qt::white);
            p.drawRect(QRectF(5.5, 2.5, 18, 24));
            p.setPen(QPen(QColor(120, 130, 150), 1.5));
            for (int y = 8; y <= 16; y += 4) p.drawLine(QPointF(9, y), QPointF(20, y));
            p.setPen(QPen(QColor(40, 160, 70), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // Drawn last and with a thick pen, since the tick reaches x 29, beyond the sheet's
            // right edge at 23.5.
            p.drawPolyline(QPolygonF({QPointF(14, 22), QPointF(19, 27), QPointF(29, 15)}));
            break;
    }
    return img;
}

// QImage::save does not create folders, so main makes both of them first. A failure is reported
// here with its path and returned to main.
bool Save(const QString& dir, const char* kind, int id, const QImage& img) {
    const QString path = QStringLiteral("%1/%2/%3.png").arg(dir, kind).arg(id);
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "zovui-bmpgen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zovui-bmpgen <output folder>\n");
        return 2;
    }
    // Must be set before the application object is built, because its constructor loads the
    // platform plugin. Offscreen lets the build run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir + "/bmp");
    QDir().mkpath(dir + "/icon");
    bool ok = true;
    // The operator &= does not short-circuit, so after a failed file the rest are still drawn and
    // each unwritable one is reported. One failure is enough for exit code 1.
    ok &= Save(dir, "bmp", 3000, Radio());
    ok &= Save(dir, "bmp", 3001, Check());
    ok &= Save(dir, "bmp", 3010, ButtonFill(QColor(252, 252, 252), QColor(221, 221, 221)));
    ok &= Save(dir, "bmp", 3011, ButtonFill(QColor(236, 247, 253), QColor(190, 228, 250)));
    ok &= Save(dir, "bmp", 3012, ButtonFill(QColor(196, 229, 246), QColor(150, 206, 238)));
    ok &= Save(dir, "bmp", 3013, ButtonFill(QColor(244, 244, 244), QColor(244, 244, 244)));
    // The first argument is the width of one frame, so the images are 104, 100 and 168 pixels
    // wide. Ids 3022 and 3023 get the same picture.
    ok &= Save(dir, "bmp", 3020, TitleButton(26, Glyph::Minimise));
    ok &= Save(dir, "bmp", 3021, TitleButton(25, Glyph::Maximise));
    ok &= Save(dir, "bmp", 3022, TitleButton(42, Glyph::Close));
    ok &= Save(dir, "bmp", 3023, TitleButton(42, Glyph::Close));
    ok &= Save(dir, "bmp", 3030, TreeStates());
    ok &= Save(dir, "bmp", 3031, ProgressFill());
    ok &= Save(dir, "bmp", 3032, TabFill());
    ok &= Save(dir, "icon", 3040, Folder(false));
    ok &= Save(dir, "icon", 3041, Folder(true));
    ok &= Save(dir, "icon", 3042, File());
    ok &= Save(dir, "icon", 3043, Drive());
    ok &= Save(dir, "icon", 3044, Computer());
    ok &= Save(dir, "icon", 3045, AppIcon(16));
    ok &= Save(dir, "icon", 3046, AppIcon(32));
    // The enum's order fixes the ids: Compress is 340 and Addition 344. A new or moved enumerator
    // shifts the pictures, and the loop's limit has to follow the count.
    for (int i = 0; i < 5; ++i) ok &= Save(dir, "icon", 340 + i, OptionIcon(Option(i)));
    return ok ? 0 : 1;
}
