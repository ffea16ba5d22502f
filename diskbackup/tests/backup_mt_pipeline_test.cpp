// The pipeline's threads: the same volumes from one thread and from four compressors, a cancel from
// another thread, and a second job refused while one runs.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <future>
#include <thread>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

// FAT32 with files plus zeros and random data: units of every kind of content.
std::string MakeImage(TempDir& dir) {
    std::string image = dir.File("disk.img"), error;
    Part fat(2048, 131072, "c", false, Fs::Fat32);
    fat.files = SampleFiles(20, 200000, 3);
    fat.files.push_back({"/zero.bin", std::string(300000, '\0')});
    EXPECT_TRUE(MakeDisk(image, 2048 + 131072 + 2048, false, {fat}, error)) << error;
    return image;
}

void Backup(const std::string& image, const std::string& folder, Gui& gui) {
    ::mkdir(folder.c_str(), 0755);
    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    DISK_BACKUP_PARAM p = Param(folder, "img");
    ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
    zov_destroy_all_disks(d);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
}

TEST(Pipeline, SingleThreadAndFourCompressorsWriteTheSameBytes) {
    TempDir dir;
    std::string image = MakeImage(dir);
    zovbak::TestHooks().now = [] { return int64_t(1700000000); };
    Gui gui;
    SmallPools(4, 4);  // few packages: the reader waits for the writer again and again
    Backup(image, dir.File("threads"), gui);
    WriteFile(ZovProgramFolder() + "Settings.ini", "[Adjustment]\nBackupBySingleThread=1\n");
    Backup(image, dir.File("single"), gui);
    ::unlink((ZovProgramFolder() + "Settings.ini").c_str());
    zovbak::TestHooks().now = nullptr;
    std::string a = ReadFile(dir.File("threads/img0.zir")), b = ReadFile(dir.File("single/img0.zir"));
    ASSERT_GT(a.size(), 100000u);
    EXPECT_TRUE(a == b);
}

// The base read three ways: the read-ahead thread (image on another disk), the cache swept by the
// reader (image on the same disk; four packages make it refill again and again), and no read-ahead.
TEST(Pipeline, IncrementalThroughEitherReadAheadModeOrNoneWritesTheSameBytes) {
    TempDir dir;
    std::string image = MakeImage(dir);
    zovbak::TestHooks().now = [] { return int64_t(1700000000); };
    Gui gui;
    SmallPools(4, 4);
    Backup(image, dir.File("threaded"), gui);
    for (const char* sub : {"cache", "none"}) {
        ::mkdir(dir.File(sub).c_str(), 0755);
        WriteFile(dir.File(sub) + "/img0.zir", ReadFile(dir.File("threaded/img0.zir")));
    }
    // Change a stretch of the partition in the middle of the used data.
    std::string junk(700 * 512, 'J');
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t((2048 + 9000) * 512)), ssize_t(junk.size()));
    ::close(fd);
    struct Way {
        const char* sub;
        int mode;
        const char* settings;
    };
    for (Way way :
         {Way{"threaded", 1, ""}, Way{"cache", 2, ""}, Way{"none", 0, "[Adjustment]\nSpeedImageRead=0\n"}}) {
        SCOPED_TRACE(way.sub);
        zovbak::TestHooks().readahead_mode = way.mode;
        WriteFile(ZovProgramFolder() + "Settings.ini", way.settings);
        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.File(way.sub)).c_str(), u"img", 0), 0);
        _DISK_INFOMATION* d = OpenModel(image);
        DISK_BACKUP_PARAM p = Param(dir.File(way.sub), "img", ZOV_BACKUP_INCREMENTAL);
        ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
        zov_destroy_all_disks(d);
        libzovimg_unload_image(s);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        if (way.mode) {
            EXPECT_EQ(zovbak::TestHooks().readahead_used.load(), way.mode);
        }
        EXPECT_EQ(gui.data.subPercent, 100);
    }
    zovbak::TestHooks().readahead_mode = 0;
    ::unlink((ZovProgramFolder() + "Settings.ini").c_str());
    zovbak::TestHooks().now = nullptr;
    std::string a = ReadFile(dir.File("threaded/img1.zir"));
    ASSERT_GT(a.size(), 2000u);
    EXPECT_TRUE(a == ReadFile(dir.File("cache/img1.zir")));
    EXPECT_TRUE(a == ReadFile(dir.File("none/img1.zir")));
    auto snaps = ListSet(dir.File("cache"), "img");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_GE(snaps[1].parts[0].stored_sectors, 1u);
    EXPECT_LE(snaps[1].parts[0].stored_sectors, 700u);
}

// Slot 2 is called only while units are filled: the first call parks the job there until the test
// has asked it to stop from its own thread.
std::promise<void> g_filling;
std::shared_future<void> g_go;
std::atomic<int> g_parked{0};
void (*g_original_sub)(THREAD_GUI_DATA*, INT) = nullptr;
void ParkingSubProgress(THREAD_GUI_DATA* data, INT amount) {
    if (g_parked.exchange(1) == 0) {
        g_filling.set_value();
        g_go.wait();
    }
    g_original_sub(data, amount);
}

TEST(Pipeline, CancelFromAnotherThreadEndsTheJobAndASecondJobIsRefused) {
    TempDir dir;
    std::string image = MakeImage(dir), folder = dir.File("out");
    ::mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/img0.zir", "an earlier set");
    Gui gui;
    SmallPools(4, 4);
    std::promise<void> go;
    g_go = go.get_future().share();
    g_original_sub = gui.data.ops->sub_progress_update;
    gui.data.ops->sub_progress_update = ParkingSubProgress;
    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    DISK_BACKUP_PARAM p = Param(folder, "img");
    ASSERT_EQ(ZovStartBackup(&p, d), 1);
    g_filling.get_future().wait();
    EXPECT_EQ(ZovBakJobRunning(), 1);
    DISK_BACKUP_PARAM other = Param(folder, "other");
    EXPECT_EQ(ZovStartBackup(&other, d), 0);  // one job at a time
    EXPECT_EQ(ZovBackupThread(&other, d, nullptr), 0);
    std::thread canceller([&] { gui.data.stop = 1; });
    canceller.join();
    go.set_value();
    gui.data.hThread.Wait();
    gui.data.ops->sub_progress_update = g_original_sub;
    EXPECT_EQ(ZovBakJobRunning(), 0);
    zov_destroy_all_disks(d);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(Volumes(folder), std::vector<std::string>{"img0.zir"});  // only the earlier set's file
    EXPECT_EQ(ReadFile(folder + "/img0.zir"), "an earlier set");
}

}  // namespace
