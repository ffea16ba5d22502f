// The partition map's layout over disk models of real MBR and GPT image files laid out by sfdisk and
// sgdisk.
#include "zovwin/partmap.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/win32/text.h"
#include "zovdisk_testfix/fixture.h"
#include "zovdisk/zovdisk.h"

using namespace zovdisk::testfix;

namespace {

// A fixed text size, 6 pixels per character and 13 high, keeps the expected layout independent of
// fonts.
std::pair<int, int> Measure(const WString& s) {
    return {int(s.size()) * 6, 13};
}

// Owns an image file and the disk model opened on it. The destructor body releases the model
// before the dir member is destroyed. Failures in the constructor are only recorded, so a test
// must check model before using it.
struct Disk {
    TempDir dir;
    _DISK_INFOMATION* model = nullptr;
    Disk(uint64_t sectors, bool gpt, const std::vector<Part>& parts) {
        std::string error;
        const std::string image = dir.File("disk.img");
        EXPECT_TRUE(MakeDisk(image, sectors, gpt, parts, error)) << error;
        model = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        EXPECT_NE(model, nullptr);
    }
    ~Disk() {
        if (model)
            zov_destroy_all_disks(model);
    }
};

// Neighbouring blocks are 2 pixels apart, so a row of three adds 4 to the sum of its widths.
int RowTotal(const std::vector<MapBlock>& row) {
    int total = 0;
    for (const MapBlock& b : row) total += b.width;
    return total + 2 * int(row.size() - 1);
}

TEST(PartitionMap, AnMbrDiskNestsItsLogicalPartitionsAndFillsTheWidth) {
    Disk d(400000, false,
           {Part(2048, 100000, "83"), Part(102400, 200000, "5"), Part(104448, 60000, "83", true),
            Part(166912, 2048, "83", true), Part(350000, 20000, "83")});
    ASSERT_NE(d.model, nullptr);
    PartitionMapModel map;
    map.SetDisk(d.model);
    map.Layout(600, 100, Measure);

    const auto& row = map.blocks();
    int containers = 0;
    for (const MapBlock& b : row) {
        if (!b.container)
            continue;
        ++containers;
        // The two logical partitions are the least a container can hold here; free pieces may add
        // more.
        ASSERT_GE(b.children.size(), 2u);
        EXPECT_EQ(b.usedShare, -1);
        int inner = RowTotal(b.children);
        // The 10 pixels are an inset of 5 on each side, which matches the first child's left edge
        // below.
        EXPECT_EQ(b.width, inner + 10);
        EXPECT_EQ(b.children[0].title.left, b.title.left + 5);
        EXPECT_EQ(b.children[0].title.top, b.title.top + 17);
        EXPECT_EQ(b.children[0].body.Height(), 50);
    }
    EXPECT_EQ(containers, 1);
    // The row keeps a margin of 2 pixels at each end, so 596 of the 600 are filled and the first
    // block starts at 2.
    EXPECT_EQ(RowTotal(row), 600 - 4);
    EXPECT_EQ(row[0].title.left, 2);
    EXPECT_EQ(row[0].body.Height(), 72);
    EXPECT_EQ(row[0].text[1], u"Unknown");
    EXPECT_EQ(row[0].text[0], u"100% Used") << "an unknown file system counts every sector";

    // A click inside a logical partition selects it, not its container.
    for (const MapBlock& b : row)
        if (b.container) {
            for (const MapBlock& c : b.children) {
                // Free space has no partition to select, so a hit on it gives null.
                BACKUP_PARTITION_INFO* expect = c.freeSpace ? nullptr : c.part;
                EXPECT_EQ(map.HitTest(c.body.left + 1, c.body.top + 1), expect);
            }
            EXPECT_EQ(map.HitTest(b.title.left + 1, b.title.top + 1), b.part);
        }
    // Between blocks and outside the row nothing is hit.
    EXPECT_EQ(map.HitTest(row[0].title.left + row[0].width, row[0].body.top), nullptr);
    EXPECT_EQ(map.HitTest(300, 95), nullptr);
    EXPECT_TRUE(map.Select(row[0].part));
    map.Layout(500, 100, Measure);
    // Layout has run again, so the blocks are fetched anew and the selection is compared by its
    // partition, not by a block's address.
    ASSERT_NE(map.selected(), nullptr);
    EXPECT_EQ(map.selected()->part, map.blocks()[0].part) << "the selection survives a relayout";
}

TEST(PartitionMap, TinyPartitionsKeepAMinimumThatShrinksWhenTheRowDoesNotFit) {
    // In proportion, 2048 of 2000000 sectors would get less than one pixel of 596, so the two
    // small partitions depend on the minimum width.
    Disk d(2000000, true,
           {Part(2048, 1800000, "8300"), Part(1802240, 2048, "8300"), Part(1804288, 2048, "8300")});
    ASSERT_NE(d.model, nullptr);
    PartitionMapModel map;
    map.SetDisk(d.model);
    map.Layout(600, 100, Measure);
    EXPECT_EQ(map.minWidth(), 12);
    for (const MapBlock& b : map.blocks()) {
        if (b.freeSpace)
            continue;
        EXPECT_GE(b.width, 12);
    }
    EXPECT_EQ(RowTotal(map.blocks()), 596);

    // Too narrow for three blocks of 12 pixels: the minimum comes down and the row still fits.
    map.Layout(40, 100, Measure);
    // Less its margins the row has 36 pixels, while three blocks of 12 with two gaps need 40.
    EXPECT_LT(map.minWidth(), 12);
    EXPECT_LE(RowTotal(map.blocks()), 36);
}

TEST(PartitionMap, OnlyTheFirst64TopLevelEntriesAreShown) {
    std::vector<Part> parts;
    // Each partition is 2048 sectors long and starts 4096 after the one before. The 70 partitions
    // alone exceed the limit of 64.
    for (int i = 0; i < 70; ++i) parts.push_back(Part(2048 + uint64_t(i) * 4096, 2048, "8300"));
    Disk d(2048 + 70 * 4096 + 4096, true, parts);
    ASSERT_NE(d.model, nullptr);
    PartitionMapModel map;
    map.SetDisk(d.model);
    map.Layout(2000, 100, Measure);
    EXPECT_EQ(map.blocks().size(), 64u);
}

}  // namespace
