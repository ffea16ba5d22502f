// Moving and resizing one partition of a restore disk, as the resize page applies the resize
// dialog's new extent: logical partitions follow their container, and on a GPT disk the partition
// stays between the first usable sector and the backup table at the end.
#pragma once

#include "platform/win32/types.h"

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

// FALSE when the disk model refuses the new extent (the layout is then unchanged but for its free
// space entries, which are removed).
BOOL ZovResizeRestorePartition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part, ULONGLONG start,
                               ULONGLONG length);

// The GPT bounds on their own (also used by the resize dialog's limits).
void ZovClampGptPartition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part);
