// A multi-volume set with full, incremental and differential snapshots read through its chains and
// compared with the independent reader.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reports::Install();
        set = WriteChainSet(dir.path, "bk");
        s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"bk", 0), 0) << Reports::All();
    }
    void TearDown() override { libzovimg_unload_image(s); }
    TempDir dir;
    ChainSet set;
    _STORAGE_DATA_* s = nullptr;
};

uint32_t TagOf(const std::vector<uint8_t>& img, uint64_t sector) {
    return zir::Get32(img.data() + sector * 512);
}

TEST_F(ChainTest, ListsSnapshotsDisksAndPartitionsInTimeOrder) {
    ASSERT_EQ(s->snaps.size(), 4u);
    const uint32_t kinds[] = {zir::kSnapFull, zir::kSnapIncremental, zir::kSnapDifferential,
                              zir::kSnapIncremental};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s->snaps[i]->kind, kinds[i]);
        EXPECT_EQ(s->snaps[i]->first_vol, set.first[i]);
        EXPECT_EQ(s->snaps[i]->total_vol, set.layouts[i].vols.size());
    }
    EXPECT_GT(set.layouts[0].vols.size(), 3u) << "the set must span several volumes";
    EXPECT_EQ(s->snaps[0]->comment, u"full backup of both disks");
    WCHAR* c = libzovimg_get_snap_comment(s->snaps[0].get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::u16string(c), u"full backup of both disks");
    libzovimg_free(c);
    EXPECT_EQ(libzovimg_get_snap_comment(s->snaps[1].get()), nullptr);
    EXPECT_EQ(libzovimg_get_max_inner_snap_seq(s), 3);

    // Disk one: the container is rebuilt from the disk record just before its logical partition.
    IMAGE_DISK* d1 = libzovimg_get_image_disks_list(s->snaps[0].get())->next;
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->name, u"disk one");
    std::vector<std::pair<uint64_t, uint8_t>> walk;
    for (IMAGE_PART* p = libzovimg_next_partition(d1, nullptr); p; p = libzovimg_next_partition(d1, p))
        walk.push_back({p->start, p->rec.flags});
    std::vector<std::pair<uint64_t, uint8_t>> want = {
        {2048, zir::kPartContainer}, {4096, zir::kPartLogical}, {200000, 0}};
    EXPECT_EQ(walk, want);
    IMAGE_PART* container = libzovimg_next_partition(d1, nullptr);
    EXPECT_EQ(container->rec.type, 0x0F);
    EXPECT_EQ(uint32_t(container->rec.part_number), 0xFFFFFFFFu);
    EXPECT_EQ(FindPart(s->snaps[0].get(), 201)->fs_kind, 11u);

    DWORD last = 0, first = 0;
    ASSERT_EQ(libzovimg_get_imagefile_range(s, &last, &first), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, set.layouts[3].vols.back().vol);

    // The independent reader sees the same snapshots.
    std::string listing = dir.path + "/listing.json";
    ASSERT_EQ(RunZirReader({"list", dir.path, "bk"}, listing), 0);
    std::string text(reinterpret_cast<const char*>(ReadFile(listing).data()), ReadFile(listing).size());
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(text.find("\"first_vol\": " + std::to_string(set.first[i]) + ","), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '{') - 1, 4 + 4 * 2 + (4 * 4 + 1))
        << "snapshots, disks, partitions";
}

TEST_F(ChainTest, EveryStoredPartitionReadsAsTheIndependentReaderExtractsIt) {
    int compared = 0;
    for (int i = 0; i < 4; ++i) {
        SNAP_DATA* snap = SnapByFirstVol(s, set.first[i]);
        ASSERT_NE(snap, nullptr);
        for (uint32_t sig : {101u, 102u, 103u, 201u, 202u}) {
            IMAGE_PART* p = FindPart(snap, sig);
            if (!p)
                continue;
            std::string out = dir.path + "/py_" + std::to_string(i) + "_" + std::to_string(sig);
            ASSERT_EQ(RunZirReader({"extract", dir.path, "bk", std::to_string(set.first[i]),
                                    std::to_string(sig), out}),
                      0);
            std::vector<uint8_t> mine;
            ASSERT_TRUE(ReadWhole(p, mine)) << "snapshot " << i << " partition " << sig << "\n"
                                            << Reports::All();
            ASSERT_TRUE(ReadFile(out) == mine) << "snapshot " << i << " partition " << sig;
            ++compared;
            libzovimg_stop_read_part(p);
        }
    }
    EXPECT_EQ(compared, 4 * 4 + 1);
}

TEST_F(ChainTest, EachSectorComesFromTheNewestSnapshotOfItsChainAndGapsReadZero) {
    std::vector<uint8_t> img;
    // Full snapshot: sector 45 lies between the first two runs (0..39, 120..164).
    ASSERT_TRUE(ReadWhole(FindPart(SnapByFirstVol(s, set.first[0]), 101), img));
    EXPECT_EQ(TagOf(img, 0), 1u);
    EXPECT_EQ(std::count(img.begin() + 45 * 512, img.begin() + 120 * 512, 0), 75 * 512);
    // Second incremental: its own run, the first incremental's run, the full snapshot's runs.
    ASSERT_TRUE(ReadWhole(FindPart(SnapByFirstVol(s, set.first[3]), 101), img));
    EXPECT_EQ(TagOf(img, 5050), 4u);
    EXPECT_EQ(TagOf(img, 120), 2u);
    EXPECT_EQ(zir::Get64(img.data() + 120 * 512 + 4), 120u);
    EXPECT_EQ(TagOf(img, 1200), 1u);
    EXPECT_EQ(TagOf(img, 19995), 2u);
    EXPECT_EQ(TagOf(img, 19980), 0u);  // in no run of the chain
    // The differential builds on the full snapshot only, never on the incrementals.
    ASSERT_TRUE(ReadWhole(FindPart(SnapByFirstVol(s, set.first[2]), 101), img));
    EXPECT_EQ(TagOf(img, 1000), 3u);
    EXPECT_EQ(TagOf(img, 9000), 1u);
    EXPECT_EQ(TagOf(img, 9100), 0u);  // only the first incremental stores it
    // A partition new in an incremental (chain start 1) needs no earlier snapshot.
    ASSERT_TRUE(ReadWhole(FindPart(SnapByFirstVol(s, set.first[1]), 103), img));
    EXPECT_EQ(TagOf(img, 999), 2u);
}

TEST_F(ChainTest, ByteReadsThroughTheOperationTableMatchSectorReads) {
    IMAGE_PART* p = FindPart(SnapByFirstVol(s, set.first[3]), 101);
    ASSERT_EQ(p->ops->start_read(p), 0);
    std::vector<uint8_t> sectors(4 * 512), bytes(1000);
    ASSERT_EQ(p->ops->read_sectors(p, 119, 4, sectors.data()), 4);
    ASSERT_EQ(p->ops->pos_read(p, 119 * 512 + 300, 1000, bytes.data()), 1000);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sectors.begin() + 300));
    EXPECT_EQ(p->ops->pos_write(p, 0, 512, sectors.data()), -1);
    EXPECT_EQ(p->ops->write_sectors(p, 0, 1, sectors.data()), -1);
    EXPECT_EQ(p->ops->read_sectors(p, p->length - 1, 2, sectors.data()), -1) << "past the partition's end";
    EXPECT_EQ(p->ops->stop_read(p), 0);
}

TEST_F(ChainTest, FirstVolumesOnlyAndReloadReleaseTheEarlierLoad) {
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.path).c_str(), u"bk", 1), 0);
    EXPECT_EQ(s->snaps.size(), 4u);
    for (auto& p : s->snaps) EXPECT_TRUE(p->from_first);
    uint32_t index = 99;
    SNAP_DATA* found = libzovimg_find_last_snap(s, 0, 2, zir::WidenTime(set.t3), &index);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(libzovimg_find_last_snap(s, 0, 2, zir::WidenTime(set.t4), &index), nullptr);
    EXPECT_EQ(index, 4u);
}

}  // namespace

namespace {

TEST(ChainEdges, RangeLoadAndAMissingParentNamesItsVolume) {
    Reports::Install();
    TempDir dir;
    ChainSet cs = WriteChainSet(dir.path, "bk");
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    libzovimg_unload_image(s);
    // Any volume in the range brings its snapshot: here only the first incremental's.
    ASSERT_EQ(libzovimg_load_specified_range_snaps(s, W(dir.Folder()).c_str(), u"bk", cs.first[1] + 1,
                                                   cs.first[2] - 1),
              0);
    ASSERT_EQ(s->snaps.size(), 1u);
    EXPECT_EQ(s->snaps[0]->kind, uint32_t(zir::kSnapIncremental));
    EXPECT_FALSE(s->snaps[0]->from_first);
    // Read from a later volume it has no count, so its last volume is first - 1: no range at all.
    DWORD last = 0, first = 0;
    EXPECT_EQ(libzovimg_get_imagefile_range(s, &last, &first), -1);
    EXPECT_TRUE(Reports::Saw("*min_seq > *max_seq"));
    // Its base is not loaded: the read fails and names the parent's first volume.
    IMAGE_PART* p = FindPart(s->snaps[0].get(), 101);
    uint8_t sec[512];
    EXPECT_EQ(libzovimg_read_sectors(p, 0, 1, sec), -1);
    EXPECT_TRUE(Reports::Saw("!plast_snap")) << Reports::All();
    EXPECT_EQ(p->data->missing_parent_vol, 1u);
    EXPECT_TRUE(Reports::Saw("bk1.zir, is missing")) << Reports::All();
    // A partition new in that snapshot needs no base.
    std::vector<uint8_t> img;
    EXPECT_TRUE(ReadWhole(FindPart(s->snaps[0].get(), 103), img));
    EXPECT_EQ(libzovimg_load_specified_range_snaps(s, W(dir.Folder()).c_str(), u"bk", 5, 4), -1);
    libzovimg_unload_image(s);
}

}  // namespace
