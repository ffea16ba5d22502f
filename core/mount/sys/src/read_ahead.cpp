#include "read_ahead.h"

#include "dummy_image.h"

#include "zov_reader_config.h"
#include "image_reader.h"

#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace zovmount {

namespace {

// One worker's own copy of the mounted partition. Its reports stay on its thread: the driver's
// first error belongs to the reads the caller made.
class Copy {
public:
    explicit Copy(const ReadAheadSource& src) : src_(src) {}
    ~Copy() {
        if (part_)
            reader::zov_stop_read_part(part_);
        reader::unload_image(&storage_);
    }
    bool Read(uint64_t offset, uint32_t length, uint8_t* out) {
        if (!loaded_) {
            loaded_ = true;
            part_ = Load();
        }
        return part_ && reader::image_part_pos_read(part_, offset, length, out) == int64_t(length);
    }

private:
    zovimg::IMAGE_PART* Load() {
        reader::ResetStorage(&storage_, src_.folder, src_.base);
        if (reader::load_specified_range_snaps(&storage_, src_.folder.c_str(), src_.base.c_str(),
                                               src_.first_vol, src_.last_vol) != 0 ||
            storage_.snaps.empty())
            return nullptr;
        storage_.chain_index = 0;
        storage_.snap = storage_.snaps.front().get();
        if (reader::load_image_init(&storage_) != 0)
            return nullptr;
        zovimg::SNAP_DATA* snap =
            reader::find_last_snap(&storage_, 0, src_.inner_seq, int64_t(src_.snap_time), nullptr);
        if (!snap || src_.signature == 0)
            return nullptr;
        zovimg::IMAGE_PART* part = reader::get_part_from_signature(snap->FirstDisk(), src_.signature);
        // The set may have changed since the mount: a copy of another length is not the mount's.
        if (!part || part->length * 512 != src_.bytes || reader::zov_start_read_part(part) != 0)
            return nullptr;
        return part;
    }

    const ReadAheadSource& src_;
    zovimg::_STORAGE_DATA_ storage_;
    zovimg::IMAGE_PART* part_ = nullptr;
    bool loaded_ = false;
};

}  // namespace

ReadAhead::ReadAhead(unsigned workers, unsigned window) : workers_(workers), window_(window) {}

ReadAhead::~ReadAhead() {
    Stop();
}

uint32_t ReadAhead::ChunkLength(uint64_t index) const {
    const uint64_t at = index * kChunk;
    return at >= src_.bytes ? 0 : uint32_t(std::min<uint64_t>(kChunk, src_.bytes - at));
}

void ReadAhead::Start(const ReadAheadSource& src) {
    Stop();
    if (workers_ == 0 || src.bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(m_);
    src_ = src;
    running_ = true;
    last_ = UINT64_MAX;
    ahead_ = 1;
    for (unsigned i = 0; i < workers_; ++i)
        threads_.push_back(platform::kernel::PsCreateSystemThread([this] { Worker(); }));
}

void ReadAhead::Stop() {
    std::vector<platform::win32::Thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!running_)
            return;
        stopping_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    done_.notify_all();
    for (auto& t : threads) t.Wait();
    std::lock_guard<std::mutex> lock(m_);
    chunks_.clear();
    queue_.clear();
    queue_head_ = 0;
    running_ = false;
    stopping_ = false;
}

void ReadAhead::Worker() {
    drv::QuietReports quiet;
    std::unique_ptr<Copy> copy;
    {
        std::lock_guard<std::mutex> lock(m_);
        copy = std::make_unique<Copy>(src_);  // src_ does not change until every worker has ended
    }
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || queue_head_ < queue_.size(); });
        if (stopping_)
            break;
        const uint64_t index = queue_[queue_head_++];
        if (queue_head_ == queue_.size()) {
            queue_.clear();
            queue_head_ = 0;
        }
        auto it = chunks_.find(index);
        if (it == chunks_.end() || it->second.state != State::Queued)
            continue;
        it->second.state = State::Busy;
        const uint32_t length = it->second.length;
        lock.unlock();
        auto data = std::make_shared<std::vector<uint8_t>>(length);
        const bool ok = copy->Read(index * kChunk, length, data->data());
        lock.lock();
        // Only Stop removes a busy chunk, and it waits for this worker first.
        it = chunks_.find(index);
        if (it != chunks_.end()) {
            it->second.state = ok ? State::Ready : State::Failed;
            if (ok)
                it->second.data = std::move(data);
        }
        ++(ok ? counts_.fetched : counts_.failed);
        done_.notify_all();
    }
    lock.unlock();
    copy.reset();
}

void ReadAhead::Note(uint64_t offset, uint32_t length) {
    if (length == 0)
        return;
    const uint64_t first = offset / kChunk, last = (offset + length - 1) / kChunk;
    std::lock_guard<std::mutex> lock(m_);
    if (!running_ || stopping_)
        return;
    // In order: the read starts near where the latest one ended (the kernel sends a few at once), or
    // in a chunk read ahead for the stream. A large read elsewhere starts a stream at once (the kernel's
    // own read-ahead of a file sent it); a small one is a file system's table and starts nothing.
    const bool near = last_ != UINT64_MAX && first + 1 >= last_ && first <= last_ + 2;
    auto have = chunks_.find(first);
    if (!near && length < kStreamStart && (have == chunks_.end() || have->second.table)) {
        // Its neighbours are read soon after, and a table is read again and again between the reads of
        // files: its chunk is fetched and kept apart from the stream's, in place of the least recently
        // used table chunk.
        if (have != chunks_.end()) {
            have->second.stamp = ++clock_;
            return;
        }
        if (!MakeTableRoom())
            return;
        Chunk ch;
        ch.length = ChunkLength(first);
        ch.stamp = ++clock_;
        ch.table = true;
        chunks_.emplace(first, std::move(ch));
        queue_.push_back(first);
        work_.notify_all();
        return;
    }
    const bool inOrder = near || (have != chunks_.end() && !have->second.table);
    // A new stream reads one chunk ahead; each step it keeps in order doubles that, up to the window,
    // so that a short file costs little beyond itself.
    if (!inOrder)
        ahead_ = 1;
    else if (last > last_ && last_ != UINT64_MAX)
        ahead_ = std::min<unsigned>(ahead_ * 2, window_);
    last_ = inOrder ? std::max(last_, last) : last;
    // What lies behind the stream is not read again soon, and what lies past its window was left by an
    // earlier stream. Table chunks stay.
    size_t streamChunks = 0;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
        const bool keep = it->second.table || it->second.state == State::Busy ||
                          (it->first + 1 >= first && it->first <= last + window_);
        if (keep && !it->second.table)
            ++streamChunks;
        it = keep ? std::next(it) : chunks_.erase(it);
    }
    bool queued = false;
    for (uint64_t c = last; c <= last + ahead_; ++c) {
        const uint32_t n = ChunkLength(c);
        if (n == 0)
            break;
        if (chunks_.count(c))
            continue;
        if (streamChunks >= window_ + 4u)
            break;
        ++streamChunks;
        Chunk ch;
        ch.length = n;
        ch.stamp = ++clock_;
        chunks_.emplace(c, std::move(ch));
        queue_.push_back(c);
        queued = true;
    }
    if (queued)
        work_.notify_all();
}

bool ReadAhead::MakeTableRoom() {
    unsigned tables = 0;
    auto victim = chunks_.end();
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
        if (!it->second.table)
            continue;
        ++tables;
        if (it->second.state != State::Busy &&
            (victim == chunks_.end() || it->second.stamp < victim->second.stamp))
            victim = it;
    }
    if (tables < kTableChunks)
        return true;
    if (victim == chunks_.end())
        return false;
    chunks_.erase(victim);
    return true;
}

bool ReadAhead::Take(uint64_t offset, uint32_t length, uint8_t* out) {
    if (length == 0)
        return false;
    const uint64_t first = offset / kChunk, last = (offset + length - 1) / kChunk;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> parts;
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!running_)
            return false;
        for (uint64_t c = first; c <= last; ++c) {
            auto it = chunks_.find(c);
            if (it == chunks_.end() || it->second.state == State::Queued || it->second.state == State::Failed)
                return false;
        }
        done_.wait(lock, [&] {
            if (stopping_)
                return true;
            for (uint64_t c = first; c <= last; ++c) {
                auto it = chunks_.find(c);
                if (it == chunks_.end() || it->second.state == State::Busy)
                    return it == chunks_.end();
            }
            return true;
        });
        if (stopping_)
            return false;
        for (uint64_t c = first; c <= last; ++c) {
            auto it = chunks_.find(c);
            if (it == chunks_.end() || it->second.state != State::Ready)
                return false;
            parts.push_back(it->second.data);
        }
        for (uint64_t c = first; c <= last; ++c) {
            auto it = chunks_.find(c);
            const uint64_t lo = std::max(offset, c * kChunk),
                           hi = std::min(offset + length, (c + 1) * kChunk);
            it->second.taken += hi - lo;
            it->second.stamp = ++clock_;
            if (it->second.taken >= it->second.length && !it->second.table)
                chunks_.erase(it);
        }
        ++counts_.hits;
    }
    for (uint64_t c = first; c <= last; ++c) {
        const uint64_t lo = std::max(offset, c * kChunk), hi = std::min(offset + length, (c + 1) * kChunk);
        std::memcpy(out + (lo - offset), parts[c - first]->data() + (lo - c * kChunk), hi - lo);
    }
    return true;
}

ReadAhead::Counts ReadAhead::Stats() {
    std::lock_guard<std::mutex> lock(m_);
    return counts_;
}

}  // namespace zovmount
