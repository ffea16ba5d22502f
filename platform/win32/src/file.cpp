/*
 * Offers Win32-style file, directory, attribute and time operations on top of Linux system calls.
 * Failures record the thread's last error, often through Fail or FailCode, which also return
 * false, so callers test the result and then read the code. File owns one descriptor, and the
 * whole-file helpers build on it: writing and copying go to a temporary beside the target, which
 * is then renamed into place. DOS attributes without a Unix counterpart live in an extended
 * attribute that listing, copying and the attribute calls share.
 */
#include "platform/win32/file.h"

#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::win32 {

namespace {

constexpr char kDosAttribXattr[] = "user.DOSATTRIB";
// Read-only isn't among the stored bits because it is derived from the write permissions.
// AttributesFromStat masks stored values with this set, so other bits in the attribute can't
// surface.
constexpr DWORD kXattrBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr std::string_view kPhysicalDrivePrefix = "\\\\.\\PHYSICALDRIVE";

// Takes errno by value, so a caller can save it before cleanup overwrites it and still report the
// first cause.
bool Fail(int err) {
    SetLastErrorFromErrno(err);
    return false;
}
bool FailCode(DWORD code) {
    SetLastError(code);
    return false;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result is never empty.
std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary beside a file is named after it, unless that would make too long a name.
std::string TempPrefixFor(const std::string& base) {
    // RandomTail adds eight characters, so a base of 200 makes a name of 210, below the usual
    // limit of 255 bytes.
    return base.size() > 200 ? std::string(".zovtmp.") : "." + base + ".";
}

std::string RandomTail() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator for each thread needs no lock. Uniqueness doesn't rest on the tail:
    // CreateTempFile and CreateTempDir create exclusively and try again on a clash.
    thread_local std::mt19937_64 rng(std::random_device{}());
    std::string tail(8, 'x');
    // sizeof counts the closing null, hence the minus one: 63 bytes leave 62 characters to pick
    // from.
    for (auto& c : tail) c = kChars[rng() % (sizeof(kChars) - 1)];
    return tail;
}

// Each output pointer may be null. The write time is worked out in any case, as it is the return
// value and stands in for a missing creation time.
ULONGLONG TimesOf(const struct statx& stx, ULONGLONG* creation, ULONGLONG* lastAccess, ULONGLONG* lastWrite) {
    auto ft = [](const statx_timestamp& t) {
        timespec ts{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
        return TimespecToFileTime(ts);
    };
    ULONGLONG write = ft(stx.stx_mtime);
    if (lastWrite)
        *lastWrite = write;
    if (lastAccess)
        *lastAccess = ft(stx.stx_atime);
    if (creation) {
        // Old inodes may report no birth time, or zero: fall back to the last write.
        *creation = ((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec != 0) ? ft(stx.stx_btime) : write;
    }
    return write;
}

// With AT_EMPTY_PATH and an empty name it describes dirfd itself, as File::GetTimes needs; with
// AT_FDCWD it takes an ordinary path.
bool StatxAt(int dirfd, const char* path, int flags, struct statx& stx) {
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return Fail(errno);
    return true;
}

// Reads the stored DOS bits of an opened or named file; 0 when absent or unsupported.
bool ReadDosXattr(const std::string& path, int fd, DWORD& bits) {
    char buf[64];
    // One byte is held back for the null added below, since attribute values come without one. A
    // value longer than 63 bytes makes the call fail and so counts as absent.
    ssize_t n = fd >= 0 ? fgetxattr(fd, kDosAttribXattr, buf, sizeof(buf) - 1)
                        : lgetxattr(path.c_str(), kDosAttribXattr, buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char* end = nullptr;
    // Base 0 accepts the "0x22" form that SetFileAttributes writes as well as decimal. If end
    // equals buf, no digits were found.
    unsigned long v = strtoul(buf, &end, 0);
    if (end == buf)
        return false;
    bits = static_cast<DWORD>(v);
    return true;
}

// Merges file type and permissions, the stored bits and the leading-dot convention. A regular
// ".rc" with mode 0444 and no stored bits becomes read-only, archive and hidden.
DWORD AttributesFromStat(mode_t mode, const std::string& name, bool haveXattr, DWORD xattrBits) {
    DWORD attrs = 0;
    if (S_ISLNK(mode))
        attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(mode))
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISDIR(mode) && !S_ISLNK(mode) && (mode & 0222) == 0)
        attrs |= FILE_ATTRIBUTE_READONLY;
    if (haveXattr) {
        attrs |= xattrBits & kXattrBits;
    } else if (S_ISREG(mode)) {
        attrs |= FILE_ATTRIBUTE_ARCHIVE;
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is chosen last, when nothing else was
    // set.
    if (attrs == 0)
        attrs = FILE_ATTRIBUTE_NORMAL;
    return attrs;
}

bool IsMountRoot(const std::string& path) {
    struct stat st, parent;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    std::string up = path + "/..";
    if (stat(up.c_str(), &parent) != 0)
        return false;
    // A mount root lies on another device than its parent. For "/" the parent is the same
    // directory, which the equal inode numbers catch.
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
}

// Empties the directory but leaves removing it to the caller. Below the top level it works
// relative to open descriptors, so a renamed parent doesn't send it elsewhere, and O_NOFOLLOW
// makes it fail on a link. After an error it goes on with the other entries, and the last error
// then belongs to the latest failure.
bool RemoveTreeAt(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Fail(errno);
    // Once this succeeds, closedir also closes fd; until then fd must be closed by hand.
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return Fail(err);
    }
    struct stat self;
    fstat(fd, &self);
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = Fail(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Never descend into another file system mounted inside the tree.
            if (st.st_dev != self.st_dev) {
                ok = FailCode(ERROR_BUSY);
                continue;
            }
            if (!RemoveTreeAt(fd, e->d_name)) {
                ok = false;
                continue;
            }
            if (unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0)
                ok = Fail(errno);
        } else if (unlinkat(fd, e->d_name, 0) != 0) {
            ok = Fail(errno);
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

// ---- File ----

File::~File() {
    // An error from close is lost here, so a caller that must know about it calls Close first.
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so two objects don't close the same descriptor.
File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Without this test, a self-assignment would close the descriptor and leave the object empty.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Ownership passes to the caller, who must close the descriptor.
int File::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closing a closed file counts as success. fd_ is cleared before the call, so a failure can't lead
// to a second close of a number that another thread may have received meanwhile.
bool File::Close() {
    if (fd_ < 0)
        return true;
    int fd = fd_;
    fd_ = -1;
    // After close() the descriptor is gone whatever it returns; EINTR must not be retried.
    if (::close(fd) != 0 && errno != EINTR)
        return Fail(errno);
    return true;
}

// Works in stages: resolve a raw drive name, build the open flags, open, check the type, lock,
// truncate. A file already open is closed first and fd_ is set only after the last stage, so a
// failure leaves the object closed. CREATE_ALWAYS and OPEN_ALWAYS succeed with
// ERROR_ALREADY_EXISTS as the last error when the file was there before.
bool File::Open(const std::string& pathIn, Access access, DWORD disposition, unsigned flags, unsigned mode) {
    Close();
    std::string path = pathIn;
    if (IsPhysicalDrivePath(path)) {
        // pathIn is passed and not path, because the call clears its output before it reads the
        // view.
        if (!ResolvePhysicalDrive(pathIn, path))
            return false;
        if (disposition != OPEN_EXISTING)
            return FailCode(ERROR_INVALID_PARAMETER);
    }
    if (path.empty())
        return FailCode(ERROR_PATH_NOT_FOUND);
    int oflags = O_CLOEXEC;
    switch (access) {
        case Access::Read:
            oflags |= O_RDONLY;
            break;
        case Access::Write:
            oflags |= O_WRONLY;
            break;
        case Access::ReadWrite:
            oflags |= O_RDWR;
            break;
        default:
            return FailCode(ERROR_INVALID_PARAMETER);
    }
    bool truncateAfterLock = false;
    switch (disposition) {
        case CREATE_NEW:
            oflags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            oflags |= O_CREAT;
            // O_TRUNC would empty the file before the lock is tried, so truncation waits until the
            // end.
            truncateAfterLock = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            if (access == Access::Read)
                return FailCode(ERROR_INVALID_PARAMETER);
            truncateAfterLock = true;
            break;
        default:
            return FailCode(ERROR_INVALID_PARAMETER);
    }
    if (flags & kFileNoFollow)
        oflags |= O_NOFOLLOW;
    if (flags & kFileAppend)
        oflags |= O_APPEND;
    if (flags & kFileDirect)
        oflags |= O_DIRECT;
    // Truncation needs a writable descriptor; this catches CREATE_ALWAYS with read access.
    if (truncateAfterLock && access == Access::Read)
        return FailCode(ERROR_INVALID_PARAMETER);

    // Windows reports whether an "always" disposition found the file: try to create it exclusively first.
    bool existed = false;
    int fd;
    // For OPEN_ALWAYS on an existing file the first open fails with EEXIST, and the second,
    // without O_CREAT, succeeds and sets existed. If the file is removed between the two, ENOENT
    // sends the loop round again to create it.
    for (;;) {
        bool probe = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
        int tryFlags = probe ? (oflags | O_EXCL) : oflags;
        fd = ::open(path.c_str(), tryFlags, static_cast<mode_t>(mode));
        if (fd >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (!probe || errno != EEXIST)
            break;
        fd = ::open(path.c_str(), oflags & ~O_CREAT, static_cast<mode_t>(mode));
        if (fd >= 0) {
            existed = true;
            break;
        }
        if (errno != ENOENT && errno != EINTR)
            break;  // removed in between: try again
    }
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST)
            return FailCode(ERROR_FILE_EXISTS);
        // O_CREAT would have made a missing file, so ENOENT points to a missing directory in the
        // path.
        if (err == ENOENT && (oflags & O_CREAT))
            return FailCode(ERROR_PATH_NOT_FOUND);
        return Fail(err);
    }
    // Owns the descriptor during the checks below, so an early return closes it.
    File opened(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Fail(errno);
    if (S_ISDIR(st.st_mode) && access != Access::Read)
        return FailCode(ERROR_ACCESS_DENIED);
    if ((flags & kFileRegularOnly) && !S_ISREG(st.st_mode))
        return FailCode(ERROR_ACCESS_DENIED);
    if (flags & kFileWriteLock) {
        // Zero start and length cover the whole file, however far it grows. The lock belongs to
        // the open file description, so closing another descriptor for the same file doesn't drop
        // it, as it would with classic fcntl locks.
        struct flock fl {};
        fl.l_type = (access == Access::Read) ? F_RDLCK : F_WRLCK;
        fl.l_whence = SEEK_SET;
        // Doesn't wait: a conflicting lock fails at once and is reported as a sharing violation.
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES)
                return FailCode(ERROR_SHARING_VIOLATION);
            return Fail(errno);
        }
    }
    // Truncate only once the lock is held, so another writer's data is never cut under it.
    if (truncateAfterLock && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        return Fail(errno);
    fd_ = opened.Release();
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return true;
}

// Sorts names into physical drives, volumes and ordinary Windows paths, which WindowsPathToPosix
// translates. Each route ends in the UTF-8 overload, so the same flags and checks apply.
bool File::Open(WStringView path, Access access, DWORD disposition, unsigned flags, unsigned mode) {
    std::string utf8 = ToUtf8(path);
    if (IsPhysicalDrivePath(utf8))
        return Open(utf8, access, disposition, flags, mode);
    // "\\.\X:" is the volume: the block device under that drive letter.
    if (path.size() == 6 && path.substr(0, 4) == u"\\\\.\\" && path[5] == u':' &&
        DriveLetterOf(path.substr(4))) {
        // Reached only with exactly six characters; a name with a trailing backslash goes on to
        // the path translation instead.
        DriveInfo drive;
        if (!GetDrive(static_cast<char>(path[4]), drive))
            return false;
        if (drive.device.empty() || disposition != OPEN_EXISTING)
            return FailCode(drive.device.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return Open(drive.device, access, OPEN_EXISTING, flags, mode);
    }
    std::string posix;
    if (!WindowsPathToPosix(path, posix))
        return false;
    return Open(posix, access, disposition, flags, mode);
}

// Reads until the buffer is full or the end is reached, since read may return less than asked. The
// end isn't an error: the call succeeds with done below size, which ReadWholeFile and CopyFile
// take as their signal to stop. After a failure, done holds the bytes read so far.
bool File::Read(void* buffer, size_t size, size_t& done) {
    done = 0;
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        ssize_t n = ::read(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

// On a short read the buffer is already partly filled and the position has moved.
bool File::ReadExact(void* buffer, size_t size) {
    size_t done = 0;
    if (!Read(buffer, size, done))
        return false;
    if (done != size)
        return FailCode(ERROR_HANDLE_EOF);
    return true;
}

// Succeeds only when all bytes were accepted. After a failure, part of the data may be in the file
// and the position has moved by that much.
bool File::Write(const void* data, size_t size) {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        // A zero return would make the loop spin for ever, so it is treated as a full disk.
        if (n == 0)
            return FailCode(ERROR_DISK_FULL);
        done += static_cast<size_t>(n);
    }
    return true;
}

// pread leaves the file position alone, so this can be mixed with Read and Seek.
bool File::ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done) {
    done = 0;
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    // off_t is signed, so a larger offset would come out negative in the cast below.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return FailCode(ERROR_INVALID_PARAMETER);
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool File::ReadExactAt(uint64_t offset, void* buffer, size_t size) {
    size_t done = 0;
    if (!ReadAt(offset, buffer, size, done))
        return false;
    if (done != size)
        return FailCode(ERROR_HANDLE_EOF);
    return true;
}

// Leaves the position alone, as ReadAt does. On Linux a file opened with kFileAppend ignores the
// offset, and pwrite adds the data at the end.
bool File::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return FailCode(ERROR_INVALID_PARAMETER);
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        if (n == 0)
            return FailCode(ERROR_DISK_FULL);
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Seek(int64_t distance, DWORD origin, uint64_t* newPosition) {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    int whence;
    switch (origin) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END: {
            // lseek(SEEK_END) on a block device works, but be explicit: size comes from the device.
            uint64_t size = 0;
            if (!Size(size))
                return false;
            // Turns the distance into an absolute target: size 1000 and distance -24 give 976,
            // while -1001 gives -1 and is refused.
            int64_t target = static_cast<int64_t>(size) + distance;
            if (target < 0)
                return FailCode(ERROR_NEGATIVE_SEEK);
            distance = target;
            whence = SEEK_SET;
            break;
        }
        default:
            return FailCode(ERROR_INVALID_PARAMETER);
    }
    if (whence == SEEK_SET && distance < 0)
        return FailCode(ERROR_NEGATIVE_SEEK);
    off_t pos = ::lseek(fd_, static_cast<off_t>(distance), whence);
    // With FILE_CURRENT the target isn't known beforehand, so EINVAL from lseek is what reveals a
    // negative one.
    if (pos < 0)
        return errno == EINVAL ? FailCode(ERROR_NEGATIVE_SEEK) : Fail(errno);
    if (newPosition)
        *newPosition = static_cast<uint64_t>(pos);
    return true;
}

int64_t File::Tell() const {
    if (fd_ < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // Seeking by zero reads the position without moving it. A pipe has no position, and its ESPIPE
    // becomes ERROR_SEEK.
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return pos;
}

bool File::Size(uint64_t& size) const {
    size = 0;
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return Fail(errno);
    // fstat reports a size of zero for block devices, so the byte count is asked from the device.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0)
            return Fail(errno);
        size = bytes;
        return true;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool File::SectorSize(DWORD& bytes) const {
    // 512 remains the answer for anything but a block device, which replaces it with its logical
    // sector size, for example 4096.
    bytes = 512;
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return Fail(errno);
    if (S_ISBLK(st.st_mode)) {
        int ssz = 0;
        if (ioctl(fd_, BLKSSZGET, &ssz) != 0)
            return Fail(errno);
        if (ssz <= 0)
            return FailCode(ERROR_INVALID_DATA);
        bytes = static_cast<DWORD>(ssz);
    }
    return true;
}

bool File::IsBlockDevice() const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode);
}

// Cuts or extends the file to the current position; an added part reads as zeros.
bool File::SetEndOfFile() {
    int64_t pos = Tell();
    if (pos < 0)
        return false;
    return Truncate(static_cast<uint64_t>(pos));
}

// The file position doesn't move, so after shrinking it may lie beyond the new end.
bool File::Truncate(uint64_t size) {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    if (size > static_cast<uint64_t>(INT64_MAX))
        return FailCode(ERROR_INVALID_PARAMETER);
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Fail(errno);
    return true;
}

// WriteFileAtomic and CopyFile call this before their rename, so that the new name doesn't reach
// the disk ahead of the data.
bool File::Flush() {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    // Block and character devices without a cache report EINVAL: nothing to flush.
    if (rc != 0 && errno != EINVAL)
        return Fail(errno);
    return true;
}

bool File::GetTimes(ULONGLONG* creation, ULONGLONG* lastAccess, ULONGLONG* lastWrite) const {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    struct statx stx;
    if (!StatxAt(fd_, "", AT_EMPTY_PATH, stx))
        return false;
    TimesOf(stx, creation, lastAccess, lastWrite);
    return true;
}

// The unnamed creation time is ignored, as Linux has no general call to set it. A null pointer
// leaves that time unchanged through UTIME_OMIT.
bool File::SetTimes(const ULONGLONG*, const ULONGLONG* lastAccess, const ULONGLONG* lastWrite) {
    if (fd_ < 0)
        return FailCode(ERROR_INVALID_HANDLE);
    timespec ts[2];
    ts[0] = lastAccess ? FileTimeToTimespec(*lastAccess) : timespec{0, UTIME_OMIT};
    ts[1] = lastWrite ? FileTimeToTimespec(*lastWrite) : timespec{0, UTIME_OMIT};
    if (futimens(fd_, ts) != 0)
        return Fail(errno);
    return true;
}

// ---- raw disks ----

bool IsPhysicalDrivePath(std::string_view path) {
    // At least one character must follow the 17 of the prefix; whether it is a number is left to
    // ResolvePhysicalDrive.
    if (path.size() <= kPhysicalDrivePrefix.size())
        return false;
    for (size_t i = 0; i < kPhysicalDrivePrefix.size(); ++i) {
        char a = path[i], b = kPhysicalDrivePrefix[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

// Turns "\\.\PhysicalDrive12" into the path that DiskPath gives for disk 12. device is cleared
// first and stays empty after a failure.
bool ResolvePhysicalDrive(std::string_view path, std::string& device) {
    device.clear();
    if (!IsPhysicalDrivePath(path))
        return FailCode(ERROR_INVALID_NAME);
    std::string_view digits = path.substr(kPhysicalDrivePrefix.size());
    // Four digits limit the number to 9999, so the sum below can't overflow.
    if (digits.empty() || digits.size() > 4)
        return FailCode(ERROR_INVALID_NAME);
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return FailCode(ERROR_INVALID_NAME);
        number = number * 10 + (c - '0');
    }
    if (!DiskPath(number, device) || device.empty()) {
        device.clear();
        return FailCode(ERROR_FILE_NOT_FOUND);
    }
    return true;
}

// ---- whole files ----

bool SyncDirectory(const std::string& path) {
    // A rename is recorded in the directory, so the directory itself must be synced for the new
    // name to survive a power loss.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Fail(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL)
        return Fail(err);
    return true;
}

// Readers see either the old file or the complete new one, which depends on the order: write,
// flush, close, then rename. The temporary lies in the target's directory because rename can't
// cross file systems. A link at the target path is replaced, not followed.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, unsigned mode) {
    if (path.empty() || path.back() == '/')
        return FailCode(ERROR_INVALID_NAME);
    std::string dir = DirName(path);
    std::string base = BaseName(path);
    File tmp;
    std::string tmpPath;
    if (!CreateTempFile(dir, TempPrefixFor(base), tmp, tmpPath, mode))
        return false;
    auto fail = [&]() {
        // Close may record an error of its own, so the original code is saved and put back.
        DWORD code = GetLastError();
        tmp.Close();
        ::unlink(tmpPath.c_str());
        SetLastError(code);
        return false;
    };
    // The umask must not narrow the mode asked for (e.g. 0644 for a shared file).
    if (fchmod(tmp.Fd(), static_cast<mode_t>(mode)) != 0) {
        SetLastErrorFromErrno();
        return fail();
    }
    if (!tmp.Write(data, size) || !tmp.Flush())
        return fail();
    if (!tmp.Close())
        return fail();
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno();
        return fail();
    }
    // The new content is already in place, so a failed directory sync doesn't make the call fail.
    SyncDirectory(dir);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// data is filled only at the end, so it is empty after a failure and never partial. A file of
// exactly maxSize bytes is accepted.
bool ReadWholeFile(const std::string& path, std::string& data, uint64_t maxSize) {
    data.clear();
    File f;
    if (!f.Open(path, Access::Read, OPEN_EXISTING))
        return false;
    struct stat st;
    if (fstat(f.Fd(), &st) != 0)
        return Fail(errno);
    if (S_ISDIR(st.st_mode))
        return FailCode(ERROR_DIRECTORY);
    std::string out;
    char buf[65536];
    for (;;) {
        size_t done = 0;
        if (!f.Read(buf, sizeof(buf), done))
            return false;
        if (out.size() + done > maxSize)
            return FailCode(ERROR_NOT_ENOUGH_MEMORY);
        out.append(buf, done);
        // A file of 70000 bytes comes as 65536 and then 4464, and the short read ends the loop.
        // One of exactly 65536 bytes takes a further, empty read.
        if (done < sizeof(buf))
            break;
    }
    data.swap(out);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// ---- temporary files ----

std::string TempDir() {
    const char* env = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since its meaning would change with the working directory.
    std::string dir = (env && *env == '/') ? env : "";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty() && IsDirectory(dir))
        return dir;
    return "/tmp";
}

// Creates and opens in one exclusive step, so an existing file is never taken over. path is set
// only on success, and removing the file is up to the caller.
bool CreateTempFile(const std::string& dirIn, const std::string& prefix, File& file, std::string& path,
                    unsigned mode) {
    std::string dir = dirIn.empty() ? TempDir() : dirIn;
    // A slash in the prefix would place the file outside dir.
    if (prefix.find('/') != std::string::npos)
        return FailCode(ERROR_INVALID_NAME);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + prefix + RandomTail();
        if (file.Open(candidate, Access::ReadWrite, CREATE_NEW, kFileNoFollow, mode)) {
            path = candidate;
            return true;
        }
        // Only a name clash is worth another try; a missing directory would fail the same way each
        // time.
        if (GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return FailCode(ERROR_FILE_EXISTS);
}

// The file ends up without a name, so its space is given back when the last descriptor closes,
// even after a crash.
bool CreateAnonymousTempFile(const std::string& dirIn, File& file) {
    std::string dir = dirIn.empty() ? TempDir() : dirIn;
    file.Close();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file = File(fd);
        return true;
    }
    // Some file systems lack O_TMPFILE; the way round is a named file that is unlinked as soon as
    // it is open.
    std::string path;
    if (!CreateTempFile(dir, ".tmp", file, path, kModePrivate))
        return false;
    ::unlink(path.c_str());
    return true;
}

// mkdir fails with EEXIST for a name in use, so success proves that the directory is new.
bool CreateTempDir(const std::string& dirIn, const std::string& prefix, std::string& path) {
    std::string dir = dirIn.empty() ? TempDir() : dirIn;
    if (prefix.find('/') != std::string::npos)
        return FailCode(ERROR_INVALID_NAME);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + prefix + RandomTail();
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            path = candidate;
            return true;
        }
        if (errno != EEXIST)
            return Fail(errno);
    }
    return FailCode(ERROR_FILE_EXISTS);
}

// ---- names ----

bool PathExists(const std::string& path) {
    // lstat makes a dangling link count as existing, which matters to CopyFile when it must not
    // replace anything.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Fail(errno);
    return true;
}

// Follows links, so a link to a directory passes. False may mean a failed stat or another file
// type; the last error tells which.
bool IsDirectory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Fail(errno);
    if (!S_ISDIR(st.st_mode))
        return FailCode(ERROR_DIRECTORY);
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Fail(errno);
    if (!S_ISREG(st.st_mode))
        return FailCode(ERROR_FILE_NOT_FOUND);
    return true;
}

// Removes a link itself and not its target. Directories are refused here and belong to
// RemoveDirectory.
bool DeleteFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Fail(errno);
    if (S_ISDIR(st.st_mode))
        return FailCode(ERROR_ACCESS_DENIED);
    if (::unlink(path.c_str()) != 0)
        return Fail(errno);
    return true;
}

bool RemoveDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) {
        // POSIX lets rmdir report a non-empty directory as EEXIST too, which ErrnoToWin32 would
        // turn into ERROR_FILE_EXISTS.
        if (errno == EEXIST)
            return FailCode(ERROR_DIR_NOT_EMPTY);
        return Fail(errno);
    }
    return true;
}

// Removes a directory with its contents, or a single file or link. Contents go first, since rmdir
// takes only empty directories. A failure part way doesn't bring back what is already gone.
bool RemoveTree(const std::string& pathIn) {
    // Trailing slashes are stripped because lstat on "link/" would follow the link and describe
    // its target.
    std::string path = pathIn;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/" || path == "." || path == "..")
        return FailCode(ERROR_ACCESS_DENIED);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Fail(errno);
    if (!S_ISDIR(st.st_mode))
        return DeleteFile(path);
    // rmdir can't remove a mount root, so it is refused before its contents are touched.
    if (IsMountRoot(path))
        return FailCode(ERROR_ACCESS_DENIED);
    if (!RemoveTreeAt(AT_FDCWD, path.c_str()))
        return false;
    return RemoveDirectory(path);
}

// Tries a rename first. Copy and delete are used only between file systems and only with
// kMoveCopyAllowed.
bool MoveFile(const std::string& from, const std::string& to, unsigned flags) {
    unsigned rflags = (flags & kMoveReplaceExisting) ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), rflags) == 0)
        return true;
    int err = errno;
    if (err == EEXIST)
        return FailCode(ERROR_ALREADY_EXISTS);
    if (err == EINVAL && rflags) {
        // The file system cannot refuse atomically; check, then rename.
        struct stat st;
        if (lstat(to.c_str(), &st) == 0)
            return FailCode(ERROR_ALREADY_EXISTS);
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        err = errno;
    }
    if (err == EXDEV && (flags & kMoveCopyAllowed)) {
        if (!IsRegularFile(from))
            return FailCode(ERROR_NOT_SAME_DEVICE);
        if (!CopyFile(from, to, !(flags & kMoveReplaceExisting)))
            return false;
        // If the delete fails, both files exist and the move reports failure.
        return DeleteFile(from);
    }
    if (err == EXDEV)
        return FailCode(ERROR_NOT_SAME_DEVICE);
    return Fail(err);
}

// Copies into a temporary beside the target and renames it, so the target is never seen half
// written. Permission bits, stored DOS attributes and the access and write times are carried over;
// ownership isn't.
bool CopyFile(const std::string& from, const std::string& to, bool failIfExists) {
    File src;
    if (!src.Open(from, Access::Read, OPEN_EXISTING, kFileRegularOnly))
        return false;
    struct stat st;
    if (fstat(src.Fd(), &st) != 0)
        return Fail(errno);
    // Checking early saves copying a large file in vain. The rename below checks again, as the
    // target may appear meanwhile.
    if (failIfExists && PathExists(to))
        return FailCode(ERROR_FILE_EXISTS);
    File dst;
    std::string tmpPath;
    if (!CreateTempFile(DirName(to), TempPrefixFor(BaseName(to)), dst, tmpPath, st.st_mode & 0777))
        return false;
    auto fail = [&]() {
        DWORD code = GetLastError();
        dst.Close();
        ::unlink(tmpPath.c_str());
        SetLastError(code);
        return false;
    };
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t done = 0;
        if (!src.Read(buf.data(), buf.size(), done))
            return fail();
        if (done && !dst.Write(buf.data(), done))
            return fail();
        if (done < buf.size())
            break;
    }
    // The umask narrowed the mode at creation: 0666 under umask 022 would have stayed 0644.
    if (fchmod(dst.Fd(), st.st_mode & 0777) != 0) {
        SetLastErrorFromErrno();
        return fail();
    }
    DWORD dos = 0;
    if (ReadDosXattr(from, src.Fd(), dos)) {
        std::string text = "0x" + [&] {
            char b[16];
            snprintf(b, sizeof(b), "%x", dos);
            return std::string(b);
        }();
        // The results of this call and of futimens are ignored, so a file system that can't store
        // these details doesn't fail the copy.
        fsetxattr(dst.Fd(), kDosAttribXattr, text.data(), text.size(), 0);
    }
    // Set after the last write, which would otherwise move the write time to the present.
    timespec ts[2] = {st.st_atim, st.st_mtim};
    futimens(dst.Fd(), ts);
    if (!dst.Flush() || !dst.Close())
        return fail();
    int rc = failIfExists ? renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                          : ::rename(tmpPath.c_str(), to.c_str());
    // EINVAL means that the file system doesn't support RENAME_NOREPLACE, so a check and a plain
    // rename take its place.
    if (rc != 0 && failIfExists && errno == EINVAL) {
        if (PathExists(to)) {
            SetLastError(ERROR_FILE_EXISTS);
            return fail();
        }
        rc = ::rename(tmpPath.c_str(), to.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            SetLastErrorFromErrno();
        return fail();
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

// ---- listing ----

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    // "*.*" matches names without a dot too, as on Windows.
    if (pattern == "*.*" || pattern == "*")
        return true;
    // Matching runs on UTF-16 units, so '?' covers a two-byte UTF-8 character as a whole.
    WString p = FromUtf8(pattern), n = FromUtf8(name);
    size_t pi = 0, ni = 0, star = WString::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || FoldCase(p[pi]) == FoldCase(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = ni;
        } else if (star != WString::npos) {
            // On a mismatch the latest star takes in one more unit and matching resumes after it.
            // With "*b" and "abab" the star grows from nothing to "a", "ab" and "aba", and then
            // the final b matches.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // Leftover stars match nothing; anything else left in the pattern means the name was too
    // short.
    return pi == p.size();
}

FindFile::~FindFile() {
    Close();
}

// dir_ is null afterwards, so Open and the destructor can call this at any time without closing
// twice.
void FindFile::Close() {
    if (dir_)
        closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
}

// Opening again drops a listing in progress. An empty pattern matches every name.
bool FindFile::Open(const std::string& dir, std::string_view pattern) {
    Close();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR ? FailCode(ERROR_DIRECTORY) : Fail(errno);
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return Fail(err);
    }
    dir_ = d;
    pattern_ = pattern.empty() ? "*" : std::string(pattern);
    return true;
}

// Gives one matching entry per call, in the order of the file system. The end also returns false,
// with ERROR_NO_MORE_FILES, so callers must read the last error to tell it from a failure.
bool FindFile::Next(FindData& entry) {
    if (!dir_)
        return FailCode(ERROR_INVALID_HANDLE);
    DIR* d = static_cast<DIR*>(dir_);
    for (;;) {
        // readdir returns null both at the end and on error and leaves errno alone at the end, so
        // errno must be zero before each call.
        errno = 0;
        dirent* e = readdir(d);
        if (!e)
            return errno ? Fail(errno) : FailCode(ERROR_NO_MORE_FILES);
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (!WildcardMatch(pattern_, e->d_name))
            continue;
        struct statx stx;
        // A name that vanished since readdir is simply not listed.
        if (statx(dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            if (errno == ENOENT)
                continue;
            return Fail(errno);
        }
        // Clears what an earlier call left behind; ListDirectory passes in an entry it has just
        // moved from.
        entry = FindData{};
        entry.name = e->d_name;
        mode_t mode = stx.stx_mode;
        entry.isSymlink = S_ISLNK(mode);
        entry.isRegular = S_ISREG(mode);
        entry.size = S_ISREG(mode) ? stx.stx_size : 0;
        entry.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        TimesOf(stx, &entry.creationTime, &entry.lastAccessTime, &entry.lastWriteTime);
        DWORD dos = 0;
        bool have = false;
        if (!entry.isSymlink) {
            char buf[64];
            // lgetxattr takes no directory descriptor, so the path leads through /proc to the open
            // directory and stays right even if that directory is renamed.
            std::string full = std::string("/proc/self/fd/") + std::to_string(dirfd(d)) + "/" + e->d_name;
            ssize_t n = lgetxattr(full.c_str(), kDosAttribXattr, buf, sizeof(buf) - 1);
            if (n > 0) {
                buf[n] = 0;
                char* end = nullptr;
                dos = static_cast<DWORD>(strtoul(buf, &end, 0));
                have = end != buf;
            }
        }
        entry.attributes = AttributesFromStat(mode, entry.name, have, dos);
        return true;
    }
}

// Sorts by bytes, so capitals come before small letters. If reading fails part way, the entries
// found so far stay in the vector.
bool ListDirectory(const std::string& dir, std::string_view pattern, std::vector<FindData>& entries) {
    entries.clear();
    FindFile find;
    if (!find.Open(dir, pattern))
        return false;
    FindData e;
    while (find.Next(e)) entries.push_back(std::move(e));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        return false;
    std::sort(entries.begin(), entries.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    SetLastError(ERROR_SUCCESS);
    return true;
}

// ---- attributes ----

DWORD GetFileAttributes(const std::string& path) {
    // Describes a link itself and not its target.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD dos = 0;
    bool have = !S_ISLNK(st.st_mode) && ReadDosXattr(path, -1, dos);
    std::string name = BaseName(path);
    return AttributesFromStat(st.st_mode, name, have, dos);
}

bool SetFileAttributes(const std::string& path, DWORD attributes) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Fail(errno);
    // chmod would change the target of a link, so links are refused.
    if (S_ISLNK(st.st_mode))
        return FailCode(ERROR_ACCESS_DENIED);
    if (!S_ISDIR(st.st_mode)) {
        // Read-only is the absence of write bits; clearing it gives the owner write again.
        mode_t mode = st.st_mode & 07777;
        // Setting read-only turns 0664 into 0444, and clearing it then gives 0644, as only the
        // owner's bit comes back.
        mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (want != mode && chmod(path.c_str(), want) != 0)
            return Fail(errno);
    }
    DWORD bits = attributes & kXattrBits;
    DWORD old = 0;
    bool have = ReadDosXattr(path, -1, old);
    if (bits == 0 && !have)
        return true;
    char text[16];
    snprintf(text, sizeof(text), "0x%x", bits);
    if (lsetxattr(path.c_str(), kDosAttribXattr, text, strlen(text), 0) != 0) {
        // File systems without user xattrs drop these bits, as they have no place for them.
        if (errno != ENOTSUP && errno != EPERM)
            return Fail(errno);
    }
    return true;
}

// ---- times ----

ULONGLONG TimespecToFileTime(const timespec& ts) {
    // Seconds from the start of 1601, where file times begin, to the start of 1970, where Unix
    // time begins.
    constexpr int64_t kEpochSeconds = 11644473600LL;
    // An earlier moment would give a negative sum and wrap to a huge unsigned value.
    if (ts.tv_sec < -kEpochSeconds)
        return 0;
    // The unit is 100 nanoseconds, so 250 ns add 2 and the remaining 50 ns are dropped.
    return (static_cast<ULONGLONG>(ts.tv_sec + kEpochSeconds)) * 10000000ull +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// File time 116444736000000005 gives second 0 and 500 ns. The remainder is never negative, so
// tv_nsec stays valid before 1970 too, where only tv_sec drops below zero.
timespec FileTimeToTimespec(ULONGLONG fileTime) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(fileTime / 10000000ull) - 11644473600LL;
    ts.tv_nsec = static_cast<long>(fileTime % 10000000ull) * 100;
    return ts;
}

ULONGLONG SystemTimeAsFileTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimespecToFileTime(ts);
}

ULONGLONG LocalTimeAsFileTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    // Treats the local clock reading as UTC: at 10:00 UTC in a zone two hours ahead, the result
    // stands for 12:00. It therefore can't be compared with the times from GetFileTimes.
    timespec asUtc{timegm(&local), ts.tv_nsec};
    return TimespecToFileTime(asUtc);
}

// Follows links, unlike GetFileAttributes.
bool GetFileTimes(const std::string& path, ULONGLONG* creation, ULONGLONG* lastAccess, ULONGLONG* lastWrite) {
    struct statx stx;
    if (!StatxAt(AT_FDCWD, path.c_str(), 0, stx))
        return false;
    TimesOf(stx, creation, lastAccess, lastWrite);
    return true;
}

// Follows links and ignores the unnamed creation time, as File::SetTimes does.
bool SetFileTimes(const std::string& path, const ULONGLONG*, const ULONGLONG* lastAccess,
                  const ULONGLONG* lastWrite) {
    timespec ts[2];
    ts[0] = lastAccess ? FileTimeToTimespec(*lastAccess) : timespec{0, UTIME_OMIT};
    ts[1] = lastWrite ? FileTimeToTimespec(*lastWrite) : timespec{0, UTIME_OMIT};
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
        return Fail(errno);
    return true;
}

// ---- space and sharing ----

bool GetDiskFreeSpace(const std::string& path, uint64_t& freeToCaller, uint64_t& total, uint64_t& totalFree) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0)
        return Fail(errno);
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000 bytes.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes, so this
    // can be below totalFree.
    freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
    total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    return true;
}

// Detects locks, not open descriptors: a writer counts only while it holds a write lock, such as
// File::Open takes with kFileWriteLock and write access. A failure returns false too, so a real no
// also needs ERROR_SUCCESS as the last error.
bool IsFileBeingWritten(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Fail(errno);
    struct flock fl {};
    // A read lock conflicts only with write locks, so asking about one passes over readers.
    // F_OFD_GETLK takes no lock: it fills fl with the conflicting one, or sets l_type to F_UNLCK.
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_OFD_GETLK, &fl);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return Fail(err);
    SetLastError(ERROR_SUCCESS);
    return fl.l_type == F_WRLCK;
}

}  // namespace platform::win32
