// The main program's side of the sibling snapshot product: the boot-time clean-up entry kept while
// a backup runs, and the marking of the partitions its protected-system record names.
#pragma once

#include "platform/win32/types.h"

#include <cstdint>
#include <functional>
#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
class IPrompter;

// The RunOnce command: the product's folder, "\uninstall.exe" and "  -undri", quoted as one command.
WString ZovKyvFixCommand(const WString& folder);
// Sets or deletes the RunOnce value "CLR-KYV-FIX"; an absent product folder sets nothing.
BOOL ZovAddRunOnceKyvFix();
BOOL ZovDelRunOnceKyvFix();
// The value as stored, empty when absent.
WString ZovRunOnceKyvFixValue();

// The sibling product's protected-system record as last read, or null.
uint8_t* ZovSiblingSystemRecord();

// The protected-system record (2048 bytes) as the backup page reads it. Entries past the record's
// room are never read: counts above it make the view invalid.
struct ProtectedSystemView {
    struct Part {
        uint64_t bootBegin = 0, length = 0;
        uint8_t diskNumber = 0;
    };
    struct Disk {
        uint8_t number = 0;
        uint32_t diskId = 0;
    };
    std::vector<Part> parts;
    std::vector<Disk> disks;
    uint8_t totalPartitions = 0;  // as the record says
    bool valid = false;
};
// Layout: count of protected partitions at 276, 48-byte entries from 416 (start at +0, length at +16,
// disk number at +43); count of protected disks at 277, 16-byte disk entries from 280 (number at +0,
// identifier at +8).
constexpr size_t kPsrPartCountAt = 276, kPsrDiskCountAt = 277, kPsrDisksAt = 280, kPsrPartsAt = 416;
constexpr size_t kPsrMaxParts = 34, kPsrMaxDisks = 4;
ProtectedSystemView ZovReadProtectedSystem(const uint8_t* record, size_t size);

// The backup page's reset of every listed disk's selection, and the collect of checked partitions.
void ZovResetBackupSelection(_DISK_INFOMATION* list);
BOOL ZovMarkBackupSelection(const std::vector<BACKUP_PARTITION_INFO*>& checked);

// Protected mode: marks exactly the partitions the record protects. diskId gives a disk's identifier
// as the product records it. FALSE (after "Protect part != Backup Part") when the partitions found
// differ from the record's count or the record is out of bounds.
BOOL ZovSetBackupProtectPart(_DISK_INFOMATION* list, const ProtectedSystemView& record,
                             const std::function<bool(_DISK_INFOMATION*, uint32_t&)>& diskId,
                             IPrompter* prompter);
