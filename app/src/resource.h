// The main program's resource ids: dialog templates, controls, bitmaps and icons.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/window.h"

inline constexpr WCHAR kZovWinModule[] = u"ZovWin.exe";
inline constexpr WCHAR kZovWinTitle[] = u"Tandrel";

// The schedule page's dialogs use more control ids as bare numbers, between 1060 and 1088 and
// between 1221 and 1244, and icons 350 to 355. A search for names will not find them, so check
// those ranges before adding an id here.
enum : UINT {
    // Panels and dialogs.
    IDD_HOME = 101,
    IDD_LOG = 102,
    IDD_MEDIA = 103,
    IDD_TASK = 104,
    IDD_TOOL = 105,
    IDD_PARSEDISK = 159,
    IDD_VIEWLOG = 164,
    // Controls.
    IDC_PANEL_TITLE = 1010,
    IDC_PANEL_NOTE = 1011,
    IDC_LIST = 1044,
    IDC_PAGE_TEXT = 1054,
    IDC_PROGRESS = 1156,
    IDC_DELETE = 1185,
    IDC_PARSE_TEXT = 1192,
    IDC_LOGLIST_LABEL = 1193,
    IDC_GROUP_BAK = 1199,
    IDC_GROUP_RES = 1200,
    IDC_GROUP_MNT = 1201,
    IDC_GROUP_CD = 1245,
    IDC_GROUP_ISO = 1246,
    IDC_GROUP_FLASH = 1247,
    IDC_ACTIVATE = 1291,
    IDC_INACTIVATE = 1292,
    // Bitmaps.
    IDB_IMAGELIST = 501,
    IDB_MENU_NORMAL = 502,
    IDB_MENU_HOT = 503,
    IDB_PANE_MENU_NORMAL = 504,
    IDB_PANE_MENU_HOT = 505,
    IDB_MENU_ICONS = 506,
    IDB_LOG_MENU_ICONS = 507,
    IDB_BEGIN_SIDE = 510,
    IDB_WIZ_HEADER = 511,
    IDB_PANEL_WATERMARK = 512,
    IDB_PANEL_ICONS = 513,
    // Icons.
    IDI_APP = 270,
    IDI_VALIDATE = 312,
    IDI_MEDIA_CD = 315,
    IDI_BAKDISK = 318,
    // Messages.
    WM_SELECT_PANEL = WM_USER + 300,
    // Counted from WM_USER (1024), where private window messages start, which makes this 1531.
    // Keep it distinct from other private messages sent to the same window.
    WM_PARTITION_CLICK = WM_USER + 507,
};

// Registers the program's dialog templates (once).
void ZovWinRegisterTemplates();
