// The search for the image partition a new snapshot continues.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

TEST(BaseMatch, DifferentialsBuildOnFullsAndTwoEqualDisksGetTwoBases) {
    Reports::Install();
    TempDir dir;
    ChainSet cs = WriteChainSet(dir.path, "bk", UINT64_MAX);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"bk", 0), 0);
    LIVE_PART_KEY key;
    key.start = 2048;
    key.length = 20000;
    key.fs_kind = 0;
    key.disk_index = 0;
    key.disk_signature = 0x11111111;
    IMAGE_PART* inc = zov_match_part_from_storage(nullptr, &key, s, 2, nullptr, 0);
    ASSERT_NE(inc, nullptr);
    EXPECT_EQ(libzovimg_get_part_snap(inc)->first_vol, cs.first[3]) << "latest snapshot first";
    IMAGE_PART* diff = zov_match_part_from_storage(nullptr, &key, s, 3, nullptr, 0);
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(libzovimg_get_part_snap(diff)->kind, uint32_t(zir::kSnapFull));

    // Two disks with an equal partition (disk one's logical partition lies at 4096 on disk one only;
    // disk zero's partition at 2048 has its twin nowhere): the same-disk base wins, and a base
    // already given is never given again.
    LIVE_PART_KEY other = key;
    other.disk_index = 1;
    other.disk_signature = 0x22222222;
    other.start = 4096;
    other.length = 3000;
    other.fs_kind = 11;
    IMAGE_PART* c = zov_match_part_from_storage(nullptr, &other, s, 2, nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(uint32_t(c->rec.signature), 201u);
    IMAGE_PART* taken[] = {inc};
    EXPECT_EQ(zov_match_part_from_storage(nullptr, &key, s, 2, taken, 1), nullptr)
        << "partition 101 of every snapshot is the same base";
    key.disk_index = 1;  // a twin on another disk still finds the base of disk zero when unused
    key.disk_signature = 0x33333333;
    EXPECT_EQ(uint32_t(zov_match_part_from_storage(nullptr, &key, s, 2, nullptr, 0)->rec.signature), 101u);
    libzovimg_unload_image(s);
}

// Two disks backed up together, each with a partition of the same place, size and kind: a new
// snapshot of either continues the partition of its own disk, known by the disk signature, or by the
// disk's position when a signature is missing.
TEST(BaseMatch, EqualPartitionsOfTwoDisksEachContinueTheirOwnDisk) {
    Reports::Install();
    TempDir dir;
    SnapPlan plan;
    plan.time = Packed(2024, 6, 1, 9, 0);
    for (uint32_t i = 0; i < 2; ++i) {
        DiskPlan d;
        d.name = "twin " + std::to_string(i);
        d.disk_signature = i == 0 ? 0xAAAA0000 : 0;  // the second disk's signature is unknown
        d.parts.push_back(Part(2048, 10000, 301 + i, {{0, 100}}, 1));
        plan.disks.push_back(d);
    }
    WriteSnapshot(dir.path, "tw", plan);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"tw", 0), 0);
    struct Case {
        uint32_t disk_index, disk_signature, expected;
    } cases[] = {
        {0, 0xAAAA0000, 301},  // by signature
        {1, 0xBBBB0000, 302},  // a signature the image does not know: by position
        {1, 0, 302},           // no signature: by position
        {0, 0, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk_index);
        LIVE_PART_KEY key;
        key.start = 2048;
        key.length = 10000;
        key.fs_kind = 0;
        key.disk_index = c.disk_index;
        key.disk_signature = c.disk_signature;
        IMAGE_PART* base = zov_match_part_from_storage(nullptr, &key, s, 2, nullptr, 0);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(uint32_t(base->rec.signature), c.expected);
    }
    libzovimg_unload_image(s);
}

}  // namespace
