// The backup pipeline: one reader fills units, one to four compressors compress them, and the job
// thread writes them in unit order. Packages move free -> filled -> compressed -> free through three
// lists; every wait is on a condition variable with a predicate, and the counters it tests change
// under the same list lock, so no wake-up is lost.
#include "pipeline.h"

#include "seams.h"
#include "sibling.h"

#include "platform/kernel/kernel.h"
#include "platform/win32/sync.h"
#include "zovpub/crc32.h"
#include "zovpub/util.h"

#include "unit_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <optional>

namespace zovbak {
namespace {

// Stop and error flags are set from outside any list lock; waits look again at this interval.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Merges only with the last run, so it relies on sectors arriving in ascending order: 100, 101 and
// 102 added one by one become a single run of three. For a partition with a base, backup_one_part
// writes this list as its run table.
void AppendStored(std::vector<Run>& stored, uint64_t start, uint64_t count) {
    if (!stored.empty() && stored.back().start + stored.back().count == start)
        stored.back().count += count;
    else
        stored.push_back({start, count, kRunStored});
}

// Level 0 as a zlib stream of stored blocks, written directly: no deflate state (about 256 KiB per
// compressor) and no copying through it.
int StoreUnit(uint8_t* out, uLongf* out_len, const uint8_t* unit) {
    // The length field of a stored block has 16 bits, so a block holds at most 65535 bytes.
    constexpr uint32_t kBlock = 0xFFFF;
    // Rounds up: a unit of 131072 bytes, for instance, would need three blocks, the last one
    // holding 2 bytes.
    const uint32_t blocks = (zir::kUnitSize + kBlock - 1) / kBlock;
    // The room needed is 2 header bytes, the data, 5 bytes of header per block and 4 of checksum.
    // It is tested before the first byte is written, so the loop needs no bounds checks.
    if (*out_len < 2 + zir::kUnitSize + blocks * 5 + 4)
        return Z_BUF_ERROR;
    uint8_t* o = out;
    *o++ = 0x78;  // deflate, 32 KiB window
    *o++ = 0x01;  // fastest; header check bits make 0x7801 a multiple of 31
    for (uint32_t at = 0; at < zir::kUnitSize; at += kBlock) {
        uint32_t n = std::min(kBlock, zir::kUnitSize - at);
        *o++ = at + n == zir::kUnitSize ? 1 : 0;  // BFINAL on the last, BTYPE 00 (stored)
        *o++ = uint8_t(n);
        *o++ = uint8_t(n >> 8);
        *o++ = uint8_t(~n);
        *o++ = uint8_t(~n >> 8);
        std::memcpy(o, unit + at, n);
        o += n;
    }
    // The checksum covers the plain unit, not the blocks, and goes out high byte first, unlike the
    // block lengths.
    uint32_t a = uint32_t(adler32(adler32(0, nullptr, 0), unit, zir::kUnitSize));
    *o++ = uint8_t(a >> 24);
    *o++ = uint8_t(a >> 16);
    *o++ = uint8_t(a >> 8);
    *o++ = uint8_t(a);
    *out_len = uLongf(o - out);
    return Z_OK;
}

// The unit's CRC-32 through zlib's: the same values as the core's table at the standard polynomial,
// which the format fixes (every reader checks it with zlib), several times faster on the reader.
uint32_t UnitCrc(const uint8_t* unit) {
    // Covers the whole unit, including the zeros that fill up a short one.
    return uint32_t(crc32(crc32(0, nullptr, 0), unit, zir::kUnitSize));
}

}  // namespace

// The unit and its compressed form once per process, for a unit the check could not confirm.
void Pipeline::WriteCompressDebugInfo(const uint8_t* unit, const uint8_t* z, uint32_t zlen,
                                      uint32_t unit_no) {
    static std::atomic<int> written{0};
    if (written.load())
        return;
    std::string dir = ZovProgramFolder() + "Dump";
    ::mkdir(dir.c_str(), 0700);
    std::string path = dir + "/debug_compress.txt";
    // The file holds raw partition data, so it is created for its owner only, and a symbolic link
    // at that name makes the open fail.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZOVBAK_FAIL(rep_, u"write compress debug info: creating compress debug file failed!");
        return;
    }
    std::string text;
    auto dump = [&](const char* title, const char* none, const uint8_t* p, uint32_t n) {
        if (!p) {
            text += none;
            text += "\r\n";
            return;
        }
        text += title;
        text += "\r\n";
        char cell[16];
        for (uint32_t i = 0; i < n; ++i) {
            std::snprintf(cell, sizeof cell, " 0x%02x,", p[i]);
            text += cell;
            // A tab splits each row of 16 bytes into two halves of eight.
            if (i % 16 == 7)
                text += "\t";
            if (i % 16 == 15)
                text += "\r\n";
        }
        text += "\r\n";
    };
    dump("original data is following:", "original data is null!", unit, zir::kUnitSize);
    text += "\r\n\r\n\r\n";
    dump("compresssion data is following:", "compresssion data is null!", z, zlen);
    text += "unit " + std::to_string(unit_no) + "\r\n";
    // Set only once the file could be opened, so a failed open leaves the dump to a later call.
    written = 1;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ZOVBAK_FAIL(rep_, u" debug write STRUCT info: Writting file failed!");
    ::close(fd);
}

// Allocates all that Run needs. It may be called again, as it releases the earlier buffers first,
// and any failed allocation ends in an empty pipeline and false.
bool Pipeline::Init() {
    Release();
    o_.packages = std::max(o_.packages, 1);
    o_.compressors = std::clamp(o_.compressors, 1, 4);
    try {
        // Three packages for each one that Run prefills: a setting of 4 gives 12. A
        // single-threaded job cycles through one.
        size_t count = o_.single ? 1 : size_t(o_.packages) * 3;
        // The lists hold pointers to these elements, so the vector must not be resized while
        // packages are in use.
        descs_.assign(count, Package{});
        if (o_.debug) {
            for (size_t i = 0; i < count; ++i) {
                debug_bufs_.emplace_back(new uint8_t[zir::kMaxWrittenFrame]);
                descs_[i].buff = debug_bufs_.back().get();
            }
        } else {
            pool_.assign(count * zir::kMaxWrittenFrame, 0);
            // Each package owns a fixed slice of the pool, large enough for a finished frame,
            // because the frame later replaces the plain unit in the same buffer.
            for (size_t i = 0; i < count; ++i) descs_[i].buff = pool_.data() + i * zir::kMaxWrittenFrame;
        }
        // One pair is enough because units are filled by one thread at a time: the job thread
        // before the reader starts, then the reader.
        base_buf_.assign(zir::kUnitSize, 0);
        disk_buf_.assign(zir::kUnitSize, 0);
        // One compressor per compressing thread, kept for the job; level 0 writes stored blocks itself.
        if (o_.level > 0) {
            for (int i = 0; i < (o_.single ? 1 : o_.compressors); ++i) {
                deflaters_.push_back(zir::NewUnitCompressor(o_.level));
                if (!deflaters_.back())
                    throw std::bad_alloc();
            }
        }
        auto& peak = TestHooks().peak_pool_bytes;
        peak = std::max<uint64_t>(peak.load(), count * zir::kMaxWrittenFrame);
    } catch (...) {
        Release();
        return false;
    }
    return true;
}

// The lists go together with the packages they point to. It must not run while threads of Run are
// still working.
void Pipeline::Release() {
    pool_.clear();
    pool_.shrink_to_fit();
    descs_.clear();
    debug_bufs_.clear();
    base_buf_.clear();
    disk_buf_.clear();
    deflaters_.clear();
    read_list_.items.clear();
    compress_list_.items.clear();
    write_list_.items.clear();
}

// Takes each list's lock before notifying, so a waiter between its test and its sleep is not
// missed. The caller must hold none of these locks, since the mutexes are not recursive.
void Pipeline::WakeAll() {
    for (PackageList* l : {&read_list_, &compress_list_, &write_list_}) {
        std::lock_guard<std::mutex> lock(l->lock);
        l->event.notify_all();
    }
}

// Fails without a base and on a short read; the read-ahead is used whenever it is active.
bool Pipeline::ReadBase(uint64_t sector, uint32_t count, uint8_t* out) {
    IMAGE_PART* base = work_->base;
    if (!base)
        return false;
    if (ahead_ && ahead_->Active())
        return ahead_->Read(sector, count, out);
    return base->ops->read_sectors(base, sector, count, out) == int64_t(count);
}

// Fills one unit from the partition's runs. It consumes them in place, moving each run's start and
// count and the run index, so the next call resumes where this one stopped. False means a failed
// read or an invalid run, not a stop.
bool Pipeline::read_handle_func(Package* p) {
    PartWork& w = *work_;
    THREAD_GUI_DATA* g = rep_.gui();
    uint8_t* unit = p->buff;
    // Units are numbered in the order they are filled, without gaps, which is what the writer's
    // ordering rests on.
    p->unit = next_fill_unit_++;
    uint32_t filled = 0;
    bool ok = true;
    while (ok && filled < zir::kUnitSectors) {
        while (w.run_index < w.runs.size() &&
               (w.runs[w.run_index].count == 0 || w.runs[w.run_index].type == kRunBaseOnly))
            ++w.run_index;
        // The end is seen only when another run is wanted. If the last run exactly fills a unit,
        // one more unit of zeros follows as the last, and a partition without runs still yields
        // one such unit.
        if (w.run_index >= w.runs.size()) {
            last_unit_ = true;
            break;
        }
        if (g->stop.load())
            break;  // the rest of the unit stays zero, without an error
        zovbak::Run& r = w.runs[w.run_index];
        uint64_t passed = 0;
        if (r.type == kRunRead) {
            // Takes what fits: with room for 100 sectors and a run of 30, it reads 30 and the loop
            // moves on to the next run.
            uint32_t n = uint32_t(std::min<uint64_t>(r.count, zir::kUnitSectors - filled));
            uint8_t* at = unit + size_t(filled) * 512;
            bool read;
            if (w.sibling)
                read = Sibling()->ReadSectors(w.part->head.sibling_disk, w.part->start + r.start, n, at);
            else
                read = w.part->ops->read_sectors(w.part, r.start, n, at) == int64_t(n);
            if (!read) {
                ZOVBAK_FAIL(rep_, u"read partition failed!");
                ok = false;
                break;
            }
            AppendStored(w.stored, r.start, n);
            r.start += n;
            r.count -= n;
            filled += n;
            passed = n;
        } else if (r.type == kRunCompare) {
            // Reads up to a full unit even if less room is left, because how many sectors differ
            // is not known beforehand.
            uint32_t n = uint32_t(std::min<uint64_t>(r.count, zir::kUnitSectors));
            if (!ReadBase(r.start, n, base_buf_.data())) {
                ZOVBAK_FAIL(rep_, u"read base image failed!");
                ok = false;
                break;
            }
            if (w.part->ops->read_sectors(w.part, r.start, n, disk_buf_.data()) != int64_t(n)) {
                ZOVBAK_FAIL(rep_, u"read partition failed!");
                ok = false;
                break;
            }
            // Sectors read but not compared are read again for the next unit.
            for (uint32_t i = 0; i < n && filled < zir::kUnitSectors; ++i) {
                const uint8_t* d = disk_buf_.data() + size_t(i) * 512;
                // Only differing sectors enter the unit. With room for two, and sectors 0, 3 and 5
                // of the batch differing, 0 and 3 are stored, the loop ends, and the run has moved
                // on by four.
                if (std::memcmp(d, base_buf_.data() + size_t(i) * 512, 512) != 0) {
                    std::memcpy(unit + size_t(filled) * 512, d, 512);
                    AppendStored(w.stored, r.start, 1);
                    ++filled;
                }
                ++r.start;
                --r.count;
                // Equal sectors count as progress too, although they are not stored.
                ++passed;
            }
        } else {
            ZOVBAK_FAIL(rep_, u"invalid run type!");
            ok = false;
            break;
        }
        if (r.count == 0)
            ++w.run_index;
        // Progress is reported in steps of more than 256 sectors; backup_one_part reports the
        // remainder after the run.
        w.progress += passed;
        if (w.progress > 256) {
            g->ops->sub_progress_update(g, INT(w.progress));
            w.progress = 0;
        }
    }
    // The buffer may still hold the frame of an earlier unit, so the tail has to be cleared before
    // the checksum is taken.
    if (filled < zir::kUnitSectors)
        std::memset(unit + size_t(filled) * 512, 0, size_t(zir::kUnitSectors - filled) * 512);
    if (!ok) {
        std::memset(unit, 0, zir::kUnitSize);
        WakeAll();
    }
    // write_thread compares this number with its own count to find out whether all units were
    // written.
    if (last_unit_)
        last_unit_no_ = p->unit;
    // Duplicates of the unit number, buffer and package address, which compress_handle_func
    // compares before it touches the data.
    p->chk_unit = p->unit;
    p->crc32 = UnitCrc(unit);
    p->chk_buff_p = p->buff;
    p->chk_pkg_p = p;
    return ok;
}

// Turns the plain unit in the package into a finished frame in the same buffer. The three vectors
// are the calling thread's scratch space, and worker picks its own compressor. In debug mode the
// result is decompressed and compared before it is accepted.
bool Pipeline::compress_handle_func(Package* p, std::vector<uint8_t>& copy, std::vector<uint8_t>& out,
                                    std::vector<uint8_t>& check, int worker) {
    if (p->unit != p->chk_unit || p->buff != p->chk_buff_p || p->chk_pkg_p != p) {
        ZOVBAK_FAIL(rep_, u"walk->unit != walk->chk_unit, WHY!");
        WakeAll();
        return false;
    }
    // The frame is built over p->buff at the end, so compression and checks work from this copy.
    std::memcpy(copy.data(), p->buff, zir::kUnitSize);
    // Stays 0 unless debug mode is on, because only a checked stream gets this second checksum.
    uint32_t crc2 = 0;
    uLongf zlen = 0;
    for (int attempt = 1;; ++attempt) {
        // Must be set anew for each attempt: StoreUnit reads it as the room available and returns
        // the length used in it.
        zlen = zir::kMaxZlibStream;
        int rc = Z_OK;
        if (o_.level == 0) {
            rc = StoreUnit(out.data(), &zlen, copy.data());
        } else {
            zlen = uLongf(zir::DeflateBuffer(deflaters_[size_t(worker)].get(), copy.data(), zir::kUnitSize,
                                             out.data(), zir::kMaxZlibStream));
            // A unit that does not shrink within the frame's room is kept in stored blocks.
            if (zlen == 0) {
                // The failed compression left 0 here, which StoreUnit would take for no room at
                // all.
                zlen = zir::kMaxZlibStream;
                rc = StoreUnit(out.data(), &zlen, copy.data());
            }
        }
        if (rc != Z_OK) {
            ZOVBAK_FAIL(rep_, W8("compress2 error: " + std::to_string(rc)));
            WakeAll();
            return false;
        }
        if (!o_.debug)
            break;
        // Compares with the checksum taken at filling time, so a unit changed in between is caught
        // before it is compressed.
        if (UnitCrc(copy.data()) != p->crc32) {
            ZOVBAK_FAIL(rep_, u"walk->crc32 error, WHY!");
            WakeAll();
            return false;
        }
        if (o_.corrupt_compression)
            out[zlen / 2] ^= 0x55;
        // Decompress and compare; after 11 failed tries the user may retry. Any answer but Retry
        // counts as Cancel (a holder without a window answers OK).
        bool good = false;
        std::string what;
        uLongf back = 0;
        int rc2 = Z_OK;
        // The counter is not reset by a Retry answer: the first 11 failures lead to one question,
        // and after that each further failure asks again. All these tries decompress the same
        // stream; compressing again is left to the outer loop.
        for (int tries = 1;; ++tries) {
            size_t got = 0;
            rc2 = zir::InflateBuffer(zir::ThreadDecompressor(), out.data(), zlen, check.data(), check.size(),
                                     &got);
            back = uLongf(got);
            good = rc2 == Z_OK && back == zir::kUnitSize &&
                   std::memcmp(check.data(), copy.data(), zir::kUnitSize) == 0;
            if (good)
                break;
            if (tries < 11)
                continue;
            what = rc2 == Z_OK ? "data is inconsistent after uncompression(" + std::to_string(zlen) + "-" +
                                     std::to_string(back) + ")."
                               : "Uncompression error=" + std::to_string(rc2) + ".";
            WString text =
                W8(".\\backup.cpp(" + std::to_string(__LINE__) + ")-compress_handle_func: " + what);
            THREAD_GUI_DATA* g = rep_.gui();
            DWORD answer = g && g->ops
                               ? ZovThrowDlg(g, ZOV_DLG_ERROR, ZOV_OPTIONS_RETRYCANCEL, u"%s", text.c_str())
                               : ZOV_ANSWER_CANCEL;
            if (answer != ZOV_ANSWER_RETRY)
                break;
        }
        if (good) {
            crc2 = libzovpub_crc32_calc(out.data(), zlen);
            break;
        }
        WriteCompressDebugInfo(copy.data(), out.data(), uint32_t(zlen), p->unit);
        // After the fifth compression that cannot be confirmed, the unit is given up and the
        // backup fails.
        if (attempt >= 5) {
            ZOVBAK_FAIL(rep_,
                        W8(what.empty() ? std::string("data is inconsistent after uncompression.") : what));
            WakeAll();
            return false;
        }
        ZOVBAK_WARN(rep_, rc2 == Z_OK ? u"  Validation Error: Try to compress again!"
                                      : u"  Uncompression Error: Try to compress again!");
    }
    // The frame adds 16 bytes to the stream. For a stream of 1000 bytes the end mark is at 1004,
    // the unit's checksum at 1008, the stream's at 1012, and the length is 1016.
    uint8_t* f = p->buff;
    zir::Put32(f, zir::kFrameStart);
    std::memcpy(f + 4, out.data(), zlen);
    zir::Put32(f + 4 + zlen, zir::kFrameEnd);
    zir::Put32(f + 8 + zlen, p->crc32);
    zir::Put32(f + 12 + zlen, crc2);
    p->length = uint32_t(zlen) + 16;
    return true;
}

// Moves free packages through read_handle_func to the compressors until the last unit, a halt or
// the writer's end. On leaving, it makes sure that it has counted itself as finished exactly once.
void Pipeline::read_thread() {
    bool counted = false;
    // The base volumes may lie in a folder only the task's user can open (file identity of this
    // thread only; the job thread keeps its own).
    std::optional<platform::kernel::Impersonation> as;
    if (const auto* who = static_cast<const platform::kernel::ClientIdentity*>(o_.token)) {
        as.emplace(*who);
        if (!as->Ok())
            ZOVBAK_FAIL(rep_, u"read thread: taking the task's user identity failed!");
    }
    // The prefill in Run may already have reached the last unit; the loop is then skipped and only
    // the count below is made.
    while (!rep_.Halted() && !last_unit_) {
        std::deque<Package*> taken;
        {
            std::unique_lock<std::mutex> lock(read_list_.lock);
            if (read_list_.items.empty()) {
                if (writer_finished_)
                    break;
                read_list_.event.wait_for(lock, kPoll,
                                          [&] { return !read_list_.items.empty() || writer_finished_; });
                continue;
            }
            // Takes the whole free list at once, so the lock is not held during the disk reads.
            taken.swap(read_list_.items);
        }
        for (Package* p : taken) {
            // Packages left in the batch are simply dropped, as the next Run rebuilds the free
            // list from all packages.
            if (rep_.Halted() || last_unit_)
                break;
            {
                std::lock_guard<std::mutex> lock(state_lock_);
                // A package is 3 when free, 1 once taken for filling and 2 once taken for
                // compression. The fresh packages that Run queues must carry 3 as well, or they
                // would be discarded here.
                if (p->state != 3) {
                    ZOVBAK_WARN(rep_, W8("WARNING: package(" + std::to_string(p->unit) +
                                         ") is duplicated, discard it!"));
                    continue;
                }
                p->state = 1;
            }
            bool ok = read_handle_func(p);
            std::lock_guard<std::mutex> lock(compress_list_.lock);
            compress_list_.items.push_back(p);
            // The last package and the finished count change under one lock, so no compressor can
            // see the reader as finished while that package is still missing from the list.
            if (last_unit_ && ok) {
                ++reader_finished_;
                counted = true;
            }
            compress_list_.event.notify_all();
            if (!ok)
                break;
        }
    }
    std::lock_guard<std::mutex> lock(compress_list_.lock);
    // Covers the exits by stop, error or prefill, without which the compressors would wait for
    // more units.
    if (!counted)
        ++reader_finished_;
    compress_list_.event.notify_all();
}

void Pipeline::compress_thread(int worker) {
    // The check buffer has a size only in debug mode, the one case in which it is used.
    std::vector<uint8_t> copy(zir::kUnitSize), out(zir::kMaxZlibStream), check(o_.debug ? zir::kMaxFrame : 0);
    for (;;) {
        Package* p = nullptr;
        {
            std::unique_lock<std::mutex> lock(compress_list_.lock);
            compress_list_.event.wait_for(lock, kPoll, [&] {
                return !compress_list_.items.empty() || reader_finished_ > 0 || rep_.Halted();
            });
            // A finished reader ends the thread only when the list is empty, so queued units are
            // still compressed; a halt ends it at once.
            if (rep_.Halted() || (compress_list_.items.empty() && reader_finished_ > 0))
                break;
            if (compress_list_.items.empty())
                continue;
            p = compress_list_.items.front();
            compress_list_.items.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(state_lock_);
            if (p->state != 1) {
                ZOVBAK_WARN(
                    rep_, W8("WARNING: package(" + std::to_string(p->unit) + ") is duplicated, discard it!"));
                continue;
            }
            p->state = 2;
        }
        // The failed package reaches no further list, and the gap it leaves keeps the writer from
        // counting the partition as complete.
        if (!compress_handle_func(p, copy, out, check, worker))
            break;
        std::lock_guard<std::mutex> lock(write_list_.lock);
        auto& items = write_list_.items;
        // Compressors finish out of order, so the list is kept sorted by unit: 5 goes between 4
        // and 6. The writer then needs to look only at the front.
        auto at = items.begin();
        while (at != items.end() && (*at)->unit < p->unit) ++at;
        items.insert(at, p);
        write_list_.event.notify_all();
    }
    // Reached on each way out of the loop, since the writer waits for the count to equal the
    // number of compressors.
    std::lock_guard<std::mutex> lock(write_list_.lock);
    ++compressors_finished_;
    write_list_.event.notify_all();
}

// Called by Run on the job thread, not on a thread of its own. It writes units strictly in order,
// hands their packages back to the reader and finally checks that none is missing.
bool Pipeline::write_thread() {
    Writer& writer = *writer_;
    bool ok = true;
    for (;;) {
        std::vector<Package*> run;
        {
            std::unique_lock<std::mutex> lock(write_list_.lock);
            auto ready = [&] {
                return (!write_list_.items.empty() &&
                        write_list_.items.front()->unit == writer.next_write_unit) ||
                       compressors_finished_ >= o_.compressors || rep_.Halted();
            };
            if (!ready())
                write_list_.event.wait_for(lock, kPoll, ready);
            if (rep_.Halted())
                break;
            uint32_t expect = writer.next_write_unit;
            auto& items = write_list_.items;
            // Collects just the unbroken sequence: if unit 7 is next and 7, 8 and 10 are queued,
            // it takes 7 and 8 and leaves 10 until 9 arrives.
            while (!items.empty() && items.front()->unit == expect) {
                run.push_back(items.front());
                items.pop_front();
                ++expect;
            }
            // Compressors queue their units before they count themselves as finished, under this
            // same lock, so nothing more can arrive once all are counted.
            if (run.empty()) {
                if (compressors_finished_ >= o_.compressors)
                    break;
                continue;
            }
        }
        for (Package* p : run) {
            {
                std::lock_guard<std::mutex> lock(state_lock_);
                if (p->state != 2) {
                    ZOVBAK_WARN(rep_, W8("WARNING: package(" + std::to_string(p->unit) +
                                         ") is duplicated, discard it!"));
                    continue;
                }
                // Marked free before the write, but the reader cannot get at the buffer until the
                // package is queued below.
                p->state = 3;
            }
            if (!writer.write_handle_func(p->buff, p->length, p->unit))
                ok = false;
            std::lock_guard<std::mutex> lock(read_list_.lock);
            read_list_.items.push_back(p);
            read_list_.event.notify_all();
        }
        if (!ok || rep_.Halted())
            break;
    }
    {
        // Lets a reader that waits for free packages leave, as none will come back after this.
        std::lock_guard<std::mutex> lock(read_list_.lock);
        ++writer_finished_;
        read_list_.event.notify_all();
    }
    WakeAll();
    if (!ok || rep_.Halted())
        return false;
    // Nothing may be left unwritten: a lost package would leave a partition with missing units.
    bool complete;
    {
        std::lock_guard<std::mutex> lock(write_list_.lock);
        // Units count from 0, so a last unit of 9 requires the next one to be 10. A value of -1
        // means that the end of the runs was not reached.
        complete = write_list_.items.empty() && last_unit_no_ >= 0 &&
                   int64_t(writer.next_write_unit) == last_unit_no_ + 1;
    }
    if (!complete) {
        ZOVBAK_FAIL(rep_, W8("write thread ended before the partition's last unit, next_write_unit=" +
                             std::to_string(writer.next_write_unit)));
        return false;
    }
    return true;
}

// Processes one partition and needs a successful Init before it. The threads use the three
// arguments through member pointers, so all of them are waited for before the threaded path
// returns.
bool Pipeline::Run(PartWork& w, Writer& writer, ReadAhead& ahead) {
    work_ = &w;
    writer_ = &writer;
    ahead_ = &ahead;
    // The fill counter and the writer's next unit must both restart at 0, or the first unit would
    // not match what the writer expects.
    next_fill_unit_ = 0;
    last_unit_ = false;
    last_unit_no_ = -1;
    reader_finished_ = compressors_finished_ = writer_finished_ = 0;
    writer.next_write_unit = 0;
    read_list_.items.clear();
    compress_list_.items.clear();
    write_list_.items.clear();
    for (Package& p : descs_) {
        // Resets all fields except the buffer, which belongs to the package for the whole job.
        p = Package{.buff = p.buff};
        read_list_.items.push_back(&p);
    }
    if (o_.single) {
        std::vector<uint8_t> copy(zir::kUnitSize), out(zir::kMaxZlibStream),
            check(o_.debug ? zir::kMaxFrame : 0);
        Package* p = &descs_.front();
        // One package goes through all three steps on the calling thread, without the lists.
        // Success is returned only after the last unit has been written; a stop returns false.
        while (!rep_.Stopped()) {
            bool ok = read_handle_func(p) && compress_handle_func(p, copy, out, check, 0) &&
                      writer.write_handle_func(p->buff, p->length, p->unit);
            if (!ok || rep_.Halted())
                return false;
            if (last_unit_)
                return true;
        }
        return false;
    }
    // Prefill on the job thread; the package is marked filled as the reader would mark it.
    int taken = 0;
    // No other thread exists yet, so the lists are used without their locks. At most a third of
    // the packages are filled here.
    while (!last_unit_ && !rep_.Halted() && taken < o_.packages && !read_list_.items.empty()) {
        Package* p = read_list_.items.front();
        read_list_.items.pop_front();
        {
            std::lock_guard<std::mutex> lock(state_lock_);
            p->state = 1;
        }
        read_handle_func(p);
        compress_list_.items.push_back(p);
        ++taken;
    }
    platform::win32::Thread reader = platform::win32::Thread::Start([this]() -> DWORD {
        read_thread();
        return 0;
    });
    std::vector<platform::win32::Thread> workers;
    for (int i = 0; i < o_.compressors; ++i)
        workers.push_back(platform::win32::Thread::Start([this, i]() -> DWORD {
            compress_thread(i);
            return 0;
        }));
    bool started = bool(reader);
    // The writer runs only if the reader and all compressors exist; those that did start are still
    // waited for below.
    for (auto& t : workers) started = started && bool(t);
    bool ok = false;
    if (!started) {
        ZOVBAK_FAIL(rep_, u"creating backup threads failed!");
    } else {
        ok = write_thread();
    }
    WakeAll();
    if (reader)
        reader.Wait();
    WakeAll();
    for (auto& t : workers)
        if (t)
            t.Wait();
    // Cleared only after the waits, because the reader uses both pointers while it fills units.
    work_ = nullptr;
    ahead_ = nullptr;
    return ok;
}

}  // namespace zovbak
