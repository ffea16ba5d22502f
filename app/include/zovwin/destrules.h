// The restore and clone wizards' destination rules: whether the disk or partition chosen as
// destination can take the source, and the hint that says why not.
#pragma once

#include "platform/win32/types.h"

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

struct DestChoice {
    bool clone = false;
    bool sourceIsDisk = false;
    _DISK_INFOMATION* sourceDisk = nullptr;
    BACKUP_PARTITION_INFO* sourcePart = nullptr;
    bool sectorBySector = false;
    // The selection: a disk, a partition, or neither.
    _DISK_INFOMATION* destDisk = nullptr;
    BACKUP_PARTITION_INFO* destPart = nullptr;
    // The machine's partition that holds the image (restore only) and the one the system runs from;
    // null when unknown.
    BACKUP_PARTITION_INFO* imageOn = nullptr;
    BACKUP_PARTITION_INFO* systemOn = nullptr;
};

struct DestVerdict {
    bool valid = false;
    int hint = -1;  // UI string index
};

DestVerdict ZovCheckDestination(const DestChoice& c);

// Sectors a partition restore needs on its destination: the source's length sector by sector, else
// the used size its file system reports, or the length when it reports none.
ULONGLONG ZovPartitionNeed(BACKUP_PARTITION_INFO* source, bool sectorBySector);
