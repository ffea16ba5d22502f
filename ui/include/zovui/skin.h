// The numbers of the skin: colours, sizes, resource and command ids, fonts and the system colours
// (a fixed table, read once, so that the look never follows the desktop).
#pragma once

#include <QFont>

#include "platform/mfc/consts.h"

namespace zovui {

// Resource module of the library (":/zovui/bmp/<id>.png").
inline constexpr WCHAR kResourceModule[] = u"ZovUI";

// Bitmaps of the library: id, width, height.
struct BitmapSize {
    UINT id;
    int cx, cy;
};
inline constexpr BitmapSize kBitmaps[] = {
    {3000, 96, 16},  {3001, 78, 13},  {3010, 6, 17},   {3011, 6, 17},   {3012, 6, 17},
    {3013, 6, 17},   {3020, 104, 17}, {3021, 100, 17}, {3022, 168, 17}, {3023, 168, 17},
    {3030, 105, 15}, {3031, 8, 18},   {3032, 5, 16},
};
// Small icons of the shell and restore trees, and the fallback program icon.
inline constexpr UINT IDI_FOLDER = 3040, IDI_FOLDER_OPEN = 3041, IDI_FILE = 3042, IDI_DRIVE = 3043,
                      IDI_COMPUTER = 3044, IDI_APP16 = 3045, IDI_APP32 = 3046;
// The backup option groups' pictures (32 x 32), shown by the program's option pages.
inline constexpr UINT IDI_OPT_COMPRESS = 340, IDI_OPT_SPLIT = 341, IDI_OPT_COMMENT = 342, IDI_OPT_MAIL = 343,
                      IDI_OPT_ADDITION = 344;

inline constexpr UINT IDB_RADIO = 3000, IDB_CHECK = 3001, IDB_BTN_NORMAL = 3010, IDB_BTN_HOT = 3011,
                      IDB_BTN_PRESSED = 3012, IDB_BTN_DISABLED = 3013, IDB_MIN = 3020, IDB_MAX = 3021,
                      IDB_CLOSE = 3022, IDB_DLG_CLOSE = 3023, IDB_TREE_STATE = 3030, IDB_PROGRESS = 3031,
                      IDB_TAB = 3032;
inline constexpr UINT ID_BTN_MIN = 3100, ID_BTN_MAX = 3101, ID_BTN_CLOSE = 3102, ID_DLG_CLOSE = 3103;

// Window chrome.
inline constexpr int kTitleHeight = 32;
inline constexpr int kCorner = 6;
inline constexpr int kBandHeight = 40;
inline constexpr COLORREF kBoxBorder = RGB(111, 118, 125);
inline constexpr COLORREF kBand = RGB(240, 240, 240);
inline constexpr COLORREF kFrameBody = RGB(59, 178, 234);
inline constexpr COLORREF kFrameOutline = RGB(68, 68, 68);
inline constexpr COLORREF kFrameInner = RGB(157, 217, 245);
inline constexpr int kFrameMinWidth = 300, kFrameMinHeight = 260;

// Push-button states: outer line, inner line.
struct BtnSkin {
    COLORREF outer, inner;
    UINT bitmap;
};
inline constexpr BtnSkin kBtnSkin[4] = {
    {RGB(111, 111, 111), RGB(242, 242, 242), IDB_BTN_NORMAL},
    {RGB(59, 126, 176), RGB(231, 244, 251), IDB_BTN_HOT},
    {RGB(43, 97, 138), RGB(231, 244, 251), IDB_BTN_PRESSED},
    {RGB(172, 177, 180), RGB(251, 251, 251), IDB_BTN_DISABLED},
};
inline constexpr int kBtnHeight = 21;

// System colours, read once.
enum SysColor {
    COLOR_BTNHIGHLIGHT,
    COLOR_BTNSHADOW,
    COLOR_BTNFACE,
    COLOR_BTNTEXT,
    COLOR_GRAYTEXT,
    COLOR_WINDOWFRAME,
    COLOR_HIGHLIGHT,
    COLOR_WINDOW,
    COLOR_WINDOWTEXT,
    COLOR_3DHILIGHT = COLOR_BTNHIGHLIGHT,
    COLOR_3DSHADOW = COLOR_BTNSHADOW,
};
COLORREF GetSysColor(SysColor c);
// The system's thumb (scroll-bar arrow) width and border width.
inline constexpr int kSysThumbWidth = 17;
inline constexpr int kSysBorder = 1;

// Fonts: the default GUI font, the message font and the caption font (weight 600).
QFont DefaultGuiFont();
QFont MessageFont();
QFont CaptionFont();

}  // namespace zovui
