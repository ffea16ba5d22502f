/*
 * Moves a FAT or NTFS volume to a new place on disk by rewriting the sectors-per-track, heads and
 * hidden-sectors fields of its boot sector and backup copies. The two C functions work on a
 * caller's buffer through FixBuffer, while both FixPartition overloads end in FixOnDisk, which
 * works through a descriptor. Either way the boot sector must first parse into a BootSectorInfo,
 * and nothing is written if it does not. That record then tells where backups lie, and each one
 * must parse as well before SetPosition touches it. Failures are reported through the last error.
 */
#include "zovfsfix/fsfix.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/file.h"

// Load copies bytes straight into the packed structs. The bytes 00 02 at 0x0B read as 512 on a
// little-endian machine but as 2 on a big-endian one.
static_assert(std::endian::native == std::endian::little, "boot-sector records are read as stored");

namespace platform::fsfix {

namespace {

using platform::win32::SetLastError;

// The smallest accepted sector size and the least the parsers may be given, since the signature
// occupies bytes 510 and 511.
constexpr size_t kSector = 512;

#pragma pack(push, 1)
// The BIOS parameter block every FAT and NTFS boot sector begins with.
struct CommonBpb {
    uint8_t jump[3];
    char oem[8];
    uint16_t bytesPerSector;  // 0x0B
    // ParseFat takes a plain power of two up to 128; ParseNtfs also reads values from 0xF4 up as
    // negative exponents.
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;  // 0x0E
    uint8_t numberOfFats;
    uint16_t rootEntries;  // 0x11
    uint16_t totalSectors16;
    uint8_t media;  // 0x15
    // Zero here is what makes ParseFat treat the volume as FAT32 and look for the size in
    // fatSize32.
    uint16_t fatSize16;
    uint16_t sectorsPerTrack;  // 0x18
    uint16_t heads;            // 0x1A
    uint32_t hiddenSectors;    // 0x1C
    uint32_t totalSectors32;   // 0x20
};
// Both extensions are loaded at offset sizeof(CommonBpb), so a size other than 36 (0x24) would
// shift every field in them.
static_assert(sizeof(CommonBpb) == 36);

// What follows the common block in a FAT32 boot sector.
struct Fat32Extension {
    uint32_t fatSize32;  // 0x24
    uint16_t extFlags;
    uint16_t fsVersion;
    uint32_t rootCluster;
    uint16_t fsInfoSector;      // 0x30
    // A sector number counted from the start of the volume; 0 and 0xFFFF both mean there is no
    // backup.
    uint16_t backupBootSector;  // 0x32
};
static_assert(sizeof(Fat32Extension) == 16);

// What follows the common block in an NTFS boot sector.
struct NtfsExtension {
    uint32_t unused;        // 0x24
    uint64_t totalSectors;  // 0x28
    uint64_t mftCluster;    // 0x30
    uint64_t mftMirrorCluster;
    int8_t clustersPerMftRecord;  // 0x40
    uint8_t pad1[3];
    int8_t clustersPerIndexRecord;
    uint8_t pad2[3];
    uint64_t serialNumber;  // 0x48
};
static_assert(sizeof(CommonBpb) + sizeof(NtfsExtension) == 0x50);
#pragma pack(pop)

constexpr size_t kSignatureOffset = 510;

// Copying with memcpy avoids alignment and aliasing trouble when data points into the middle of a
// buffer. There is no bounds check: the caller must own sizeof(T) bytes from offset.
template <typename T>
T Load(const uint8_t* data, size_t offset) {
    T value;
    memcpy(&value, data + offset, sizeof(T));
    return value;
}

// v & (v - 1) clears the lowest set bit: 8 & 7 gives 0, but 6 & 5 gives 4. Zero would pass that
// test, hence the separate check.
bool IsPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Accepts 512, 1024, 2048 and 4096. The parsers divide by this value, and FixOnDisk sizes its
// first read for the largest of them.
bool ValidSectorSize(uint32_t bps) {
    return bps >= 512 && bps <= 4096 && IsPowerOfTwo(bps);
}

// The signature stays at byte 510 even when sectors are larger than 512 bytes.
bool HasSignature(const uint8_t* data) {
    return data[kSignatureOffset] == 0x55 && data[kSignatureOffset + 1] == 0xAA;
}

// Needs 512 readable bytes. info is assigned only after the last check, and a refusal sets no last
// error, so callers can try the other parser or skip a backup quietly.
bool ParseFat(const uint8_t* data, BootSectorInfo& info) {
    CommonBpb bpb = Load<CommonBpb>(data, 0);
    if (!(data[0] == 0xEB || data[0] == 0xE9) || !HasSignature(data))
        return false;
    // These volumes can carry the same jump byte and signature, so the name tells them apart. It
    // is padded with spaces to eight bytes and compared whole.
    if (memcmp(bpb.oem, "NTFS    ", 8) == 0 || memcmp(bpb.oem, "EXFAT   ", 8) == 0)
        return false;
    if (!ValidSectorSize(bpb.bytesPerSector) || !IsPowerOfTwo(bpb.sectorsPerCluster) ||
        bpb.sectorsPerCluster > 128 || bpb.reservedSectors == 0 || bpb.numberOfFats == 0 ||
        (bpb.media != 0xF0 && bpb.media < 0xF8))
        return false;
    // The 16-bit count wins when it is not zero; larger volumes leave it zero and use the 32-bit
    // one.
    uint64_t total = bpb.totalSectors16 ? bpb.totalSectors16 : bpb.totalSectors32;
    if (total == 0)
        return false;
    bool fat32 = bpb.fatSize16 == 0;
    uint64_t fatSize = bpb.fatSize16;
    uint32_t backup = 0;
    if (fat32) {
        Fat32Extension ext = Load<Fat32Extension>(data, sizeof(CommonBpb));
        // FAT32 keeps its root directory in a cluster chain, so the fixed root entry count must be
        // zero. Data clusters are numbered from 2, which makes a lower rootCluster invalid.
        if (bpb.rootEntries != 0 || bpb.totalSectors16 != 0 || ext.fatSize32 == 0 || ext.rootCluster < 2)
            return false;
        fatSize = ext.fatSize32;
        if (ext.backupBootSector != 0 && ext.backupBootSector != 0xFFFF) {
            // The backup lives in the reserved area, apart from the boot sector and the FSInfo sector.
            if (ext.backupBootSector >= bpb.reservedSectors || ext.backupBootSector == ext.fsInfoSector)
                return false;
            backup = ext.backupBootSector;
        }
    } else if (bpb.rootEntries == 0) {
        return false;
    }
    // Rounds the 32-byte root entries up to whole sectors: with 512-byte sectors, 512 entries take
    // 32 sectors and 513 take 33. FAT32 has zero entries and gets 0.
    uint64_t rootSectors = (uint64_t{bpb.rootEntries} * 32 + bpb.bytesPerSector - 1) / bpb.bytesPerSector;
    uint64_t meta = bpb.reservedSectors + uint64_t{bpb.numberOfFats} * fatSize + rootSectors;
    // A volume needs room for data after its metadata; the test also keeps total - meta below from
    // wrapping.
    if (meta >= total)
        return false;
    uint64_t clusters = (total - meta) / bpb.sectorsPerCluster;
    info = BootSectorInfo{};
    // FAT12 and FAT16 differ only by cluster count: 4084 clusters give FAT12, 4085 give FAT16.
    info.kind = fat32 ? FsKind::kFat32 : (clusters < 4085 ? FsKind::kFat12 : FsKind::kFat16);
    info.bytesPerSector = bpb.bytesPerSector;
    info.sectorsPerCluster = bpb.sectorsPerCluster;
    info.totalSectors = total;
    info.reservedSectors = bpb.reservedSectors;
    info.backupBootSector = backup;
    info.sectorsPerTrack = bpb.sectorsPerTrack;
    info.heads = bpb.heads;
    info.hiddenSectors = bpb.hiddenSectors;
    return true;
}

// Follows the same contract as ParseFat: 512 readable bytes, info untouched on refusal, and no
// last error set.
bool ParseNtfs(const uint8_t* data, BootSectorInfo& info) {
    CommonBpb bpb = Load<CommonBpb>(data, 0);
    NtfsExtension ext = Load<NtfsExtension>(data, sizeof(CommonBpb));
    if (memcmp(bpb.oem, "NTFS    ", 8) != 0 || !HasSignature(data) || !ValidSectorSize(bpb.bytesPerSector))
        return false;
    // Fields a FAT reader would use are zero, so that no FAT driver takes the volume for its own.
    if (bpb.reservedSectors != 0 || bpb.numberOfFats != 0 || bpb.rootEntries != 0 ||
        bpb.totalSectors16 != 0 || bpb.fatSize16 != 0 || bpb.totalSectors32 != 0)
        return false;
    uint32_t spc;
    // Up to 0x80 the byte is the count itself. From 0xF4 it is an exponent: 0xF7 is 247, so 256 -
    // 247 = 9 and the cluster has 512 sectors. Values in between are refused.
    if (bpb.sectorsPerCluster <= 0x80) {
        spc = bpb.sectorsPerCluster;
        if (!IsPowerOfTwo(spc))
            return false;
    } else if (bpb.sectorsPerCluster >= 0xF4) {
        spc = 1u << (256 - bpb.sectorsPerCluster);  // clusters above 64 KiB: a negative power of two
    } else {
        return false;
    }
    // Keeps the volume's size in bytes within 64 bits.
    if (ext.totalSectors == 0 || ext.totalSectors > (UINT64_MAX / bpb.bytesPerSector))
        return false;
    uint64_t clusters = ext.totalSectors / spc;
    // Both MFT positions are cluster numbers counted from 0, so the largest valid one is clusters
    // - 1.
    if (ext.mftCluster >= clusters || ext.mftMirrorCluster >= clusters || ext.clustersPerMftRecord == 0 ||
        ext.clustersPerIndexRecord == 0)
        return false;
    info = BootSectorInfo{};
    info.kind = FsKind::kNtfs;
    info.bytesPerSector = bpb.bytesPerSector;
    info.sectorsPerCluster = spc;
    info.totalSectors = ext.totalSectors;
    info.sectorsPerTrack = bpb.sectorsPerTrack;
    info.heads = bpb.heads;
    info.hiddenSectors = bpb.hiddenSectors;
    return true;
}

// The three position fields share their offsets in FAT and NTFS.
void SetPosition(uint8_t* sector, const Geometry& g) {
    // The whole 36-byte block makes a round trip, but only three fields change. Boot code and the
    // rest of the sector stay as they were.
    CommonBpb bpb = Load<CommonBpb>(sector, 0);
    bpb.sectorsPerTrack = g.sectorsPerTrack;
    bpb.heads = g.heads;
    bpb.hiddenSectors = g.startSector;
    memcpy(sector, &bpb, sizeof(bpb));
}

// Serves the buffer functions, whose caller names the file system. An NTFS sector handed to the
// FAT repair is therefore refused, not repaired as NTFS.
bool ParseAs(const uint8_t* data, bool wantFat, BootSectorInfo& info) {
    return wantFat ? ParseFat(data, info) : ParseNtfs(data, info);
}

// Repairs the boot sector at the start of buffer and, for FAT32, its backup when the buffer holds it.
int FixBuffer(void* buffer, size_t bytes, bool wantFat, const Geometry& g) noexcept {
    // The parsers read up to byte 511 without checking a length, so shorter buffers must stop
    // here.
    if (!buffer || bytes < kSector) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto* data = static_cast<uint8_t*>(buffer);
    BootSectorInfo info;
    if (!ParseAs(data, wantFat, info)) {
        SetLastError(ERROR_UNRECOGNIZED_VOLUME);
        return -1;
    }
    if (info.kind == FsKind::kFat32 && info.backupBootSector) {
        // The backup's position is counted in the volume's own sectors: sector 6 lies at byte 3072
        // with 512-byte sectors, and at 24576 with 4096-byte ones.
        uint64_t at = uint64_t{info.backupBootSector} * info.bytesPerSector;
        BootSectorInfo backup;
        // A backup that is out of reach or does not parse as FAT32 is left alone, and the repair
        // still counts as a success.
        if (at + kSector <= bytes && ParseFat(data + at, backup) && backup.kind == FsKind::kFat32)
            SetPosition(data + at, g);
    }
    SetPosition(data, g);
    return 0;
}

// Reads exactly size bytes or fails. pread may return fewer, so the loop advances pointer and
// offset together; the descriptor's own file position is not used.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            platform::win32::SetLastErrorFromErrno();
            return false;
        }
        // Zero means the data ended early. errno says nothing in that case, and without this exit
        // the loop would not end.
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The writing twin of ReadAt. On failure, part of the range may already have been written.
bool WriteAt(int fd, uint64_t offset, const void* buffer, size_t size) {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (size) {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that makes no progress sets no errno, so it is reported as a full disk.
            platform::win32::SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SizeOf(int fd, uint64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        platform::win32::SetLastErrorFromErrno();
        return false;
    }
    // For a block device st_size does not give the capacity, so the kernel is asked for it;
    // BLKGETSIZE64 answers in bytes.
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
            platform::win32::SetLastErrorFromErrno();
            return false;
        }
        return true;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// A partitionBytes of 0 means up to the end of the disk. Positions from here on are relative to
// offset, which is added back for each read and write. Only a false return gives the last error a
// meaning, because a skipped backup may set it too.
bool FixOnDisk(int fd, uint64_t offset, uint64_t partitionBytes, const Geometry& g, FixResult* result) {
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    uint64_t diskBytes = 0;
    if (!SizeOf(fd, diskBytes))
        return false;
    // The first comparison must come first, or the subtraction could wrap for an offset past the
    // end.
    if (offset >= diskBytes || diskBytes - offset < kSector) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint64_t available = diskBytes - offset;
    uint64_t limit = partitionBytes ? std::min(partitionBytes, available) : available;

    // Room for the largest sector size, which is unknown until the parse. A limit under 512
    // shortens the read, and ParseBootSector then fails with ERROR_INVALID_PARAMETER.
    uint8_t first[4096];
    size_t firstBytes = static_cast<size_t>(std::min<uint64_t>(sizeof(first), limit));
    if (!ReadAt(fd, offset, first, firstBytes))
        return false;
    BootSectorInfo info;
    if (!ParseBootSector(first, firstBytes, info))
        return false;
    const uint32_t bps = info.bytesPerSector;
    if (bps > limit) {
        SetLastError(ERROR_UNRECOGNIZED_VOLUME);
        return false;
    }

    // Backups first: the boot sector is what makes the volume recognised, so it is written last.
    std::vector<uint64_t> backups;
    if (info.kind == FsKind::kFat32 && info.backupBootSector) {
        backups.push_back(uint64_t{info.backupBootSector} * bps);
    } else if (info.kind == FsKind::kNtfs) {
        // The copy sits in the sector after the volume; a partition longer than its volume keeps one in
        // its own last sector too.
        uint64_t afterVolume = info.totalSectors * bps;
        if (afterVolume + bps <= limit)
            backups.push_back(afterVolume);
        // limit is at least bps here, so the quotient is at least 1. A result of 0 would be the
        // boot sector itself and is dropped.
        uint64_t last = (limit / bps - 1) * bps;
        if (last != afterVolume && last > 0)
            backups.push_back(last);
    }
    bool backupFixed = false;
    std::vector<uint8_t> sector(bps);
    for (uint64_t at : backups) {
        if (at + bps > limit || !ReadAt(fd, offset + at, sector.data(), bps))
            continue;
        BootSectorInfo copy;
        // The candidate place may hold ordinary data, so it is rewritten only if it parses as a
        // boot sector of the same kind.
        if (!ParseBootSector(sector.data(), bps, copy) || copy.kind != info.kind)
            continue;
        SetPosition(sector.data(), g);
        // An unreadable backup is skipped, but a failed write ends the repair while the main boot
        // sector still has its old values.
        if (!WriteAt(fd, offset + at, sector.data(), bps))
            return false;
        backupFixed = true;
    }
    SetPosition(first, g);
    // The changed fields lie in the first 36 bytes, so 512 bytes are enough even for larger
    // sectors.
    if (!WriteAt(fd, offset, first, kSector))
        return false;
    // EINVAL means the descriptor does not support syncing, which is no failure of the repair.
    if (fsync(fd) != 0 && errno != EINVAL) {
        platform::win32::SetLastErrorFromErrno();
        return false;
    }
    if (result) {
        result->kind = info.kind;
        result->backupFixed = backupFixed;
    }
    return true;
}

}  // namespace

// ParseNtfs demands the OEM name that ParseFat refuses, so at most one of them accepts a sector.
// The last error is set only when both have refused.
bool ParseBootSector(const void* data, size_t size, BootSectorInfo& info) {
    if (!data || size < kSector) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto* bytes = static_cast<const uint8_t*>(data);
    if (ParseNtfs(bytes, info) || ParseFat(bytes, info))
        return true;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
}

const char* FsKindName(FsKind kind) {
    switch (kind) {
        case FsKind::kFat12:
            return "FAT12";
        case FsKind::kFat16:
            return "FAT16";
        case FsKind::kFat32:
            return "FAT32";
        case FsKind::kNtfs:
            return "NTFS";
        default:
            return "unknown";
    }
}

// Turns exceptions, such as a failed vector allocation, into a false return. The descriptor stays
// open and belongs to the caller.
bool FixPartition(int fd, uint64_t partitionOffset, uint64_t partitionBytes, const Geometry& geometry,
                  FixResult* result) {
    try {
        return FixOnDisk(fd, partitionOffset, partitionBytes, geometry, result);
    } catch (const std::exception&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool FixPartition(const std::string& path, uint64_t partitionOffset, uint64_t partitionBytes,
                  const Geometry& geometry, FixResult* result) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        platform::win32::SetLastErrorFromErrno();
        return false;
    }
    bool ok = FixPartition(fd, partitionOffset, partitionBytes, geometry, result);
    // Saved before close and put back on failure, so the caller sees why the repair failed,
    // whatever happens during close.
    DWORD error = platform::win32::GetLastError();
    ::close(fd);
    if (!ok)
        SetLastError(error);
    return ok;
}

}  // namespace platform::fsfix

extern "C" {

// Returns 0, or -1 with the last error set. bufferBytes decides whether the backup is reached:
// with 512-byte sectors, a backup in sector 6 needs 7 * 512 = 3584 bytes.
int libzovfat_fix_fat_bootsector(void* buffer, WORD sectorsPerTrack, WORD heads, DWORD startSector,
                                 size_t bufferBytes) {
    return platform::fsfix::FixBuffer(buffer, bufferBytes, true, {sectorsPerTrack, heads, startSector});
}

// Repairs the first sector alone, however long the buffer is; the copy at the end of the volume is
// reached only through FixPartition.
int libzovntfs_fix_ntfs_bootsector(void* buffer, WORD sectorsPerTrack, WORD heads, DWORD startSector,
                                   size_t bufferBytes) {
    return platform::fsfix::FixBuffer(buffer, bufferBytes, false, {sectorsPerTrack, heads, startSector});
}
}
