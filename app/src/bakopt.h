// The backup options the wizards' pages share: the option pages' record, under the name the disk
// wizards' pages use.
#pragma once

#include "zovwin/bakopt.h"

using ZovBackupOptions = BAKOPT;

inline BAKOPT& ZovBakOpt() {
    return g_bakOpt;
}
