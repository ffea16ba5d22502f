#include "startup.h"

#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/text.h"
#include "zovpub/des.h"
#include "zovpub/lang.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"

// Constant-initialised, so it reads "ERROR\" from the moment the library is mapped.
__attribute__((visibility("default"))) WCHAR g_strAppPath[ZOV_MAX_PATH] = u"ERROR\\";

namespace zovpub_detail {

const std::string& ProgramDirOverride() {
    static const std::string dir = [] {
        const char* env = std::getenv("ZOV_PROGRAM_DIR");
        std::string d = env ? env : "";
        if (!d.empty() && d.back() != '/')
            d += '/';
        return d;
    }();
    return dir;
}

void RefuseToLoad(const char* message) {
    // The message box of a library that cannot start: stderr, and the system log for services.
    size_t n = std::strlen(message);
    (void)!::write(STDERR_FILENO, "Error: ", 7);
    (void)!::write(STDERR_FILENO, message, n);
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::openlog("ZovPub", LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", message);
    ::closelog();
    ::_exit(1);
}

namespace {

// The folder of this library's own file with a trailing '/', or the override.
bool FindProgramFolder(std::string& folder) {
    const std::string& over = ProgramDirOverride();
    if (!over.empty()) {
        folder = over;
        return folder[0] == '/';
    }
    Dl_info info;
    if (!::dladdr(reinterpret_cast<const void*>(&g_strAppPath), &info) || !info.dli_fname)
        return false;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    folder = path.substr(0, slash + 1);
    if (folder[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return false;
        folder = std::string(cwd) + "/" + folder;
    }
    return true;
}

void Start() {
    ConfigureTraceAtStartup();
    std::string folder;
    if (!FindProgramFolder(folder))
        RefuseToLoad("Failed to get the path of application.");
    WString wide = platform::win32::FromUtf8(folder);
    // A folder that does not fit the exported buffer is refused rather than cut.
    if (!platform::win32::ToField(wide, g_strAppPath, ZOV_MAX_PATH))
        RefuseToLoad("Failed to get the path of application.");
    if (zovpub::des_tables_create() != 0)
        RefuseToLoad("Failed to initialize des.");
    ZovInitializeLang(ZovPubStringTable(), ZOV_MODULE_PUB);
}

std::once_flag g_startOnce;

}  // namespace
}  // namespace zovpub_detail

void ZovPubInitialize() {
    std::call_once(zovpub_detail::g_startOnce, zovpub_detail::Start);
}

std::string ZovProgramFolder() {
    return platform::win32::ToUtf8(platform::win32::FromField(g_strAppPath, ZOV_MAX_PATH));
}

namespace {

__attribute__((constructor)) void ZovPubLoad() {
    ZovPubInitialize();
}

__attribute__((destructor)) void ZovPubUnload() {
    zovpub::des_tables_release();
    ZovUninitializeLang(ZovPubStringTable());
    ZovTraceClose();
}

}  // namespace
