// The library's name dialog for the tasks panel, apart from the program's state whose names clash
// with the file engine's.
#include "taskdlg.h"
#include "zovui/msgbox.h"

bool ZovWinAskName(const WString& title, WString& name) {
    return ZovGetNameDlg(title.c_str(), name) != FALSE;
}
