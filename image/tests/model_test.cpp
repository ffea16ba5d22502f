// A loaded snapshot seen through the disk model: image disks whose partitions read the image.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

#if __has_include("zovdisk/zovdisk.h")
#include "zovdisk/zovdisk.h"

using namespace zovtest;

namespace {

TEST(Model, SnapshotDisksAsDiskModelObjectsReadTheImage) {
    Reports::Install();
    TempDir dir;
    ChainSet cs = WriteChainSet(dir.path, "bk");
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"bk", 0), 0);
    SNAP_DATA* snap = SnapByFirstVol(s, cs.first[3]);
    _DISK_INFOMATION* list = libzovimg_get_model_disks(snap);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(libzovimg_get_model_disks(snap), list) << "built once";
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->kind, ZOV_DISK_IMAGE);
    EXPECT_EQ(std::u16string(list->next->name), u"disk one");
    EXPECT_EQ(list->next->disk_signature, 0x22222222u);
    // Disk one walks container, logical, primary.
    std::vector<uint64_t> starts;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(list->next, nullptr); p;
         p = zov_disk_next_partition(list->next, p))
        starts.push_back(p->start);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2048, 4096, 200000}));
    // Partition 101 through the model's operations equals the library's own read.
    BACKUP_PARTITION_INFO* mp = zov_disk_next_partition(list, nullptr);
    ASSERT_EQ(uint32_t(mp->head.signature), 101u);
    ASSERT_EQ(mp->private_kind, ZOV_PRIVATE_IMAGE);
    IMAGE_PART* ip = libzovimg_model_part_image(mp);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(mp->ops->open(mp), 0);
    std::vector<uint8_t> a(mp->length * 512), b;
    for (uint64_t at = 0; at < mp->length; at += 1000) {
        uint32_t n = uint32_t(std::min<uint64_t>(1000, mp->length - at));
        ASSERT_EQ(mp->ops->read_sectors(mp, at, n, a.data() + at * 512), n);
    }
    EXPECT_EQ(mp->ops->write_sectors(mp, 0, 1, a.data()), -1);
    mp->ops->close(mp);
    ASSERT_TRUE(ReadWhole(ip, b));
    EXPECT_TRUE(a == b);
    libzovimg_unload_image(s);  // releases the model with the snapshot
}

}  // namespace
#endif
