// Plain file I/O for the image files.
#include "internal.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using platform::win32::SetLastError;
using platform::win32::SetLastErrorFromErrno;

namespace {

// Shared by both open calls, which differ only in whether a failed open is reported or just sets
// the last error. Returns the descriptor, or -1.
int64_t OpenFile(const WCHAR* path, uint32_t flags, bool report) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::string p = zovdisk::PathOf(path);
    int oflags = O_CLOEXEC | ((flags & ZOV_FILE_WRITE) ? O_RDWR : O_RDONLY);
    if (flags & ZOV_FILE_CREATE)
        oflags |= O_CREAT;
    if (flags & ZOV_FILE_TRUNC)
        oflags |= O_TRUNC;
    // O_EXCL needs O_CREAT to have its defined meaning, so this flag alone also creates the file,
    // and the open fails if it already exists.
    if (flags & ZOV_FILE_EXCL)
        oflags |= O_EXCL | O_CREAT;
    int fd = ::open(p.c_str(), oflags, 0644);
    if (fd < 0) {
        int err = errno;
        if (report)
            zovdisk::Report(platform::win32::ErrnoToWin32(err), "file open %s: %s", p.c_str(), strerror(err));
        else
            SetLastErrorFromErrno(err);
        return -1;
    }
    struct stat st {};
    // Opening a directory read-only succeeds on Linux, so it has to be caught here instead of at
    // the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_DIRECTORY);
        return -1;
    }
    return fd;
}

}  // namespace

int64_t zov_try_file_open(const WCHAR* path, uint32_t flags) {
    return OpenFile(path, flags, false);
}
int64_t zov_file_open(const WCHAR* path, uint32_t flags) {
    return OpenFile(path, flags, true);
}

// Returns the number of bytes read, which may be less than asked, and reports nothing itself. With
// 100 bytes left and 512 requested it returns 100 and sets ERROR_HANDLE_EOF, which tells end of
// file from a real error.
uint32_t zov_try_file_read(int64_t handle, void* buffer, uint32_t bytes, const WCHAR*) {
    if (handle < 0 || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < bytes) {
        ssize_t n = ::read(static_cast<int>(handle), p + done, bytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            break;
        }
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Continues after short writes and returns the bytes written, so callers must compare the result
// with bytes. Unlike the read call it reports a failed write, using name only for that message.
uint32_t zov_try_file_write(int64_t handle, const void* buffer, uint32_t bytes, const WCHAR* name) {
    if (handle < 0 || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < bytes) {
        ssize_t n = ::write(static_cast<int>(handle), p + done, bytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is treated as a full disk and the loop
            // ends.
            int err = n < 0 ? errno : ENOSPC;
            zovdisk::Report(platform::win32::ErrnoToWin32(err), "write %s failed: %s",
                            name ? zovdisk::PathOf(name).c_str() : "file", strerror(err));
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// A backward move is passed as a wrapped unsigned value: UINT64_MAX - 511 becomes -512, which with
// SEEK_END in a 4096-byte file gives position 3584. UINT64_MAX as a result means failure.
uint64_t zov_file_llseek(int64_t handle, uint64_t offset, int origin) {
    if (handle < 0 || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return UINT64_MAX;
    }
    off_t r = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), origin);
    if (r < 0) {
        SetLastErrorFromErrno();
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(r);
}

int64_t zov_get_file_size(int64_t handle) {
    struct stat st {};
    if (handle < 0 || ::fstat(static_cast<int>(handle), &st) != 0) {
        // With a negative handle no system call ran and errno would be stale, so EBADF is
        // supplied.
        SetLastErrorFromErrno(handle < 0 ? EBADF : errno);
        return -1;
    }
    return st.st_size;
}

int64_t zov_file_get_position(int64_t handle) {
    // Seeking by 0 from the current position returns the position without moving it.
    off_t r = handle < 0 ? -1 : ::lseek(static_cast<int>(handle), 0, SEEK_CUR);
    if (r < 0) {
        SetLastErrorFromErrno(handle < 0 ? EBADF : errno);
        return -1;
    }
    return r;
}

// The handle must not be used or closed again after this, even on -1, because Linux releases the
// descriptor even when close reports an error.
int zov_file_close(int64_t handle) {
    if (handle < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return ::close(static_cast<int>(handle)) == 0 ? 0 : -1;
}
