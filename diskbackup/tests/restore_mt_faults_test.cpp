// How a sector copy from an image ends when it is cancelled or a read fails: a cancelled partition
// keeps a zero first sector (no system takes it for a file system), Ignore goes on and leaves a
// warning, Retry reads again, and any other answer (a preset OK included) aborts with an error. The
// image is read ahead on a thread of its own while the copy writes, so these run under the thread checker.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

std::atomic<int> g_updates{0};
// The counter's first value is 1, so the default of -1 never matches and the job runs to its end.
std::atomic<int> g_stop_after{-1};
THREAD_GUI_DATA* g_gui = nullptr;
void (*g_real_update)(THREAD_GUI_DATA*, INT) = nullptr;

// Stands in for the progress callback. The equality test raises the stop flag on exactly one
// report, the one whose number is g_stop_after, and each report still goes on to the real
// callback.
void CountingUpdate(THREAD_GUI_DATA* data, INT amount) {
    if (++g_updates == g_stop_after && g_gui)
        g_gui->stop = 1;
    g_real_update(data, amount);
}

// Reads of one sector range fail `failures` times, through the image partition's own operations.
const ZOV_PART_OPERATIONS* g_image_ops = nullptr;
std::atomic<int> g_failures{0};
constexpr uint64_t kBadSector = 2048;
// Fails a read only when its half-open range covers kBadSector and failures remain. Sector 2000
// with count 128 ends before 2128 and fails; sector 1920 with count 128 ends before 2048 and goes
// through to the real read.
int64_t FailingRead(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, void* buffer) {
    if (sector <= kBadSector && kBadSector < sector + count && g_failures > 0) {
        --g_failures;
        return -1;
    }
    return g_image_ops->read_sectors(p, sector, count, buffer);
}
// Static because the partition points at this table for as long as the job runs.
ZOV_PART_OPERATIONS g_failing_ops{};

std::atomic<DWORD> g_answer{ZOV_ANSWER_OK};
DWORD Answering(THREAD_GUI_DATA* g, INT kind, DWORD options, const WCHAR* f, platform::win32::FormatArgs a) {
    bt::CaptureDialog(g, kind, options, f, a);
    // Only the abort/retry/ignore question gets the case's answer; other dialogs are answered OK,
    // so they can't alter the outcome under test.
    return options == ZOV_OPTIONS_ABORTRETRYIGNORE ? g_answer.load() : ZOV_ANSWER_OK;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        SmallPools(8, 4);
        src = FourFileSystems(dir, false, 200000);
        std::string error;
        ASSERT_TRUE(Make(src, error)) << error;
        folder = dir.File("set");
        ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
        snaps = Load(folder, "disk");
        ASSERT_FALSE(snaps.empty());
        image_disk = libzovimg_get_model_disks(snaps.back());
        // Passing null yields the first partition, so the nested call lands on the second, which
        // is the FAT32 one in FourFileSystems.
        fat32 = zov_disk_next_partition(image_disk, zov_disk_next_partition(image_disk, nullptr));
        dest_image = dir.File("dest.img");
        // Starts at sector 4096 while the source partition starts at 2048 + 65536 = 67584, so a
        // boot sector copied unchanged would carry the wrong offset.
        std::vector<Part> parts{Part(4096, src.parts[1].sectors, "c")};
        ASSERT_TRUE(MakeDisk(dest_image, src.parts[1].sectors + 8192, false, parts, error)) << error;
        // A recognisable old first sector, to see whether it was overwritten.
        std::string disk = ReadFile(dest_image);
        std::memset(disk.data() + 4096 * 512, 0xA5, 512);
        WriteFile(dest_image, disk);
        dest = zov_open_disk_model(W(dest_image).c_str(), 1);
        ASSERT_NE(dest, nullptr);
        g_gui = &gui.data;
        g_real_update = gui.data.ops->sub_progress_update;
        gui.data.ops->sub_progress_update = CountingUpdate;
        gui.data.ops->throw_dlg = Answering;
    }
    // Also runs when an assertion in SetUp stopped it early, hence the null checks. The partition
    // gets its own operations back before Unload drops the image it came from, and the globals are
    // reset because they outlive the fixture.
    void TearDown() override {
        if (g_real_update)
            gui.data.ops->sub_progress_update = g_real_update;
        gui.data.ops->throw_dlg = bt::CaptureDialog;
        g_stop_after = -1;
        g_updates = 0;
        g_failures = 0;
        if (fat32 && g_image_ops)
            fat32->ops = g_image_ops;
        if (dest)
            zov_destroy_all_disks(dest);
        Unload();
    }
    // The thread function is expected to return 1 even for cancelled and aborted jobs, so the
    // outcome is read from the error count and the messages. InfoText takes the messages off the
    // queue, so they are kept in `info`.
    int RunJob() {
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"disk";
        p.psnap = snaps.back();
        p.image_part = fat32;
        p.dest_part = zov_disk_next_partition(dest, nullptr);
        EXPECT_EQ(ZovRestorationThread(&p), 1);
        info = InfoText(gui.data);
        return gui.data.errorCount.load();
    }
    std::string FirstSector() { return ReadFile(dest_image).substr(4096 * 512, 512); }
    // Call after SetUp and before RunJob. The real table is saved first because FailingRead
    // forwards to it; the copy differs only in its read function.
    void InjectReadFailures(int n) {
        g_image_ops = fat32->ops;
        g_failing_ops = *fat32->ops;
        g_failing_ops.read_sectors = FailingRead;
        fat32->ops = &g_failing_ops;
        g_failures = n;
    }

    TempDir dir;
    Gui gui;
    Source src;
    std::string folder, info, dest_image;
    std::vector<SNAP_DATA*> snaps;
    _DISK_INFOMATION* image_disk = nullptr;
    _DISK_INFOMATION* dest = nullptr;
    BACKUP_PARTITION_INFO* fat32 = nullptr;
};

TEST_F(Faults, CancelledCopyLeavesTheFirstSectorZero) {
    g_stop_after = 5;
    EXPECT_EQ(RunJob(), 0) << gui.Shown();
    EXPECT_NE(info.find("Canceled"), std::string::npos) << info;
    // SetUp filled this sector with 0xA5, so zeros prove the job cleared it and never wrote the
    // final boot sector.
    EXPECT_TRUE(FirstSector() == std::string(512, '\0'));
}

TEST_F(Faults, CompletedCopyWritesTheRepairedBootSectorLast) {
    EXPECT_EQ(RunJob(), 0) << gui.Shown();
    std::string boot = FirstSector();
    // Offset 0x1C of a FAT boot sector holds the count of sectors before the partition, which must
    // now be the destination's 4096.
    uint32_t hidden = 0;
    std::memcpy(&hidden, boot.data() + 0x1C, 4);
    EXPECT_EQ(hidden, 4096u);
    EXPECT_EQ(uint8_t(boot[510]), 0x55);
    ExpectFiles(dest_image, {src.parts[1]}, {{4096, src.parts[1].sectors}}, dir);
}

struct ReadErrorCase {
    const char* name;
    DWORD answer;
    // With 2 and Retry, two reads covering the bad sector fail and the third reaches the image.
    int failures;
    int errors;   // counted afterwards
    bool warned;  // a warning names the skipped sectors
    // False means the files are not checked, not that they must be damaged.
    bool files_intact;
};

class ReadErrors : public Faults, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrors, AnswerDecides) {
    const ReadErrorCase& c = GetParam();
    g_answer = c.answer;
    InjectReadFailures(c.failures);
    EXPECT_EQ(RunJob(), c.errors) << gui.Shown();
    std::string shown = gui.Shown();
    EXPECT_NE(shown.find("Reading disk failed, Retry?"), std::string::npos) << shown;
    // Compares both ways: the warning must appear for Ignore and must be absent for the other
    // answers.
    EXPECT_EQ(shown.find("were skipped") != std::string::npos, c.warned) << shown;
    if (c.errors) {
        EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
    }
    if (c.files_intact) {
        ExpectFiles(dest_image, {src.parts[1]}, {{4096, src.parts[1].sectors}}, dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadErrors,
                         ::testing::Values(ReadErrorCase{"Retry", ZOV_ANSWER_RETRY, 2, 0, false, true},
                                           ReadErrorCase{"Ignore", ZOV_ANSWER_IGNORE, 1, 0, true, false},
                                           ReadErrorCase{"Abort", ZOV_ANSWER_CANCEL, 1, 1, false, false},
                                           ReadErrorCase{"PresetOk", ZOV_ANSWER_OK, 1, 1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
