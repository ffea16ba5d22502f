// Files and raw disks with Windows results: every failure sets the thread's last error (error.h).
// Paths are POSIX paths in UTF-8, except the device forms "\\.\PHYSICALDRIVE<n>" (an entry of the
// disk table) and, in the wide overloads, drive-letter paths (converted by drives.h).
#pragma once

#include "platform/win32/types.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Windows file attribute bits.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Error codes this layer adds to error.h's.
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;

// Creation dispositions, with the Windows values.
constexpr DWORD CREATE_NEW = 1;         // fails when the file exists (O_EXCL)
constexpr DWORD CREATE_ALWAYS = 2;      // creates or truncates
constexpr DWORD OPEN_EXISTING = 3;      // fails when the file is missing
constexpr DWORD OPEN_ALWAYS = 4;        // opens or creates
constexpr DWORD TRUNCATE_EXISTING = 5;  // opens and truncates; fails when missing

// Seek origins.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// A FILETIME: 100-ns intervals since 1601-01-01 UTC, as two 32-bit halves (the layout records store).
#pragma pack(push, 1)
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
#pragma pack(pop)
static_assert(sizeof(FILETIME) == 8);

namespace platform::win32 {

// Access wanted from File::Open.
enum class Access : unsigned { Read = 1, Write = 2, ReadWrite = 3 };

// Options of File::Open, combined with |.
enum FileFlags : unsigned {
    kFileNoFollow = 1u << 0,     // refuse a symlink as the last component (ERROR_CANTOPEN)
    kFileWriteLock = 1u << 1,    // an open-file lock: exclusive for write access, shared for read access;
                                 // a conflicting opening fails with ERROR_SHARING_VIOLATION
    kFileAppend = 1u << 2,       // every write goes to the end
    kFileDirect = 1u << 3,       // O_DIRECT (raw-disk streaming); buffers and offsets must be aligned
    kFileRegularOnly = 1u << 4,  // after opening, refuse anything that is not a regular file
};

// Creation modes.
constexpr unsigned kModeDefault = 0644;
constexpr unsigned kModePrivate = 0600;  // archives, files holding secrets

// An open file descriptor (always O_CLOEXEC), closed when the object goes.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // disposition is one of CREATE_NEW ... TRUNCATE_EXISTING; mode applies to a file it creates.
    bool Open(const std::string& path, Access access, DWORD disposition = OPEN_EXISTING, unsigned flags = 0,
              unsigned mode = kModeDefault);
    // Wide form: device names ("\\.\PHYSICALDRIVE0", the volume "\\.\C:") and drive-letter paths
    // ("C:\dir\file") as well as POSIX paths.
    bool Open(WStringView path, Access access, DWORD disposition = OPEN_EXISTING, unsigned flags = 0,
              unsigned mode = kModeDefault);
    bool Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Gives up ownership of the descriptor.
    int Release();

    // Reads until size bytes or the end of the file; done tells how many came (fewer only at the end).
    bool Read(void* buffer, size_t size, size_t& done);
    // All size bytes or false; a short read sets ERROR_HANDLE_EOF.
    bool ReadExact(void* buffer, size_t size);
    // Writes all size bytes or fails (a full disk is ERROR_DISK_FULL).
    bool Write(const void* data, size_t size);
    // Positional forms: the file position does not move.
    bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done);
    bool ReadExactAt(uint64_t offset, void* buffer, size_t size);
    bool WriteAt(uint64_t offset, const void* data, size_t size);

    // origin is FILE_BEGIN, FILE_CURRENT or FILE_END.
    bool Seek(int64_t distance, DWORD origin = FILE_BEGIN, uint64_t* newPosition = nullptr);
    // Current position; -1 on failure.
    int64_t Tell() const;
    // Bytes of a regular file, or of a block device.
    bool Size(uint64_t& size) const;
    // Logical sector size of a block device; 512 for a regular file.
    bool SectorSize(DWORD& bytes) const;
    bool IsBlockDevice() const;
    // Cuts or extends the file at the current position, or at size.
    bool SetEndOfFile();
    bool Truncate(uint64_t size);
    // fsync.
    bool Flush();

    // Times as FILETIME values (0 when unknown); creation falls back to last write.
    bool GetTimes(ULONGLONG* creation, ULONGLONG* lastAccess, ULONGLONG* lastWrite) const;
    // Null leaves a time unchanged; the creation time cannot be set here and is ignored.
    bool SetTimes(const ULONGLONG* creation, const ULONGLONG* lastAccess, const ULONGLONG* lastWrite);

private:
    int fd_ = -1;
};

// Resolves "\\.\PHYSICALDRIVE<n>" to the disk table's device or image path; false (ERROR_FILE_NOT_FOUND)
// for a number the table does not hold, or when path is not that form (ERROR_INVALID_NAME).
bool ResolvePhysicalDrive(std::string_view path, std::string& device);
bool IsPhysicalDrivePath(std::string_view path);

// Replaces path with data: a new file (O_EXCL) beside it, checked writes, fsync, rename over path,
// fsync of the folder. On any failure the old file is untouched and the temporary removed.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, unsigned mode = kModeDefault);
// Reads a whole file; a file above maxSize fails with ERROR_NOT_ENOUGH_MEMORY.
bool ReadWholeFile(const std::string& path, std::string& data, uint64_t maxSize = 1ull << 30);

// $TMPDIR when it names a folder, else /tmp; never ends in '/'.
std::string TempDir();
// Creates a new file "<dir>/<prefix>XXXXXX" with a random tail, O_EXCL and mode; dir empty -> TempDir().
bool CreateTempFile(const std::string& dir, const std::string& prefix, File& file, std::string& path,
                    unsigned mode = kModePrivate);
// An unnamed read-write file in dir that vanishes on close (O_TMPFILE, else create + unlink).
bool CreateAnonymousTempFile(const std::string& dir, File& file);
// Creates a new folder "<dir>/<prefix>XXXXXX" of mode 0700.
bool CreateTempDir(const std::string& dir, const std::string& prefix, std::string& path);

bool PathExists(const std::string& path);  // does not follow a final symlink
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Removes a file or symlink, never a folder (ERROR_ACCESS_DENIED as on Windows).
bool DeleteFile(const std::string& path);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
bool RemoveDirectory(const std::string& path);
// Removes a folder tree without following symlinks; refuses "", "/" and any mount point root.
bool RemoveTree(const std::string& path);

enum MoveFlags : unsigned {
    kMoveReplaceExisting = 1u << 0,  // replace an existing target (atomic rename)
    kMoveCopyAllowed = 1u << 1,      // across file systems: copy, then delete the source
};
// Renames or moves; without kMoveReplaceExisting an existing target fails with ERROR_ALREADY_EXISTS.
bool MoveFile(const std::string& from, const std::string& to, unsigned flags = 0);
// Copies data, mode and times; failIfExists keeps an existing target (ERROR_FILE_EXISTS). The target
// appears whole or not at all.
bool CopyFile(const std::string& from, const std::string& to, bool failIfExists);
// fsync of a folder, so that a rename or create in it survives a crash.
bool SyncDirectory(const std::string& path);

// Windows wildcard match: '*' any run, '?' one character, case-insensitive as Windows compares names.
// "*.*" matches every name, also one without a dot.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// One directory entry.
struct FindData {
    std::string name;  // without the folder
    DWORD attributes = 0;
    uint64_t size = 0;
    ULONGLONG creationTime = 0;
    ULONGLONG lastAccessTime = 0;
    ULONGLONG lastWriteTime = 0;
    bool isSymlink = false;
    bool isRegular = false;  // a regular file (not a folder, link, device, FIFO or socket)
    uint64_t device = 0;     // st_dev: a different value than the folder's marks a mount point
};

// Streams the entries of one folder that match a pattern, without "." and ".."; symlinks are
// described, never followed.
class FindFile {
public:
    FindFile() = default;
    ~FindFile();
    FindFile(const FindFile&) = delete;
    FindFile& operator=(const FindFile&) = delete;

    bool Open(const std::string& dir, std::string_view pattern = "*");
    // False at the end (ERROR_NO_MORE_FILES) or on an error.
    bool Next(FindData& entry);
    void Close();

private:
    void* dir_ = nullptr;
    std::string pattern_;
};
// The whole listing at once, sorted by name.
bool ListDirectory(const std::string& dir, std::string_view pattern, std::vector<FindData>& entries);

// Attributes from the file itself: DIRECTORY, READONLY (no write bits), REPARSE_POINT (symlink), and
// HIDDEN/SYSTEM/ARCHIVE kept in the xattr "user.DOSATTRIB"; HIDDEN also for a name starting with '.'.
// NORMAL when nothing else applies. INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributes(const std::string& path);
// READONLY clears the write bits of a file (ignored on folders); its absence restores owner write.
// HIDDEN/SYSTEM/ARCHIVE go to the xattr where the file system allows, else they are dropped.
bool SetFileAttributes(const std::string& path, DWORD attributes);

// FILETIME values as one 64-bit count.
inline ULONGLONG FileTimeValue(const FILETIME& ft) {
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME MakeFileTime(ULONGLONG value) {
    return FILETIME{DWORD(value), DWORD(value >> 32)};
}
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;
// Times before 1601 become 0; sub-100-ns parts are cut.
ULONGLONG TimespecToFileTime(const timespec& ts);
timespec FileTimeToTimespec(ULONGLONG fileTime);
// Now in UTC, and the local wall-clock time encoded as if it were UTC.
ULONGLONG SystemTimeAsFileTime();
ULONGLONG LocalTimeAsFileTime();
bool GetFileTimes(const std::string& path, ULONGLONG* creation, ULONGLONG* lastAccess, ULONGLONG* lastWrite);
bool SetFileTimes(const std::string& path, const ULONGLONG* creation, const ULONGLONG* lastAccess,
                  const ULONGLONG* lastWrite);

// Space of the file system holding path: what the caller may use, the total, and all that is free.
bool GetDiskFreeSpace(const std::string& path, uint64_t& freeToCaller, uint64_t& total, uint64_t& totalFree);

// True when another opening (ours, with kFileWriteLock) is writing the file.
bool IsFileBeingWritten(const std::string& path);

}  // namespace platform::win32
