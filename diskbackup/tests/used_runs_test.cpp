// Only the sectors a file system uses are stored; the page and hibernation files are left out and
// counted as excluded.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"

#include <sys/stat.h>

// The expected figures come from the file system code itself: the test asks the opened partition
// for its used runs and for the runs of the page file, backs up the same model, and compares both
// sums with what the volume records. It then extracts the partition and checks that the file
// system is still consistent and its files readable. The same body runs for three file systems, of
// which only NTFS gets a page file.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

uint64_t Sum(const ZOV_RUN_LIST& runs) {
    uint64_t n = 0;
    for (auto& r : runs) n += r.count;
    return n;
}

// Excluded-sector field of the first partition record of the first volume.
uint32_t StoredExcluded(const std::string& volume) {
    std::string v = ReadFile(volume);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(v.data());
    auto d = zir::ZIR_DISK_RECORD::Parse(b + zir::Get64(b + 102));
    return zir::ZIR_PART_RECORD::Parse(b + d.parts_offset).excluded_sectors;
}

struct FsCase {
    const char* name;
    Fs fs;
    const char* type;
    bool page_file;
};

class UsedRuns : public ::testing::TestWithParam<FsCase> {};

TEST_P(UsedRuns, OnlyUsedClustersAreStoredAndThePageFileIsExcluded) {
    const FsCase& c = GetParam();
    SmallPools(8, 2);
    TempDir dir;
    std::string image = dir.File("disk.img"), folder = dir.File("out"), error;
    Part part(2048, 131072, c.type, false, c.fs);
    part.files = SampleFiles(8, 120000, 21);
    // A fill of non-zero bytes lets the zeros read back later prove that the content was not
    // stored.
    const std::string page(3 << 20, 'P');
    if (c.page_file)
        part.files.push_back({"/pagefile.sys", page});
    ASSERT_TRUE(MakeDisk(image, 2048 + 131072 + 2048, false, {part}, error)) << error;
    ::mkdir(folder.c_str(), 0755);

    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr);
    ASSERT_EQ(p->ops->open(p), 0);
    ZOV_RUN_LIST used, paged;
    ASSERT_EQ(p->file_system->ops->used_runs(p, used), 0);
    // The FAT images hold no such file, yet the call must still return 0 for them.
    ASSERT_EQ(p->file_system->ops->file_runs(p, "/pagefile.sys", paged), 0);
    p->ops->close(p);
    Gui gui;
    DISK_BACKUP_PARAM param = Param(folder, "fs");
    ASSERT_EQ(ZovBackupThread(&param, d, nullptr), 1);
    zov_destroy_all_disks(d);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();

    auto snaps = ListSet(folder, "fs");
    ASSERT_EQ(snaps.size(), 1u);
    const StoredPart& sp = snaps[0].parts[0];
    // The subtraction is right only because the page file's clusters are themselves part of the
    // used runs.
    EXPECT_EQ(sp.stored_sectors, Sum(used) - Sum(paged));
    // The limit is 65536 of the partition's 131072 sectors.
    EXPECT_LT(sp.stored_sectors, part.sectors / 2);  // free space is not stored
    EXPECT_EQ(StoredExcluded(folder + "/fs0.zir"), uint32_t(Sum(paged)));
    if (c.page_file) {
        // 3 MiB are 6144 sectors; whole clusters are counted, so the sum may be larger.
        EXPECT_GE(Sum(paged), page.size() / 512);
    }

    std::string out = dir.File("x.img"), check;
    ASSERT_TRUE(ExtractPart(folder, "fs", 0, sp.signature, out));
    // Leaving out the page file's data must not damage the metadata: the file still exists at its
    // full size.
    EXPECT_TRUE(CheckFs(out, c.fs, &check)) << check;
    for (const File& f : part.files) {
        std::string content;
        ASSERT_TRUE(ReadFsFile(out, c.fs, f.path, content)) << f.path;
        if (f.path == "/pagefile.sys")
            EXPECT_EQ(content, std::string(page.size(), '\0'));  // its clusters were left out
        else
            EXPECT_TRUE(content == f.content) << f.path;
    }
}

// The type strings are MBR partition types in hexadecimal. The last argument turns each case's
// name into the test's suffix, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fs, UsedRuns,
                         ::testing::Values(FsCase{"Fat16", Fs::Fat16, "6", false},
                                           FsCase{"Fat32", Fs::Fat32, "c", false},
                                           FsCase{"Ntfs", Fs::Ntfs, "7", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
