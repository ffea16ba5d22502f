// The summary page's text: what the job of each wizard is about to do, built from the choices of
// the earlier pages. User texts (folders, names, comments) are inserted as data, never as formats.
#pragma once

#include "platform/win32/types.h"

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct RESTORE_WIZARD_DATA;
struct FILE_RESTORE_WIZARD_DATA;

// The backup options as the summary shows them; mode and level are clamped in place.
struct SummaryBackupOptions {
    int mode = 1;   // 1 full, 2 incremental, 3 differential
    int level = 1;  // 0 none, 1 normal, 2 high
    bool autoSplit = true;
    ULONGLONG splitSize = 0;  // bytes
    WString comment;
};

struct SummaryInput {
    int workType = 0;
    bool winpe = false;  // partitions are named by their list index
    WString folder, name, file;
    SummaryBackupOptions* options = nullptr;          // the backup wizards
    _DISK_INFOMATION* diskList = nullptr;             // disk backup: the machine's disks
    const RESTORE_WIZARD_DATA* restore = nullptr;     // restore, clone
    FILE_RESTORE_WIZARD_DATA* fileRestore = nullptr;  // its overwrite choice is clamped in place
};

struct SummaryText {
    WString heading;  // one bold line; empty for validation and mount
    WString body;
    bool showBoxes = false;  // the bootable and MBR boxes: a partition restore only
};

SummaryText ZovBuildSummary(const SummaryInput& in);

// One partition's line, and the lines of every partition of a disk that a backup can take.
WString ZovSummaryPartLine(const BACKUP_PARTITION_INFO* part, bool winpe);
WString ZovSummaryDiskLines(_DISK_INFOMATION* disk, bool winpe);
