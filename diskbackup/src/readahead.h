// Read-ahead of the base image for an incremental or differential backup.
#pragma once

#include "report.h"
#include "runs.h"

#include "platform/win32/sync.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace zovbak {

class ReadAhead {
public:
    // token: the task user's identity the read-ahead thread reads under, or null.
    ReadAhead(Reporter& report, const void* token) : rep_(report), token_(token) {}
    ~ReadAhead() { Stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading the type-1 runs of `runs` from the base; false after a reported failure.
    // same_disk: the volumes are written to the disk being backed up (cache mode).
    bool imagefile_read_init(IMAGE_PART* base, const std::vector<Run>& runs, int packages, bool same_disk);
    // The base's sectors, requested in ascending order, at most one unit at a time.
    bool Read(uint64_t sector, uint32_t count, uint8_t* out);
    void Stop();
    bool Active() const { return active_; }
    bool CacheMode() const { return cache_mode_; }

private:
    struct Piece {
        uint8_t* data = nullptr;
        uint64_t start = 0;
        uint32_t count = 0;
    };
    void thread_read_func();
    bool thread_read(uint64_t sector, uint32_t count, uint8_t* out);
    bool read_into_cache(uint64_t sector, uint32_t count);
    bool cache_read(uint64_t sector, uint32_t count, uint8_t* out);

    Reporter& rep_;
    const void* token_;
    IMAGE_PART* base_ = nullptr;
    std::vector<Run> runs_;
    size_t run_index_ = 0;  // cache mode: next run to read
    std::vector<uint8_t> store_, window_;
    std::vector<Piece> pieces_;  // cache mode: what the cache holds, in ascending order
    std::mutex lock_;
    std::condition_variable event_;
    std::deque<Piece> free_, ready_;
    bool finished_ = false, exit_ = false, active_ = false, cache_mode_ = false;
    uint64_t window_start_ = 0, window_count_ = 0;
    platform::win32::Thread thread_;
};

}  // namespace zovbak
