/*
 * Copies a file system from one image onto a longer or shorter partition of another and checks
 * that the result is sound. A case builds both images, opens them as disk models and runs the
 * source's copy_used_runs with the other partition as its destination. That partition is then
 * extracted and given to the file system's checker, and the sample files are compared. The copy
 * runs with the destination disk open for writing and both partitions open; they are closed before
 * the result is read from the image file.
 */
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

using namespace zovdisk::testfix;

namespace {

struct ResizeCase {
    const char* name;
    Fs fs;
    const char* type;
    uint64_t source_sectors;
    uint64_t dest_sectors;
};

class ResizeCopyTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeCopyTest, ResultPassesItsCheckerAndKeepsEveryFile) {
    const ResizeCase& c = GetParam();
    TempDir dir;
    std::string src_img = dir.File("src.img"), dst_img = dir.File("dst.img");
    Part part(2048, c.source_sectors, c.type, false, c.fs);
    part.files = SampleFiles(9, 120000, 11);
    std::string error;
    ASSERT_TRUE(MakeDisk(src_img, 2048 + c.source_sectors, false, {part}, error)) << error;
    const bool fat = c.fs == Fs::Fat16 || c.fs == Fs::Fat32;
    // mtools takes a file system inside an image as path@@offset, with the offset in bytes: 2048 *
    // 512 = 1048576.
    const std::string src_fs = src_img + "@@" + std::to_string(2048 * 512);
    if (fat) {
        // Boot files are hidden, system and read-only; a folder may be hidden.
        ASSERT_EQ(zovdisk::testfix::Run({"mattrib", "-i", src_fs, "+h", "+s", "+r", "::/file0.bin"}), 0);
        ASSERT_EQ(zovdisk::testfix::Run({"mattrib", "-i", src_fs, "+h", "::/sub"}), 0);
    }
    // The destination starts elsewhere, so the boot sector must name its new place.
    const uint64_t dst_start = 4096;
    ASSERT_TRUE(MakeDisk(dst_img, dst_start + c.dest_sectors, false,
                         {Part(dst_start, c.dest_sectors, c.type)}, error))
        << error;

    std::u16string ws = platform::win32::FromUtf8(src_img), wd = platform::win32::FromUtf8(dst_img);
    _DISK_INFOMATION* sd = zov_open_disk_model(ws.c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(wd.c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    BACKUP_PARTITION_INFO* src = sd->part_list;
    BACKUP_PARTITION_INFO* dst = dd->part_list;
    ASSERT_EQ(dd->ops->open(dd, ZOV_OPEN_WRITE), 0);
    ASSERT_EQ(src->ops->open(src), 0);
    ASSERT_EQ(dst->ops->open(dst), 0);
    // No progress record is installed in this test, so the job gets counters of its own; stop
    // stays 0 and the copy runs to its end.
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
    ASSERT_TRUE(Extract(dst_img, dst_start, c.dest_sectors, fsimg));
    EXPECT_TRUE(CheckFs(fsimg, c.fs, &out)) << out;
    for (const auto& f : part.files) {
        std::string got;
        ASSERT_TRUE(ReadFsFile(fsimg, c.fs, f.path, got)) << f.path;
        EXPECT_TRUE(got == f.content) << f.path << " differs";
    }
    if (fat) {
        std::string attrs;
        // The extracted result is a bare file system and needs no offset, while the source is read
        // in place inside its image; the two listings must be the same text.
        ASSERT_EQ(zovdisk::testfix::Run({"mattrib", "-/", "-i", fsimg, "::/"}, &attrs), 0);
        EXPECT_EQ(zovdisk::testfix::Run({"mattrib", "-/", "-i", src_fs, "::/"}, &out), 0);
        EXPECT_EQ(attrs, out);
    }
    // The result fills the destination.
    _DISK_INFOMATION* check = zov_open_disk_model(wd.c_str(), 2);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->part_list->file_system->kind, src->file_system->kind);
    uint32_t total_clusters = 0;
    memcpy(&total_clusters, check->part_list->head.fs_bytes + 3, 4);
    if (c.fs != Fs::Ext4) {
        // Clusters times their size must exceed nine tenths of the destination. For fat16_grow
        // that is 98304 * 9 / 10 = 88473 sectors, above the source's 65536, so a file system
        // copied without growing would fail here.
        EXPECT_GT(uint64_t(total_clusters) * check->part_list->head.sectors_per_cluster,
                  c.dest_sectors * 9 / 10);
    }
    zov_destroy_all_disks(check);
    zov_destroy_all_disks(sd);
    zov_destroy_all_disks(dd);
}

INSTANTIATE_TEST_SUITE_P(
    Fs, ResizeCopyTest,
    ::testing::Values(ResizeCase{"fat16_grow", Fs::Fat16, "6", 65536, 98304},
                      ResizeCase{"fat16_shrink", Fs::Fat16, "6", 98304, 49152},
                      ResizeCase{"fat32_grow", Fs::Fat32, "c", 140000, 180000},
                      ResizeCase{"fat32_shrink", Fs::Fat32, "c", 180000, 140000},
                      ResizeCase{"ntfs_grow", Fs::Ntfs, "7", 65536, 98304},
                      ResizeCase{"ntfs_shrink", Fs::Ntfs, "7", 98304, 61440},
                      // A kind it cannot resize is copied whole onto a longer destination.
                      ResizeCase{"unknown_grow", Fs::Ext4, "83", 16384, 20480}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
