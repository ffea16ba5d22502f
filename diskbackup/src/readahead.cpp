// Read-ahead of the base image for an incremental or differential backup: a thread reads the base's
// copy of the sectors to compare, in pieces of up to one unit, ahead of the reader, which takes them
// in order through a staging window of two units.
#include "engine.h"

#include "platform/win32/sync.h"

#include <chrono>
#include <cstring>

namespace zovbak {

bool ReadAhead::Start(IMAGE_PART* base, const std::vector<Run>& runs, int packages) {
    Stop();
    base_ = base;
    runs_.clear();
    for (const Run& r : runs)
        if (r.type == kRunCompare && r.count)
            runs_.push_back(r);
    try {
        store_.assign(size_t(std::max(packages, 2)) * kUnitBytes, 0);
        window_.assign(size_t(2) * kUnitBytes, 0);
    } catch (...) {
        ZOVBAK_FAIL(u"imagefile read init: allocatting memory failed!");
        return false;
    }
    free_.clear();
    ready_.clear();
    for (size_t i = 0; i < store_.size() / kUnitBytes; ++i)
        free_.push_back({store_.data() + i * kUnitBytes, 0, 0});
    finished_ = false;
    exit_ = false;
    window_start_ = 0;
    window_count_ = 0;
    thread_ = platform::win32::Thread::Start([this]() -> DWORD {
        Produce();
        return 0;
    });
    if (!thread_) {
        ZOVBAK_FAIL(u"imagefile read init failed!");
        return false;
    }
    active_ = true;
    return true;
}

void ReadAhead::Produce() {
    for (const Run& r : runs_) {
        for (uint64_t s = r.start; s < r.start + r.count;) {
            uint32_t n = uint32_t(std::min<uint64_t>(kUnitSectors, r.start + r.count - s));
            Piece p;
            {
                std::unique_lock<std::mutex> lock(lock_);
                while (free_.empty() && !exit_) event_.wait_for(lock, std::chrono::milliseconds(50));
                if (exit_ || Halted()) {
                    finished_ = true;
                    event_.notify_all();
                    return;
                }
                p = free_.front();
                free_.pop_front();
            }
            if (libzovimg_read_sectors(base_, s, n, p.data) != int64_t(n)) {
                ZOVBAK_FAIL(u"thread read func: read image disk failed");
                std::memset(p.data, 0, size_t(n) * 512);
            }
            p.start = s;
            p.count = n;
            std::lock_guard<std::mutex> lock(lock_);
            ready_.push_back(p);
            event_.notify_all();
            s += n;
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    finished_ = true;
    event_.notify_all();
}

// thread_read
bool ReadAhead::Read(uint64_t sector, uint32_t count, uint8_t* out) {
    if (count > kUnitSectors) {
        ZOVBAK_FAIL(W8("thread read: lCount=" + std::to_string(count) + " failed!"));
        return false;
    }
    if (sector < window_start_) {
        ZOVBAK_FAIL(u"thread read: llBegin < s_read_data.one_start!");
        return false;
    }
    // Drop what lies before the request.
    uint64_t drop = std::min<uint64_t>(sector - window_start_, window_count_);
    if (drop) {
        std::memmove(window_.data(), window_.data() + drop * 512, size_t(window_count_ - drop) * 512);
        window_count_ -= drop;
    }
    window_start_ = sector > window_start_ + drop ? sector : window_start_ + drop;
    if (window_count_ == 0)
        window_start_ = sector;
    while (window_start_ + window_count_ < sector + count) {
        Piece p;
        {
            std::unique_lock<std::mutex> lock(lock_);
            while (ready_.empty() && !finished_ && !Halted())
                event_.wait_for(lock, std::chrono::milliseconds(50));
            if (ready_.empty()) {
                ZOVBAK_FAIL(u"thread read: no more data of the base image!");
                return false;
            }
            p = ready_.front();
            ready_.pop_front();
        }
        // An empty window continues at the request, a filled one where it ends.
        bool fits = p.start == window_start_ + window_count_ && window_count_ + p.count <= 2 * kUnitSectors;
        if (fits) {
            std::memcpy(window_.data() + window_count_ * 512, p.data, size_t(p.count) * 512);
            window_count_ += p.count;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            free_.push_back(p);
            event_.notify_all();
        }
        if (!fits) {
            ZOVBAK_FAIL(u"thread read: (s_read_data.one_start+s_read_data.one_size) != curr_list->start!");
            return false;
        }
    }
    std::memcpy(out, window_.data() + (sector - window_start_) * 512, size_t(count) * 512);
    return true;
}

void ReadAhead::Stop() {
    if (thread_) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            exit_ = true;
            event_.notify_all();
        }
        thread_.Wait();
        thread_ = platform::win32::Thread();
    }
    active_ = false;
    free_.clear();
    ready_.clear();
    store_.clear();
    store_.shrink_to_fit();
    window_.clear();
}

}  // namespace zovbak
