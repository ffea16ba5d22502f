// The standard window-system numbers the GUI code and its tests share: messages, commands, styles,
// hit-test codes and property-sheet values. Numbers are those of the original platform, so that
// message numbers and results stay the contract.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/msgbox.h"
#include "platform/win32/window.h"

using COLORREF = DWORD;
// Red goes into the lowest byte, then green, then blue, so a value reads 0x00BBGGRR: RGB(255, 128,
// 0) gives 0x000080FF. Each part is masked to 8 bits, so 256 wraps to 0 instead of spilling into
// its neighbour.
constexpr COLORREF RGB(int r, int g, int b) {
    return COLORREF(r & 0xFF) | (COLORREF(g & 0xFF) << 8) | (COLORREF(b & 0xFF) << 16);
}
constexpr int GetRValue(COLORREF c) {
    return int(c & 0xFF);
}
constexpr int GetGValue(COLORREF c) {
    return int((c >> 8) & 0xFF);
}
constexpr int GetBValue(COLORREF c) {
    return int((c >> 16) & 0xFF);
}
// RGB leaves the top byte zero, so no packed colour can equal this marker. Test for it before
// unpacking: the Get*Value functions would return 255 for each part, as for white.
constexpr COLORREF CLR_NONE = 0xFFFFFFFF;

constexpr WORD LOWORD(uintptr_t v) {
    return WORD(v & 0xFFFF);
}
// Bits above 31 are dropped, so a wide parameter gives the same halves as a 32-bit one.
constexpr WORD HIWORD(uintptr_t v) {
    return WORD((v >> 16) & 0xFFFF);
}
// hi is widened before the shift, so a high word of 0x8000 or more cannot run into a sign bit. Id
// 5 with EN_CHANGE packs to 0x03000005.
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
    return WPARAM(lo) | (WPARAM(hi) << 16);
}
// Both halves are cut to WORD first; otherwise the sign bits of a negative lo would overwrite hi.
// MAKELPARAM(-1, 2) gives 0x0002FFFF.
constexpr LPARAM MAKELPARAM(int lo, int hi) {
    return LPARAM(DWORD(WORD(lo)) | (DWORD(WORD(hi)) << 16));
}
// The cast to SHORT restores the sign: 0xFFFF becomes -1, where plain LOWORD would give 65535.
// Only coordinates from -32768 to 32767 survive the packing.
constexpr int GET_X_LPARAM(LPARAM l) {
    return SHORT(LOWORD(uintptr_t(l)));
}
constexpr int GET_Y_LPARAM(LPARAM l) {
    return SHORT(HIWORD(uintptr_t(l)));
}

// Messages (WM_SETTEXT, WM_COMMAND, WM_USER, PBM_* come from the window table's header).
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_MEASUREITEM = 0x002C;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCCALCSIZE = 0x0083;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_CTLCOLOR = 0x0019;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
constexpr UINT WM_IDLEUPDATECMDUI = 0x0363;
constexpr UINT WM_KICKIDLE = 0x036A;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_SETSTYLE = 0x00F4;
constexpr UINT BM_SETIMAGE = 0x00F7;
constexpr UINT BM_GETIMAGE = 0x00F6;

// Notification codes carried in WM_COMMAND's high word.
constexpr UINT BN_CLICKED = 0;
constexpr UINT BN_DOUBLECLICKED = 5;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT CBN_SELCHANGE = 1;
// Codes repeat between control kinds (this equals CBN_SELCHANGE, and STN_CLICKED equals
// BN_CLICKED), so a handler must know which control the id names before it reads the code.
constexpr UINT LBN_SELCHANGE = 1;
constexpr UINT LBN_DBLCLK = 2;
constexpr UINT STN_CLICKED = 0;

// WM_NOTIFY: lParam points at a record that starts with NMHDR (valid during the call only).
struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    // Read this first: it decides which larger record, such as NMTREEVIEW, the pointer may be cast
    // to.
    UINT code;
};
// Notification codes count down from zero and wrap in the unsigned field: -2 is stored as
// 0xFFFFFFFE. Compare them as UINT, not as negative numbers.
constexpr UINT NM_CLICK = UINT(-2);
constexpr UINT NM_DBLCLK = UINT(-3);
constexpr UINT TVN_SELCHANGED = UINT(-451);
constexpr UINT TVN_ITEMEXPANDING = UINT(-454);
constexpr UINT TVN_DELETEITEM = UINT(-458);

// Command ids.
constexpr UINT IDC_STATIC = 0xFFFF;
constexpr UINT ID_WIZBACK = 12323;
constexpr UINT ID_WIZNEXT = 12324;
constexpr UINT ID_WIZFINISH = 12325;
constexpr UINT IDC_SHEET_DIVIDER = 12326;
// The ids are written in decimal and checked here in hexadecimal, so changing one by mistake stops
// the build.
static_assert(ID_WIZBACK == 0x3023 && ID_WIZNEXT == 0x3024 && ID_WIZFINISH == 0x3025);

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
// Two bits, one of them WS_BORDER, so a non-zero AND does not prove a caption. A window with only
// WS_BORDER yields 0x00800000; compare the masked value with WS_CAPTION itself.
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
// Same bit as WS_GROUP, just as WS_MAXIMIZEBOX is the same bit as WS_TABSTOP. The reading depends
// on whether the style belongs to a control or to a framed window.
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
// WS_EX_* values belong in the separate extended style word; in the ordinary one WS_EX_STATICEDGE
// would read as WS_GROUP.
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001;
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000;

// Button styles.
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_RADIOBUTTON = 0x4;
constexpr DWORD BS_3STATE = 0x5;
constexpr DWORD BS_AUTO3STATE = 0x6;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
constexpr DWORD BS_OWNERDRAW = 0xB;
// The button types are numbers, not flags: BS_AUTOCHECKBOX (3) contains the bits of both 1 and 2.
// Mask with this and compare for equality, as CButton::GetButtonStyle allows.
constexpr DWORD BS_TYPEMASK = 0xF;
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;

// Static and edit styles.
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD SS_NOTIFY = 0x100;
constexpr DWORD SS_CENTERIMAGE = 0x200;
constexpr DWORD ES_MULTILINE = 0x4;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD ES_NUMBER = 0x2000;
constexpr DWORD LBS_SORT = 0x2;
constexpr DWORD LBS_MULTIPLESEL = 0x8;

// ShowWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// WM_SIZE types.
constexpr UINT SIZE_RESTORED = 0;
constexpr UINT SIZE_MINIMIZED = 1;
constexpr UINT SIZE_MAXIMIZED = 2;

// System commands.
constexpr UINT SC_SIZE = 0xF000;
// In WM_SYSCOMMAND the system uses the low four bits of wParam itself, so mask with 0xFFF0 before
// comparing: 0xF012 is still SC_MOVE.
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_RESTORE = 0xF120;
constexpr UINT MF_ENABLED = 0x0;
constexpr UINT MF_GRAYED = 0x1;
constexpr UINT MF_DISABLED = 0x2;
// Zero, so it cannot be tested with AND; a position is meant only when MF_BYPOSITION is set.
constexpr UINT MF_BYCOMMAND = 0x0;
constexpr UINT MF_BYPOSITION = 0x400;
constexpr UINT ICON_SMALL = 0;
constexpr UINT ICON_BIG = 1;

// Hit-test codes.
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT HTCAPTION = 2;
constexpr LRESULT HTSYSMENU = 3;
// The edges and corners run without a gap from 10 to 17, but they are not combinable bits:
// HTTOPLEFT is not HTTOP | HTLEFT.
constexpr LRESULT HTLEFT = 10;
constexpr LRESULT HTRIGHT = 11;
constexpr LRESULT HTTOP = 12;
constexpr LRESULT HTTOPLEFT = 13;
constexpr LRESULT HTTOPRIGHT = 14;
constexpr LRESULT HTBOTTOM = 15;
constexpr LRESULT HTBOTTOMLEFT = 16;
constexpr LRESULT HTBOTTOMRIGHT = 17;

// Mouse key flags.
constexpr UINT MK_LBUTTON = 0x1;
constexpr UINT MK_RBUTTON = 0x2;
constexpr UINT MK_SHIFT = 0x4;
constexpr UINT MK_CONTROL = 0x8;

// Control-colour kinds.
constexpr UINT CTLCOLOR_MSGBOX = 0;
constexpr UINT CTLCOLOR_EDIT = 1;
constexpr UINT CTLCOLOR_LISTBOX = 2;
constexpr UINT CTLCOLOR_BTN = 3;
constexpr UINT CTLCOLOR_DLG = 4;
constexpr UINT CTLCOLOR_SCROLLBAR = 5;
constexpr UINT CTLCOLOR_STATIC = 6;

// Background modes.
constexpr int TRANSPARENT = 1;
// A new CDC starts in this mode with a white background colour, so select TRANSPARENT before
// drawing text over a picture.
constexpr int OPAQUE = 2;

// DrawText flags.
constexpr UINT DT_TOP = 0x0;
constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
// Like DT_BOTTOM, this takes effect in Win32 only together with DT_SINGLELINE.
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_BOTTOM = 0x8;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_EXPANDTABS = 0x40;
constexpr UINT DT_NOCLIP = 0x100;
// Measures instead of drawing: the rectangle passed in is resized to fit the text.
constexpr UINT DT_CALCRECT = 0x400;
// Without this flag an ampersand marks the next letter as a mnemonic and is not shown itself.
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_EDITCONTROL = 0x2000;
constexpr UINT DT_END_ELLIPSIS = 0x8000;

// Property sheets.
constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
constexpr DWORD PSH_WIZARD = 0x20;
constexpr DWORD PSP_USETITLE = 0x8;
constexpr DWORD PSP_USEHEADERTITLE = 0x1000;
constexpr DWORD PSP_USEHEADERSUBTITLE = 0x2000;
// Numbers from WM_USER up are private to a window class, so send the PSM_* messages only to a
// property sheet.
constexpr UINT PSM_SETCURSEL = WM_USER + 101;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr UINT PSM_SETFINISHTEXTW = WM_USER + 121;
constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
constexpr UINT PSM_SETCURSELID = WM_USER + 114;
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
// A button index, not a PSWIZB_* bit: Finish is 2 here but 0x4 there, so the two sets must not be
// swapped.
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_CANCEL = 5;
