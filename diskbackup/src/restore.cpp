// Restore and clone: partitions of an image (restore) or of a real disk (clone) written onto whole
// destination disks laid out beforehand, or one partition onto one partition. A partition's boot
// sector is written last, and only when its copy completed, so that an interrupted copy leaves a
// partition no system recognises.
#include "restore_engine.h"

#include "platform/win32/text.h"
#include "zovpub/trace.h"
#include "postfix.h"
#include "zovfsfix/fsfix.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

namespace zovbak {
namespace {

using namespace rjob;

constexpr uint32_t kImagePiece = 256;   // sectors per piece from an image
constexpr uint32_t kRealPiece = 20480;  // sectors per piece from a real partition

using FixBootSector = int (*)(void*, WORD, WORD, DWORD, size_t);

std::string Utf8(const WCHAR* w) {
    return platform::win32::ToUtf8(std::u16string(w));
}

uint32_t FsKind(BACKUP_PARTITION_INFO* p) {
    if (p->file_system)
        return p->file_system->kind;
    ZOV_FILE_SYSTEM* fs = libzovdisk_file_system_of_head(&p->head);
    return fs ? fs->kind : ZOV_FS_KIND_UNKNOWN;
}

bool IsGptPart(BACKUP_PARTITION_INFO* p) {
    return p->head.type == 0xEE || p->head.type == 0xEF;
}

}  // namespace

namespace rjob {

BACKUP_PARTITION_INFO* SourceOf(BACKUP_PARTITION_INFO* p) {
    if (p->source)
        return p->source;
    return p->private_kind == ZOV_PRIVATE_NONE ? static_cast<BACKUP_PARTITION_INFO*>(p->private_data)
                                               : nullptr;
}

_DISK_INFOMATION* RealDisk(_DISK_INFOMATION* d) {
    return d && d->kind == ZOV_DISK_RESTORE && d->device_disk ? d->device_disk : d;
}

// The kernel's view of the disk's table; an image file has none to reload.
bool ReloadTable(RestoreJob& job, _DISK_INFOMATION* disk, const char16_t* warning) {
    _DISK_INFOMATION* real = RealDisk(disk);
    if (real->ops && real->ops->reload_table && real->ops->reload_table(real) != 0 && real->is_block_device) {
        if (warning)
            ZOVRES_WARN(job, warning);
        return false;
    }
    return true;
}

}  // namespace rjob

namespace {

// ---- destination checks, all made before a byte is written ----

using postfix::Identity;
using postfix::IdentityOf;
using postfix::SameThing;

// Whole-disk block device of a partition or disk device number, from sysfs.
dev_t WholeDiskOf(dev_t dev) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(dev), minor(dev));
    struct stat st {};
    if (::stat(path, &st) != 0)
        return dev;
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(dev), minor(dev));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return dev;
    unsigned ma = 0, mi = 0;
    dev_t whole = dev;
    if (std::fscanf(f, "%u:%u", &ma, &mi) == 2)
        whole = makedev(ma, mi);
    std::fclose(f);
    return whole;
}

// True when the image set's folder or one of its volumes lies on (or is) the destination. `part`
// narrows a block-device destination to one partition.
bool HoldsImage(RESTORE_PARAM* param, _DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (param->clone || param->folder.empty())
        return false;
    std::string folder = Utf8(param->folder.c_str());
    Identity dest = IdentityOf(Utf8(RealDisk(disk)->device_path));
    if (!dest.ok)
        return false;
    struct stat fs {};
    if (dest.block && ::stat(folder.c_str(), &fs) == 0) {
        if (part && part->device_name[0]) {
            Identity pd = IdentityOf(Utf8(part->device_name));
            if (pd.ok && pd.dev == fs.st_dev)
                return true;
        } else if (fs.st_dev == dest.dev || WholeDiskOf(fs.st_dev) == dest.dev) {
            return true;
        }
    }
    if (!dest.block && param->psnap && param->psnap->storage) {
        for (const auto& f : param->psnap->storage->files)
            if (SameThing(IdentityOf(Utf8(f.name.c_str())), dest))
                return true;
    }
    return false;
}

bool Overlaps(BACKUP_PARTITION_INFO* a, BACKUP_PARTITION_INFO* b) {
    return a->start <= b->end && b->start <= a->end;
}

// A clone onto its own source disk (whole disk) or onto a range of the source partition.
bool OntoOwnSource(RESTORE_PARAM* param, _DISK_INFOMATION* dest_disk, BACKUP_PARTITION_INFO* src,
                   BACKUP_PARTITION_INFO* dest_part) {
    if (!param->clone || !src || !src->disk)
        return false;
    Identity s = IdentityOf(Utf8(RealDisk(src->disk)->device_path));
    Identity d = IdentityOf(Utf8(RealDisk(dest_disk)->device_path));
    if (!SameThing(s, d))
        return false;
    return !dest_part || Overlaps(src, dest_part);
}

// Smallest destination length for a source: its own length for a sector copy or a file system this
// system cannot resize, else the file system's minimum.
uint64_t NeededLength(BACKUP_PARTITION_INFO* src, bool by_sector) {
    if (by_sector || FsKind(src) == ZOV_FS_KIND_UNKNOWN)
        return src->length;
    return zov_get_min_part_sectors(src);
}

// ---- the sector copy ----

using Piece = Run;

// The runs to copy: an image partition's stored runs merged over its chain, or a real partition's used
// runs (every sector for a sector copy).
bool RunsOf(RestoreJob& job, BACKUP_PARTITION_INFO* src, bool clone, bool all, std::vector<Piece>& runs) {
    runs.clear();
    if (!clone) {
        IMAGE_PART* ip = libzovimg_model_part_image(src);
        if (!ip || !ip->data) {
            ZOVRES_FAIL(job, u"copy_partition 4444444444");
            return false;
        }
        for (const auto& r : ip->data->merged)
            if (r.length)
                runs.push_back({r.start, r.length});
        return true;
    }
    if (all) {
        runs.push_back({0, src->length});
        return true;
    }
    ZOV_RUN_LIST used;
    ZOV_FILE_SYSTEM* fs = src->file_system ? src->file_system : libzovdisk_file_system_of_head(&src->head);
    if (!fs || !fs->ops || fs->ops->used_runs(src, used) != 0) {
        ZOVRES_FAIL(job, u"diff_two_runs failed!");
        return false;
    }
    for (const auto& r : used)
        if (r.count)
            runs.push_back({r.start, r.count});
    // The page and hibernation files are rebuilt by their system at start: left out as the backup
    // leaves them out.
    LeaveOutPagingFiles(src, fs, runs);
    if (runs.empty()) {
        ZOVRES_FAIL(job, u"Run count is 0!");
        return false;
    }
    return true;
}

// ---- reading an image ahead of the copy ----

// Packages of one piece each kept ahead: by the physical memory free now.
size_t AheadPackages() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0)
        return 100;
    const uint64_t avail = uint64_t(si.freeram) * si.mem_unit;
    return avail >= (512ull << 20) ? 400 : avail >= (256ull << 20) ? 200 : 100;
}

// Inflating the image overlaps writing the destination: the pieces of the runs, in the order the copy
// asks for them, are read ahead on a thread of its own. A piece that cannot be read is handed over as
// failed and the reader stops; the copy then reads directly and asks the user. (A set on the
// destination's own disk cannot occur here: the disk is claimed exclusively, which fails while any of
// its partitions is mounted.)
class ImageAhead {
public:
    ImageAhead(BACKUP_PARTITION_INFO* src, const std::vector<Piece>& runs, uint32_t piece, size_t packages)
        : src_(src), packages_(std::max<size_t>(packages, 2)) {
        for (const Piece& r : runs)
            for (uint64_t s = r.start, end = r.start + r.count; s < end; s += piece)
                pieces_.push_back({s, std::min<uint64_t>(piece, end - s)});
        thread_ = platform::win32::Thread::Start([this]() -> DWORD {
            Produce();
            return 0;
        });
        active_ = bool(thread_);
    }
    ~ImageAhead() { Stop(); }
    bool Active() const { return active_; }

    // The next piece, which must be the one at `start` of `count` sectors; false stops the reader.
    bool Next(uint64_t start, uint32_t count, uint8_t* out) {
        Slot slot;
        {
            std::unique_lock<std::mutex> lock(lock_);
            event_.wait(lock, [&] { return !ready_.empty() || done_; });
            if (ready_.empty()) {
                lock.unlock();
                Stop();
                return false;
            }
            slot = std::move(ready_.front());
            ready_.pop_front();
            event_.notify_all();
        }
        const bool ok = slot.ok && pieces_[slot.index].start == start && pieces_[slot.index].count == count;
        if (ok)
            std::memcpy(out, slot.data.data(), size_t(count) * ZOV_SECTOR_SIZE);
        {
            std::lock_guard<std::mutex> lock(lock_);
            spare_.push_back(std::move(slot.data));
        }
        if (!ok)
            Stop();
        return ok;
    }

    void Stop() {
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
        ready_.clear();
        spare_.clear();
    }

private:
    struct Slot {
        size_t index = 0;
        bool ok = false;
        std::vector<uint8_t> data;
    };

    // Reads piece `next_` into a buffer of its own; false when every piece has been read or a read
    // failed (the failed piece is queued as such).
    bool ReadOne(std::unique_lock<std::mutex>& lock) {
        if (next_ >= pieces_.size())
            return false;
        Slot slot;
        slot.index = next_++;
        if (!spare_.empty()) {
            slot.data = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        const Piece& p = pieces_[slot.index];
        try {
            slot.data.resize(size_t(p.count) * ZOV_SECTOR_SIZE);
            slot.ok = src_->ops->read_sectors(src_, p.start, uint32_t(p.count), slot.data.data()) ==
                      int64_t(p.count);
        } catch (...) {
            slot.ok = false;  // handed over as failed: the copy reads it itself
        }
        lock.lock();
        const bool ok = slot.ok;
        ready_.push_back(std::move(slot));
        event_.notify_all();
        return ok;
    }

    void Produce() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            event_.wait(lock, [&] { return exit_ || ready_.size() < packages_; });
            if (exit_ || !ReadOne(lock))
                break;
        }
        done_ = true;
        event_.notify_all();
    }

    BACKUP_PARTITION_INFO* src_;
    const size_t packages_;
    std::vector<Piece> pieces_;
    size_t next_ = 0;
    std::mutex lock_;
    std::condition_variable event_;
    std::deque<Slot> ready_;
    std::vector<std::vector<uint8_t>> spare_;
    bool exit_ = false, done_ = false, active_ = false;
    platform::win32::Thread thread_;
};

// One piece read or written, with the user's Retry/Ignore/Abort on failure. False ends the copy (an
// error is counted); `skipped` is set when the user chose to go on without this piece.
template <class Op>
bool WithRetry(RestoreJob& job, Op op, const char* question, uint64_t start, uint32_t count, bool& skipped) {
    skipped = false;
    for (;;) {
        if (op())
            return true;
        switch (job.AskRetry(question)) {
            case Answer::kRetry:
                continue;
            case Answer::kIgnore:
                // The user chose to go on; the piece stays as it was on the destination.
                {
                    WString text = platform::win32::Format(
                        WStringView(u"sectors %I64u+%u were skipped and are not restored"), start, count);
                    ZovTrace(ZOV_TRACE_WARN, 0, __func__, __FILE__, __LINE__, u"%s", text);
                    ZOVRES_WARN(job, text);
                }
                skipped = true;
                return true;
            case Answer::kAbort:
                ZOVRES_FAIL(job, u"copy_partition: error happens!!!!");
                return false;
        }
    }
}

bool CopyBySector(RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst, bool clone,
                  bool all) {
    const uint32_t piece = clone ? kRealPiece : kImagePiece;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(piece) * ZOV_SECTOR_SIZE);
    } catch (const std::bad_alloc&) {
        ZOVRES_FAIL(job, u"out of momery when allocating buffer");
        return false;
    }
    if (src->ops->open(src) != 0) {
        ZOVRES_FAIL(job, clone ? u"Opening source partition failed!" : u"copy_partition 22222222222");
        return false;
    }
    if (dst->ops->open(dst) != 0) {
        src->ops->close(src);
        ZOVRES_FAIL(job, clone ? u"Opening destination partition failed!" : u"copy_partition 333333333");
        return false;
    }
    std::vector<Piece> runs;
    bool ok = RunsOf(job, src, clone, all, runs);
    // A stored partition whose runs disagree with its own file system would be written to the wrong
    // sectors: refused before a byte is written.
    WString why;
    if (ok && !clone && !StoredRunsMatchFileSystem(src, why)) {
        ZOVRES_FAIL(job, why);
        ok = false;
    }
    if (ok && clone) {
        // Fewer sectors than the used count are read when files are left out; each counts for more
        // so that the step still advances by the used count.
        uint64_t read = 0;
        for (const Piece& r : runs) read += r.count;
        const uint64_t used = src->head.used_sectors;
        job.StartStep(used, read != 0 && read < used ? double(used) / double(read) : 1.0);
    }
    const uint32_t kind = FsKind(src);
    const _DISK_INFOMATION* geo_disk = dst->disk;
    const WORD spt =
        WORD(geo_disk && geo_disk->geometry.sectors_per_track ? geo_disk->geometry.sectors_per_track : 63);
    const WORD heads = WORD(geo_disk && geo_disk->geometry.heads ? geo_disk->geometry.heads : 255);
    std::unique_ptr<ImageAhead> ahead;
    if (ok && !clone && !runs.empty())
        ahead = std::make_unique<ImageAhead>(src, runs, piece, AheadPackages());
    uint8_t boot[ZOV_SECTOR_SIZE] = {};
    bool have_boot = false;
    for (size_t i = 0; ok && i < runs.size(); ++i) {
        for (uint64_t s = runs[i].start, end = runs[i].start + runs[i].count; ok && s < end;) {
            if (job.gui()->errorCount != 0) {
                ZOVRES_FAIL(job, u"copy_partition 55555555555");
                ok = false;
                break;
            }
            if (job.gui()->stop != 0)
                break;
            uint32_t n = uint32_t(std::min<uint64_t>(piece, end - s));
            bool skipped = false;
            // The first try of a piece comes from the read-ahead; a retry reads directly.
            bool first = true;
            ok = WithRetry(
                job,
                [&] {
                    if (first && ahead && ahead->Active()) {
                        first = false;
                        return ahead->Next(s, n, buffer.data());
                    }
                    return src->ops->read_sectors(src, s, n, buffer.data()) == int64_t(n);
                },
                "STR_DISK_READ_FAILED", s, n, skipped);
            if (ok && !skipped) {
                // Only a piece that starts at the partition's first sector holds its boot sector.
                if (s == 0) {
                    size_t bytes = size_t(n) * ZOV_SECTOR_SIZE;
                    FixBootSector fix = kind == ZOV_FS_KIND_FAT16 || kind == ZOV_FS_KIND_FAT32
                                            ? libzovfat_fix_fat_bootsector
                                        : kind == ZOV_FS_KIND_NTFS ? libzovntfs_fix_ntfs_bootsector
                                                                   : nullptr;
                    if (fix && fix(buffer.data(), spt, heads, DWORD(dst->start), bytes) != 0)
                        ZOVRES_WARN(job, u"the boot sector could not be repaired for its new position");
                    std::memcpy(boot, buffer.data(), ZOV_SECTOR_SIZE);
                    std::memset(buffer.data(), 0, ZOV_SECTOR_SIZE);
                    have_boot = true;
                }
                ok = WithRetry(
                    job, [&] { return dst->ops->write_sectors(dst, s, n, buffer.data()) == int64_t(n); },
                    "STR_DISK_WRITE_FAILED", s, n, skipped);
            }
            if (!ok)
                break;
            job.StepUpdate(n);
            s += n;
        }
    }
    // The boot sector goes last, and only onto a partition whose copy completed.
    if (ok && have_boot && !job.Halted()) {
        bool skipped = false;
        ok = WithRetry(
            job, [&] { return dst->ops->write_sectors(dst, 0, 1, boot) == 1; }, "STR_DISK_WRITE_FAILED", 0, 1,
            skipped);
        // NTFS keeps a copy of its boot sector after the volume's last sector; it must match the
        // repaired one.
        uint64_t volume_sectors = 0;
        std::memcpy(&volume_sectors, boot + 0x28, 8);
        if (ok && kind == ZOV_FS_KIND_NTFS && std::memcmp(boot + 3, "NTFS    ", 8) == 0 &&
            volume_sectors < dst->length)
            ok = WithRetry(
                job, [&] { return dst->ops->write_sectors(dst, volume_sectors, 1, boot) == 1; },
                "STR_DISK_WRITE_FAILED", volume_sectors, 1, skipped);
    }
    ahead.reset();
    dst->ops->flush(dst);
    if (ok && !job.Halted() && dst->file_system && dst->file_system->ops && dst->file_system->ops->after_copy)
        dst->file_system->ops->after_copy(dst);
    dst->ops->close(dst);
    src->ops->close(src);
    return ok;
}

// ---- the file system's copy (another length) ----

struct FsCopyState {
    RestoreJob* job = nullptr;
    volatile uint32_t errors = 0;
    volatile uint32_t stop = 0;
    uint64_t reported = 0;
};

void FsCopyProgress(void* context, uint64_t done, uint64_t) {
    auto* st = static_cast<FsCopyState*>(context);
    RestoreJob& job = *st->job;
    if (done > st->reported) {
        job.StepUpdate(uint32_t(std::min<uint64_t>(done - st->reported, INT32_MAX)));
        st->reported = done;
    }
    if (job.gui()->stop != 0)
        st->stop = 1;
}

bool CopyByFileSystem(RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst) {
    ZOV_FILE_SYSTEM* fs = src->file_system ? src->file_system : libzovdisk_file_system_of_head(&src->head);
    if (!fs || !fs->ops || !fs->ops->copy_used_runs) {
        ZOVRES_FAIL(job, u"the source's file system offers no copy");
        return false;
    }
    FsCopyState st;
    st.job = &job;
    ZOV_COPY_JOB copy;
    copy.errors = &st.errors;
    copy.stop = &st.stop;
    copy.gui = job.gui();
    copy.fat32 = src->head.type == 0x0B || src->head.type == 0x0C || fs->kind == ZOV_FS_KIND_FAT32;
    copy.source = src;
    copy.dest = dst;
    copy.progress = FsCopyProgress;
    copy.progress_context = &st;
    if (src->ops->open(src) != 0) {
        ZOVRES_FAIL(job, u"copy_partition 22222222222");
        return false;
    }
    WString why;
    if (libzovimg_model_part_image(src) && !StoredRunsMatchFileSystem(src, why)) {
        src->ops->close(src);
        ZOVRES_FAIL(job, why);
        return false;
    }
    int rc = fs->ops->copy_used_runs(&copy);
    src->ops->close(src);
    if (rc != 0 || st.errors != 0) {
        ZOVRES_FAIL(job, u"copying through the file system failed");
        return false;
    }
    dst->file_system = fs;
    if (fs->ops->after_copy && fs->ops->after_copy(dst) != 0) {
        ZOVRES_FAIL(job, u"the file system's after-copy step failed");
        return false;
    }
    return true;
}

// ---- one partition ----

bool copy_part(RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst, bool by_sector) {
    RESTORE_PARAM* param = &job.param;
    if (param->clone) {
        job.Info(WithLetter("STR_BAK_LOCK_INFO", src->head.drive_letter));
        if (!param->recovery_env && zov_vss_part_init(src) != 0) {
            ZOVRES_FAIL(job, u"the source partition cannot be held still for the clone");
            return false;
        }
    }
    WString prompt = WithLetter(param->clone ? "STR_CLONE_PROMPT" : "STR_RES_PROMPT", dst->head.drive_letter);
    job.Prompt(prompt);
    job.Info(prompt);
    bool ok = by_sector ? CopyBySector(job, src, dst, param->clone != 0, param->sector_copy != 0)
                        : CopyByFileSystem(job, src, dst);
    {
        // The rest of the step, so that it reaches 100 %.
        THREAD_GUI_DATA* g = job.gui();
        uint64_t rest = 0;
        {
            platform::win32::MutexLock lock(g->hStringsMutex);
            rest = g->subTotal > g->subDone ? g->subTotal - g->subDone : 0;
        }
        if (rest && g->subWeight > 0)
            job.StepUpdate(uint32_t(std::min<uint64_t>(uint64_t(double(rest) / g->subWeight), INT32_MAX)));
    }
    job.StepResult();
    if (param->clone) {
        zov_vss_part_uninit(src);
        job.Info(WithLetter("STR_BAK_UNLOCK_INFO", src->head.drive_letter));
    }
    return ok && job.gui()->errorCount == 0;
}

// A clone's sector copy weighs what it reads against the used count instead (see CopyBySector).
uint64_t StepTotal(RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst) {
    RESTORE_PARAM* param = &job.param;
    uint64_t used = src->head.used_sectors, excluded = src->head.excluded_sectors;
    if (param->clone || dst->length != src->length || excluded > used)
        return used;
    job.DropTotals(excluded);
    return used - excluded;
}

// ---- the jobs ----

bool prepare_for_restore(RestoreJob& job) {
    RESTORE_PARAM* param = &job.param;
    if (param->whole_disk) {
        if (!param->restore_disk[0]) {
            ZOVRES_FAIL(job, u"s_pRestore->restore_disk is NULL, error occur");
            return false;
        }
        // A whole-disk job clears each destination's table first: with nothing marked it would
        // leave empty disks behind and still report success.
        bool marked = false;
        for (auto* rd : param->restore_disk) {
            if (!rd)
                break;
            for (auto* p = zov_disk_next_partition(rd, nullptr); p && !marked;
                 p = zov_disk_next_partition(rd, p))
                marked = p->selected && zov_partition_is_backup(p);
        }
        if (!marked) {
            ZOVRES_FAIL(job, param->clone ? u"No partition is selected to clone; nothing was written."
                                          : u"No partition is selected to restore; nothing was written.");
            return false;
        }
    } else {
        if (!param->image_part) {
            ZOVRES_FAIL(job, u"s_pRestore->image_part is NULL, error occur!\n");
            return false;
        }
        if (!param->dest_part) {
            ZOVRES_FAIL(job, u"s_pRestore->dest_part is NULL, error occur!\n");
            return false;
        }
    }
    WString text = Text(param->clone ? "STR_PREPARING_CLONE" : "STR_PREPARING_RES");
    job.Prompt(text);
    job.Info(text);
    job.SetTotals(10000, 9900);
    job.PostProgress();
    uint64_t total = 0;
    if (param->whole_disk) {
        for (auto* rd : param->restore_disk) {
            if (!rd)
                break;
            for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
                if (p->selected && zov_partition_is_backup(p) && SourceOf(p))
                    total += SourceOf(p)->head.used_sectors;
        }
    } else {
        total = param->image_part->head.used_sectors;
    }
    job.SetTotals(total, total);
    job.StepResult();
    return true;
}

bool CheckWholeDisk(RestoreJob& job, _DISK_INFOMATION* rd) {
    RESTORE_PARAM* param = &job.param;
    if (rd->kind != ZOV_DISK_RESTORE || !rd->device_disk) {
        ZOVRES_FAIL(job, u"the destination disk was not laid out for the restore");
        return false;
    }
    if (HoldsImage(param, rd, nullptr)) {
        ZOVRES_FAIL(job, u"The destination disk holds the image being restored; choose another destination.");
        return false;
    }
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p)) {
        if (!p->selected || !zov_partition_is_backup(p))
            continue;
        BACKUP_PARTITION_INFO* src = SourceOf(p);
        if (!src) {
            ZOVRES_FAIL(job, u"private_data is NULL");
            return false;
        }
        if (OntoOwnSource(param, rd, src, nullptr)) {
            ZOVRES_FAIL(job, u"A disk cannot be cloned onto itself; choose another destination.");
            return false;
        }
        if (p->end >= rd->geometry.total_sectors || p->length < NeededLength(src, p->length == src->length)) {
            ZOVRES_FAIL(job, FsKind(src) == ZOV_FS_KIND_UNKNOWN
                                 ? u"destination is not enougth"
                                 : u"The destination is too small for the partition.");
            return false;
        }
    }
    return true;
}

bool RestoreWholeDisk(RestoreJob& job, _DISK_INFOMATION* rd) {
    if (!CheckWholeDisk(job, rd))
        return false;
    if (zov_umount_disk_partitions(rd->device_disk) != 0) {
        ZOVRES_FAIL(
            job,
            u"A partition of the destination disk is in use and cannot be unmounted; nothing was written.");
        return false;
    }
    postfix::RemoveDiskLetters(job, rd);
    // The exclusive claim of the whole disk fails while anything on it is still mounted.
    if (rd->ops->open(rd, ZOV_OPEN_WRITE) != 0) {
        ZOVRES_FAIL(job, u"open destination disk failed!");
        return false;
    }
    // No table until the partitions are in place; stale GPT headers go with the old table.
    uint8_t zero[ZOV_SECTOR_SIZE] = {};
    const uint64_t total = rd->geometry.total_sectors;
    if (rd->ops->write_sectors(rd, 0, 1, zero) != 1 || rd->ops->write_sectors(rd, 1, 1, zero) != 1 ||
        rd->ops->write_sectors(rd, total - 1, 1, zero) != 1) {
        rd->ops->close(rd);
        ZOVRES_FAIL(job, u"zov table write: write_sectors failed!");
        return false;
    }
    ReloadTable(job, rd);
    // Partitions of a file system this system cannot resize are fitted as they are.
    if (zov_shrink_whole_disk_unknow_partition_for_restore(rd) != 0) {
        rd->ops->close(rd);
        ZOVRES_FAIL(job, u"destination is not enougth");
        return false;
    }
    bool gpt = rd->table_kind == ZOV_TABLE_GPT;
    bool ok = true, fixes = true;
    for (auto* p = zov_disk_next_partition(rd, nullptr); ok && p; p = zov_disk_next_partition(rd, p)) {
        if (!p->selected || !zov_partition_is_backup(p))
            continue;
        gpt = gpt || IsGptPart(p);
        // A protected partition (byte 14 of its record) turns the fixes off for its disk.
        if (p->head.protected_part != 0)
            fixes = false;
        BACKUP_PARTITION_INFO* src = SourceOf(p);
        job.StartStep(StepTotal(job, src, p));
        bool by_sector = p->length == src->length || FsKind(src) == ZOV_FS_KIND_UNKNOWN;
        ok = copy_part(job, src, p, by_sector);
        if (job.gui()->stop != 0)
            break;
    }
    if (ok && job.gui()->stop == 0) {
        int rc = gpt ? zov_gpt_table_write(rd) : zov_table_write(rd);
        if (rc != 0) {
            ZOVRES_FAIL(job, u"write disk partition table failed, exit!");
            ok = false;
        }
    }
    rd->ops->close(rd);
    ReloadTable(job, rd);
    if (ok && fixes && job.gui()->stop == 0 && job.gui()->errorCount == 0) {
        postfix::WholeDiskFixes(job, rd);
        ReloadTable(job, rd);
    }
    return ok;
}

bool RestorePartToPart(RestoreJob& job) {
    RESTORE_PARAM* param = &job.param;
    BACKUP_PARTITION_INFO* src = param->image_part;
    BACKUP_PARTITION_INFO* dst = param->dest_part;
    _DISK_INFOMATION* disk = dst->disk;
    if (!disk || !disk->ops) {
        ZOVRES_FAIL(job, u"open destination disk failed!");
        return false;
    }
    if (HoldsImage(param, disk, dst)) {
        ZOVRES_FAIL(job,
                    u"The destination partition holds the image being restored; choose another destination.");
        return false;
    }
    if (OntoOwnSource(param, disk, src, dst)) {
        ZOVRES_FAIL(job, u"A partition cannot be cloned onto itself; choose another destination.");
        return false;
    }
    const bool by_sector =
        param->sector_copy || FsKind(src) == ZOV_FS_KIND_UNKNOWN || src->length == dst->length;
    if (dst->length < NeededLength(src, by_sector)) {
        ZOVRES_FAIL(job, by_sector ? u"destination is not enouth!"
                                   : u"The destination is too small for the partition.");
        return false;
    }
    if (zov_umount_part(dst) != 0) {
        ZOVRES_FAIL(job,
                    u"The destination partition is in use and cannot be unmounted; nothing was written.");
        return false;
    }
    postfix::RemovePartLetter(job, dst);
    if (disk->ops->open(disk, ZOV_OPEN_WRITE) != 0) {
        ZOVRES_FAIL(job, u"open destination disk failed!");
        return false;
    }
    // The destination leaves the system's view while it is written.
    const bool gpt = IsGptPart(dst);
    uint8_t table[ZOV_SECTOR_SIZE];
    uint64_t table_sector = 0;
    bool hidden =
        gpt ? zov_clear_gpt_part_entry(dst) == 0 : zov_clear_part_entry(dst, table, &table_sector) == 0;
    if (!hidden)
        ZOVRES_WARN(job, gpt ? u"zov_clear_gpt_part_entry failed\r\n" : u"zov_clear_part_entry failed");
    {
        // The kernel's view is rebuilt from the model: leave the destination out of it until the end.
        const uint32_t number = dst->part_number;
        dst->part_number = 0;
        ReloadTable(job, disk);
        dst->part_number = number;
    }
    auto put_back = [&] {
        if (!hidden)
            return true;
        bool done = gpt ? zov_gpt_table_write(disk) == 0
                        : disk->ops->write_sectors(disk, table_sector, 1, table) == 1;
        if (!done)
            ZOVRES_FAIL(job, gpt ? u"restore gpt partition table: write_sectors failed!"
                                 : u"restore partition table: write_sectors failed!");
        return done;
    };
    // The table on the disk is whole again at once, so that nothing but the kernel's view lacks the
    // entry while the copy runs.
    if (disk->is_block_device)
        Pause(2000);
    bool ok = put_back();
    job.StartStep(StepTotal(job, src, dst));
    ok = copy_part(job, src, dst, by_sector) && ok;
    ok = put_back() && ok;
    if (ok && job.gui()->stop == 0) {
        if (param->restore_mbr && src->disk && zov_restore_mbr(disk, src->disk) != 0)
            ZOVRES_WARN(job, u"writing the boot code failed");
        if (param->set_bootable && zov_restore_set_partition_bootable(dst) != 0)
            ZOVRES_WARN(job, u"making the partition active failed");
    }
    disk->ops->close(disk);
    ReloadTable(job, disk);
    if (ok && job.gui()->stop == 0 && job.gui()->errorCount == 0)
        postfix::PartFixes(job, src, dst);
    return ok;
}

bool restore_operation_thread(RestoreJob& job) {
    RESTORE_PARAM* param = &job.param;
    job.Begin();
    if (param->clone)
        job.finish_key = "STR_CLONE_FINISH";
    std::optional<InflateThreads> inflate;
    if (!param->clone)
        inflate.emplace();
    bool ok = prepare_for_restore(job);
    if (ok && param->whole_disk) {
        for (auto* rd : param->restore_disk) {
            if (!rd || !ok || job.gui()->stop != 0)
                break;
            ok = RestoreWholeDisk(job, rd);
        }
    } else if (ok) {
        ok = RestorePartToPart(job);
    }
    return ok;
}

const JobKind kRestoreJob{restore_operation_thread, "STR_RES_FINISH", ".\\restore.cpp",
                          u"Starting restoration thread failed!"};

}  // namespace
}  // namespace zovbak

ZOVBAK_API int ZovStartRestoration(RESTORE_PARAM* param) {
    return zovbak::rjob::StartJob(param, zovbak::kRestoreJob);
}

ZOVBAK_API int ZovRestorationThread(RESTORE_PARAM* param) {
    return zovbak::rjob::RunJobHere(param, zovbak::kRestoreJob);
}
