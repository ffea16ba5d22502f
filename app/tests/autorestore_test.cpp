// The automatic restore of a protected image and the protected destination checks, over disk models
// of image files laid out by sfdisk.
#include "zovwin/autorestore.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovwin/wizflow.h"

using namespace zovdisk::testfix;
using platform::win32::ToUtf8;

namespace {

// Builds disk models from image files and keeps them in owned_ until TearDown. The tests join them
// into lists through next, which does not change who owns them.
class AutoRestore : public ::testing::Test {
protected:
    _DISK_INFOMATION* Disk(const std::string& name, uint64_t sectors, std::vector<Part> parts,
                           uint32_t number) {
        std::string error;
        EXPECT_TRUE(MakeDisk(dir_.File(name), sectors, false, parts, error)) << error;
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(dir_.File(name)).c_str(), number);
        EXPECT_NE(d, nullptr);
        owned_.push_back(d);
        return d;
    }
    // An image disk whose partitions are all protected.
    _DISK_INFOMATION* ImageDisk(const std::string& name, uint32_t number, uint64_t end) {
        // The partition runs from 2048 up to end, and the disk is 4096 sectors longer. For end
        // 50000 the length is 47952 and the disk has 54096 sectors, which lets a test tell the
        // space needed from the disk size.
        _DISK_INFOMATION* d = Disk(name, end + 4096, {Part(2048, end - 2048, "83")}, number);
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p))
            p->head.protected_part = 1;
        return d;
    }
    // Rewrites the next link of each disk passed in and ends the list at the last one, so a disk
    // can be put into a new list by a later call. It is in one list at a time.
    static _DISK_INFOMATION* Chain(std::vector<_DISK_INFOMATION*> disks) {
        for (size_t i = 0; i < disks.size(); ++i)
            disks[i]->next = i + 1 < disks.size() ? disks[i + 1] : nullptr;
        return disks.empty() ? nullptr : disks[0];
    }
    void TearDown() override {
        // Cut all links before destroying anything: each call below must get a single disk, or a
        // linked one could be destroyed twice.
        for (auto* d : owned_) d->next = nullptr;
        for (auto* d : owned_) zov_destroy_all_disks(d);
    }
    TempDir dir_;
    std::vector<_DISK_INFOMATION*> owned_;
};

TEST_F(AutoRestore, ImageDisksGoToTheMachineDisksInOrderLeavingOutTheSystemAndImageDisks) {
    _DISK_INFOMATION* i0 = ImageDisk("i0.img", 0, 50000);
    _DISK_INFOMATION* i1 = ImageDisk("i1.img", 1, 40000);
    // The system and image disks are larger than both images, so leaving them out cannot be a
    // matter of size.
    _DISK_INFOMATION* sys = Disk("m0.img", 100000, {}, 0);
    _DISK_INFOMATION* img = Disk("m1.img", 100000, {}, 1);
    _DISK_INFOMATION* m2 = Disk("m2.img", 60000, {}, 2);
    _DISK_INFOMATION* m3 = Disk("m3.img", 60000, {}, 3);
    _DISK_INFOMATION* m4 = Disk("m4.img", 600000, {}, 4);  // no entry in the record
    _DISK_INFOMATION* images = Chain({i0, i1});
    _DISK_INFOMATION* machine = Chain({sys, img, m2, m3, m4});
    std::vector<AutoRestorePair> pairs;
    ASSERT_EQ(ZovPlanAutoRestore(images, machine, sys, img, false, pairs), AutoRestoreResult::Ready);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].image, i0);
    EXPECT_EQ(pairs[0].dest, m2);
    // The end of the protected partition, not the image disk's 54096 sectors.
    EXPECT_EQ(pairs[0].need, 50000u);
    EXPECT_EQ(pairs[1].dest, m3);
    const auto lines = ZovAutoRestoreLines(pairs);
    ASSERT_EQ(lines.size(), 2u);
    // Matches only at the start of the line; the size in the brackets is left open.
    EXPECT_EQ(ToUtf8(lines[0]).rfind("Disk 0 -> Disk 2 (", 0), 0u) << ToUtf8(lines[0]);

    // In the recovery environment the running system's disk is a destination too.
    ASSERT_EQ(ZovPlanAutoRestore(images, machine, sys, img, true, pairs), AutoRestoreResult::Ready);
    EXPECT_EQ(pairs[0].dest, sys);
    // The image disk stays excluded here as well, so the second image moves up to disk 2.
    EXPECT_EQ(pairs[1].dest, m2);

    RESTORE_WIZARD_DATA w;
    // Planned again because the call above filled pairs with the recovery environment's choice.
    ASSERT_EQ(ZovPlanAutoRestore(images, machine, sys, img, false, pairs), AutoRestoreResult::Ready);
    ASSERT_TRUE(ZovApplyAutoRestore(pairs, w));
    EXPECT_EQ(w.wholeDisk, 1u);
    EXPECT_EQ(w.sectorBySector, 1u);
    EXPECT_EQ(w.restoreMbr, 1u);
    EXPECT_EQ(w.sourceDisks[0], i0);
    EXPECT_EQ(w.sourceDisks[1], i1);
    // Destinations are stored under the machine's disk number, so disk 2 is at index 2, while the
    // sources and the restore models start at 0.
    EXPECT_EQ(w.destDisks[2], m2);
    EXPECT_EQ(w.destDisks[3], m3);
    ASSERT_NE(w.restoreDisks[0], nullptr);
    ASSERT_NE(w.restoreDisks[1], nullptr);
    EXPECT_EQ(w.restoreDisks[0]->device_disk, m2);
    // These models were made by ZovApplyAutoRestore and are not in owned_, so TearDown would not
    // destroy them.
    for (auto* r : w.restoreDisks)
        if (r)
            zov_destroy_all_disks(r);
}

TEST_F(AutoRestore, RefusesWhatTheRecordOrTheDisksCannotTake) {
    _DISK_INFOMATION* i0 = ImageDisk("i0.img", 0, 50000);
    _DISK_INFOMATION* i1 = ImageDisk("i1.img", 1, 70000);
    _DISK_INFOMATION* m0 = Disk("m0.img", 60000, {}, 0);
    _DISK_INFOMATION* m1 = Disk("m1.img", 60000, {}, 1);
    std::vector<AutoRestorePair> pairs;
    int failing = -1;
    // One image disk is not enough for the automatic restore, even though it would fit.
    EXPECT_EQ(ZovPlanAutoRestore(Chain({i0}), Chain({m0, m1}), nullptr, nullptr, false, pairs),
              AutoRestoreResult::Single);
    // The first image fits (50000 into 60000), the second does not (70000 into 60000). failing
    // names the second, and pairs comes back empty instead of half filled.
    EXPECT_EQ(ZovPlanAutoRestore(Chain({i0, i1}), Chain({m0, m1}), nullptr, nullptr, false, pairs, &failing),
              AutoRestoreResult::TooSmall);
    EXPECT_EQ(failing, 1);
    EXPECT_TRUE(pairs.empty());
    // With m0 as the system disk, one destination is left for two images. The count is reported
    // although the second image would be too large as well.
    EXPECT_EQ(ZovPlanAutoRestore(Chain({i0, i1}), Chain({m0, m1}), m0, nullptr, false, pairs),
              AutoRestoreResult::TooFewDestinations);
    // Number 4 is refused ahead of the size, as this image is still too large for m1.
    i1->disk_number = 4;
    EXPECT_EQ(ZovPlanAutoRestore(Chain({i0, i1}), Chain({m0, m1}), nullptr, nullptr, false, pairs),
              AutoRestoreResult::DiskNumberTooHigh);
}

TEST_F(AutoRestore, ProtectedDestinationChecks) {
    _DISK_INFOMATION* image = Disk("i.img", 200000, {Part(2048, 60000, "83"), Part(70000, 20000, "83")}, 0);
    BACKUP_PARTITION_INFO* second = zov_disk_next_partition(image, zov_disk_next_partition(image, nullptr));
    second->head.protected_part = 1;
    // Only the protected partition counts: it starts at 70000 and is 20000 long, so it ends at
    // 90000. The first partition, from 2048, has no influence.
    const ProtectedExtent one = ZovProtectedExtent(image);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.maxStart, 70000u);
    EXPECT_EQ(one.maxEnd, 90000u);
    _DISK_INFOMATION* dest = Disk(
        "d.img", 200000, {Part(2048, 60000, "83"), Part(70000, 30000, "83"), Part(110000, 10000, "83")}, 1);
    BACKUP_PARTITION_INFO* d1 = zov_disk_next_partition(dest, nullptr);
    BACKUP_PARTITION_INFO* d2 = zov_disk_next_partition(dest, d1);
    BACKUP_PARTITION_INFO* d3 = zov_disk_next_partition(dest, d2);
    // Changes the model only; on the disk this partition starts at 110000. It now covers 70000 to
    // 80000 and so overlaps d2.
    d3->start = 70000;
    d3->length = 10000;  // same start, ends too early
    auto text = [](const char16_t* t) { return t ? ToUtf8(t) : std::string("accepted"); };
    // A single protected partition may go to one that starts at the same sector and reaches at
    // least as far: d2 ends at 100000, past 90000.
    EXPECT_EQ(text(ZovCheckProtectedDest(one, nullptr, d2)), "accepted");
    EXPECT_EQ(text(ZovCheckProtectedDest(one, nullptr, d1)), "Part bootbegin is not same!");
    EXPECT_EQ(text(ZovCheckProtectedDest(one, nullptr, d3)), "Please choice part size is not same!");
    // For a whole disk only the end matters: 90000 fits into 200000 sectors, the 300000 below does
    // not.
    EXPECT_EQ(text(ZovCheckProtectedDest(one, dest, nullptr)), "accepted");
    ProtectedExtent far = one;
    far.maxEnd = 300000;
    EXPECT_EQ(text(ZovCheckProtectedDest(far, dest, nullptr)), "Destination disk is smaller!");
    // With two protected partitions, a single partition is no longer accepted as the destination,
    // not even d2.
    zov_disk_next_partition(image, nullptr)->head.protected_part = 1;
    EXPECT_EQ(text(ZovCheckProtectedDest(ZovProtectedExtent(image), nullptr, d2)),
              "Please choice disk to restore!");
}

}  // namespace
