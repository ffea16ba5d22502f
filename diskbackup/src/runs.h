// The sectors a backup stores of one partition, and the work kept per partition.
#pragma once

#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"

#include <cstdint>
#include <vector>

namespace zovbak {

// Run types of a partition's input vector.
constexpr int kRunStored = 0;    // in the stored-run vector
constexpr int kRunCompare = 1;   // in base and partition: store the sectors that differ
constexpr int kRunBaseOnly = 2;  // only in the base: not stored
constexpr int kRunRead = 3;      // only in the partition: store as read

struct Run {
    uint64_t start = 0;  // sector relative to the partition
    uint64_t count = 0;
    int type = kRunRead;
};

// Takes the sectors of the page and hibernation files out of a partition's used runs (sorted, without
// overlap); a sibling-protected partition is read whole by its driver and keeps them.
void LeaveOutPagingFiles(BACKUP_PARTITION_INFO* part, ZOV_FILE_SYSTEM* fs, std::vector<Run>& runs);

// For a stored FAT or NTFS partition of an image (opened): whether the sectors its runs cover are those
// its file system, read through the image, has in use. False with the reason, naming the partition.
bool StoredRunsMatchFileSystem(BACKUP_PARTITION_INFO* part, WString& why);

struct PartWork {
    BACKUP_PARTITION_INFO* part = nullptr;
    _DISK_INFOMATION* disk = nullptr;
    IMAGE_PART* base = nullptr;  // matched base partition of the loaded storage
    bool sibling = false;        // read through the sibling product's driver
    std::vector<Run> runs;       // input runs (types 1, 2, 3)
    size_t run_index = 0;
    std::vector<Run> stored;  // sectors actually stored, in stream order
    double weight = 1.0;
    uint64_t progress = 0;
};

}  // namespace zovbak

namespace zovbak {

// Whether a backup stores the partition: backup-capable, and chosen or on a whole disk.
bool PartSelected(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part);
// Selected partitions of a disk, in walk order.
std::vector<BACKUP_PARTITION_INFO*> SelectedParts(_DISK_INFOMATION* disk);

}  // namespace zovbak
