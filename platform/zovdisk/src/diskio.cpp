// Disk and partition I/O over a device or disk image file, table reload, and the model of one disk.
#include "internal.h"

#include "platform/win32/disktable.h"
#include "platform/win32/error.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

using platform::win32::SetLastError;
using platform::win32::SetLastErrorFromErrno;

namespace zovdisk {

namespace {

// Loops because pread may return fewer bytes than asked. If 4096 bytes are wanted and the first
// call gives 1024, the next asks for 3072 at off + 1024. True means the whole range was read; on
// false errno is set and the buffer may be partly filled.
bool PreadAll(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
        ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 means end of data and leaves errno untouched, so EIO is set here to
            // give callers that convert errno a real error.
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// Write counterpart of PreadAll, with the same resume after short or interrupted calls. On false,
// part of the range may already have been written.
bool PwriteAll(int fd, const void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// Leaves the open descriptor in d->handle, and does nothing if the current one already serves the
// request. A write handle also satisfies a read request, so only a change from read to write
// reopens the device; if that reopen fails, the disk is left closed.
int DiskOpen(_DISK_INFOMATION* d, int mode) {
    if (d->kind == ZOV_DISK_IMAGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    // A restore disk with a device behind it borrows only that device's path. The handle and mode
    // are still stored in d itself.
    _DISK_INFOMATION* real = (d->kind == ZOV_DISK_RESTORE && d->device_disk) ? d->device_disk : d;
    if (d->handle >= 0) {
        if (d->open_mode == mode || mode == ZOV_OPEN_READ)
            return 0;
        ::close(static_cast<int>(d->handle));
        d->handle = -1;
    }
    std::string path = PathOf(real->device_path);
    int flags = (mode == ZOV_OPEN_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    struct stat st {};
    // On a Linux block device, O_EXCL without O_CREAT makes open fail with EBUSY while the system
    // is using the device, for example when it is mounted. Regular image files do not get the
    // flag.
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && mode == ZOV_OPEN_WRITE)
        flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // errno is saved first because the calls that build the report may change it.
        int err = errno;
        Report(platform::win32::ErrnoToWin32(err), "open %s failed: %s", path.c_str(), strerror(err));
        return -1;
    }
    d->handle = fd;
    d->open_mode = mode;
    return 0;
}

int DiskClose(_DISK_INFOMATION* d) {
    if (d->handle >= 0) {
        // Closing a descriptor does not force written data to the device, so a disk opened for
        // writing is synced before the close.
        if (d->open_mode == ZOV_OPEN_WRITE)
            ::fsync(static_cast<int>(d->handle));
        ::close(static_cast<int>(d->handle));
    }
    d->handle = -1;
    d->open_mode = 0;
    return 0;
}

// Needs an open handle and returns count on success or -1 with the last error set; a short read
// counts as failure.
int64_t DiskRead(_DISK_INFOMATION* d, uint64_t sector, uint32_t count, void* buffer) {
    if (d->handle < 0 || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // Comparing count with the sectors that remain avoids overflow in sector + count. With 1000
    // sectors in total, a read at 998 may take 2 sectors but not 3.
    if (sector > d->geometry.total_sectors || count > d->geometry.total_sectors - sector) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    if (!PreadAll(static_cast<int>(d->handle), buffer, size_t(count) * 512, sector * 512)) {
        SetLastErrorFromErrno();
        return -1;
    }
    return count;
}

// Unlike DiskRead, this also demands that the disk was opened with ZOV_OPEN_WRITE, so a handle
// opened for reading is refused before any system call.
int64_t DiskWrite(_DISK_INFOMATION* d, uint64_t sector, uint32_t count, const void* buffer) {
    if (d->handle < 0 || d->open_mode != ZOV_OPEN_WRITE || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (sector > d->geometry.total_sectors || count > d->geometry.total_sectors - sector) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    if (!PwriteAll(static_cast<int>(d->handle), buffer, size_t(count) * 512, sector * 512)) {
        SetLastErrorFromErrno();
        return -1;
    }
    return count;
}

// Linux puts a "p" before the number when the disk name ends in a digit, to keep the two numbers
// apart: partition 2 of sda is sda2, but of nvme0n1 it is nvme0n1p2.
std::string PartitionDevice(const std::string& disk, uint32_t number) {
    if (!disk.empty() && isdigit(static_cast<unsigned char>(disk.back())))
        return disk + "p" + std::to_string(number);
    return disk + std::to_string(number);
}

// Makes the kernel's partition list match the model by deleting the old entries and then adding
// those in d. It uses its own descriptor, so d need not be open. A path that is not a block device
// returns 0 with nothing changed.
int DiskReloadTable(_DISK_INFOMATION* d) {
    _DISK_INFOMATION* real = (d->kind == ZOV_DISK_RESTORE && d->device_disk) ? d->device_disk : d;
    std::string path = PathOf(real->device_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    if (!S_ISBLK(st.st_mode))
        return 0;  // an image file has no kernel view
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    // The kernel does not scan loop devices, and BLKRRPART would drop what it has: tell it each
    // partition ourselves.
    int failures = 0;
    // All deletions come before the additions, because the kernel refuses a new partition that
    // overlaps one it still holds.
    for (int pno = 1; pno <= 128; ++pno) {
        blkpg_partition bp{};
        bp.pno = pno;
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof bp;
        arg.data = &bp;
        // Only EBUSY, a partition still in use, counts as a failure. Most numbers up to 128
        // normally have no partition, so the errors for those are expected.
        if (::ioctl(fd, BLKPG, &arg) != 0 && errno == EBUSY) {
            ++failures;
        }
    }
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
        if (!zov_partition_is_active(p) || p->part_number == 0)
            continue;
        blkpg_partition bp{};
        bp.pno = static_cast<int>(p->part_number);
        // BLKPG takes bytes, while the model counts 512-byte sectors: start 2048 becomes 1048576.
        bp.start = static_cast<long long>(p->start * 512);
        // A container shows as a small node, as the kernel does it.
        bp.length = static_cast<long long>((p->head.flags & ZOV_PART_FLAG_EXTENDED) ? 1024 : p->length * 512);
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = sizeof bp;
        arg.data = &bp;
        if (::ioctl(fd, BLKPG, &arg) != 0 && errno != EBUSY)
            ++failures;
        SetWide(p->device_name, 260, PartitionDevice(path, p->part_number));
    }
    ::close(fd);
    if (failures) {
        Report(ERROR_BUSY, "Reloading the partition table of %s failed for %d partitions", path.c_str(),
               failures);
        return -1;
    }
    return 0;
}

// Initialised by position, so the order must match the members of ZOV_DISK_OPERATIONS.
const ZOV_DISK_OPERATIONS kDiskOps = {DiskClose, DiskOpen, DiskRead, DiskWrite, DiskReloadTable};

// Counts nested opens; only the first does any work. The disk is opened for reading only, so code
// that wants to write through the partition must also open the disk with ZOV_OPEN_WRITE.
int PartOpen(BACKUP_PARTITION_INFO* p) {
    if (!p->disk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (p->open_count++ > 0)
        return 0;
    if (p->vss_fd >= 0 || p->disk->handle >= 0) {
        // 0 records that the data source was already open, so PartClose must leave the disk alone
        // for whoever opened it.
        p->handle = 0;
        return 0;
    }
    if (p->disk->ops->open(p->disk, ZOV_OPEN_READ) != 0) {
        // The count was already raised above, so it is put back to let a later call try again.
        p->open_count = 0;
        return -1;
    }
    p->handle = 1;  // this partition opened the disk and closes it
    return 0;
}

// Only the call that brings the count to zero can close the disk, and only if PartOpen opened it.
// An extra close with the count at zero is harmless.
int PartClose(BACKUP_PARTITION_INFO* p) {
    if (p->open_count == 0)
        return 0;
    if (--p->open_count > 0)
        return 0;
    if (p->handle == 1 && p->disk)
        p->disk->ops->close(p->disk);
    p->handle = -1;
    return 0;
}

// Offset and bytes are relative to the partition, and the range check keeps a request from
// reaching neighbouring partitions. Returns bytes, or -1 with the last error set.
int64_t PartPosRead(BACKUP_PARTITION_INFO* p, uint64_t offset, uint32_t bytes, void* buffer) {
    if (offset > p->length * 512 || bytes > p->length * 512 - offset) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    // When vss_fd is set it takes priority over the disk. It is addressed from the start of the
    // partition, so p->start is not added.
    if (p->vss_fd >= 0) {
        if (!PreadAll(p->vss_fd, buffer, bytes, offset)) {
            SetLastErrorFromErrno();
            return -1;
        }
        return bytes;
    }
    if (!p->disk || p->disk->handle < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // The disk handle covers the whole device, so the partition start is added: with start 2048
    // and offset 4096 the read begins at byte 1052672.
    if (!PreadAll(static_cast<int>(p->disk->handle), buffer, bytes, p->start * 512 + offset)) {
        SetLastErrorFromErrno();
        return -1;
    }
    return bytes;
}

// Writes go to the disk even when vss_fd is set, so a later PartPosRead through vss_fd is served
// from a different descriptor than the one written here.
int64_t PartPosWrite(BACKUP_PARTITION_INFO* p, uint64_t offset, uint32_t bytes, const void* buffer) {
    if (offset > p->length * 512 || bytes > p->length * 512 - offset) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    if (!p->disk || p->disk->handle < 0 || p->disk->open_mode != ZOV_OPEN_WRITE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!PwriteAll(static_cast<int>(p->disk->handle), buffer, bytes, p->start * 512 + offset)) {
        SetLastErrorFromErrno();
        return -1;
    }
    return bytes;
}

int64_t PartReadSectors(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, void* buffer) {
    // The last test keeps count * 512 within the 32-bit byte count passed on below. 8388607
    // sectors is the largest count that fits; 8388608 would wrap to 0.
    if (sector > p->length || count > p->length - sector || size_t(count) * 512 > UINT32_MAX) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    int64_t n = PartPosRead(p, sector * 512, count * 512, buffer);
    return n < 0 ? int64_t(-1) : int64_t(count);
}

int64_t PartWriteSectors(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, const void* buffer) {
    if (sector > p->length || count > p->length - sector || size_t(count) * 512 > UINT32_MAX) {
        SetLastError(ERROR_SEEK);
        return -1;
    }
    int64_t n = PartPosWrite(p, sector * 512, count * 512, buffer);
    return n < 0 ? int64_t(-1) : int64_t(count);
}

// Flushes the whole disk's descriptor, not just this partition's range. With no open disk there is
// nothing to flush and the result is 0.
int PartFlush(BACKUP_PARTITION_INFO* p) {
    if (p->disk && p->disk->handle >= 0 && ::fdatasync(static_cast<int>(p->disk->handle)) != 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return 0;
}

// Also filled by position, so a new operation must be placed here exactly where its member stands
// in ZOV_PART_OPERATIONS.
const ZOV_PART_OPERATIONS kPartOps = {PartPosRead, PartPosWrite, PartReadSectors, PartWriteSectors,
                                      PartFlush,   PartOpen,     PartClose};

}  // namespace

int64_t PartRead(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, void* buffer) {
    return part->ops->read_sectors(part, sector, count, buffer);
}
int64_t PartWrite(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, const void* buffer) {
    return part->ops->write_sectors(part, sector, count, buffer);
}
// Turns the count-or-minus-one result into a plain yes or no, true only when every requested
// sector was read.
bool PartReadAll(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, void* buffer) {
    return PartRead(part, sector, count, buffer) == static_cast<int64_t>(count);
}

}  // namespace zovdisk

using namespace zovdisk;

const ZOV_PART_OPERATIONS* zov_get_part_operation() {
    return &kPartOps;
}
const ZOV_DISK_OPERATIONS* zov_get_disk_operation() {
    return &kDiskOps;
}

// g.total_sectors must be set beforehand, and both arguments must be nonzero because their product
// is the divisor. With 255 heads and 63 sectors a cylinder is 16065 sectors, so 2097152 sectors
// give 130 cylinders; the partial last one is not counted.
void zovdisk::SetGeometry(ZOV_DISK_GEOMETRY& g, uint32_t heads, uint32_t sectors_per_track) {
    g.heads = heads;
    g.sectors_per_track = sectors_per_track;
    g.sectors_per_cylinder = heads * sectors_per_track;
    g.cylinders =
        static_cast<uint32_t>(std::min<uint64_t>(g.total_sectors / g.sectors_per_cylinder, UINT32_MAX));
}

// Builds the model in a fixed order: size, geometry, open, table, partitions, then names and file
// system details. Returns null on failure, and each failure after the allocation destroys the
// partly built disk. On success the disk is closed again, so the caller must open it before doing
// I/O.
_DISK_INFOMATION* zov_open_disk_model(const WCHAR* wpath, uint32_t disk_number) {
    std::string path = PathOf(wpath);
    uint64_t bytes = 0;
    bool blk = false;
    if (!platform::win32::DiskSizeOfPath(path, bytes, &blk)) {
        Report(platform::win32::GetLastError(), "cannot open disk %s", path.c_str());
        return nullptr;
    }
    _DISK_INFOMATION* d = zov_alloc_disk();
    if (!d)
        return nullptr;
    SetWide(d->device_path, 260, path);
    // If the path has no slash, find_last_of returns npos and adding 1 wraps to 0, so the whole
    // path becomes the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    SetWide(d->name, 64, name);
    d->disk_number = disk_number;
    d->kind = ZOV_DISK_REAL;
    d->is_block_device = blk;
    // Must be set before anything is read, since DiskRead checks its range against it. A trailing
    // partial sector is dropped: 1000000 bytes give 1953 sectors.
    d->geometry.total_sectors = bytes / 512;
    SetGeometry(d->geometry, 255, 63);
    if (d->ops->open(d, ZOV_OPEN_READ) != 0) {
        zov_destroy_all_disks(d);
        return nullptr;
    }
    if (blk) {
        int ssz = 512;
        // Offsets throughout are computed as sector * 512, so a disk with another logical sector
        // size would be read at the wrong places. If the ioctl itself fails, 512 is assumed.
        if (::ioctl(static_cast<int>(d->handle), BLKSSZGET, &ssz) == 0 && ssz != 512) {
            Report(ERROR_NOT_SUPPORTED, "%s has %d-byte sectors; only 512-byte sectors are supported",
                   path.c_str(), ssz);
            zov_destroy_all_disks(d);
            return nullptr;
        }
        // The driver's own geometry where it has one (loop devices and most modern drivers do not);
        // image files keep 255/63.
        hd_geometry geo{};
        // Zero heads or sectors would make SetGeometry divide by zero, so such an answer is
        // ignored and 255/63 stays.
        if (::ioctl(static_cast<int>(d->handle), HDIO_GETGEO, &geo) == 0 && geo.heads != 0 &&
            geo.sectors != 0)
            SetGeometry(d->geometry, geo.heads, geo.sectors);
    }
    ParsedTable table;
    std::string error;
    // Lets ParseTable read through the disk's own operations; anything less than the full sector
    // count is passed on as failure.
    SectorReader reader = [d](uint64_t s, uint32_t n, uint8_t* b) {
        return d->ops->read_sectors(d, s, n, b) == static_cast<int64_t>(n);
    };
    if (!ParseTable(reader, d->geometry.total_sectors, table, error)) {
        Report(ERROR_DISK_CORRUPT, "%s: %s", path.c_str(), error.c_str());
        zov_destroy_all_disks(d);
        return nullptr;
    }
    d->table_kind = table.kind;
    d->disk_signature = table.disk_signature;
    memcpy(d->gpt_disk_guid, table.disk_guid, 16);
    d->gpt_first_usable = table.first_usable;
    d->gpt_last_usable = table.last_usable;
    d->gpt_entry_count = table.entry_count;
    if (!table.boot_sectors.empty())
        zov_disk_set_boot_sectors(d, table.boot_sectors.data(),
                                  static_cast<uint32_t>(table.boot_sectors.size() / 512));
    for (const auto& e : table.entries) {
        BACKUP_PARTITION_INFO* p = zov_alloc_partition();
        if (!p) {
            zov_destroy_all_disks(d);
            return nullptr;
        }
        p->start = e.start;
        p->length = e.length;
        // The end is the last sector inside the partition: start 2048 with length 204800 ends at
        // 206847.
        p->end = e.start + e.length - 1;
        p->head.start = e.start;
        p->head.length = e.length;
        p->head.type = e.type;
        p->head.boot_flag = e.boot;
        p->head.flags = e.flags;
        p->head.part_number = e.number;
        p->part_number = e.number;
        TableBytes(p) = e.table;
        if (zov_part_add(d, p) != 0) {
            // The partition was not added to the disk, so it is freed here separately from the
            // disk's own cleanup.
            free(p);
            zov_destroy_all_disks(d);
            return nullptr;
        }
    }
    zov_assign_dev_num_all(d);
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
        // The header got its number from the table entry; copying part_number again after
        // zov_assign_dev_num_all keeps the two equal.
        p->head.part_number = p->part_number;
        if (blk) {
            std::string dev = (path.back() >= '0' && path.back() <= '9' ? path + "p" : path) +
                              std::to_string(p->part_number);
            struct stat st {};
            // The name is recorded only if the node exists as a block device, so device_name is
            // not set here for a partition the kernel does not show.
            if (::stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                SetWide(p->device_name, 260, dev);
        }
        if (zov_partition_is_backup(p))
            FillFsInfo(p);
    }
    d->ops->close(d);
    return d;
}
