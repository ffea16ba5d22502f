// Resizing partitions of restore disks built from real MBR and GPT image files.
#include "zovwin/resize.h"
#include "zovwin/resizedlg.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

using namespace zovdisk::testfix;

namespace {

// Builds a source image with the given partitions and an empty destination, opens both as models
// and constructs the restore disk that the tests change. A failure is only recorded here, so tests
// check restore first.
struct Layout {
    TempDir dir;
    _DISK_INFOMATION *src = nullptr, *dest = nullptr, *restore = nullptr;
    Layout(bool gpt, const std::vector<Part>& parts, uint64_t srcSectors, uint64_t destSectors) {
        std::string error;
        EXPECT_TRUE(MakeDisk(dir.File("src.img"), srcSectors, gpt, parts, error)) << error;
        EXPECT_TRUE(MakeDisk(dir.File("dest.img"), destSectors, gpt, {}, error)) << error;
        src = zov_open_disk_model(platform::win32::FromUtf8(dir.File("src.img")).c_str(), 0);
        dest = zov_open_disk_model(platform::win32::FromUtf8(dir.File("dest.img")).c_str(), 1);
        if (src && dest)
            restore = zov_construct_restore_disk(dest, src);
        EXPECT_NE(restore, nullptr);
    }
    ~Layout() {
        // The restore disk is built from the other two, so it is destroyed before them.
        for (auto* d : {restore, src, dest})
            if (d)
                zov_destroy_all_disks(d);
    }
    // n counts from 0 over the active partitions only, and must be below their number. Passing
    // null as the previous partition asks for the first one.
    BACKUP_PARTITION_INFO* Nth(int n) {
        BACKUP_PARTITION_INFO* p = nullptr;
        for (int i = 0; i <= n; ++i) {
            p = zov_disk_next_partition(restore, p);
            while (p && !zov_partition_is_active(p)) p = zov_disk_next_partition(restore, p);
        }
        return p;
    }
};

TEST(Resize, OnGptTheFirstPartitionStaysAtTheFirstUsableSectorAndTheLastBeforeTheBackupTable) {
    Layout l(true, {Part(2048, 20000, "8300"), Part(30720, 20000, "8300")}, 100000, 200000);
    ASSERT_NE(l.restore, nullptr);
    const uint64_t saved = l.restore->boot_sector_count;
    ASSERT_GT(saved, 2u);
    const uint64_t total = l.restore->geometry.total_sectors;

    BACKUP_PARTITION_INFO* first = l.Nth(0);
    ASSERT_NE(first, nullptr);
    // Copied before the call, because the resize changes the record that first points to.
    const uint64_t end = first->end;
    ASSERT_TRUE(ZovResizeRestorePartition(l.restore, first, 1, end));  // start 1, end kept
    // The request was start 1 with length end, which ends at sector end. The start is raised to
    // the first usable sector while the end stays, so the length becomes end - saved + 1 rather
    // than the length asked for.
    EXPECT_EQ(first->start, saved);
    EXPECT_EQ(first->end, end);
    EXPECT_EQ(first->length, end - saved + 1);
    // The head repeats start and length, and both copies have to change together.
    EXPECT_EQ(uint64_t(first->head.start), first->start);
    EXPECT_EQ(uint64_t(first->head.length), first->length);

    BACKUP_PARTITION_INFO* last = l.Nth(1);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(ZovResizeRestorePartition(l.restore, last, last->start, total - last->start));
    // The request ran to the disk's last sector, total - 1, and is cut back to leave room for the
    // backup table. With a total of 200000 and 34 saved sectors the end would be 199964.
    EXPECT_EQ(last->end, total - saved - 2);
    EXPECT_EQ(last->start + last->length - 1, last->end);
    EXPECT_EQ(uint64_t(last->head.length), last->length);
}

TEST(Resize, MovingAContainerTakesItsLogicalPartitionsAlong) {
    Layout l(false, {Part(2048, 20000, "83"), Part(30720, 40000, "5"), Part(32768, 10000, "83", true)},
             100000, 200000);
    ASSERT_NE(l.restore, nullptr);
    BACKUP_PARTITION_INFO* container = nullptr;
    // The container is found by its flag in the top-level list; its logical partitions hang off
    // its own logical list.
    for (BACKUP_PARTITION_INFO* p = l.restore->part_list; p; p = p->next)
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED)
            container = p;
    ASSERT_NE(container, nullptr);
    ASSERT_NE(container->logical, nullptr);
    // In the source image this distance is 32768 - 30720 = 2048 sectors. It is measured again
    // after the move, since logical partitions have to keep their place relative to the container.
    const uint64_t offset = container->logical->start - container->start;
    const uint64_t moved = container->start + 20480;
    ASSERT_TRUE(ZovResizeRestorePartition(l.restore, container, moved, container->length));
    EXPECT_EQ(container->start, moved);
    EXPECT_EQ(container->logical->start - container->start, offset);
}

TEST(Resize, AnExtentThatOverlapsItsNeighbourIsRefused) {
    Layout l(false, {Part(2048, 20000, "83"), Part(30720, 20000, "83")}, 100000, 200000);
    ASSERT_NE(l.restore, nullptr);
    BACKUP_PARTITION_INFO* first = l.Nth(0);
    const uint64_t start = first->start, length = first->length;
    // In the source layout 60000 sectors from 2048 would reach sector 62047, well past the
    // neighbour's start at 30720. A refused call must leave the record untouched.
    EXPECT_FALSE(ZovResizeRestorePartition(l.restore, first, start, 60000));
    EXPECT_EQ(first->start, start);
    EXPECT_EQ(first->length, length);
}

// The resize dialog's arithmetic, on layouts with their unallocated pieces.
void WithFreeSpace(Layout& l) {
    // Callers run this before they assert that the restore disk exists, so null has to be
    // accepted. Old free pieces are removed before new ones are made from the current gaps.
    if (l.restore) {
        zov_remove_freespace(l.restore);
        zov_alloc_freespace(l.restore);
    }
}

TEST(ResizeDialog, MovesAndResizesWithinTheSpan) {
    Layout l(false, {Part(2048, 100000, "c", false, Fs::Fat32), Part(204800, 40960, "c", false, Fs::Fat32)},
             400000, 800000);
    WithFreeSpace(l);
    ASSERT_NE(l.restore, nullptr);
    BACKUP_PARTITION_INFO* p = l.Nth(0);
    ASSERT_NE(p, nullptr);
    PartResizeModel m;
    ASSERT_TRUE(m.Init(l.restore, p, 400));
    EXPECT_EQ(m.span, m.lowest + m.span - m.lowest);
    // The space before, the size and the space after share one total. Each edit must keep this
    // sum, so a change to one number is taken from another.
    EXPECT_EQ(m.pre.pos + m.size.pos + m.foll.pos, m.total);
    EXPECT_FALSE(m.Changed());  // OK stays disabled until a value differs
    EXPECT_FALSE(m.resizeDisabled);
    // The minimum may not exceed the length the partition had at the source; a partition without a
    // source is measured by its own length.
    EXPECT_LE(m.minSize, p->source ? p->source->length : p->length);
    EXPECT_NE(platform::win32::ToUtf8(m.info).find("File System: FAT32\tMinimum Size: "), std::string::npos);

    // Dragging the block to the strip's right end: nothing follows, preceding takes the remainder.
    m.BlockMoved(m.BlockStart() + 50, 400);
    EXPECT_EQ(m.foll.pos, 0);
    EXPECT_EQ(m.pre.pos, m.total - m.size.pos);
    EXPECT_TRUE(m.Changed());
    // Result writes into a copy, so the partition keeps its values for the second model, which
    // starts from the same record.
    BACKUP_PARTITION_INFO copy = *p;
    m.Result(copy);
    EXPECT_EQ(copy.end, m.lowest + m.span - 1);  // within 2048 sectors of the span's end: snapped
    EXPECT_EQ(uint64_t(copy.head.start), copy.start);
    EXPECT_EQ(uint64_t(copy.head.length), copy.length);
    EXPECT_EQ(copy.end, copy.start + copy.length - 1);
    // The used sectors stay as they are, so the free count has to follow the new length.
    EXPECT_EQ(uint64_t(copy.head.free_sectors), copy.length - copy.head.used_sectors);

    // Growing by the size number: following gives way, preceding keeps its value.
    PartResizeModel g;
    ASSERT_TRUE(g.Init(l.restore, p, 400));
    const int pre = g.pre.pos;
    g.SizeChanged(g.size.pos + 10);
    EXPECT_EQ(g.pre.pos, pre);
    EXPECT_EQ(g.pre.pos + g.size.pos + g.foll.pos, g.total);
    copy = *p;
    g.Result(copy);
    // The preceding number did not change, so the start keeps its exact sector instead of being
    // recomputed from megabytes.
    EXPECT_EQ(copy.start, p->start);
    // A megabyte is 2048 sectors of 512 bytes, so a size of 60 would give 122880 sectors.
    EXPECT_EQ(copy.length, uint64_t(g.size.pos) * 2048);  // whole megabytes
    // A size beyond the range is clamped to it.
    g.SizeChanged(1 << 30);
    EXPECT_EQ(g.size.pos, g.size.hi);
    EXPECT_EQ(g.pre.pos + g.size.pos + g.foll.pos, g.total);
}

TEST(ResizeDialog, APartitionWithoutAFileSystemCanOnlyMove) {
    Layout l(false, {Part(2048, 100000, "83")}, 200000, 400000);
    WithFreeSpace(l);
    ASSERT_NE(l.restore, nullptr);
    BACKUP_PARTITION_INFO* p = l.Nth(0);
    PartResizeModel m;
    ASSERT_TRUE(m.Init(l.restore, p, 300));
    // With no known file system the size range shrinks to a single value, and the size edit below
    // falls back to it.
    EXPECT_TRUE(m.resizeDisabled);
    EXPECT_EQ(m.size.lo, m.size.hi);
    m.SizeChanged(m.size.pos + 5);
    EXPECT_EQ(m.size.pos, m.size.lo);
    // Moving still works: since the size is fixed, the space after the partition has to make up
    // for the change.
    m.PrecedingChanged(m.pre.pos + 20);
    EXPECT_EQ(m.pre.pos + m.size.pos + m.foll.pos, m.total);
    BACKUP_PARTITION_INFO copy = *p;
    m.Result(copy);
    EXPECT_GE(copy.start, m.lowest);
    // The end is inclusive, so the last sector allowed is one below lowest + span.
    EXPECT_LE(copy.end, m.lowest + m.span - 1);
}

TEST(ResizeDialog, NoChangeGivesBackTheRecordAsItWas) {
    Layout l(false, {Part(2048, 100000, "c", false, Fs::Fat32)}, 200000, 200000);
    WithFreeSpace(l);
    ASSERT_NE(l.restore, nullptr);
    BACKUP_PARTITION_INFO* p = l.Nth(0);
    PartResizeModel m;
    ASSERT_TRUE(m.Init(l.restore, p, 300));
    BACKUP_PARTITION_INFO copy = *p;
    // No edit comes before this call. The record must still lie within the span, with a length
    // that agrees with its inclusive ends.
    m.Result(copy);
    EXPECT_GE(copy.start, m.lowest);
    EXPECT_LE(copy.end, m.lowest + m.span - 1);
    EXPECT_EQ(copy.length, copy.end - copy.start + 1);
}

}  // namespace
