/*
 * Tests the disk model and the file calls on ordinary files and memory, with no block device. It
 * covers the byte layout of the stored partition record, the order and counting of partitions,
 * free-space entries, sector runs and the choice of a file system descriptor. The model tests that
 * need partitions build a disk with zov_alloc_disk and add entries made by Part; only the last
 * test opens an image, which it writes by hand. Failures are checked through return values and, in
 * places, GetLastError right after the failing call.
 */
#include "zovdisk/zovdisk.h"

#include "platform/win32/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Byte offsets of the stored partition record as the image format fixes them.
TEST(PartHead, FieldOffsetsMatchTheImageRecord) {
    struct Field {
        size_t offset, expected, size, expected_size;
    };
    // The record is packed: boot_flag is one byte at 16, so the 8-byte start follows at 17, where
    // natural alignment would move it to 24. Offsets chain in the same way further on, as with
    // own2: 64 + 131 = 195, the offset of free_sectors. Some fields are not listed, such as the
    // bytes from 55 to 62; there only the offset of the next listed field holds their total size.
    const Field fields[] = {
        {offsetof(ZOV_PART_HEAD, checksum), 8, sizeof(uint32_t), 4},
        {offsetof(ZOV_PART_HEAD, protected_disk), 12, 1, 1},
        {offsetof(ZOV_PART_HEAD, boot_flag), 16, 1, 1},
        {offsetof(ZOV_PART_HEAD, start), 17, sizeof(uint64_t), 8},
        {offsetof(ZOV_PART_HEAD, type), 25, 1, 1},
        {offsetof(ZOV_PART_HEAD, length), 26, 8, 8},
        {offsetof(ZOV_PART_HEAD, sectors_per_cluster), 34, 1, 1},
        {offsetof(ZOV_PART_HEAD, fs_bytes), 35, sizeof(ZOV_PART_HEAD::fs_bytes), 15},
        {offsetof(ZOV_PART_HEAD, drive_letter), 50, 1, 1},
        {offsetof(ZOV_PART_HEAD, part_number), 51, 4, 4},
        {offsetof(ZOV_PART_HEAD, flags), 63, 1, 1},
        {offsetof(ZOV_PART_HEAD, own2), 64, sizeof(ZOV_PART_TABLE_BYTES), 131},
        {offsetof(ZOV_PART_HEAD, free_sectors), 195, 8, 8},
        {offsetof(ZOV_PART_HEAD, used_sectors), 203, 8, 8},
        {offsetof(ZOV_PART_HEAD, raw_bytes), 211, 8, 8},
        {offsetof(ZOV_PART_HEAD, stored_bytes), 219, 8, 8},
        {offsetof(ZOV_PART_HEAD, runs_vol), 227, 4, 4},
        {offsetof(ZOV_PART_HEAD, runs_offset), 231, 8, 8},
        {offsetof(ZOV_PART_HEAD, runs_length), 239, 4, 4},
        {offsetof(ZOV_PART_HEAD, first_unit_vol), 243, 4, 4},
        {offsetof(ZOV_PART_HEAD, last_unit_vol), 247, 4, 4},
        {offsetof(ZOV_PART_HEAD, unit_info_index), 251, 4, 4},
        {offsetof(ZOV_PART_HEAD, chain_start), 255, 4, 4},
        {offsetof(ZOV_PART_HEAD, signature), 259, 4, 4},
        {offsetof(ZOV_PART_HEAD, parent_seq), 263, 4, 4},
        {offsetof(ZOV_PART_HEAD, parent_time), 267, 4, 4},
        {offsetof(ZOV_PART_HEAD, parent_first_vol), 271, 4, 4},
        {offsetof(ZOV_PART_HEAD, parent_first_vol2), 275, 4, 4},
        {offsetof(ZOV_PART_HEAD, fs_float), 279, 4, 4},
        {offsetof(ZOV_PART_HEAD, excluded_sectors), 283, 4, 4},
        {offsetof(ZOV_PART_HEAD, float2), 287, 4, 4},
        {offsetof(ZOV_PART_HEAD, bcd_named), 291, 4, 4},
        {offsetof(ZOV_PART_HEAD, bcd_index), 295, 12, 12},
        {offsetof(ZOV_PART_HEAD, bcd_other_start), 307, 24, 24},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.offset, f.expected);
        EXPECT_EQ(f.size, f.expected_size) << "at " << f.expected;
    }
}

// The end is inclusive: a start of 500000 and a length of 300000 end at 799999. Of the head only
// flags is filled in, so a test that depends on head.length must set it itself.
BACKUP_PARTITION_INFO* Part(uint64_t start, uint64_t length, uint8_t flags = 0) {
    BACKUP_PARTITION_INFO* p = zov_alloc_partition();
    p->start = start;
    p->length = length;
    p->end = start + length - 1;
    p->head.flags = flags;
    return p;
}

TEST(Model, WalkOrderPutsLogicalsAfterTheirContainer) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    // Added out of order: insertion is by start.
    ASSERT_EQ(zov_part_add(d, Part(900000, 1000)), 0);
    ASSERT_EQ(zov_part_add(d, Part(2048, 1000)), 0);
    // A refused add leaves the partition with the caller, which is why the same pointer can be
    // added again once the container exists.
    BACKUP_PARTITION_INFO* orphan = Part(600000, 100, ZOV_PART_FLAG_LOGICAL);
    EXPECT_EQ(zov_part_add(d, orphan), -1);  // no container yet
    ASSERT_EQ(zov_part_add(d, Part(500000, 300000, ZOV_PART_FLAG_EXTENDED)), 0);
    ASSERT_EQ(zov_part_add(d, orphan), 0);
    ASSERT_EQ(zov_part_add(d, Part(500100, 100, ZOV_PART_FLAG_LOGICAL)), 0);

    std::vector<uint64_t> starts;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
        starts.push_back(p->start);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2048, 500000, 500100, 600000, 900000}));

    int primary = 0, logical = 0;
    // The primary count of 3 includes the extended container, next to the partitions at 2048 and
    // 900000.
    EXPECT_EQ(zov_partition_count(d, &primary, &logical), 5);
    EXPECT_EQ(primary, 3);
    EXPECT_EQ(logical, 2);
    BACKUP_PARTITION_INFO* ext = zov_extended_partition(d);
    ASSERT_NE(ext, nullptr);
    // The container counts as a partition but is not something to back up, while a logical inside
    // it is.
    EXPECT_FALSE(zov_partition_is_backup(ext));
    EXPECT_TRUE(zov_partition_is_backup(orphan));
    EXPECT_FALSE(zov_partition_is_primary(orphan));
    zov_destroy_all_disks(d);
}

TEST(Model, FreeSpaceEntriesComeAndGo) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    d->geometry.total_sectors = 100000;
    zov_part_add(d, Part(2048, 10000));
    zov_part_add(d, Part(50000, 10000));
    ASSERT_EQ(zov_alloc_freespace(d), 0);
    std::vector<std::pair<uint64_t, uint64_t>> free_runs;
    // Follows the next pointers directly, because free-space entries are linked into the same list
    // as the partitions.
    for (auto* p = d->part_list; p; p = p->next)
        if (p->head.flags & ZOV_PART_FLAG_FREESPACE)
            free_runs.push_back({p->start, p->length});
    // The first gap runs from 2048 + 10000 = 12048 to 50000, which is 37952 sectors; the second
    // from 60000 to the disk end at 100000. The 2048 sectors in front of the first partition are
    // not listed.
    EXPECT_EQ(free_runs, (std::vector<std::pair<uint64_t, uint64_t>>{{12048, 37952}, {60000, 40000}}));
    // Free-space entries are left out of the count, and either output pointer may be null.
    EXPECT_EQ(zov_partition_count(d, nullptr, nullptr), 2);
    zov_remove_freespace(d);
    int n = 0;
    for (auto* p = d->part_list; p; p = p->next) ++n;
    EXPECT_EQ(n, 2);
    zov_destroy_all_disks(d);
}

TEST(Model, RunsBeyond32BitsAreRefused) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    d->geometry.total_sectors = 0x200000000ull;
    // One sector more than a 32-bit length can express; the disk itself is twice as long, so the
    // disk size is not what causes the refusal.
    BACKUP_PARTITION_INFO* p = Part(2048, 0x100000000ull);
    zov_part_add(d, p);
    ZOV_FILE_SYSTEM* unknown = libzovdisk_file_system_type_get(0x83);
    ASSERT_EQ(unknown->kind, ZOV_FS_KIND_UNKNOWN);
    ZOV_RUN_LIST runs;
    EXPECT_EQ(unknown->ops->used_runs(p, runs), -1);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_NOT_SUPPORTED);
    p->length = p->head.length = 0xFFFFFFFFull;  // the largest that fits
    ASSERT_EQ(unknown->ops->used_runs(p, runs), 0);
    // Counts keep clear of the top bit, which marks removal runs in the stored format.
    ASSERT_EQ(runs.size(), 3u);
    // A count without the top bit is at most 0x7FFFFFFF, and two of those reach only 0xFFFFFFFE,
    // one short of the length, hence three runs. The runs must follow each other without gaps,
    // starting from 0, since they are relative to the partition and not to the disk.
    uint64_t total = 0, next = 0;
    for (const auto& r : runs) {
        EXPECT_EQ(r.start, next);
        EXPECT_EQ(r.count & 0x80000000u, 0u);
        // Widened before adding so that the sum cannot wrap at 32 bits.
        next = uint64_t(r.start) + r.count;
        total += r.count;
    }
    EXPECT_EQ(total, 0xFFFFFFFFull);
    zov_destroy_all_disks(d);
}

TEST(Model, DescriptorsByTypeAndByRecord) {
    EXPECT_EQ(libzovdisk_file_system_type_get(0x07)->kind, ZOV_FS_KIND_NTFS);
    EXPECT_EQ(libzovdisk_file_system_type_get(0x0C)->kind, ZOV_FS_KIND_FAT32);
    EXPECT_EQ(libzovdisk_file_system_type_get(0x06)->kind, ZOV_FS_KIND_FAT16);
    ZOV_PART_HEAD h{};
    // 0xEE is the protective type of a GPT disk and tells nothing about the file system, so the
    // kind has to come from the first byte of fs_bytes.
    h.type = 0xEE;
    h.fs_bytes[0] = ZOV_FS_KIND_NTFS;
    EXPECT_EQ(libzovdisk_file_system_of_head(&h)->kind, ZOV_FS_KIND_NTFS);
}

// The failure value differs by call: -1 from open, size and position, UINT64_MAX from the seek and
// 0 from the read. Callers can't share one check for all of them.
TEST(Files, FailureValues) {
    EXPECT_EQ(zov_try_file_open(u"/nonexistent/zov/file", ZOV_FILE_READ), -1);
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(zov_file_llseek(-1, 0, SEEK_SET), UINT64_MAX);
    EXPECT_EQ(zov_get_file_size(-1), -1);
    EXPECT_EQ(zov_file_get_position(-1), -1);
    EXPECT_EQ(zov_try_file_read(-1, nullptr, 1, nullptr), 0u);

    char tmpl[] = "/tmp/zovdisk_file_XXXXXX";
    // Used only to reserve a unique name; the descriptor is closed so that the library can open
    // the file itself.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // Widens byte by byte, which is correct only because the template is plain ASCII.
    std::u16string path(tmpl, tmpl + strlen(tmpl));
    // The same handle is read from below, so opening for writing must also allow reading.
    int64_t h = zov_try_file_open(path.c_str(), ZOV_FILE_WRITE | ZOV_FILE_TRUNC);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zov_try_file_write(h, "abcdef", 6, path.c_str()), 6u);
    EXPECT_EQ(zov_get_file_size(h), 6);
    EXPECT_EQ(zov_file_llseek(h, 2, SEEK_SET), 2u);
    char buf[8]{};
    // Six bytes were written and the position is 2, so only 4 of the 8 requested remain. The
    // zeroed buffer supplies the terminator that EXPECT_STREQ needs.
    EXPECT_EQ(zov_try_file_read(h, buf, 8, path.c_str()), 4u);  // short at the end
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(zov_file_get_position(h), 6);
    EXPECT_EQ(zov_file_close(h), 0);
    unlink(tmpl);
}

// A failed sector read or write gives -1, not the count's unsigned form of it.
TEST(Model, PartitionMethodsGiveMinusOneOnFailure) {
    char tmpl[] = "/tmp/zovdisk_ops_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    uint8_t mbr[512] = {};
    // The first MBR entry starts at byte 446, with the type at +4, the start sector at +8 and the
    // sector count at +12, both little-endian. So 0x08 at +9 means 0x0800 = 2048, and 0x10 at +13
    // means 0x1000 = 4096.
    mbr[446 + 4] = 0x83;
    mbr[446 + 8] = 0x00;  // start 2048
    mbr[446 + 9] = 0x08;
    mbr[446 + 13] = 0x10;  // 4096 sectors
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(pwrite(fd, mbr, 512, 0), 512);
    // Extends the file to 8192 sectors, beyond the partition end at 6144.
    ASSERT_EQ(ftruncate(fd, 8192 * 512), 0);
    close(fd);
    std::u16string path(tmpl, tmpl + strlen(tmpl));
    _DISK_INFOMATION* d = zov_open_disk_model(path.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->ops->open(p), 0);  // for reading only
    uint8_t sector[512] = {};
    EXPECT_EQ(p->ops->read_sectors(p, 0, 1, sector), 1);
    EXPECT_EQ(p->ops->write_sectors(p, 0, 1, sector), -1);
    // Sector 4096 of the partition is sector 6144 of the image, which does exist, so the refusal
    // must come from the bound of the partition and not from the end of the file.
    EXPECT_EQ(p->ops->read_sectors(p, 4096, 1, sector), -1);  // past the end
    p->ops->close(p);
    zov_destroy_all_disks(d);
    unlink(tmpl);
}

}  // namespace
