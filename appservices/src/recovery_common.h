// What the recovery console, the boot menu loader and the one-click backup folder share: the one
// running operation with its notifier, byte counters and transfer buffer, the copy and CRC routines,
// drive roots, file names found without regard to case, and the language texts.
#pragma once

#include "zovpub2/recovery.h"

#include "platform/win32/format.h"
#include "platform/win32/types.h"
#include "zovpub/trace.h"

#include <cstdint>
#include <string>
#include <vector>

#define RTRACE(level, error, ...) \
    ZovTrace((level), (error), __func__, zovpub2::recovery::kTraceSource, __LINE__, __VA_ARGS__)

namespace zovpub2::recovery {

inline constexpr WCHAR kTraceSource[] = u"ZovPub2";
constexpr DWORD kHiddenSystemReadOnly = 7;

// Language keys of these services.
inline constexpr WCHAR kStrFileNotExist[] = u"STR_FILE_NOT_EXIST";
inline constexpr WCHAR kStrNotMbrDisk[] = u"STR_NOT_MBR_DISK";
inline constexpr WCHAR kStrModifyMbrFailed[] = u"STR_MODIFY_MBR_FAILED";
inline constexpr WCHAR kStrGrubStart[] = u"STR_GRUB_START";
inline constexpr WCHAR kStrGrubRestart[] = u"STR_GRUB_RESTART_PC";
inline constexpr WCHAR kStrGrubShutdown[] = u"STR_GRUB_SHUTDOWN_PC";
inline constexpr WCHAR kStrBakLocSameSysDrv[] = u"STR_BAKLOC_SAME_SYSDRV";
// The text of a key (the English default unless a language file replaced it).
WString LangText(const WCHAR* key);

bool IsDriveLetter(WCHAR c);
WCHAR UpperLetter(WCHAR c);
// POSIX folder of a drive letter, without a trailing '/' ("" stands for "/"): false when the letter is
// not one or not assigned.
bool DriveRoot(WCHAR drive, std::string& root);
// Drive type of a letter (DRIVE_FIXED, DRIVE_REMOVABLE ...), by the platform drive table; a drive on a
// removable block device counts as removable.
UINT DriveTypeOf(WCHAR letter);
// Disk number of the disk table holding the drive's file system, -1 when none; the partition's first
// byte goes to start.
int DriveDiskNumber(WCHAR drive, uint64_t* start = nullptr);
int FolderDiskNumber(WCHAR drive, uint64_t* start);

// base + "/" + rel ('/' or '\' separated), each component that exists under another case taken with
// its real name; components that do not exist are kept as given.
std::string FindPath(const std::string& base, const std::string& rel);
// The matches of a wildcard pattern in a folder (case ignored), regular files only, sorted.
std::vector<std::string> MatchFiles(const std::string& folder, const std::string& pattern);
std::string JoinPath(const std::string& a, const std::string& b);
WString Wide(const std::string& utf8);

// Program folder (with a trailing '/'), and the folder the console's sources are taken from.
std::string ProgramFolder();
std::string ConsoleSourceFolder();

// The one running operation of the group. Begin refuses a second one (ERROR_BUSY).
class Operation {
public:
    explicit Operation(IZovNotify2* notify);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    bool Busy() const { return !owner_; }

private:
    bool owner_ = false;
};

extern IZovNotify2* g_pNotify;
extern uint64_t g_TotalBytes;
extern uint64_t g_CopiedBytes;

// kind 5: an error with the system's reason for the last error, sent as kind 256.
UINT NotifyMessageList(UINT kind, const WCHAR* format, platform::win32::FormatArgs args);
template <typename... A>
UINT NotifyMessage(UINT kind, const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return NotifyMessageList(kind, format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        return NotifyMessageList(kind, format, list);
    }
}
void NotifyProgress(uint64_t bytes);
bool IsCancelled();

// Copies with progress and cancel; a cancelled or failed copy removes the partial target.
bool CopyFileWithProgress(const std::string& source, const std::string& target);
// Copies the pattern's matches of sourceFolder into targetFolder (created when missing).
bool CopyFolderFiles(const std::string& pattern, const std::string& targetFolder,
                     const std::string& sourceFolder);
bool GetFileCrc32(const std::string& path, uint32_t& crc);
bool CompareFileCrc(const std::string& source, const std::string& copy);
// Sizes of the pattern's matches, each rounded up to unit when it is not 0.
uint64_t SumFileSizes(const std::string& folder, const std::string& pattern, UINT unit);

// Read-only, hidden and system bits of a file or folder: NTFS's own attribute word where the file
// system shows it, else the platform's stand-in (file.h SetFileAttributes).
bool SetDosAttributes(const std::string& path, DWORD attributes);
// Creates the missing folders of path below root, attributes set only on the folders made here.
bool CreateFolders(const std::string& root, const std::string& rel, DWORD attributes, std::string& made);

// Creates or replaces a file with data, attributes read-only, hidden and system afterwards.
bool WriteSystemFile(const std::string& path, const void* data, size_t size);
std::vector<std::string> SplitComponents(const std::string& rel);

// On a reinstallation with the loader already on the disk: the disk's backup of its first sectors,
// found on another drive, copied to backupPath.
void CopyExistingBackup(long disk, const uint8_t* head, const std::string& backupPath);

}  // namespace zovpub2::recovery
