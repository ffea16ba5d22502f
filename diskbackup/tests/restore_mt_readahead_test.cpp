// A restore reads the image ahead of the copy on a thread of its own, and the pieces reach the
// destination in their places.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

#include <thread>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

// Counts the image reads made on the thread that runs the job and on any other. The job reads the
// file system's allocation map before the copy (the check of the stored runs): those reads, made
// before the first read on another thread, are counted apart.
const ZOV_PART_OPERATIONS* g_image_ops = nullptr;
std::thread::id g_job_thread;
std::atomic<int> g_on_job{0}, g_elsewhere{0}, g_before_copy{0};
int64_t CountingRead(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, void* buffer) {
    const bool job = std::this_thread::get_id() == g_job_thread;
    ++(!job ? g_elsewhere : g_elsewhere.load() == 0 ? g_before_copy : g_on_job);
    return g_image_ops->read_sectors(p, sector, count, buffer);
}
ZOV_PART_OPERATIONS g_counting_ops{};

TEST(ImageReadAhead, ImageIsReadOnAThreadOfItsOwnAndRestoredInPlace) {
    SmallPools(8, 2);
    TempDir dir;
    std::string src_image = dir.File("src.img"), dest_image = dir.File("dest.img"), error;
    Part fat(2048, 131072, "c", false, Fs::Fat32);
    fat.files = SampleFiles(6, 150000, 17);
    ASSERT_TRUE(MakeDisk(src_image, 2048 + 131072 + 2048, false, {fat}, error)) << error;
    const uint64_t dest_start = 6144;  // another start: the boot sector is repaired on the way
    ASSERT_TRUE(
        MakeDisk(dest_image, dest_start + 131072 + 2048, false, {Part(dest_start, 131072, "c")}, error))
        << error;
    const std::string folder = dir.File("set");
    Gui gui;
    ASSERT_EQ(BackUp(src_image, folder, "disk"), 0) << gui.Shown();
    std::vector<SNAP_DATA*> snaps = Load(folder, "disk");
    ASSERT_FALSE(snaps.empty());
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(dd, nullptr);
    BACKUP_PARTITION_INFO* image_part =
        zov_disk_next_partition(libzovimg_get_model_disks(snaps.back()), nullptr);
    g_image_ops = image_part->ops;
    g_counting_ops = *image_part->ops;
    g_counting_ops.read_sectors = CountingRead;
    image_part->ops = &g_counting_ops;
    g_job_thread = std::this_thread::get_id();
    RESTORE_PARAM param;
    param.folder = W(folder);
    param.base_name = u"disk";
    param.psnap = snaps.back();
    param.image_part = image_part;
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    EXPECT_EQ(ZovRestorationThread(&param), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    image_part->ops = g_image_ops;
    zov_destroy_all_disks(dd);
    Unload();

    EXPECT_GT(g_elsewhere.load(), 0);
    EXPECT_EQ(g_on_job.load(), 0);
    ExpectFiles(dest_image, {fat}, {{dest_start, 131072}}, dir);
}

}  // namespace
