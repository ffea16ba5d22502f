/*
 * Provides events, waits on several objects, recursive mutexes and threads on top of the standard
 * library. Events and thread completion share SignalState and one global lock: a waiting thread
 * lists itself in the objects it waits for, and the thread that sets a signal consumes it on the
 * waiter's behalf before waking it. Mutex stands apart, with a lock per object and a per-thread
 * list of held mutexes that lets the next owner learn of an abandoned one. A Thread is waited for
 * through a manual-reset signal set after its function has finished and its exit code is stored.
 */
#include "platform/win32/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/error.h"

namespace platform::win32 {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not stretch or cut a wait. INFINITE
// must be handled before calling this, since it would be taken as a plain number of milliseconds.
Clock::time_point Deadline(DWORD timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// All signal states share one lock, so that a wait on several objects sees and consumes them
// atomically and a Set hands its signal to exactly one waiter.
std::mutex& SignalLock() {
    static std::mutex m;
    return m;
}

}  // namespace

namespace detail {

struct Waiter;

struct SignalState {
    bool manualReset = false;
    bool signalled = false;
    std::vector<Waiter*> waiters;  // in arrival order
};

struct Waiter {
    std::vector<SignalState*> objects;
    bool all = false;
    int result = -1;  // index of the object that released an any-wait; 0 for an all-wait
    std::condition_variable cv;
};

}  // namespace detail

namespace {

using detail::SignalState;
using detail::Waiter;

void Consume(SignalState* s) {
    if (!s->manualReset)
        s->signalled = false;
}

// Under SignalLock: checks whether w can be released now and consumes what it takes.
bool TrySatisfy(Waiter* w) {
    if (w->all) {
        // The first pass only looks and the second consumes. Consuming in one pass could swallow
        // an auto-reset signal and then find the next object unsignalled, losing the signal with
        // nobody released.
        for (SignalState* s : w->objects)
            if (!s->signalled)
                return false;
        for (SignalState* s : w->objects) Consume(s);
        w->result = 0;
        return true;
    }
    // When several objects are signalled, the lowest index wins and the others keep their signals.
    for (size_t i = 0; i < w->objects.size(); ++i) {
        if (w->objects[i]->signalled) {
            Consume(w->objects[i]);
            w->result = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// Needs SignalLock. Removes every occurrence of w, because an object passed twice to one wait
// lists the waiter twice.
void Unregister(Waiter* w) {
    for (SignalState* s : w->objects) {
        auto& v = s->waiters;
        v.erase(std::remove(v.begin(), v.end(), w), v.end());
    }
}

// Under SignalLock: s was just signalled; release the waiters it can release, oldest first.
void Wake(SignalState* s) {
    // Works on a copy because Unregister changes s->waiters during the loop. An auto-reset signal
    // is gone after the first release, which ends the loop; a manual-reset one goes on to release
    // the others. An all-wait that still lacks another object is passed over, and a later waiter
    // may take the signal.
    std::vector<Waiter*> snapshot = s->waiters;
    for (Waiter* w : snapshot) {
        if (!s->signalled)
            break;
        // The result test skips a waiter that appears twice and was already released. The Waiter
        // lives on the waiting thread's stack, but that thread cannot return without SignalLock,
        // so the pointer and its cv remain valid here.
        if (w->result < 0 && TrySatisfy(w)) {
            Unregister(w);
            w->cv.notify_one();
        }
    }
}

void SetSignal(SignalState* s) {
    std::lock_guard lock(SignalLock());
    s->signalled = true;
    Wake(s);
}

DWORD WaitOn(std::span<SignalState* const> objects, bool all, DWORD timeoutMs) {
    std::unique_lock lock(SignalLock());
    Waiter w;
    w.objects.assign(objects.begin(), objects.end());
    w.all = all;
    // Tried before the timeout is looked at, so a timeout of 0 polls and still consumes a signal
    // that is present.
    if (TrySatisfy(&w))
        return WAIT_OBJECT_0 + static_cast<DWORD>(w.result);
    if (timeoutMs == 0)
        return WAIT_TIMEOUT;
    for (SignalState* s : w.objects) s->waiters.push_back(&w);
    auto done = [&] { return w.result >= 0; };
    if (timeoutMs == INFINITE) {
        w.cv.wait(lock, done);
    } else if (!w.cv.wait_until(lock, Deadline(timeoutMs), done)) {
        Unregister(&w);
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0 + static_cast<DWORD>(w.result);
}

DWORD WaitMany(std::span<const Waitable* const> objects, bool all, DWORD timeoutMs,
               SignalState* (*get)(const Waitable*)) {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These raw pointers hold no reference, so the objects passed in have to stay alive until the
    // wait returns. One null or empty object fails the whole call before anything is waited for or
    // consumed.
    std::vector<SignalState*> states;
    for (const Waitable* o : objects) {
        SignalState* s = o ? get(o) : nullptr;
        if (!s) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        states.push_back(s);
    }
    return WaitOn(states, all, timeoutMs);
}

}  // namespace

DWORD GetCurrentThreadId() {
    thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

void Sleep(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD Waitable::Wait(DWORD timeoutMs) const {
    if (!state_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SignalState* s = state_.get();
    return WaitOn(std::span<SignalState* const>(&s, 1), false, timeoutMs);
}

DWORD WaitForAny(std::span<const Waitable* const> objects, DWORD timeoutMs) {
    return WaitMany(objects, false, timeoutMs, [](const Waitable* w) { return w->state_.get(); });
}

DWORD WaitForAny(std::initializer_list<const Waitable*> objects, DWORD timeoutMs) {
    return WaitForAny(std::span<const Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

DWORD WaitForAll(std::span<const Waitable* const> objects, DWORD timeoutMs) {
    return WaitMany(objects, true, timeoutMs, [](const Waitable* w) { return w->state_.get(); });
}

DWORD WaitForAll(std::initializer_list<const Waitable*> objects, DWORD timeoutMs) {
    return WaitForAll(std::span<const Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

// ---- Event

Event::Event(bool manualReset, bool initialState) : Waitable(std::make_shared<SignalState>()) {
    state_->manualReset = manualReset;
    state_->signalled = initialState;
}

BOOL Event::Set() const {
    if (!state_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // With no waiter present the signal stays set until a wait consumes it or Reset clears it.
    // Setting it twice before that counts once.
    SetSignal(state_.get());
    return TRUE;
}

BOOL Event::Reset() const {
    if (!state_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(SignalLock());
    state_->signalled = false;
    return TRUE;
}

bool Event::IsSet() const {
    if (!state_)
        return false;
    std::lock_guard lock(SignalLock());
    return state_->signalled;
}

// ---- Mutex

namespace detail {

struct MutexState {
    std::mutex m;
    std::condition_variable cv;
    // 0 means free, which works because Linux thread ids are positive. count is the owner's
    // recursion depth.
    DWORD owner = 0;
    unsigned count = 0;
    bool abandoned = false;
};

}  // namespace detail

namespace {

using detail::MutexState;

// The mutexes the current thread holds; whatever is still held when the thread ends is abandoned.
struct HeldMutexes {
    std::vector<std::shared_ptr<MutexState>> held;
    ~HeldMutexes() {
        const DWORD me = GetCurrentThreadId();
        for (auto& s : held) {
            std::lock_guard lock(s->m);
            // The shared pointers keep each state alive even if its Mutex object is already gone.
            // Clearing owner and count makes the mutex free whatever its depth was.
            if (s->owner == me) {
                s->owner = 0;
                s->count = 0;
                s->abandoned = true;
                s->cv.notify_one();
            }
        }
    }
};

HeldMutexes& Held() {
    thread_local HeldMutexes h;
    return h;
}

}  // namespace

Mutex::Mutex(bool initiallyOwned) : state_(std::make_shared<MutexState>()) {
    if (initiallyOwned)
        Lock(0);
}

DWORD Mutex::Lock(DWORD timeoutMs) const {
    const DWORD me = GetCurrentThreadId();
    HeldMutexes& held = Held();
    std::unique_lock lock(state_->m);
    // A repeated lock by the owner only raises the depth and never waits. It adds no entry to the
    // held list, which has one entry per mutex, not per Lock.
    if (state_->owner == me) {
        ++state_->count;
        return WAIT_OBJECT_0;
    }
    auto free = [&] { return state_->owner == 0; };
    if (timeoutMs == INFINITE) {
        state_->cv.wait(lock, free);
    } else if (!state_->cv.wait_until(lock, Deadline(timeoutMs), free)) {
        return WAIT_TIMEOUT;
    }
    state_->owner = me;
    state_->count = 1;
    held.held.push_back(state_);
    // WAIT_ABANDONED still means that the caller now owns the mutex; it is reported once, to the
    // first owner after the abandonment, and TryLock counts it as success.
    if (state_->abandoned) {
        state_->abandoned = false;
        return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
}

bool Mutex::TryLock(DWORD timeoutMs) const {
    const DWORD r = Lock(timeoutMs);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

BOOL Mutex::Unlock() const {
    const DWORD me = GetCurrentThreadId();
    bool released = false;
    {
        std::lock_guard lock(state_->m);
        if (state_->owner != me || state_->count == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Two Locks need two Unlocks: the count goes from 2 to 1 with the owner kept, and only at
        // 0 is a waiter woken.
        if (--state_->count == 0) {
            state_->owner = 0;
            released = true;
            state_->cv.notify_one();
        }
    }
    if (released) {
        // The list belongs to this thread alone, so it is edited after the mutex's own lock has
        // been released.
        auto& v = Held().held;
        auto it = std::find(v.begin(), v.end(), state_);
        if (it != v.end())
            v.erase(it);
    }
    return TRUE;
}

bool Mutex::IsOwnedByCurrentThread() const {
    std::lock_guard lock(state_->m);
    return state_->owner == GetCurrentThreadId();
}

// ---- Thread

namespace detail {

struct ThreadState {
    std::shared_ptr<SignalState> done = std::make_shared<SignalState>();
    std::mutex m;
    std::thread thread;
    DWORD id = 0;
    DWORD exitCode = STILL_ACTIVE;

    ~ThreadState() {
        // The last reference goes either in the thread itself (it cannot join itself, so it detaches
        // and the system frees it on exit) or elsewhere after the thread let go, which it does as
        // its very last step: then the join returns at once.
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

}  // namespace detail

Thread Thread::Start(std::function<DWORD()> fn) {
    Thread t;
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return t;
    }
    std::shared_ptr<detail::ThreadState> st;
    try {
        st = std::make_shared<detail::ThreadState>();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return t;
    }
    // Manual reset keeps the completion signal on for good, so any number of waits, early or late,
    // succeed.
    st->done->manualReset = true;
    Event started(true, false);
    try {
        // The new thread's first step takes the same lock, so it cannot go on before its handle
        // has been stored in st->thread.
        std::lock_guard lock(st->m);
        // The thread holds its own reference until it has finished.
        st->thread = std::thread([self = st, fn = std::move(fn), started]() mutable {
            {
                std::lock_guard lock(self->m);
                self->id = GetCurrentThreadId();
            }
            started.Set();
            DWORD code;
            // An exception leaving a thread function would terminate the process, so it is turned
            // into an exit code instead.
            try {
                code = fn();
            } catch (...) {
                code = ERROR_GEN_FAILURE;
            }
            fn = nullptr;  // the function's captures go while the thread still runs
            {
                std::lock_guard lock(self->m);
                self->exitCode = code;
            }
            // Comes after the exit code is stored and the captures are destroyed, so whoever
            // returns from a wait on the thread sees the final code and the captures' cleanup
            // done.
            SetSignal(self->done.get());
            self.reset();
        });
    } catch (const std::system_error& e) {
        SetLastError(ErrnoToWin32(e.code().value()));
        return t;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return t;
    }
    // Returns only after the thread has stored its id, so Id() on a started thread does not give
    // the initial 0.
    started.Wait();
    t.state_ = st->done;
    t.thread_ = std::move(st);
    return t;
}

bool Thread::IsRunning() const {
    if (!thread_)
        return false;
    std::lock_guard lock(SignalLock());
    // Goes by the signal and not by the exit code, since a function may itself return the value of
    // STILL_ACTIVE.
    return !state_->signalled;
}

BOOL Thread::GetExitCode(DWORD* code) const {
    if (!thread_ || !code) {
        SetLastError(thread_ ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(thread_->m);
    *code = thread_->exitCode;
    return TRUE;
}

DWORD Thread::ExitCode() const {
    // Stays 0 for a Thread that was never started; a running one gives STILL_ACTIVE.
    DWORD code = 0;
    GetExitCode(&code);
    return code;
}

DWORD Thread::Id() const {
    if (!thread_)
        return 0;
    std::lock_guard lock(thread_->m);
    return thread_->id;
}

}  // namespace platform::win32
