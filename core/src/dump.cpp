/*
 * Writes diagnostic dumps: copies of files, raw disk sectors and a short text report when the
 * process crashes. ZovDumpFile and ZovDumpDisk check the name, pick the folder with DumpFolder and
 * write through CreateDumpFile. The first CZovDump object prepares the paths, the message and an
 * alternate stack in static buffers and then installs CrashHandler; the last one to go puts the
 * previous signal actions back. ZovLogEventList stands apart and sends a formatted text to the
 * event log.
 */
#include "zovpub/dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/eventlog.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"
#include "startup.h"
#include "zovpub/trace.h"

using platform::win32::FromUtf8;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

constexpr DWORD kSector = 512;

// A caller's name joins a folder only as a plain file name.
bool IsPlainName(WStringView name) {
    if (name.empty() || name == u"." || name == u"..")
        return false;
    // A zero char is refused because c_str() would cut the name short there.
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c == 0)
            return false;
    // Two dots are refused anywhere, so a..b fails too.
    return name.find(u"..") == WStringView::npos;
}

// "<output folder>Dump/", made when missing; the output folder when it cannot be made.
std::string DumpFolder() {
    ZovTraceSettings s = ZovGetTraceSettings();
    std::string out = ToUtf8(s.outputFolder);
    if (out.empty())
        out = "./";
    // The output folder is joined as it stands, so it has to end with a slash: /tmp/out/ gives
    // /tmp/out/Dump.
    std::string dump = out + "Dump";
    if (platform::win32::MakeDirs(dump, 0750))
        return dump + "/";
    return out;
}

// Creates a dump file anew inside folder, never through a link planted in its place.
int CreateDumpFile(const std::string& folder, const std::string& name) {
    // The folder is held open so that the unlink and the create act on the same directory even if
    // its path changes in between.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    ::unlinkat(dfd, name.c_str(), 0);
    // O_EXCL needs the old file gone, hence the unlink before it; if something new appears in
    // between, the call fails instead of opening it.
    int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // close may change errno, and the callers turn errno into the last error.
    int err = errno;
    ::close(dfd);
    errno = err;
    return fd;
}

// ---- Crash handler: everything it touches is prepared before a signal can come. ----

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::mutex g_installLock;
int g_installs = 0;
struct sigaction g_previous[kSignalCount];
char g_dumpFolder[4096];
char g_dumpName[512];
char g_alternateStack[64 * 1024];
// "TopLevelFilter() An exception occurs\r\n" in UTF-16LE, made before any signal.
char g_crashLine[2 * 38];

// Uses bare write, since stdio must not be used in a signal handler. The loop carries on after a
// partial write and gives up on an error.
void WriteStr(int fd, const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void WriteNumber(int fd, long v) {
    char buf[24];
    int i = sizeof buf;
    bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the lowest long, whose positive value does
    // not fit in a long.
    unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    buf[--i] = 0;
    // Digits are filled in from the end of the buffer: -6 stores 6, then the minus sign in front.
    // The limit on i keeps a place for that sign.
    do buf[--i] = static_cast<char>('0' + u % 10);
    while ((u /= 10) && i > 1);
    if (neg)
        buf[--i] = '-';
    WriteStr(fd, buf + i);
}

// Reads only static data made ready by the constructor. If the dump file cannot be made, the line
// on stderr is still written.
void CrashHandler(int sig, siginfo_t* info, void*) {
    int saved = errno;
    int dfd = ::open(g_dumpFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::unlinkat(dfd, g_dumpName, 0);
        int fd = ::openat(dfd, g_dumpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteStr(fd, "An exception occurs\nsignal=");
            WriteNumber(fd, sig);
            WriteStr(fd, " code=");
            WriteNumber(fd, info ? info->si_code : 0);
            WriteStr(fd, " pid=");
            WriteNumber(fd, ::getpid());
            WriteStr(fd, "\nbacktrace:\n");
            void* frames[64];
            int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, fd);
            ::close(fd);
        }
        ::close(dfd);
    }
    WriteStr(STDERR_FILENO, "TopLevelFilter() An exception occurs\n");
    // The same line in the trace file, when one is open (one write: appends never interleave).
    int tfd = zovpub_detail::CrashTraceFd();
    if (tfd >= 0 && ZovTraceEnabled(ZOV_TRACE_ERROR))
        (void)!::write(tfd, g_crashLine, sizeof g_crashLine);
    // Let the signal go on: the previous disposition takes it when the handler returns.
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig)
            ::sigaction(sig, &g_previous[i], nullptr);
    // The signal is blocked while its own handler runs, so the raise below stays pending until the
    // return and does not enter the handler again.
    errno = saved;
    ::raise(sig);
}

}  // namespace

CZovDump::CZovDump() {
    std::lock_guard<std::mutex> lock(g_installLock);
    // Only the first object installs. A second installation would save CrashHandler itself as the
    // previous action, and the handler would then pass signals back to itself.
    if (g_installs++ > 0)
        return;
    std::string folder = DumpFolder();
    ZovTraceSettings s = ZovGetTraceSettings();
    std::string name = (s.exeName.empty() ? std::string("ZovDump") : ToUtf8(s.exeName)) + ".mdmp";
    if (folder.size() >= sizeof g_dumpFolder || name.size() >= sizeof g_dumpName) {
        ZovTrace(ZOV_TRACE_ERROR, 0, u"CZovDump", nullptr, 0, u"Dump path too long, crash dumps are off");
        // With an empty folder the handler's open fails, so it skips the report file.
        g_dumpFolder[0] = 0;
    } else {
        std::memcpy(g_dumpFolder, folder.c_str(), folder.size() + 1);
        std::memcpy(g_dumpName, name.c_str(), name.size() + 1);
    }
    const char* line = "TopLevelFilter() An exception occurs\r\n";
    for (size_t i = 0; i < sizeof g_crashLine / 2; ++i) {
        // The text is plain ASCII, so a zero after each byte makes it UTF-16LE.
        g_crashLine[2 * i] = line[i];
        g_crashLine[2 * i + 1] = 0;
    }
    // The first backtrace loads its unwinder; do it now, not inside the handler.
    void* frames[4];
    ::backtrace(frames, 4);
    // Lets the handler run on this thread even when its normal stack has overflowed.
    stack_t ss{};
    ss.ss_sp = g_alternateStack;
    ss.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = CrashHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // Comes last, because a signal may reach the handler as soon as this is done.
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
}

CZovDump::~CZovDump() {
    std::lock_guard<std::mutex> lock(g_installLock);
    if (--g_installs > 0)
        return;
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

BOOL ZovDumpFile(const WCHAR* name, const WCHAR* sourcePath) {
    if (ZovGetTraceSettings().level < 3)
        return FALSE;
    if (!name || !sourcePath || !IsPlainName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // The source is opened before the dump is created, so a bad source path leaves an earlier dump
    // of the same name in place.
    platform::win32::File src;
    if (!src.Open(WStringView(sourcePath), platform::win32::Access::Read, OPEN_EXISTING,
                  platform::win32::kFileRegularOnly))
        return FALSE;
    std::string folder = DumpFolder();
    int fd = CreateDumpFile(folder, ToUtf8(name));
    if (fd < 0) {
        platform::win32::SetLastErrorFromErrno();
        return FALSE;
    }
    platform::win32::File dst(fd);
    char buf[64 * 1024];
    for (;;) {
        size_t got = 0;
        if (!src.Read(buf, sizeof buf, got))
            return FALSE;
        if (got == 0)
            break;
        if (!dst.Write(buf, got))
            return FALSE;
    }
    return TRUE;
}

BOOL ZovDumpDisk(const WCHAR* name, DWORD disk, ULONGLONG firstSector, DWORD sectorCount) {
    const WCHAR* fn = u"ZovDumpDisk";
    if (!name || !IsPlainName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0, u"Failed to create disk dump file %s",
                 name ? name : u"");
        return FALSE;
    }
    WString device = platform::win32::Format(u"\\\\.\\PHYSICALDRIVE%d", disk);
    platform::win32::File in;
    if (!in.Open(WStringView(device), platform::win32::Access::Read)) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0, u"Failed to open disk%d", disk);
        return FALSE;
    }
    // Guards the multiplication: sector 2^55 times 512 would wrap to 0 and dump the start of the
    // disk instead.
    if (firstSector > (UINT64_MAX / kSector) ||
        !in.Seek(static_cast<int64_t>(firstSector * kSector), FILE_BEGIN)) {
        // In this case Seek was never called, so the error code has to be set here for the trace
        // below.
        if (firstSector > (UINT64_MAX / kSector))
            SetLastError(ERROR_SEEK);
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0, u"Failed to seek disk%d", disk);
        return FALSE;
    }
    std::string folder = DumpFolder();
    WString fileName = WString(name) + u".dat";
    int fd = CreateDumpFile(folder, ToUtf8(fileName));
    WString fullName = FromUtf8(folder) + fileName;
    if (fd < 0) {
        platform::win32::SetLastErrorFromErrno();
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0, u"Failed to create disk dump file %s",
                 fullName);
        return FALSE;
    }
    platform::win32::File out(fd);
    char sector[kSector];
    for (DWORD i = 0; i < sectorCount; ++i) {
        ULONGLONG n = firstSector + i;
        // Reading one sector at a time lets the trace name the exact sector that failed. The
        // sectors before it stay in the file.
        if (!in.ReadExact(sector, kSector)) {
            ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0,
                     u"Failed to read %I64u sector of disk%d", n, disk);
            return FALSE;
        }
        if (!out.Write(sector, kSector)) {
            ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, fn, nullptr, 0,
                     u"Failed to write %I64u sector to file %s", n, fullName);
            return FALSE;
        }
    }
    return TRUE;
}

// Logging must not disturb the caller: exceptions are swallowed and the last error is put back. A
// null format logs an empty text.
void ZovLogEventList(const WCHAR* format, platform::win32::FormatArgs args) {
    DWORD saved = platform::win32::GetLastError();
    try {
        WString text = platform::win32::FormatList(format ? format : u"", args);
        platform::win32::ReportEvent(platform::win32::kEventSource, EVENTLOG_INFORMATION_TYPE, 0, text);
    } catch (...) {
    }
    SetLastError(saved);
}
