// What the start-up code shares inside the core library.
#pragma once

#include <string>

#include "platform/win32/types.h"
#include "zovpub/lang.h"

// The core library's own language table ("ZovPub.dll"): STR_ERRORCODE and the error texts.
ZOVSTR* ZovPubStringTable();

namespace zovpub_detail {

// The program folder override ($ZOV_PROGRAM_DIR), read once; empty when not set.
const std::string& ProgramDirOverride();
// Reads the trace settings as the library start-up does (executable folder, or the override, with the
// read-only-media fallback).
void ConfigureTraceAtStartup();
// The trace file's descriptor while it is open, else -1; safe to read in a signal handler.
int CrashTraceFd();
// Refuses to go on: message to stderr and syslog, then _exit(1).
[[noreturn]] void RefuseToLoad(const char* message);

}  // namespace zovpub_detail
