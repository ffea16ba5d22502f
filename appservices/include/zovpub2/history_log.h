// The history log: the user-visible record of what the system did, one UTF-16LE file per
// installation ("log/tarnwick.log" in the program folder), written by every process under the
// machine-wide mutex "Tarnwick_Log_Mutex", rotated at its size limit into a file named after its
// last line's time and deleted when older than the expiry period.
#pragma once

#include "platform/win32/format.h"
#include "platform/win32/types.h"

#include <vector>

// Line types.
constexpr DWORD ZOV_LOG_ERROR = 0;
constexpr DWORD ZOV_LOG_WARNING = 1;
constexpr DWORD ZOV_LOG_INFO = 2;

struct tagZOVLOGOPT {
    DWORD LoadLog = 0;    // the log panel loads the current log when it opens
    DWORD LogSize = 128;  // KB, 1..512
    DWORD LogExpire = 3;  // days, 1..7
};
using ZOVLOGOPT = tagZOVLOGOPT;
static_assert(sizeof(tagZOVLOGOPT) == 12);

// A log read into memory by ZovOpenLog.
using HZOVLOG = void*;

// Appends one line "type|yyyy-mm-dd hh:mm:ss|source|message|" (CR LF); "|", CR and LF are taken out
// of the message. A null source stands for the running executable. Nothing in the recovery
// environment; failures are traced, never reported.
void ZovWriteLogList(DWORD type, const WCHAR* source, const WCHAR* format, platform::win32::FormatArgs args);
template <typename... A>
inline void ZovWriteLog(DWORD type, const WCHAR* source, const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        ZovWriteLogList(type, source, format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        ZovWriteLogList(type, source, format, list);
    }
}

// Reads a whole log: null or "" is the current log, otherwise a name from ZovGetLogNames
// ("2026-12-19 13:05:54"). Null on failure; other names are refused (ERROR_INVALID_NAME).
HZOVLOG ZovOpenLog(const WCHAR* name);
// The next line without its line end, valid until the handle is closed; null with
// ERROR_NO_MORE_ITEMS at the end (a last line without CR is not returned).
const WCHAR* ZovReadLog(HZOVLOG log);
BOOL ZovCloseLog(HZOVLOG log);
// The names of all rotated logs; TRUE when there is at least one.
BOOL ZovGetLogNames(std::vector<WString>& names);
BOOL ZovDeleteLog(const WCHAR* name);
BOOL ZovSetLogOption(const tagZOVLOGOPT& option);
BOOL ZovGetLogOption(tagZOVLOGOPT& option);

// Run by the library's load and unload.
BOOL LogInitialize();
void LogUninitialize();

// Test seam: the longest wait for the log mutex (default 10000 ms).
void ZovLogSetMutexWaitForTesting(DWORD ms);
