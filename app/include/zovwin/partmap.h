// The partition map's blocks: one disk as a row of blocks in proportion to size, logical partitions
// nested inside their container, with used and free bars and two text lines. The widget draws what
// this lays out and asks it what a click hits.
#pragma once

#include "platform/win32/types.h"

#include <functional>
#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

struct MapRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct MapBlock {
    BACKUP_PARTITION_INFO* part = nullptr;
    double sizeShare = 0;   // of the disk, or of the container for a logical partition
    double usedShare = -1;  // -1: no bar (containers and unallocated space)
    bool container = false, freeSpace = false;
    int width = 0;
    MapRect title, body, usedBar, freeBar, line[2];
    WString text[2];
    std::vector<MapBlock> children;
};

// Size of a text line in pixels, as the picture's font measures it.
using MapMeasure = std::function<std::pair<int, int>(const WString&)>;

class PartitionMapModel {
public:
    static constexpr size_t kMaxBlocks = 64;
    static constexpr int kStartMinWidth = 12;

    // Rebuilds the blocks from the disk (whose list then carries its unallocated pieces).
    void SetDisk(_DISK_INFOMATION* disk);
    void Layout(int width, int height, const MapMeasure& measure);
    // The partition under a point, logical partitions before their container; null for none or for
    // unallocated space.
    BACKUP_PARTITION_INFO* HitTest(int x, int y) const;
    // Selects the block holding the partition (null clears); false when no block holds it.
    bool Select(BACKUP_PARTITION_INFO* part);

    const std::vector<MapBlock>& blocks() const { return blocks_; }
    const MapBlock* selected() const { return selected_; }
    int minWidth() const { return minWidth_; }

private:
    int TotalWidth(double avail);
    void Place(const MapMeasure& measure);

    _DISK_INFOMATION* disk_ = nullptr;
    std::vector<MapBlock> blocks_;
    const MapBlock* selected_ = nullptr;
    int gaps_ = 0;
    int minWidth_ = kStartMinWidth;
    int width_ = 0, height_ = 0;
};
