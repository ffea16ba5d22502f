/*
 * Models a resize dialog with three values in whole MB: the space before a partition, its size and
 * the space after it. Init reads them from the partition and its free neighbours and must succeed
 * before the rest is used. Typed numbers and dragged edges then change one value and refit the
 * others, and Result turns them back into sectors. A strip of pixels stands for the whole span.
 */
#include "zovwin/resizedlg.h"

#include "platform/win32/format.h"
#include "zovdisk/zovdisk.h"
#include "zovwin/strtable.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kMb = 2048;

// The entry before part in the list that holds it (the disk's, or its container's logical list).
BACKUP_PARTITION_INFO* Previous(BACKUP_PARTITION_INFO* head, BACKUP_PARTITION_INFO* part, bool* found) {
    // A null result has two meanings, first in its list or not in this list at all; found tells
    // them apart.
    BACKUP_PARTITION_INFO* prev = nullptr;
    for (BACKUP_PARTITION_INFO* p = head; p; prev = p, p = p->next) {
        if (p == part) {
            *found = true;
            return prev;
        }
        if (p->logical) {
            BACKUP_PARTITION_INFO* inner = Previous(p->logical, part, found);
            if (*found)
                return inner;
        }
    }
    return nullptr;
}

bool FreePiece(const BACKUP_PARTITION_INFO* p) {
    return p && (p->head.flags & ZOV_PART_FLAG_FREESPACE);
}

}  // namespace

int ZovSectorsToMb(uint64_t sectors) {
    // Rounds to the nearest MB: 3000 sectors give 1, 3072 give 2.
    return int(double(sectors) / kMb + 0.5);
}

int PartResizeModel::MbToPx(int mb) const {
    return mbPerPixel > 0 ? int(std::lround(mb / mbPerPixel)) : 0;
}
int PartResizeModel::PxToMb(int px) const {
    // Cuts off where MbToPx rounds. At 2.5 MB per pixel, 7 pixels give 17 MB, and 17 MB give 7
    // pixels again.
    return int(px * mbPerPixel);
}
int PartResizeModel::SectorsToPx(uint64_t sectors) const {
    return span ? int(std::lround(double(sectors) * strip / double(span))) : 0;
}

BOOL PartResizeModel::Init(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* p, double stripLength) {
    if (!disk || !p || stripLength <= 0)
        return FALSE;
    strip = stripLength;
    bool found = false;
    BACKUP_PARTITION_INFO* before = Previous(disk->part_list, p, &found);
    uint64_t freeBefore = 0, freeAfter = 0;
    if (FreePiece(before)) {
        // A free piece in front extends the span to the left, so the partition may start as low as
        // that piece does.
        freeBefore = before->length;
        lowest = before->start;
    } else {
        lowest = p->start;
    }
    if (FreePiece(p->next))
        freeAfter = p->next->length;
    span = freeBefore + p->length + freeAfter;
    total = ZovSectorsToMb(span);
    if (!span || total <= 0)
        return FALSE;
    // A span of 1000 MB on a strip of 400 pixels gives 2.5.
    mbPerPixel = total / strip;

    const bool container = p->head.flags & ZOV_PART_FLAG_EXTENDED;
    const ZOV_FILE_SYSTEM* fs = p->file_system;
    if (container) {
        // A container must reach to the end of the last logical partition that passes the test.
        // Later entries overwrite earlier ones, so this relies on the list being in disk order.
        // Space ahead of that partition counts as needed too.
        uint64_t needed = 0;
        for (BACKUP_PARTITION_INFO* l = p->logical; l; l = l->next)
            if ((l->head.flags & ZOV_PART_FLAG_LOGICAL) &&
                !(l->head.flags & (ZOV_PART_FLAG_FREESPACE | 0x08)))
                needed = l->end - p->start + 1;
        usedPixels = SectorsToPx(needed);
        minSize = std::min(needed, p->length);
        maxSize = uint64_t(total) * kMb;
    } else {
        usedPixels = SectorsToPx(p->head.used_sectors);
        resizeDisabled = fs && fs->kind == ZOV_FS_KIND_UNKNOWN;
        if (!resizeDisabled && fs && fs->ops && fs->ops->used_bytes && fs->ops->largest_size) {
            const uint64_t sourceLength = p->source ? p->source->length : p->length;
            const uint64_t used = p->head.used_sectors;
            // The used count can be UINT64_MAX, a value Result also checks for; the minimum is
            // then the source's length.
            minSize = std::min(used, sourceLength);
            uint64_t largest = fs->ops->largest_size(p);
            // A result of zero is taken as no limit.
            if (!largest)
                largest = UINT64_MAX;
            // The source's length is allowed even above the file system's limit, but never more
            // than the span. With a span of 1000 MB and a limit of 600, a source of 800 gives 800
            // and one of 1200 gives 1000.
            maxSize = std::max(std::min<uint64_t>(uint64_t(total) * kMb, largest), sourceLength);
            maxSize = std::min<uint64_t>(maxSize, uint64_t(total) * kMb);
        } else {
            // No recognised file system or no size queries: the size stays, the partition may only move.
            minSize = maxSize = p->length;
        }
    }
    // Keeps the range from turning upside down when the maximum is below the minimum.
    const int minMb = ZovSectorsToMb(minSize), maxMb = std::max(ZovSectorsToMb(maxSize), minMb);
    pre = {0, std::max(0, total - minMb), 0};
    pre.Set(ZovSectorsToMb(freeBefore));
    size = {minMb, maxMb, 0};
    size.Set(ZovSectorsToMb(p->length));
    foll = {0, std::max(0, total - minMb), 0};
    foll.Set(ZovSectorsToMb(freeAfter));
    const double pxSectors = mbPerPixel * kMb;
    minPixels = int(std::lround(double(minSize) / pxSectors));
    maxPixels = int(std::lround(double(maxSize) / pxSectors));

    info = platform::win32::Format(
        u"%s: %s\t%s: %ld MB\t%s: %ld MB", GetUIString(ZovWinStringIndex(u"STR_FILESYS")),
        fs ? WString(fs->name) : WString(u"--"), GetUIString(ZovWinStringIndex(u"STR_MIN_SIZE")),
        ZovSectorsToMb(minSize), GetUIString(ZovWinStringIndex(u"STR_MAX_SIZE")), ZovSectorsToMb(maxSize));
    // Read back after Set, so Changed and Result compare with the positions really held.
    initPre_ = pre.pos;
    initSize_ = size.pos;
    initFoll_ = foll.pos;
    return TRUE;
}

// The space after gives way first, then the size. Each step reads pos back, so the last one alters
// size just when foll did not take the whole remainder: with total 1000, size 600 and pre 500, a
// foll that stays at 0 brings size down to 500.
void PartResizeModel::PrecedingChanged(int mb) {
    pre.Set(mb);
    foll.Set(total - pre.pos - size.pos);
    size.Set(total - foll.pos - pre.pos);
}

// Here the space before gives way once the space after cannot take the whole difference.
void PartResizeModel::SizeChanged(int mb) {
    size.Set(mb);
    foll.Set(total - size.pos - pre.pos);
    pre.Set(total - foll.pos - size.pos);
}

// The space before gives way first, then the size.
void PartResizeModel::FollowingChanged(int mb) {
    foll.Set(mb);
    pre.Set(total - foll.pos - size.pos);
    size.Set(total - foll.pos - pre.pos);
}

int PartResizeModel::BlockStart() const {
    return MbToPx(pre.pos);
}
int PartResizeModel::BlockEnd() const {
    // Measured from the right, so no space after puts the end exactly on the strip's end, the
    // value the drag methods test for.
    return int(strip) - MbToPx(foll.pos);
}

void PartResizeModel::BlockMoved(int start, int end) {
    pre.Set(PxToMb(start));
    // Pixels convert to MB with a loss, so a block pushed to the end would leave a few MB behind
    // it. The space after is set to zero and pre takes the rest.
    if (end == int(strip)) {
        foll.Set(0);
        pre.Set(total - size.pos);
    } else {
        foll.Set(total - size.pos - pre.pos);
    }
}

void PartResizeModel::StartEdgeDragged(int start, int end) {
    size.Set(PxToMb(end - start));
    // The space after stays fixed in this drag. With total 1000 and 200 after, an edge at 0 gives
    // a size of 800, whatever the pixel conversion made of it.
    if (start == 0) {
        pre.Set(0);
        size.Set(total - foll.pos);
    } else {
        pre.Set(total - foll.pos - size.pos);
    }
    Snap();
}

void PartResizeModel::EndEdgeDragged(int start, int end) {
    size.Set(PxToMb(end - start));
    // The mirror case: the space before stays fixed, and the size takes all that is left.
    if (end == int(strip)) {
        foll.Set(0);
        size.Set(total - pre.pos);
    } else {
        foll.Set(total - size.pos - pre.pos);
    }
    Snap();
}

void PartResizeModel::Snap() {
    const uint64_t s = uint64_t(size.pos) * kMb;
    // The fraction is dropped: 2.5 MB per pixel gives 4096 sectors, and less than 1 MB gives zero,
    // which turns snapping off.
    const uint64_t pixel = uint64_t(mbPerPixel) * kMb;
    // The comparison comes before the subtraction because the values are unsigned. The minimum
    // wins when both limits are near.
    if (s >= minSize && s - minSize < pixel)
        size.Set(ZovSectorsToMb(minSize));
    else if (s <= maxSize && maxSize - s < pixel)
        size.Set(ZovSectorsToMb(maxSize));
}

bool PartResizeModel::Changed() const {
    return pre.pos != initPre_ || size.pos != initSize_ || foll.pos != initFoll_;
}

void PartResizeModel::Result(BACKUP_PARTITION_INFO& c) const {
    uint64_t start = c.start, end = c.end;
    // A side that was not changed keeps its exact sector; going through whole MB would shift it.
    if (pre.pos != initPre_)
        start = lowest + uint64_t(pre.pos) * kMb;
    // The end is the last sector itself: start 2048 with 10 MB ends at 22527.
    if (foll.pos != initFoll_)
        end = start + uint64_t(size.pos) * kMb - 1;
    const uint64_t last = lowest + span - 1;
    // The total is rounded to whole MB and can exceed the span: 3072 sectors count as 2 MB, or
    // 4096 sectors. Both ends are therefore held inside it.
    start = std::max(start, lowest);
    end = std::min(end, last);
    // Less than 1 MB left over at either side goes to the partition.
    if (start - lowest < kMb)
        start = lowest;
    // Keeps the length at one sector or more; the unsigned subtraction below would wrap otherwise.
    if (end < start)
        end = start;
    if (last - end < kMb)
        end = last;
    c.start = start;
    c.head.start = start;
    c.length = end - start + 1;
    c.head.length = c.length;
    c.end = end;
    // With a used count of UINT64_MAX no free count can be worked out, so the old one stays.
    if (c.head.used_sectors != UINT64_MAX)
        c.head.free_sectors = c.length > c.head.used_sectors ? c.length - c.head.used_sectors : 0;
}
