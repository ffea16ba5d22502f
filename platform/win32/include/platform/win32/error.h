// Thread-local last-error value with Windows error codes, and the errno mapping at the POSIX boundary.
#pragma once

#include "platform/win32/types.h"

// Windows error codes that the platform layer and the system set.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
// Also the answer for a disk number that the disk table does not hold, so it does not always mean
// a missing path.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
// A file above ReadWholeFile's maxSize gives this too, so it need not mean that an allocation
// failed. ERROR_OUTOFMEMORY (14) is a separate value, and a test for one misses the other.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
// FindFile::Next returns false both at the end and on an error; only this code tells a complete
// listing from one cut short.
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_SEEK = 25;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
// As the fallback of ErrnoToWin32 it can stand for any unmapped errno, so the original cause
// cannot be recovered from it.
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_NETWORK_ACCESS_DENIED = 65;
// CopyFile reports an existing target with this code, while MoveFile and AddVirtualDrive use
// ERROR_ALREADY_EXISTS (183); callers of both must test for both.
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
// From here on the values are not in ascending order (206 comes before 193), so search the whole
// list for a number before adding one.
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_DISK_CORRUPT = 1393;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
// The same value as ERROR_DIR_NOT_EMPTY, 145: a switch with a case for each name does not compile.
constexpr DWORD ERROR_NOT_EMPTY = ERROR_DIR_NOT_EMPTY;

namespace platform::win32 {

// The calling thread's last-error value.
DWORD GetLastError();
// Touches the calling thread's value only; a failure on a worker thread has to be handed over by
// the code that reports it elsewhere.
void SetLastError(DWORD code);

// Maps an errno value to the matching Windows code (ERROR_GEN_FAILURE when there is none).
DWORD ErrnoToWin32(int err);
// Sets the last error from errno and returns the Windows code.
DWORD SetLastErrorFromErrno();
// For an errno saved earlier: cleanup such as close() may change errno before the form without an
// argument gets to read it.
DWORD SetLastErrorFromErrno(int err);

}  // namespace platform::win32
