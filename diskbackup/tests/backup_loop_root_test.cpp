// A backup of a real block device: a loop device over a disk image whose partitions the kernel
// shows, each claimed for the read in place of a shadow copy.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"

#include <sys/stat.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

TEST(LoopDevice, FullBackupOfABlockDeviceReadsBack) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root for loop devices";
    SmallPools(8, 4);
    TempDir dir;
    std::string image = dir.File("disk.img"), folder = dir.File("out"), error;
    std::vector<Part> parts = {Part(2048, 131072, "c", false, Fs::Fat32),
                               Part(2048 + 131072, 98304, "7", false, Fs::Ntfs)};
    for (size_t i = 0; i < parts.size(); ++i) parts[i].files = SampleFiles(5, 90000, uint32_t(40 + i));
    ASSERT_TRUE(MakeDisk(image, 2048 + 229376 + 2048, false, parts, error)) << error;
    ::mkdir(folder.c_str(), 0755);
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    _DISK_INFOMATION* d = OpenModel(loop.device());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops->reload_table(d), 0);  // this kernel parses no table by itself
    for (auto* part = zov_disk_next_partition(d, nullptr); part; part = zov_disk_next_partition(d, part))
        EXPECT_NE(part->device_name[0], 0) << "the kernel shows every partition";
    Gui gui;
    DISK_BACKUP_PARAM p = Param(folder, "loop");
    p.no_shadow_copy = 0;  // each partition is claimed for the read
    ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
    zov_destroy_all_disks(d);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    auto snaps = ListSet(folder, "loop");
    ASSERT_EQ(snaps.size(), 1u);
    ASSERT_EQ(snaps[0].parts.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string out = dir.File("p.img"), check;
        ASSERT_TRUE(ExtractPart(folder, "loop", 0, snaps[0].parts[i].signature, out));
        EXPECT_TRUE(CheckFs(out, parts[i].fs, &check)) << check;
        for (const File& f : parts[i].files) {
            std::string content;
            ASSERT_TRUE(ReadFsFile(out, parts[i].fs, f.path, content)) << f.path;
            EXPECT_TRUE(content == f.content) << f.path;
        }
    }
}

}  // namespace
