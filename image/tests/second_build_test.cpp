// The reader sources built a second time with other settings (4 cache units, first error kept)
// live in one program beside the library without clashing, and read the same bytes.
#include "chain_set.h"
#include "second_build.h"
#include "test_util.h"

#include "zov_reader_config.h"  // the second build's settings
#include "image_reader.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

TEST(SecondBuild, ReadsTheSameBytesWithFourCacheUnitsAndKeepsTheFirstError) {
    Reports::Install();
    TempDir dir;
    ChainSet cs = WriteChainSet(dir.path, "bk");
    _STORAGE_DATA_* lib = libzovimg_get_storage_data();
    _STORAGE_DATA_* drv = zovimg::second::Storage();
    ASSERT_EQ(libzovimg_load_image2(lib, W(dir.Folder()).c_str(), u"bk", 0), 0);
    ASSERT_EQ(zovimg::second::load_image2(drv, W(dir.Folder()).c_str(), u"bk", 0), 0);
    EXPECT_EQ(lib->cache.size(), 32u);
    EXPECT_EQ(drv->cache.size(), 4u);
    IMAGE_PART* a = FindPart(SnapByFirstVol(lib, cs.first[3]), 101);
    IMAGE_PART* b =
        zovimg::second::get_part_from_signature(SnapByFirstVol(drv, cs.first[3])->FirstDisk(), 101);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->ops, b->ops) << "each build has its own operations";
    std::vector<uint8_t> x, y(b->length * 512);
    ASSERT_TRUE(ReadWhole(a, x));
    ASSERT_EQ(b->ops->read_sectors(b, 0, uint32_t(b->length), y.data()), int64_t(b->length));
    EXPECT_TRUE(x == y);
    // Four slots: the fifth distinct unit evicts the first. Partition 102 of the full snapshot
    // stores sectors 0..999 and 4000..4999, units 0 to 7 of its stream.
    IMAGE_PART* f = zovimg::second::get_part_from_signature(SnapByFirstVol(drv, 1)->FirstDisk(), 102);
    ASSERT_EQ(zovimg::second::zov_start_read_part(f), 0);
    const uint64_t before = drv->stats.inflates;
    uint8_t sec[512];
    for (uint64_t sector : {0, 256, 512, 768, 4300}) ASSERT_EQ(f->ops->read_sectors(f, sector, 1, sec), 1);
    ASSERT_EQ(f->ops->read_sectors(f, 0, 1, sec), 1);
    EXPECT_EQ(drv->stats.inflates, before + 6);

    zovimg::second::ClearFirstError();
    EXPECT_EQ(zovimg::second::load_image2(drv, W(dir.Folder()).c_str(), u"none", 0), -1);
    EXPECT_EQ(zovimg::second::load_image2(drv, u"/no/such/folder/", u"none", 0), -1);
    EXPECT_NE(N(zovimg::second::FirstError()).find(dir.path), std::string::npos) << "the first report stays";
    zovimg::second::unload_image(drv);
    libzovimg_unload_image(lib);
}

}  // namespace
