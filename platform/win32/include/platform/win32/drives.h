// Drive letters over mounted file systems, and the one place where Windows-form paths ("C:\dir\file")
// and POSIX paths convert into each other.
//
// C: is the file system at "/". Other mounted block-device file systems get further letters, kept stable
// by file-system identity in a table under StateDir(). A virtual drive (the mount client's) is a folder
// RuntimeDir()/drives/<X> that claims its letter by existing. When $ZOV_DRIVE_TABLE names a file, its
// lines "X: /abs/folder" replace the mounted file systems (tests point letters at temporary folders).
#pragma once

#include "platform/win32/types.h"

#include <string>
#include <string_view>
#include <vector>

// Drive types, with the Windows values.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

namespace platform::win32 {

struct DriveInfo {
    char letter = 0;         // 'A'..'Z'
    std::string mountPoint;  // POSIX folder the letter stands for
    std::string device;      // block device ("" for override entries and unmounted virtual drives)
    std::string fsType;      // as the kernel names it ("ext4", "vfat", "iso9660"...)
    std::string identity;    // "uuid:<uuid>" or "dev:<major>:<minor>"
    bool isVirtual = false;  // a mount client's drive
};

// The drive table as it stands now, ordered by letter.
bool GetDrives(std::vector<DriveInfo>& drives);
// One letter (either case); false with ERROR_INVALID_DRIVE when it is not assigned.
bool GetDrive(char letter, DriveInfo& drive);
// Bit 0 = A: ... bit 25 = Z:.
DWORD GetLogicalDrives();
// Type of a letter's file system; DRIVE_NO_ROOT_DIR for an unassigned letter or an empty virtual drive.
UINT GetDriveType(char letter);
// Type of the file system holding a POSIX path (statfs), whether or not it has a letter.
UINT GetDriveTypeOfPath(const std::string& path);
// Label (may be empty), serial number (from the file-system UUID; 0 when there is none) and the
// file-system name in capitals ("NTFS", "FAT32", "EXT4"...).
bool GetVolumeInformation(char letter, WString& label, DWORD& serial, WString& fsName);

// Claims a virtual drive letter and makes its mount folder. letter 0 takes the last free letter
// (counting down from Z:, as mounted images usually appear). False with ERROR_ALREADY_EXISTS when
// the letter is taken.
bool AddVirtualDrive(char letter, char& assigned, std::string& folder);
// Releases a virtual drive letter; its folder must no longer be a mount point (ERROR_BUSY).
bool RemoveVirtualDrive(char letter);
// The folder a virtual drive letter uses (whether or not it is claimed).
std::string VirtualDriveFolder(char letter);

// "C:\dir\file", "c:/dir", "C:" and "\\?\C:\dir" -> the POSIX path through the drive table. A path that
// starts with '/' is taken as POSIX already ('\' stays an ordinary character there). Refused with
// ERROR_INVALID_NAME: ".." components, relative paths, NUL characters, other "\\?\" and "\\.\" forms;
// UNC paths ("\\server\share") give ERROR_BAD_NETPATH; an unassigned letter ERROR_INVALID_DRIVE.
bool WindowsPathToPosix(WStringView path, std::string& posix);
// POSIX path -> "X:\dir\file" through the drive whose mount point is its longest prefix. A name holding
// '\' cannot be written in that form (ERROR_INVALID_NAME).
bool PosixPathToWindows(const std::string& posix, WString& path);
// 'A'..'Z' of a "X:..." path, else 0.
char DriveLetterOf(WStringView path);

// Path comparison as Windows does it: case-insensitive, '\' and '/' alike, a trailing separator ignored.
int ComparePathNoCase(WStringView a, WStringView b);
inline bool PathEqualsNoCase(WStringView a, WStringView b) {
    return ComparePathNoCase(a, b) == 0;
}
// True when path is prefix or lies below it (component boundary).
bool PathIsUnderNoCase(WStringView path, WStringView prefix);

}  // namespace platform::win32
