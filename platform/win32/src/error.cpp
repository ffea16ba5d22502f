/*
 * Keeps a Win32-style last-error code for each thread and translates errno values into such codes.
 * After a failed POSIX call, SetLastErrorFromErrno maps the errno, stores the result and hands it
 * back. The stored code stays until the next store on the same thread, so a success leaves an
 * older code in place unless it is reset.
 */
#include "platform/win32/error.h"

#include <cerrno>

namespace platform::win32 {

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

// Several errno values share one code, so the mapping can't be reversed: EMFILE and ENFILE both
// give ERROR_TOO_MANY_OPEN_FILES.
DWORD ErrnoToWin32(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EIO:
            return ERROR_GEN_FAILURE;
        case EBUSY:
            return ERROR_BUSY;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOSYS:
            return ERROR_CALL_NOT_IMPLEMENTED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EISDIR:
            return ERROR_DIRECTORY;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ECANCELED:
            return ERROR_OPERATION_ABORTED;
        case ENXIO:
        case ENODEV:
            return ERROR_DEVICE_NOT_CONNECTED;
        case ESPIPE:
            return ERROR_SEEK;
        case EFBIG:
            return ERROR_HANDLE_DISK_FULL;
        case ELOOP:
            return ERROR_CANTOPEN;
        // EWOULDBLOCK has the same value on Linux, so a second label for it would not compile.
        case EAGAIN:
            return ERROR_BUSY;
        case ECHILD:
            return ERROR_WAIT_NO_CHILDREN;
        case ENOTSUP:
            return ERROR_NOT_SUPPORTED;
        case EFAULT:
            return ERROR_NOACCESS;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        // Unlisted values end here, so a non-zero errno never maps to ERROR_SUCCESS.
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD SetLastErrorFromErrno(int err) {
    DWORD code = ErrnoToWin32(err);
    SetLastError(code);
    return code;
}

// Reads errno at the moment of the call, so nothing that may change errno can run in between.
DWORD SetLastErrorFromErrno() {
    return SetLastErrorFromErrno(errno);
}

}  // namespace platform::win32
