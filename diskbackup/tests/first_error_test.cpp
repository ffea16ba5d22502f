// The first-error texts users and support read, word for word: "<source>(<line>)-<function>." and the
// message, with the source and function names of the steps that failed: a partition that cannot be
// read, a volume that cannot be written, and a unit that cannot be inflated.
#include "backup_fixture.h"
#include "zovbak/restore.h"

#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

// A disk with one partition of random sectors (a kind nobody reads: every sector is stored).
struct Disk {
    TempDir dir;
    std::string image = dir.File("d.img"), folder = dir.File("out");
    explicit Disk(uint64_t sectors) {
        std::string error;
        EXPECT_TRUE(MakeDisk(image, 2048 + sectors + 2048, false, {Part(2048, sectors, "83")}, error))
            << error;
        ::mkdir(folder.c_str(), 0755);
        std::mt19937 rng(9);
        std::string data(sectors * 512, 0);
        for (auto& c : data) c = char(rng());
        int fd = ::open(image.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 2048 * 512), ssize_t(data.size()));
        ::close(fd);
    }
};

std::vector<std::string> ErrorsShown() {
    std::lock_guard<std::mutex> lock(g_dialogs_lock);
    std::vector<std::string> out;
    for (size_t i = 0; i < g_dialogs.size(); ++i)
        if (g_kinds[i] == ZOV_DLG_ERROR)
            out.push_back(platform::win32::ToUtf8(g_dialogs[i]));
    return out;
}

void ExpectFirst(const std::string& pattern) {
    auto shown = ErrorsShown();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::regex_match(shown[0], std::regex(pattern))) << shown[0];
}

class FirstError : public ::testing::Test {
protected:
    void SetUp() override { SmallPools(8, 2); }
    int Backup(Disk& disk, const zovbak::testing::PartitionFaults* faults = nullptr) {
        DISK_BACKUP_PARAM p = Param(disk.folder, "img");
        p.compression = 0;
        return BackupImage(p, disk.image, faults);
    }
    Gui gui;
};

TEST_F(FirstError, AFailedPartitionReadNamesTheFillingStep) {
    Disk disk(4096);
    zovbak::testing::PartitionFaults faults;
    faults.fail_read_at = 1000;
    ASSERT_EQ(Backup(disk, &faults), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 1);
    ExpectFirst(R"(\.\\backup\.cpp\(\d+\)-read_handle_func\.read partition failed!)");
}

TEST_F(FirstError, AFailedVolumeWriteNamesTheUnitWritingStep) {
    Disk disk(20480);
    // The volume cannot grow past 4 MiB: the process's file size limit stands for a full disk.
    int rc;
    {
        FileSizeLimit limit(4 << 20);
        rc = Backup(disk);
    }
    ASSERT_EQ(rc, 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    ExpectFirst(R"(\.\\backup\.cpp\(\d+\)-write_handle_func\.write image file failed!)");
}

// The disk library shares the holder's triple: a probe of the NTFS used count made before the
// partition was opened must not show a box and use up the first-error slot.
TEST_F(FirstError, AnNtfsBackupShowsNoBoxAndAWriteFailureIsTheOneShown) {
    TempDir dir;
    std::string image = dir.File("ntfs.img"), folder = dir.File("out"), error;
    Part ntfs(2048, 40960, "7", false, Fs::Ntfs);
    ntfs.files = SampleFiles(3, 3000000, 5);  // incompressible: the volume passes the file size limit
    ASSERT_TRUE(MakeDisk(image, 2048 + 40960 + 2048, false, {ntfs}, error)) << error;
    ::mkdir(folder.c_str(), 0755);
    libzovdisk_set_thread_gui(&gui.data, gui.buffer, &gui.flag);
    DISK_BACKUP_PARAM good = Param(folder, "ok");
    ASSERT_EQ(BackupImage(good, image), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_TRUE(ErrorsShown().empty()) << gui.Shown();

    DISK_BACKUP_PARAM bad = Param(folder, "bad");
    bad.compression = 0;
    int rc;
    {
        FileSizeLimit limit(4 << 20);
        rc = BackupImage(bad, image);
    }
    libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
    ASSERT_EQ(rc, 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    ExpectFirst(R"(\.\\backup\.cpp\(\d+\)-write_handle_func\.write image file failed!)");
}

TEST_F(FirstError, ACorruptUnitNamesTheUnitLoadingStepOfTheImageLibrary) {
    Disk disk(2048);
    ASSERT_EQ(Backup(disk), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    std::string vol = disk.folder + "/img0.zir";
    std::string data = ReadFile(vol);
    size_t at = data.find("HOLE");
    at = data.find("HOLE", at + 1);  // the second unit
    ASSERT_NE(at, std::string::npos);
    data[at + 100] = char(data[at + 100] ^ 0x5A);
    WriteFile(vol, data);
    // The holder hands the image library the same three as the engine.
    libzovimg_set_thread_gui(&gui.data, gui.buffer, &gui.flag);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(disk.folder).c_str(), u"img", 0), 0);
    RESTORE_PARAM p;
    p.folder = W(disk.folder);
    p.base_name = u"img";
    p.psnap = s->snaps[0].get();
    {
        std::lock_guard<std::mutex> lock(g_dialogs_lock);
        g_dialogs.clear();
        g_kinds.clear();
    }
    EXPECT_EQ(ZovValidationThread(&p), 1);
    libzovimg_unload_image(s);
    libzovimg_set_thread_gui(nullptr, nullptr, nullptr);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    const std::string detail =
        R"(inflate error or data corrupt\. len: 131072, error: -?\d+, pLoc->vol: 0 unit_num: 1 )"
        R"(pLoc->loc_count: \d+ compress_unit_len: \d+ file_left: \d+)";
    auto shown = ErrorsShown();
    ASSERT_GE(shown.size(), 2u);
    // The question after the last attempt, then the one first-error report of the failed unit.
    EXPECT_TRUE(std::regex_match(
        shown[0], std::regex(R"(\.\.\\driver_code\\image\.cpp\(\d+\)-load_cache_unit: )" + detail)))
        << shown[0];
    EXPECT_TRUE(std::regex_match(
        shown[1], std::regex(R"(\.\.\\driver_code\\image\.cpp\(\d+\)-load_cache_unit\.)" + detail)))
        << shown[1];
    EXPECT_EQ(shown.size(), 2u) << gui.Shown();
}

}  // namespace
