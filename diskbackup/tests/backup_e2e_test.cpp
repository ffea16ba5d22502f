// Full, incremental and differential backups of real file systems in disk image files, read back by
// the independent reader and checked by each file system's own tools.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"

// Backs up a disk image holding four file systems three times, changes files between the runs, and
// checks that each snapshot reads back as the disk stood at that moment. MakeLayout describes the
// partitions, ChangeFiles edits the image and the list of expected files together, and
// CheckSnapshot extracts every partition and compares it with such a list. Each later job loads
// the existing set and opens a new disk model after the change. The sequence runs once per
// partition table type.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

struct Layout {
    const char* name;
    bool gpt;
    std::vector<Part> parts;
};

// The file systems of one disk: FAT16, FAT32, NTFS and ext4 (a kind the engine does not know).
Layout MakeLayout(bool gpt) {
    Layout l{gpt ? "gpt" : "mbr", gpt, {}};
    // Starts and lengths are in 512-byte sectors and leave no gaps: each start is 2048 plus the
    // lengths before it, so the last partition ends at 2048 + 294912 + 65536 = 2048 + 360448. The
    // image size in the test depends on that sum.
    l.parts.push_back(Part(2048, 65536, gpt ? "0700" : "6", false, Fs::Fat16));
    l.parts.push_back(Part(2048 + 65536, 131072, gpt ? "0700" : "c", false, Fs::Fat32));
    l.parts.push_back(Part(2048 + 196608, 98304, gpt ? "0700" : "7", false, Fs::Ntfs));
    l.parts.push_back(Part(2048 + 294912, 65536, gpt ? "8300" : "83", false, Fs::Ext4));
    // Size and seed differ per partition, so data restored from the wrong partition does not
    // match.
    for (size_t i = 0; i < l.parts.size(); ++i)
        l.parts[i].files = SampleFiles(6, 70000 + 9000 * i, uint32_t(11 + i));
    return l;
}

// Replaces one file and adds another inside a partition of the image, through the file system's tools.
bool ChangeFiles(const std::string& image, const Part& p, const std::string& dir, std::vector<File>& files,
                 uint32_t seed) {
    std::string fsimg = dir + "/change.img";
    if (!zovdisk::testfix::Extract(image, p.start, p.sectors, fsimg))
        return false;
    auto fresh = SampleFiles(2, 50000, seed);
    files[0].content = fresh[0].content;  // same name, new bytes
    // The seed in the name keeps the two rounds apart: partition 0 gets /added100.bin, then
    // /added200.bin.
    File added{"/added" + std::to_string(seed) + ".bin", fresh[1].content};
    files.push_back(added);
    // The address of files[0] is taken after the push_back, which may have moved the vector's
    // elements.
    for (const File* f : {&files[0], &added}) {
        std::string local = dir + "/src.bin";
        WriteFile(local, f->content);
        int rc;
        if (p.fs == Fs::Fat16 || p.fs == Fs::Fat32) {
            rc = Run({"mcopy", "-o", "-i", fsimg, local, "::" + f->path});
        } else if (p.fs == Fs::Ntfs) {
            rc = Run({"ntfscp", "-f", "-q", fsimg, local, f->path});
        } else {
            // The result is ignored because the added file does not exist yet; for files[0] the
            // old entry has to go before the write.
            Run({"debugfs", "-w", "-R", "rm " + f->path, fsimg});
            rc = Run({"debugfs", "-w", "-R", "write " + local + " " + f->path, fsimg});
        }
        if (rc != 0)
            return false;
    }
    std::string cmd_out;
    // The seek counts 512-byte blocks, matching p.start, and notrunc keeps the partitions behind
    // this one.
    return Run({"dd", "if=" + fsimg, "of=" + image, "bs=512", "seek=" + std::to_string(p.start),
                "conv=notrunc", "status=none"},
               &cmd_out) == 0;
}

// A failed ASSERT leaves only this function, so the caller still checks the remaining snapshots.
void CheckSnapshot(const std::string& folder, const Snapshot& snap, const Layout& l,
                   const std::vector<std::vector<File>>& files, const std::string& scratch) {
    ASSERT_EQ(snap.parts.size(), l.parts.size());
    for (size_t i = 0; i < l.parts.size(); ++i) {
        SCOPED_TRACE(std::string(l.name) + " partition " + std::to_string(i));
        const StoredPart& sp = snap.parts[i];
        EXPECT_EQ(sp.start, l.parts[i].start);
        std::string out = scratch + "/part" + std::to_string(i) + ".img", log;
        ASSERT_TRUE(bt::ExtractPart(folder, "disk", snap.first_vol, sp.signature, out, &log)) << log;
        std::string check;
        EXPECT_TRUE(CheckFs(out, l.parts[i].fs, &check)) << check;
        for (const File& f : files[i]) {
            std::string content;
            ASSERT_TRUE(ReadFsFile(out, l.parts[i].fs, f.path, content)) << f.path;
            // Compared as a bool so that a mismatch prints the path, not the binary contents.
            EXPECT_TRUE(content == f.content) << f.path;
        }
    }
}

class BackupChain : public ::testing::TestWithParam<bool> {};

TEST_P(BackupChain, FullIncrementalAndDifferentialSnapshotsReadBackWithEveryFile) {
    SmallPools(8, 4);
    TempDir dir;
    Layout l = MakeLayout(GetParam());
    std::string image = dir.File("disk.img"), folder = dir.File("out");
    ASSERT_EQ(zovdisk::testfix::Run({"mkdir", folder}), 0);
    std::string error;
    // The last 2048 sectors leave room behind the partitions, where GPT keeps its backup table.
    ASSERT_TRUE(MakeDisk(image, 2048 + 360448 + 2048, l.gpt, l.parts, error)) << error;
    std::vector<std::vector<File>> files;
    for (auto& p : l.parts) files.push_back(p.files);

    Gui gui;
    // Full.
    _DISK_INFOMATION* disk = OpenModel(image);
    ASSERT_NE(disk, nullptr);
    DISK_BACKUP_PARAM full = Param(folder, "disk");
    full.comment = u"first";
    ASSERT_EQ(ZovBackupThread(&full, disk, nullptr), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(full.first_volume, 0);
    zov_destroy_all_disks(disk);
    // Copied before ChangeFiles alters the list, as this is what the first snapshot must still
    // contain.
    auto full_files = files;

    // Change every partition, then an incremental against the loaded set.
    for (size_t i = 0; i < l.parts.size(); ++i)
        ASSERT_TRUE(ChangeFiles(image, l.parts[i], dir.path(), files[i], 100 + i));
    auto inc_files = files;
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(folder).c_str(), u"disk", 0), 0);
    disk = OpenModel(image);
    DISK_BACKUP_PARAM inc = Param(folder, "disk", ZOV_BACKUP_INCREMENTAL);
    ASSERT_EQ(ZovBackupThread(&inc, disk, nullptr), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(inc.first_volume, 1);
    zov_destroy_all_disks(disk);
    libzovimg_unload_image(s);

    // Change again, then a differential against the full snapshot.
    for (size_t i = 0; i < l.parts.size(); ++i)
        ASSERT_TRUE(ChangeFiles(image, l.parts[i], dir.path(), files[i], 200 + i));
    // Loaded anew, since the set now also holds the incremental's volume.
    ASSERT_EQ(libzovimg_load_image2(s, W(folder).c_str(), u"disk", 0), 0);
    disk = OpenModel(image);
    DISK_BACKUP_PARAM diff = Param(folder, "disk", ZOV_BACKUP_DIFFERENTIAL);
    ASSERT_EQ(ZovBackupThread(&diff, disk, nullptr), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    zov_destroy_all_disks(disk);
    libzovimg_unload_image(s);

    auto snaps = ListSet(folder, "disk");
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(snaps[0].kind, 1u);
    EXPECT_EQ(snaps[1].kind, 2u);
    EXPECT_EQ(snaps[2].kind, 3u);
    for (size_t i = 0; i < l.parts.size(); ++i) {
        // The later snapshots continue the partition's chain.
        EXPECT_EQ(snaps[1].parts[i].signature, snaps[0].parts[i].signature);
        EXPECT_EQ(snaps[2].parts[i].signature, snaps[0].parts[i].signature);
        EXPECT_EQ(snaps[0].parts[i].chain_start, 1u);
        EXPECT_EQ(snaps[1].parts[i].chain_start, 0u);
    }
    // Only what changed is stored again; the differential holds both rounds of changes.
    for (size_t i = 0; i < l.parts.size(); ++i) {
        // An incremental must stay under a quarter of the full: against 4000 stored sectors, 999
        // passes and 1000 fails.
        EXPECT_LT(snaps[1].parts[i].stored_sectors * 4, snaps[0].parts[i].stored_sectors) << i;
        EXPECT_GE(snaps[2].parts[i].stored_sectors, snaps[1].parts[i].stored_sectors) << i;
    }
    CheckSnapshot(folder, snaps[0], l, full_files, dir.path());
    CheckSnapshot(folder, snaps[1], l, inc_files, dir.path());
    // By now the list has eight files per partition: the six originals, the first replaced twice,
    // and one added in each round.
    CheckSnapshot(folder, snaps[2], l, files, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Tables, BackupChain, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gpt" : "Mbr"; });

}  // namespace
