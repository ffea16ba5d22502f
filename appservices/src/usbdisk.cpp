// One fresh primary partition spanning a USB disk.
#include "zovpub2/usbdisk.h"

#include "recovery_common.h"
#include "zovpub2/recovery.h"

#include "platform/win32/disktable.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"

#include <cstdlib>
#include <cstring>

using namespace platform::win32;
using namespace zovpub2::recovery;

namespace {

// The smallest disk, in sectors, that gets a table. With the fallback geometry of 255 * 63 = 16065
// sectors a cylinder, it leaves room for one whole cylinder.
constexpr uint64_t kMinSectors = 16384;
constexpr uint64_t kFat16Limit = 4000000;
constexpr uint64_t kMaxLength = 128000000;

// Only a removable disk on the USB bus that does not hold the system drive may be wiped.
bool IsWipeableUsbDisk(_DISK_INFOMATION* disk) {
    // The device path ties the model to the disk table. A path that the table does not list is
    // refused like a wrong disk.
    std::string path = ToUtf8(disk->device_path);
    WCHAR sys = ZovGetSysDrive();
    int sysDisk = sys ? DriveDiskNumber(sys) : -1;
    for (const DiskEntry& d : ListDisks()) {
        if (d.path != path)
            continue;
        if (!d.removable || !d.usb) {
            RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d '%s' is not a removable USB disk.", d.number, Wide(path));
            return false;
        }
        if (d.number == sysDisk) {
            RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d '%s' holds the system drive.", d.number, Wide(path));
            return false;
        }
        return true;
    }
    RTRACE(ZOV_TRACE_ERROR, 0, u"Disk '%s' is not in the disk table.", Wide(path));
    return false;
}

// A GPT left behind would still describe the old partitions to other systems.
void ClearGptHeaders(_DISK_INFOMATION* disk) {
    uint8_t sector[512];
    uint64_t total = disk->geometry.total_sectors;
    // The primary GPT header is in sector 1 and its backup in the last sector. A total of 0 or 1
    // turns the second value into 0, which the loop skips, so the new MBR in sector 0 is not
    // touched.
    for (uint64_t s : {uint64_t(1), total ? total - 1 : 0}) {
        if (s == 0 || disk->ops->read_sectors(disk, s, 1, sector) != 1 || memcmp(sector, "EFI PART", 8) != 0)
            continue;
        memset(sector, 0, sizeof sector);
        disk->ops->write_sectors(disk, s, 1, sector);
    }
}

}  // namespace

// Adds the one active entry to the disk's model; nothing is written to the disk here. Once
// zov_part_add succeeds the disk's list holds the entry and the caller must not free the result.
// Null means out of memory or that the entry was not accepted.
BACKUP_PARTITION_INFO* make_left_space_to_partition3(_DISK_INFOMATION* disk, uint64_t length, uint8_t type) {
    BACKUP_PARTITION_INFO* p = zov_alloc_partition();
    if (!p) {
        ZovTrace(ZOV_TRACE_ERROR, 0, "make_left_space_to_partition3", kTraceSource, __LINE__,
                 u"out of memory");
        return nullptr;
    }
    // The model marks the active entry with 0x80.
    p->head.boot_flag = 0x80;
    p->head.start = 63;
    p->head.type = type;
    p->head.length = length;
    p->head.part_number = 1;
    p->part_number = 1;
    p->disk = disk;
    p->self = p;
    p->start = 63;
    p->length = length;
    // The end is inclusive: a length of 16002 from sector 63 ends at 16064, the last sector of the
    // first 16065-sector cylinder.
    p->end = 63 + length - 1;
    p->ops = zov_get_part_operation();
    p->file_system = libzovdisk_file_system_type_get(type);
    p->orig_file_system = p->file_system;
    if (zov_part_add(disk, p) != 0) {
        std::free(p);  // zero-filled by calloc, owns nothing
        return nullptr;
    }
    return p;
}

// Rebuilds the partition list in memory only; the caller writes it out. The old partitions are
// released before the size check, so pointers to them must not be used after this call, even when
// it fails.
BOOL CreateUsbPartTable(_DISK_INFOMATION* disk) {
    zov_release_disk_partitions(disk);
    uint64_t total = disk->geometry.total_sectors;
    if (total < kMinSectors) {
        ZovTrace(ZOV_TRACE_ERROR, 0, "CreateUsbPartTable", kTraceSource, __LINE__, u"Disk length too small");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (disk->geometry.heads == 0 || disk->geometry.sectors_per_track == 0) {
        disk->geometry.heads = 255;
        disk->geometry.sectors_per_track = 63;
    }
    uint64_t perCylinder = uint64_t(disk->geometry.heads) * disk->geometry.sectors_per_track;
    // Rounds down to whole cylinders, then takes off the 63 sectors before the partition. With
    // 16065 sectors a cylinder, 16000000 sectors hold 995 cylinders or 15984675 sectors, which
    // gives a length of 15984612.
    uint64_t length = total / perCylinder * perCylinder - 63;
    // 0x06 is FAT16 and 0x0B is FAT32. A length of exactly 4000000 still gets FAT16. The cap below
    // lies far above this limit, so it cannot change the choice.
    uint8_t type = length <= kFat16Limit ? 0x06 : 0x0B;
    if (length > kMaxLength)
        length = kMaxLength;
    BOOL made = make_left_space_to_partition3(disk, length, type) != nullptr;
    disk->not_listed = 0;
    disk->table_kind = ZOV_TABLE_MBR;
    return made;
}

// The refusals and the unmount come first, and the disk's contents stay as they were until
// zov_table_write. Returns the new partition, which belongs to the disk's model, or null.
BACKUP_PARTITION_INFO* ZovCreateUsbPartTable(BACKUP_PARTITION_INFO* partition) {
    if (!partition || !partition->disk || !partition->disk->ops) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Kept in a local because CreateUsbPartTable releases the partitions, and the argument may be
    // one of them.
    _DISK_INFOMATION* disk = partition->disk;
    if (!IsWipeableUsbDisk(disk)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Every partition of the disk: one still mounted would keep the kernel on the old table.
    if (zov_umount_disk_partitions(disk) != 0) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, "ZovCreateUsbPartTable", kTraceSource, __LINE__,
                 u"Unmount usb disk partitions failed");
        return nullptr;
    }
    if (!CreateUsbPartTable(disk)) {
        ZovTrace(ZOV_TRACE_ERROR, 0, "ZovCreateUsbPartTable", kTraceSource, __LINE__,
                 u"Create usb part table failed");
        return nullptr;
    }
    if (disk->ops->open(disk, ZOV_OPEN_WRITE) < 0) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, "ZovCreateUsbPartTable", kTraceSource, __LINE__,
                 u"Open usb disk failed");
        return nullptr;
    }
    if (zov_table_write(disk) < 0) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, "ZovCreateUsbPartTable", kTraceSource, __LINE__,
                 u"Write part table failed");
        disk->ops->close(disk);
        return nullptr;
    }
    // Needs the disk still open for writing, and runs only once the new table is in place, so a
    // failed table write leaves the GPT headers alone.
    ClearGptHeaders(disk);
    disk->ops->close(disk);
    // The disk's own reload names the new partition's device in this model.
    if (disk->ops->reload_table && disk->ops->reload_table(disk) != 0)
        ZovTrace(ZOV_TRACE_WARN, ZOV_TRACE_LAST_ERROR, "ZovCreateUsbPartTable", kTraceSource, __LINE__,
                 u"Reload part table failed");
    return zov_disk_next_partition(disk, nullptr);
}
