// Threads, events and mutexes with Windows semantics.
//
// Event, Mutex and Thread are handles: copies share one object, and the object lives until the last
// handle (and, for a thread, the running thread itself) lets go of it.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/win32/types.h"

// Wait results and special values, with their Windows numbers.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace platform::win32 {

namespace detail {
struct SignalState;
struct MutexState;
struct ThreadState;
}  // namespace detail

// The calling thread's id (the kernel thread id; never 0).
DWORD GetCurrentThreadId();

// Sleeps the calling thread for ms milliseconds.
void Sleep(DWORD ms);

// Something a thread can wait on: an Event or a Thread (signalled when it has ended).
class Waitable {
public:
    // Waits until signalled. Returns WAIT_OBJECT_0 or WAIT_TIMEOUT (WAIT_FAILED on an empty handle).
    // Waiting on an auto-reset event consumes its signal.
    DWORD Wait(DWORD timeoutMs = INFINITE) const;

    bool IsValid() const { return state_ != nullptr; }
    explicit operator bool() const { return IsValid(); }
    // True when both handles name the same object.
    bool SameAs(const Waitable& other) const { return state_ == other.state_; }

protected:
    Waitable() = default;
    explicit Waitable(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SignalState> state_;

    friend DWORD WaitForAny(std::span<const Waitable* const> objects, DWORD timeoutMs);
    friend DWORD WaitForAll(std::span<const Waitable* const> objects, DWORD timeoutMs);
};

// Waits until any of the objects is signalled. Returns WAIT_OBJECT_0 + index of the first signalled
// object in list order (only that one is consumed), WAIT_TIMEOUT, or WAIT_FAILED (no objects, more
// than MAXIMUM_WAIT_OBJECTS, or an empty handle; last error ERROR_INVALID_PARAMETER/HANDLE).
DWORD WaitForAny(std::span<const Waitable* const> objects, DWORD timeoutMs = INFINITE);
DWORD WaitForAny(std::initializer_list<const Waitable*> objects, DWORD timeoutMs = INFINITE);
// Waits until all of the objects are signalled at once; then consumes every auto-reset one together.
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForAll(std::span<const Waitable* const> objects, DWORD timeoutMs = INFINITE);
DWORD WaitForAll(std::initializer_list<const Waitable*> objects, DWORD timeoutMs = INFINITE);

// An auto-reset or manual-reset event.
// Auto-reset: Set releases exactly one waiter; with nobody waiting it stays signalled until one
// wait consumes it. Manual-reset: Set releases every waiter and stays signalled until Reset.
class Event : public Waitable {
public:
    // A new event (never an empty handle); by default auto-reset and clear.
    Event() : Event(false, false) {}
    explicit Event(bool manualReset, bool initialState = false);
    // An empty handle, for members that are filled later.
    static Event Null() { return Event(NullTag{}); }

    BOOL Set() const;
    BOOL Reset() const;
    // Without waiting: true when signalled (does not consume).
    bool IsSet() const;

private:
    struct NullTag {};
    explicit Event(NullTag) {}
};

// A recursive mutex owned by the thread that holds it.
// If the owner thread ends while holding it, the next Lock gets it with WAIT_ABANDONED.
class Mutex {
public:
    Mutex() : Mutex(false) {}
    explicit Mutex(bool initiallyOwned);

    // Returns WAIT_OBJECT_0, WAIT_ABANDONED (acquired; the previous owner ended holding it) or
    // WAIT_TIMEOUT. The owner may lock again; each Lock needs one Unlock.
    DWORD Lock(DWORD timeoutMs = INFINITE) const;
    // TryLock(0) does not wait. True when acquired (also when abandoned).
    bool TryLock(DWORD timeoutMs = 0) const;
    // FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
    BOOL Unlock() const;
    // True when the calling thread owns it.
    bool IsOwnedByCurrentThread() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

// Holds a Mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(const Mutex& m) : m_(m) { m_.Lock(); }
    ~MutexLock() { m_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    const Mutex& m_;
};

// A thread running a function that returns its exit code. The handle is signalled when the thread
// ends. Dropping every handle does not stop the thread: it finishes and frees itself; a thread may
// drop its own handle. No thread is ever left unjoined or leaked.
class Thread : public Waitable {
public:
    Thread() = default;  // empty handle

    // Starts fn on a new thread. On failure returns an empty handle and sets the last error.
    // An exception escaping fn ends the thread with exit code ERROR_GEN_FAILURE.
    static Thread Start(std::function<DWORD()> fn);

    // True while the function runs.
    bool IsRunning() const;
    // STILL_ACTIVE (259) while it runs, then the function's result. FALSE on an empty handle.
    BOOL GetExitCode(DWORD* code) const;
    DWORD ExitCode() const;
    // The thread's id, as GetCurrentThreadId() returns it inside the thread (0 on an empty handle).
    DWORD Id() const;
    // Drops this handle (same as assigning an empty one).
    void Close() { *this = Thread(); }

private:
    std::shared_ptr<detail::ThreadState> thread_;
};

}  // namespace platform::win32
