// Crash dumps, diagnostic copies of files and disk sectors, and the event log.
//
// The dump folder is "<output folder>Dump/" (the trace's output folder; the output folder itself when
// Dump/ cannot be made). Names given by callers must be plain file names: no '/', '\', "..", or NUL.
#pragma once

#include "platform/win32/format.h"
#include "platform/win32/types.h"

// Installs the crash handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT while one exists. The
// handler writes "<dump folder><exe>.mdmp" (a text report with a backtrace) using async-signal-safe
// calls only, then lets the signal kill the process as before (the kernel's core dump stands for the
// ".dmp" with data segments).
class CZovDump {
public:
    CZovDump();
    ~CZovDump();
    CZovDump(const CZovDump&) = delete;
    CZovDump& operator=(const CZovDump&) { return *this; }
};

// Copies a file into the dump folder under name; only when Level is 3. Overwrites an older copy.
BOOL ZovDumpFile(const WCHAR* name, const WCHAR* sourcePath);
// Copies sectors (512 bytes each) of "\\.\PHYSICALDRIVE<disk>" into "<dump folder><name>.dat".
BOOL ZovDumpDisk(const WCHAR* name, DWORD disk, ULONGLONG firstSector, DWORD sectorCount);

// One information event from the source "ZovEvent".
void ZovLogEventList(const WCHAR* format, platform::win32::FormatArgs args);
template <typename... A>
inline void ZovLogEvent(const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        ZovLogEventList(format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        ZovLogEventList(format, list);
    }
}
