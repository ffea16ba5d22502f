// The disk trees over disk models of real image files laid out by sfdisk and sgdisk.
#include "zovwin/disktree.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

using namespace zovdisk::testfix;

namespace {

// Owns the disk list. The destructor body runs before the members are destroyed, so the models are
// released while dir still exists.
struct Disks {
    TempDir dir;
    _DISK_INFOMATION* list = nullptr;
    // The number also names the image file, so disks added with the same number write to the same
    // path. Their models have to keep the layout read at opening: the first test adds three disks
    // as 0 and still expects the first one's four partitions.
    void Add(bool gpt, const std::vector<Part>& parts, uint32_t number) {
        std::string error;
        const std::string image = dir.File("disk" + std::to_string(number) + ".img");
        ASSERT_TRUE(MakeDisk(image, 200000, gpt, parts, error)) << error;
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), number);
        ASSERT_NE(d, nullptr);
        // Takes the address of the head pointer, since the new disk can become the head.
        zov_add_disk_device(d, &list);
    }
    ~Disks() {
        if (list)
            zov_destroy_all_disks(list);
    }
};

std::vector<std::u16string> Texts(const DiskTreeItem& disk) {
    std::vector<std::u16string> t;
    for (const auto& c : disk.children) t.push_back(c.text);
    return t;
}

// Five entries, four of them listed: the type 5 container spans sectors 43008 to 143007 and holds
// the logical partitions at 45056 and 77824.
const std::vector<Part> kMbr = {Part(2048, 40000, "83"), Part(43008, 100000, "5"),
                                Part(45056, 30000, "83", true), Part(77824, 30000, "7", true),
                                Part(145408, 40000, "c")};

TEST(DiskTree, ImageDisksAllNumberedZeroAreNumberedInListOrder) {
    Disks d;
    d.Add(false, kMbr, 0);
    d.Add(true, {Part(2048, 50000, "8300"), Part(53248, 50000, "0700")}, 0);
    d.Add(false, {Part(2048, 50000, "83")}, 0);
    const auto tree = ZovImageDiskTree(d.list);
    ASSERT_EQ(tree.size(), 3u);
    std::vector<uint32_t> numbers;
    for (const auto& t : tree) numbers.push_back(t.disk->disk_number);
    // Read from the models, so the numbering is written into them and not just into the captions.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(tree[0].text, u"Disk 0");
    EXPECT_EQ(tree[2].text, u"Disk 2");
    EXPECT_EQ(tree[0].image, ZOV_IMAGE_DISK);
    // The extended container is left out; logical partitions follow in walking order.
    EXPECT_EQ(Texts(tree[0]),
              (std::vector<std::u16string>{u"Partition 0", u"Partition 1", u"Partition 2", u"Partition 3"}));
    // Sector 45056 is the first logical partition; if the container were listed, this would be
    // 43008.
    EXPECT_EQ(uint64_t(tree[0].children[1].part->head.start), 45056u);
    EXPECT_EQ(tree[0].children[3].part->list_index, 3u);
    EXPECT_EQ(tree[0].children[3].image, ZOV_IMAGE_PARTITION);
    EXPECT_EQ(Texts(tree[1]), (std::vector<std::u16string>{u"Partition 0", u"Partition 1"}));
}

TEST(DiskTree, ImageDisksWithNumbersKeepThemAndUnlistedDisksAreLeftOut) {
    Disks d;
    d.Add(false, kMbr, 0);
    d.Add(false, {Part(2048, 50000, "83")}, 3);
    d.Add(false, {Part(2048, 50000, "83")}, 5);
    // With the numbers 0, 3 and 5, the third node is disk 5.
    d.list->next->next->not_listed = 1;  // the list is kept in number order
    const auto tree = ZovImageDiskTree(d.list);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].disk->disk_number, 0u);
    EXPECT_EQ(tree[1].text, u"Disk 3");
}

TEST(DiskTree, MachineDisksClearTheirFlagsAndLeaveOutTypeZeroUnlessAsked) {
    Disks d;
    d.Add(false, kMbr, 0);
    // The flags are set beforehand so that clearing them can be seen.
    d.list->whole_disk = 1;
    BACKUP_PARTITION_INFO* first = zov_disk_next_partition(d.list, nullptr);
    first->selected = 1;
    BACKUP_PARTITION_INFO* last = nullptr;
    // Ends with the last partition that can be backed up, the primary one at 145408, which then
    // gets type zero.
    for (BACKUP_PARTITION_INFO* p = first; p; p = zov_disk_next_partition(d.list, p))
        if (zov_partition_is_backup(p))
            last = p;
    last->head.type = 0;
    last->selected = 1;

    auto tree = ZovMachineDiskTree(d.list, false, true);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(d.list->whole_disk, 0u);
    EXPECT_EQ(first->selected, 0u);
    EXPECT_EQ(last->selected, 1u) << "a partition left out keeps its flag";
    EXPECT_EQ(Texts(tree[0]), (std::vector<std::u16string>{u"Partition 0", u"Partition 1", u"Partition 2"}));

    // The second argument now lets type zero in, so the fourth partition is listed and loses its
    // flag as well.
    tree = ZovMachineDiskTree(d.list, true, true);
    EXPECT_EQ(tree[0].children.size(), 4u);
    EXPECT_EQ(last->selected, 0u);

    first->head.drive_letter = 'C';
    // A false third argument captions partitions by drive letter, with a question mark where there
    // is none.
    tree = ZovMachineDiskTree(d.list, false, false);
    EXPECT_EQ(tree[0].children[0].text, u"Drive C:");
    EXPECT_EQ(tree[0].children[1].text, u"Drive ?:");
}

}  // namespace
