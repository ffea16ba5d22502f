// The restore wizard's rules for an image of a protected system: the automatic restore of every
// image disk onto the machine's disks, and the checks of a destination the user chose.
#pragma once

#include "platform/win32/types.h"

#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct RESTORE_WIZARD_DATA;

struct AutoRestorePair {
    _DISK_INFOMATION* image = nullptr;  // image disk k
    _DISK_INFOMATION* dest = nullptr;   // machine disk k
    ULONGLONG need = 0;                 // largest end sector of its protected partitions
};

enum class AutoRestoreResult {
    Single,             // exactly one image disk: the user chooses the destination
    Ready,              // pairs filled; the user must still confirm
    DiskNumberTooHigh,  // an image disk numbered 4 or more: the record has no entry for it
    TooFewDestinations,
    TooSmall,  // *failing names the image disk k
};

// imageDisks: the chosen snapshot's disks; machineDisks: the scanned list. systemDisk and imageOnDisk
// are left out (systemDisk only outside the recovery environment); either may be null.
AutoRestoreResult ZovPlanAutoRestore(_DISK_INFOMATION* imageDisks, _DISK_INFOMATION* machineDisks,
                                     _DISK_INFOMATION* systemDisk, _DISK_INFOMATION* imageOnDisk, bool winpe,
                                     std::vector<AutoRestorePair>& pairs, int* failing = nullptr);
// The confirmation's lines: "Disk k (image) -> Disk n".
std::vector<WString> ZovAutoRestoreLines(const std::vector<AutoRestorePair>& pairs);
// Fills the record: whole disk, sector by sector, restore MBR, source and destination entries by
// disk number, a restore disk per pair. FALSE (and the record's restore disks released) when a
// layout cannot be made.
BOOL ZovApplyAutoRestore(const std::vector<AutoRestorePair>& pairs, RESTORE_WIZARD_DATA& w);

// The protected partitions of the image: largest end and start sector and their count.
struct ProtectedExtent {
    ULONGLONG maxEnd = 0, maxStart = 0;
    int count = 0;
};
ProtectedExtent ZovProtectedExtent(_DISK_INFOMATION* imageDisks);
// The fixed English text that refuses the destination, or null when it may take the image.
const char16_t* ZovCheckProtectedDest(const ProtectedExtent& e, _DISK_INFOMATION* destDisk,
                                      BACKUP_PARTITION_INFO* destPart);
