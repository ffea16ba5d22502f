// Read-ahead of the base image for an incremental or differential backup. Two modes:
// - threaded (the base lies on another disk than the partition): a thread reads the base's copy of
//   the sectors to compare, in pieces of up to one unit, ahead of the reader, which takes them in
//   order through a staging window of two units;
// - cache (same disk): the reader itself sweeps as much of the base as the cache holds in one go,
//   so the disk does not seek between the image and the partition for every unit.
#include "readahead.h"

#include "seams.h"

#include "platform/kernel/kernel.h"
#include "platform/win32/sync.h"

#include <chrono>
#include <cstring>
#include <optional>

namespace zovbak {

#define ZOVRA_FAIL(text) rep_.Fail(".\\imagefile_read.cpp", __LINE__, __func__, (text))

bool ReadAhead::imagefile_read_init(IMAGE_PART* base, const std::vector<Run>& runs, int packages,
                                    bool same_disk) {
    Stop();
    base_ = base;
    cache_mode_ = same_disk;
    runs_.clear();
    for (const Run& r : runs)
        if (r.type == kRunCompare && r.count)
            runs_.push_back(r);
    run_index_ = 0;
    pieces_.clear();
    try {
        store_.assign(size_t(std::max(packages, 2)) * zir::kUnitSize, 0);
        if (!cache_mode_)
            window_.assign(size_t(2) * zir::kUnitSize, 0);
    } catch (...) {
        ZOVRA_FAIL(u"imagefile read init: allocatting memory failed!");
        ZOVRA_FAIL(u"imagefile read init failed!");
        return false;
    }
    free_.clear();
    ready_.clear();
    finished_ = false;
    exit_ = false;
    window_start_ = 0;
    window_count_ = 0;
    active_ = true;
    TestHooks().readahead_used = cache_mode_ ? 2 : 1;
    if (cache_mode_)
        return true;  // the reader fills the cache itself; no thread is needed
    for (size_t i = 0; i < store_.size() / zir::kUnitSize; ++i)
        free_.push_back({store_.data() + i * zir::kUnitSize, 0, 0});
    thread_ = platform::win32::Thread::Start([this]() -> DWORD {
        thread_read_func();
        return 0;
    });
    if (!thread_) {
        active_ = false;
        ZOVRA_FAIL(u"imagefile read init failed!");
        return false;
    }
    return true;
}

void ReadAhead::thread_read_func() {
    // Base volumes may lie in a folder only the task's user can open.
    std::optional<platform::kernel::Impersonation> as;
    if (const auto* who = static_cast<const platform::kernel::ClientIdentity*>(token_)) {
        as.emplace(*who);
        if (!as->Ok())
            ZOVRA_FAIL(u"thread read func: taking the task's user identity failed!");
    }
    for (const Run& r : runs_) {
        for (uint64_t s = r.start; s < r.start + r.count;) {
            uint32_t n = uint32_t(std::min<uint64_t>(zir::kUnitSectors, r.start + r.count - s));
            Piece p;
            {
                std::unique_lock<std::mutex> lock(lock_);
                while (free_.empty() && !exit_ && !rep_.Halted())
                    event_.wait_for(lock, std::chrono::milliseconds(50));
                if (exit_ || rep_.Halted()) {
                    finished_ = true;
                    event_.notify_all();
                    return;
                }
                p = free_.front();
                free_.pop_front();
            }
            if (base_->ops->read_sectors(base_, s, n, p.data) != int64_t(n)) {
                ZOVRA_FAIL(u"thread read func: read image disk failed");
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

bool ReadAhead::Read(uint64_t sector, uint32_t count, uint8_t* out) {
    if (cache_mode_)
        return read_into_cache(sector, count) && cache_read(sector, count, out);
    return thread_read(sector, count, out);
}

// thread_read
bool ReadAhead::thread_read(uint64_t sector, uint32_t count, uint8_t* out) {
    if (count > zir::kUnitSectors) {
        ZOVRA_FAIL(W8("thread read: lCount=" + std::to_string(count) + " failed!"));
        return false;
    }
    if (sector < window_start_) {
        ZOVRA_FAIL(u"thread read: llBegin < s_read_data.one_start!");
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
            while (ready_.empty() && !finished_ && !rep_.Halted())
                event_.wait_for(lock, std::chrono::milliseconds(50));
            if (ready_.empty()) {
                ZOVRA_FAIL(u"thread read: no more data of the base image!");
                return false;
            }
            p = ready_.front();
            ready_.pop_front();
        }
        // An empty window continues at the request, a filled one where it ends.
        const bool follows = p.start == window_start_ + window_count_;
        const bool room = window_count_ + p.count <= 2 * zir::kUnitSectors;
        const bool fits = follows && room;
        if (fits) {
            std::memcpy(window_.data() + window_count_ * 512, p.data, size_t(p.count) * 512);
            window_count_ += p.count;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            free_.push_back(p);
            event_.notify_all();
        }
        if (!follows) {
            ZOVRA_FAIL(u"thread read: (s_read_data.one_start+s_read_data.one_size) != curr_list->start!");
            return false;
        }
        if (!room) {
            ZOVRA_FAIL(u"thread read: s_read_data.one_size > COMPRESS_UNIT_SECTORS*2!");
            return false;
        }
    }
    std::memcpy(out, window_.data() + (sector - window_start_) * 512, size_t(count) * 512);
    return true;
}

// read_into_cache: when the request reaches past the cached pieces, the part of the last piece from
// the request on moves to the front and further runs are read behind it until the cache is full.
bool ReadAhead::read_into_cache(uint64_t sector, uint32_t count) {
    if (!pieces_.empty() && pieces_.back().start + pieces_.back().count >= sector + count)
        return true;
    const uint64_t capacity = store_.size() / 512;
    uint64_t used = 0;
    std::vector<Piece> kept;
    if (!pieces_.empty()) {
        Piece last = pieces_.back();
        if (sector >= last.start && sector < last.start + last.count) {
            uint64_t skip = sector - last.start;
            uint32_t keep = uint32_t(last.count - skip);
            std::memmove(store_.data(), last.data + skip * 512, size_t(keep) * 512);
            kept.push_back({store_.data(), sector, keep});
            used = keep;
        }
    }
    pieces_ = std::move(kept);
    while (used < capacity && run_index_ < runs_.size()) {
        Run& r = runs_[run_index_];
        if (r.count == 0) {
            ++run_index_;
            continue;
        }
        uint32_t n = uint32_t(std::min<uint64_t>(r.count, capacity - used));
        uint8_t* at = store_.data() + used * 512;
        if (base_->ops->read_sectors(base_, r.start, n, at) != int64_t(n)) {
            ZOVRA_FAIL(u"read into cache: read image disk failed");
            return false;
        }
        // A piece that continues the previous one joins it: a request may span both.
        if (!pieces_.empty() && pieces_.back().start + pieces_.back().count == r.start)
            pieces_.back().count += n;
        else
            pieces_.push_back({at, r.start, n});
        used += n;
        r.start += n;
        r.count -= n;
        if (r.count == 0)
            ++run_index_;
    }
    return true;
}

// cache_read
bool ReadAhead::cache_read(uint64_t sector, uint32_t count, uint8_t* out) {
    if (count > zir::kUnitSectors) {
        ZOVRA_FAIL(u"cache read: lCount > COMPRESS_UNIT_SECTORS!");
        return false;
    }
    for (const Piece& p : pieces_) {
        if (sector < p.start || sector >= p.start + p.count)
            continue;
        if (count > p.start + p.count - sector) {
            ZOVRA_FAIL(u"cache read: lCount > (pimg_run->value.Begin+pimg_run->value.Number-llBegin)");
            return false;
        }
        std::memcpy(out, p.data + (sector - p.start) * 512, size_t(count) * 512);
        return true;
    }
    ZOVRA_FAIL(u"cache read failed!");
    return false;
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
    pieces_.clear();
    store_.clear();
    store_.shrink_to_fit();
    window_.clear();
}

}  // namespace zovbak
