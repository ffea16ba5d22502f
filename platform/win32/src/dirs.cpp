/*
 * Resolves the state and runtime folders from environment variables with fixed defaults, and
 * creates a folder along with its missing parents.
 */
#include "platform/win32/dirs.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace platform::win32 {

namespace {
std::string FromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string s = (v && *v) ? v : fallback;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

std::string StateDir() {
    return FromEnv("ZOV_STATE_DIR", "/var/lib/zov");
}
std::string RuntimeDir() {
    return FromEnv("ZOV_RUNTIME_DIR", "/run/zov");
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    // Parents come first: "/a/b" makes "/a" before itself, and a slash at position 0 ends the
    // recursion.
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), mode))
        return false;
    // EEXIST covers another process creating it after the stat above.
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

}  // namespace platform::win32
