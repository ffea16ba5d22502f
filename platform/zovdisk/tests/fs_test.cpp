/*
 * Checks which sectors the disk model reports as used, and the minimum sizes it derives, against
 * images whose contents are known. Each test builds an image with MakeDisk, opens it with
 * zov_open_disk_model, queries the partitions and releases the model with zov_destroy_all_disks.
 * Runs count sectors from the start of the partition, not of the disk. Where file system
 * structures are read, the partition's open and close enclose the queries. The images are plain
 * files, so no loop device is used.
 */
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace zovdisk::testfix;

namespace {

// One parameter set: the file system to make, the table's type code, the partition length in
// sectors, and the kind the model is expected to report.
struct FsCase {
    const char* name;
    Fs fs;
    const char* type;
    uint64_t sectors;
    uint32_t kind;
};

class UsedRunsTest : public ::testing::TestWithParam<FsCase> {};

uint64_t Total(const ZOV_RUN_LIST& runs) {
    uint64_t t = 0;
    for (const auto& r : runs) t += r.count;
    return t;
}

// Copies only the runs into a zeroed file of the partition's length.
void CopyRuns(const std::string& image, uint64_t part_start, uint64_t part_sectors, const ZOV_RUN_LIST& runs,
              const std::string& out) {
    int in = open(image.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on and then fails
    // on the incomplete copy.
    ASSERT_GE(in, 0);
    ASSERT_GE(o, 0);
    // Growing the empty file makes every sector outside the runs read as zero, so a needed sector
    // missing from the runs shows up as damage in the copy.
    ASSERT_EQ(ftruncate(o, static_cast<off_t>(part_sectors * 512)), 0);
    std::vector<char> buf(512 * 256);
    for (const auto& r : runs)
        for (uint64_t s = r.start; s < uint64_t(r.start) + r.count;) {
            // Copies at most 256 sectors at a time, the size of the buffer: a run of 600 sectors
            // goes as 256, 256 and 88.
            uint64_t n = std::min<uint64_t>(256, uint64_t(r.start) + r.count - s);
            // The source offset includes the partition's start, while the target is the partition
            // alone and begins at 0.
            ASSERT_EQ(pread(in, buf.data(), n * 512, static_cast<off_t>((part_start + s) * 512)),
                      ssize_t(n * 512));
            ASSERT_EQ(pwrite(o, buf.data(), n * 512, static_cast<off_t>(s * 512)), ssize_t(n * 512));
            s += n;
        }
    close(in);
    close(o);
}

// Proves the runs sufficient by rebuilding the partition from them alone, and tight by comparing
// their total with the partition's size.
TEST_P(UsedRunsTest, OnlyTheUsedRunsRebuildAWholeFileSystem) {
    const FsCase& c = GetParam();
    TempDir dir;
    std::string image = dir.File("disk.img");
    const uint64_t start = 2048;
    Part part(start, c.sectors, c.type, false, c.fs);
    part.files = SampleFiles(12, 150000, 7);
    std::string error;
    ASSERT_TRUE(MakeDisk(image, start + c.sectors + 2048, false, {part}, error)) << error;

    std::u16string wimage = platform::win32::FromUtf8(image);
    _DISK_INFOMATION* d = zov_open_disk_model(wimage.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->file_system, nullptr);
    EXPECT_EQ(p->file_system->kind, c.kind);
    EXPECT_EQ(p->head.fs_bytes[0], c.kind);

    ZOV_RUN_LIST runs;
    ASSERT_EQ(p->ops->open(p), 0);
    ASSERT_EQ(p->file_system->ops->used_runs(p, runs), 0);
    p->ops->close(p);
    ASSERT_FALSE(runs.empty());
    // Holds the end of the previous run: after start 10 and count 5 the next run may begin at 15
    // or later, so touching runs are accepted.
    uint64_t prev_end = 0;
    for (const auto& r : runs) {
        EXPECT_GE(r.start, prev_end);  // sorted, no overlap
        prev_end = uint64_t(r.start) + r.count;
    }
    EXPECT_LE(prev_end, c.sectors);
    // The unary plus turns the member into a plain value, so the macro does not bind a reference
    // to the field itself.
    EXPECT_EQ(Total(runs), +p->head.used_sectors);
    // The files take about 2 MB; most of the file system is free and must not be in the runs.
    EXPECT_LT(Total(runs), c.sectors / 2);
    // The lower bound is the data without the growing tails: 12 * 150000 / 512 is 3515 sectors.
    // Fewer would mean that file contents are missing.
    EXPECT_GT(Total(runs), 12u * 150000 / 512);

    std::string copy = dir.File("copy.img");
    CopyRuns(image, start, c.sectors, runs, copy);
    std::string out;
    // The checker covers the metadata and the loop below the contents, since a file system can be
    // consistent while its file data is zeroed.
    EXPECT_TRUE(CheckFs(copy, c.fs, &out)) << out;
    for (const auto& f : part.files) {
        std::string got;
        ASSERT_TRUE(ReadFsFile(copy, c.fs, f.path, got)) << f.path;
        EXPECT_TRUE(got == f.content) << f.path << " differs";
    }
    zov_destroy_all_disks(d);
}

// FAT12 is expected to be reported under the FAT16 kind. FAT32 needs at least 65525 clusters, and
// 140000 sectors leave room for that with clusters of one or two sectors.
INSTANTIATE_TEST_SUITE_P(Fs, UsedRunsTest,
                         ::testing::Values(FsCase{"fat12", Fs::Fat12, "1", 16384, ZOV_FS_KIND_FAT16},
                                           FsCase{"fat16", Fs::Fat16, "6", 65536, ZOV_FS_KIND_FAT16},
                                           FsCase{"fat32", Fs::Fat32, "c", 140000, ZOV_FS_KIND_FAT32},
                                           FsCase{"ntfs", Fs::Ntfs, "7", 65536, ZOV_FS_KIND_NTFS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileRuns, NtfsPagefileRunsLieInsideTheUsedRuns) {
    TempDir dir;
    std::string image = dir.File("disk.img");
    Part part(2048, 65536, "7", false, Fs::Ntfs);
    // 3 MiB is far too large to be stored inside the file's own NTFS record, so the page file gets
    // clusters of its own and therefore runs.
    part.files = {{"/pagefile.sys", std::string(3 * 1024 * 1024, 'p')}, {"/keep.txt", "keep"}};
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 65536 + 2048, false, {part}, error)) << error;
    std::u16string wimage = platform::win32::FromUtf8(image);
    _DISK_INFOMATION* d = zov_open_disk_model(wimage.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = d->part_list;
    ASSERT_EQ(p->ops->open(p), 0);
    ZOV_RUN_LIST page, used, none;
    ASSERT_EQ(p->file_system->ops->file_runs(p, "/pagefile.sys", page), 0);
    // A file that does not exist is no error: the call returns 0 and leaves the list empty.
    ASSERT_EQ(p->file_system->ops->file_runs(p, "/hiberfil.sys", none), 0);
    ASSERT_EQ(p->file_system->ops->used_runs(p, used), 0);
    p->ops->close(p);
    EXPECT_TRUE(none.empty());
    // 3 MiB is 6144 sectors. The match is exact because the length fills whole clusters, leaving
    // no partly used one at the end.
    EXPECT_EQ(Total(page), 3u * 1024 * 1024 / 512);
    for (const auto& r : page) {
        bool inside = false;
        // Each page file run has to fit into a single used run, so the test also relies on
        // neighbouring used clusters being joined across file boundaries.
        for (const auto& u : used) inside |= r.start >= u.start && r.start + r.count <= u.start + u.count;
        EXPECT_TRUE(inside) << r.start;
    }
    zov_destroy_all_disks(d);
}

// The model has no reader for ext4, so the whole partition is one run from 0 to its full length,
// however little the files take.
TEST(UnknownFs, Ext4CountsEverySector) {
    TempDir dir;
    std::string image = dir.File("disk.img");
    Part part(2048, 16384, "83", false, Fs::Ext4);
    part.files = SampleFiles(2, 1000, 3);
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 16384, false, {part}, error)) << error;
    std::u16string wimage = platform::win32::FromUtf8(image);
    _DISK_INFOMATION* d = zov_open_disk_model(wimage.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = d->part_list;
    EXPECT_EQ(p->file_system->kind, ZOV_FS_KIND_UNKNOWN);
    ZOV_RUN_LIST runs;
    ASSERT_EQ(p->file_system->ops->used_runs(p, runs), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].start, 0u);
    EXPECT_EQ(runs[0].count, 16384u);
    EXPECT_EQ(+p->head.used_sectors, 16384u);
    zov_destroy_all_disks(d);
}

TEST(CorruptFs, DamagedFatBootSectorFallsBackToEverySector) {
    TempDir dir;
    std::string image = dir.File("disk.img");
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 65536, false, {Part(2048, 65536, "6", false, Fs::Fat16)}, error))
        << error;
    // Sectors per cluster 3 is no FAT; the kind probe may still call it FAT.
    int fd = open(image.c_str(), O_WRONLY);
    uint8_t bad = 3;
    // Byte 13 of a FAT boot sector holds the sectors per cluster, which must be a power of two.
    // The partition starts at 2048 * 512, so the write lands on byte 1048589.
    ASSERT_EQ(pwrite(fd, &bad, 1, 2048 * 512 + 13), 1);
    close(fd);
    std::u16string wimage = platform::win32::FromUtf8(image);
    _DISK_INFOMATION* d = zov_open_disk_model(wimage.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = d->part_list;
    EXPECT_EQ(p->file_system->kind, ZOV_FS_KIND_UNKNOWN);
    EXPECT_EQ(+p->head.used_sectors, 65536u);
    // The FAT reader itself refuses it with a clear error.
    ZOV_FILE_SYSTEM* fat = libzovdisk_file_system_type_get(0x06);
    ZOV_RUN_LIST runs;
    ASSERT_EQ(p->ops->open(p), 0);
    EXPECT_EQ(fat->ops->used_runs(p, runs), -1);
    p->ops->close(p);
    zov_destroy_all_disks(d);
}

TEST(FreeSpace, ClustersOfADeletedFileLeaveTheRuns) {
    TempDir dir;
    std::string image = dir.File("disk.img");
    Part part(2048, 65536, "6", false, Fs::Fat16);
    part.files = {{"/big.bin", std::string(1 << 20, 'b')}, {"/small.txt", "small"}};
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 65536, false, {part}, error)) << error;
    // Opens a new model for each count, so the second one reads the image as mdel left it and not
    // anything loaded before.
    auto used = [&] {
        std::u16string w = platform::win32::FromUtf8(image);
        _DISK_INFOMATION* d = zov_open_disk_model(w.c_str(), 0);
        EXPECT_NE(d, nullptr);
        ZOV_RUN_LIST runs;
        // ASSERT macros return void and cannot be used in a lambda that returns a value, hence the
        // explicit check with an empty list as the result.
        if (!d)
            return runs;
        BACKUP_PARTITION_INFO* p = d->part_list;
        p->ops->open(p);
        EXPECT_EQ(p->file_system->ops->used_runs(p, runs), 0);
        p->ops->close(p);
        zov_destroy_all_disks(d);
        return runs;
    };
    uint64_t before = Total(used());
    // Run is qualified because inside a test body the plain name finds the private member of
    // testing::Test. "@@1048576" tells mtools the byte offset of the partition within the image.
    ASSERT_EQ(zovdisk::testfix::Run({"mdel", "-i", image + "@@" + std::to_string(2048 * 512), "::/big.bin"}),
              0);
    uint64_t after = Total(used());
    // 1 MiB is 2048 sectors and a whole number of clusters. Deleting only marks the directory
    // entry and frees the chain, so the difference is exact.
    EXPECT_EQ(before - after, (1u << 20) / 512);
}

TEST(Sizing, MinimumsFollowTheFileSystems) {
    TempDir dir;
    std::string image = dir.File("disk.img");
    Part fat(2048, 65536, "6", false, Fs::Fat16);
    fat.files = SampleFiles(3, 100000, 5);
    // Starts 2048 sectors after the FAT partition ends (2048 + 65536 + 2048 = 69632) and gets no
    // file system, so its kind is unknown.
    Part raw(69632, 20480, "83");
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 100000, false, {fat, raw}, error)) << error;
    std::u16string w = platform::win32::FromUtf8(image);
    _DISK_INFOMATION* d = zov_open_disk_model(w.c_str(), 0);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* pf = d->part_list;
    BACKUP_PARTITION_INFO* pr = pf->next;
    // Here the disk itself is opened, and it stays open for all the size queries below.
    ASSERT_EQ(d->ops->open(d, ZOV_OPEN_READ), 0);
    uint64_t mf = zov_get_min_part_sectors(pf);
    EXPECT_GE(mf, +pf->head.used_sectors);  // never below what is in use
    EXPECT_LT(mf, pf->length);
    EXPECT_EQ(zov_get_min_part_sectors(pr), pr->length);  // an unknown kind cannot shrink

    ZOV_DISK_GEOMETRY same = d->geometry;
    EXPECT_TRUE(zov_match_min_disk_space(&same, d));
    ZOV_DISK_GEOMETRY tiny = same;
    // 20480 sectors would hold the unknown partition alone, but leave nothing for the FAT
    // partition's minimum or the table.
    tiny.total_sectors = pr->length;  // smaller than the unknown partition plus the FAT's minimum
    EXPECT_FALSE(zov_match_min_disk_space(&tiny, d));
    // A lower bound only, since the table and gaps between partitions may add to the sum.
    EXPECT_GE(zov_get_min_disk_sectors(d, &same), mf + pr->length);
    d->ops->close(d);
    zov_destroy_all_disks(d);
}

}  // namespace
