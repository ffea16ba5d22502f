/*
 * Checks events, mutexes, multi-object waits and thread handles with real threads. A wait of 0
 * serves as a probe of the current state, though on an auto-reset event or a mutex a successful
 * probe also takes the object. Workers report through atomics, exit codes or plain locals that are
 * read after the thread has been waited for. Long but bounded waits and Eventually turn a lost
 * wake-up into a failed check, while short sleeps give a wrong extra wake-up time to show.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/win32/error.h"

using namespace platform::win32;

namespace {

// Waits for a condition another thread brings about; fails instead of hanging.
template <typename F>
bool Eventually(F f) {
    // 2000 tries with 5 ms sleeps give the other thread about 10 seconds. The condition is
    // evaluated many times, so it must not change anything.
    for (int i = 0; i < 2000; ++i) {
        if (f())
            return true;
        Sleep(5);
    }
    // One last look, for a condition that came true during the final sleep.
    return f();
}

TEST(Event, AutoResetStaysSignalledUntilOneWaitConsumesIt) {
    // The first argument selects manual reset, the second the initial state.
    Event e(false, false);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    e.Set();
    e.Set();  // no count: still one signal
    EXPECT_TRUE(e.IsSet());
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(e.Wait(20), WAIT_TIMEOUT);
}

TEST(Event, ManualResetReleasesEveryoneAndStaysUntilReset) {
    Event e(true, false);
    std::atomic<int> released{0};
    std::vector<Thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(Thread::Start([&]() -> DWORD {
            if (e.Wait(INFINITE) == WAIT_OBJECT_0)
                ++released;
            return 0;
        }));
    // Some waiters may not have reached their Wait yet. That does not matter, because the event
    // stays set and lets late ones through too.
    e.Set();
    for (auto& t : waiters) ASSERT_EQ(t.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 4);
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    e.Reset();
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    Event initially(true, true);
    EXPECT_EQ(initially.Wait(0), WAIT_OBJECT_0);
}

TEST(Event, AutoResetSetReleasesExactlyOneOfSeveralWaiters) {
    Event e(false, false);
    // Manual reset, so that one Set at the end frees every waiter still blocked, however many
    // there are.
    Event quit(true, false);
    std::atomic<int> released{0};
    std::atomic<int> waiting{0};
    std::vector<Thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(Thread::Start([&]() -> DWORD {
            ++waiting;
            // The position decides the result: e gives WAIT_OBJECT_0 and is counted, quit gives
            // WAIT_OBJECT_0 + 1 and is not.
            const Waitable* objs[] = {&e, &quit};
            if (WaitForAny(objs, INFINITE) == WAIT_OBJECT_0)
                ++released;
            return 0;
        }));
    ASSERT_TRUE(Eventually([&] { return waiting == 3; }));
    Sleep(20);  // let them block (not needed for correctness, only makes the case meaningful)
    e.Set();
    ASSERT_TRUE(Eventually([&] { return released == 1; }));
    // Gives a second waiter, wrongly woken by the same Set, time to raise the count.
    Sleep(50);
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(e.IsSet());  // handed to the waiter, not left behind
    e.Set();
    ASSERT_TRUE(Eventually([&] { return released == 2; }));
    quit.Set();
    for (auto& t : waiters) ASSERT_EQ(t.Wait(10000), WAIT_OBJECT_0);
    // Of three waiters, two left through e and the last through quit.
    EXPECT_EQ(released.load(), 2);
}

TEST(Event, PingPongNeverLosesASignal) {
    // Each side sets the other's auto-reset event right as the other is about to wait: a lost or
    // doubled wake-up shows as a hang (caught by the bounded waits) or a wrong count.
    Event ping(false, false), pong(false, false);
    constexpr int kRounds = 5000;
    Thread echo = Thread::Start([&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            if (ping.Wait(10000) != WAIT_OBJECT_0)
                return 1;
            pong.Set();
        }
        return 0;
    });
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        ping.Set();
        // A timeout ends the loop early and leaves rounds below kRounds, so the check below shows
        // how far the exchange got.
        if (pong.Wait(10000) != WAIT_OBJECT_0)
            break;
    }
    EXPECT_EQ(rounds, kRounds);
    ASSERT_EQ(echo.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(echo.ExitCode(), 0u);
    // A signal left over here would mean that one Set had been delivered twice.
    EXPECT_FALSE(ping.IsSet());
    EXPECT_FALSE(pong.IsSet());
}

TEST(WaitForAny, ReturnsFirstSignalledAndConsumesOnlyIt) {
    Event a(false, false), b(false, true), c(false, true);
    // Both b and c are signalled; the lowest index wins, so b at index 1 is reported and c keeps
    // its signal.
    EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(b.IsSet());
    EXPECT_TRUE(c.IsSet());
    EXPECT_EQ(WaitForAny({&a, &b}, 10), WAIT_TIMEOUT);
    // With nothing to wait for, the call fails at once and does not time out.
    EXPECT_EQ(WaitForAny(std::span<const Waitable* const>(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Event null = Event::Null();
    EXPECT_EQ(WaitForAny({&a, &null}, 0), WAIT_FAILED);
}

TEST(WaitForAll, NeedsAllAtOnceAndTakesThemTogether) {
    Event a(false, true), b(false, false);
    EXPECT_EQ(WaitForAll({&a, &b}, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(a.IsSet());  // not consumed by a wait that did not complete
    // The delay makes it likely that the main thread is already blocked when b is set; the result
    // is the same in either order.
    Thread setter = Thread::Start([&]() -> DWORD {
        Sleep(10);
        b.Set();
        return 0;
    });
    EXPECT_EQ(WaitForAll({&a, &b}, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(a.IsSet());
    EXPECT_FALSE(b.IsSet());
}

TEST(Mutex, RecursiveOwnedAndOnlyOwnerUnlocks) {
    Mutex m;
    EXPECT_EQ(m.Lock(), WAIT_OBJECT_0);
    // A second lock by the owner succeeds at once and raises the depth to two, so two unlocks are
    // needed.
    EXPECT_EQ(m.Lock(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.IsOwnedByCurrentThread());
    DWORD otherTry = 0, otherUnlock = 0, otherError = 0;
    Thread t = Thread::Start([&]() -> DWORD {
        otherTry = m.Lock(20);
        otherUnlock = m.Unlock();
        // The last error belongs to the calling thread, so it has to be read here and not after
        // the join.
        otherError = GetLastError();
        return 0;
    });
    ASSERT_EQ(t.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(otherTry, WAIT_TIMEOUT);
    EXPECT_EQ(otherUnlock, static_cast<DWORD>(FALSE));
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.IsOwnedByCurrentThread());  // one more Unlock needed
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Only after the final unlock can another thread take the mutex without waiting; exit code 1
    // means it both locked and unlocked it.
    Thread taker = Thread::Start([&]() -> DWORD { return m.TryLock(0) && m.Unlock() ? 1 : 0; });
    taker.Wait();
    EXPECT_EQ(taker.ExitCode(), 1u);
}

TEST(Mutex, HolderEndingGivesAbandonedToTheNextOwner) {
    Mutex m;
    // The thread ends while still holding the mutex.
    Thread t = Thread::Start([&]() -> DWORD { return m.Lock(); });
    ASSERT_EQ(t.Wait(10000), WAIT_OBJECT_0);
    // WAIT_ABANDONED still grants ownership, so the caller must unlock. The state is reported
    // once: the next lock is an ordinary one.
    EXPECT_EQ(m.Lock(10000), WAIT_ABANDONED);
    EXPECT_TRUE(m.Unlock());
    EXPECT_EQ(m.Lock(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Unlock());
}

TEST(Mutex, ExcludesUnderContention) {
    Mutex m;
    long counter = 0;  // plain: the mutex alone must protect it (ThreadSanitizer checks)
    std::vector<Thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(Thread::Start([&]() -> DWORD {
            for (int j = 0; j < 2000; ++j) {
                MutexLock outer(m);
                // Locks again on the same thread, so recursion is tested under contention too. The
                // guards release in reverse order, and the mutex becomes free when outer goes.
                MutexLock inner(m);
                ++counter;
            }
            return 0;
        }));
    for (auto& t : threads) ASSERT_EQ(t.Wait(30000), WAIT_OBJECT_0);
    // 4 threads times 2000 increments; a lost update would give less.
    EXPECT_EQ(counter, 8000);
}

TEST(Thread, ExitCodeIdAndWait) {
    // Holds the thread in its body until the checks on a running thread are done.
    Event go(true, false);
    std::atomic<DWORD> seenId{0};
    Thread t = Thread::Start([&]() -> DWORD {
        seenId = GetCurrentThreadId();
        go.Wait();
        return 42;
    });
    ASSERT_TRUE(t);
    EXPECT_TRUE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
    EXPECT_EQ(t.Wait(10), WAIT_TIMEOUT);
    // Start may return before the body has run, so the id can be compared only once it has been
    // stored.
    ASSERT_TRUE(Eventually([&] { return seenId != 0; }));
    EXPECT_EQ(t.Id(), seenId.load());
    EXPECT_NE(t.Id(), GetCurrentThreadId());
    // Both handles stand for one thread: the end awaited through the copy is visible through t.
    Thread copy = t;
    go.Set();
    EXPECT_EQ(copy.Wait(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(t.IsRunning());
    DWORD code = 0;
    EXPECT_TRUE(t.GetExitCode(&code));
    EXPECT_EQ(code, 42u);

    Thread empty;
    EXPECT_FALSE(empty.GetExitCode(&code));
    EXPECT_EQ(empty.Wait(0), WAIT_FAILED);
}

TEST(Thread, ExceptionEndsWithFailureCode) {
    // The exception must be caught at the thread's edge, as one that escapes a thread function
    // ends the whole process.
    Thread t = Thread::Start([]() -> DWORD { throw std::runtime_error("x"); });
    ASSERT_EQ(t.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), ERROR_GEN_FAILURE);
}

TEST(Thread, HandlesDroppedEarlyOrByTheThreadItself) {
    // Every handle gone while the thread runs: it still finishes and frees itself.
    Event ran(true, false), go(true, false);
    // The returned handle is a temporary and is gone after this statement, while the thread is
    // still held back by go. The events are captured by value and still share their state with the
    // outer ones.
    Thread::Start([=]() -> DWORD {
        go.Wait();
        ran.Set();
        return 0;
    });
    go.Set();
    EXPECT_EQ(ran.Wait(10000), WAIT_OBJECT_0);

    // The thread drops the last handle to itself.
    auto slot = std::make_shared<Thread>();
    // The thread waits for stored so that the assignment to *slot is complete before it closes
    // that handle.
    Event stored(true, false), dropped(true, false);
    *slot = Thread::Start([slot, stored, dropped]() mutable -> DWORD {
        stored.Wait();
        slot->Close();
        slot.reset();
        dropped.Set();
        return 0;
    });
    stored.Set();
    EXPECT_EQ(dropped.Wait(10000), WAIT_OBJECT_0);
}

TEST(Thread, ManyShortThreadsAllJoin) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        Thread t = Thread::Start([&]() -> DWORD {
            ++ran;
            return 0;
        });
        // Odd rounds join; even rounds drop the handle of a thread that may still be running.
        if (i % 2)
            t.Wait();
    }
    // The unjoined threads may finish late and still refer to ran, so the test waits for all 200
    // before it leaves.
    EXPECT_TRUE(Eventually([&] { return ran == 200; }));
}

}  // namespace
