// The history log: writing under the machine-wide log mutex, rotation, expiry, the readers and
// the options shared by every process that has the library loaded.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

using namespace platform::win32;
using namespace zovpub2;

namespace {

constexpr WCHAR kMutexName[] = u"Tarnwick_Log_Mutex";
// "????-??-?? ??_??_??.log", escaped so that no "??" sequence is read as a trigraph.
constexpr char kRotatedPattern[] = "\?\?\?\?-\?\?-\?\? \?\?_\?\?_\?\?.log";
constexpr uint32_t kLogMagic = 0x5A4F564C;
constexpr size_t kHead = 12;

std::mutex g_lock;  // the module state below
NamedMutex g_mutex;
tagZOVLOGOPT* g_shared = nullptr;  // the shared option block (12 bytes, mapped)
bool g_sharedWritable = false;
std::atomic<DWORD> g_waitMs{10000};
std::mutex g_handleLock;
std::set<void*> g_handles;

#define LTRACE(fn, level, error, ...) ZovTrace((level), (error), fn, u"ZovPub2", __LINE__, __VA_ARGS__)

std::string LogFolder() {
    return DataFolder() + "log/";
}

std::string CurrentLog() {
    return LogFolder() + "tarnwick.log";
}

tagZOVLOGOPT ReadIniOptions() {
    CZovCfg cfg(SettingsPath());
    tagZOVLOGOPT o;
    int32_t load = cfg.GetInt32Value(u"Log", u"LoadLog", 0);
    int32_t size = cfg.GetInt32Value(u"Log", u"LogSize", 128);
    int32_t expire = cfg.GetInt32Value(u"Log", u"LogExpire", 3);
    o.LoadLog = load ? 1 : 0;
    o.LogSize = (size <= 0 || size > 512) ? 128 : DWORD(size);
    o.LogExpire = (expire <= 0 || expire > 7) ? 3 : DWORD(expire);
    LTRACE(u"GetLogOption", ZOV_TRACE_INFO, 0, u"Got log settings, LoadLog=%d, LogSize=%d, LogExpire=%d",
           o.LoadLog, o.LogSize, o.LogExpire);
    return o;
}

// The options as used: the stored values may be out of range (they are stored unchanged).
tagZOVLOGOPT EffectiveOptions() {
    tagZOVLOGOPT o;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_shared)
            o = *g_shared;
        else
            return ReadIniOptions();
    }
    if (o.LogSize == 0 || o.LogSize > 512)
        o.LogSize = 128;
    if (o.LogExpire == 0 || o.LogExpire > 7)
        o.LogExpire = 3;
    return o;
}

bool MapSharedBlock(bool first) {
    std::string path = RuntimeDir() + "/zov_log_options";
    MakeDirs(RuntimeDir(), 0755);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    bool writable = fd >= 0;
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size < off_t(sizeof(tagZOVLOGOPT)) &&
         (!writable || ::ftruncate(fd, sizeof(tagZOVLOGOPT)) != 0))) {
        ::close(fd);
        return false;
    }
    if (writable)
        SetSharedRights(path, 0664);
    void* p = ::mmap(nullptr, sizeof(tagZOVLOGOPT), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                     fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        return false;
    g_shared = static_cast<tagZOVLOGOPT*>(p);
    g_sharedWritable = writable;
    if (first && writable)
        *g_shared = ReadIniOptions();
    return true;
}

void UnmapSharedBlock() {
    if (g_shared)
        ::munmap(g_shared, sizeof(tagZOVLOGOPT));
    g_shared = nullptr;
    g_sharedWritable = false;
}

void DeleteExpireLog() {
    tagZOVLOGOPT o = EffectiveOptions();
    std::vector<FindData> entries;
    if (!ListDirectory(LogFolder(), kRotatedPattern, entries))
        return;
    int64_t now = ZovPub2Now();
    for (const FindData& e : entries) {
        if (!e.isRegular)
            continue;
        int64_t written = e.lastWriteTime >= kFileTimeUnixEpoch
                              ? int64_t((e.lastWriteTime - kFileTimeUnixEpoch) / 10000000ull)
                              : 0;
        int64_t age = now - written;
        if (age >= 0 && age >= int64_t(o.LogExpire) * 86400) {
            std::string path = LogFolder() + e.name;
            LTRACE(u"DeleteExpireLog", ZOV_TRACE_INFO, 0, u"Remove expired log file %S", path);
            DeleteFile(path);
        }
    }
}

// The file of a log name: "" the current log; else a rotated name, ":" standing for "_".
bool LogPathOf(const WCHAR* name, std::string& path) {
    WString n = name ? WString(name) : WString();
    if (n.empty()) {
        path = CurrentLog();
        return true;
    }
    for (auto& c : n)
        if (c == u':')
            c = u'_';
    std::string file = ToUtf8(n) + ".log";
    if (file.find('/') != std::string::npos || !WildcardMatch(kRotatedPattern, file) || file.size() != 23) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (file[i] < '0' || file[i] > '9') {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
    path = LogFolder() + file;
    return true;
}

struct LogBlock {
    uint32_t magic;
    uint32_t size;
    uint32_t offset;
};

bool IsValidLogHandle(HZOVLOG log) {
    auto fail = [&](const char16_t* text) {
        LTRACE(u"IsValidLogHandle", ZOV_TRACE_ERROR, 0, text, log);
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    };
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        if (!log || !g_handles.count(log))
            return fail(u"Log(0x%p) not read");
    }
    auto* b = static_cast<LogBlock*>(log);
    if (b->magic != kLogMagic)
        return fail(u"Log(0x%p) magic error");
    if (b->offset < kHead || b->offset >= b->size)
        return fail(u"Log(0x%p) invalid");
    return true;
}

}  // namespace

BOOL LogInitialize() {
    if (ZovPub2IsWinpe())
        return TRUE;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_mutex.IsValid())
            return TRUE;
        g_mutex = NamedMutex::Create(kMutexName);
        if (!g_mutex.IsValid()) {
            LTRACE(u"LogInitialize", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create mutex failed");
            return FALSE;
        }
        if (!MapSharedBlock(!g_mutex.AlreadyExisted()))
            LTRACE(u"LogInitialize", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Map log settings failed");
    }
    DeleteExpireLog();
    LTRACE(u"LogInitialize", ZOV_TRACE_INFO, 0, u"Log init");
    return TRUE;
}

void LogUninitialize() {
    if (ZovPub2IsWinpe())
        return;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_mutex.IsValid())
            return;
    }
    DeleteExpireLog();
    std::lock_guard<std::mutex> g(g_lock);
    g_mutex.Close();
    UnmapSharedBlock();
    LTRACE(u"LogUninitialize", ZOV_TRACE_INFO, 0, u"Log uninit");
}

void ZovLogSetMutexWaitForTesting(DWORD ms) {
    g_waitMs = ms;
}

void ZovWriteLogList(DWORD type, const WCHAR* source, const WCHAR* format, FormatArgs args) {
    static const char16_t kFn[] = u"ZovWriteLog";
    if (ZovPub2IsWinpe())
        return;
    NamedMutex mutex;
    {
        std::lock_guard<std::mutex> g(g_lock);
        mutex = g_mutex;
    }
    if (!mutex.IsValid()) {
        LTRACE(kFn, ZOV_TRACE_ERROR, 0, u"Log not init");
        return;
    }
    WString message = FormatList(format ? format : u"", args);
    std::erase_if(message, [](char16_t c) { return c == u'|' || c == u'\r' || c == u'\n'; });
    WString src = source ? WString(source) : ZovPub2ExecutableName();
    time_t now = time_t(ZovPub2Now());
    struct tm tm {};
    ::localtime_r(&now, &tm);
    WString line = Format(u"%u|%04d-%02d-%02d %02d:%02d:%02d|%s|%s|\r\n", type, tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, src, message);
    std::string folder = LogFolder();
    if (!IsDirectory(folder)) {
        if (!MakeDirs(folder, 02770)) {
            SetLastErrorFromErrno();
            LTRACE(kFn, ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create dir '%S' failed", folder);
            return;
        }
        SetSharedRights(folder, 02770);
    }
    DWORD w = mutex.Wait(g_waitMs.load());
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        if (w == WAIT_TIMEOUT)
            SetLastError(ERROR_TIMEOUT);
        LTRACE(kFn, ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"WaitForSingleObject failed");
        return;
    }
    bool full = false;
    {
        std::string path = CurrentLog();
        File f;
        if (!f.Open(path, Access::Write, OPEN_ALWAYS, kFileNoFollow | kFileRegularOnly, 0660)) {
            LTRACE(kFn, ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create file '%S' failed", path);
            mutex.Release();
            return;
        }
        uint64_t end = 0;
        if (!f.Seek(0, FILE_END, &end)) {
            LTRACE(u"MoveFilePtr", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Seek file failed");
        } else {
            bool ok = true;
            if (end == 0) {
                SetSharedRights(path, 0660);
                static const uint8_t kBom[2] = {0xFF, 0xFE};
                if (!f.Write(kBom, 2)) {
                    LTRACE(kFn, ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write bom failed");
                    ok = false;
                }
            }
            if (ok && !f.Write(line.data(), line.size() * 2))
                LTRACE(kFn, ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write file '%S' failed", path);
        }
        uint64_t size = 0;
        f.Size(size);
        f.Close();
        if (size >= uint64_t(EffectiveOptions().LogSize) * 1024) {
            char name[64];
            std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d_%02d_%02d.log", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            std::string to = folder + name;
            // Never over an existing log of the same second: the current log then grows on.
            if (MoveFile(path, to)) {
                LTRACE(kFn, ZOV_TRACE_INFO, 0, u"Log is full, rename to '%S'", to);
                full = true;
            }
        }
    }
    mutex.Release();
    if (full)
        DeleteExpireLog();
}

HZOVLOG ZovOpenLog(const WCHAR* name) {
    std::string path;
    if (!LogPathOf(name, path)) {
        LTRACE(u"OpenLog", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open log '%s' failed", name ? name : u"");
        return nullptr;
    }
    File f;
    if (!f.Open(path, Access::Read, OPEN_EXISTING, kFileNoFollow | kFileRegularOnly)) {
        LTRACE(u"OpenLog", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open log '%S' failed", path);
        return nullptr;
    }
    uint64_t size = 0;
    if (!f.Size(size) || size > (512ull << 20)) {
        LTRACE(u"OpenLog", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get size of log '%S' failed", path);
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::calloc(1, size_t(size) + 16));
    if (!block) {
        SetLastError(ERROR_OUTOFMEMORY);
        LTRACE(u"OpenLog", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"malloc for log '%S' failed", path);
        return nullptr;
    }
    size_t done = 0;
    if (!f.Read(block + kHead, size_t(size), done) || done != size) {
        LTRACE(u"OpenLog", ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Read log '%S' failed", path);
        std::free(block);
        return nullptr;
    }
    auto* b = reinterpret_cast<LogBlock*>(block);
    b->magic = kLogMagic;
    b->size = uint32_t(size + 16);
    b->offset = kHead + 2;
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        g_handles.insert(block);
    }
    LTRACE(u"ZovOpenLog", ZOV_TRACE_INFO, 0, u"Open log '%s' successful, hLog=0x%p", name ? name : u"",
           static_cast<const void*>(block));
    return block;
}

const WCHAR* ZovReadLog(HZOVLOG log) {
    if (!IsValidLogHandle(log))
        return nullptr;
    auto* b = static_cast<LogBlock*>(log);
    auto* base = static_cast<uint8_t*>(log);
    // Whole UTF-16 units of the file's bytes only.
    const uint32_t dataEnd = b->size - 4;
    for (uint32_t at = b->offset; at + 2 <= dataEnd; at += 2) {
        char16_t c;
        std::memcpy(&c, base + at, 2);
        if (c != u'\r')
            continue;
        std::memset(base + at, 0, 2);
        const WCHAR* line = reinterpret_cast<const WCHAR*>(base + b->offset);
        uint32_t next = at + 2;
        if (next + 2 <= dataEnd) {
            std::memcpy(&c, base + next, 2);
            if (c == u'\n')
                next += 2;
        }
        b->offset = next < b->size ? next : b->size - 1;
        return line;
    }
    b->offset = b->size - 1;
    SetLastError(DWORD(kErrorNoMoreItems));
    return nullptr;
}

BOOL ZovCloseLog(HZOVLOG log) {
    if (!IsValidLogHandle(log))
        return FALSE;
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        g_handles.erase(log);
    }
    LTRACE(u"ZovCloseLog", ZOV_TRACE_INFO, 0, u"Close log(0x%p)", static_cast<const void*>(log));
    static_cast<LogBlock*>(log)->magic = 0;
    std::free(log);
    return TRUE;
}

BOOL ZovGetLogNames(std::vector<WString>& names) {
    names.clear();
    std::vector<FindData> entries;
    if (!ListDirectory(LogFolder(), kRotatedPattern, entries))
        return FALSE;
    for (const FindData& e : entries) {
        if (!e.isRegular)
            continue;
        WString n = FromUtf8(e.name);
        for (auto& c : n)
            if (c == u'_')
                c = u':';
        names.push_back(n.substr(0, n.size() - 4));
    }
    return names.empty() ? FALSE : TRUE;
}

BOOL ZovDeleteLog(const WCHAR* name) {
    std::string path;
    BOOL ok = LogPathOf(name, path) && DeleteFile(path);
    LTRACE(u"ZovDeleteLog", ZOV_TRACE_INFO, ZOV_TRACE_LAST_ERROR, u"Remove log '%s' is: %d",
           name ? name : u"", ok);
    return ok;
}

BOOL ZovSetLogOption(const tagZOVLOGOPT& o) {
    CZovCfg cfg(SettingsPath());
    cfg.SetInt32Value(u"Log", u"LoadLog", int32_t(o.LoadLog));
    cfg.SetInt32Value(u"Log", u"LogSize", int32_t(o.LogSize));
    cfg.SetInt32Value(u"Log", u"LogExpire", int32_t(o.LogExpire));
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_shared && g_sharedWritable)
            *g_shared = o;
    }
    LTRACE(u"ZovSetLogOption", ZOV_TRACE_INFO, 0,
           u"Modify log settings, LoadLog=%d, LogSize=%d, LogExpire=%d", o.LoadLog, o.LogSize, o.LogExpire);
    return TRUE;
}

BOOL ZovGetLogOption(tagZOVLOGOPT& o) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_shared) {
            o = *g_shared;
            return TRUE;
        }
    }
    o = ReadIniOptions();
    return TRUE;
}
