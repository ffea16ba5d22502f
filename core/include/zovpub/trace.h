// The per-process diagnostic trace.
//
// Lines go to "<output folder>Trace/<executable name>.txt" (UTF-16LE with a byte-order mark, CR LF line
// ends; the file is made anew when the process starts tracing), to stderr (Mode 2, in place of the
// debugger) and to stdout (Mode 4). Settings.ini section [Trace]: Out (hex, prefix flags, default 7),
// Mode (hex, default 1), Level (decimal 0..3, default 0).
// The output folder is the executable's folder ($ZOV_PROGRAM_DIR when set). When that folder lies on a
// CD/DVD file system or a read-only mount, the machine state folder (platform/win32/dirs.h StateDir())
// takes its place, with its own Settings.ini. The trace and its folder are never reached through a
// symbolic link.
#pragma once

#include "platform/win32/format.h"
#include "platform/win32/types.h"

// Levels. A line is written when its level is not above the configured Level.
constexpr DWORD ZOV_TRACE_ERROR = 0;
constexpr DWORD ZOV_TRACE_WARN = 1;
constexpr DWORD ZOV_TRACE_CRITICAL = 2;
constexpr DWORD ZOV_TRACE_INFO = 3;

// Out flags: the prefix parts, written in this order.
constexpr DWORD ZOV_TRACE_OUT_SOURCE = 0x08;       // "%s(%d): "
constexpr DWORD ZOV_TRACE_OUT_SOURCE_NAME = 0x10;  // the same, the source cut after its last '\' or '/'
constexpr DWORD ZOV_TRACE_OUT_TIME = 0x01;         // "%04d-%02d-%02d %02d:%02d:%02d:%03d "
constexpr DWORD ZOV_TRACE_OUT_TID = 0x02;          // "Tid=%d "
constexpr DWORD ZOV_TRACE_OUT_LEVEL = 0x20;        // "%s " with the level name
constexpr DWORD ZOV_TRACE_OUT_FUNCTION = 0x04;     // "%s() "

// Mode flags.
constexpr DWORD ZOV_TRACE_MODE_FILE = 1;
constexpr DWORD ZOV_TRACE_MODE_DEBUGGER = 2;  // stderr
constexpr DWORD ZOV_TRACE_MODE_CONSOLE = 4;   // stdout

// The error argument: 0 none, ZOV_TRACE_LAST_ERROR the calling thread's last error, else a code.
// A code other than 0 appends " " + ZovFormatMessage(code) to the line.
constexpr DWORD ZOV_TRACE_LAST_ERROR = 0xFFFFFFFF;

// A function or source name, narrow (__FILE__, __func__) or wide; null for none.
class ZovTraceName {
public:
    ZovTraceName(std::nullptr_t) {}
    ZovTraceName(const char* s) : n_(s) {}
    ZovTraceName(const WCHAR* s) : w_(s) {}
    ZovTraceName(const WString& s) : w_(s.c_str()) {}
    const char* narrow() const { return n_; }
    const WCHAR* wide() const { return w_; }
    bool empty() const { return !(n_ && *n_) && !(w_ && *w_); }

private:
    const char* n_ = nullptr;
    const WCHAR* w_ = nullptr;
};

// Writes one line. Never fails visibly and leaves the thread's last error (and errno) as they were.
void ZovTraceList(DWORD level, DWORD error, ZovTraceName function, ZovTraceName source, DWORD line,
                  const WCHAR* format, platform::win32::FormatArgs args);

template <typename... A>
inline void ZovTrace(DWORD level, DWORD error, ZovTraceName function, ZovTraceName source, DWORD line,
                     const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        ZovTraceList(level, error, function, source, line, format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        ZovTraceList(level, error, function, source, line, format, list);
    }
}

// Convenience: the source file and line of the call site.
#define ZOVTRACE(level, error, function, ...) \
    ZovTrace((level), (error), (function), __FILE__, __LINE__, __VA_ARGS__)

// True when a line of this level would be written anywhere (lets callers skip costly arguments).
bool ZovTraceEnabled(DWORD level);

// The trace settings as read at start-up.
struct ZovTraceSettings {
    DWORD out = 7;
    DWORD mode = 1;
    DWORD level = 0;
    WString outputFolder;  // POSIX folder with a trailing '/'
    WString exeName;       // may be empty
    WString traceFile;     // the file lines go to
};
ZovTraceSettings ZovGetTraceSettings();

// Reads the settings of a folder (holding Settings.ini) afresh, recreating its trace file: for tests
// and for the start-up code. exeName empty means "ZovTrace". Closes a trace file that is open.
void ZovTraceConfigure(const WString& outputFolder, const WString& exeName);
// Closes the trace file (the next line opens it again, appending).
void ZovTraceClose();

// Injections for tests: a fixed clock (milliseconds since the epoch, local time) and thread id.
// 0 restores the real ones.
void ZovTraceSetTestClock(int64_t msSinceEpoch);
void ZovTraceSetTestTid(int tid);
