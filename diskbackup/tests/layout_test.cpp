// The layout of a disk to be restored, over disk models built in memory, then real restores of each
// layout onto disk image files: packed for another geometry (file systems grown by their own copy)
// and shrunk onto a smaller disk that still holds the used data.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

// Builds source and destination disk models, asks zov_construct_restore_disk for a layout joining
// them, and checks the starts and lengths it hands out. The first fixture uses fake disks with no
// device behind them. The second makes a source image, backs it up, loads the set and runs
// ZovRestorationThread, so that the layouts carry real file systems. A layout refers to both its
// models, so the tests free it first and the models afterwards.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

// Start and length count sectors; two shapes touch when one's start plus length is the other's
// start, as in 63 + 100000 = 100063.
struct Shape {
    uint64_t start, length;
    uint32_t number;
    uint8_t type;
};

// A real-kind disk of an unknown file system's partitions (each one's minimum is its length).
_DISK_INFOMATION* FakeDisk(uint64_t total, uint32_t heads, uint32_t spt, const std::vector<Shape>& shapes) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    // Sectors per cylinder is the product of the two values before it: 255 heads of 63 sectors
    // give 16065.
    d->geometry = {0, heads, spt, heads * spt, total};
    d->ops = zov_get_disk_operation();
    d->handle = -1;
    for (const Shape& s : shapes) {
        BACKUP_PARTITION_INFO* p = zov_alloc_partition();
        // The position is kept equal in the record and in its head. The end is the last sector
        // inside the partition, so start 63 and length 100000 give 100062.
        p->start = p->head.start = s.start;
        p->length = p->head.length = s.length;
        p->end = s.start + s.length - 1;
        p->head.type = s.type;
        p->head.part_number = s.number;
        p->selected = 1;
        p->file_system = libzovdisk_file_system_type_get(s.type);
        zov_part_add(d, p);
    }
    return d;
}

std::vector<std::pair<uint64_t, uint64_t>> Extents(_DISK_INFOMATION* d) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
        out.push_back({p->start, p->length});
    return out;
}

class Layouts : public ::testing::Test {
protected:
    // FakeDisk looks up a file system for each type byte, so the unknown one is set up before a
    // test body builds a disk.
    void SetUp() override { zov_file_system_unknow_init(); }
    Gui gui;
};

// Both disks use 255 x 63 and 500000 sectors hold the source's 400000, so no partition has a
// reason to move. The layout must also point back at dst, and its partitions must link to a
// source.
TEST_F(Layouts, EnoughRoomAndTheSameGeometryKeepsEveryExtent) {
    auto* src = FakeDisk(400000, 255, 63, {{63, 100000, 1, 0x83}, {100063, 50000, 2, 0x83}});
    auto* dst = FakeDisk(500000, 255, 63, {});
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dst, src);
    ASSERT_NE(rd, nullptr) << gui.Shown();
    EXPECT_EQ(rd->kind, ZOV_DISK_RESTORE);
    EXPECT_EQ(rd->device_disk, dst);
    auto e = Extents(rd);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (std::pair<uint64_t, uint64_t>{63, 100000}));
    EXPECT_EQ(e[1], (std::pair<uint64_t, uint64_t>{100063, 50000}));
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        EXPECT_NE(p->source, nullptr);
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dst);
    zov_destroy_all_disks(src);
}

TEST_F(Layouts, OtherGeometryPacksFromTheStart) {
    // 16 heads x 63 sectors: cylinders of 1008 sectors.
    auto* src = FakeDisk(400000, 255, 63,
                         {{63, 100000, 1, 0x83}, {200000, 50000, 2, 0x83}, {300000, 20000, 3, 0x83}});
    auto* dst = FakeDisk(400000, 16, 63, {});
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dst, src);
    ASSERT_NE(rd, nullptr) << gui.Shown();
    auto e = Extents(rd);
    ASSERT_EQ(e.size(), 3u);
    // A partition's length plus one track is rounded up to whole cylinders. 101070 / 1008 gives
    // 100 cylinders, so s1 is 100800; 51070 / 1008 gives 50, so s2 is 50400. Partition 1 is then
    // 100737 long, and partition 3 starts at 151200 instead of 300000: the source's gaps are gone.
    const uint64_t s1 = (100000 + 63 + 1007) / 1008 * 1008, s2 = (50000 + 63 + 1007) / 1008 * 1008;
    EXPECT_EQ(e[0], (std::pair<uint64_t, uint64_t>{63, s1 - 63}));  // partition 1: one track in
    EXPECT_EQ(e[1].first, s1);                                      // partitions 2 to 4: flush
    EXPECT_EQ(e[1].second, s2);
    EXPECT_EQ(e[2].first, s1 + s2);
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dst);
    zov_destroy_all_disks(src);
}

// The two partitions need 150000 sectors and cannot shrink, so 120000 are too few. The image-kind
// disk has ample room, which leaves its kind as the only ground for the null.
TEST_F(Layouts, TooSmallOrImageDestinationGivesNull) {
    auto* src = FakeDisk(400000, 255, 63, {{63, 100000, 1, 0x83}, {100063, 50000, 2, 0x83}});
    auto* small = FakeDisk(120000, 255, 63, {});
    EXPECT_EQ(zov_construct_restore_disk(small, src), nullptr);
    EXPECT_NE(gui.Shown().find("restore construct small disk failed"), std::string::npos) << gui.Shown();
    auto* image = FakeDisk(500000, 255, 63, {});
    image->kind = ZOV_DISK_IMAGE;
    EXPECT_EQ(zov_construct_restore_disk(image, src), nullptr);
    EXPECT_NE(platform::win32::ToUtf8(gui.buffer).find("copy disk: can not copy image disk"),
              std::string::npos);
    EXPECT_EQ(zov_construct_restore_disk(nullptr, src), nullptr);
    zov_destroy_all_disks(image);
    zov_destroy_all_disks(small);
    zov_destroy_all_disks(src);
}

TEST_F(Layouts, NoGeometryCountsAs255HeadsAnd63Sectors) {
    auto* src = FakeDisk(400000, 255, 63, {{63, 100000, 1, 0x83}});
    auto* dst = FakeDisk(400000, 0, 0, {});
    // FakeDisk has already stored 0 x 0 here; the explicit zero states that no part of the
    // geometry is known. The layout fills in 255 x 63 = 16065, equal to the source's, so the
    // extent stays where it was.
    dst->geometry.sectors_per_cylinder = 0;
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dst, src);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->geometry.heads, 255u);
    EXPECT_EQ(rd->geometry.sectors_per_track, 63u);
    EXPECT_EQ(rd->geometry.sectors_per_cylinder, 16065u);
    EXPECT_EQ(Extents(rd)[0], (std::pair<uint64_t, uint64_t>{63, 100000}));
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dst);
    zov_destroy_all_disks(src);
}

// The fake disks differ from the others in type byte alone, 0xEE, and the 16 heads force a new
// packing. The bounds are checked only when a layout comes back; null is accepted too.
TEST_F(Layouts, GptPartitionsStayInsideTheUsableArea) {
    // The last partition would reach the disk's end; the backup table needs its last 33 sectors.
    auto* src = FakeDisk(400000, 255, 63, {{2048, 100000, 1, 0xEE}, {102048, 297900, 2, 0xEE}});
    auto* dst = FakeDisk(400000, 16, 63, {});
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dst, src);
    if (rd) {
        for (auto& x : Extents(rd)) {
            // Sector 0 holds the protective MBR, sector 1 the header and 2 to 33 the entries, so
            // 34 is the first usable one. Start plus length is the sector after the end, hence at
            // most 399967.
            EXPECT_GE(x.first, 34u);
            EXPECT_LE(x.first + x.second, 400000u - 33);
        }
        zov_destroy_all_disks(rd);
    }
    zov_destroy_all_disks(dst);
    zov_destroy_all_disks(src);
}

// Real restores through the two other layouts.
class LayoutRestore : public ::testing::Test {
protected:
    void SetUp() override { SmallPools(8, 4); }
    void TearDown() override { Unload(); }
    TempDir dir;
    Gui gui;
};

// FAT16, FAT32 and NTFS, whose file systems can be resized.
Source Resizable(const TempDir& dir) {
    Source s = FourFileSystems(dir, false);
    // Drops the ext4 partition, the last of the four, and sets the disk size anew: 294912 sectors
    // with 2048 on either side, 299008 in all.
    s.parts.pop_back();
    s.sectors = 2048 + 294912 + 2048;
    return s;
}

// Restores the newest snapshot of the set onto a fresh image of the given size and head count,
// then checks the table and the files. The set must already be written to the folder "set". A
// fatal assertion here leaves only this helper.
void RestoreWith(const TempDir& dir, Gui& gui, const Source& src, uint64_t sectors, uint32_t heads) {
    std::string folder = dir.File("set"), error;
    auto snaps = Load(folder, "disk");
    ASSERT_FALSE(snaps.empty());
    _DISK_INFOMATION* image_disk = libzovimg_get_model_disks(snaps.back());
    std::string dest_image = dir.File("dest.img");
    zovdisk::testfix::Run({"truncate", "-s", std::to_string(sectors * 512), dest_image});
    _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(dest, nullptr);
    dest->geometry.heads = heads;
    // The model has already taken a geometry on opening, so the cylinder size has to follow the
    // changed head count before the layout is built from it.
    dest->geometry.sectors_per_cylinder = heads * dest->geometry.sectors_per_track;
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dest, image_disk);
    ASSERT_NE(rd, nullptr) << gui.Shown();
    // The places are noted now, because the layout is freed before the files are looked up.
    std::vector<std::pair<uint64_t, uint64_t>> where;
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        where.push_back({p->start, p->length});
    RESTORE_PARAM param;
    param.folder = W(folder);
    param.base_name = u"disk";
    param.psnap = snaps.back();
    param.whole_disk = 1;
    param.restore_disk[0] = rd;
    ASSERT_EQ(ZovRestorationThread(&param), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dest);
    std::string out;
    EXPECT_EQ(zovdisk::testfix::Run({"sfdisk", "--verify", dest_image}, &out), 0) << out;
    ExpectFiles(dest_image, src.parts, where, dir);
}

TEST_F(LayoutRestore, OtherGeometryGrowsEachFileSystem) {
    Source src = Resizable(dir);
    std::string error;
    ASSERT_TRUE(Make(src, error)) << error;
    ASSERT_EQ(BackUp(src.image, dir.File("set"), "disk"), 0) << gui.Shown();
    // 319008 sectors leave room to spare, so it is the 16 heads that bring about the new packing
    // and the growth to whole cylinders.
    RestoreWith(dir, gui, src, src.sectors + 20000, 16);
}

// The destination has 289008 sectors, fewer than the 294912 the partitions took, so keeping their
// lengths is impossible and the layout has to shrink them.
TEST_F(LayoutRestore, SmallerDiskShrinksToTheUsedData) {
    Source src = Resizable(dir);
    std::string error;
    ASSERT_TRUE(Make(src, error)) << error;
    ASSERT_EQ(BackUp(src.image, dir.File("set"), "disk"), 0) << gui.Shown();
    // Each partition keeps more than its file system's smallest size (FAT32 needs 65525 clusters).
    RestoreWith(dir, gui, src, src.sectors - 10000, 255);
}

}  // namespace
