// The disk and image queries over real disk models of image files and image sets made by the disk
// image engine: counts, selection by letter, the boot-loader disk, the live partition for an
// image's system partition, the next backup kind and the image loaded in volume order.
#include "zovpub2/disk_query.h"

#include "backup_fixture.h"

#include "platform/win32/text.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <filesystem>

// These tests build small disk images in a temporary folder, open them as linked disk models and
// check what the query functions return and which fields they change. The fixture replaces the
// boot-loader check with a list of disk numbers, so a test decides which disks count as bootable.
// The last test runs real backups into a folder and queries the resulting set; the engine holds
// that set in process-wide storage, so it has to be unloaded between steps.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::win32::FromUtf8;

namespace {

// Disk numbers that LoaderOn reports as bootable. It is a global because a plain function has no
// object to read it from; SetUp empties it for each test.
std::vector<LONG> g_loaderDisks;
BOOL LoaderOn(LONG disk) {
    return std::find(g_loaderDisks.begin(), g_loaderDisks.end(), disk) != g_loaderDisks.end();
}

// A chain of disk models over image files, numbered in order; freed with the object.
struct Chain {
    // Each link is cut before its model is destroyed, so a call frees one model only. With the
    // links in place, destroying the first could free its followers, and the loop would then touch
    // freed memory.
    ~Chain() {
        for (auto* d : disks) {
            d->next = nullptr;
            zov_destroy_all_disks(d);
        }
    }
    // The disk number is the position in the chain, starting at 0, and is what ZovFindSysDisk
    // returns. A failed open leaves the chain unchanged.
    _DISK_INFOMATION* Add(const std::string& image) {
        _DISK_INFOMATION* d = zov_open_disk_model(FromUtf8(image).c_str(), uint32_t(disks.size()));
        if (!d)
            return nullptr;
        if (!disks.empty())
            disks.back()->next = d;
        disks.push_back(d);
        return d;
    }
    _DISK_INFOMATION* First() { return disks.empty() ? nullptr : disks[0]; }
    std::vector<_DISK_INFOMATION*> disks;
};

// Looks up a partition by its start sector, passing over entries that are not backup partitions.
// Returns null when nothing matches, and most callers dereference the result directly.
BACKUP_PARTITION_INFO* PartAt(_DISK_INFOMATION* d, uint64_t start) {
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
        if (p->start == start && zov_partition_is_backup(p))
            return p;
    return nullptr;
}

class DiskQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ZovSetLoaderTestForTesting(LoaderOn);
        g_loaderDisks.clear();
    }
    void TearDown() override { ZovSetLoaderTestForTesting(nullptr); }
    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
    // path is still returned, and the test goes on.
    std::string Disk(const std::string& name, uint64_t sectors, const std::vector<Part>& parts) {
        std::string path = dir.File(name), error;
        EXPECT_TRUE(MakeDisk(path, sectors, false, parts, error)) << error;
        return path;
    }
    TempDir dir;
};

TEST_F(DiskQuery, CountsAndSelectionByLetter) {
    Chain c;
    // The container covers sectors 10240 to 51199 and holds both type 83 partitions, so the
    // expected count is one primary plus two logical ones.
    _DISK_INFOMATION* a = c.Add(Disk("a.img", 65536,
                                     {Part(2048, 8192, "c"), Part(10240, 40960, "5"),
                                      Part(12288, 8192, "83", true), Part(22528, 8192, "83", true)}));
    _DISK_INFOMATION* b = c.Add(Disk("b.img", 32768, {Part(2048, 16384, "7")}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ZovGetDiskCountInImage(c.First()), 2u);
    EXPECT_EQ(ZovGetDiskCountInImage(nullptr), 0u);
    EXPECT_EQ(ZovGetPartCountInDisk(a), 3u);  // the extended container does not count
    EXPECT_EQ(ZovGetPartCountInDisk(b), 1u);
    EXPECT_EQ(ZovGetPartCountInDisk(nullptr), 0u);

    PartAt(a, 2048)->head.drive_letter = 'C';
    PartAt(b, 2048)->head.drive_letter = 'D';
    // The flags are set beforehand, so finding them at 0 later proves that the selection cleared
    // them.
    a->whole_disk = 1;
    b->whole_disk = 1;
    PartAt(a, 12288)->selected = 1;
    // The lower-case letter must match the stored 'D'.
    ASSERT_TRUE(ZovSelectPartByLetter(c.First(), u'd'));
    EXPECT_EQ(PartAt(b, 2048)->selected, 1u);
    EXPECT_EQ(a->whole_disk, 0u);
    EXPECT_EQ(b->whole_disk, 0u);
    EXPECT_EQ(PartAt(a, 12288)->selected, 0u);
    // No partition with the letter: every flag ends cleared.
    a->whole_disk = b->whole_disk = 1;
    EXPECT_FALSE(ZovSelectPartByLetter(c.First(), u'Q'));
    EXPECT_EQ(a->whole_disk + b->whole_disk, 0u);
    for (auto* d : {a, b})
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            EXPECT_EQ(p->selected, 0u);
}

TEST_F(DiskQuery, TheLoaderDiskAndTheLivePartitionForRestore) {
    // All four disks share this layout, so only disk size and the loader list tell the candidates
    // apart.
    const std::vector<Part> layout = {Part(2048, 16384, "7"), Part(18432, 8192, "83")};
    Chain live;
    _DISK_INFOMATION* x = live.Add(Disk("x.img", 65536, layout));  // same size as the image's disk
    _DISK_INFOMATION* y = live.Add(Disk("y.img", 65536, layout));  // same size
    _DISK_INFOMATION* z = live.Add(Disk("z.img", 98304, layout));  // another size
    Chain image;
    _DISK_INFOMATION* src = image.Add(Disk("image.img", 65536, layout));
    ASSERT_TRUE(x && y && z && src);
    BACKUP_PARTITION_INFO* sys = PartAt(src, 2048);

    EXPECT_EQ(ZovFindSysDisk(nullptr), -1);
    EXPECT_EQ(ZovFindSysDisk(live.First()), -1);
    g_loaderDisks = {1, 2};
    // Disks 1 and 2 both qualify; the earlier one wins.
    EXPECT_EQ(ZovFindSysDisk(live.First()), 1);
    // Same size with the loader first; then the same size; then the loader.
    EXPECT_EQ(ZovGetSysPartForRestore(live.First(), sys), PartAt(y, 2048));
    g_loaderDisks = {2};
    // Size outranks the loader: x has the size but no loader, z the loader but another size.
    EXPECT_EQ(ZovGetSysPartForRestore(live.First(), sys), PartAt(x, 2048));
    // With x and y no longer at 65536 sectors, no size matches and loader disk z is the fallback.
    x->geometry.total_sectors = y->geometry.total_sectors = 1;
    EXPECT_EQ(ZovGetSysPartForRestore(live.First(), sys), PartAt(z, 2048));
    g_loaderDisks.clear();
    EXPECT_EQ(ZovGetSysPartForRestore(live.First(), sys), nullptr);
    EXPECT_EQ(ZovGetSysPartForRestore(live.First(), nullptr), nullptr);
}

TEST_F(DiskQuery, NextBackupKindAndTheImageInVolumeOrder) {
    Part part(2048, 131072, "c", false, Fs::Fat32);
    part.files = SampleFiles(4, 40000, 3);
    std::string disk = Disk("disk.img", 2048 + 131072 + 2048, {part});
    std::string folder = dir.path() + "/set";
    fs::create_directories(folder);
    WString wfolder = FromUtf8(folder);
    // Starts as a different kind, so reading FULL below proves the query writes it even when it
    // returns false.
    BACKUP_TYPE type = BACKUP_TYPE_INCREMENTAL;
    EXPECT_FALSE(ZovGetNextBakType(wfolder.c_str(), u"sys", type));
    EXPECT_EQ(type, BACKUP_TYPE_FULL);
    EXPECT_EQ(ZovLoadImage(wfolder.c_str(), u"sys"), nullptr);

    bt::Gui gui;
    // A failed ASSERT in here leaves only the lambda; the test itself continues.
    auto backup = [&](INT kind, bool append) {
        _DISK_INFOMATION* d = zov_open_disk_model(FromUtf8(disk).c_str(), 0);
        ASSERT_NE(d, nullptr);
        d->whole_disk = 1;
        DISK_BACKUP_PARAM p;
        p.folder = wfolder;
        p.base_name = u"sys";
        p.kind = kind;
        p.append = append ? 1 : 0;
        p.no_shadow_copy = 1;
        ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
        ASSERT_EQ(gui.data.errorCount.load(), 0);
        zov_destroy_all_disks(d);
    };
    backup(ZOV_BACKUP_FULL, false);
    ASSERT_TRUE(ZovGetNextBakType(wfolder.c_str(), u"sys", type));
    EXPECT_EQ(type, BACKUP_TYPE_DIFFERENTIAL);
    backup(ZOV_BACKUP_INCREMENTAL, true);  // joins the set the query left loaded
    // Unloads the set so that the next load has to read it from the folder.
    libzovimg_unload_image(libzovimg_get_storage_data());

    _STORAGE_DATA_* s = ZovLoadImage(wfolder.c_str(), u"sys");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, libzovimg_get_storage_data());
    ASSERT_EQ(s->snaps.size(), 2u);
    EXPECT_EQ(s->snaps[0]->kind, 1u);
    EXPECT_EQ(s->snaps[1]->kind, 2u);
    EXPECT_LT(s->snaps[0]->first_vol, s->snaps[1]->first_vol);
    libzovimg_unload_image(s);

    // The full snapshot's volume deleted: only incremental snapshots remain, the next is a full one.
    std::vector<std::string> volumes;
    for (const auto& e : fs::directory_iterator(folder)) volumes.push_back(e.path().string());
    // Directory iteration has no defined order; sorting by name puts the full snapshot's volume
    // first.
    std::sort(volumes.begin(), volumes.end());
    ASSERT_EQ(volumes.size(), 2u);
    fs::remove(volumes[0]);
    type = BACKUP_TYPE_DIFFERENTIAL;
    ZovGetNextBakType(wfolder.c_str(), u"sys", type);
    EXPECT_EQ(type, BACKUP_TYPE_FULL);
    libzovimg_unload_image(libzovimg_get_storage_data());
}

}  // namespace
