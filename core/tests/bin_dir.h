// The build's program folder for tests that run its programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// $ZOV_BIN_DIR, else bin/ beside this test program's tests/ folder.
inline std::string BinDir() {
    if (const char* bin = std::getenv("ZOV_BIN_DIR"))
        return bin;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin";
}
