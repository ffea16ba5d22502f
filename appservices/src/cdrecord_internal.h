// What the disc writing, recorder discovery and media status files share.
#pragma once

#include "zovpub2/cdrecord.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace zovcd {

// The group's busy flag: one operation at a time. Taken by an operation for its whole run (a tray
// load started without waiting hands it to the tool's end).
class BusyLock {
public:
    BusyLock();  // tries; sets ERROR_BUSY when another operation runs
    ~BusyLock();
    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;
    explicit operator bool() const { return held_; }
    // Gives the flag to whoever calls ReleaseBusy later.
    void Detach() { held_ = false; }

private:
    bool held_ = false;
};
void ReleaseBusy();

// Guards the device table, the selection and the disc status against readers while a pass or query
// writes them.
std::recursive_mutex& DataLock();

// The selected recorder's index (CD_NO_RECORDER for none).
UINT SelectedIndex();
void SetSelectedIndex(UINT index);

// A text of the library's language table.
const WCHAR* CdText(const WCHAR* key);

// The scanf-free readers of tool lines.
inline bool StartsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}
// s from offset on, "" when s is shorter.
inline const char* From(const char* s, size_t offset) {
    return std::strlen(s) >= offset ? s + offset : "";
}

// The wodim output of one run of a query ("-atip"), line by line.
class LineCollector : public CConsolePipe {
public:
    ~LineCollector() override { StopListener(); }
    void FlushOutput(const char* line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

void SleepMs(DWORD ms);

// The installed backend, or the SG_IO one.
IMmcBackend& CurrentBackend();

}  // namespace zovcd
