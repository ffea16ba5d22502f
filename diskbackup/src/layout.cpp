// The layout of a disk to be restored: a restore-kind model of the destination with one partition per
// source partition, placed and sized for the destination's geometry and size.
#include "restore_engine.h"

#include <cstdlib>
#include <cstring>

namespace zovbak {
namespace {

// Builds the partition model that a restore works from, out of a destination disk and a source
// model. The exported function at the end first makes an empty restore disk that takes its shape
// from the destination and its identity from the source, then fills it in one of three ways:
// positions unchanged, packed at matched sizes, or packed at sizes shrunk towards each partition's
// minimum. Both packed ways share one routine and differ just in the size function handed to it.
// If the chosen way fails, the whole model is dropped and the result is null; no other way is
// tried.
#define ZOVLAY_FAIL(text) rep.Fail(".\\restore.cpp", __LINE__, __func__, (text))

// A single partition with either type byte decides for the whole disk; copy_disk turns the answer
// into the table kind, which later sets the usable limits.
bool IsGptSource(_DISK_INFOMATION* source) {
    for (auto* p = zov_disk_next_partition(source, nullptr); p; p = zov_disk_next_partition(source, p))
        if (p->head.type == 0xEE || p->head.type == 0xEF)
            return true;
    return false;
}

// First sector after the GPT's own area at the start, last usable sector at the end.
constexpr uint64_t kGptHeadSectors = 34;
constexpr uint64_t kGptTailSectors = 33;

_DISK_INFOMATION* copy_disk(Reporter& rep, _DISK_INFOMATION* dest, _DISK_INFOMATION* source) {
    if (dest->kind == ZOV_DISK_IMAGE) {
        ZOVLAY_FAIL(u"copy disk: can not copy image disk");
        return nullptr;
    }
    _DISK_INFOMATION* rd = zov_alloc_disk();
    if (!rd) {
        ZOVLAY_FAIL(u"copy disk: out of memory when allocting DISK_INFO");
        ZOVLAY_FAIL(u"copy disk: copy disk failed");
        return nullptr;
    }
    // Geometry, number and device path come from the destination, while name, boot data and
    // signature come from the source.
    rd->geometry = dest->geometry;
    rd->disk_number = dest->disk_number;
    rd->ops = zov_get_disk_operation();
    std::memcpy(rd->device_path, dest->device_path, sizeof rd->device_path);
    std::memcpy(rd->name, source->name, sizeof rd->name);
    rd->kind = ZOV_DISK_RESTORE;
    rd->whole_disk = 1;
    rd->boot_kind = source->boot_kind;
    rd->boot_part_start = source->boot_part_start;
    // A pointer to the caller's model, not a copy; the restore disk has no open handle of its own.
    rd->device_disk = dest;
    rd->handle = -1;
    rd->is_block_device = dest->is_block_device;
    // The source's kind of table wins, whatever table the destination holds now.
    rd->table_kind = IsGptSource(source) ? ZOV_TABLE_GPT : ZOV_TABLE_MBR;
    rd->disk_signature = source->disk_signature;
    if (source->boot_sectors && source->boot_sector_count &&
        zov_disk_set_boot_sectors(rd, source->boot_sectors, source->boot_sector_count) != 0) {
        ZOVLAY_FAIL(u"copy disk: out of memory when allocting mbr_sectors");
        ZOVLAY_FAIL(u"copy disk: copy disk failed");
        zov_destroy_all_disks(rd);
        return nullptr;
    }
    return rd;
}

// Adds to rd a copy of src at the given place. Length must not be zero, since the inclusive end
// would then fall before the start; PackedLayout refuses such a length before calling.
bool copy_partition(Reporter& rep, _DISK_INFOMATION* rd, BACKUP_PARTITION_INFO* src, uint64_t start,
                    uint64_t length) {
    if (rd->kind != ZOV_DISK_RESTORE) {
        ZOVLAY_FAIL(u"dest_disk->disk_type != DEVICE_RESTORE");
        return false;
    }
    BACKUP_PARTITION_INFO* p = zov_alloc_partition();
    if (!p) {
        ZOVLAY_FAIL(u"!new_part");
        return false;
    }
    p->head = src->head;
    // Position and length are held twice, in the partition and in its head, and must be changed
    // together.
    p->start = p->head.start = start;
    p->length = p->head.length = length;
    // The end is inclusive: start 63 and length 100 give 162.
    p->end = start + length - 1;
    p->file_system = src->file_system ? src->file_system : libzovdisk_file_system_of_head(&src->head);
    p->orig_file_system = p->file_system;
    // Image partitions carry no selection: everything stored is restored.
    p->selected =
        src->private_kind == ZOV_PRIVATE_IMAGE ? uint32_t(zov_partition_is_backup(src) != 0) : src->selected;
    p->part_number = src->part_number;
    p->ops = zov_get_part_operation();
    // Links back to the source partition instead of copying it.
    p->source = src;
    // The new partition belongs to this function until the list accepts it, so a refusal must free
    // it here.
    if (zov_part_add(rd, p) != 0) {
        std::free(p);
        ZOVLAY_FAIL(u"!ppart");
        return false;
    }
    return true;
}

// Keeps each active partition at its source start and length, which is why the caller first checks
// that the source's end fits and that heads and sectors per track agree.
bool restore_construct_big_disk(Reporter& rep, _DISK_INFOMATION* rd, _DISK_INFOMATION* source) {
    for (auto* p = zov_disk_next_partition(source, nullptr); p; p = zov_disk_next_partition(source, p))
        if (zov_partition_is_active(p) && !copy_partition(rep, rd, p, p->start, p->length))
            return false;
    return true;
}

// Packs the partitions from the start of the disk. `size_of` gives each ordinary partition's share of
// the disk (its length plus one track of gap).
template <class SizeOf>
bool PackedLayout(Reporter& rep, _DISK_INFOMATION* rd, _DISK_INFOMATION* source, SizeOf size_of) {
    const bool gpt = rd->table_kind == ZOV_TABLE_GPT;
    const uint64_t total = rd->geometry.total_sectors;
    const uint64_t spt = rd->geometry.sectors_per_track;
    // An exclusive bound: with 2097152 sectors on a GPT disk it is 2097119, so the last usable
    // sector is 2097118. The min keeps a tiny disk from wrapping below zero.
    const uint64_t limit = gpt ? total - std::min(total, kGptTailSectors) : total;
    uint64_t pos = 0;
    BACKUP_PARTITION_INFO* container = nullptr;
    for (auto* p = zov_disk_next_partition(source, nullptr); p; p = zov_disk_next_partition(source, p)) {
        if (!zov_partition_is_active(p))
            continue;
        // The container starts at the current position without advancing it, because its logical
        // partitions are laid out from there. Its length up to the disk's end is provisional and
        // is cut after the loop.
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED) {
            if (!copy_partition(rep, rd, p, pos, total - pos))
                return false;
            container = zov_extended_partition(rd);
            continue;
        }
        uint64_t s = size_of(p);
        uint64_t start = pos, length = s;
        uint32_t number = p->head.part_number;
        // Numbers 2 to 4 start right at the current position; others leave one track first. With a
        // position of 0, a share of 16065 and 63 sectors per track, partition 1 gets start 63 and
        // length 16002.
        if (!(number >= 2 && number <= 4)) {
            start = pos + spt;
            length = s > spt ? s - spt : 0;
        }
        if (gpt && start < kGptHeadSectors) {
            // What the GPT head takes is cut from the length, so the end stays put: start 0 and
            // length 16065 become start 34 and length 16031.
            length -= std::min(length, kGptHeadSectors - start);
            start = kGptHeadSectors;
        }
        // The last partition of a GPT stops at the last usable sector.
        if (gpt && start + length > limit && start < limit)
            length = limit - start;
        if (length == 0 || !copy_partition(rep, rd, p, start, length))
            return false;
        // Advances by the full share, not by the trimmed length, so the cuts above do not shift
        // later partitions.
        pos += s;
    }
    if (container) {
        // Shrinks the container to its last logical partition. Here end is exclusive: a start of
        // 160650 and a last logical end of 321299 give 321300, hence a length of 160650.
        uint64_t end = container->start;
        for (auto* l = container->logical; l; l = l->next) end = std::max(end, l->end + 1);
        container->length = container->head.length = end - container->start;
        container->end = end - 1;
    }
    // The sizes may add up to more than the disk holds, so the finished list is checked once more.
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        if (p->end + 1 > limit)
            return false;
    return true;
}

}  // namespace
}  // namespace zovbak

using namespace zovbak;

ZOVBAK_API _DISK_INFOMATION* zov_construct_restore_disk(_DISK_INFOMATION* dest, _DISK_INFOMATION* source) {
    Reporter rep(CurrentReportTarget());
    try {
        if (!dest || !source)
            return nullptr;
        // Any missing value replaces all three, in the caller's destination model itself, since
        // copy_disk takes the geometry from there. 255 heads times 63 sectors make 16065 per
        // cylinder.
        if (!dest->geometry.heads || !dest->geometry.sectors_per_track ||
            !dest->geometry.sectors_per_cylinder) {
            dest->geometry.heads = 255;
            dest->geometry.sectors_per_track = 63;
            dest->geometry.sectors_per_cylinder = 16065;
        }
        uint64_t source_end = 0;
        for (auto* p = source->part_list; p; p = p->next)
            if (zov_partition_is_active(p))
                source_end = std::max(source_end, p->start + p->length);
        _DISK_INFOMATION* rd = copy_disk(rep, dest, source);
        if (!rd)
            return nullptr;
        const ZOV_DISK_GEOMETRY& g = rd->geometry;
        // Must agree with the limit in PackedLayout, or a layout accepted here would be refused
        // there.
        const uint64_t limit = rd->table_kind == ZOV_TABLE_GPT
                                   ? g.total_sectors - std::min<uint64_t>(g.total_sectors, 33)
                                   : g.total_sectors;
        bool ok;
        if (limit >= source_end && g.heads == source->geometry.heads &&
            g.sectors_per_track == source->geometry.sectors_per_track) {
            ok = restore_construct_big_disk(rep, rd, source);
            if (!ok)
                ZOVLAY_FAIL(u"restore construct big disk failed");
        } else if (zov_match_match_disk_space(rd, source)) {
            ok = PackedLayout(rep, rd, source,
                              [&](BACKUP_PARTITION_INFO* p) { return zov_get_match_part_sectors(p, &g); });
            if (!ok)
                ZOVLAY_FAIL(u"restore construct big disk and adjust failed");
        } else {
            const uint64_t cyl = g.sectors_per_cylinder;
            // Counts whole cylinders only: a limit of 1000000 with 16065 per cylinder gives 62
            // cylinders, or 996030 sectors.
            const uint64_t whole = limit / cyl * cyl;
            const uint64_t minimum = zov_get_min_disk_sectors(source, &g);
            ok = whole >= minimum;
            if (ok) {
                // Each selected partition gets its minimum and a share of the room left over, in
                // proportion to what it could give up.
                uint64_t shrinkable_sum = 0;
                for (auto* p = zov_disk_next_partition(source, nullptr); p;
                     p = zov_disk_next_partition(source, p))
                    if (zov_partition_is_backup(p)) {
                        uint64_t m = zov_get_min_part_sectors(p);
                        shrinkable_sum += p->length > m ? p->length - m : 0;
                    }
                const uint64_t spare = whole - minimum;
                ok = PackedLayout(rep, rd, source, [&](BACKUP_PARTITION_INFO* p) -> uint64_t {
                    // A partition that is not restored keeps its length.
                    if (p->private_kind != ZOV_PRIVATE_IMAGE && !p->selected)
                        return zov_get_match_part_sectors(p, &g);
                    uint64_t m = zov_get_min_part_sectors(p);
                    uint64_t shrinkable = p->length > m ? p->length - m : 0;
                    // A zero sum means no partition can give anything up; the test avoids dividing
                    // by zero, and the partitions keep their minimum.
                    double share = shrinkable_sum ? double(shrinkable) / double(shrinkable_sum) : 0.0;
                    uint64_t s = m + uint64_t(double(spare) * share);
                    s = s / cyl * cyl;
                    // Never below the file system's minimum once the track of gap is taken off.
                    uint64_t floor = (m + g.sectors_per_track + cyl - 1) / cyl * cyl;
                    // With a minimum of 100000, 63 per track and 16065 per cylinder, the floor is
                    // 7 cylinders or 112455 sectors, leaving 112392 after the gap.
                    return std::max(s, floor);
                });
            }
            if (!ok)
                ZOVLAY_FAIL(u"restore construct small disk failed");
        }
        if (!ok) {
            zov_destroy_all_disks(rd);
            return nullptr;
        }
        // Runs only after the layout is final, because the file system is handed the partition
        // with its new start and length.
        for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
            if (p->selected && p->file_system && p->file_system->ops && p->file_system->ops->prepare)
                p->file_system->ops->prepare(p);
        zov_assign_drive_letter(rd);
        return rd;
    } catch (...) {
        return nullptr;
    }
}
