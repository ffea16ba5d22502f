// The library's load and unload, its language table, folders, clock and shared file rights.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"
#include "zovpub2/scheduler.h"

#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

using namespace platform::win32;

namespace zovpub2 {
namespace {

// Order matches Pub2Str.
ZOVSTR g_pub2Strings[] = {
    {u"STR_NEW_TASK", u"New Task"},
    {u"STR_UNKNOW", u"Unknown"},
    {u"STR_FIRST", u"First"},
    {u"STR_SECOND", u"Second"},
    {u"STR_THIRD", u"Third"},
    {u"STR_FOURTH", u"Fourth"},
    {u"STR_LAST", u"Last"},
    {u"STR_SUNDAY", u"Sunday"},
    {u"STR_MONDAY", u"Monday"},
    {u"STR_TUESDAY", u"Tuesday"},
    {u"STR_WEDNESDAY", u"Wednesday"},
    {u"STR_THURSDAY", u"Thursday"},
    {u"STR_FRIDAY", u"Friday"},
    {u"STR_SATURDAY", u"Saturday"},
    {u"STR_JANUARY", u"January"},
    {u"STR_FEBRUARY", u"February"},
    {u"STR_MARCH", u"March"},
    {u"STR_APRIL", u"April"},
    {u"STR_MAY", u"May"},
    {u"STR_JUNE", u"June"},
    {u"STR_JULY", u"July"},
    {u"STR_AUGUST", u"August"},
    {u"STR_SEPTEMBER", u"September"},
    {u"STR_OCTOBER", u"October"},
    {u"STR_NOVEMBER", u"November"},
    {u"STR_DECEMBER", u"December"},
    {u"STR_AM", u"AM"},
    {u"STR_PM", u"PM"},
    {u"STR_MID_NIGHT", u"Midnight"},
    {u"STR_NOON", u"Noon"},
    {u"STR_HOURS", u"hour(s)"},
    {u"STR_MINUTES", u"minute(s)"},
    {u"STR_SECONDS", u"second(s)"},
    {u"STR_TIME_REMAINING", u"remaining"},
    {u"STR_TASK_MANUALLY_DESCR", u"Manual start"},
    {u"STR_TASK_ONETIME_DESCR", u"One time at %s %s %s %d,%d"},
    {u"STR_TASK_PERIOD_DESCR", u"Every %d %s since previous backup"},
    {u"STR_TASK_DAILY_DESCR1", u"Daily at %s every day"},
    {u"STR_TASK_DAILY_DESCR2", u"Daily at %s every week on weekdays"},
    {u"STR_TASK_DAILY_DESCR3", u"Daily at %s every %d days"},
    {u"STR_TASK_WEKKLY_DESCR", u"Weekly at %s every %d week(s) on %s"},
    {u"STR_TASK_MONTHLY_DESCR1", u"Monthly at %s on the day %d of the month"},
    {u"STR_TASK_MONTHLY_DESCR2", u"Monthly at %s on the %s %s of the month"},
    {nullptr, nullptr},
};
// The extra entry is the null pair that ends the table. This catches a string added on one side
// only, but not two entries in the wrong order.
static_assert(sizeof(g_pub2Strings) / sizeof(g_pub2Strings[0]) == STR_PUB2_COUNT + 1);

std::once_flag g_initOnce;
// Set as the last step of initialisation and cleared by the first ZovPub2Uninitialize, so the
// teardown runs at most once and not without a completed start.
std::atomic<bool> g_initialised{false};
std::atomic<BOOL> g_isWinpe{FALSE};
// Zero means the real clock is used.
std::atomic<int64_t> g_testClock{0};
// Guards g_programsOverride, which can be changed while another thread asks for the folder.
std::mutex g_folderLock;
std::string g_programsOverride;

// Asks the loader which module contains this very function, which gives the library's own path
// even when the program lies elsewhere. "/opt/app/lib/x.so" gives "/opt/app/lib/". A relative name
// is not accepted, as it depends on the working directory at load time; the folder of the
// executable is used then.
std::string LibraryFolder() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<const void*>(&LibraryFolder), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && path[0] == '/')
            return path.substr(0, slash + 1);
    }
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "/";
    // readlink does not end the text with a null, so the string is built from the returned length.
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

ZOVSTR* Pub2StringTable() {
    return g_pub2Strings;
}

// Both ends of the range are checked, so -1 and STR_PUB2_COUNT, the position of the closing null
// pair, give the fallback text.
WString Pub2Text(int index) {
    if (index < 0 || index >= STR_PUB2_COUNT || !g_pub2Strings[index].text)
        return u"Invalid Index";
    return g_pub2Strings[index].text;
}

std::string DataFolder() {
    return ZovProgramFolder();
}

WString SettingsPath() {
    return FromUtf8(DataFolder() + "Settings.ini");
}

// Reads the settings on each call, so a changed group name takes effect without a restart.
long AdminGroupId() {
    CZovCfg cfg(SettingsPath());
    WString name = cfg.GetStringValue(u"Settings", u"AdminGroup", u"sudo");
    std::string n = ToUtf8(name);
    if (n.empty())
        return -1;
    struct group gr {};
    struct group* res = nullptr;
    char buf[4096];
    // getgrnam_r returns 0 with a null result when the group does not exist, so both have to be
    // tested. The entry's strings point into buf; only the number leaves the function.
    if (::getgrnam_r(n.c_str(), &gr, buf, sizeof buf, &res) != 0 || !res)
        return -1;
    return long(res->gr_gid);
}

void SetSharedRights(const std::string& path, unsigned mode) {
    if (::geteuid() == 0) {
        long gid = AdminGroupId();
        // Without an admin group the file goes to group 0. A failure is only traced, and the mode
        // is still applied.
        if (::lchown(path.c_str(), 0, gid >= 0 ? gid_t(gid) : gid_t(0)) != 0)
            P2TRACE(ZOV_TRACE_WARN, 0, u"chown '%S' failed", path);
    }
    // Comes after the change of owner, which can clear the set-user-ID and set-group-ID bits.
    if (mode)
        ::chmod(path.c_str(), mode);
}

}  // namespace zovpub2

using namespace zovpub2;

void ZovPub2Initialize() {
    // Both the load hook and explicit callers may come here; the steps run once, and concurrent
    // callers wait until they are done. After ZovPub2Uninitialize a further call does not start
    // the library again.
    std::call_once(g_initOnce, [] {
        g_isWinpe = ZovIsWinpe();
        LogInitialize();
        ZovInitializeLang(g_pub2Strings, ZOV_MODULE_PUB2);
        g_initialised = true;
    });
}

void ZovPub2Uninitialize() {
    if (!g_initialised.exchange(false))
        return;
    LogUninitialize();
    g_Scheduler.Uninitialize();
    ZovUninitializeLang(g_pub2Strings);
}

BOOL ZovPub2IsWinpe() {
    return g_isWinpe.load();
}

void ZovPub2SetWinpeForTesting(BOOL winpe) {
    g_isWinpe = winpe;
}

std::string ZovPub2ProgramFolder() {
    std::lock_guard<std::mutex> g(g_folderLock);
    if (!g_programsOverride.empty())
        return g_programsOverride;
    // Worked out on the first call without an override and kept from then on.
    static const std::string folder = LibraryFolder();
    return folder;
}

// An empty string brings back the real folder. Otherwise a '/' is added if needed, so the result
// ends like that of LibraryFolder.
void ZovPub2SetProgramFolderForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_folderLock);
    g_programsOverride = folder;
    if (!g_programsOverride.empty() && g_programsOverride.back() != '/')
        g_programsOverride += '/';
}

WString ZovPub2ExecutableName() {
    return ZovExecutableName();
}

void ZovPub2SetTestClock(int64_t seconds) {
    g_testClock = seconds;
}

int64_t ZovPub2Now() {
    int64_t t = g_testClock.load();
    // A test clock of 0 cannot be told from none, so tests have to use another second.
    return t ? t : int64_t(::time(nullptr));
}

namespace {
// The library's entry point: after the core library (a dependency, so it has started already).
__attribute__((constructor)) void Pub2Load() {
    ZovPub2Initialize();
}
// Runs when the library is unloaded or the process exits. An earlier explicit ZovPub2Uninitialize
// makes this one do nothing.
__attribute__((destructor)) void Pub2Unload() {
    ZovPub2Uninitialize();
}
}  // namespace
