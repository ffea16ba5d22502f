// Restore layout sizing, free-space entries, unmounting and shadow copies.
#include "internal.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

using platform::win32::SetLastError;

using namespace zovdisk;

namespace {

// Mount points of a block device, from the kernel's mount table.
std::vector<std::string> MountsOf(const std::string& dev) {
    std::vector<std::string> out;
    struct stat ds {};
    // The list is also empty when the device path is empty or cannot be examined, so an empty
    // result alone does not prove that the device is unmounted.
    if (dev.empty() || ::stat(dev.c_str(), &ds) != 0)
        return out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, point;
        // The third field of a mountinfo line is the device number as major:minor, the fifth the
        // mount point. Optional fields of varying number follow, which is why the type and source
        // are looked up behind the dash.
        ls >> id >> parent >> majmin >> root >> point;
        unsigned ma = 0, mi = 0;
        bool match = sscanf(majmin.c_str(), "%u:%u", &ma, &mi) == 2 && makedev(ma, mi) == ds.st_rdev;
        // A file system served by a user-space driver (FUSE) has a device number of its own; its
        // source field names the device it reads.
        size_t dash = line.find(" - ");
        if (!match && dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            std::string type, source;
            tail >> type >> source;
            struct stat ss {};
            // The leading slash rules out sources that are mere names, such as tmpfs, which stat
            // would look up in the current folder.
            match = source.size() > 1 && source[0] == '/' && ::stat(source.c_str(), &ss) == 0 &&
                    S_ISBLK(ss.st_mode) && ss.st_rdev == ds.st_rdev;
        }
        if (match)
            out.push_back(point);
    }
    return out;
}

}  // namespace

// Asks whether the source fits with each partition shrunk to its minimum. For NTFS this can run
// ntfsresize, unless NtfsMinimum has the answer cached.
BOOL zov_match_min_disk_space(const ZOV_DISK_GEOMETRY* dest, _DISK_INFOMATION* source) {
    if (!dest || !source)
        return FALSE;
    return zov_get_min_disk_sectors(source, dest) <= dest->total_sectors ? TRUE : FALSE;
}

// The counterpart without shrinking: partitions are counted at their present length.
BOOL zov_match_match_disk_space(_DISK_INFOMATION* dest, _DISK_INFOMATION* source) {
    if (!dest || !source)
        return FALSE;
    uint64_t need = 0;
    for (auto* p = source->part_list; p; p = p->next) {
        if (!zov_partition_is_active(p))
            continue;
        // The container is not counted itself. Its logical partitions are, each with its own gap
        // and rounding.
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED) {
            for (auto* l = p->logical; l; l = l->next) need += zov_get_match_part_sectors(l, &dest->geometry);
        } else {
            need += zov_get_match_part_sectors(p, &dest->geometry);
        }
    }
    return need <= dest->geometry.total_sectors ? TRUE : FALSE;
}

uint64_t zov_get_match_part_sectors(BACKUP_PARTITION_INFO* part, const ZOV_DISK_GEOMETRY* dest) {
    if (!part || !dest)
        return 0;
    // A geometry not filled in falls back to 255 heads of 63 sectors, or 16065 a cylinder, which
    // also avoids a division by zero.
    uint64_t cyl = dest->sectors_per_cylinder ? dest->sectors_per_cylinder : 16065;
    uint64_t spt = dest->sectors_per_track ? dest->sectors_per_track : 63;
    // The partition's length plus its track of gap, rounded up to whole cylinders.
    uint64_t need = part->length + spt;
    // With the default geometry, 1000000 sectors plus 63 are rounded up to 63 cylinders, or
    // 1012095 sectors.
    return (need + cyl - 1) / cyl * cyl;
}

uint64_t zov_get_min_part_sectors(BACKUP_PARTITION_INFO* part) {
    if (!part)
        return 0;
    // In a restore model the size is that of the source's file system, as the destination does not
    // hold it yet.
    BACKUP_PARTITION_INFO* src = part->source ? part->source : part;
    ZOV_FILE_SYSTEM* fs = src->file_system ? src->file_system : libzovdisk_file_system_of_head(&src->head);
    if (!fs || fs->kind == ZOV_FS_KIND_UNKNOWN)
        return src->length;
    uint64_t m = fs->ops->min_size ? fs->ops->min_size(src) : src->length;
    // The answer is at least 1 and never above the source's length, whatever the file system's
    // method returns.
    return std::min(std::max<uint64_t>(m, 1), src->length);
}

uint64_t zov_get_min_disk_sectors(_DISK_INFOMATION* source, const ZOV_DISK_GEOMETRY* dest) {
    if (!source || !dest)
        return 0;
    uint64_t cyl = dest->sectors_per_cylinder ? dest->sectors_per_cylinder : 16065;
    uint64_t spt = dest->sectors_per_track ? dest->sectors_per_track : 63;
    uint64_t total = 0;
    for (auto* p = zov_disk_next_partition(source, nullptr); p; p = zov_disk_next_partition(source, p)) {
        // Only partitions chosen for backup are counted. Each gets the same track of gap and
        // cylinder rounding as in zov_get_match_part_sectors.
        if (!zov_partition_is_backup(p))
            continue;
        uint64_t m = zov_get_min_part_sectors(p) + spt;
        total += (m + cyl - 1) / cyl * cyl;
    }
    return total;
}

int zov_shrink_unknow_partition_for_restore(BACKUP_PARTITION_INFO* part) {
    if (!part)
        return -1;
    // Nothing is resized here; the function only refuses a destination shorter than its source.
    // Without a source there is nothing to compare, and it succeeds.
    BACKUP_PARTITION_INFO* src = part->source;
    if (src && part->length < src->length) {
        Report(ERROR_DISK_FULL, "destination is not enough for the partition at %llu",
               static_cast<unsigned long long>(part->start));
        return -1;
    }
    // A file system we do not know is copied sector by sector; the rest of a longer destination
    // stays as it was.
    return 0;
}

int zov_shrink_whole_disk_unknow_partition_for_restore(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    // Only a file system of unknown kind must keep its length; known kinds are resized by their copy.
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!p->selected)
            continue;
        BACKUP_PARTITION_INFO* src = p->source ? p->source : p;
        ZOV_FILE_SYSTEM* fs =
            src->file_system ? src->file_system : libzovdisk_file_system_of_head(&src->head);
        if (fs && fs->kind != ZOV_FS_KIND_UNKNOWN)
            continue;
        // Stops at the first partition that does not fit, whose report is then the last error.
        if (zov_shrink_unknow_partition_for_restore(p) != 0)
            return -1;
    }
    return 0;
}

int zov_move_resize_partition_normal(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part, uint64_t start,
                                     uint64_t length) {
    if (!disk || !part || length == 0 || start + length > disk->geometry.total_sectors) {
        Report(ERROR_INVALID_PARAMETER, "resize_partition_normal: the new extent lies past the disk's end");
        return -1;
    }
    // Refuse an extent that overlaps a neighbour in the same list.
    BACKUP_PARTITION_INFO* list =
        (part->head.flags & ZOV_PART_FLAG_LOGICAL) ? zov_extended_partition(disk)->logical : disk->part_list;
    // The partition itself is skipped, so its new extent may overlap its old one. Inactive entries
    // do not block either.
    for (auto* q = list; q; q = q->next) {
        if (q == part || !zov_partition_is_active(q))
            continue;
        // Both ends are inclusive. Next to a neighbour at 2048 to 4095, a start of 4096 passes and
        // 4095 is refused.
        if (start <= q->end && q->start <= start + length - 1) {
            Report(ERROR_INVALID_PARAMETER,
                   "resize_partition_normal: the new extent overlaps the partition at %llu",
                   static_cast<unsigned long long>(q->start));
            return -1;
        }
    }
    // The record and its head both hold the extent and must change together. Only memory changes
    // here; no table is written.
    part->start = part->head.start = start;
    part->length = part->head.length = length;
    part->end = start + length - 1;
    return 0;
}

int zov_adjust_logical_partitions(_DISK_INFOMATION* disk, uint64_t old_start) {
    BACKUP_PARTITION_INFO* ext = zov_extended_partition(disk);
    if (!ext)
        return 0;
    // Call this after the extended partition has moved, with its start from before. Moving it from
    // 2048 to 4096 shifts a logical partition from 4096 to 6144. The difference is signed, so
    // moves towards the disk's start work too.
    int64_t delta = static_cast<int64_t>(ext->start) - static_cast<int64_t>(old_start);
    for (auto* l = ext->logical; l; l = l->next) {
        l->start = static_cast<uint64_t>(static_cast<int64_t>(l->start) + delta);
        l->end = l->start + l->length - 1;
        l->head.start = l->start;
        // The recorded sector belonged to the old position, so it is cleared rather than shifted.
        TableBytes(l).ebr_sector = 0;
    }
    return 0;
}

int zov_remove_freespace(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    // Walks by the address of the link, so removing the first entry needs no special case.
    // Pointers to free-space entries held elsewhere are invalid afterwards.
    auto strip = [](BACKUP_PARTITION_INFO** list) {
        for (BACKUP_PARTITION_INFO** at = list; *at;) {
            if ((*at)->head.flags & ZOV_PART_FLAG_FREESPACE) {
                BACKUP_PARTITION_INFO* dead = *at;
                *at = dead->next;
                free(dead);
            } else {
                at = &(*at)->next;
            }
        }
    };
    strip(&disk->part_list);
    if (auto* ext = zov_extended_partition(disk))
        strip(&ext->logical);
    return 0;
}

int zov_alloc_freespace(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    // Old entries go first, so repeated calls do not pile up and the gaps are measured between
    // real partitions only.
    zov_remove_freespace(disk);
    auto fill = [&](BACKUP_PARTITION_INFO** list, uint64_t from, uint64_t to, uint8_t extra) {
        uint64_t pos = from;
        // Gaps are collected before any insertion, so the walk never meets the entries it adds.
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        for (auto* p = *list; p; p = p->next) {
            // Expects the list in order of start. From 2048, with partitions at 4096 to 8191 and
            // from 10000, the gaps are 2048 sectors at 2048 and 1808 at 8192; the second is
            // dropped as too small.
            if (p->start > pos)
                gaps.push_back({pos, p->start - pos});
            pos = std::max(pos, p->end + 1);
        }
        if (to > pos)
            gaps.push_back({pos, to - pos});
        for (auto [s, n] : gaps) {
            if (n < 2048)
                continue;  // alignment slack is no usable space
            BACKUP_PARTITION_INFO* f = zov_alloc_partition();
            if (!f)
                return -1;
            f->start = f->head.start = s;
            f->length = f->head.length = n;
            f->end = s + n - 1;
            f->head.flags = ZOV_PART_FLAG_FREESPACE | extra;
            f->disk = disk;
            // Inserted by start, which keeps the list in the order that the next walk depends on.
            BACKUP_PARTITION_INFO** at = list;
            while (*at && (*at)->start < s) at = &(*at)->next;
            f->next = *at;
            *at = f;
        }
        return 0;
    };
    // fill takes an end that lies one past the last sector, hence the + 1 on the inclusive end.
    // Gaps inside the container are flagged as logical.
    if (auto* ext = zov_extended_partition(disk))
        if (fill(&ext->logical, ext->start, ext->end + 1, ZOV_PART_FLAG_LOGICAL) != 0)
            return -1;
    uint64_t end = disk->geometry.total_sectors;
    // On GPT the space ends with the last usable sector, which keeps the backup table out of the
    // free entries.
    if (disk->table_kind == ZOV_TABLE_GPT && disk->gpt_last_usable)
        end = disk->gpt_last_usable + 1;
    // The first MiB holds the tables and boot code.
    return fill(&disk->part_list, 2048, end, 0);
}

void zov_disk_partitions_print(_DISK_INFOMATION* disk) {
    if (!disk)
        return;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p))
        fprintf(stderr, "part %u: start %llu length %llu type 0x%02x flags 0x%02x\n", p->part_number,
                static_cast<unsigned long long>(p->start), static_cast<unsigned long long>(p->length),
                p->head.type, p->head.flags);
}

int zov_umount_part(BACKUP_PARTITION_INFO* part) {
    if (!part)
        return -1;
    std::string dev = PathOf(part->device_name);
    // A device can be mounted in several places. The first failure ends the loop, and mounts
    // already removed are not restored.
    for (const auto& point : MountsOf(dev)) {
        if (::umount2(point.c_str(), 0) != 0) {
            // Saved at once, because the calls that build the report may change errno.
            int err = errno;
            Report(platform::win32::ErrnoToWin32(err), "cannot unmount %s from %s: %s", dev.c_str(),
                   point.c_str(), strerror(err));
            return -1;
        }
    }
    return 0;
}

int zov_umount_disk_partitions(_DISK_INFOMATION* disk) {
    if (!disk)
        return -1;
    int rc = 0;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p))
        if (zov_umount_part(p) != 0)
            rc = -1;
    return rc;
}

int zov_vss_part_init(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->disk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::string dev = PathOf(part->device_name);
    if (dev.empty()) {
        // Not visible to the kernel (an image file's partition): nothing else can change it through
        // a mount, so it is read directly.
        part->vss_type = 1;
        return 0;
    }
    if (!MountsOf(dev).empty()) {
        Report(ERROR_BUSY,
               "No shadow copy can be made of %s: it is mounted and this system offers no snapshot of it. "
               "Unmount it, or back it up without a shadow copy.",
               dev.c_str());
        return -1;
    }
    // An exclusive claim keeps it from being mounted while it is read.
    int fd = ::open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // On Linux, O_EXCL on a block device fails if it is already claimed. That also catches a mount
    // made after the check above.
    if (fd < 0) {
        int err = errno;
        Report(platform::win32::ErrnoToWin32(err), "cannot claim %s for reading: %s", dev.c_str(),
               strerror(err));
        return -1;
    }
    // The partition owns this descriptor until zov_vss_part_uninit closes it, so each successful
    // call needs that counterpart.
    part->vss_fd = fd;
    part->vss_type = 1;
    SetWide(part->vss_name, 260, dev);
    return 0;
}

int zov_vss_part_uninit(BACKUP_PARTITION_INFO* part) {
    if (!part)
        return -1;
    if (part->vss_fd >= 0)
        ::close(part->vss_fd);
    // Set to -1 so that a second call closes nothing; the number may by then belong to another
    // file.
    part->vss_fd = -1;
    part->vss_type = 0;
    part->vss_name[0] = 0;
    return 0;
}
