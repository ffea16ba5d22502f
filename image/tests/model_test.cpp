// A loaded snapshot seen through the disk model: image disks whose partitions read the image.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#if __has_include("zovdisk/zovdisk.h")
#include "zovdisk/zovdisk.h"

using namespace zovtest;

namespace {

// The model is built from a loaded snapshot and walked with the disk model's own calls. One
// partition is then read through its ops table, and the bytes must equal those of the library's
// direct read.
TEST(Model, SnapshotDisksAsDiskModelObjectsReadTheImage) {
    Reports::Install();
    TempDir dir;
    ChainSet cs = WriteChainSet(dir.path, "bk");
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"bk", 0), 0);
    SNAP_DATA* snap = SnapByFirstVol(s, cs.first[3]);
    _DISK_INFOMATION* list = libzovimg_get_model_disks(snap);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(libzovimg_get_model_disks(snap), list) << "built once";
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->kind, ZOV_DISK_IMAGE);
    EXPECT_EQ(list->next->table_kind, ZOV_TABLE_MBR);
    EXPECT_EQ(std::u16string(list->next->name), u"disk one");
    EXPECT_EQ(list->next->disk_signature, 0x22222222u);
    // Disk one walks container, logical, primary.
    std::vector<uint64_t> starts;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(list->next, nullptr); p;
         p = zov_disk_next_partition(list->next, p))
        starts.push_back(p->start);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2048, 4096, 200000}));
    // Partition 101 through the model's operations equals the library's own read.
    BACKUP_PARTITION_INFO* mp = zov_disk_next_partition(list, nullptr);
    ASSERT_EQ(uint32_t(mp->head.signature), 101u);
    ASSERT_EQ(mp->private_kind, ZOV_PRIVATE_IMAGE);
    // Leads from the model's partition back to the image partition behind it, which is read
    // directly further down for the comparison.
    IMAGE_PART* ip = libzovimg_model_part_image(mp);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(mp->ops->open(mp), 0);
    std::vector<uint8_t> a(mp->length * 512), b;
    // Lengths count sectors, so buffer offsets are multiplied by 512. The last step asks only for
    // what is left, and each call must return exactly the number of sectors asked for.
    for (uint64_t at = 0; at < mp->length; at += 1000) {
        uint32_t n = uint32_t(std::min<uint64_t>(1000, mp->length - at));
        ASSERT_EQ(mp->ops->read_sectors(mp, at, n, a.data() + at * 512), n);
    }
    // An image partition is read-only in the model: the write is refused with -1.
    EXPECT_EQ(mp->ops->write_sectors(mp, 0, 1, a.data()), -1);
    mp->ops->close(mp);
    ASSERT_TRUE(ReadWhole(ip, b));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(libzovimg_get_model_part_snap(mp), snap);
    EXPECT_EQ(libzovimg_get_model_part_from_signature(list, 101), mp);
    EXPECT_EQ(libzovimg_get_model_part_from_signature(list, 0xDEAD), nullptr);
    // A partition allocated on its own has no snapshot behind it, so the lookup has to give null
    // instead of taking its private data for an image's.
    BACKUP_PARTITION_INFO* real = zov_alloc_partition();
    EXPECT_EQ(libzovimg_get_model_part_snap(real), nullptr) << "not an image partition";
    free(real);
    libzovimg_unload_image(s);  // releases the model with the snapshot
}

// A GPT disk's partitions all carry type 0xEE: the file system comes from the kind the disk model
// stored in the record, for the model's descriptor and for the base search alike.
TEST(Model, GptPartitionsKeepTheirFileSystem) {
    Reports::Install();
    TempDir dir;
    SnapPlan plan;
    plan.time = Packed(2026, 3, 1, 10, 0);
    DiskPlan disk;
    disk.disk_signature = 0x44444444;
    // All three records say type 0xEE, so only the stored kinds 7, 11 and 0 tell their file
    // systems apart; they come out below as NTFS, FAT32 and unknown.
    for (auto [start, kind, sig] : {std::tuple{2048u, 7, 301u}, {10240u, 11, 302u}, {20480u, 0, 303u}}) {
        PartPlan p;
        p.start = start;
        p.length = 4096;
        p.type = 0xEE;
        p.fs_kind = uint8_t(kind);
        p.signature = sig;
        p.runs = {{0, 64}};
        p.data = Stamp(sig);
        disk.parts.push_back(p);
    }
    // Protective MBR and the header of the saved table.
    disk.boot_count = 2;
    disk.boot.assign(1024, 0);
    disk.boot[510] = 0x55;
    disk.boot[511] = 0xAA;
    std::memcpy(disk.boot.data() + 512, "EFI PART", 8);
    // Within the GPT header the first usable sector is at 40, the last usable at 48, the disk GUID
    // at 56 and the entry count at 80. The last usable sector stored here is 1048576 - 34 =
    // 1048542.
    zir::Put64(disk.boot.data() + 512 + 40, 34);
    zir::Put64(disk.boot.data() + 512 + 48, (1 << 20) - 34);
    for (int i = 0; i < 16; ++i) disk.boot[512 + 56 + i] = uint8_t(0xA0 + i);
    zir::Put32(disk.boot.data() + 512 + 80, 128);
    plan.disks.push_back(disk);
    WriteSnapshot(dir.path, "gpt", plan);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"gpt", 0), 0) << Reports::shown.size();
    ASSERT_EQ(s->snaps.size(), 1u);
    SNAP_DATA* snap = s->snaps[0].get();
    ASSERT_NE(snap->model_disks, nullptr) << "the load hands out the disk model at once";
    _DISK_INFOMATION* md = libzovimg_get_model_disks(snap);
    ASSERT_EQ(md->boot_sector_count, 2u);
    EXPECT_EQ(md->table_kind, ZOV_TABLE_GPT);
    EXPECT_EQ(md->gpt_first_usable, 34u);
    EXPECT_EQ(md->gpt_last_usable, (1u << 20) - 34);
    EXPECT_EQ(md->gpt_entry_count, 128u);
    EXPECT_EQ(md->gpt_disk_guid[0], 0xA0);
    EXPECT_EQ(md->gpt_disk_guid[15], 0xAF);
    std::vector<uint32_t> kinds, numbers;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(md, nullptr); p;
         p = zov_disk_next_partition(md, p)) {
        // Even the partition of unknown kind gets a file system descriptor rather than null.
        ASSERT_NE(p->file_system, nullptr);
        kinds.push_back(p->file_system->kind);
        numbers.push_back(p->part_number);
        EXPECT_EQ(uint32_t(p->head.part_number), 0xFFFFFFFFu) << "the stored device number is not the model's";
        EXPECT_EQ(p->orig_file_system, p->file_system);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{ZOV_FS_KIND_NTFS, ZOV_FS_KIND_FAT32, ZOV_FS_KIND_UNKNOWN}));
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));

    // The key describes a partition for the base search: start, length and disk signature fit
    // partition 301, and fs_kind then decides whether it may match.
    LIVE_PART_KEY key;
    key.start = 2048;
    key.length = 4096;
    key.disk_signature = 0x44444444;
    struct {
        uint32_t kind;
        bool found;
    } cases[] = {{ZOV_FS_KIND_NTFS, true}, {0, true} /* kind by the type byte */, {ZOV_FS_KIND_FAT32, false}};
    // NTFS agrees with the stored kind 7 and finds the partition. FAT32 contradicts it and finds
    // nothing, although start, length and disk signature still agree.
    for (auto c : cases) {
        key.fs_kind = c.kind;
        IMAGE_PART* base = zov_match_part_from_storage(nullptr, &key, s, 2, nullptr, 0);
        EXPECT_EQ(base != nullptr, c.found) << c.kind;
        if (base) {
            EXPECT_EQ(uint32_t(base->rec.signature), 301u);
        }
    }
    libzovimg_unload_image(s);
}

}  // namespace
#endif
