// The partition resize dialog's arithmetic: free space before, new size and free space after in
// megabytes (2048 sectors), whose sum stays the span the partition may occupy, the strip's block in
// pixels, and the adjusted partition record the dialog hands back.
#pragma once

#include "platform/win32/types.h"

#include <cstdint>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

class PartResizeModel {
public:
    struct Spin {
        int lo = 0, hi = 0, pos = 0;
        void Set(int v) { pos = v < lo ? lo : (v > hi ? hi : v); }
    };

    // From the live partition of a restore disk and the strip's partition length in pixels. FALSE
    // without a partition or a usable span.
    BOOL Init(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part, double stripLength);

    // The user's edits of the three numbers.
    void PrecedingChanged(int mb);
    void SizeChanged(int mb);
    void FollowingChanged(int mb);
    // The strip's messages: the block's start and end in pixels.
    void BlockMoved(int start, int end);
    void StartEdgeDragged(int start, int end);
    void EndEdgeDragged(int start, int end);

    // The block as the spins give it.
    int BlockStart() const;
    int BlockEnd() const;

    // OK is offered once a value differs from the one the dialog opened with.
    bool Changed() const;
    // Applies the new extent to a copy of the partition's record.
    void Result(BACKUP_PARTITION_INFO& copy) const;

    Spin pre, size, foll;
    int total = 0;  // megabytes of the span
    double strip = 0, mbPerPixel = 0;
    uint64_t minSize = 0, maxSize = 0, span = 0, lowest = 0;  // sectors
    int usedPixels = 0, minPixels = 0, maxPixels = 0;
    bool resizeDisabled = false;  // no recognised file system: the partition can only move
    WString info;                 // the information line

private:
    int MbToPx(int mb) const;
    int PxToMb(int px) const;
    int SectorsToPx(uint64_t sectors) const;
    void Snap();
    int initPre_ = 0, initSize_ = 0, initFoll_ = 0;
};

// Sectors to megabytes for display: rounded.
int ZovSectorsToMb(uint64_t sectors);
