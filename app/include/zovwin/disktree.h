// The disk trees of the wizard pages: the disks of a chosen snapshot, or the machine's disks, each
// with the partitions a backup can take.
#pragma once

#include "platform/win32/types.h"

#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

// Images of the program's icon list.
constexpr int ZOV_IMAGE_DISK = 19;
constexpr int ZOV_IMAGE_PARTITION = 20;

struct DiskTreeItem {
    WString text;
    int image = ZOV_IMAGE_DISK;
    _DISK_INFOMATION* disk = nullptr;
    BACKUP_PARTITION_INFO* part = nullptr;  // null for a disk item
    std::vector<DiskTreeItem> children;
};

// The disks of a snapshot. When every listed disk has number 0 they are numbered 0, 1, 2 ... in
// list order; partitions get their list index within the disk. Disks not listed are left out.
std::vector<DiskTreeItem> ZovImageDiskTree(_DISK_INFOMATION* list);

// The machine's disks: whole-disk and selected flags cleared; partitions of type byte 0 only with
// withTypeZero; labelled by list index in partition-number mode, else by drive letter.
std::vector<DiskTreeItem> ZovMachineDiskTree(_DISK_INFOMATION* list, bool withTypeZero,
                                             bool partitionNumberMode);
