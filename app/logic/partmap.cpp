/*
 * Works out the picture of a disk as a row of blocks, where an extended partition holds its
 * logical ones as children. SetDisk builds the block tree, Layout gives each block a width and
 * then its rectangles, and HitTest searches those rectangles, so it needs a Layout first. Blocks
 * point into the disk's partition list, so a changed list needs a new SetDisk. The selection
 * points into the block tree.
 */
#include "zovwin/partmap.h"

#include <algorithm>
#include <cmath>

#include "zovdisk/zovdisk.h"
#include "zovwin/strtable.h"

namespace {

constexpr int kGap = 2;
constexpr int kTitleHeight = 12;

// Shares are relative to the enclosing length: a logical partition of 100 sectors in an extended
// one of 400 gets 0.25, whatever the disk's size. The nested flag limits the tree to two levels,
// and the block limit applies to each list by itself.
void Fill(std::vector<MapBlock>& out, BACKUP_PARTITION_INFO* first, uint64_t containing, bool nested) {
    for (BACKUP_PARTITION_INFO* p = first; p && out.size() < PartitionMapModel::kMaxBlocks; p = p->next) {
        MapBlock b;
        b.part = p;
        b.sizeShare = containing ? double(p->length) / double(containing) : 0;
        b.freeSpace = p->head.flags & ZOV_PART_FLAG_FREESPACE;
        b.container = !nested && (p->head.flags & ZOV_PART_FLAG_EXTENDED);
        // Containers and free space keep the usedShare of a fresh block; PlaceRow makes bars just
        // for values of zero or more.
        if (!b.container && !b.freeSpace)
            b.usedShare = p->length ? double(p->head.used_sectors) / double(p->length) : 0;
        if (b.container)
            Fill(b.children, p->logical, p->length, true);
        out.push_back(std::move(b));
    }
}

// Widths of a row for the width available to the whole disk; returns the row's total with gaps.
int RowWidth(std::vector<MapBlock>& row, double avail, double scale, int minWidth) {
    int total = 0;
    for (MapBlock& b : row) {
        if (b.container) {
            // The scale turns a share of the container into a share of the disk: 0.25 of a
            // container with share 0.4 gets 0.1 of avail.
            int inner = RowWidth(b.children, avail, scale * b.sizeShare, minWidth);
            // Five pixels of frame on each side, matching the x + 5 in PlaceRow.
            b.width = inner + 10;
        } else {
            int w = int(b.sizeShare * scale * avail);
            // Free space may shrink to nothing, but a partition is held at minWidth. That is why a
            // row can come out wider than avail.
            b.width = b.freeSpace ? std::max(w, 0) : std::max(w, minWidth);
        }
        total += b.width;
    }
    if (row.size() > 1)
        total += kGap * int(row.size() - 1);
    return total;
}

// One pixel to each leaf from the left, round after round; a container grows with its children.
int GiveRound(std::vector<MapBlock>& row, int missing) {
    int given = 0;
    for (MapBlock& b : row) {
        if (given >= missing)
            break;
        if (b.container) {
            int g = GiveRound(b.children, missing - given);
            // The container widens by what its children took, so it still encloses them.
            b.width += g;
            given += g;
        } else if (!b.freeSpace) {
            ++b.width;
            ++given;
        }
    }
    return given;
}

int HandOutAll(std::vector<MapBlock>& row, int missing) {
    int given = 0;
    while (given < missing) {
        int g = GiveRound(row, missing - given);
        // A row without any partition to widen, such as one of free space alone, would otherwise
        // loop forever.
        if (g == 0)
            break;
        given += g;
    }
    return given;
}

void PlaceRow(std::vector<MapBlock>& row, int x, int y, int bodyHeight, const MapMeasure& measure) {
    for (MapBlock& b : row) {
        b.title = {x, y, x + b.width, y + kTitleHeight};
        b.body = {x, y + kTitleHeight, x + b.width, y + kTitleHeight + bodyHeight};
        b.usedBar = b.freeBar = MapRect{};
        b.text[0].clear();
        b.text[1].clear();
        b.line[0] = b.line[1] = MapRect{};
        if (b.usedShare >= 0) {
            // A block 110 wide leaves 100 inside; a used share of 0.25 gives a used bar of 25 and
            // a free bar of 75.
            const int inner = std::max(b.width - 10, 0);
            const int used = int(b.usedShare * inner);
            const int top = b.body.top + 5, bottom = std::max(b.body.bottom - 5, top);
            b.usedBar = {b.body.left + 5, top, b.body.left + 5 + used, bottom};
            b.freeBar = {b.usedBar.right, top, b.body.left + 5 + inner, bottom};
        }
        if (b.container)
            PlaceRow(b.children, x + 5, y + 17, (44 - (y + 17)) * 2, measure);
        if (!b.container && !b.freeSpace && b.part) {
            const BACKUP_PARTITION_INFO* p = b.part;
            const long pct = p->length ? long(p->head.used_sectors * 100 / p->length) : 0;
            b.text[0] =
                platform::win32::Format(u"%ld%% %s", pct, GetUIString(ZovWinStringIndex(u"STR_USED")));
            b.text[1] = p->file_system ? WString(p->file_system->name) : WString(u"Unknown");
            std::pair<int, int> size[2] = {measure(b.text[0]), measure(b.text[1])};
            const int w = std::max(size[0].first, size[1].first);
            const int h = size[0].second + size[1].second;
            // Text that fits is centred as a pair, each line on its own width. If either measure
            // is too large, both lines start at the top left and are clipped to the body.
            const bool fits = w <= b.body.Width() && h <= b.body.Height();
            int ty = fits ? b.body.top + (b.body.Height() - h) / 2 : b.body.top;
            for (int i = 0; i < 2; ++i) {
                const int tx = fits ? b.body.left + (b.body.Width() - size[i].first) / 2 : b.body.left;
                MapRect r{tx, ty, tx + size[i].first, ty + size[i].second};
                r.right = std::min(r.right, b.body.right);
                r.bottom = std::min(r.bottom, b.body.bottom);
                b.line[i] = r;
                ty += size[i].second;
            }
        }
        x += b.width + kGap;
    }
}

// The block under a point; unallocated space stops the search and counts as no block.
const MapBlock* Hit(const std::vector<MapBlock>& row, int x, int y, bool& stop) {
    for (const MapBlock& b : row) {
        // Children come first because the container's area covers them too. Checking stop keeps a
        // hit on free space inside the container from counting as a hit on the container.
        if (b.container)
            if (const MapBlock* c = Hit(b.children, x, y, stop); c || stop)
                return c;
        MapRect area{b.title.left, b.title.top, b.title.left + b.width, b.body.bottom};
        if (area.Contains(x, y)) {
            stop = b.freeSpace;
            return b.freeSpace ? nullptr : &b;
        }
    }
    return nullptr;
}

const MapBlock* Find(const std::vector<MapBlock>& row, const BACKUP_PARTITION_INFO* part) {
    for (const MapBlock& b : row) {
        if (b.container)
            if (const MapBlock* c = Find(b.children, part))
                return c;
        if (b.part == part)
            return &b;
    }
    return nullptr;
}

}  // namespace

void PartitionMapModel::SetDisk(_DISK_INFOMATION* disk) {
    disk_ = disk;
    blocks_.clear();
    // The old selection pointed into the blocks just cleared.
    selected_ = nullptr;
    minWidth_ = kStartMinWidth;
    if (!disk)
        return;
    // Free pieces are taken out for the count and put back before Fill, so the gap estimate does
    // not include them.
    zov_remove_freespace(disk);
    int primary = 0, logical = 0;
    const int entries = zov_partition_count(disk, &primary, &logical);
    bool extended = false;
    for (BACKUP_PARTITION_INFO* p = disk->part_list; p; p = p->next)
        if (p->head.flags & ZOV_PART_FLAG_EXTENDED)
            extended = true;
    // A row of n blocks has n - 1 gaps. With an extended partition there are two rows, hence the
    // 2: 3 primary and 2 logical entries give 6 pixels.
    gaps_ = extended ? (primary + logical - 2) * kGap : entries * kGap - kGap;
    // A disk without entries would give -2.
    gaps_ = std::max(gaps_, 0);
    zov_alloc_freespace(disk);
    Fill(blocks_, disk->part_list, disk->geometry.total_sectors, false);
}

void PartitionMapModel::Layout(int width, int height, const MapMeasure& measure) {
    width_ = width;
    height_ = height;
    // Find looks the partition up again after the layout, so the selection is kept by partition
    // and not by block.
    const BACKUP_PARTITION_INFO* keep = selected_ ? selected_->part : nullptr;
    // Leaves two pixels at each side, in line with the start at x = 2 below.
    const int target = width - 4;
    minWidth_ = kStartMinWidth;
    if (!blocks_.empty()) {
        // Each pass tries one minimum width. If the row is too wide even with avail used up, the
        // minimum drops by one and the widths start over; at 1 the loop accepts what it has.
        for (;;) {
            double avail = double(target - gaps_);
            int total = RowWidth(blocks_, avail, 1.0, minWidth_);
            // Cuts avail by the excess: a total of 420 for a target of 400 takes off 20. Blocks
            // held at the minimum do not shrink, so several rounds may be needed.
            while (total > target && avail > 0) {
                avail -= total - target;
                total = RowWidth(blocks_, std::max(avail, 0.0), 1.0, minWidth_);
            }
            if (total <= target || minWidth_ <= 1) {
                // Widths are rounded down, so the pixels lost are handed out again to fill the
                // row.
                if (total < target)
                    HandOutAll(blocks_, target - total);
                break;
            }
            --minWidth_;
        }
    }
    PlaceRow(blocks_, 2, 2, (38 - 2) * 2, measure);
    selected_ = keep ? Find(blocks_, keep) : nullptr;
}

BACKUP_PARTITION_INFO* PartitionMapModel::HitTest(int x, int y) const {
    bool stop = false;
    const MapBlock* b = Hit(blocks_, x, y, stop);
    return b ? b->part : nullptr;
}

// A null or unknown partition clears the selection and returns false.
bool PartitionMapModel::Select(BACKUP_PARTITION_INFO* part) {
    selected_ = part ? Find(blocks_, part) : nullptr;
    return selected_ != nullptr;
}
