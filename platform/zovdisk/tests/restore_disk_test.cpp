// What a whole-disk restore does with the model: a restore-kind disk over a blank destination gets
// the source's table and each partition's used runs.
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace zovdisk::testfix;

namespace {

// Reduces an sfdisk dump to its partition lines and cuts the image path off the front, so a line
// starting with the path and then 1 keeps the 1 and what follows. Images with different names can
// then be compared as text, and header lines such as the disk identifier drop out.
std::string PartLines(const std::string& image) {
    std::string out, lines;
    EXPECT_EQ(zovdisk::testfix::Run({"sfdisk", "-d", image}, &out), 0) << out;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(image, 0) == 0)
            lines += line.substr(image.size()) + "\n";
    return lines;
}

TEST(RestoreDisk, TableAndUsedRunsOntoABlankDisk) {
    TempDir dir;
    std::string src_img = dir.File("src.img"), dst_img = dir.File("dst.img");
    // The extended partition covers sectors 67584 to 157583. Both logical partitions leave 2048
    // sectors in front for their extended table: 67584 + 2048 = 69632, and 69632 + 40960 + 2048 =
    // 112640.
    std::vector<Part> parts = {{2048, 65536, "6", false, Fs::Fat16},
                               {67584, 90000, "5"},
                               {69632, 40960, "7", true, Fs::Ntfs},
                               {112640, 20480, "83", true, Fs::Ext4}};
    parts[0].files = SampleFiles(4, 70000, 21);
    parts[2].files = SampleFiles(4, 50000, 22);
    parts[3].files = SampleFiles(2, 3000, 23);
    std::string error;
    ASSERT_TRUE(MakeDisk(src_img, 163840, false, parts, error)) << error;
    ASSERT_TRUE(MakeDisk(dst_img, 163840, false, {}, error)) << error;

    std::u16string ws = platform::win32::FromUtf8(src_img), wd = platform::win32::FromUtf8(dst_img);
    _DISK_INFOMATION* source = zov_open_disk_model(ws.c_str(), 0);
    _DISK_INFOMATION* dest = zov_open_disk_model(wd.c_str(), 1);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest->part_list, nullptr);

    // The restore disk is a model of its own, put together by hand: boot sectors and partitions
    // come from the source, geometry and path from the destination, and device_disk ties it to the
    // destination.
    _DISK_INFOMATION* restore = zov_alloc_disk();
    restore->kind = ZOV_DISK_RESTORE;
    restore->geometry = dest->geometry;
    memcpy(restore->device_path, dest->device_path, sizeof restore->device_path);
    restore->device_disk = dest;
    zov_disk_set_boot_sectors(restore, source->boot_sectors, source->boot_sector_count);
    for (auto* s = zov_disk_next_partition(source, nullptr); s; s = zov_disk_next_partition(source, s)) {
        BACKUP_PARTITION_INFO* r = zov_alloc_partition();
        r->head = s->head;
        r->start = s->start;
        r->length = s->length;
        r->end = s->end;
        r->file_system = r->orig_file_system = s->file_system;
        r->source = s;
        // Partitions that are not backed up still go on the list, since the table is written from
        // it; the copy loop below passes over them.
        r->selected = zov_partition_is_backup(s);
        ASSERT_EQ(zov_part_add(restore, r), 0);
    }

    // One write session covers the table and the copies. The copies go to partitions of the
    // restore disk, as dest itself was opened blank and has none.
    ASSERT_EQ(restore->ops->open(restore, ZOV_OPEN_WRITE), 0);
    ASSERT_EQ(zov_table_write(restore), 0);
    ASSERT_EQ(source->ops->open(source, ZOV_OPEN_READ), 0);
    for (auto* r = zov_disk_next_partition(restore, nullptr); r; r = zov_disk_next_partition(restore, r)) {
        if (!r->selected)
            continue;
        volatile uint32_t errors = 0, stop = 0;
        ZOV_COPY_JOB job;
        job.errors = &errors;
        job.stop = &stop;
        job.source = r->source;
        job.dest = r;
        EXPECT_EQ(r->source->file_system->ops->copy_used_runs(&job), 0);
        EXPECT_EQ(errors, 0u);
    }
    source->ops->close(source);
    restore->ops->close(restore);

    EXPECT_EQ(PartLines(dst_img), PartLines(src_img));
    for (const auto& p : parts) {
        // The extended partition has no file system of its own to check.
        if (p.fs == Fs::None)
            continue;
        std::string fsimg = dir.File("check.img"), out;
        ASSERT_TRUE(Extract(dst_img, p.start, p.sectors, fsimg));
        EXPECT_TRUE(CheckFs(fsimg, p.fs, &out)) << out;
        for (const auto& f : p.files) {
            std::string got;
            ASSERT_TRUE(ReadFsFile(fsimg, p.fs, f.path, got)) << f.path;
            EXPECT_TRUE(got == f.content) << f.path << " differs";
        }
    }
    // restore points into both other disks, so it goes first.
    zov_destroy_all_disks(restore);
    zov_destroy_all_disks(source);
    zov_destroy_all_disks(dest);
}

}  // namespace
