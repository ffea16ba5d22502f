// One fresh primary partition spanning a USB disk: the disk's table is replaced by one active entry
// from sector 63 over its whole cylinders (type 0x06 up to 4,000,000 sectors, else 0x0B, at most
// 128,000,000 sectors). Only a disk the disk table shows as removable on the USB bus, and not the
// system drive's, is written (ERROR_ACCESS_DENIED otherwise); every partition of it is unmounted first.
#pragma once

#include "platform/win32/types.h"
#include "zovdisk/zovdisk.h"

// The disk's new first partition, or null.
BACKUP_PARTITION_INFO* ZovCreateUsbPartTable(BACKUP_PARTITION_INFO* partition);

BOOL CreateUsbPartTable(_DISK_INFOMATION* disk);
BACKUP_PARTITION_INFO* make_left_space_to_partition3(_DISK_INFOMATION* disk, uint64_t length, uint8_t type);
