// The disk table: what "\\.\PHYSICALDRIVE%d" stands for on this machine.
//
// Without a table file the disks are the machine's whole-disk block devices (/sys/block entries that
// are not partitions, not zero-sized and not ram/zram/dm devices), ordered by name with shorter names
// first ("sda" < "sdb" < "sdaa", "nvme0n1" < "nvme1n1"), numbered from 0. When $ZOV_DISK_TABLE names a
// file, its lines name the disks instead, in file order: block devices or disk image files, one
// absolute path a line; empty lines and lines starting with '#' are skipped. Tests use the table file so
// that nothing touches a disk it did not make. A line may end in the words "removable" and "usb"
// (after a blank) to declare the disk so; the machine's own disks say it through sysfs.
#pragma once

#include "platform/win32/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::win32 {

struct DiskEntry {
    int number = -1;   // disk number, 0 based, stable for one table
    std::string path;  // "/dev/sda" or an image file
    bool isBlockDevice = false;
    uint64_t sizeBytes = 0;  // 0 when the size could not be read (missing file, no rights)
    bool removable = false;  // removable medium
    bool usb = false;        // on the USB bus
};

// All disks of the table. A table file that cannot be read gives an empty list with the last error set.
std::vector<DiskEntry> ListDisks();

// Path of disk `number`; false with ERROR_FILE_NOT_FOUND when there is no such disk.
bool DiskPath(int number, std::string& path);

// Size in bytes of a block device or regular file at `path` (BLKGETSIZE64 or st_size); false with the
// last error set on failure.
bool DiskSizeOfPath(const std::string& path, uint64_t& sizeBytes, bool* isBlockDevice = nullptr);

}  // namespace platform::win32
