// Volume split, failure and cancel paths, refusals and the first volume number, on disk image files.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto& c : s) c = char(rng());
    return s;
}

// A disk with one partition of a kind the engine does not know, filled with random bytes (every
// sector is stored, so the extraction must equal the partition byte for byte).
struct RawDisk {
    // The order of these members matters: image and folder are built from dir, which must exist
    // first.
    TempDir dir;
    std::string image = dir.File("raw.img"), folder = dir.File("out"), content;
    // The default of 8192 sectors is 4 MiB, or 32 units of 256 sectors, the unit size that the
    // fault positions below are reckoned in.
    uint64_t start = 2048, sectors;
    explicit RawDisk(uint64_t n = 8192, uint32_t seed = 5) : sectors(n) {
        std::string error;
        EXPECT_TRUE(MakeDisk(image, start + sectors + 2048, false, {Part(start, sectors, "83")}, error))
            << error;
        ::mkdir(folder.c_str(), 0755);
        content = Bytes(sectors * 512, seed);
        int fd = ::open(image.c_str(), O_WRONLY);
        // The content goes in after the partition table is made, at byte 2048 * 512 = 1 MiB, so
        // the table in front of the partition stays as it is.
        EXPECT_EQ(::pwrite(fd, content.data(), content.size(), off_t(start * 512)), ssize_t(content.size()));
        ::close(fd);
    }
    // Looks for the snapshot that starts at first_vol and has exactly one partition, extracts it
    // and compares every byte. `why` is passed to the extraction alone, so a missing snapshot or a
    // difference in content returns false without a reason.
    bool ReadsBack(uint32_t first_vol, std::string* why = nullptr) {
        auto snaps = ListSet(folder, "raw");
        for (auto& s : snaps)
            if (s.first_vol == first_vol && s.parts.size() == 1) {
                std::string out = dir.File("x.img");
                if (!ExtractPart(folder, "raw", first_vol, s.parts[0].signature, out, why))
                    return false;
                return ReadFile(out) == content;
            }
        return false;
    }
};

struct Tail {
    uint32_t total_vol, last;
};
// The tailer is the last 601 bytes of a volume, so the file must be at least that long. The
// offsets below count from the start of the tailer.
Tail TailOf(const std::string& path) {
    std::string b = ReadFile(path);
    const uint8_t* t = reinterpret_cast<const uint8_t*>(b.data()) + b.size() - 601;
    return {zir::Get32(t + 528), zir::Get32(t + 556)};
}

class Engine : public ::testing::Test {
protected:
    // The hooks outlive a single test. The reopen test leaves its hook set and relies on this
    // reset before the next test runs.
    void SetUp() override {
        SmallPools(8, 4);
        zovbak::TestHooks().fail_reopen_first = 0;
    }
    // With faults, the disk's first partition reads through the fault-injecting table.
    int Backup(DISK_BACKUP_PARAM& p, const std::string& image,
               const zovbak::testing::PartitionFaults* faults = nullptr) {
        return BackupImage(p, image, faults);
    }
    // GoogleTest builds a new fixture for each test, so a test starts with its own Gui.
    Gui gui;
};

TEST_F(Engine, SplitVolumesStayWithinTheLimitAndReadBackWhole) {
    // Compression is turned off below, so the stored data is about as large as the partition and
    // has to be split.
    RawDisk disk(3 * 20480);  // 30 MiB of random data
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    p.volume_limit = ZOV_MIN_VOLUME_LIMIT;
    p.compression = 0;
    p.comment = u"split";
    ASSERT_EQ(Backup(p, disk.image), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    auto names = Volumes(disk.folder);
    // Three volumes are the least that include a middle one, which is neither the first nor the
    // last.
    ASSERT_GE(names.size(), 3u);
    for (size_t i = 0; i < names.size(); ++i) {
        // The path is built from the volume number, so the check does not depend on the order in
        // which the folder is listed.
        std::string path = disk.folder + "/raw" + std::to_string(i) + ".zir";
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_LT(uint64_t(st.st_size), ZOV_MIN_VOLUME_LIMIT) << path;
        Tail t = TailOf(path);
        bool last = i + 1 == names.size();
        EXPECT_EQ(t.last, last ? 1u : 0u);
        // Only the last volume carries the total. For four volumes the tailers read 0, 0, 0 and 4.
        EXPECT_EQ(t.total_vol, last ? uint32_t(names.size()) : 0u);
    }
    auto snaps = ListSet(disk.folder, "raw");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].total_vol, names.size());
    EXPECT_EQ(snaps[0].parts[0].first_unit_vol, 0u);
    // The partition's data begins in volume 0 and ends in the last volume, so reading it back has
    // to cross every volume boundary.
    EXPECT_EQ(snaps[0].parts[0].last_unit_vol, names.size() - 1);
    std::string why;
    EXPECT_TRUE(disk.ReadsBack(0, &why)) << why;
}

TEST_F(Engine, OneVolumeWithoutCommentIsMarkedLastAndComplete) {
    RawDisk disk;
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    ASSERT_EQ(Backup(p, disk.image), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    std::string v = ReadFile(disk.folder + "/raw0.zir");
    const uint8_t* h = reinterpret_cast<const uint8_t*>(v.data());
    EXPECT_EQ(zir::Get64(h + 82), 0u);  // no comment
    EXPECT_EQ(zir::Get32(h + 90), 0u);
    EXPECT_EQ(zir::Get32(h + 94), 1u);
    EXPECT_EQ(TailOf(disk.folder + "/raw0.zir").last, 1u);
    EXPECT_TRUE(disk.ReadsBack(0));
}

TEST_F(Engine, FailedReadOrWriteShowsTheFirstErrorOnceAndLeavesNoVolume) {
    // A read that fails in unit 3, and a volume file that cannot grow past 4 MiB (the process's file
    // size limit stands for a full file system).
    struct Case {
        const char* name;
        int64_t fail_read_at;
        rlim_t file_limit;
    } cases[] = {
        {"read", 3 * 256, RLIM_INFINITY},
        {"write", -1, 4 << 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawDisk disk(3 * 20480);
        // This file already holds number 0, so the new set has to start after it, and the cleanup
        // after the failure must leave it alone.
        WriteFile(disk.folder + "/raw0.zir", "an earlier set's volume");
        DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
        p.volume_limit = ZOV_MIN_VOLUME_LIMIT;
        p.compression = 0;
        zovbak::testing::PartitionFaults faults;
        // In the write case this is -1, which keeps the fault table in place but passes every read
        // through.
        faults.fail_read_at = c.fail_read_at;
        // Both cases share one Gui. Dialogs recorded in the first case would otherwise still be
        // there when the second case checks for a single error.
        gui.flag = 0;
        {
            std::lock_guard<std::mutex> l(g_dialogs_lock);
            g_dialogs.clear();
            g_kinds.clear();
        }
        int rc;
        {
            // The limit applies to the whole process, so it is kept to this block and is gone
            // before the results are read.
            FileSizeLimit limit(c.file_limit);
            rc = Backup(p, disk.image, &faults);
        }
        ASSERT_EQ(rc, 1);
        EXPECT_GE(gui.data.errorCount.load(), 1);
        // Several steps may raise errorCount after the first failure, but the user must see one
        // error dialog.
        EXPECT_EQ(gui.Errors(), 1u) << gui.Shown();
        EXPECT_EQ(Volumes(disk.folder), std::vector<std::string>{"raw0.zir"});  // only the earlier one
        EXPECT_EQ(ReadFile(disk.folder + "/raw0.zir"), "an earlier set's volume");
    }
}

TEST_F(Engine, CancelEndsTheJobWithNoVolumeLeft) {
    RawDisk disk(3 * 20480);
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    p.volume_limit = ZOV_MIN_VOLUME_LIMIT;
    zovbak::testing::PartitionFaults faults;
    // Sector 12800 lies in unit 50 of 240, so the stop comes while the job is well under way. The
    // read that triggers it succeeds, which keeps the cancel apart from a read error.
    faults.stop_at = 50 * 256;
    faults.stop_record = &gui.data;
    ASSERT_EQ(Backup(p, disk.image, &faults), 1);
    EXPECT_EQ(gui.data.stop.load(), 1);
    // A cancel is not an error: the volumes are removed, but nothing is counted.
    EXPECT_EQ(gui.data.errorCount.load(), 0);
    EXPECT_TRUE(Volumes(disk.folder).empty());
}

TEST_F(Engine, FailedReopenOfTheFirstVolumeFailsTheBackup) {
    RawDisk disk;
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    zovbak::TestHooks().fail_reopen_first = 1;
    // The thread function returns 1 for a failed job as well, so the outcome has to be read from
    // errorCount.
    ASSERT_EQ(Backup(p, disk.image), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 1);
    // The data was already written when the reopen failed, yet a first volume that was not
    // completed makes the set useless, so everything must go.
    EXPECT_TRUE(Volumes(disk.folder).empty());
}

// Each case changes one value of an otherwise good parameter block. The second uses the largest
// limit that is still refused; the split test shows that one byte more is accepted.
TEST_F(Engine, BadParametersAreRefusedBeforeAnyVolume) {
    RawDisk disk;
    struct Case {
        const char* name;
        std::function<void(DISK_BACKUP_PARAM&)> change;
    } cases[] = {
        {"zero limit", [](DISK_BACKUP_PARAM& p) { p.volume_limit = 0; }},
        {"small limit", [](DISK_BACKUP_PARAM& p) { p.volume_limit = ZOV_MIN_VOLUME_LIMIT - 1; }},
        {"long name", [](DISK_BACKUP_PARAM& p) { p.base_name = std::u16string(700, u'a'); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
        c.change(p);
        ASSERT_EQ(Backup(p, disk.image), 1);
        EXPECT_GE(gui.data.errorCount.load(), 1);
        EXPECT_TRUE(Volumes(disk.folder).empty());
    }
    // Return value 0 is kept for a call without parameters, where there is no job to report on.
    EXPECT_EQ(ZovBackupThread(nullptr, nullptr, nullptr), 0);
}

TEST_F(Engine, AVolumeNameTakenMeanwhileIsNeverReplaced) {
    RawDisk disk;
    // The folder scan passes over directories, so the first number is 0, and 0 is already taken
    // when the volume is created: the backup fails instead of replacing it.
    ASSERT_EQ(::mkdir((disk.folder + "/raw0.zir").c_str(), 0755), 0);
    // The file inside shows afterwards that the directory itself was neither removed nor replaced.
    WriteFile(disk.folder + "/raw0.zir/inside", "kept");
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    ASSERT_EQ(Backup(p, disk.image), 1);
    // The backup writes the number it chose back into the parameter block, which shows that the
    // scan did arrive at 0.
    EXPECT_EQ(p.first_volume, 0);
    EXPECT_EQ(gui.data.errorCount.load(), 1);
    EXPECT_EQ(ReadFile(disk.folder + "/raw0.zir/inside"), "kept");
}

TEST_F(Engine, FirstVolumeNumberFollowsTheHighestPresent) {
    TempDir dir;
    auto touch = [&](const std::string& n) { WriteFile(dir.File(n), "x"); };
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path()), u"img"), 0);
    // A folder given with a trailing slash must give the same answer.
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path() + "/"), u"img"), 0);
    for (const char* n : {"img0.zir", "img1.zir", "IMG2.ZIR", "img3.zir", "img.zir", "other9.zir"}) touch(n);
    // The highest number for this base name is 3, so the next is 4. Had other9.zir been counted,
    // the answer would be 10, and img.zir has no number to count.
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path()), u"img"), 4);
    touch("img7x.zir");
    // The digits after the base name count even when other characters follow them, so img7x.zir
    // takes number 7.
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path()), u"img"), 8);
    touch("img99999999999.zir");  // overflows: skipped
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path()), u"img"), 8);
    touch("img2147483647.zir");  // no number left after it
    EXPECT_EQ(zovbak::FirstVolumeNumber(W(dir.path()), u"img"), -1);
}

TEST_F(Engine, UnchangedIncrementalStoresNoSectors) {
    RawDisk disk;
    DISK_BACKUP_PARAM full = Param(disk.folder, "raw");
    ASSERT_EQ(Backup(full, disk.image), 1);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    // The full backup is loaded as the base for the incremental and stays loaded until that job
    // has ended.
    ASSERT_EQ(libzovimg_load_image2(s, W(disk.folder).c_str(), u"raw", 0), 0);
    DISK_BACKUP_PARAM inc = Param(disk.folder, "raw", ZOV_BACKUP_INCREMENTAL);
    ASSERT_EQ(Backup(inc, disk.image), 1);
    libzovimg_unload_image(s);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    auto snaps = ListSet(disk.folder, "raw");
    ASSERT_EQ(snaps.size(), 2u);
    // No runs are stored for an unchanged partition, and chain_start 0 marks it as depending on an
    // earlier snapshot.
    EXPECT_EQ(snaps[1].parts[0].runs_length, 0u);
    EXPECT_EQ(snaps[1].parts[0].chain_start, 0u);
    // The second snapshot starts at volume 1 and stores no sectors, so this content can only come
    // through the base.
    EXPECT_TRUE(disk.ReadsBack(1));
}

// The matched base cannot be opened (its image partition's method table refuses): the partition is
// stored whole and starts a chain of its own instead of naming a base it could not read.
TEST_F(Engine, ABaseThatCannotBeOpenedMakesTheIncrementalAChainStart) {
    RawDisk disk;
    DISK_BACKUP_PARAM full = Param(disk.folder, "raw");
    ASSERT_EQ(Backup(full, disk.image), 1);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(disk.folder).c_str(), u"raw", 0), 0);
    IMAGE_PART* base = libzovimg_next_partition(s->snaps[0]->FirstDisk(), nullptr);
    ASSERT_NE(base, nullptr);
    DISK_BACKUP_PARAM inc = Param(disk.folder, "raw", ZOV_BACKUP_INCREMENTAL);
    int refused = 0;
    {
        zovbak::testing::PartitionFaults faults;
        faults.fail_open = true;
        // The wrapper lives in its own block because its destructor writes to `base`, which must
        // still be loaded then. The count is copied out before the wrapper goes.
        zovbak::testing::FaultyPartition faulty(base, faults);
        ASSERT_EQ(Backup(inc, disk.image), 1);
        refused = faulty.refused_opens();
    }
    libzovimg_unload_image(s);
    // Without this check the test could pass for another reason, with the base never having been
    // tried.
    EXPECT_GE(refused, 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    auto snaps = ListSet(disk.folder, "raw");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[1].parts[0].chain_start, 1u);
    EXPECT_NE(snaps[1].parts[0].signature, snaps[0].parts[0].signature);
    // All 8192 sectors are stored, so the snapshot can be read without the full backup.
    EXPECT_EQ(snaps[1].parts[0].stored_sectors, disk.sectors);
    EXPECT_TRUE(disk.ReadsBack(1));
}

TEST_F(Engine, SettingsNoticeDoesNotHideTheFirstError) {
    RawDisk disk;
    // This setting makes the engine show a notice of its own, so a dialog is already on record
    // when the read of unit 2 fails.
    WriteFile(ZovProgramFolder() + "Settings.ini", "[Adjustment]\nBackupBySingleThread=1\n");
    DISK_BACKUP_PARAM p = Param(disk.folder, "raw");
    zovbak::testing::PartitionFaults faults;
    faults.fail_read_at = 2 * 256;
    ASSERT_EQ(Backup(p, disk.image, &faults), 1);
    ::unlink((ZovProgramFolder() + "Settings.ini").c_str());
    std::string shown = gui.Shown();
    EXPECT_NE(shown.find("BackupBySingleThread=TRUE"), std::string::npos) << shown;
    // The notice must not count as an error, nor use up the one error dialog that a job may show.
    EXPECT_EQ(gui.Errors(), 1u) << shown;
    EXPECT_EQ(gui.data.errorCount.load(), 1);
}

TEST_F(Engine, DebugModeChecksEveryUnitAndDumpsAFailedOneSafely) {
    RawDisk disk;
    const std::string dump_dir = ZovProgramFolder() + "Dump", dump = dump_dir + "/debug_compress.txt";
    WriteFile(ZovProgramFolder() + "Settings.ini", "[Adjustment]\nBackupInDebug=1\n");
    DISK_BACKUP_PARAM good = Param(disk.folder, "raw");
    ASSERT_EQ(Backup(good, disk.image), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_TRUE(disk.ReadsBack(0));  // the reader checks the recorded stream CRCs

    // A unit that does not survive its check is dumped once, never through a planted link.
    ::mkdir(dump_dir.c_str(), 0700);
    const std::string victim = disk.dir.File("victim");
    WriteFile(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), dump.c_str()), 0);
    // The hook stays on for both runs below: the first meets the link, the second finds the path
    // free.
    zovbak::TestHooks().corrupt_compression = 1;
    DISK_BACKUP_PARAM bad = Param(disk.folder, "bad");
    ASSERT_EQ(Backup(bad, disk.image), 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    // The dump path led to this file, so unchanged content proves that nothing was written through
    // the link.
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_NE(gui.Shown().find("compress_handle_func: Uncompression error"), std::string::npos)
        << gui.Shown();
    ::unlink(dump.c_str());
    // With the link gone, the same failure must now leave a real dump file.
    DISK_BACKUP_PARAM again = Param(disk.folder, "bad");
    ASSERT_EQ(Backup(again, disk.image), 1);
    // SetUp does not reset this hook, so it is cleared here for the tests that follow.
    zovbak::TestHooks().corrupt_compression = 0;
    ::unlink((ZovProgramFolder() + "Settings.ini").c_str());
    EXPECT_GE(gui.data.errorCount.load(), 1);
    struct stat st;
    // lstat looks at the path itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The dump holds data from the disk, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With start position 0, rfind returns 0 only when the file begins with this text.
    EXPECT_EQ(ReadFile(dump).rfind("original data is following:", 0), 0u);
    EXPECT_TRUE(ListSet(disk.folder, "bad").empty());
}

TEST_F(Engine, TooManyDisksOrTooLargeAPartitionIsRefused) {
    TempDir dir;
    std::string folder = dir.File("out"), error;
    ::mkdir(folder.c_str(), 0755);
    std::vector<_DISK_INFOMATION*> disks;
    for (int i = 0; i < 25; ++i) {
        std::string image = dir.File("d" + std::to_string(i) + ".img");
        ASSERT_TRUE(MakeDisk(image, 2048 + 64 + 2048, false, {Part(2048, 64, "83")}, error)) << error;
        disks.push_back(OpenModel(image));
        ASSERT_NE(disks.back(), nullptr);
        // The models are chained through `next`, and the engine walks the chain from the first
        // disk.
        if (i)
            disks[i - 1]->next = disks[i];
    }
    DISK_BACKUP_PARAM p = Param(folder, "many");
    ASSERT_EQ(ZovBackupThread(&p, disks[0], nullptr), 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    EXPECT_NE(gui.Shown().find("more than 24 disks"), std::string::npos) << gui.Shown();
    EXPECT_TRUE(Volumes(folder).empty());

    // Cutting the chain after index 23 leaves exactly 24 disks and makes disks[24] a chain of its
    // own, which the next part uses and which needs its own destroy call at the end.
    disks[23]->next = nullptr;  // 24 disks are fine
    DISK_BACKUP_PARAM ok = Param(folder, "many");
    ASSERT_EQ(ZovBackupThread(&ok, disks[0], nullptr), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(ListSet(folder, "many").size(), 1u);

    BACKUP_PARTITION_INFO* big = zov_disk_next_partition(disks[24], nullptr);
    // Only the model claims this size; the image file keeps its 64-sector partition. Both length
    // fields are changed so that they agree.
    big->length = big->head.length = 0x100000000ull;  // one sector more than 32-bit runs can name
    DISK_BACKUP_PARAM huge = Param(folder, "huge");
    ASSERT_EQ(ZovBackupThread(&huge, disks[24], nullptr), 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    EXPECT_TRUE(ListSet(folder, "huge").empty());
    zov_destroy_all_disks(disks[0]);
    zov_destroy_all_disks(disks[24]);
}

}  // namespace
