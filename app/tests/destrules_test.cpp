// The destination rules over disk models of image files with real FAT32 file systems.
#include "zovwin/destrules.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovwin/strtable.h"

using namespace zovdisk::testfix;

namespace {

class DestRules : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite, so the five models are shared. A
    // test that changed one would change what the later tests see.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        // EXPECT is used because the lambda returns a value, which ASSERT does not allow. A failed
        // MakeDisk is recorded and the open is still tried; a model that stays null is caught by
        // the ASSERT at the start of the first test.
        auto make = [&](const char* name, uint64_t sectors, std::vector<Part> parts) {
            const std::string image = dir_->File(name);
            EXPECT_TRUE(MakeDisk(image, sectors, false, parts, error)) << error;
            return zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        };
        // The sizes drive the rules. The source disk has 200000 sectors, so the 400000-sector
        // disks have room for it and the 60000-sector one has not. Its FAT32 partition is 80000
        // sectors long, twice the partition on small_.
        src_ = make("src.img", 200000, {Part(2048, 80000, "c", false, Fs::Fat32), Part(90000, 20000, "83")});
        big_ = make("big.img", 400000, {Part(2048, 300000, "83")});
        small_ = make("small.img", 60000, {Part(2048, 40000, "c", false, Fs::Fat32)});
        sys_ = make("sys.img", 400000, {Part(2048, 100000, "83")});
        img_ = make("img.img", 400000, {Part(2048, 100000, "83")});
    }
    static void TearDownTestSuite() {
        // Null entries are skipped because a model may have failed to open. The models go before
        // the directory object that holds their image files.
        for (auto* d : {src_, big_, small_, sys_, img_})
            if (d)
                zov_destroy_all_disks(d);
        delete dir_;
    }
    // Passing nullptr as the previous partition starts the walk at the first one.
    static BACKUP_PARTITION_INFO* First(_DISK_INFOMATION* d) { return zov_disk_next_partition(d, nullptr); }

    static inline TempDir* dir_ = nullptr;
    // Static, because the suite functions that fill and release them are static.
    static inline _DISK_INFOMATION *src_ = nullptr, *big_ = nullptr, *small_ = nullptr, *sys_ = nullptr,
                                   *img_ = nullptr;
};

TEST_F(DestRules, EachRuleDecidesWithItsHint) {
    ASSERT_TRUE(src_ && big_ && small_ && sys_ && img_);
    struct Row {
        const char* name;
        bool clone, sourceIsDisk, sbs;
        _DISK_INFOMATION* disk;
        BACKUP_PARTITION_INFO* part;
        bool valid;
        const char16_t* hint;
    };
    BACKUP_PARTITION_INFO* fat = First(src_);
    // Each refusal has one cause. The img_ and sys_ disks and their 100000-sector partitions are
    // larger than the source, so size cannot be what refuses them. Both "smaller" partition rows
    // use the same 40000-sector target, and sectorBySector alone flips the verdict: the used space
    // fits, the full 80000 sectors do not.
    const Row rows[] = {
        {"nothing chosen", false, true, false, nullptr, nullptr, false, u"STR_TIP_SEL_DEST_DISK_RES"},
        {"nothing chosen, partition", true, false, false, nullptr, nullptr, false,
         u"STR_TIP_SEL_DEST_PART_CLONE"},
        {"disk for a partition", false, false, false, big_, nullptr, false, u"STR_TIP_SEL_DEST_PART_RES"},
        {"disk of the image", false, true, false, img_, nullptr, false, u"STR_IMAGE_IS_LOCATED2"},
        {"clone onto itself", true, true, false, src_, nullptr, false, u"STR_CLONE_ITSELF"},
        {"system disk", false, true, false, sys_, nullptr, false, u"STR_RES_SYS_ON2"},
        {"system disk, clone", true, true, false, sys_, nullptr, false, u"STR_CLONE_SYS_ON2"},
        {"a larger disk", false, true, false, big_, nullptr, true, u"STR_WIZ_CLICK_PROCEED"},
        {"a smaller disk", false, true, false, small_, nullptr, false, u"STR_DST_DISK_TOO_SMALL"},
        {"partition for a disk", true, true, false, nullptr, First(big_), false,
         u"STR_TIP_SEL_DEST_DISK_CLONE"},
        {"partition of the image", false, false, false, nullptr, First(img_), false, u"STR_IMAGE_IS_LOCATED"},
        {"clone onto its partition", true, false, false, nullptr, fat, false, u"STR_CLONE_ITSELF"},
        {"system partition", false, false, false, nullptr, First(sys_), false, u"STR_RES_SYS_ON"},
        {"system partition, clone", true, false, false, nullptr, First(sys_), false, u"STR_CLONE_SYS_ON"},
        {"smaller but room for the used space", false, false, false, nullptr, First(small_), true,
         u"STR_WIZ_CLICK_PROCEED"},
        {"smaller, sector by sector", false, false, true, nullptr, First(small_), false,
         u"STR_DST_PART_TOO_SMALL"},
    };
    for (const Row& r : rows) {
        DestChoice c;
        c.clone = r.clone;
        c.sourceIsDisk = r.sourceIsDisk;
        // Exactly one of sourceDisk and sourcePart is set, following sourceIsDisk.
        c.sourceDisk = r.sourceIsDisk ? src_ : nullptr;
        c.sourcePart = r.sourceIsDisk ? nullptr : fat;
        c.sectorBySector = r.sbs;
        c.destDisk = r.disk;
        c.destPart = r.part;
        // A clone reads no image, so no partition is given as the image's place.
        c.imageOn = r.clone ? nullptr : First(img_);
        // Image and system places are given as partitions, even for the rows whose destination is
        // a whole disk. The check therefore has to relate a partition to its disk.
        c.systemOn = First(sys_);
        DestVerdict v = ZovCheckDestination(c);
        EXPECT_EQ(v.valid, r.valid) << r.name;
        EXPECT_EQ(v.hint, ZovWinStringIndex(r.hint)) << r.name;
    }
}

TEST_F(DestRules, APartitionNeedsItsUsedSpaceOrItsLength) {
    BACKUP_PARTITION_INFO* fat = First(src_);
    const ULONGLONG used = ZovPartitionNeed(fat, false);
    EXPECT_GT(used, 0u);
    // 40000 is the length of the partition on small_, so this bound is also what lets the row
    // "smaller but room for the used space" pass.
    EXPECT_LT(used, 40000u) << "an almost empty FAT32 uses little of its 80000 sectors";
    EXPECT_EQ(ZovPartitionNeed(fat, true), 80000u);
    // Continuing the walk from the FAT32 partition reaches the one at sector 90000, which was made
    // without a file system.
    BACKUP_PARTITION_INFO* unknown = zov_disk_next_partition(src_, fat);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(ZovPartitionNeed(unknown, false), 20000u) << "no file system to ask: the length";
}

}  // namespace
