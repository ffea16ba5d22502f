// The main program's command line and the start decision taken from it.
#pragma once

#include "platform/win32/types.h"

#include <vector>

// Command ids of the keywords (the main frame's own command ids).
enum : int {
    ZOVWIN_CMD_NONE = -1,
    ZOVWIN_CMD_CD_BACKUP = 2000,
    ZOVWIN_CMD_CD_RESTORE = 2001,
    ZOVWIN_CMD_CD_VALIDATE = 2002,
    ZOVWIN_CMD_CD_CLONE = 2003,
    ZOVWIN_CMD_UNINSTALL_WPE = 32769,
    ZOVWIN_CMD_SCHEDULER = 32770,
};

// The command id of the first argument: "/" or "-" followed by a whole keyword, compared without
// regard to case; -1 for anything else. args holds the arguments without the program name.
int ZovWinProcessCmdLine(const std::vector<WString>& args);

// What start-up does with a command id.
enum class StartAction {
    Exit,            // end at once, without a message
    Normal,          // open the main window on the home panel
    TaskPanel,       // open the main window on the task panel
    Wizard,          // run the command's wizard with the main window hidden
    UninstallWpe,    // remove the recovery console from the system disk, then end
    RefuseUninstall  // the system disk is not known: nothing is removed, end
};

// sysDiskKnown: the system drive and its disk were found. Removing the recovery console writes the
// disk's first sectors back, so it is refused when the disk is not known.
StartAction ZovWinStartAction(int cmdId, bool winpe, bool sysDiskKnown);
