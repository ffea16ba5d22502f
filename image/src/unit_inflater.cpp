// The threads that inflate units ahead of the reader (see UNIT_INFLATER), and the export that gives
// the loaded storage its number of them.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "unit_codec.h"
#include "zovimg/zovimg.h"

#include "platform/win32/sync.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Inflates compressed units on worker threads before the reader asks for them. The reader hands a
// unit over with Submit and fetches it with Take, which waits if the unit isn't finished; a worker
// moves it from queued through working to good or bad. One mutex guards the list, the spare units
// and the states, while copying and inflating run outside it. Submit, Take and Clear expect a
// single calling thread. libzovimg_set_inflate_threads creates, replaces or removes a storage's
// inflater.
class UnitInflater final : public zovimg::UNIT_INFLATER {
public:
    // Every worker keeps `kPerThread` units ahead.
    static constexpr size_t kPerThread = 4;

    // The depth follows the number of threads asked for: 3 threads give 12 units. A thread that
    // fails to start is left out, and Ok fails only if none started.
    explicit UnitInflater(int threads) : threads_(threads), depth_(size_t(threads) * kPerThread) {
        for (int i = 0; i < threads; ++i) {
            auto t = platform::win32::Thread::Start([this]() -> DWORD {
                Work();
                return 0;
            });
            if (t)
                workers_.push_back(std::move(t));
        }
    }
    ~UnitInflater() override {
        {
            // Setting the flag under the lock means a worker can't miss it between its test and
            // its sleep. Workers leave without inflating what is still queued.
            std::lock_guard<std::mutex> lock(lock_);
            exit_ = true;
        }
        queued_.notify_all();
        for (auto& t : workers_) t.Wait();
    }
    bool Ok() const { return !workers_.empty(); }

    int Threads() const override { return threads_; }
    size_t Depth() const override { return depth_; }

    bool Holds(const zovimg::UNIT_KEY& key) override {
        std::lock_guard<std::mutex> lock(lock_);
        return Find(key) != units_.end();
    }

    bool Submit(const zovimg::UNIT_KEY& key, const uint8_t* zlib, uint32_t len, bool check,
                uint32_t crc) override {
        std::unique_lock<std::mutex> lock(lock_);
        // A full list or a key already held is refused at once, not waited for.
        if (exit_ || units_.size() >= depth_ || Find(key) != units_.end())
            return false;
        std::shared_ptr<Unit> u;
        if (!spare_.empty()) {
            u = std::move(spare_.back());
            spare_.pop_back();
        } else {
            u = std::make_shared<Unit>();
        }
        // The unit isn't in the list yet, so no worker can see it while its bytes are copied
        // without the lock. The copy also lets the caller reuse its buffer on return.
        lock.unlock();
        u->key = key;
        u->zlib.assign(zlib, zlib + len);
        u->out.resize(zir::kUnitSize);
        u->check = check;
        u->crc = crc;
        u->state = State::kQueued;
        lock.lock();
        units_.push_back(u);
        queued_.notify_one();
        return true;
    }

    bool Take(const zovimg::UNIT_KEY& key, std::vector<uint8_t>& out) override {
        std::unique_lock<std::mutex> lock(lock_);
        auto it = Find(key);
        if (it == units_.end())
            return false;
        // This reference keeps the unit alive while the wait releases the lock; the key is looked
        // up afresh afterwards, not through the old iterator.
        std::shared_ptr<Unit> u = *it;
        done_.wait(lock, [&] { return u->state != State::kQueued && u->state != State::kWorking; });
        units_.erase(Find(key));
        // What lies behind the unit in its own member's stream was passed over by the read.
        for (auto i = units_.begin(); i != units_.end();) {
            const auto& k = (*i)->key;
            // Taking unit 7 recycles finished units 5 and 6 of the same owner and chain; unit 8
            // stays, and so does a 6 that a worker still has.
            if (k.owner == key.owner && k.chain == key.chain && k.unit < key.unit &&
                (*i)->state == State::kGood)
                i = Recycle(i);
            else
                ++i;
        }
        // The buffers are swapped, not copied, so the caller's must already have the unit's full
        // size; it then returns to spare_ for reuse. A bad unit gives false, like a missing one.
        const bool good = u->state == State::kGood && out.size() == u->out.size();
        if (good)
            u->out.swap(out);
        spare_.push_back(std::move(u));
        return good;
    }

    // A unit being inflated stays its worker's until it is done; it is then simply dropped.
    void Clear() override {
        std::lock_guard<std::mutex> lock(lock_);
        units_.clear();
    }

private:
    enum class State { kQueued, kWorking, kGood, kBad };
    struct Unit {
        zovimg::UNIT_KEY key;
        std::vector<uint8_t> zlib, out;
        bool check = false;
        uint32_t crc = 0;
        State state = State::kQueued;
    };
    using List = std::deque<std::shared_ptr<Unit>>;

    List::iterator Find(const zovimg::UNIT_KEY& key) {
        return std::find_if(units_.begin(), units_.end(), [&](const auto& u) { return u->key == key; });
    }
    List::iterator Recycle(List::iterator it) {
        spare_.push_back(*it);
        return units_.erase(it);
    }

    void Work() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            std::shared_ptr<Unit> u;
            queued_.wait(lock, [&] {
                if (exit_)
                    return true;
                // The scan starts at the front, so the unit handed over first is inflated first.
                for (auto& x : units_)
                    if (x->state == State::kQueued) {
                        u = x;
                        return true;
                    }
                return false;
            });
            if (exit_)
                return;
            // Marked under the lock so that no other worker picks it too. The shared pointer keeps
            // the unit alive if Clear drops it from the list meanwhile.
            u->state = State::kWorking;
            lock.unlock();
            bool good = zir::InflateUnit(zir::ThreadDecompressor(), u->zlib.data(), u->zlib.size(),
                                         u->out.data()) == Z_OK;
            if (good && u->check)
                good = uint32_t(crc32(0, u->out.data(), zir::kUnitSize)) == u->crc;
            lock.lock();
            u->state = good ? State::kGood : State::kBad;
            done_.notify_all();
        }
    }

    const int threads_;
    const size_t depth_;
    std::mutex lock_;
    std::condition_variable queued_, done_;
    List units_;  // in the order they were handed over
    std::vector<std::shared_ptr<Unit>> spare_;
    bool exit_ = false;
    std::vector<platform::win32::Thread> workers_;
};

}  // namespace

ZOVIMG_API int libzovimg_set_inflate_threads(_STORAGE_DATA_* s, int threads) {
    if (!s)
        return -1;
    try {
        // Counts outside the range are pulled in: 0 becomes 1 and 9 becomes 4. At 1 the inflater
        // and its read-ahead buffer are released.
        threads = std::clamp(threads, 1, 4);
        if (threads == 1) {
            s->inflater.reset();
            s->ahead_buf.clear();
            s->ahead_buf.shrink_to_fit();
            return 0;
        }
        if (s->inflater && s->inflater->Threads() == threads)
            return 0;
        // The old workers are joined before new ones start. If no new one starts, the storage is
        // left without an inflater.
        s->inflater.reset();
        auto inflater = std::make_unique<UnitInflater>(threads);
        if (!inflater->Ok())
            return -1;
        s->ahead_buf.assign(zir::kMaxFrame, 0);
        s->inflater = std::move(inflater);
        return 0;
    } catch (...) {
        s->inflater.reset();
        return -1;
    }
}
