// The Adjustment settings read at the start of every backup, and the sizing of threads and buffers
// from the machine.
#pragma once

#include <cstdint>

namespace zovbak {

struct Settings {
    int debug = 0;            // BackupInDebug
    int single = 0;           // BackupBySingleThread
    int speed_read = 1;       // SpeedImageRead
    int runs_before_vss = 0;  // GetRunListBeforeVss
};
Settings ReadSettings();
int CompressorsFor(unsigned cpus);
int PackagesFor(uint64_t free_mib);
// Free physical memory in MiB, measured once per process.
uint64_t FreeMiB();

}  // namespace zovbak
