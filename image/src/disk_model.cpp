// A loaded snapshot's disks and partitions as disk-model objects, for the engines and the mount
// client: image disks whose partitions read through the image operations.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"

#include <cstdlib>
#include <cstring>

namespace {

namespace lib = zovimg::lib;

// Turns a loaded snapshot into a list of disk-model objects whose partitions read from the image.
// BuildModel copies each image disk's geometry, boot sectors and partition records into new
// objects and attaches two static tables of operations; the partition operations find their
// IMAGE_PART again through ImageOf, which gives null for a partition of another kind.
// libzovimg_get_model_disks keeps the finished list in the snapshot together with the function
// that frees it. The model points into the snapshot, so its partitions can't be read once the
// snapshot is gone.
IMAGE_PART* ImageOf(BACKUP_PARTITION_INFO* p) {
    return p && p->private_kind == ZOV_PRIVATE_IMAGE ? static_cast<IMAGE_PART*>(p->private_data) : nullptr;
}

// Turns an exception into the failure value, since the operations and exports report errors by
// return value. R is deduced from the failure argument alone, which is why the 64-bit reads pass
// int64_t(-1): a plain -1 would cut their results to int.
template <class F, class R>
R Guard(R failure, F&& f) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

int64_t PosRead(BACKUP_PARTITION_INFO* p, uint64_t offset, uint32_t bytes, void* buffer) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? Guard(int64_t(-1), [&] { return lib::image_part_pos_read(ip, offset, bytes, buffer); }) : -1;
}
int64_t PosWrite(BACKUP_PARTITION_INFO* p, uint64_t offset, uint32_t bytes, const void* buffer) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? ip->ops->pos_write(ip, offset, bytes, buffer) : -1;
}
int64_t ReadSectors(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, void* buffer) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? Guard(int64_t(-1), [&] { return lib::image_part_read_sectors(ip, sector, count, buffer); })
              : -1;
}
int64_t WriteSectors(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, const void* buffer) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? ip->ops->write_sectors(ip, sector, count, buffer) : -1;
}
int Flush(BACKUP_PARTITION_INFO*) {
    return 0;
}
int Open(BACKUP_PARTITION_INFO* p) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? Guard(-1, [&] { return lib::zov_start_read_part(ip); }) : -1;
}
int Close(BACKUP_PARTITION_INFO* p) {
    IMAGE_PART* ip = ImageOf(p);
    return ip ? lib::zov_stop_read_part(ip) : -1;
}
// The initialiser is positional, so the functions have to stay in the slot order of
// ZOV_PART_OPERATIONS. PosRead and ReadSectors have the same signature, and swapping them would
// still compile.
const ZOV_PART_OPERATIONS kPartOps = {PosRead, PosWrite, ReadSectors, WriteSectors, Flush, Open, Close};

// An image disk is never opened or written as a disk.
int DiskClose(_DISK_INFOMATION*) {
    return 0;
}
int DiskOpen(_DISK_INFOMATION*, int) {
    return -1;
}
int64_t DiskRead(_DISK_INFOMATION*, uint64_t, uint32_t, void*) {
    return -1;
}
int64_t DiskWrite(_DISK_INFOMATION*, uint64_t, uint32_t, const void*) {
    return -1;
}
int DiskReload(_DISK_INFOMATION*) {
    return -1;
}
const ZOV_DISK_OPERATIONS kDiskOps = {DiskClose, DiskOpen, DiskRead, DiskWrite, DiskReload};

// Builds the value from single bytes, so neither alignment nor the host's byte order matters: 01
// 02 00 00 gives 513.
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | uint64_t(Get32(p + 4)) << 32;
}

// A GPT disk's saved boot sectors hold its protective MBR and header: the disk keeps the table's
// identity, so a restore can write the same table back.
void ReadGptHeader(_DISK_INFOMATION* md) {
    // The second sector must be present before its signature is compared. The furthest field taken
    // ends 84 bytes into that sector, so two sectors cover each read below.
    if (md->boot_sector_count < 2 || std::memcmp(md->boot_sectors + 512, "EFI PART", 8) != 0)
        return;
    const uint8_t* h = md->boot_sectors + 512;
    md->table_kind = ZOV_TABLE_GPT;
    md->gpt_first_usable = Get64(h + 40);
    md->gpt_last_usable = Get64(h + 48);
    std::memcpy(md->gpt_disk_guid, h + 56, 16);
    md->gpt_entry_count = Get32(h + 80);
}

// Takes void* so that it can be stored as the snapshot's model_free beside the untyped
// model_disks.
void FreeModel(void* list) {
    zov_destroy_all_disks(static_cast<_DISK_INFOMATION*>(list));
}

// Any failure frees the whole list built so far, so the caller gets a complete model or null.
_DISK_INFOMATION* BuildModel(SNAP_DATA* snap) {
    _DISK_INFOMATION* list = nullptr;
    for (IMAGE_DISK* d = snap->FirstDisk(); d; d = d->next) {
        _DISK_INFOMATION* md = zov_alloc_disk();
        if (!md) {
            FreeModel(list);
            return nullptr;
        }
        md->geometry = {d->rec.geo_first, d->rec.geo_heads, d->rec.geo_sectors_per_track,
                        d->rec.geo_sectors_per_cylinder, d->rec.geo_total_sectors};
        md->disk_number = d->index;
        md->ops = &kDiskOps;
        size_t n = std::min<size_t>(d->name.size(), 63);
        std::memcpy(md->name, d->name.data(), n * sizeof(WCHAR));
        md->kind = ZOV_DISK_IMAGE;
        md->whole_disk = d->rec.whole_disk;
        // The disk joins the list before its boot sectors and partitions are filled in, so
        // FreeModel(list) on a later failure frees it as well.
        zov_add_disk_device(md, &list);
        if (!d->boot_sectors.empty() &&
            zov_disk_set_boot_sectors(md, d->boot_sectors.data(), uint32_t(d->boot_sectors.size() / 512)) !=
                0) {
            FreeModel(list);
            return nullptr;
        }
        // Needs the boot sectors set just above. The record's boot fields and signature are
        // assigned afterwards, so they stand over anything derived from those sectors.
        ReadGptHeader(md);
        md->boot_kind = d->rec.boot_kind;
        md->boot_part_start = d->rec.boot_part_start;
        md->disk_signature = d->rec.disk_signature;
        md->handle = -1;
        for (IMAGE_PART* p = lib::zov_disk_next_partition(d, nullptr); p;
             p = lib::zov_disk_next_partition(d, p)) {
            BACKUP_PARTITION_INFO* mp = zov_alloc_partition();
            if (!mp) {
                FreeModel(list);
                return nullptr;
            }
            mp->head = p->rec;
            mp->start = p->start;
            mp->length = p->length;
            mp->end = p->end;
            // The kind probed when the backup was made wins over the type byte (GPT's 0xEE).
            mp->file_system = mp->orig_file_system = libzovdisk_file_system_of_head(&mp->head);
            mp->selected = 0;
            mp->private_kind = ZOV_PRIVATE_IMAGE;
            mp->private_data = p;  // owned by the snapshot
            mp->ops = &kPartOps;
            mp->handle = -1;
            // Until the add succeeds the partition belongs to no disk and FreeModel would not
            // reach it, hence the separate free.
            if (zov_part_add(md, mp) != 0) {
                std::free(mp);
                FreeModel(list);
                return nullptr;
            }
        }
        // Without a saved GPT header the first partition's type decides: 0xEE or 0xEF means GPT,
        // while 0x07, for example, means MBR. A disk with no partitions keeps ZOV_TABLE_NONE.
        if (md->table_kind == ZOV_TABLE_NONE && md->part_list)
            md->table_kind = md->part_list->head.type == 0xEE || md->part_list->head.type == 0xEF
                                 ? ZOV_TABLE_GPT
                                 : ZOV_TABLE_MBR;
        // Device numbers and list positions as a disk read from its table would have them.
        zov_assign_dev_num_all(md);
    }
    return list;
}

}  // namespace

ZOVIMG_API _DISK_INFOMATION* libzovimg_get_model_disks(SNAP_DATA* snap) {
    if (!snap)
        return nullptr;
    // A failed build leaves model_disks null, so a later call tries again; model_free is set only
    // together with a model.
    if (!snap->model_disks) {
        snap->model_disks = Guard(static_cast<_DISK_INFOMATION*>(nullptr), [&] { return BuildModel(snap); });
        if (snap->model_disks)
            snap->model_free = FreeModel;
    }
    return static_cast<_DISK_INFOMATION*>(snap->model_disks);
}

namespace zovimg::lib::cfg {

// Stops at the first snapshot whose model can't be built; models made before it stay with their
// snapshots. Null entries in the list are skipped.
bool BuildStorageModels(_STORAGE_DATA_* s) {
    for (auto& snap : s->snaps)
        if (snap && !libzovimg_get_model_disks(snap.get()))
            return false;
    return true;
}

}  // namespace zovimg::lib::cfg

ZOVIMG_API IMAGE_PART* libzovimg_model_part_image(BACKUP_PARTITION_INFO* part) {
    return ImageOf(part);
}

ZOVIMG_API SNAP_DATA* libzovimg_get_model_part_snap(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART* ip = ImageOf(part);
    return ip ? libzovimg_get_part_snap(ip) : nullptr;
}

ZOVIMG_API BACKUP_PARTITION_INFO* libzovimg_get_model_part_from_signature(_DISK_INFOMATION* first,
                                                                          DWORD signature) {
    // If two partitions share a signature, the one met first in list order wins.
    for (_DISK_INFOMATION* d = first; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p))
            if (p->head.signature == signature)
                return p;
    return nullptr;
}
