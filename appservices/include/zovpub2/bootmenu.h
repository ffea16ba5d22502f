// The boot menu loader in a disk's first 18 sectors and the menu file "menu.lst": what the recovery
// console's installation uses, exposed for it and for tests.
//
// The embedded loader image is our own stand-in with the layout the installation relies on (option
// bytes, the "Missing MBR-helper." text, the search name "zvgrldr", the previous-record slot in sector
// 1, the hot-key name). Its boot code loads the previous master boot record from sector 1 and starts
// it, so a disk carrying it boots as before, without a menu.
#pragma once

#include "platform/win32/types.h"

#include <array>
#include <cstdint>
#include <string>

constexpr size_t ZOV_GRLDR_SECTORS = 18;
constexpr size_t ZOV_GRLDR_SIZE = ZOV_GRLDR_SECTORS * 512;  // 9216
using GrldrImage = std::array<uint8_t, ZOV_GRLDR_SIZE>;

// Kinds of GetBootSectorType.
constexpr int ZOV_BOOT_OTHER = 0;
constexpr int ZOV_BOOT_TABLE = 1;      // partition table with a consistent geometry
constexpr int ZOV_BOOT_PLAUSIBLE = 2;  // plausible partition table
constexpr int ZOV_BOOT_FAT16 = 3;
constexpr int ZOV_BOOT_FAT32 = 4;
constexpr int ZOV_BOOT_NTFS = 5;
constexpr int ZOV_BOOT_EXT2 = 6;

// The pristine embedded image, as stored.
const GrldrImage& ZovGrldrImage();
// A patched copy: options 81 00 20 39 FF FF, hot-key name "SPACE", the recognition text, sector 1 zero.
// Always made from the pristine image, so every installation writes the same bytes.
GrldrImage PrepareGrldrMbr();

BOOL IsMyGrldrMbr(const uint8_t* sector0);
// Partition entries at 446 with a consistent CHS geometry; an empty table is not accepted.
BOOL ProbePartitionTable(const uint8_t* sector0);
// The number of used entries of a sound table, 0 otherwise.
int IsPlausiblePartitionTable(const uint8_t* sector0);
// buffer: the first 18 sectors.
int GetBootSectorType(const uint8_t* buffer);

// Writes the loader to the disk, keeping its partition table; the replaced sectors go to backupPath
// (POSIX) on the first installation. Refused without writing: a sector 0 that is not a partition table
// (ERROR_UNRECOGNIZED_VOLUME), a GPT or dynamic disk or sectors other than 512 bytes
// (ERROR_NOT_SUPPORTED), a used entry starting within the first 18 sectors (ERROR_INVALID_DATA), sectors
// 1-17 in use by another loader (ERROR_ALREADY_EXISTS).
BOOL InstallGrubMbr(long disk, const std::string& backupPath);
// The same checks without writing anything.
BOOL CheckGrubMbrTarget(long disk);
BOOL SaveOldMbr(const uint8_t* buffer, const std::string& path);
// buffer: ZOV_GRLDR_SIZE bytes.
BOOL ReadBakMbrFile(WCHAR drive, uint8_t* buffer);

// The menus, 8-bit text with CR LF line ends, at most 2047 bytes.
std::string InstallMenuText(UINT active);
std::string RecoveryMenuText();
BOOL CreateMenulstFile(const std::string& path, const std::string& text);
BOOL CreateInstallMenu(const std::string& path, UINT active);
BOOL CreateRecoveryMenu(const std::string& path);
