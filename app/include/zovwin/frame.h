// The main frame's fixed content: its menu bar (pruned in the recovery environment), its panel
// topics, the side panel's width and the panel selection rule.
#pragma once

#include "platform/win32/types.h"

#include <functional>
#include <vector>

// Command ids of the frame.
enum : UINT {
    ID_BACKUP_DISK = 32771,
    ID_BACKUP_FILE = 32772,
    ID_RESTORE_DISK = 32773,
    ID_RESTORE_FILE = 32774,
    ID_TOOL_MOUNT = 32775,
    ID_TOOL_UNMOUNT = 32776,
    ID_TOOL_VALIDATE = 32777,
    ID_TOOL_CLONE = 32778,
    ID_TOOL_OPTION = 32779,
    ID_HELP_SITE = 32780,
    ID_HELP_SUPPORT = 32781,
    ID_HELP_UPDATE = 32782,
    ID_HELP_HELP = 32783,
    ID_APP_ABOUT = 32784,
    ID_MEDIA_CD = 32810,
    ID_MEDIA_ISO = 32811,
    ID_MEDIA_USB = 32812,
    ID_LOG_VIEW = 32821,
    ID_LOG_REFRESH = 32822,
    ID_LOG_SET = 32823,
};

// One item of a popup: a command (text index -1 for the about item, whose text is built) or a
// separator (id 0).
struct MenuItemDef {
    UINT id = 0;
    int image = -1;
    int textIndex = -1;
};

struct MenuPopupDef {
    int image = 0;
    int textIndex = 0;
    std::vector<MenuItemDef> items;
};

// Menu 271 with its images and texts; in the recovery environment without the Help popup and with
// only Validate and Clone under Tools.
std::vector<MenuPopupDef> ZovMainMenu(bool winpe);

struct PanelDef {
    UINT templateId;
    int image;
    int captionIndex;
};

// The panel dialogs in array order: all five, or home and tools in the recovery environment.
std::vector<PanelDef> ZovMainPanels(bool winpe);

// The side panel's width from its widest item: 240 when that is below 240 or above 270.
int ZovClampPanelWidth(int widest);

// Panel selection: true and current = index when it changes; false for an index out of range or the
// one already shown.
bool ZovSelectPanelIndex(UINT& current, UINT index, UINT count);

// The recovery-media builder's argument for commands 32810 to 32812 (others count as 32810).
WString ZovMediaBuilderArgument(UINT id);

// Frame layout over the inner client rectangle: menu bar, side panel and panel dialogs.
struct FrameLayout {
    int menuX, menuY, menuW, menuH;
    int panelX, panelY, panelW, panelH;
    int dlgX, dlgY, dlgW, dlgH;
};
FrameLayout ZovFrameLayout(int left, int top, int right, int bottom, int panelWidth);

// ---- The launchers' side of the sibling snapshot product

// What every launcher drops first: the product's protected-system record, its service object and
// the boot-time clean-up flag of an earlier run.
void ZovReleaseSiblingState();
// The system's version and processor information, written to the debugger output.
void ZovWinReportOs();

// The disk backup launcher's sibling-product steps. `askAllSnapshots` puts the scope question (TRUE:
// every snapshot of the protected system); `markProtected` marks the partitions the record names on
// the disk list (FALSE after its own message). Error texts go through `prompter`.
struct SiblingBackupPlan {
    enum Road { Normal, Protected, End } road = Normal;
    bool present = false;  // the product answered
    DWORD productType = 0;
};
class IPrompter;
struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
SiblingBackupPlan ZovSiblingBackupSteps(_DISK_INFOMATION* disks, IPrompter& prompter,
                                        const std::function<BOOL()>& askAllSnapshots);
