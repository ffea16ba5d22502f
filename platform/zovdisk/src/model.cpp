/*
 * Builds and owns the process-wide tree of disk and partition records, and passes errors and copy
 * progress to a registered user interface. zov_init_disk rebuilds the tree from the system's disk
 * list, then matches drive letters; the lookups by letter and by path search the result until
 * zov_uninit_disk frees it. Each disk holds a partition list sorted by position, with logical
 * partitions in a second list under the extended one, and zov_disk_next_partition flattens both
 * into a single walk. Reports and progress share one registered window record, text buffer and
 * callback table.
 */
#include "internal.h"

#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <mutex>

using platform::win32::SetLastError;

namespace zovdisk {

namespace {

// Guards g_gui, g_buffer and g_flag, which belong together; g_ops is atomic and is read without
// it.
std::mutex g_reportLock;
void* g_gui = nullptr;
std::atomic<const ZOVDISK_PROGRESS_OPS*> g_ops{nullptr};
WCHAR* g_buffer = nullptr;
int* g_flag = nullptr;

_DISK_INFOMATION* g_disks = nullptr;

// A depth per thread, so quiet sections can nest and other threads go on reporting meanwhile.
thread_local int t_quiet = 0;

// Passed to ToField as the capacity of g_buffer. The setter takes no size, so a registered buffer
// must have room for 5120 units.
constexpr size_t kBufferChars = 5120;
constexpr INT kDialogError = 3;
constexpr DWORD kOptionsOk = 8;

}  // namespace

// Text beyond 1023 bytes is cut off by vsnprintf. Both ways out leave the given code as the last
// error, so callers can return straight after reporting.
void Report(uint32_t error, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A quiet thread still gets its error code, but the shared buffer and flag stay untouched for
    // a later real failure.
    if (t_quiet > 0) {
        SetLastError(error);
        return;
    }
    void* show = nullptr;
    WCHAR* buffer = nullptr;
    {
        // The buffer and flag are shared with the engines and the image library of this process: the
        // first library to fail is the one whose text the user sees.
        std::lock_guard<std::mutex> lock(g_reportLock);
        if (g_buffer) {
            platform::win32::ToField(platform::win32::FromUtf8(text), g_buffer, kBufferChars);
            // Without a flag each report is shown; with one, only a report that finds it 0 is, and
            // it raises the flag in the same locked step.
            if (!g_flag || *g_flag == 0) {
                if (g_flag)
                    *g_flag = 1;
                show = g_gui;
                buffer = g_buffer;
            }
        }
    }
    // Shown outside the lock: the question waits for the owner window's thread.
    const ZOVDISK_PROGRESS_OPS* ops = g_ops.load();
    if (show && ops && ops->show)
        ops->show(show, kDialogError, kOptionsOk, buffer);
    // Set last, because the dialog callback may itself change the thread's last error.
    SetLastError(error);
}

QuietReports::QuietReports() {
    ++t_quiet;
}
QuietReports::~QuietReports() {
    --t_quiet;
}

namespace {
// A job's own record wins over the process-wide one. The fallback takes g_reportLock, which is not
// recursive, so don't call this with the lock held.
void* JobRecord(const ZOV_COPY_JOB* job) {
    return job->gui ? job->gui : ProgressRecord();
}
}  // namespace

// Either source can stop a job: its own flag, tested first, or the stop callback. With no record
// or no callback the second one counts as not stopped.
bool CopyStopped(const ZOV_COPY_JOB* job) {
    if (job->stop && *job->stop)
        return true;
    void* gui = JobRecord(job);
    const ZOVDISK_PROGRESS_OPS* ops = g_ops.load();
    return gui && ops && ops->stopped && ops->stopped(gui) != 0;
}

// The progress callback gets absolute positions, while the advance callback gets only the growth
// since `reported`, which the caller must keep between calls. Returns false when the copy should
// stop.
bool CopyProgress(ZOV_COPY_JOB* job, uint64_t done, uint64_t total, uint64_t& reported, bool to_record) {
    if (job->progress)
        job->progress(job->progress_context, done, total);
    void* gui = to_record ? JobRecord(job) : nullptr;
    const ZOVDISK_PROGRESS_OPS* ops = g_ops.load();
    if (gui && ops && ops->advance && done > reported) {
        uint64_t delta = done - reported;
        while (delta) {
            // INT can't hold a large 64-bit step, so it is split: a delta of 0x90000000 goes out
            // as 0x40000000, 0x40000000 and 0x10000000.
            INT n = static_cast<INT>(std::min<uint64_t>(delta, 0x40000000));
            ops->advance(gui, n);
            delta -= static_cast<uint64_t>(n);
        }
    }
    // The mark never moves back. If done goes 100, 80, 120, the record advances by 100, nothing
    // and 20, so repeated ranges aren't counted twice.
    if (done > reported)
        reported = done;
    return !CopyStopped(job);
}

// An error is counted in one place only: the job's own counter if it has one, otherwise through
// the callback.
void CountCopyError(ZOV_COPY_JOB* job) {
    if (job->errors) {
        *job->errors = *job->errors + 1;
        return;
    }
    const ZOVDISK_PROGRESS_OPS* ops = g_ops.load();
    if (void* gui = JobRecord(job); gui && ops && ops->count_error)
        ops->count_error(gui);
}

void* ProgressRecord() {
    std::lock_guard<std::mutex> lock(g_reportLock);
    return g_gui;
}

// Text starting with a slash is returned as it is; other text goes through the Windows path
// conversion and comes back unchanged if that fails. Null gives an empty string, and at most 260
// units are read.
std::string PathOf(const WCHAR* wide) {
    if (!wide)
        return {};
    std::string utf8 = platform::win32::ToUtf8(platform::win32::FromField(wide, 260));
    if (!utf8.empty() && utf8[0] == '/')
        return utf8;
    std::string posix;
    if (platform::win32::WindowsPathToPosix(platform::win32::FromUtf8(utf8), posix))
        return posix;
    return utf8;
}

void SetWide(WCHAR* field, size_t units, const std::string& utf8) {
    platform::win32::ToField(platform::win32::FromUtf8(utf8), field, units);
}

// A typed view of bytes inside the partition record, not a copy: writes through it change the
// record, and it dies with the record.
ZOV_PART_TABLE_BYTES& TableBytes(BACKUP_PARTITION_INFO* part) {
    return *reinterpret_cast<ZOV_PART_TABLE_BYTES*>(part->head.own2);
}
const ZOV_PART_TABLE_BYTES& TableBytes(const BACKUP_PARTITION_INFO* part) {
    return *reinterpret_cast<const ZOV_PART_TABLE_BYTES*>(part->head.own2);
}
ZOV_FS_BYTES& FsBytes(BACKUP_PARTITION_INFO* part) {
    return *reinterpret_cast<ZOV_FS_BYTES*>(part->head.fs_bytes);
}

_DISK_INFOMATION*& GlobalDisks() {
    return g_disks;
}

}  // namespace zovdisk

using namespace zovdisk;

// Only the pointers are kept, so the buffer and flag must stay valid until another call replaces
// them. A null buffer turns the dialogs off.
void libzovdisk_set_thread_gui(void* gui, WCHAR* buffer, int* first_error_flag) {
    std::lock_guard<std::mutex> lock(g_reportLock);
    g_gui = gui;
    g_buffer = buffer;
    g_flag = first_error_flag;
}

// The table is kept by pointer and must outlive its use. Null is allowed, since the callers test
// the table and the entry before calling.
void libzovdisk_set_progress_ops(const ZOVDISK_PROGRESS_OPS* ops) {
    g_ops.store(ops);
}

_DISK_INFOMATION* zov_alloc_disk() {
    auto* d = static_cast<_DISK_INFOMATION*>(calloc(1, sizeof(_DISK_INFOMATION)));
    if (!d) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The record is zeroed, but 0 is a valid descriptor. Without -1, destroying a disk that was
    // never opened would close descriptor 0.
    d->handle = -1;
    d->ops = zov_get_disk_operation();
    return d;
}

BACKUP_PARTITION_INFO* zov_alloc_partition() {
    auto* p = static_cast<BACKUP_PARTITION_INFO*>(calloc(1, sizeof(BACKUP_PARTITION_INFO)));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // FreePartition closes handles from 0 up, so -1 marks a partition that isn't open.
    p->self = p;
    p->handle = -1;
    p->vss_fd = -1;
    p->ops = zov_get_part_operation();
    return p;
}

// Appends at the tail, so the list keeps the order of the calls. The disk's next pointer is
// cleared, so pass a single record, not a chain.
void zov_add_disk_device(_DISK_INFOMATION* disk, _DISK_INFOMATION** list) {
    if (!disk || !list)
        return;
    disk->next = nullptr;
    _DISK_INFOMATION** at = list;
    while (*at) at = &(*at)->next;
    *at = disk;
}

// A logical partition goes into the extended partition's own list, so the extended one must be
// added first. On -1 nothing has been linked and the record still belongs to the caller.
int zov_part_add(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (!disk || !part) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    BACKUP_PARTITION_INFO** list = &disk->part_list;
    if (part->head.flags & ZOV_PART_FLAG_LOGICAL) {
        BACKUP_PARTITION_INFO* ext = zov_extended_partition(disk);
        if (!ext) {
            Report(ERROR_INVALID_PARAMETER, "logical partition at %llu without an extended partition",
                   static_cast<unsigned long long>(part->start));
            return -1;
        }
        list = &ext->logical;
    }
    part->disk = disk;
    part->self = part;
    part->next = nullptr;
    // Before the first entry that starts beyond the new one's end; else at the end.
    BACKUP_PARTITION_INFO** at = list;
    while (*at && (*at)->start <= part->end) at = &(*at)->next;
    // With entries starting at 100 and 500, a part from 200 to 300 passes the first (100 <= 300),
    // stops at the second (500 > 300) and lands between them.
    part->next = *at;
    *at = part;
    return 0;
}

// Copies count sectors from data; a count of 0 just drops the stored ones. The old block is freed
// only after the copy succeeds, so a failed allocation leaves the disk unchanged.
int zov_disk_set_boot_sectors(_DISK_INFOMATION* disk, const void* data, uint32_t count) {
    if (!disk)
        return -1;
    uint8_t* copy = nullptr;
    if (count) {
        copy = static_cast<uint8_t*>(malloc(size_t(count) * ZOV_SECTOR_SIZE));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        memcpy(copy, data, size_t(count) * ZOV_SECTOR_SIZE);
    }
    free(disk->boot_sectors);
    disk->boot_sectors = copy;
    disk->boot_sector_count = count;
    return 0;
}

// Start with a null prev and pass each result back in. For P1, Ext holding L1 and L2, then P2, the
// walk gives P1, Ext, L1, L2, P2.
BACKUP_PARTITION_INFO* zov_disk_next_partition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* prev) {
    if (!disk)
        return nullptr;
    if (!prev)
        return disk->part_list;
    if ((prev->head.flags & ZOV_PART_FLAG_EXTENDED) && prev->logical)
        return prev->logical;
    if (prev->next)
        return prev->next;
    // Logical partitions have no link to their container, so after the last one the extended
    // partition is looked up again to continue behind it.
    if (prev->head.flags & ZOV_PART_FLAG_LOGICAL) {
        BACKUP_PARTITION_INFO* ext = zov_extended_partition(disk);
        return ext ? ext->next : nullptr;
    }
    return nullptr;
}

// Extended partitions are left out as mere containers; their logical partitions pass this test on
// their own.
int zov_partition_is_backup(const BACKUP_PARTITION_INFO* p) {
    return p && !(p->head.flags & (ZOV_PART_FLAG_EXTENDED | ZOV_PART_FLAG_FREESPACE)) && p->length > 0;
}
int zov_partition_is_active(const BACKUP_PARTITION_INFO* p) {
    return p && !(p->head.flags & ZOV_PART_FLAG_FREESPACE);
}
int zov_partition_is_bootable(const BACKUP_PARTITION_INFO* p) {
    return p && p->head.boot_flag == 0x80;
}
// An extended partition counts as primary here, since it takes an entry in the main list.
int zov_partition_is_primary(const BACKUP_PARTITION_INFO* p) {
    return p && !(p->head.flags & (ZOV_PART_FLAG_LOGICAL | ZOV_PART_FLAG_FREESPACE));
}

// The extended partition is counted among the primaries: two plain ones plus an extended one with
// three logicals give 3, 3 and a return of 6. Either output pointer may be null.
int zov_partition_count(_DISK_INFOMATION* disk, int* primary, int* logical) {
    int np = 0, nl = 0;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (p->head.flags & ZOV_PART_FLAG_FREESPACE)
            continue;
        if (p->head.flags & ZOV_PART_FLAG_LOGICAL)
            ++nl;
        else
            ++np;
    }
    if (primary)
        *primary = np;
    if (logical)
        *logical = nl;
    return np + nl;
}

BACKUP_PARTITION_INFO* zov_extended_partition(_DISK_INFOMATION* disk) {
    if (!disk)
        return nullptr;
    for (auto* p = disk->part_list; p; p = p->next)
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED)
            return p;
    return nullptr;
}

// The private data goes first, while the handle is still open. The record isn't unlinked, so
// callers must read its next pointer beforehand.
static void FreePartition(BACKUP_PARTITION_INFO* p) {
    if (p->private_free)
        p->private_free(p);
    if (p->handle >= 0 && p->ops && p->ops->close)
        p->ops->close(p);
    free(p);
}

void zov_release_disk_partitions(_DISK_INFOMATION* disk) {
    if (!disk)
        return;
    // Partitions that are no containers first, then the containers.
    BACKUP_PARTITION_INFO* containers = nullptr;
    for (BACKUP_PARTITION_INFO* p = disk->part_list; p;) {
        BACKUP_PARTITION_INFO* next = p->next;
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED) {
            for (BACKUP_PARTITION_INFO* l = p->logical; l;) {
                BACKUP_PARTITION_INFO* ln = l->next;
                FreePartition(l);
                l = ln;
            }
            p->logical = nullptr;
            // The container's next pointer is reused to stack it for the second pass, which is why
            // the loop saved the original value first.
            p->next = containers;
            containers = p;
        } else {
            FreePartition(p);
        }
        p = next;
    }
    while (containers) {
        BACKUP_PARTITION_INFO* next = containers->next;
        FreePartition(containers);
        containers = next;
    }
    disk->part_list = nullptr;
}

// Partitions go before their disk, so their close and private_free hooks run while the disk record
// and its handle still exist.
void zov_destroy_all_disks(_DISK_INFOMATION* list) {
    while (list) {
        _DISK_INFOMATION* next = list->next;
        zov_release_disk_partitions(list);
        if (list->handle >= 0 && list->ops && list->ops->close)
            list->ops->close(list);
        if (list->private_free)
            list->private_free(list);
        free(list->boot_sectors);
        free(list);
        list = next;
    }
}

int zov_assign_dev_num_all(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    // Device numbers as the kernel gives them: MBR primaries by slot (1..4), logicals from 5 in chain
    // order; GPT by entry index + 1. Records built without a table position keep walk order.
    uint32_t index = 0, next_logical = 5, next_plain = 1;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        // Free space gets a list index too, but keeps its part_number untouched.
        p->list_index = index++;
        if (p->head.flags & ZOV_PART_FLAG_FREESPACE)
            continue;
        const auto& tb = TableBytes(p);
        if (tb.table_kind == ZOV_TABLE_GPT)
            p->part_number = tb.gpt_index + 1;
        else if (p->head.flags & ZOV_PART_FLAG_LOGICAL)
            p->part_number = next_logical++;
        else if (tb.table_kind == ZOV_TABLE_MBR)
            p->part_number = tb.slot + 1u;
        else
            p->part_number = next_plain++;
    }
    return 0;
}

// Matches by exact device path, so device_name must be filled in beforehand. A partition without a
// matching drive keeps the letter it had.
int zov_assign_drive_letter(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    std::vector<platform::win32::DriveInfo> drives;
    platform::win32::GetDrives(drives);
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        std::string dev = PathOf(p->device_name);
        if (dev.empty())
            continue;
        for (const auto& d : drives)
            if (d.device == dev)
                p->head.drive_letter = static_cast<uint8_t>(d.letter);
    }
    return 0;
}

int zov_win_assign_dev_seq() {
    return 0;
}

static _DISK_INFOMATION* ModelsOfTable() {
    // A disk that cannot be modelled (a card reader without a card, a broken table) is left out of
    // the list; that is no failure of the caller's job, so nothing is shown.
    QuietReports quiet;
    _DISK_INFOMATION* list = nullptr;
    for (const auto& e : platform::win32::ListDisks()) {
        WCHAR path[260]{};
        SetWide(path, 260, e.path);
        _DISK_INFOMATION* d = zov_open_disk_model(path, static_cast<uint32_t>(e.number));
        if (d)
            zov_add_disk_device(d, &list);
    }
    return list;
}

// The old tree is destroyed first, so disk and partition pointers taken earlier become invalid.
// The result is 0 even when no disk could be modelled.
int zov_init_disk() {
    zov_uninit_disk();
    g_disks = ModelsOfTable();
    for (auto* d = g_disks; d; d = d->next) zov_assign_drive_letter(d);
    return 0;
}

int zov_init_disk_for_serv() {
    return zov_init_disk();
}

// Hands out the live list, not a copy; it stays owned here and ends with the next init or uninit.
_DISK_INFOMATION* libzovdisk_get_disk_list() {
    return g_disks;
}

void zov_uninit_disk() {
    zov_destroy_all_disks(g_disks);
    g_disks = nullptr;
}

// Compares without regard to case and skips partitions whose letter is 0, meaning none is
// assigned.
BACKUP_PARTITION_INFO* zov_drive_letter_to_part2(WCHAR letter) {
    WCHAR up = platform::win32::ToUpper(letter);
    for (auto* d = g_disks; d; d = d->next)
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            if (p->head.drive_letter && platform::win32::ToUpper(p->head.drive_letter) == up)
                return p;
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

BACKUP_PARTITION_INFO* zov_path_to_part(const WCHAR* path) {
    std::string posix = PathOf(path);
    struct stat st {};
    // The folder may not exist yet: walk up to the first part that does.
    while (!posix.empty() && ::stat(posix.c_str(), &st) != 0) {
        size_t slash = posix.find_last_of('/');
        if (slash == std::string::npos)
            return nullptr;
        // For /mnt/a/b with only /mnt present this tries /mnt/a, then /mnt. The root would shorten
        // to itself forever, so a failing stat on it ends the search.
        posix = slash == 0 ? "/" : posix.substr(0, slash);
        if (posix == "/" && ::stat("/", &st) != 0)
            return nullptr;
    }
    if (posix.empty())
        return nullptr;
    // st_dev names the device that holds the folder; it is compared with st_rdev, the device a
    // block node stands for.
    unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    for (auto* d = g_disks; d; d = d->next)
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
            std::string dev = PathOf(p->device_name);
            struct stat ds {};
            if (dev.empty() || ::stat(dev.c_str(), &ds) != 0 || !S_ISBLK(ds.st_mode))
                continue;
            if (major(ds.st_rdev) == maj && minor(ds.st_rdev) == min)
                return p;
        }
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}
