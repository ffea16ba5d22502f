// The unit cache (32 units, the oldest load goes first, hits do not renew) and volumes opened only
// when a unit in them is first needed.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

class CacheTest : public ::testing::Test {
protected:
    void Write(uint64_t max_data) {
        SnapPlan plan;
        plan.time = Packed(2025, 1, 2, 3, 4);
        plan.max_data_per_volume = max_data;
        DiskPlan d;
        d.parts.push_back(Part(2048, 40 * 256, 7, {{0, 40 * 256}}, 1));
        plan.disks.push_back(d);
        layout = WriteSnapshot(dir.path, "c", plan);
        s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"c", 0), 0) << Reports::All();
        part = FindPart(s->snaps[0].get(), 7);
        ASSERT_NE(part, nullptr);
        ASSERT_EQ(libzovimg_start_read_part(part), 0);
    }
    void TearDown() override { libzovimg_unload_image(s); }
    // Reads one sector of a unit and checks it came from that unit.
    void ReadUnit(uint32_t unit) {
        uint8_t sec[512];
        ASSERT_EQ(libzovimg_read_sectors(part, uint64_t(unit) * 256 + 5, 1, sec), 1);
        ASSERT_EQ(zir::Get64(sec + 4), uint64_t(unit) * 256 + 5);
    }
    TempDir dir;
    SetLayout layout;
    _STORAGE_DATA_* s = nullptr;
    IMAGE_PART* part = nullptr;
};

TEST_F(CacheTest, ThirtyTwoUnitsAndTheOldestLoadGoesFirst) {
    Reports::Install();
    Write(UINT64_MAX);
    ASSERT_EQ(s->cache.size(), 32u);
    for (uint32_t u = 0; u < 32; ++u) ReadUnit(u);
    EXPECT_EQ(s->stats.inflates, 32u);
    for (uint32_t u = 0; u < 32; ++u) ReadUnit(u);
    EXPECT_EQ(s->stats.inflates, 32u) << "all 32 are cached";
    ReadUnit(32);  // evicts unit 0, the oldest load
    EXPECT_EQ(s->stats.inflates, 33u);
    ReadUnit(1);
    EXPECT_EQ(s->stats.inflates, 33u);
    ReadUnit(0);  // reloaded; evicts unit 1 although it was just hit
    EXPECT_EQ(s->stats.inflates, 34u);
    ReadUnit(1);
    EXPECT_EQ(s->stats.inflates, 35u);
    // Free slots are taken from the last one down.
    libzovimg_stop_read_part(part);
    ASSERT_EQ(libzovimg_start_read_part(part), 0);
    ReadUnit(3);
    EXPECT_EQ(s->cache.back().unit, 3);
    ReadUnit(4);
    EXPECT_EQ(s->cache[30].unit, 4);
}

TEST_F(CacheTest, SameUnitNumberOfTwoChainMembersTakesTwoSlots) {
    Reports::Install();
    TempDir d2;
    std::swap(dir.path, d2.path);
    ChainSet cs = WriteChainSet(dir.path, "bk");
    s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"bk", 0), 0);
    part = FindPart(SnapByFirstVol(s, cs.first[1]), 101);
    uint8_t sec[512 * 2];
    // Sector 0 is in unit 0 of the full snapshot's stream, sector 100 in unit 0 of the incremental's.
    ASSERT_EQ(libzovimg_read_sectors(part, 0, 1, sec), 1);
    ASSERT_EQ(libzovimg_read_sectors(part, 100, 1, sec + 512), 1);
    EXPECT_EQ(zir::Get32(sec), 1u);
    EXPECT_EQ(zir::Get32(sec + 512), 2u);
    int used = 0;
    for (auto& slot : s->cache) used += slot.unit == 0;
    EXPECT_EQ(used, 2);
    std::swap(dir.path, d2.path);
}

TEST_F(CacheTest, AVolumeOpensOnlyWhenAUnitInItIsFirstNeeded) {
    Reports::Install();
    Write(300000);  // a few units per volume
    ASSERT_GE(layout.vols.size(), 3u);
    libzovimg_stop_read_part(part);
    libzovimg_close_all_image_file(s);
    const uint64_t opens = s->stats.volume_opens;
    ASSERT_EQ(libzovimg_start_read_part(part), 0);
    EXPECT_EQ(s->stats.volume_opens, opens + 1) << "run table and first piece lie in volume 1";
    EXPECT_EQ(part->data->pieces.size(), 1u);
    const uint32_t last_unit = 39;
    ReadUnit(last_unit);
    EXPECT_EQ(part->data->pieces.size(), layout.vols.size());
    EXPECT_EQ(s->stats.volume_opens, opens + layout.vols.size());
    ReadUnit(0);
    EXPECT_EQ(s->stats.volume_opens, opens + layout.vols.size()) << "open volumes are kept";
    // Files closed behind the reader's back reopen on demand.
    libzovimg_close_all_image_file(s);
    ReadUnit(20);
    EXPECT_EQ(s->stats.volume_opens, opens + layout.vols.size() + 1);
}

TEST_F(CacheTest, StartingAnotherPartitionNeverServesTheFirstOnesUnits) {
    Reports::Install();
    SnapPlan plan;
    plan.time = Packed(2025, 1, 2, 3, 4);
    DiskPlan d;
    d.parts.push_back(Part(2048, 512, 7, {{0, 512}}, 1));
    d.parts.push_back(Part(4096, 512, 8, {{0, 512}}, 2));
    plan.disks.push_back(d);
    WriteSnapshot(dir.path, "two", plan);
    s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"two", 0), 0);
    IMAGE_PART* a = FindPart(s->snaps[0].get(), 7);
    IMAGE_PART* b = FindPart(s->snaps[0].get(), 8);
    uint8_t sec[512];
    ASSERT_EQ(libzovimg_start_read_part(a), 0);
    ASSERT_EQ(libzovimg_read_sectors(a, 0, 1, sec), 1);
    EXPECT_EQ(zir::Get32(sec), 1u);
    ASSERT_EQ(libzovimg_start_read_part(b), 0);  // without stopping a
    ASSERT_EQ(libzovimg_read_sectors(b, 0, 1, sec), 1);
    EXPECT_EQ(zir::Get32(sec), 2u);
    ASSERT_EQ(libzovimg_read_sectors(a, 0, 1, sec), 1);
    EXPECT_EQ(zir::Get32(sec), 1u);
}

}  // namespace
