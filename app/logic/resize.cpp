/*
 * Gives a partition a new start and length, then keeps one on a GPT disk clear of the reserved
 * sectors at both ends. The copies of start and length in the partition's head are brought into
 * line last, since the clamp may still change them.
 */
#include "zovwin/resize.h"

#include "zovdisk/zovdisk.h"

namespace {

bool OnGpt(const BACKUP_PARTITION_INFO* p) {
    return p->head.type == 0xEE || p->head.type == 0xEF;
}

}  // namespace

void ZovClampGptPartition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (!disk || !part || !OnGpt(part))
        return;
    const uint64_t saved = disk->boot_sector_count;
    // Just the first partition of the list is checked here. With 34 reserved sectors, start 10 and
    // length 100 become start 34 and length 76; the last sector stays 109.
    if (disk->part_list == part && part->start < saved) {
        const uint64_t end = part->start + part->length;  // one past
        part->start = saved;
        part->length = end > saved ? end - saved : 0;
        part->end = part->start + part->length - 1;
    }
    const uint64_t total = disk->geometry.total_sectors;
    // The first test keeps the unsigned subtractions from wrapping on a tiny disk. With 1000
    // sectors and 34 reserved, an end of 990 becomes 964.
    if (total > saved + 2 && part->end > total - saved - 1) {
        // Ends on that sector: the length counts it, so that end stays start + length - 1.
        part->end = total - saved - 2;
        part->length = part->end - part->start + 1;
    }
}

BOOL ZovResizeRestorePartition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part, ULONGLONG start,
                               ULONGLONG length) {
    if (!disk || !part)
        return FALSE;
    zov_remove_freespace(disk);
    // Taken before the move overwrites it; the logical partitions are adjusted from the old start.
    const uint64_t oldStart = part->start;
    const bool container = part->head.flags & ZOV_PART_FLAG_EXTENDED;
    if (zov_move_resize_partition_normal(disk, part, start, length) < 0)
        return FALSE;
    if (container)
        zov_adjust_logical_partitions(disk, oldStart);
    ZovClampGptPartition(disk, part);
    part->head.start = part->start;
    part->head.length = part->length;
    return TRUE;
}
