// What the information and disk views show: label and value rows, titles and descriptions of a
// disk, a partition or a backup archive, and the description of a disk-image volume file.
#pragma once

#include "platform/win32/types.h"
#include "zovfile/zovfile.h"

#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

struct InfoRow {
    WString label, value;
};

// Where a fill's icon comes from.
enum : int { ZOV_ICON_NONE = 0, ZOV_ICON_SHELL = 1, ZOV_ICON_APP = 2, ZOV_ICON_APP_PART = 3 };

struct InfoFill {
    int icon = -1;
    int iconSource = ZOV_ICON_NONE;
    WString title, description;
    std::vector<InfoRow> rows;
};

// The disk view's rows: geometry of a disk; device name and place of a partition.
std::vector<InfoRow> ZovDiskRows(const _DISK_INFOMATION* disk);
std::vector<InfoRow> ZovPartitionRows(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part);

// The information view's fills. withProtected adds the "Protected" row; the sibling product is
// never present on this system, so it reads "No".
InfoFill ZovArchiveFill(const BAKFILE_INFO& info, const WString& path);
InfoFill ZovDiskFill(const _DISK_INFOMATION* disk, bool withProtected);
InfoFill ZovPartitionFill(const BACKUP_PARTITION_INFO* part, bool imagePart, bool partitionNumberMode,
                          bool withProtected);

// A folder, a drive's root folder or a file: a drive root shows its device type, file system, free
// and total size; other paths their size (files) and times. title and description are left to the
// caller (the shell's names); an unreadable path gives no rows.
InfoFill ZovPathFill(const WString& path);

// Describes a disk-image volume file (a path of either form) of version 3.4 or older whose name is
// its own volume's name.
// While it reads, the image library's first-error flag is held at -1 so that nothing is shown; the
// flag's previous value comes back afterwards.
BOOL ZovDescribeImageVolume(const WString& path, BAKFILE_INFO& info, int* firstErrorFlag);
