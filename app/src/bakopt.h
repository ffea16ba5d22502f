// The backup options the wizards' pages share. Stand-in until the options pages arrive: it holds the
// fields the summary and progress pages read, with the options' defaults.
#pragma once

#include "platform/win32/types.h"
#include "zovpub2/mailmsg.h"

struct ZovBackupOptions {
    int mode = 1;  // 1 full, 2 incremental, 3 differential
    BOOL overwrite = FALSE;
    BOOL validate = FALSE;
    int level = 1;  // 0 none, 1 normal, 2 high
    BOOL autoSplit = TRUE;
    ULONGLONG splitSize = 0;  // bytes
    WString comment;
    MAILMSG mail{};
};

ZovBackupOptions& ZovBakOpt();
