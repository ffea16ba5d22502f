// For test programs only: run the whole test process with a private program folder.
//
// The library reads $ZOV_PROGRAM_DIR once, when it starts (before main). A test program that touches
// Settings.ini, Trace/, Dump/, log/, lang/ or scheduler.xml puts ZOV_TEST_PRIVATE_PROGRAM_FOLDER(); at
// namespace scope in one of its files. When the variable is not set yet, the process makes a fresh
// folder under $TMPDIR (or /tmp), sets the variable and starts itself again with the same arguments, so
// that the library starts in that folder; the folder is removed when that process exits normally.
// Unless $ZOV_RUNTIME_DIR is set, the runtime folder becomes "run" inside it.
// Parallel test processes therefore never share these files. Child processes inherit the folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zovpub_testing {

inline std::string& PrivateFolderToRemove() {
    static std::string dir;
    return dir;
}

inline void RemovePrivateFolder() {
    std::error_code ec;
    if (!PrivateFolderToRemove().empty())
        std::filesystem::remove_all(PrivateFolderToRemove(), ec);
}

inline bool UsePrivateProgramFolder() {
    const char* dir = std::getenv("ZOV_PROGRAM_DIR");
    if (dir && *dir) {
        // Only the process that made the folder removes it (not death-test children).
        const char* owner = std::getenv("ZOV_PROGRAM_DIR_OWNER");
        if (owner && std::atol(owner) == static_cast<long>(::getpid())) {
            PrivateFolderToRemove() = dir;
            std::atexit(RemovePrivateFolder);
        }
        return true;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/zovprog.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::_Exit(2);
    }
    std::string folder = std::string(buf.data()) + "/";
    ::setenv("ZOV_PROGRAM_DIR", folder.c_str(), 1);
    ::setenv("ZOV_PROGRAM_DIR_OWNER", std::to_string(::getpid()).c_str(), 1);
    // Named mutexes and shared blocks that libraries open as they load go there too.
    if (!std::getenv("ZOV_RUNTIME_DIR"))
        ::setenv("ZOV_RUNTIME_DIR", (folder + "run").c_str(), 1);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::perror("execv");
    std::_Exit(2);
}

}  // namespace zovpub_testing

#define ZOV_TEST_PRIVATE_PROGRAM_FOLDER()                            \
    [[maybe_unused]] static const bool zov_private_program_folder_ = \
        ::zovpub_testing::UsePrivateProgramFolder()
