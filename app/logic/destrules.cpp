/*
 * Judges the destination chosen for a restore or clone and answers with an accept flag and the
 * string index of a hint. The tests run from a missing choice through the wrong kind of target and
 * forbidden targets to the size, so the hint names the first obstacle found. If both a disk and a
 * partition are set, the disk decides.
 */
#include "zovwin/destrules.h"

#include "zovdisk/zovdisk.h"
#include "zovwin/strtable.h"

namespace {

int Hint(const char16_t* key) {
    return ZovWinStringIndex(key);
}

int SelectHint(const DestChoice& c, bool disk) {
    if (disk)
        return Hint(c.clone ? u"STR_TIP_SEL_DEST_DISK_CLONE" : u"STR_TIP_SEL_DEST_DISK_RES");
    return Hint(c.clone ? u"STR_TIP_SEL_DEST_PART_CLONE" : u"STR_TIP_SEL_DEST_PART_RES");
}

// A null part or disk counts as not held, so an unknown image or system location blocks nothing.
bool DiskHolds(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    return part && disk && part->disk == disk;
}

}  // namespace

ULONGLONG ZovPartitionNeed(BACKUP_PARTITION_INFO* source, bool sectorBySector) {
    if (!source)
        return 0;
    if (sectorBySector)
        return source->length;
    // The model filled the used count from the file system when it was built.
    const ZOV_FILE_SYSTEM* fs = source->file_system;
    // A used count of 0 is treated as unknown. With length 1000 and 300 used sectors the need is
    // 300; with a used count of 0, or sector by sector, it is 1000.
    if (fs && fs->ops && fs->ops->used_bytes && source->head.used_sectors)
        return source->head.used_sectors;
    return source->length;
}

DestVerdict ZovCheckDestination(const DestChoice& c) {
    if (!c.destDisk && !c.destPart)
        return {false, SelectHint(c, c.sourceIsDisk)};
    if (c.destDisk) {
        if (!c.sourceIsDisk)
            return {false, SelectHint(c, false)};
        if (!c.clone && DiskHolds(c.destDisk, c.imageOn))
            return {false, Hint(u"STR_IMAGE_IS_LOCATED2")};
        if (c.clone && c.destDisk == c.sourceDisk)
            return {false, Hint(u"STR_CLONE_ITSELF")};
        if (DiskHolds(c.destDisk, c.systemOn))
            return {false, Hint(c.clone ? u"STR_CLONE_SYS_ON2" : u"STR_RES_SYS_ON2")};
        if (c.sourceDisk && zov_match_min_disk_space(&c.destDisk->geometry, c.sourceDisk))
            return {true, Hint(u"STR_WIZ_CLICK_PROCEED")};
        return {false, Hint(u"STR_DST_DISK_TOO_SMALL")};
    }
    if (c.sourceIsDisk)
        return {false, SelectHint(c, true)};
    // destPart is not null from here on, so a null imageOn, sourcePart or systemOn cannot match
    // it.
    if (!c.clone && c.destPart == c.imageOn)
        return {false, Hint(u"STR_IMAGE_IS_LOCATED")};
    if (c.clone && c.destPart == c.sourcePart)
        return {false, Hint(u"STR_CLONE_ITSELF")};
    if (c.destPart == c.systemOn)
        return {false, Hint(c.clone ? u"STR_CLONE_SYS_ON" : u"STR_RES_SYS_ON")};
    // An exact fit is accepted. A missing source partition ends in the too-small hint.
    if (c.sourcePart && ZovPartitionNeed(c.sourcePart, c.sectorBySector) <= c.destPart->length)
        return {true, Hint(u"STR_WIZ_CLICK_PROCEED")};
    return {false, Hint(u"STR_DST_PART_TOO_SMALL")};
}
