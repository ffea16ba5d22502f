// The program's dialog templates, in pixels of the client area.
#include "resource.h"
#include "appoptdlg.h"
#include "taskdlg.h"

#include "platform/mfc/resources.h"
#include "zovui/menu.h"
#include "zovwin/frame.h"
#include "zovwin/wizflow.h"

using namespace platform::mfc;

namespace {

constexpr int kPanelW = 540, kPanelH = 500;

// The note ends at y 82 (50 + 32), so a panel's own items have to start below that.
void AddHeader(DLGTEMPLATE& t) {
    t.items.push_back({IDC_PANEL_TITLE, CtlKind::Static, 24, 18, 480, 28, u""});
    t.items.push_back({IDC_PANEL_NOTE, CtlKind::Static, 24, 50, 490, 32, u""});
}

DLGTEMPLATE Panel(UINT id) {
    DLGTEMPLATE t{id, kPanelW, kPanelH, WS_CHILD, {}};
    AddHeader(t);
    return t;
}

// The button starts without text, and hidden fills the item's last field.
void AddCommand(DLGTEMPLATE& t, UINT id, int y, bool hidden = false) {
    t.items.push_back({id, CtlKind::Button, 24, y, 473, 49, u"", 0, hidden});
}

}  // namespace

// The flag is set before the work begins, so a second call returns at once and nothing is
// registered twice.
void ZovWinRegisterTemplates() {
    static bool done = false;
    if (done)
        return;
    done = true;

    DLGTEMPLATE home = Panel(IDD_HOME);
    const UINT groups[3] = {IDC_GROUP_BAK, IDC_GROUP_RES, IDC_GROUP_MNT};
    // Groups are 134 pixels apart, with buttons 22 and 76 below the group's top. For g = 2, y is
    // 358 and the second button spans 434 to 483, still inside the 500 pixel panel. The command
    // ids are computed, so the six from ID_BACKUP_DISK on must stay consecutive and in group
    // order: g = 2 uses + 4 and + 5.
    for (int g = 0; g < 3; ++g) {
        const int y = 90 + g * 134;
        home.items.push_back({groups[g], CtlKind::Static, 24, y, 300, 18, u""});
        AddCommand(home, ID_BACKUP_DISK + 2 * g, y + 22);
        AddCommand(home, ID_BACKUP_DISK + 2 * g + 1, y + 76);
    }
    RegisterDialogTemplate(kZovWinModule, home);

    DLGTEMPLATE log = Panel(IDD_LOG);
    log.items.push_back({IDC_LIST, CtlKind::ListCtrl, 10, 130, 520, 360, u""});
    RegisterDialogTemplate(kZovWinModule, log);

    DLGTEMPLATE media = Panel(IDD_MEDIA);
    // Both id ranges are counted up from their first member, so IDC_GROUP_CD and ID_MEDIA_CD each
    // need three consecutive values in the same order.
    for (int i = 0; i < 3; ++i) {
        const int y = 90 + i * 100;
        media.items.push_back({IDC_GROUP_CD + i, CtlKind::Static, 24, y, 300, 18, u""});
        AddCommand(media, ID_MEDIA_CD + i, y + 22);
    }
    RegisterDialogTemplate(kZovWinModule, media);

    DLGTEMPLATE task = Panel(IDD_TASK);
    // The list ends at 530 by 490, which leaves the same 10 pixel margin at the right and at the
    // bottom.
    task.items.push_back({IDC_TASK_LIST, CtlKind::ListCtrl, 10, 130, 520, 360, u""});
    RegisterDialogTemplate(kZovWinModule, task);
    ZovWinRegisterTaskTemplates();
    ZovWinRegisterAppOptTemplates();

    DLGTEMPLATE tool = Panel(IDD_TOOL);
    AddCommand(tool, ID_TOOL_VALIDATE, 98);
    // These two are added directly because AddCommand cannot give a text. They follow the 79 pixel
    // step from 98: 177, then 256.
    tool.items.push_back({ID_TOOL_CLONE, CtlKind::Button, 24, 177, 473, 49, u"Clone", 0, true});
    tool.items.push_back({IDC_ACTIVATE, CtlKind::Button, 24, 256, 473, 49, u"Activate", 0, true});
    RegisterDialogTemplate(kZovWinModule, tool);

    DLGTEMPLATE view{IDD_VIEWLOG, 360, 320, WS_POPUP | WS_SYSMENU, {}};
    view.items = {
        {IDC_LOGLIST_LABEL, CtlKind::Static, 15, 40, 300, 18, u""},
        {IDC_LIST, CtlKind::ListBox, 15, 62, 330, 200, u""},
        {IDC_DELETE, CtlKind::Button, 15, 285, 75, 21, u"Delete"},
        {IDOK, CtlKind::DefButton, 185, 285, 75, 21, u"View"},
        {IDCANCEL, CtlKind::Button, 270, 285, 75, 21, u"Cancel"},
    };
    RegisterDialogTemplate(kZovWinModule, view);

    DLGTEMPLATE parse{IDD_PARSEDISK, 340, 130, WS_POPUP | WS_SYSMENU, {}};
    parse.items = {
        {IDC_PARSE_TEXT, CtlKind::Static, 20, 48, 300, 18, u""},
        {IDC_PROGRESS, CtlKind::Progress, 20, 76, 300, 18, u""},
    };
    RegisterDialogTemplate(kZovWinModule, parse);

    // Menu 271 of the frame (texts and icons are set when the bar is made) and menu 272 of the log panel.
    std::vector<ZOVMENUITEM> frameMenu;
    // Only the structure and the command ids are taken over. A popup has no command of its own and
    // gets id 0.
    for (const MenuPopupDef& p : ZovMainMenu(false)) {
        std::vector<ZOVMENUITEM> sub;
        for (const MenuItemDef& it : p.items) sub.emplace_back(it.id, WString());
        frameMenu.emplace_back(0, WString(), std::move(sub));
    }
    ZovRegisterMenu(kZovWinModule, 271, std::move(frameMenu));
    ZovRegisterMenu(kZovWinModule, 272,
                    {ZOVMENUITEM(ID_LOG_VIEW, u"View"), ZOVMENUITEM(ID_LOG_REFRESH, u"Refresh"),
                     ZOVMENUITEM(ID_LOG_SET, u"Settings")});

    // The wizard pages; the shared template 120 is empty.
    for (UINT id :
         {IDD_PAGE_COMMON, IDD_SELARCHIVE, IDD_BEGIN, IDD_BAKMODE, IDD_SUMMARY, IDD_PROGRESS, IDD_RESMODE,
          IDD_RESDEST, IDD_SELMNTPART, IDD_PARTRESIZE, IDD_SELDESTPART, IDD_EXCLUDE, IDD_SELRESFILE}) {
        // Each id gets a template of its own, so a page can be created by its id although the
        // layout is the same for them all.
        DLGTEMPLATE page{id, 560, 300, WS_CHILD, {}};
        page.items.push_back({IDC_PAGE_TEXT, CtlKind::Static, 20, 20, 520, 120, u""});
        RegisterDialogTemplate(kZovWinModule, page);
    }
}
