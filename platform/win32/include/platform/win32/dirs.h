// Where the machine keeps its state and its runtime objects. Each has a default and a setting
// (environment variable) that moves it; tests use the variables.
#pragma once

#include <string>

namespace platform::win32 {

// Machine state (registry store, drive table): $ZOV_STATE_DIR, default /var/lib/zov.
std::string StateDir();
// Runtime objects (sockets, lock files of named mutexes, virtual-drive folders): $ZOV_RUNTIME_DIR,
// default /run/zov.
std::string RuntimeDir();
// Creates a folder and its parents with the given mode; true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace platform::win32
