// After a restore: the diskpart scripts that move drive letters, the boot-time check exclusion, and the
// boot configuration listing with the commands that point its entries at the restored partitions.
// Every outside program is started by absolute path from the program folder with an argument vector.
#pragma once

#include "bcd_listing.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct RESTORE_PARAM;

namespace zovbak::rjob {
struct RestoreJob;
}

namespace zovbak::postfix {

// What a path names: a block device by its device number, anything else by its file identity.
struct Identity {
    bool ok = false, block = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
Identity IdentityOf(const std::string& path);
bool SameThing(const Identity& a, const Identity& b);

// The program folder: where this library and the stand-in tools live.
std::string ProgramFolder();

// Scripts (8-bit text) in the diskpart language; disk and partition numbers as the model keeps them.
std::string RemoveLetterScript(int disk, int partition, char letter);
std::string AssignLetterScript(int disk, int partition, char letter);
std::string RecoverDiskScript(int disk);
// Every active partition of the disk but the extended container; at most 2047 characters.
std::string RemoveDiskLettersScript(_DISK_INFOMATION* disk);
std::string AssignDiskLettersScript(_DISK_INFOMATION* disk);
std::string RemoveFreeLettersScript(int disk, const std::string& letters);

// Writes the script to a private temporary file (mode 0600 in a 0700 folder of its own), runs
// "diskpart /s <file>" and deletes both; true when diskpart ran.
bool RunDiskpartScript(const std::string& script);
// One "chkntfs /x" call listing every letter: each call replaces the exclusion list.
std::vector<std::string> ExcludeArguments(const std::string& letters);
bool ExcludeFromCheck(const std::string& letters);

// "bcdedit /store <path> /set {id} device|osdevice partition=X:"; refuses other identifiers.
bool SetBcdDevice(const std::string& store, const std::string& id, const char* element, char letter);

// ---- what the fix sequences stand on ----

// True when disk `number` of the platform disk table is the device or image file at `path` (the same
// path, the same block device, or the same file). diskpart selects disks by that number only.
bool TableEntryIs(int number, const std::string& path);

// The drive letters C to Z that no drive holds now.
std::string FreeLetters();
// A partition without a letter C to Z takes the first free one; false when none is left.
bool GivePartitionLetter(BACKUP_PARTITION_INFO* part, std::string& free);
// Every active partition of the disk but the extended container takes the next free letter, in order;
// false when there are too few.
bool GiveDiskLetters(_DISK_INFOMATION* disk, std::string& free);
// The letters of the disk's active non-container partitions, in order.
std::string DiskLetters(_DISK_INFOMATION* disk);
// True when every letter names a drive now.
bool LettersPresent(const std::string& letters);

// The boot configuration after a whole disk was restored: by the image's record of which partition
// held the boot manager and which entries named which partitions (source disk with boot kind 2), or by
// the loaders found on the primary partitions. `disk` is the restored (restore-kind) model, its
// partitions lettered. Numbers of commands that failed.
int FixBcdByRecord(_DISK_INFOMATION* disk, _DISK_INFOMATION* source);
int FixBcdByLoader(_DISK_INFOMATION* disk);
// After one partition was restored: its store's boot manager and loader entries name it.
int FixBcdOnePartition(BACKUP_PARTITION_INFO* part);

// The sequences of a restore, in their order. Before a whole disk or one partition is written: the
// drive letters of what is overwritten go. After: letters given and assigned, the boot-time check
// told to leave the partitions alone, and the boot configuration pointed at the restored partitions.
// Each step warns and goes on when it fails; an image file has no letters to move.
void RemoveDiskLetters(rjob::RestoreJob& job, _DISK_INFOMATION* rd);
void RemovePartLetter(rjob::RestoreJob& job, BACKUP_PARTITION_INFO* dst);
void WholeDiskFixes(rjob::RestoreJob& job, _DISK_INFOMATION* rd);
void PartFixes(rjob::RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst);

}  // namespace zovbak::postfix
