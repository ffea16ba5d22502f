// The smallest length a file system may be restored at, proved by restoring it there.
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zovdisk::testfix;

namespace {

_DISK_INFOMATION* Open(const std::string& image, uint32_t number) {
    std::u16string w = platform::win32::FromUtf8(image);
    return zov_open_disk_model(w.c_str(), number);
}

struct MinCase {
    const char* name;
    Fs fs;
    const char* type;
    uint64_t sectors;
    uint32_t kind;
};

class MinimumTest : public ::testing::TestWithParam<MinCase> {};

// Builds a file system with files in it, asks for its minimum, copies it into a partition of
// exactly that length, then checks the result and reads every file back. The three models of one
// run are opened with the numbers 0, 1 and 2.
TEST_P(MinimumTest, TheCopyMakesTheFileSystemAtItsMinimum) {
    const MinCase& c = GetParam();
    TempDir dir;
    std::string src_img = dir.File("src.img"), dst_img = dir.File("dst.img");
    Part part(2048, c.sectors, c.type, false, c.fs);
    part.files = SampleFiles(6, 100000, 5);
    std::string error;
    ASSERT_TRUE(MakeDisk(src_img, 2048 + c.sectors, false, {part}, error)) << error;
    _DISK_INFOMATION* sd = Open(src_img, 0);
    ASSERT_NE(sd, nullptr);
    BACKUP_PARTITION_INFO* src = sd->part_list;
    ASSERT_NE(src->file_system, nullptr);
    ASSERT_EQ(src->file_system->kind, c.kind);

    // With the sizes used below, the minimum has to stay under 120000 sectors for FAT32 and under
    // 98304 for NTFS.
    const uint64_t min = zov_get_min_part_sectors(src);
    // A real shrink is possible: well below the full length, yet above what the data needs.
    EXPECT_LT(min, c.sectors * 3 / 4);
    EXPECT_GT(min, uint64_t(src->head.used_sectors));
    // A cluster is at least one sector, so a volume with the 65525 clusters FAT32 needs, plus its
    // boot sector and tables, must be longer than 65525 sectors.
    if (c.kind == ZOV_FS_KIND_FAT32) {
        EXPECT_GT(min, 65525u);
    }

    // Differs from the source start of 2048, so the file system is moved as well as shrunk. The
    // disk ends with the partition, which leaves no spare sectors behind the minimum. The new
    // partition is given no file system, so whatever is found there later came from the copy.
    const uint64_t dst_start = 4096;
    ASSERT_TRUE(MakeDisk(dst_img, dst_start + min, false, {Part(dst_start, min, c.type)}, error)) << error;
    _DISK_INFOMATION* dd = Open(dst_img, 1);
    ASSERT_NE(dd, nullptr);
    BACKUP_PARTITION_INFO* dst = dd->part_list;
    ASSERT_EQ(dst->length, min);
    // Opening a partition by itself does not make it writable, so the destination disk is opened
    // for writing first and closed last.
    ASSERT_EQ(dd->ops->open(dd, ZOV_OPEN_WRITE), 0);
    ASSERT_EQ(src->ops->open(src), 0);
    ASSERT_EQ(dst->ops->open(dst), 0);
    // The job keeps pointers to these two, so they must outlive the copy. The error count is
    // checked apart from the return value: both must be 0.
    volatile uint32_t errors = 0, stop = 0;
    ZOV_COPY_JOB job;
    job.errors = &errors;
    job.stop = &stop;
    job.source = src;
    job.dest = dst;
    EXPECT_EQ(src->file_system->ops->copy_used_runs(&job), 0);
    EXPECT_EQ(errors, 0u);
    src->ops->close(src);
    dst->ops->close(dst);
    dd->ops->close(dd);

    std::string fsimg = dir.File("result.img"), out;
    ASSERT_TRUE(Extract(dst_img, dst_start, min, fsimg));
    EXPECT_TRUE(CheckFs(fsimg, c.fs, &out)) << out;
    for (const auto& f : part.files) {
        std::string got;
        ASSERT_TRUE(ReadFsFile(fsimg, c.fs, f.path, got)) << f.path;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both file contents on a
        // mismatch.
        EXPECT_TRUE(got == f.content) << f.path << " differs";
    }
    // Still the same kind: a FAT32 below 65525 clusters would read as FAT16.
    _DISK_INFOMATION* check = Open(dst_img, 2);
    ASSERT_NE(check, nullptr);
    ASSERT_NE(check->part_list->file_system, nullptr);
    EXPECT_EQ(check->part_list->file_system->kind, c.kind);
    zov_destroy_all_disks(check);
    zov_destroy_all_disks(sd);
    zov_destroy_all_disks(dd);
}

// The last argument names each case after its file system, so a failure reads fat32 or ntfs
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Fs, MinimumTest,
                         ::testing::Values(MinCase{"fat32", Fs::Fat32, "c", 160000, ZOV_FS_KIND_FAT32},
                                           MinCase{"ntfs", Fs::Ntfs, "7", 131072, ZOV_FS_KIND_NTFS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fitting a whole restore disk holds back only partitions of a kind that cannot be resized.
TEST(WholeDiskFit, OnlyUnknownKindsMustKeepTheirLength) {
    // The source disk has FAT16 at 2048 and ext4 at 100352, and ends at sector 116736.
    TempDir dir;
    std::string img = dir.File("src.img");
    std::string error;
    ASSERT_TRUE(MakeDisk(
        img, 2048 + 98304 + 16384, false,
        {Part(2048, 98304, "6", false, Fs::Fat16), Part(2048 + 98304, 16384, "83", false, Fs::Ext4)}, error))
        << error;
    _DISK_INFOMATION* sd = Open(img, 0);
    ASSERT_NE(sd, nullptr);
    BACKUP_PARTITION_INFO* fat = sd->part_list;
    BACKUP_PARTITION_INFO* other = fat->next;
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(fat->file_system->kind, ZOV_FS_KIND_FAT16);
    // The model may describe ext4 with no descriptor at all or with one of unknown kind; the fit
    // must treat both alike.
    ASSERT_TRUE(!other->file_system || other->file_system->kind == ZOV_FS_KIND_UNKNOWN);

    struct Case {
        uint64_t fat_length, other_length;
        int expected;
    };
    // Halving the FAT16 partition is accepted, and so is leaving both lengths alone. Cutting ext4
    // by 384 sectors, from 16384 to 16000, must give -1.
    for (const Case& k : {Case{49152, 16384, 0}, Case{98304, 16384, 0}, Case{49152, 16000, -1}}) {
        _DISK_INFOMATION* rd = zov_alloc_disk();
        ASSERT_NE(rd, nullptr);
        rd->geometry.total_sectors = 2048 + 98304 + 16384;
        uint64_t start = 2048;
        // Builds the restore disk in memory, placing the partitions back to back: in the first
        // case FAT16 takes 2048 to 51199 and ext4 starts at 51200.
        for (auto [source, length] : {std::pair{fat, k.fat_length}, std::pair{other, k.other_length}}) {
            BACKUP_PARTITION_INFO* p = zov_alloc_partition();
            ASSERT_NE(p, nullptr);
            p->start = start;
            p->length = p->head.length = length;
            p->end = start + length - 1;
            p->selected = 1;
            // Points into the source model, so sd is destroyed only after the last rd.
            p->source = source;
            std::memcpy(&p->head.type, &source->head.type, sizeof p->head.type);
            zov_part_add(rd, p);
            start += length;
        }
        EXPECT_EQ(zov_shrink_whole_disk_unknow_partition_for_restore(rd), k.expected)
            << k.fat_length << " / " << k.other_length;
        zov_destroy_all_disks(rd);
    }
    zov_destroy_all_disks(sd);
}

}  // namespace
