// File systems: kinds probed with libblkid, used sectors of FAT (own reader), NTFS ($Bitmap through
// libntfs-3g) and unknown kinds (every sector), and the copy by used runs.
#include "internal.h"
#include "ntfs_access.h"

#include "platform/win32/error.h"

#include <blkid/blkid.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

// RunQuiet hands this environment on, so the child program sees the same PATH and TMPDIR as this
// process.
extern char** environ;

using platform::win32::SetLastError;

namespace zovdisk {

namespace {

constexpr uint64_t kMaxRunSectors = 0x100000000ull;  // the stored run format is 32-bit
constexpr uint64_t kMaxRunCount = 0x7FFFFFFFull;     // the top bit of a stored count marks removal

// The longest length that passes is 0xFFFFFFFF sectors. AppendRun narrows starts to 32 bits
// without a check of its own, so the callers here test the length before they build runs.
bool CheckRunLimit(BACKUP_PARTITION_INFO* part) {
    if (part->length > kMaxRunSectors - 1) {
        Report(ERROR_NOT_SUPPORTED,
               "partition at sector %llu has %llu sectors; runs beyond 2^32 sectors cannot be stored",
               static_cast<unsigned long long>(part->start), static_cast<unsigned long long>(part->length));
        return false;
    }
    return true;
}

// ---- FAT -------------------------------------------------------------------------------------------

struct FatLayout {
    // The file system's own sector size, 512 to 4096. The extents below are already scaled to
    // 512-byte sectors and must not be multiplied by it again.
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;  // in 512-byte sectors
    uint64_t fat_start = 0;            // in 512-byte sectors
    uint64_t fat_sectors = 0;          // one FAT
    uint32_t fats = 0;
    uint64_t data_start = 0;  // first sector of cluster 2
    uint64_t total = 0;       // file-system sectors
    // Data clusters only. Their numbers start at 2, so the last valid one is clusters + 1.
    uint32_t clusters = 0;
    int bits = 0;  // 12, 16 or 32
};

// Reads the 512 bytes at b and scales each position to 512-byte sectors. The layout may be used
// only after true; on false it can be half filled and error holds the reason.
bool ParseFatBoot(const uint8_t* b, uint64_t part_sectors, FatLayout& f, std::string& error) {
    uint32_t bps = Get16(b + 11);
    uint32_t spc = b[13];
    uint32_t reserved = Get16(b + 14);
    uint32_t fats = b[16];
    uint32_t root_entries = Get16(b + 17);
    // A zero in the 16-bit field means that the count is in the 32-bit one. The FAT size below
    // follows the same rule.
    uint64_t total = Get16(b + 19);
    if (!total)
        total = Get32(b + 32);
    uint64_t fat_size = Get16(b + 22);
    if (!fat_size)
        fat_size = Get32(b + 36);
    if (b[510] != 0x55 || b[511] != 0xAA) {
        error = "no boot sector signature";
        return false;
    }
    // Sector and cluster sizes must be powers of two. Refusing zeros here also protects the
    // divisions by bps and by sectors_per_cluster further down.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || spc == 0 || (spc & (spc - 1)) || reserved == 0 ||
        fats == 0 || fats > 4 || fat_size == 0 || total == 0) {
        error = "the FAT boot sector is invalid";
        return false;
    }
    // Factor from file-system sectors to 512-byte ones: 4096-byte sectors give 8, so 32 reserved
    // sectors become 256.
    const uint64_t k = bps / 512;
    f.bytes_per_sector = bps;
    f.sectors_per_cluster = static_cast<uint32_t>(spc * k);
    f.fat_start = reserved * k;
    f.fat_sectors = fat_size * k;
    f.fats = fats;
    // The root folder takes 32 bytes an entry, rounded up to whole sectors: 512 entries are 16384
    // bytes, or 32 sectors of 512. With zero entries, as on FAT32, the result is 0.
    uint64_t root_sectors = (uint64_t(root_entries) * 32 + bps - 1) / bps * k;
    f.data_start = f.fat_start + fats * f.fat_sectors + root_sectors;
    f.total = total * k;
    // A file system shorter than its partition is accepted. The data area must begin before the
    // end, or the subtraction for the cluster count would wrap around.
    if (f.total > part_sectors || f.data_start >= f.total) {
        error = "the FAT file system is larger than its partition";
        return false;
    }
    uint64_t clusters = (f.total - f.data_start) / f.sectors_per_cluster;
    // At this limit the last cluster number is 0x0FFFFFF6, just below the bad-cluster mark
    // 0x0FFFFFF7.
    if (clusters > 0x0FFFFFF5) {
        error = "too many FAT clusters";
        return false;
    }
    f.clusters = static_cast<uint32_t>(clusters);
    // The width follows from the cluster count alone: 4084 clusters are FAT12, 4085 are FAT16 and
    // 65525 are FAT32. Text labels in the boot sector are not consulted.
    f.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // Two 12-bit entries share three bytes: 4084 clusters need 4086 * 3 / 2 + 1 = 6130 bytes.
    // FatUsedRuns relies on this check, since it indexes the loaded table without testing bounds.
    uint64_t need_bytes =
        f.bits == 12 ? (uint64_t(clusters) + 2) * 3 / 2 + 1 : (uint64_t(clusters) + 2) * (f.bits / 8);
    if (need_bytes > f.fat_sectors * 512) {
        error = "the FAT is too small for its clusters";
        return false;
    }
    return true;
}

// Turns the allocation table into runs in rising order. Runs are added only after all reads have
// succeeded, so a failure leaves the list empty. The layout and cluster count go back to the
// caller for SetCounts.
bool FatUsedRuns(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs, FatLayout& f, uint64_t& used_clusters) {
    runs.clear();
    uint8_t boot[512];
    if (!PartReadAll(part, 0, 1, boot)) {
        Report(ERROR_READ_FAULT, "cannot read the boot sector of the partition at %llu",
               static_cast<unsigned long long>(part->start));
        return false;
    }
    std::string error;
    if (!ParseFatBoot(boot, part->length, f, error)) {
        Report(ERROR_FILE_CORRUPT, "partition at %llu: %s", static_cast<unsigned long long>(part->start),
               error.c_str());
        return false;
    }
    // Only the first FAT is loaded, whole, in steps of up to 2048 sectors (1 MiB). ParseFatBoot
    // has already bounded its size by the partition's length.
    std::vector<uint8_t> fat(f.fat_sectors * 512);
    for (uint64_t s = 0; s < f.fat_sectors;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, f.fat_sectors - s));
        if (!PartReadAll(part, f.fat_start + s, n, fat.data() + s * 512)) {
            Report(ERROR_READ_FAULT, "cannot read the FAT of the partition at %llu",
                   static_cast<unsigned long long>(part->start));
            return false;
        }
        s += n;
    }
    // Boot area, FATs and the fixed root folder are always in use.
    AppendRun(runs, 0, f.data_start);
    used_clusters = 0;
    // Cluster 2 begins right at data_start, so if it is used AppendRun joins it to the system
    // area's run.
    for (uint32_t c = 2; c < f.clusters + 2; ++c) {
        uint32_t v;
        if (f.bits == 12) {
            // Entries are one and a half bytes apart. Cluster 4 is the low 12 bits of the word at
            // byte 6; cluster 5 is the high 12 bits of the word at byte 7.
            uint32_t off = c + c / 2;
            uint32_t w = Get16(fat.data() + off);
            v = (c & 1) ? (w >> 4) : (w & 0xFFF);
        } else if (f.bits == 16) {
            v = Get16(fat.data() + size_t(c) * 2);
        } else {
            // The top four bits of a FAT32 entry are reserved. Left in, they could make a free
            // cluster look used.
            v = Get32(fat.data() + size_t(c) * 4) & 0x0FFFFFFF;
        }
        // Zero alone means free. Chain links, end marks and bad-cluster marks all count as used.
        if (v != 0) {
            ++used_clusters;
            AppendRun(runs, f.data_start + uint64_t(c - 2) * f.sectors_per_cluster, f.sectors_per_cluster);
        }
    }
    return true;
}

int FatUsedRunsMethod(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs) {
    if (!CheckRunLimit(part))
        return -1;
    FatLayout f;
    uint64_t used = 0;
    return FatUsedRuns(part, runs, f, used) ? 0 : -1;
}

// Summed in 64 bits, because each stored count is a 32-bit value.
uint64_t RunsTotal(const ZOV_RUN_LIST& runs) {
    uint64_t t = 0;
    for (const auto& r : runs) t += r.count;
    return t;
}

// Records usage in the partition's head and its file-system bytes. used_sectors is passed
// separately from the clusters because on FAT it also covers the boot area, the tables and the
// root folder.
void SetCounts(BACKUP_PARTITION_INFO* part, uint64_t used_sectors, uint32_t spc, uint64_t total_clusters,
               uint64_t used_clusters) {
    part->head.used_sectors = used_sectors;
    part->head.free_sectors = part->length > used_sectors ? part->length - used_sectors : 0;
    // The field holds 8 bits, so a cluster of 256 sectors (128 KiB) is stored as 255 instead of
    // wrapping to 0.
    part->head.sectors_per_cluster = static_cast<uint8_t>(std::min<uint32_t>(spc, 255));
    auto& fb = FsBytes(part);
    // Stays 512 even for a FAT with larger sectors, since the counts stored here are in 512-byte
    // units.
    fb.bytes_per_sector = 512;
    fb.total_clusters = static_cast<uint32_t>(std::min<uint64_t>(total_clusters, UINT32_MAX));
    fb.used_clusters = static_cast<uint32_t>(std::min<uint64_t>(used_clusters, UINT32_MAX));
    float share = part->length ? static_cast<float>(double(used_sectors) / double(part->length)) : 0.f;
    // The used share as a float, copied byte by byte into the field. An empty partition gives 0
    // and avoids a division by zero.
    memcpy(&part->head.fs_float, &share, 4);
}

int FatUsedBytes(BACKUP_PARTITION_INFO* part) {
    if (!CheckRunLimit(part))
        return -1;
    ZOV_RUN_LIST runs;
    FatLayout f;
    uint64_t used = 0;
    // On failure the head keeps its earlier counts; FillFsInfo takes the -1 as the signal to fall
    // back to the unknown kind.
    if (!FatUsedRuns(part, runs, f, used))
        return -1;
    SetCounts(part, RunsTotal(runs), f.sectors_per_cluster, f.clusters, used);
    return 0;
}

uint64_t FatLargest(BACKUP_PARTITION_INFO*) {
    // The same bound that CheckRunLimit enforces.
    return 0xFFFFFFFFull;
}

// Runs rise, so the last one has the highest end: runs {0, 100} and {500, 20} give 520, though
// only 120 sectors are used. If the runs cannot be read, the full length is returned and nothing
// gets shrunk.
uint64_t UsedMinimum(BACKUP_PARTITION_INFO* part) {
    ZOV_RUN_LIST runs;
    if (!part->file_system || part->file_system->ops->used_runs(part, runs) != 0)
        return part->length;
    // The last used sector bounds a copy that keeps every cluster where it is.
    return runs.empty() ? 1 : uint64_t(runs.back().start) + runs.back().count;
}

// FAT32 is told from FAT16 by its cluster count alone: below 65525 clusters a reader takes it for
// FAT16. The smallest FAT32 the copy can make holds that many 512-byte clusters, 32 reserved sectors
// and two FATs; mkfs.vfat's alignment of the data area takes a few sectors more.
constexpr uint64_t kFat32MinClusters = 65525;
// Works out at 32 + 1025 + 65525 + 64 = 66646 sectors, about 32.5 MiB.
constexpr uint64_t kFat32MinSectors =
    32 + 2 * ((kFat32MinClusters + 2) * 4 + 511) / 512 + kFat32MinClusters + 64;

// Minimums are asked for before a copy opens its partition: one that cannot be read yet is opened for
// the question and closed again; one already open stays as it is.
class ReadableFor {
public:
    // One sector is read as a test, and open is tried only if that fails. opened_ records that
    // this object did the opening, so the destructor closes nothing else.
    explicit ReadableFor(BACKUP_PARTITION_INFO* part) : part_(part) {
        uint8_t probe[512];
        ok_ = PartReadAll(part, 0, 1, probe);
        if (!ok_ && part->ops && part->ops->open && part->ops->open(part) == 0)
            ok_ = opened_ = true;
    }
    ~ReadableFor() {
        if (opened_)
            part_->ops->close(part_);
    }
    bool ok() const { return ok_; }

private:
    BACKUP_PARTITION_INFO* part_;
    bool ok_ = false, opened_ = false;
};

uint64_t FatMinimum(BACKUP_PARTITION_INFO* part) {
    // Must live until the function returns, because UsedMinimum reads the FAT through the
    // partition it may have opened.
    ReadableFor readable(part);
    if (!readable.ok())
        return part->length;
    uint64_t m = UsedMinimum(part);
    // A FAT32 with few files must not be offered a size at which it would turn into FAT16. The cap
    // below still applies, so a volume already under that floor just reports its own length.
    if (part->file_system && part->file_system->kind == ZOV_FS_KIND_FAT32)
        m = std::max(m, kFat32MinSectors);
    return std::min(m, part->length);
}

// ---- NTFS ------------------------------------------------------------------------------------------

bool NtfsRead(void* ctx, uint64_t offset, uint64_t bytes, void* buffer) {
    // The context is the partition passed to ntfs::UsedExtents and ntfs::FileExtents. Offsets are
    // bytes from the partition's start and need not fall on a sector boundary.
    auto* part = static_cast<BACKUP_PARTITION_INFO*>(ctx);
    auto* out = static_cast<uint8_t*>(buffer);
    // Whole sectors through the partition's methods.
    uint64_t first = offset / 512, last = (offset + bytes + 511) / 512;
    std::vector<uint8_t> tmp;
    uint64_t done = 0;
    for (uint64_t s = first; s < last;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, last - s));
        tmp.resize(size_t(n) * 512);
        if (!PartReadAll(part, s, n, tmp.data()))
            return false;
        // Only the first chunk can start inside a sector. For offset 1000 and 100 bytes, sectors 1
        // and 2 are read, 488 bytes are skipped and 100 are copied.
        uint64_t from = s == first ? offset % 512 : 0;
        uint64_t take = std::min<uint64_t>(tmp.size() - from, bytes - done);
        memcpy(out + done, tmp.data() + from, take);
        done += take;
        s += n;
    }
    return true;
}

// Shared by the runs and the counts method. The volume record is filled on the way so that
// NtfsUsedBytes gets cluster size and totals without a second read of the bitmap.
int NtfsUsedRunsImpl(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs, ntfs::Volume& v) {
    if (!CheckRunLimit(part))
        return -1;
    std::vector<ntfs::Extent> ex;
    std::string error;
    if (!ntfs::UsedExtents(part, NtfsRead, part->length * 512, v, ex, error)) {
        Report(ERROR_FILE_CORRUPT, "partition at %llu: %s", static_cast<unsigned long long>(part->start),
               error.c_str());
        return -1;
    }
    runs.clear();
    for (const auto& e : ex) {
        // Extents are clipped to the partition so that a copy never asks for sectors behind its
        // end: with a length of 1000, an extent of 16 sectors at 992 keeps 8.
        if (e.start >= part->length)
            continue;
        AppendRun(runs, e.start, std::min<uint64_t>(e.count, part->length - e.start));
    }
    return 0;
}

int NtfsUsedRuns(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs) {
    ntfs::Volume v;
    return NtfsUsedRunsImpl(part, runs, v);
}

int NtfsUsedBytes(BACKUP_PARTITION_INFO* part) {
    ZOV_RUN_LIST runs;
    ntfs::Volume v;
    if (NtfsUsedRunsImpl(part, runs, v) != 0)
        return -1;
    // The volume's cluster size is in bytes; SetCounts wants sectors, so 4096 becomes 8.
    SetCounts(part, RunsTotal(runs), v.cluster_size / 512, v.total_clusters, v.used_clusters);
    return 0;
}

int NtfsFileRuns(BACKUP_PARTITION_INFO* part, const char* path, ZOV_RUN_LIST& runs) {
    runs.clear();
    if (!CheckRunLimit(part))
        return -1;
    std::vector<ntfs::Extent> ex;
    std::string error;
    bool found = false;
    if (!ntfs::FileExtents(part, NtfsRead, part->length * 512, path, found, ex, error)) {
        Report(ERROR_FILE_CORRUPT, "partition at %llu: %s", static_cast<unsigned long long>(part->start),
               error.c_str());
        return -1;
    }
    // AppendRun merges only with the last run, so neighbours are found only in rising order. The
    // result tells which sectors belong to the file, not their order within it.
    std::sort(ex.begin(), ex.end(),
              [](const ntfs::Extent& a, const ntfs::Extent& b) { return a.start < b.start; });
    for (const auto& e : ex)
        if (e.start < part->length)
            AppendRun(runs, e.start, std::min<uint64_t>(e.count, part->length - e.start));
    return 0;
}

// Runs a program without a shell and collects its output; its exit status, or -1.
int RunQuiet(const std::vector<std::string>& argv, std::string& output) {
    // The pointers refer to the strings in argv, which outlive the spawn. The null entry ends the
    // list, as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    // With close-on-exec the child keeps only the copies made on descriptors 1 and 2, not the
    // pipe's original ends.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    // A program that asks a question gets end of file at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // The parent's write end has to be closed before the read loop, or the loop would never see
    // end of file. Output is drained before waitpid, since a child blocked on a full pipe would
    // not exit.
    output.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    // Tested only after both pipe ends are closed. A failed spawn leaves no child to wait for.
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The smallest size ntfsresize can shrink the volume to, asked of a sparse copy of its used sectors
// (the partition may live inside an image set). The full length when it cannot be told.
uint64_t NtfsMinimumUncached(BACKUP_PARTITION_INFO* part) {
    ZOV_RUN_LIST runs;
    if (NtfsUsedRuns(part, runs) != 0)
        return part->length;
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/var/tmp") + "/zovdisk_min_XXXXXX";
    // mkdtemp replaces the six X characters inside dir itself, so the image's path can be built
    // only afterwards.
    if (!::mkdtemp(dir.data()))
        return part->length;
    std::string file = dir + "/ntfs.img";
    uint64_t result = part->length;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Gives the image the partition's full length without writing it. Sectors outside the used
    // runs stay holes, which read as zeros and take no space.
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(part->length * 512)) == 0;
    std::vector<uint8_t> buf(2048 * 512);
    for (const auto& r : runs) {
        // Once ok is false the remaining runs are passed over, and control still reaches the
        // removal of the temporary files.
        for (uint64_t s = r.start; ok && s < uint64_t(r.start) + r.count;) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, uint64_t(r.start) + r.count - s));
            ok = PartReadAll(part, s, n, buf.data()) &&
                 ::pwrite(fd, buf.data(), size_t(n) * 512, static_cast<off_t>(s * 512)) == ssize_t(n) * 512;
            s += n;
        }
    }
    if (fd >= 0)
        ::close(fd);
    std::string out;
    // The tool only reports and changes nothing. If it is not installed, exits with an error or
    // prints other text, the full length stands.
    if (ok &&
        RunQuiet({"ntfsresize", "--info", "--force", "--no-action", "--no-progress-bar", file}, out) == 0) {
        const char* key = "You might resize at ";
        size_t at = out.find(key);
        if (at != std::string::npos) {
            uint64_t bytes = std::strtoull(out.c_str() + at + std::strlen(key), nullptr, 10);
            // Whole MiB above the tool's figure leave room for the backup boot sector and alignment.
            uint64_t sectors = (bytes + 511) / 512;
            // One MiB is added and the sum rounded up to a whole MiB: 1000000000 bytes are 1953125
            // sectors and become 1955840.
            sectors = (sectors + 2048 + 2047) / 2048 * 2048;
            // Zero means that no number followed the key text, so the full length is kept.
            if (bytes)
                result = std::min(sectors, part->length);
        }
    }
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return result;
}

// Layouts ask for the minimum many times; the answer stays while the partition's extent and use do.
uint64_t NtfsMinimum(BACKUP_PARTITION_INFO* part) {
    // The address alone would not do: a record can be resized in place, or its usage can change
    // after a restore. Either change gives a new key and a fresh measurement.
    struct Key {
        BACKUP_PARTITION_INFO* part;
        uint64_t start, length, used;
        bool operator<(const Key& o) const {
            return std::tie(part, start, length, used) < std::tie(o.part, o.start, o.length, o.used);
        }
    };
    // The cache is shared by all threads. The lock is not held while the tool runs, so two threads
    // may measure the same volume at once; both then store under the same key.
    static std::mutex mutex;
    static std::map<Key, uint64_t> cache;
    Key key{part, part->start, part->length, part->head.used_sectors};
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end())
            return it->second;
    }
    // A partition that cannot be opened answers with its full length, and that answer is not
    // cached, so a later call tries again.
    uint64_t m = part->length;
    {
        ReadableFor readable(part);
        if (!readable.ok())
            return m;
        m = NtfsMinimumUncached(part);
    }
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = m;
    return m;
}

uint64_t NtfsLargest(BACKUP_PARTITION_INFO*) {
    return 0xFFFFFFFFull;
}

// Success with an empty list: the kinds using this method offer no lookup by path.
int NoFileRuns(BACKUP_PARTITION_INFO*, const char*, ZOV_RUN_LIST& runs) {
    runs.clear();
    return 0;
}

// ---- unknown ---------------------------------------------------------------------------------------

int UnknownUsedRuns(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs) {
    return AllSectorRuns(part, runs);
}

int UnknownUsedBytes(BACKUP_PARTITION_INFO* part) {
    if (!CheckRunLimit(part))
        return -1;
    // Every sector counts as used and none as free, with a nominal 8 sectors per cluster and no
    // cluster totals.
    SetCounts(part, part->length, 8, 0, 0);
    return 0;
}

uint64_t UnknownLargest(BACKUP_PARTITION_INFO*) {
    return 0xFFFFFFFFull;
}
uint64_t UnknownMinimum(BACKUP_PARTITION_INFO* part) {
    // In a restore model the source decides, because a file system of unknown kind has to keep its
    // original length.
    BACKUP_PARTITION_INFO* src = part->source ? part->source : part;
    return src->length;
}

// ---- copy ------------------------------------------------------------------------------------------

int CopyUsedRuns(ZOV_COPY_JOB* job) {
    if (!job || !job->source || !job->dest) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    BACKUP_PARTITION_INFO* src = job->source;
    BACKUP_PARTITION_INFO* dst = job->dest;
    // The shared way out for errors: report, count the failure once in the job, return -1.
    auto fail = [&](uint32_t err, const char* what) {
        Report(err, "%s", what);
        CountCopyError(job);
        return -1;
    };
    // Below this point each sector goes to the same number on the destination, which works only
    // for equal lengths.
    if (src->length != dst->length)
        return ResizeCopy(job);
    ZOV_RUN_LIST runs;
    ZOV_FILE_SYSTEM* fs = src->file_system ? src->file_system : FsByKind(ZOV_FS_KIND_UNKNOWN);
    if (fs->ops->used_runs(src, runs) != 0)
        return fail(platform::win32::GetLastError(), "reading used runs failed");
    const uint64_t total = RunsTotal(runs);
    uint64_t done = 0, reported = 0;
    std::vector<uint8_t> buf(256 * 512);
    // Sectors outside the runs are not written, so the destination keeps its old contents there.
    for (const auto& r : runs) {
        for (uint64_t s = r.start; s < uint64_t(r.start) + r.count;) {
            // A stop is polled before each step of at most 256 sectors (128 KiB). It returns 0
            // like a finished copy, so callers must ask the job whether the destination is
            // complete.
            if (CopyStopped(job))
                return 0;
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(256, uint64_t(r.start) + r.count - s));
            if (src->ops->read_sectors(src, s, n, buf.data()) != n)
                return fail(ERROR_READ_FAULT, "copy: read failed");
            if (dst->ops->write_sectors(dst, s, n, buf.data()) != n)
                return fail(ERROR_WRITE_FAULT, "copy: write failed");
            s += n;
            done += n;
            CopyProgress(job, done, total, reported);
        }
    }
    return 0;
}

// Before a restore onto a partition of a restore model (its source set): can the source's file
// system be had at this length at all? A file system cannot be made smaller than what it uses, and one
// of unknown kind cannot be resized. Called while the layout is built, so it only sets the last error.
int PrepareRestore(BACKUP_PARTITION_INFO* part) {
    if (!part) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const BACKUP_PARTITION_INFO* src = part->source;
    if (!src || src->length == part->length || part->length >= src->length)
        return 0;
    const uint32_t kind = src->file_system ? src->file_system->kind : ZOV_FS_KIND_UNKNOWN;
    // For a known kind this is only a lower bound, since used sectors may lie anywhere. With
    // 1000000 sectors of which 300000 are used, a length of 400000 passes and 200000 fails.
    const uint64_t need = kind == ZOV_FS_KIND_UNKNOWN ? src->length : src->head.used_sectors;
    if (part->length < need) {
        SetLastError(ERROR_DISK_FULL);
        return -1;
    }
    return 0;
}

// After a file-system copy onto a real partition: the data reaches the disk, and the record follows
// the file system now there (a resized copy has another layout). A known kind that no longer probes
// as itself means the copy did not leave a readable file system.
int AfterCopy(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->ops) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (part->ops->flush && part->ops->flush(part) != 0) {
        Report(platform::win32::GetLastError(), "partition at %llu: flushing the copy failed",
               static_cast<unsigned long long>(part->start));
        return -1;
    }
    // Without a disk descriptor there is nothing for ProbeFsKind to read, so such records end
    // after the flush.
    if (part->private_kind != ZOV_PRIVATE_NONE || !part->disk || part->disk->handle < 0)
        return 0;
    const BACKUP_PARTITION_INFO* src = part->source;
    const uint32_t expected = src && src->file_system ? src->file_system->kind : ZOV_FS_KIND_UNKNOWN;
    // Replaces kind and counts with what is on the disk now. Damaged contents come back as the
    // unknown kind, which the comparison below turns into an error.
    FillFsInfo(part);
    // A FAT resized onto another length may come out as the other FAT width.
    auto family = [](uint32_t k) { return k == ZOV_FS_KIND_FAT32 ? ZOV_FS_KIND_FAT16 : k; };
    if (expected != ZOV_FS_KIND_UNKNOWN && family(part->file_system->kind) != family(expected)) {
        Report(ERROR_FILE_CORRUPT, "partition at %llu: the copied file system cannot be read back",
               static_cast<unsigned long long>(part->start));
        return -1;
    }
    return 0;
}

// The initialisers go by position. Several slots share a signature, such as the largest and the
// minimum size, so swapping them would still compile.
const ZOV_FS_OPERATIONS kFatOps = {FatUsedBytes, FatLargest, FatUsedRunsMethod, CopyUsedRuns,
                                   NoFileRuns,   FatMinimum, PrepareRestore,    AfterCopy};
const ZOV_FS_OPERATIONS kNtfsOps = {NtfsUsedBytes, NtfsLargest, NtfsUsedRuns,   CopyUsedRuns,
                                    NtfsFileRuns,  NtfsMinimum, PrepareRestore, AfterCopy};
const ZOV_FS_OPERATIONS kUnknownOps = {UnknownUsedBytes, UnknownLargest, UnknownUsedRuns, CopyUsedRuns,
                                       NoFileRuns,       UnknownMinimum, PrepareRestore,  AfterCopy};

// One static record per kind, handed out by pointer and never freed. FAT12 volumes use this one as
// well.
ZOV_FILE_SYSTEM g_fat16 = {u"FAT16", ZOV_FS_KIND_FAT16, &kFatOps};
ZOV_FILE_SYSTEM g_fat32 = {u"FAT32", ZOV_FS_KIND_FAT32, &kFatOps};
ZOV_FILE_SYSTEM g_ntfs = {u"NTFS", ZOV_FS_KIND_NTFS, &kNtfsOps};
ZOV_FILE_SYSTEM g_unknown = {u"Unknown", ZOV_FS_KIND_UNKNOWN, &kUnknownOps};

}  // namespace

// Callers append in rising order, since only the last run is looked at. On an empty list, 2^31
// sectors from 0 become {0, 0x7FFFFFFF} and {0x7FFFFFFF, 1}. A count of zero adds nothing.
void AppendRun(ZOV_RUN_LIST& runs, uint64_t start, uint64_t count) {
    // The stored count's top bit marks a removal run, so no run may reach 2^31 sectors.
    if (!runs.empty() && uint64_t(runs.back().start) + runs.back().count == start) {
        // When the last run is full the room is 0, and everything goes into a new run that starts
        // where it ends.
        uint64_t room = kMaxRunCount - runs.back().count;
        uint64_t n = std::min(room, count);
        runs.back().count += static_cast<uint32_t>(n);
        start += n;
        count -= n;
    }
    while (count) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxRunCount));
        runs.push_back({static_cast<uint32_t>(start), n});
        start += n;
        count -= n;
    }
}

int AllSectorRuns(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs) {
    runs.clear();
    if (!CheckRunLimit(part))
        return -1;
    AppendRun(runs, 0, part->length);
    return 0;
}

// Never returns null: any value without a case gets the unknown kind.
ZOV_FILE_SYSTEM* FsByKind(uint32_t kind) {
    switch (kind) {
        case ZOV_FS_KIND_FAT16:
            return &g_fat16;
        case ZOV_FS_KIND_FAT32:
            return &g_fat32;
        case ZOV_FS_KIND_NTFS:
            return &g_ntfs;
        default:
            return &g_unknown;
    }
}

uint32_t ProbeFsKind(BACKUP_PARTITION_INFO* part) {
    _DISK_INFOMATION* d = part->disk;
    if (!d || d->handle < 0)
        return ZOV_FS_KIND_UNKNOWN;
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return ZOV_FS_KIND_UNKNOWN;
    uint32_t kind = ZOV_FS_KIND_UNKNOWN;
    // Offset and size confine the probe to the partition, though the descriptor belongs to the
    // whole disk.
    if (blkid_probe_set_device(pr, static_cast<int>(d->handle), static_cast<blkid_loff_t>(part->start * 512),
                               static_cast<blkid_loff_t>(part->length * 512)) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        // The safe probe returns 0 only for a single clear match. Nothing found, conflicting
        // signatures and read errors all leave the kind unknown.
        if (blkid_do_safeprobe(pr) == 0) {
            const char* type = nullptr;
            const char* version = nullptr;
            blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
            blkid_probe_lookup_value(pr, "VERSION", &version, nullptr);
            if (type && strcmp(type, "ntfs") == 0)
                kind = ZOV_FS_KIND_NTFS;
            // Only an exact FAT32 version selects that kind; FAT12, FAT16 or a missing version
            // give FAT16. The strings belong to the probe and are compared before it is freed.
            if (type && strcmp(type, "vfat") == 0)
                kind = (version && strcmp(version, "FAT32") == 0) ? ZOV_FS_KIND_FAT32 : ZOV_FS_KIND_FAT16;
        }
    }
    blkid_free_probe(pr);
    return kind;
}

void FillFsInfo(BACKUP_PARTITION_INFO* part) {
    // A failed used_bytes call is handled below by falling back, so its report should not reach
    // the user.
    QuietReports quiet;
    uint32_t kind = ProbeFsKind(part);
    part->file_system = part->orig_file_system = FsByKind(kind);
    FsBytes(part).fs_kind = static_cast<uint8_t>(kind);
    if (part->file_system->ops->used_bytes(part) != 0 && kind != ZOV_FS_KIND_UNKNOWN) {
        // A damaged file system is kept whole rather than guessed at.
        part->file_system = part->orig_file_system = FsByKind(ZOV_FS_KIND_UNKNOWN);
        FsBytes(part).fs_kind = ZOV_FS_KIND_UNKNOWN;
        part->file_system->ops->used_bytes(part);
    }
}

}  // namespace zovdisk

using namespace zovdisk;

// Goes by the MBR type byte without reading the partition. The values from 0x11 up are the hidden
// forms, the plain type plus 0x10.
ZOV_FILE_SYSTEM* libzovdisk_file_system_type_get(uint8_t type) {
    switch (type) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0E:
        case 0x11:
        case 0x14:
        case 0x16:
        case 0x1E:
            return &g_fat16;
        case 0x0B:
        case 0x0C:
        case 0x1B:
        case 0x1C:
            return &g_fat32;
        case 0x07:
        case 0x17:
            return &g_ntfs;
        default:
            return &g_unknown;
    }
}

ZOV_FILE_SYSTEM* libzovdisk_file_system_of_head(const ZOV_PART_HEAD* head) {
    if (!head)
        return &g_unknown;
    // A kind recorded in the head wins over the partition type, which is only a hint. Any other
    // value falls through to the type byte.
    uint8_t kind = head->fs_bytes[0];
    if (kind == ZOV_FS_KIND_FAT16 || kind == ZOV_FS_KIND_FAT32 || kind == ZOV_FS_KIND_NTFS)
        return FsByKind(kind);
    return libzovdisk_file_system_type_get(head->type);
}

// The records are static, so this and the three functions after it have nothing to set up and just
// report success.
int zov_file_system_fat16_init() {
    return 0;
}
int zov_file_system_fat32_init() {
    return 0;
}
int zov_file_system_ntfs_init() {
    return 0;
}
int zov_file_system_unknow_init() {
    return 0;
}
