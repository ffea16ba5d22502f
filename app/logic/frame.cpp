/*
 * Supplies the fixed tables and size rules of the main window and decides how a backup starts when
 * the sibling product is installed. That decision probes the product, asks the user where its type
 * calls for it, and returns a plan with the road to take. Along the way it changes the shared main
 * state and the global backup options, so the plan is not its only result. ZovReleaseSiblingState
 * later frees the system record and clears delKyvFix.
 */
#include "zovwin/frame.h"

#include "sibling.h"
#include "zovpub/thread_gui.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "zovwin/prompter.h"
#include "zovwin/sibling.h"

std::vector<MenuPopupDef> ZovMainMenu(bool winpe) {
    auto cmd = [](UINT id) {
        // Both numbers follow from the distance to ID_BACKUP_DISK: the first command gets 4 and
        // 100, one two ids further gets 6 and 102. Inserting an id in between shifts the numbers
        // of those after it.
        return MenuItemDef{id, int(id - ID_BACKUP_DISK) + 4, int(id - ID_BACKUP_DISK) + 100};
    };
    const MenuItemDef sep{};
    std::vector<MenuPopupDef> menu = {
        {0, 96, {cmd(ID_BACKUP_DISK), cmd(ID_BACKUP_FILE)}},
        {1, 97, {cmd(ID_RESTORE_DISK), cmd(ID_RESTORE_FILE)}},
        {2,
         98,
         {cmd(ID_TOOL_MOUNT), cmd(ID_TOOL_UNMOUNT), cmd(ID_TOOL_VALIDATE), cmd(ID_TOOL_CLONE), sep,
          cmd(ID_TOOL_OPTION)}},
        {3,
         99,
         {cmd(ID_HELP_SITE), cmd(ID_HELP_SUPPORT), cmd(ID_HELP_UPDATE), cmd(ID_HELP_HELP), sep,
          MenuItemDef{ID_APP_ABOUT, 17, -1}}},
    };
    // The fourth menu goes, and the tools menu keeps just validate and clone. Positions are erased
    // from the highest down, because erasing a low one first would shift the rest.
    if (winpe) {
        menu.erase(menu.begin() + 3);
        auto& tools = menu[2].items;
        for (int pos : {5, 4, 1, 0}) tools.erase(tools.begin() + pos);
    }
    return menu;
}

std::vector<PanelDef> ZovMainPanels(bool winpe) {
    const std::vector<PanelDef> all = {{101, 0, 73}, {102, 1, 74}, {103, 2, 75}, {104, 3, 76}, {105, 4, 77}};
    if (!winpe)
        return all;
    return {all[0], all[4]};
}

int ZovClampPanelWidth(int widest) {
    // A width outside 240 to 270 becomes 240 on either side, so 300 gives 240 and not 270.
    return widest < 240 || widest > 270 ? 240 : widest;
}

bool ZovSelectPanelIndex(UINT& current, UINT index, UINT count) {
    // False tells the caller that nothing changed, either because the index is out of range or
    // because it is already current.
    if (index >= count || index == current)
        return false;
    current = index;
    return true;
}

WString ZovMediaBuilderArgument(UINT id) {
    switch (id) {
        case ID_MEDIA_ISO:
            return u"/media_iso";
        case ID_MEDIA_USB:
            return u"/media_usb";
        default:
            return u"/media_cd";
    }
}

// Three rectangles as x, y, width, height: a strip 42 high across the top, the panel below it on
// the left, and the remaining area. For 0, 0, 800, 600 and a panel of 240 they are 0, 0, 800, 42,
// then 0, 42, 240, 558, then 240, 42, 560, 558.
FrameLayout ZovFrameLayout(int left, int top, int right, int bottom, int panelWidth) {
    const int h = bottom - top - 42;
    return {left,
            top,
            right - left,
            42,
            left,
            top + 42,
            panelWidth,
            h,
            left + panelWidth,
            top + 42,
            right - left - panelWidth,
            h};
}

// ---- Sibling product

void ZovReleaseSiblingState() {
    zovbak::PyxFreeSystemRecord();
    zovbak::PyxRelease();
    ZovWinState().delKyvFix = FALSE;
}

void ZovWinReportOs() {
    zovbak::PyxReportOs();
}

SiblingBackupPlan ZovSiblingBackupSteps(_DISK_INFOMATION* disks, IPrompter& prompter,
                                        const std::function<BOOL()>& askAllSnapshots) {
    SiblingBackupPlan plan;
    MainState& state = ZovWinState();
    // Cleared on each run, so that a protected backup chosen earlier does not carry over.
    state.protectedImage = FALSE;
    // A first probe without retries; the proxy library registered, a second one with them.
    bool connected = zovbak::Sibling()->Create() == zovbak::S_OK && zovbak::PyxOpen() == zovbak::S_OK;
    if (!connected && zovbak::RegisterPyxServPsDll())
        connected = zovbak::PyxOpen() == zovbak::S_OK;
    if (connected) {
        plan.present = true;
        plan.productType = zovbak::PyxGetProductType();
        if (plan.productType == 1) {
            // An empty askAllSnapshots counts as a no. After a yes, each failure ends the backup
            // with road End instead of going on as a normal one.
            if (askAllSnapshots && askAllSnapshots()) {
                if (!zovbak::GetProtectedDiskPartInfo()) {
                    prompter.MsgBox(u"GetProtectedDiskPartInfo is false", ZOV_DLG_ERROR, int(ZOV_ANSWER_OK));
                    plan.road = SiblingBackupPlan::End;
                    return plan;
                }
                // The view is read from the system record, so GetProtectedDiskPartInfo has to
                // succeed first.
                const ProtectedSystemView view =
                    ZovReadProtectedSystem(zovbak::PyxSystemRecord(), zovbak::kPyxRecordBytes);
                if (!view.valid || view.totalPartitions == 0) {
                    prompter.MsgBox(u"Failed to GetProtectedDiskPartInfo", ZOV_DLG_ERROR, int(ZOV_ANSWER_OK));
                    plan.road = SiblingBackupPlan::End;
                    return plan;
                }
                state.protectedImage = TRUE;
                const auto diskId = [](_DISK_INFOMATION* d, uint32_t& id) {
                    return zovbak::GetDiskIdentifier(d, id);
                };
                if (!ZovSetBackupProtectPart(disks, view, diskId, &prompter)) {
                    prompter.MsgBox(u"Failed to SelBakPartPage.SetBackupProtectPart()!", ZOV_DLG_ERROR,
                                    int(ZOV_ANSWER_OK));
                    plan.road = SiblingBackupPlan::End;
                    return plan;
                }
                // Overrides the mode chosen before; 1 is what ZovBakModeNext stores for its first
                // choice.
                g_bakOpt.backupMode = 1;
                plan.road = SiblingBackupPlan::Protected;
                return plan;
            }
            // The record is read all the same; the backup goes on normally.
            zovbak::GetProtectedDiskPartInfo();
        }
    }
    // Reached when no protected backup was chosen. For product type 1 the record is kept and
    // delKyvFix is set; otherwise the record is freed. The returns above skip this step and leave
    // the record in place.
    if (plan.present && plan.productType == 1)
        state.delKyvFix = TRUE;
    else
        zovbak::PyxFreeSystemRecord();
    return plan;
}
