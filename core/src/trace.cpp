/*
 * Builds one text line per trace call and sends it to a UTF-16 file, standard error or standard
 * output, as the mode bits choose. ZovTraceList puts the line together from the parts the out bits
 * select, and AppendToFile opens the file when the first line needs it. ReadFolder takes settings
 * from Settings.ini and names the file, at startup and again for ZovTraceConfigure. Out, mode and
 * level are atomics read without a lock, while folder, names and descriptor sit behind one mutex.
 * Until ReadFolder has run there is no file name, so lines for the file are dropped.
 */
#include "zovpub/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "startup.h"
#include "zovpub/errors.h"
#include "zovpub/ini.h"

using platform::win32::FormatArgs;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

// Settings are plain atomics so that a reconfiguration (tests) never races a reader.
std::atomic<DWORD> g_out{7};
std::atomic<DWORD> g_mode{1};
// The highest level still traced: at 0 only level 0 passes, at 3 levels 0 to 3 do.
std::atomic<DWORD> g_level{0};
std::atomic<int64_t> g_testClock{0};
std::atomic<int> g_testTid{0};
// The open trace file, for the crash handler, which may take no lock.
std::atomic<int> g_crashFd{-1};

// Everything below is guarded by the write lock.
struct FileState {
    WString outputFolder;
    WString exeName;
    WString traceFile;
    // -1 while no file is open; the next line meant for the file then tries to open it.
    int fd = -1;
};

// Never destroyed: lines may still be traced while the process exits.
std::mutex& WriteLock() {
    // Created on first use, so a line traced from a static initializer finds it ready. The mutex
    // is not recursive: code that may trace to the file must not run while it is held, or
    // AppendToFile would wait for itself.
    static std::mutex* m = new std::mutex;
    return *m;
}
FileState& State() {
    static FileState* s = new FileState;
    return *s;
}

// Under the write lock; the crash handler forgets the descriptor first.
void CloseFileLocked(FileState& fs) {
    // Cleared before the close, since the system may hand the same number to another file and
    // crash output would land there.
    g_crashFd = -1;
    if (fs.fd >= 0)
        ::close(fs.fd);
    fs.fd = -1;
}

const char16_t* LevelName(DWORD level) {
    switch (level) {
        case 0:
            return u"Error";
        case 1:
            return u"Warn";
        case 2:
            return u"Critical";
        default:
            return u"Info";
    }
}

WString NameText(const ZovTraceName& n) {
    if (n.wide())
        return n.wide();
    if (n.narrow())
        return FromUtf8(n.narrow());
    return WString();
}

// Repeats after short writes and interrupted calls until the buffer is out. On another error, or a
// write of nothing, the rest is dropped.
void WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Opens the trace file anew inside a Trace folder that is a real folder: a planted symbolic link
// (for the folder or the file) is never followed.
int OpenTraceFile(const FileState& st) {
    std::string folder = ToUtf8(st.outputFolder) + "Trace";
    if (!platform::win32::MakeDirs(folder))
        return -1;
    // The folder is held by descriptor, so the removal and creation below work in the folder
    // opened here even if its path is replaced meanwhile.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    std::string name = ToUtf8(st.traceFile.substr(st.traceFile.rfind(u'/') + 1));
    ::unlinkat(dfd, name.c_str(), 0);
    // O_EXCL demands that the name be free, which the removal above provides; if something takes
    // the name in between, opening fails instead of writing into it.
    int fd =
        ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0644);
    ::close(dfd);
    if (fd < 0)
        return -1;
    // FF FE marks the text as little-endian UTF-16, the byte order AppendToFile produces.
    const unsigned char bom[2] = {0xFF, 0xFE};
    if (::write(fd, bom, 2) != 2) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes each unit low byte first, so 'A' (0x0041) becomes 41 00, and converts before locking to
// keep the lock short. Opening and writing share one lock, which keeps lines of different threads
// from mixing. If opening fails the line is lost and the next one tries again.
void AppendToFile(const WString& line) {
    std::string bytes;
    bytes.reserve(line.size() * 2);
    for (char16_t c : line) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::lock_guard<std::mutex> lock(WriteLock());
    FileState& st = State();
    if (st.traceFile.empty())
        return;
    if (st.fd < 0)
        st.fd = OpenTraceFile(st);
    g_crashFd = st.fd;
    if (st.fd < 0)
        return;
    WriteAll(st.fd, bytes.data(), bytes.size());
}

int CurrentTid() {
    int t = g_testTid.load(std::memory_order_relaxed);
    return t ? t : static_cast<int>(::syscall(SYS_gettid));
}

// Local time with milliseconds; a test clock of 1500 gives second 1 and fraction 500, and 0 means
// the real clock.
void AppendTime(WString& out) {
    int64_t ms = g_testClock.load(std::memory_order_relaxed);
    if (ms == 0) {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    }
    time_t sec = static_cast<time_t>(ms / 1000);
    struct tm tm;
    ::localtime_r(&sec, &tm);
    platform::win32::FormatAppend(out, u"%04d-%02d-%02d %02d:%02d:%02d:%03d ",
                                  std::initializer_list<platform::win32::FormatArg>{
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                      tm.tm_sec, static_cast<int>(ms % 1000)});
}

WString CutAfterSeparator(const WString& s) {
    size_t p = s.find_last_of(u"\\/");
    return p == WString::npos ? s : s.substr(p + 1);
}

}  // namespace

bool ZovTraceEnabled(DWORD level) {
    DWORD mode = g_mode.load(std::memory_order_relaxed);
    return mode != 0 && level <= g_level.load(std::memory_order_relaxed);
}

// Parts are added in a fixed order: source, time, thread, level, function, message, error text.
// The last error and errno are put back at the end, so a caller may trace between a failed call
// and its own look at the error.
void ZovTraceList(DWORD level, DWORD error, ZovTraceName function, ZovTraceName source, DWORD line,
                  const WCHAR* format, FormatArgs args) {
    if (!ZovTraceEnabled(level))
        return;
    DWORD saved = GetLastError();
    int savedErrno = errno;
    try {
        // The caller's last error was captured above, before formatting could change it.
        if (error == ZOV_TRACE_LAST_ERROR)
            error = saved;
        DWORD out = g_out.load(std::memory_order_relaxed);
        DWORD mode = g_mode.load(std::memory_order_relaxed);
        WString text;
        text.reserve(128);
        if ((out & (ZOV_TRACE_OUT_SOURCE | ZOV_TRACE_OUT_SOURCE_NAME)) && !source.empty()) {
            WString src = NameText(source);
            if (out & ZOV_TRACE_OUT_SOURCE_NAME)
                src = CutAfterSeparator(src);
            platform::win32::FormatAppend(text, u"%s(%d): ",
                                          std::initializer_list<platform::win32::FormatArg>{src, line});
        }
        if (out & ZOV_TRACE_OUT_TIME)
            AppendTime(text);
        if (out & ZOV_TRACE_OUT_TID) {
            text += u"Tid=";
            text += FromUtf8(std::to_string(CurrentTid()));
            text += u' ';
        }
        if (out & ZOV_TRACE_OUT_LEVEL) {
            text += LevelName(level);
            text += u' ';
        }
        if ((out & ZOV_TRACE_OUT_FUNCTION) && !function.empty()) {
            text += NameText(function);
            text += u"() ";
        }
        if (format)
            platform::win32::FormatAppend(text, format, args);
        if (error != 0) {
            text += u' ';
            text += ZovFormatMessage(static_cast<int32_t>(error));
        }
        text += u"\r\n";
        if (mode & ZOV_TRACE_MODE_FILE)
            AppendToFile(text);
        if (mode & (ZOV_TRACE_MODE_DEBUGGER | ZOV_TRACE_MODE_CONSOLE)) {
            std::string u8 = ToUtf8(text);
            if (mode & ZOV_TRACE_MODE_DEBUGGER)
                WriteAll(STDERR_FILENO, u8.data(), u8.size());
            if (mode & ZOV_TRACE_MODE_CONSOLE)
                WriteAll(STDOUT_FILENO, u8.data(), u8.size());
        }
    } catch (...) {
        // Tracing never fails its caller.
    }
    errno = savedErrno;
    SetLastError(saved);
}

ZovTraceSettings ZovGetTraceSettings() {
    ZovTraceSettings s;
    s.out = g_out.load();
    s.mode = g_mode.load();
    s.level = g_level.load();
    std::lock_guard<std::mutex> lock(WriteLock());
    s.outputFolder = State().outputFolder;
    s.exeName = State().exeName;
    s.traceFile = State().traceFile;
    return s;
}

namespace {

// Reads [Trace] of folder's Settings.ini (each value defaults to the current one) and makes folder the
// output folder with its trace file removed.
void ReadFolder(const WString& folder, const WString& exeName) {
    WString ini = folder + u"Settings.ini";
    struct stat st;
    std::string iniPath = ToUtf8(ini);
    if (::stat(iniPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (::stat(iniPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        CZovCfg cfg(ini);
        g_out =
            static_cast<DWORD>(cfg.GetInt32Value(u"Trace", u"Out", static_cast<int32_t>(g_out.load()), TRUE));
        g_mode = static_cast<DWORD>(
            cfg.GetInt32Value(u"Trace", u"Mode", static_cast<int32_t>(g_mode.load()), TRUE));
        DWORD level =
            static_cast<DWORD>(cfg.GetInt32Value(u"Trace", u"Level", static_cast<int32_t>(g_level.load())));
        // The setting is read as signed and cast, so a negative value becomes a huge number and
        // ends up as 3, like other values above 3.
        g_level = level > 3 ? 3 : level;
    }
    std::lock_guard<std::mutex> lock(WriteLock());
    FileState& fs = State();
    // Closed before the names change; the descriptor of -1 makes the next line open the file under
    // its new name.
    CloseFileLocked(fs);
    fs.outputFolder = folder;
    fs.exeName = exeName;
    // Folder /opt/app/ and name tool give /opt/app/Trace/tool.txt; an empty name gives
    // ZovTrace.txt. The file is created later, by the first line written to it.
    fs.traceFile = folder + u"Trace/" + (exeName.empty() ? WString(u"ZovTrace") : exeName) + u".txt";
    // Removed through the real Trace folder only; a link planted in the file's place is removed,
    // never followed.
    std::string dir = ToUtf8(folder) + "Trace";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        std::string name = ToUtf8(fs.traceFile.substr(fs.traceFile.rfind(u'/') + 1));
        ::unlinkat(dfd, name.c_str(), 0);
        ::close(dfd);
    }
}

WString WithSlash(WString s) {
    if (s.empty() || s.back() != u'/')
        s += u'/';
    return s;
}

// Media a program may be started from but where nothing can be written.
bool IsReadOnlyMedia(const std::string& folder) {
    struct statfs sf;
    // A folder that cannot be queried counts as read-only, which sends startup to the state
    // folder.
    if (::statfs(folder.c_str(), &sf) != 0)
        return true;
    constexpr long kIso9660 = 0x9660;
    constexpr long kUdf = 0x15013346;
    if (sf.f_type == kIso9660 || sf.f_type == kUdf)
        return true;
    return (sf.f_flags & ST_RDONLY) != 0;
}

}  // namespace

// Starts from the defaults, not the current settings, so values of an earlier configuration do not
// linger when Settings.ini lacks them. The closing line is traced after the switch and thus goes
// to the new folder, if the level lets it through.
void ZovTraceConfigure(const WString& outputFolder, const WString& exeName) {
    DWORD saved = GetLastError();
    try {
        g_out = 7;
        g_mode = 1;
        g_level = 0;
        ReadFolder(WithSlash(outputFolder), exeName);
    } catch (...) {
    }
    ZovTraceSettings s = ZovGetTraceSettings();
    ZovTrace(ZOV_TRACE_INFO, 0, u"GetTraceCfg", nullptr, 0, u"Out dir is '%s', out file name is '%s'",
             s.outputFolder, s.exeName);
    SetLastError(saved);
}

// Not a lasting stop: the file name stays set, so a later line for the file opens it again, and
// OpenTraceFile then starts an empty one.
void ZovTraceClose() {
    std::lock_guard<std::mutex> lock(WriteLock());
    CloseFileLocked(State());
}

void ZovTraceSetTestClock(int64_t msSinceEpoch) {
    g_testClock = msSinceEpoch;
}
void ZovTraceSetTestTid(int tid) {
    g_testTid = tid;
}

namespace zovpub_detail {

// Takes no lock, so it cannot hang when the crash happened while the write lock was held.
int CrashTraceFd() {
    return g_crashFd.load(std::memory_order_relaxed);
}

void ConfigureTraceAtStartup() {
    WString exeName;
    WString folder;
    char buf[4096];
    // readlink adds no terminating zero, so the returned length is what bounds the string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n >= 3) {
        std::string exe(buf, static_cast<size_t>(n));
        size_t slash = exe.rfind('/');
        folder = FromUtf8(exe.substr(0, slash + 1));
        exeName = FromUtf8(exe.substr(slash + 1));
        while (!exeName.empty() && (exeName.back() == u' ' || exeName.back() == u'\t')) exeName.pop_back();
        while (!exeName.empty() && (exeName.front() == u' ' || exeName.front() == u'\t')) exeName.erase(0, 1);
    }
    // The override replaces the folder only; the trace file keeps the program's name.
    const std::string& over = ProgramDirOverride();
    if (!over.empty())
        folder = FromUtf8(over);
    folder = WithSlash(folder);
    g_out = 7;
    g_mode = 1;
    g_level = 0;
    // The defaults are not restored before the second call below, so a value from this
    // Settings.ini stays in force unless the state folder's own one replaces it.
    ReadFolder(folder, exeName);
    // A program started from read-only media traces to the machine state folder, with its settings.
    if (IsReadOnlyMedia(ToUtf8(folder)))
        ReadFolder(WithSlash(FromUtf8(platform::win32::StateDir())), exeName);
    ZovTraceSettings s = ZovGetTraceSettings();
    ZovTrace(ZOV_TRACE_INFO, 0, u"GetTraceCfg", nullptr, 0, u"Out dir is '%s', out file name is '%s'",
             s.outputFolder, s.exeName);
}

}  // namespace zovpub_detail
