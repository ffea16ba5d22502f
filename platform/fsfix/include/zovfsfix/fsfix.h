// Boot-sector repair of FAT and NTFS file systems written to a new place: the fields that tie a boot
// sector to its position on the disk (hidden sectors = the partition's start sector, sectors per track,
// heads) are set to the destination's values, in the boot sector and in its backup copy (FAT32: the
// reserved sector the boot sector names; NTFS: the sector after the volume, at the partition's end).
//
// A boot sector is repaired only when it is the file system it is asked for: a buffer that does not hold
// a consistent FAT (or NTFS) boot sector is refused and left untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/types.h"

extern "C" {

// The restore's entry points: buffer holds the partition's first sectors as read from the source
// (at least one sector; bufferBytes of them, 512 when the caller does not say). FAT32's backup boot sector
// is repaired too when it lies inside the buffer. 0, or -1 with the last error set
// (ERROR_INVALID_PARAMETER, ERROR_UNRECOGNIZED_VOLUME).
int libzovfat_fix_fat_bootsector(void* buffer, WORD sectorsPerTrack, WORD heads, DWORD startSector,
                                 size_t bufferBytes = 512);
int libzovntfs_fix_ntfs_bootsector(void* buffer, WORD sectorsPerTrack, WORD heads, DWORD startSector,
                                   size_t bufferBytes = 512);
}

namespace platform::fsfix {

enum class FsKind { kUnknown = 0, kFat12, kFat16, kFat32, kNtfs };

// What a boot sector says of itself, in the file system's own units.
struct BootSectorInfo {
    FsKind kind = FsKind::kUnknown;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t totalSectors = 0;  // of the volume
    uint32_t reservedSectors = 0;
    uint32_t backupBootSector = 0;  // FAT32: sector of the backup copy, 0 when there is none
    uint16_t sectorsPerTrack = 0;
    uint16_t heads = 0;
    uint32_t hiddenSectors = 0;
};

// Reads a boot sector (the first `size` bytes of a partition, at least 512). False with
// ERROR_UNRECOGNIZED_VOLUME when it is neither a consistent FAT nor a consistent NTFS boot sector,
// ERROR_INVALID_PARAMETER when size is below 512 or data is null.
bool ParseBootSector(const void* data, size_t size, BootSectorInfo& info);

const char* FsKindName(FsKind kind);

struct Geometry {
    uint16_t sectorsPerTrack = 0;
    uint16_t heads = 0;
    uint32_t startSector = 0;  // the partition's first sector on its disk (512-byte units)
};

struct FixResult {
    FsKind kind = FsKind::kUnknown;
    bool backupFixed = false;  // the backup copy was found and repaired
};

// Repairs, in place, the file system at byte `partitionOffset` of an open disk, disk image or
// partition device: its boot sector and, where the file system keeps one, the backup copy (an NTFS
// backup is looked for only inside partitionBytes when that is nonzero). A backup copy that is not a
// boot sector of the same file system is left alone. False with the last error set; nothing is
// written when the boot sector is refused.
bool FixPartition(int fd, uint64_t partitionOffset, uint64_t partitionBytes, const Geometry& geometry,
                  FixResult* result = nullptr);
// The same on a file opened by path (read-write, synced before it returns).
bool FixPartition(const std::string& path, uint64_t partitionOffset, uint64_t partitionBytes,
                  const Geometry& geometry, FixResult* result = nullptr);

}  // namespace platform::fsfix
