// Restores of real backup sets onto disk image files: whole disks onto disks of the same and of a
// larger size, one partition onto another at a new place, an incremental snapshot, and the
// destination checks that refuse a job before a byte is written. Tables are checked by sfdisk/sgdisk,
// file systems by their own checkers, and every file by its bytes.
#include "restore_fixture.h"
#include "restore_engine.h"

#include "zovpub/startup_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

// Makes a source image with four file systems, backs it up, loads the set and restores from its
// newest snapshot onto image files. MakeSet fills the folder, the snapshots and image_disk, which
// RunJob, ImagePart and RestoreDisk rely on, so it or the same steps by hand must come first.
// Successful restores are judged by outside tools and by the files' bytes at the places the layout
// gave. For refused jobs the destination is read before and after and must be identical.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

class Restore : public ::testing::Test {
protected:
    void SetUp() override { SmallPools(8, 4); }
    // TearDown runs before the members are destroyed, so the set is unloaded while its temporary
    // folder still exists.
    void TearDown() override { Unload(); }

    // A fatal assertion in here ends only this helper, not the calling test, and image_disk may
    // then still be null.
    void MakeSet(bool gpt) {
        src = FourFileSystems(dir, gpt);
        std::string error;
        ASSERT_TRUE(Make(src, error)) << error;
        folder = dir.File("set");
        ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
        snaps = Load(folder, "disk");
        ASSERT_FALSE(snaps.empty());
        // The model comes from the loaded snapshot; the tests use it without destroying it, and
        // TearDown unloads the set.
        image_disk = libzovimg_get_model_disks(snaps.back());
        ASSERT_NE(image_disk, nullptr);
    }

    // The image partition restored from the last loaded snapshot, in walk order.
    BACKUP_PARTITION_INFO* ImagePart(size_t index) {
        size_t i = 0;
        for (auto* p = zov_disk_next_partition(image_disk, nullptr); p;
             p = zov_disk_next_partition(image_disk, p))
            if (zov_partition_is_backup(p) && i++ == index)
                return p;
        // An index past the last backed-up partition ends here; callers that walk another disk
        // check for null.
        return nullptr;
    }

    // Fills in the set's folder and name, so a test sets only what is particular to its job. The
    // thread is expected to return 1 even when the job is refused; the returned error count tells
    // the two apart.
    int RunJob(RESTORE_PARAM& p) {
        p.folder = W(folder);
        p.base_name = u"disk";
        EXPECT_EQ(ZovRestorationThread(&p), 1);
        info = InfoText(gui.data);
        return gui.data.errorCount.load();
    }

    // Whole disk onto a fresh disk image of `sectors`; the starts and lengths laid out.
    std::vector<std::pair<uint64_t, uint64_t>> RestoreDisk(const std::string& dest_image, uint64_t sectors) {
        std::vector<std::pair<uint64_t, uint64_t>> where;
        zovdisk::testfix::Run({"truncate", "-s", std::to_string(sectors * 512), dest_image});
        _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
        // The function returns a value, where the fatal ASSERT macros cannot be used. It reports
        // the failure and returns an empty list, which the callers catch by comparing the size
        // with the source's partition count.
        EXPECT_NE(dest, nullptr);
        if (!dest)
            return where;
        _DISK_INFOMATION* rd = zov_construct_restore_disk(dest, image_disk);
        EXPECT_NE(rd, nullptr) << gui.Shown();
        if (rd) {
            // Places are taken from the layout before the job, as rd is gone by the time the
            // caller looks for the files. Partitions that are not part of the backup are passed
            // over, to keep the list in step with src.parts.
            for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
                if (zov_partition_is_backup(p))
                    where.push_back({p->start, p->length});
            RESTORE_PARAM param;
            param.psnap = snaps.back();
            param.whole_disk = 1;
            param.restore_disk[0] = rd;
            EXPECT_EQ(RunJob(param), 0) << gui.Shown();
            EXPECT_NE(info.find("Restore finished successfully"), std::string::npos) << info;
            // The layout points at the destination model, so it is freed before it.
            zov_destroy_all_disks(rd);
        }
        zov_destroy_all_disks(dest);
        return where;
    }

    TempDir dir;
    Gui gui;
    Source src;
    std::string folder, info;
    std::vector<SNAP_DATA*> snaps;
    _DISK_INFOMATION* image_disk = nullptr;
};

// For GPT the exit code alone is not enough: the text must also say that no problems were found.
// For MBR the table has to pass the check and also be readable as a dump.
bool TableAccepted(const std::string& image, bool gpt, std::string& out) {
    if (gpt)
        return zovdisk::testfix::Run({"sgdisk", "-v", image}, &out) == 0 &&
               out.find("No problems found") != std::string::npos;
    return zovdisk::testfix::Run({"sfdisk", "--verify", image}, &out) == 0 &&
           zovdisk::testfix::Run({"sfdisk", "-d", image}, &out) == 0;
}

// The parameters are the table kind, true for GPT, and the number of sectors the destination has
// beyond the source's size.
class WholeDisk : public Restore, public ::testing::WithParamInterface<std::tuple<bool, uint64_t>> {};

TEST_P(WholeDisk, RestoresEveryFileAndAValidTable) {
    auto [gpt, extra] = GetParam();
    MakeSet(gpt);
    std::string dest = dir.File("dest.img");
    auto where = RestoreDisk(dest, src.sectors + extra);
    ASSERT_EQ(where.size(), src.parts.size());
    std::string out;
    EXPECT_TRUE(TableAccepted(dest, gpt, out)) << out;
    if (gpt) {
        // The backup header sits at the destination's own last sector.
        zovdisk::testfix::Run({"sgdisk", "-p", dest}, &out);
        // The last sector holds the backup header and the 32 before it the entries, so the last
        // usable one is the total minus 34. A disk of 400000 sectors has its header at 399999,
        // entries from 399967, and 399966 as the last usable sector.
        EXPECT_NE(out.find("last usable sector is " + std::to_string(src.sectors + extra - 34)),
                  std::string::npos)
            << out;
    }
    ExpectFiles(dest, src.parts, where, dir);
}

// Gives four cases, both table kinds with 0 and with 40960 more sectors, which is 20 MiB. The name
// is built from the values, as in GptLarger or MbrSameSize.
INSTANTIATE_TEST_SUITE_P(Tables, WholeDisk,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(uint64_t(0), uint64_t(40960))),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Gpt" : "Mbr") +
                                    (std::get<1>(info.param) ? "Larger" : "SameSize");
                         });

TEST_F(Restore, MbrOverAnOldGptLeavesNoStaleGptHeader) {
    MakeSet(false);
    std::string dest = dir.File("dest.img"), error;
    // The old GPT disk has exactly the source's size, so its backup header lies in the last
    // sector, which an MBR restore has no need of its own to write.
    ASSERT_TRUE(MakeDisk(dest, src.sectors, true, {Part(2048, 100000, "8300")}, error)) << error;
    // Makes sure the old signature is really there; otherwise its absence after the restore would
    // show nothing.
    ASSERT_EQ(ReadFile(dest).substr(512, 8), "EFI PART");
    _DISK_INFOMATION* d = zov_open_disk_model(W(dest).c_str(), 1);
    ASSERT_NE(d, nullptr);
    _DISK_INFOMATION* rd = zov_construct_restore_disk(d, image_disk);
    ASSERT_NE(rd, nullptr) << gui.Shown();
    std::vector<std::pair<uint64_t, uint64_t>> where;
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        where.push_back({p->start, p->length});
    RESTORE_PARAM param;
    param.psnap = snaps.back();
    param.whole_disk = 1;
    param.restore_disk[0] = rd;
    EXPECT_EQ(RunJob(param), 0) << gui.Shown();
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(d);
    std::string disk = ReadFile(dest), out;
    EXPECT_NE(disk.substr(512, 8), "EFI PART");
    // The backup copy is checked too, because partitioning tools can bring a GPT back from it
    // alone.
    EXPECT_NE(disk.substr(disk.size() - 512, 8), "EFI PART");
    zovdisk::testfix::Run({"sfdisk", "-d", dest}, &out);
    EXPECT_NE(out.find("label: dos"), std::string::npos) << out;
    ExpectFiles(dest, src.parts, where, dir);
}

// A destination disk with one partition per source partition, each `shift` sectors further in.
std::string MakeDestination(const TempDir& dir, const Source& src, uint64_t shift, int64_t delta = 0) {
    const bool gpt = src.gpt;
    std::vector<Part> parts;
    for (const Part& p : src.parts)
        parts.push_back(Part(p.start + shift, uint64_t(int64_t(p.sectors) + delta), p.type, false, Fs::None));
    std::string image = dir.File("dest.img"), error;
    EXPECT_TRUE(MakeDisk(image, src.sectors + shift + 4096, gpt, parts, error)) << error;
    return image;
}

class PartToPart : public Restore, public ::testing::WithParamInterface<bool> {};

// Runs one job per destination partition on the same open disk, so the table has to survive
// several jobs in a row.
TEST_P(PartToPart, OntoAPartitionAtAnotherStart) {
    const bool gpt = GetParam();
    MakeSet(gpt);
    const uint64_t shift = 8192;
    std::string dest_image = MakeDestination(dir, src, shift);
    _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(dest, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> where;
    size_t i = 0;
    // Both walks go in the same order, so destination i matches image partition i in type and
    // length. A destination partition without a counterpart would give null and stop the test.
    for (auto* d = zov_disk_next_partition(dest, nullptr); d; d = zov_disk_next_partition(dest, d), ++i) {
        SCOPED_TRACE(i);
        RESTORE_PARAM param;
        param.psnap = snaps.back();
        param.image_part = ImagePart(i);
        param.dest_part = d;
        ASSERT_NE(param.image_part, nullptr);
        EXPECT_EQ(RunJob(param), 0) << gui.Shown();
        where.push_back({d->start, d->length});
    }
    zov_destroy_all_disks(dest);
    ASSERT_EQ(where.size(), src.parts.size());
    std::string out;
    EXPECT_TRUE(TableAccepted(dest_image, gpt, out)) << out;
    ExpectFiles(dest_image, src.parts, where, dir);
    // FAT and NTFS boot sectors name their new place (hidden sectors at 0x1C).
    std::string disk = ReadFile(dest_image);
    // Only the first three partitions, FAT16, FAT32 and NTFS, have this field; ext4 does not. The
    // source's value would be wrong after the move: a start of 2048 becomes 10240 with the shift
    // of 8192.
    for (size_t k = 0; k < 3; ++k) {
        uint32_t hidden = 0;
        std::memcpy(&hidden, disk.data() + where[k].first * 512 + 0x1C, 4);
        EXPECT_EQ(hidden, where[k].first) << "partition " << k;
    }
}

// The parameter is true for GPT, and the test names say which table is in use.
INSTANTIATE_TEST_SUITE_P(Tables, PartToPart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gpt" : "Mbr"; });

// Takes the steps of MakeSet by hand, since the source has to change between the full backup and
// the incremental one.
TEST_F(Restore, IncrementalSnapshotRestoresItsOwnState) {
    src = FourFileSystems(dir, false);
    std::string error;
    ASSERT_TRUE(Make(src, error)) << error;
    folder = dir.File("set");
    ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
    // New bytes in the FAT32 partition's first file and one file more.
    Part& p = src.parts[1];
    std::string fsimg = dir.File("fat.img"), local = dir.File("new.bin");
    // The partition is copied out to a file of its own, on which mcopy can work, and is written
    // back below.
    ASSERT_TRUE(Extract(src.image, p.start, p.sectors, fsimg));
    auto fresh = SampleFiles(2, 90000, 777);
    p.files[0].content = fresh[0].content;
    WriteFile(local, p.files[0].content);
    ASSERT_EQ(zovdisk::testfix::Run({"mcopy", "-o", "-i", fsimg, local, "::" + p.files[0].path}), 0);
    p.files.push_back({"/later.bin", fresh[1].content});
    WriteFile(local, fresh[1].content);
    ASSERT_EQ(zovdisk::testfix::Run({"mcopy", "-o", "-i", fsimg, local, "::/later.bin"}), 0);
    // Without notrunc dd would cut the source image off after this partition. The seek counts
    // blocks of 512 bytes, so the start sector can be used as it is.
    ASSERT_EQ(zovdisk::testfix::Run({"dd", "if=" + fsimg, "of=" + src.image, "bs=512",
                                     "seek=" + std::to_string(p.start), "conv=notrunc", "status=none"}),
              0);
    // The set is loaded again before the second run, so that the incremental backup finds the full
    // one it builds on.
    ASSERT_EQ(libzovimg_load_image2(libzovimg_get_storage_data(), W(folder).c_str(), u"disk", 0), 0);
    ASSERT_EQ(BackUp(src.image, folder, "disk", ZOV_BACKUP_INCREMENTAL), 0) << gui.Shown();
    snaps = Load(folder, "disk");
    ASSERT_EQ(snaps.size(), 2u);
    // Index 1 is the incremental snapshot, also the last, which is the one RestoreDisk passes to
    // the job.
    image_disk = libzovimg_get_model_disks(snaps[1]);
    std::string dest = dir.File("dest.img");
    auto where = RestoreDisk(dest, src.sectors);
    ASSERT_EQ(where.size(), src.parts.size());
    ExpectFiles(dest, src.parts, where, dir);
}

// Each refused job leaves the destination exactly as it was.
TEST_F(Restore, DestinationChecksRefuseBeforeWriting) {
    MakeSet(false);
    // No shift, but each partition is 2048 sectors, or 1 MiB, shorter than its source.
    std::string small_image = MakeDestination(dir, src, 0, -2048);
    std::string before = ReadFile(small_image);
    _DISK_INFOMATION* dest = zov_open_disk_model(W(small_image).c_str(), 1);
    ASSERT_NE(dest, nullptr);
    BACKUP_PARTITION_INFO* ext4_dest = nullptr;
    // The loop leaves the last partition in ext4_dest, the counterpart of ImagePart(3).
    for (auto* d = zov_disk_next_partition(dest, nullptr); d; d = zov_disk_next_partition(dest, d))
        ext4_dest = d;
    {
        SCOPED_TRACE("an unknown file system onto a smaller partition");
        RESTORE_PARAM param;
        param.psnap = snaps.back();
        param.image_part = ImagePart(3);
        param.dest_part = ext4_dest;
        EXPECT_EQ(RunJob(param), 1);
        EXPECT_NE(gui.Shown().find("destination is not enouth!"), std::string::npos) << gui.Shown();
        EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
    }
    zov_destroy_all_disks(dest);
    EXPECT_TRUE(ReadFile(small_image) == before);

    {
        SCOPED_TRACE("a destination that is the image's own volume");
        std::string vol = folder + "/disk0.zir";
        std::string vol_before = ReadFile(vol);
        _DISK_INFOMATION* vd = zov_open_disk_model(W(vol).c_str(), 2);
        // The volume file may not open as a disk or may get no layout. Then no job is run, and
        // only the comparison of its bytes remains.
        if (vd) {
            _DISK_INFOMATION* rd = zov_construct_restore_disk(vd, image_disk);
            RESTORE_PARAM param;
            param.psnap = snaps.back();
            param.whole_disk = 1;
            param.restore_disk[0] = rd;
            if (rd) {
                EXPECT_EQ(RunJob(param), 1);
                EXPECT_NE(gui.Shown().find("holds the image being restored"), std::string::npos)
                    << gui.Shown();
                zov_destroy_all_disks(rd);
            }
            zov_destroy_all_disks(vd);
        }
        EXPECT_TRUE(ReadFile(vol) == vol_before);
    }
    {
        SCOPED_TRACE("a clone onto its own source");
        std::string src_before = ReadFile(src.image);
        _DISK_INFOMATION* sd = zov_open_disk_model(W(src.image).c_str(), 0);
        ASSERT_NE(sd, nullptr);
        BACKUP_PARTITION_INFO* first = zov_disk_next_partition(sd, nullptr);
        RESTORE_PARAM param;
        param.clone = 1;
        // In the recovery environment the job does not claim the source first, so the refusal
        // comes from comparing source and destination.
        param.recovery_env = 1;
        param.image_part = first;
        param.dest_part = first;
        EXPECT_EQ(RunJob(param), 1);
        EXPECT_NE(gui.Shown().find("cannot be cloned onto itself"), std::string::npos) << gui.Shown();
        zov_destroy_all_disks(sd);
        EXPECT_TRUE(ReadFile(src.image) == src_before);
    }
}

// A disk image file listed in the disk table has no drive letters to move: the letter steps pass it
// over without a warning, as the table reload does.
TEST_F(Restore, AnImageFileDestinationWarnsOfNoDriveLetters) {
    MakeSet(false);
    const std::string dest = dir.File("dest.img");
    // The streams are temporaries, closed at the end of the statement, so the tables are complete
    // before the job reads them.
    std::ofstream(dir.File("disks.txt")) << src.image << "\n" << dest << "\n";  // dest is disk 1
    std::ofstream(dir.File("drives.txt")) << "C: " << dir.path() << "\n";
    ASSERT_EQ(::mkdir(dir.File("state").c_str(), 0700), 0);
    ::setenv("ZOV_DISK_TABLE", dir.File("disks.txt").c_str(), 1);
    ::setenv("ZOV_DRIVE_TABLE", dir.File("drives.txt").c_str(), 1);
    ::setenv("ZOV_STATE_DIR", dir.File("state").c_str(), 1);
    // The scale lasts beyond this test, so it is set back to 100 right after the restore.
    zovbak::rjob::SetPauseScale(0);
    auto where = RestoreDisk(dest, src.sectors);
    zovbak::rjob::SetPauseScale(100);
    // The environment belongs to the whole process and names files in this test's temporary
    // folder, so it is cleared for later tests. RestoreDisk has no fatal assertion, so control
    // gets here even when the restore fails.
    for (const char* v : {"ZOV_DISK_TABLE", "ZOV_DRIVE_TABLE", "ZOV_STATE_DIR"}) ::unsetenv(v);
    EXPECT_EQ(where.size(), src.parts.size());
    const std::string shown = gui.Shown();
    EXPECT_EQ(shown.find("drive letter failed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("is not the destination"), std::string::npos) << shown;
}

// A whole-disk restore or clone with no partition marked is refused before the destination's table
// is touched, instead of leaving an empty disk behind as a success.
TEST_F(Restore, NothingMarkedIsRefusedAndTheDestinationKept) {
    MakeSet(false);
    // The destination starts out with a valid table of its own, so any write to the table shows up
    // in the comparison.
    const std::string dest_image = MakeDestination(dir, src, 0);
    const std::string before = ReadFile(dest_image);
    // Opened once for both rounds, as the clone's layout links to its partitions; it is freed
    // after the loop.
    _DISK_INFOMATION* clone_src = zov_open_disk_model(W(src.image).c_str(), 0);
    ASSERT_NE(clone_src, nullptr);
    for (bool clone : {false, true}) {
        SCOPED_TRACE(clone ? "clone" : "restore");
        _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
        ASSERT_NE(dest, nullptr);
        _DISK_INFOMATION* rd = zov_construct_restore_disk(dest, clone ? clone_src : image_disk);
        ASSERT_NE(rd, nullptr) << gui.Shown();
        // The marks are cleared on the finished layout, whatever state they had on the source, so
        // the job finds partitions but none chosen.
        for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
            p->selected = 0;
        RESTORE_PARAM param;
        param.psnap = clone ? nullptr : snaps.back();
        param.clone = clone;
        param.recovery_env = 1;
        param.whole_disk = 1;
        param.restore_disk[0] = rd;
        EXPECT_EQ(RunJob(param), 1);
        EXPECT_NE(gui.Shown().find(clone ? "No partition is selected to clone"
                                         : "No partition is selected to restore"),
                  std::string::npos)
            << gui.Shown();
        // The final text must report the stop and not a finish, because an empty job must not pass
        // for a success.
        EXPECT_EQ(info.find(clone ? "Clone finished" : "Restore finished"), std::string::npos) << info;
        EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
        zov_destroy_all_disks(rd);
        zov_destroy_all_disks(dest);
        EXPECT_TRUE(ReadFile(dest_image) == before);
    }
    zov_destroy_all_disks(clone_src);
}

// Needs no backup set: the jobs fail on the missing records. A whole-disk job requires
// restore_disk and a partition job image_part, and each absence counts as one error.
TEST_F(Restore, MissingRecordsFailTheJob) {
    RESTORE_PARAM whole;
    whole.whole_disk = 1;
    EXPECT_EQ(RunJob(whole), 1);
    EXPECT_NE(gui.Shown().find("restore_disk is NULL"), std::string::npos);
    RESTORE_PARAM part;
    EXPECT_EQ(RunJob(part), 1);
    EXPECT_NE(gui.Shown().find("image_part is NULL"), std::string::npos);
    // Called directly, since RunJob needs a parameter record to fill in. With no record at all the
    // thread returns 0, unlike the 1 of a job that ran and failed.
    EXPECT_EQ(ZovRestorationThread(nullptr), 0);
}

}  // namespace
