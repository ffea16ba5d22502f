// Values a job takes from its tests or the benchmark instead of from the machine; untouched, a job
// runs as it would in the field. A job reads them once, when it is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zovbak {

struct Hooks {
    std::function<int64_t()> now;  // seconds since the epoch (local time is taken from it)
    int packages = 0;              // overrides the sizing when nonzero
    int compressors = 0;
    // Overrides the zlib level of the compression mode when 0 to 9; the header keeps the mode.
    int level = -1;
    std::atomic<int> fail_reopen_first{0};     // the first volume cannot be reopened at the end
    std::atomic<int> corrupt_compression{0};   // debug mode: every compressed unit fails its check
    std::atomic<uint64_t> peak_pool_bytes{0};  // written by the pipeline: its largest pool
    std::atomic<int> readahead_mode{0};        // 0 as the disks say, 1 threaded, 2 cache
    std::atomic<int> readahead_used{0};        // written by the read-ahead: the mode it last ran in
};
Hooks& TestHooks();

}  // namespace zovbak
