// Named mutexes shared between processes, with Windows semantics: recursive and owned by a thread,
// abandoned when the holding process dies, "already exists" reported on create.
//
// A named mutex is a lock file RuntimeDir()/mutex/<name>, locked with flock. The file is created mode
// 0644, so every account can open and lock it (flock works on a read-only descriptor) but only its
// owner (root for the system's shared mutexes) can change it. The holder's death is recognised by a
// held-mark in the file, which holders that may write it keep; a holder that can only read the file
// cannot leave an abandoned mark behind.
#pragma once

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

#include <memory>
#include <string>

namespace platform::win32 {

namespace detail {
struct NamedMutexState;
}

class NamedMutex {
public:
    NamedMutex() = default;  // empty handle

    // Creates the mutex or opens the existing one. On success the last error is ERROR_ALREADY_EXISTS
    // when it already existed (some handle to it is open anywhere), else ERROR_SUCCESS; initialOwner
    // is then ignored, as on Windows. The name may carry "Global\" or "Local\"; any other '\' or '/',
    // an empty name, "." or ".." fail with ERROR_INVALID_NAME. Empty handle on failure.
    static NamedMutex Create(WStringView name, bool initialOwner = false);
    // Opens an existing mutex only (ERROR_FILE_NOT_FOUND when no handle to it is open anywhere).
    static NamedMutex Open(WStringView name);

    bool IsValid() const { return state_ != nullptr; }
    explicit operator bool() const { return IsValid(); }
    // True when Create found the mutex existing.
    bool AlreadyExisted() const { return existed_; }

    // WAIT_OBJECT_0, WAIT_ABANDONED (acquired; the previous holder died holding it), WAIT_TIMEOUT, or
    // WAIT_FAILED (empty handle). The owner thread may wait again; each success needs one Release.
    DWORD Wait(DWORD timeoutMs = INFINITE) const;
    // FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
    BOOL Release() const;
    void Close() { *this = NamedMutex(); }

    // The lock file that stands for a name ("" with ERROR_INVALID_NAME for a refused name).
    static std::string LockFilePath(WStringView name);

private:
    std::shared_ptr<detail::NamedMutexState> state_;
    bool existed_ = false;
};

}  // namespace platform::win32
