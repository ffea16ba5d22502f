#include "zovpub2/history_log.h"

BOOL LogInitialize() {
    return TRUE;
}

void LogUninitialize() {}
