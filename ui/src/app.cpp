/*
 * Brings the UI library up and down and keeps its shared look in one Skin object for the process.
 * ZovUIInitialize has to run on the GUI thread with a QApplication in place; it sets the style,
 * palette and font, registers resources and texts, loads the bitmaps and then routes platform
 * message boxes to GuiMessageBox. The brush, sprite and icon getters return references into that
 * Skin, which hold empty objects before start-up and again after ZovUIUninitialize. The drawing
 * routines at the end use only the device context they are given and do not depend on the Skin.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QPalette>
#include <QStyleFactory>

#include <cmath>

#include "platform/mfc/resources.h"
#include "platform/mfc/wnd.h"
#include "platform/win32/msgbox.h"
#include "zovui/msgbox.h"
#include "zovui/shelltree.h"
#include "zovui/zovui.h"

using namespace platform::mfc;

// The library's texts, in the order of the windows that use them; entry 1 is the rights notice.
ZOVSTR g_zovUIStrings[] = {
    {u"STR_OK", u"Ok"},
    {u"STR_COPYRIGHT", u"Copyright (C) 2026 Tandrel. All rights reserved."},
    {u"STR_CANCEL", u"Cancel"},
    {u"STR_WIZ", u"%s Wizard"},
    {u"STR_BACK", u"Back"},
    {u"STR_NEXT", u"Next"},
    {u"STR_FINISH", u"Finish"},
    {u"STR_ERROR", u"Error"},
    {u"STR_WARN", u"Warning"},
    {u"STR_INFO", u"Information"},
    {u"STR_CONFIRM", u"Confirmation"},
    {u"STR_RETRY", u"Retry"},
    {u"STR_IGNORE", u"Ignore"},
    {u"STR_STATIC_NAME", u"Name:"},
    {u"STR_STATIC_ENTRY_NAME", u"Please entry a new name"},
    {u"STR_BUILD_NUM", u"Build:"},
    {u"STR_TITLE_BAKSEL", u"System Backup"},
    {u"STR_STATIC_BAKSEL",
     u"%s detects the system has Vantorel snapshots. You can choose to backup the system without the "
     u"snapshots or with all the snapshots. The backup image size will be much larger for including all "
     u"snapshots."},
    {u"STR_TITLE_NOKYVFIX", u"Only backup the current system"},
    {u"STR_TITLE_YESKYVFIX", u"Backup all snapshots"},
    {u"STR_INSTALLING", u"Installing the Recovery Console, please wait..."},
    {u"STR_FIXING", u"Some files of the Recovery Console are missing. Repairing..."},
    {u"STR_CHANGING", u"Copying snapshots to drive %c:, please wait..."},
    {u"STR_MSG_EXIT_WORK", u"Are you sure you want to exit before the operation is finished?"},
    {u"STR_STATIC_DRIVE_WPE", u"Store the Recovery Console in drive:"},
    {u"STR_CMDBTN_ACTIVATE", u"Activate Recovery Console"},
    {u"STR_SPLIT_AUTO", u"Automatic"},
    {u"STR_EXPLAIN_INST_WPE",
     u"After activating the Recovery Console, it will allow you to boot your computer into the Recovery "
     u"Console without the bootable recovery CD/DVD or USB flash drive. The drive has to be separate "
     u"partition or disk from your system drive."},
    {u"STR_CMDNOTE_INACTIVATE",
     u"If you choose this option, you must build a bootable recovery CD/DVD or USB flash drive to boot your "
     u"computer into the Recovery Console."},
    {u"STR_NOT_MBR_DISK", u"The disk%u isn't with a DOS type partition table!"},
    {u"STR_NOT_ENOUGH_DRIVE_SPACE2", u"There is not enough free space on drive %c:."},
    {u"STR_ALREADY_ACTIVATE", u"The recovery console is already activated!"},
    {u"STR_FILE_NOT_EXIST", u"The following file is missing:\n%s"},
    {u"STR_CANNOT_INACTIVATE", u"Cannot disable the Recovery Console because it is already disabled!"},
    {u"STR_CONFIRM_INACTIVATE", u"Are you sure you want to disable the Recovery Console?"},
    {u"STR_INACTIVATE_FINISH", u"The operation to disable the recovery console is finished!"},
    {nullptr, nullptr},
};

// An unknown key comes back as the caller's own pointer, so the result may live no longer than the
// key passed in.
const WCHAR* ZovUIString(const char16_t* key) {
    const WCHAR* t = ZovGetLangText(g_zovUIStrings, key);
    return t ? t : key;
}

namespace zovui {

// The COLOR_3D* names equal COLOR_BTNHIGHLIGHT and COLOR_BTNSHADOW, so they land in those cases;
// adding cases for them would not compile.
COLORREF GetSysColor(SysColor c) {
    switch (c) {
        case COLOR_BTNHIGHLIGHT:
            return RGB(255, 255, 255);
        case COLOR_BTNSHADOW:
            return RGB(160, 160, 160);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        case COLOR_BTNTEXT:
            return RGB(0, 0, 0);
        case COLOR_GRAYTEXT:
            return RGB(109, 109, 109);
        case COLOR_WINDOWFRAME:
            return RGB(100, 100, 100);
        case COLOR_HIGHLIGHT:
            return RGB(51, 153, 255);
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_WINDOWTEXT:
            return RGB(0, 0, 0);
    }
    // Reached only by a value outside the enumerators; 0 is black.
    return 0;
}

// The size is in pixels, not points, so text keeps its measure against the fixed pixel sizes of
// the skin whatever the screen's DPI.
QFont DefaultGuiFont() {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(11);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

QFont MessageFont() {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(12);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

QFont CaptionFont() {
    QFont f = MessageFont();
    f.setWeight(QFont::DemiBold);
    return f;
}

}  // namespace zovui

namespace {

// The initialized flag guards both start-up and shutdown against running twice. oldHook holds the
// message-box hook that was installed before ours, to be put back at shutdown.
struct Skin {
    bool initialized = false;
    CBrush btn[4];
    CBrush tab;
    QPixmap radio, check;
    QIcon appIcon;
    platform::win32::MessageBoxHook oldHook;
};

// Built on first use and destroyed only at process exit, after a QApplication living in main is
// gone; that is why ZovUIUninitialize empties the pixmaps and brushes earlier.
Skin& S() {
    static Skin s;
    return s;
}

// A library message box shown on the GUI thread, whichever thread asks.
int GuiMessageBox(HWND owner, WStringView text, WStringView caption, UINT type) {
    // Preset, so there is a valid answer even if the lambda does not get to run. The lambda writes
    // to this local by reference, so the call to RunOnGuiThread must not return before the box is
    // closed.
    int answer = platform::win32::DefaultMessageBoxAnswer(type);
    const WString t(text), c(caption);
    RunOnGuiThread([&] {
        QMessageBox box;
        CWnd* o = CWnd::FromHandle(owner);
        if (o && o->GetWidget())
            box.setParent(o->GetWidget()->window(), Qt::Dialog);
        box.setWindowTitle(Q(c));
        box.setText(Q(t));
        // The icon is a number within the masked bits, not a set of flags, so it is compared as a
        // whole: MB_YESNO | MB_ICONQUESTION is 0x24, and the mask leaves 0x20.
        switch (type & MB_ICONMASK) {
            case MB_ICONHAND:
                box.setIcon(QMessageBox::Critical);
                break;
            case MB_ICONQUESTION:
                box.setIcon(QMessageBox::Question);
                break;
            case MB_ICONEXCLAMATION:
                box.setIcon(QMessageBox::Warning);
                break;
            case MB_ICONASTERISK:
                box.setIcon(QMessageBox::Information);
                break;
            default:
                break;
        }
        std::vector<std::pair<QPushButton*, int>> buttons;
        for (int id : platform::win32::MessageBoxButtons(type)) {
            // Qt has no Try Again or Continue button, so these ids borrow Retry and Ignore. The id
            // asked for is stored beside each button, so a click on the borrowed Retry still
            // answers IDTRYAGAIN.
            static const std::pair<int, QMessageBox::StandardButton> kMap[] = {
                {IDOK, QMessageBox::Ok},           {IDCANCEL, QMessageBox::Cancel},
                {IDABORT, QMessageBox::Abort},     {IDRETRY, QMessageBox::Retry},
                {IDIGNORE, QMessageBox::Ignore},   {IDYES, QMessageBox::Yes},
                {IDNO, QMessageBox::No},           {IDTRYAGAIN, QMessageBox::Retry},
                {IDCONTINUE, QMessageBox::Ignore},
            };
            for (auto& [k, sb] : kMap)
                if (k == id)
                    buttons.emplace_back(box.addButton(sb), id);
        }
        // Without a mapped id the box would have no button of ours to answer with, so it gets a
        // single OK.
        if (buttons.empty())
            buttons.emplace_back(box.addButton(QMessageBox::Ok), IDOK);
        const int def = platform::win32::DefaultMessageBoxAnswer(type);
        for (auto& [b, id] : buttons)
            if (id == def)
                box.setDefaultButton(b);
        box.exec();
        // Buttons are matched by pointer rather than by the result of exec(), which would give
        // Qt's code instead of the Windows id.
        for (auto& [b, id] : buttons)
            if (box.clickedButton() == b)
                answer = id;
        // A box that ended without any button clicked counts as the default answer.
        if (!box.clickedButton())
            answer = def;
    });
    return answer;
}

}  // namespace

// A second call succeeds without doing anything. Failure is possible only in the checks at the
// top, before anything has been changed; a missing bitmap does not fail the start.
BOOL ZovUIInitialize() {
    Skin& s = S();
    if (s.initialized)
        return TRUE;
    if (!QApplication::instance() || !IsGuiThread())
        return FALSE;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette pal;
    pal.setColor(QPalette::Window, ToQColor(zovui::GetSysColor(zovui::COLOR_BTNFACE)));
    pal.setColor(QPalette::WindowText, ToQColor(zovui::GetSysColor(zovui::COLOR_WINDOWTEXT)));
    pal.setColor(QPalette::Base, ToQColor(zovui::GetSysColor(zovui::COLOR_WINDOW)));
    pal.setColor(QPalette::Text, ToQColor(zovui::GetSysColor(zovui::COLOR_WINDOWTEXT)));
    pal.setColor(QPalette::Button, ToQColor(zovui::GetSysColor(zovui::COLOR_BTNFACE)));
    pal.setColor(QPalette::ButtonText, ToQColor(zovui::GetSysColor(zovui::COLOR_BTNTEXT)));
    pal.setColor(QPalette::Highlight, ToQColor(zovui::GetSysColor(zovui::COLOR_HIGHLIGHT)));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    // setColor without a group writes the active, inactive and disabled groups alike, so the
    // disabled greys must follow the general colours or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::WindowText,
                 ToQColor(zovui::GetSysColor(zovui::COLOR_GRAYTEXT)));
    pal.setColor(QPalette::Disabled, QPalette::Text, ToQColor(zovui::GetSysColor(zovui::COLOR_GRAYTEXT)));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText,
                 ToQColor(zovui::GetSysColor(zovui::COLOR_GRAYTEXT)));
    QApplication::setPalette(pal);
    QApplication::setFont(zovui::DefaultGuiFont());

    RegisterResourceModule(zovui::kResourceModule);
    ZovRegisterDialogTemplates();
    ZovRegisterBrowseTemplate();
    ZovInitializeLang(g_zovUIStrings, ZOV_MODULE_UI);
    {
        // Makes the library's module the current one while LoadBitmap runs, and only for this
        // block; the module has to be registered first.
        CZovResourceGuard guard;
        // The index is the button state: 0 normal, 1 hot, 2 pressed, 3 disabled, as ordered in
        // kBtnSkin.
        for (int i = 0; i < 4; ++i) s.btn[i] = CBrush(LoadBitmap(zovui::kBtnSkin[i].bitmap));
        s.tab = CBrush(LoadBitmap(zovui::IDB_TAB));
        s.radio = LoadBitmap(zovui::IDB_RADIO);
        s.check = LoadBitmap(zovui::IDB_CHECK);
    }
    InstallIdleHook();
    s.oldHook = platform::win32::SetMessageBoxHook(GuiMessageBox);
    s.initialized = true;
    return TRUE;
}

// Leaves at once when not initialized; otherwise an empty oldHook would replace whatever hook is
// installed. References handed out by the getters stay valid but now show empty objects, and the
// application icon must be set again after a new start.
void ZovUIUninitialize() {
    Skin& s = S();
    if (!s.initialized)
        return;
    platform::win32::SetMessageBoxHook(std::move(s.oldHook));
    ZovUninitializeLang(g_zovUIStrings);
    for (auto& b : s.btn) b = CBrush();
    s.tab = CBrush();
    s.radio = QPixmap();
    s.check = QPixmap();
    s.appIcon = QIcon();
    s.initialized = false;
}

BOOL ZovUIIsInitialized() {
    return S().initialized;
}

// Out-of-range states are pulled to the nearest one: -1 gives normal, 7 gives disabled.
const CBrush& ZovBtnSkinBrush(int state) {
    return S().btn[std::clamp(state, 0, 3)];
}
const CBrush& ZovTabBrush() {
    return S().tab;
}
const QPixmap& ZovRadioSprite() {
    return S().radio;
}
const QPixmap& ZovCheckSprite() {
    return S().check;
}

// Treats the bitmap as a strip of square cells as wide as it is high: IDB_TREE_STATE, 105 x 15,
// has room for 7 images of 15 pixels. Returns the image count, or 0 on failure, when imageSize is
// left untouched.
int ZovCreateImageList(CImageList& list, UINT bitmapId, COLORREF mask, UINT* imageSize) {
    const QPixmap bmp = LoadBitmap(bitmapId);
    if (bmp.isNull() || bmp.width() == 0 || bmp.height() == 0)
        return 0;
    const int h = bmp.height();
    if (!list.Create(h, h) || list.Add(bmp, mask) < 0)
        return 0;
    if (imageSize)
        *imageSize = UINT(h);
    return list.GetImageCount();
}

BOOL ZovShowPreInstanceWnd(const WCHAR* title) {
    if (!title)
        return FALSE;
    const QString t = Q(title);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The title must match in full, including case. Qt still counts a minimised window as
        // visible, so it is found here and restored before being raised; hidden windows are
        // skipped.
        if (w->windowTitle() == t && w->isVisible()) {
            if (w->isMinimized())
                w->showNormal();
            w->raise();
            w->activateWindow();
            return TRUE;
        }
    }
    return FALSE;
}

BOOL ZovSetAppIcon(const QIcon& icon) {
    S().appIcon = icon;
    return TRUE;
}

const QIcon& ZovGetAppIcon() {
    return S().appIcon;
}

// Draws two nested one-pixel frames, dark at top and left and light at bottom and right, for a
// sunken look. LineTo leaves out its end pixel, hence the + 1 on some ends. The box covers width +
// 1 pixels: with x 0 and width 10 the outer lines are at 0 and 10, the inner at 1 and 9, and the
// fill runs from 2 to 8.
void ZovDrawBox(CDC* dc, int x, int y, int width, int height, COLORREF fill) {
    auto line = [dc](int x0, int y0, int x1, int y1, COLORREF c) {
        const CPen old = dc->SelectPen(platform::mfc::CPen(platform::mfc::PS_SOLID, 1, c));
        dc->MoveTo(x0, y0);
        dc->LineTo(x1, y1);
        dc->SelectPen(old);
    };
    line(x, y, x + width, y, RGB(168, 168, 152));
    line(x, y, x, y + height, RGB(168, 168, 152));
    line(x, y + height, x + width + 1, y + height, RGB(248, 252, 248));
    line(x + width, y, x + width, y + height + 1, RGB(248, 252, 248));
    line(x + 1, y + 1, x + width - 1, y + 1, RGB(112, 108, 96));
    line(x + 1, y + 1, x + 1, y + height - 1, RGB(112, 108, 96));
    line(x + 1, y + height - 1, x + width, y + height - 1, RGB(240, 236, 224));
    line(x + width - 1, y + 1, x + width - 1, y + height, RGB(240, 236, 224));
    dc->FillSolidRect(CRect(x + 2, y + 2, x + width - 1, y + height - 1), fill);
}

// Bounds of what ZovDrawPie paints around the same point: a top face of 124 x 52 plus a rim 10
// pixels deep, so 62 high and not centred on y.
CRect ZovGetPieRect(int x, int y) {
    return CRect(x - 62, y - 26, x + 62, y + 36);
}

// Paints from back to front: the lower ellipse and a band form the rim, the top face covers their
// upper part, then the used slice goes on top. The slice starts at the left and runs along the
// front edge, so 25 percent ends at the bottom and 50 at the right.
void ZovDrawPie(CDC* dc, int x, int y, double p) {
    using platform::mfc::CPen;
    using platform::mfc::PS_SOLID;
    p = std::clamp(p, 0.0, 100.0);
    const int left = x - 62, right = x + 62;
    // From 50 percent on, the slice spans the whole visible front, so the rim takes the used
    // colour at once; below that it starts as free and the column loop recolours the used part.
    const COLORREF side = p < 50 ? RGB(0, 0, 132) : RGB(132, 0, 132);
    const CPen oldPen = dc->SelectPen(CPen(PS_SOLID, 1, side));
    const CBrush oldBrush = dc->SelectBrush(CBrush(side));
    dc->Ellipse(CRect(left, y - 16, right, y + 36));
    dc->FillSolidRect(CRect(left, y, left + 124, y + 10), side);
    dc->SelectPen(CPen(PS_SOLID, 1, RGB(0, 0, 255)));
    dc->SelectBrush(CBrush(RGB(0, 0, 255)));
    dc->Ellipse(CRect(left, y - 26, right, y + 26));
    const double a = p * 2 * M_PI / 100;
    // Adding 0.5 and taking the floor rounds to the nearest pixel for negative offsets too. At 25
    // percent a is a quarter turn, which gives (x, y + 26).
    const CPoint end(x - int(std::floor(62 * std::cos(a) + 0.5)),
                     y + int(std::floor(26 * std::sin(a) + 0.5)));
    // The slice follows the share itself, so a small share never rounds onto a full top.
    dc->SelectPen(CPen(PS_SOLID, 1, RGB(255, 0, 255)));
    dc->SelectBrush(CBrush(RGB(255, 0, 255)));
    // A nearly full share is drawn as a whole ellipse, which avoids a seam line at the left. Below
    // 0.01 no slice is drawn.
    if (p >= 99.99) {
        dc->Ellipse(CRect(left, y - 26, right, y + 26));
    } else if (p >= 0.01) {
        QPainter* qp = dc->Painter();
        qp->save();
        qp->setPen(ToQColor(RGB(255, 0, 255)));
        qp->setBrush(ToQColor(RGB(255, 0, 255)));
        // Qt counts angles in sixteenths of a degree, counter-clockwise from the right, so 180 *
        // 16 is the left end and 25 percent spans 1440, or 90 degrees. At 0.01 the span is 0.576,
        // which still rounds to 1. The rectangle is one pixel smaller because Qt's outline adds
        // one.
        qp->drawPie(QRect(left, y - 26, right - left - 1, 51), 180 * 16, int(std::lround(p * 3.6 * 16)));
        qp->restore();
    }
    if (p < 50) {
        dc->SelectPen(CPen(PS_SOLID, 1, RGB(132, 0, 132)));
        // Each column darkens one spot of the rim under the slice. A step of 0.1 percent moves
        // less than half a pixel along x, so no gaps appear between columns.
        for (double q = p; q >= 0; q -= 0.1) {
            const double b = q * 2 * M_PI / 100;
            const int px = x - int(std::floor(62 * std::cos(b) + 0.5));
            const int py = y + int(std::floor(26 * std::sin(b) + 0.5));
            dc->MoveTo(px, py);
            dc->LineTo(px, py + 9);
        }
        dc->SelectPen(CPen(PS_SOLID, 1, RGB(0, 0, 0)));
        dc->MoveTo(end.x, end.y);
        dc->LineTo(end.x, end.y + 10);
    }
    // The caller's pen and brush return before the last two lines, so the rim's left and right
    // edges are drawn in the caller's pen. x + 61 is the last column inside the exclusive right
    // bound.
    dc->SelectPen(oldPen);
    dc->SelectBrush(oldBrush);
    dc->MoveTo(left, y);
    dc->LineTo(left, y + 10);
    dc->MoveTo(x + 61, y);
    dc->LineTo(x + 61, y + 10);
}

// The line is one pixel high and lies in the row just above start.y, fading from blue to white; a
// zero or negative length draws nothing.
void ZovDrawGradientLine(CDC* dc, CPoint start, int length) {
    if (length > 0)
        dc->GradientFillH(CRect(start.x, start.y - 1, start.x + length, start.y), RGB(0, 0, 200),
                          RGB(255, 255, 255));
}
