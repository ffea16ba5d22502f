// The history log: the user-visible record of what the system did.
#pragma once

#include "platform/win32/types.h"

BOOL LogInitialize();
void LogUninitialize();
