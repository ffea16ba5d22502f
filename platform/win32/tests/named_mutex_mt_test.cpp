// Named mutexes between threads of one process: handles of one name share one thread-owned mutex.
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_mutex.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace platform::win32;

namespace {

// Each test gets a fresh runtime folder, set before its first mutex is made, so names cannot
// collide with lock files left by another run.
class NamedMutexThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateTempDir("", "zov-mutex-mt-", dir_));
        setenv("ZOV_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { RemoveTree(dir_); }
    std::string dir_;
};

TEST_F(NamedMutexThreads, OtherThreadIsExcludedAndCannotRelease) {
    NamedMutex m = NamedMutex::Create(u"Zov_Threads");
    ASSERT_EQ(m.Wait(0), WAIT_OBJECT_0);
    DWORD waited = 0;
    BOOL released = TRUE;
    DWORD releaseError = 0;
    // The thread works through a handle of its own, so the refusal comes from thread ownership and
    // not from which handle is used. It reads the error code right after its own Release, and the
    // captured results are read only after join.
    std::thread t([&] {
        NamedMutex mine = NamedMutex::Open(u"Zov_Threads");
        waited = mine.Wait(20);
        released = mine.Release();
        releaseError = GetLastError();
    });
    t.join();
    EXPECT_EQ(waited, WAIT_TIMEOUT);
    EXPECT_FALSE(released);
    EXPECT_EQ(releaseError, ERROR_NOT_OWNER);
    EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexThreads, SerialisesWorkers) {
    NamedMutex m = NamedMutex::Create(u"Zov_Counter");
    ASSERT_TRUE(m);
    long counter = 0;  // guarded only by the named mutex
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            NamedMutex h = NamedMutex::Create(u"Zov_Counter");
            for (int j = 0; j < 200; ++j) {
                ASSERT_EQ(h.Wait(INFINITE), WAIT_OBJECT_0);
                // The yield between read and write widens the window: if two workers were ever
                // inside together, an increment would be lost and the total would fall below 4 *
                // 200 = 800.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                ASSERT_TRUE(h.Release());
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, 800);
}

TEST_F(NamedMutexThreads, ThreadEndingWhileHoldingAbandonsIt) {
    NamedMutex m = NamedMutex::Create(u"Zov_ThreadDeath");
    ASSERT_TRUE(m);
    std::thread t([] {
        NamedMutex h = NamedMutex::Open(u"Zov_ThreadDeath");
        // The thread ends without Release, and its handle is destroyed while the mutex is held.
        // The main thread's handle keeps the mutex alive so that the abandonment can be seen.
        EXPECT_EQ(h.Wait(0), WAIT_OBJECT_0);
    });
    t.join();
    EXPECT_EQ(m.Wait(1000), WAIT_ABANDONED);
    EXPECT_TRUE(m.Release());
    // The abandoned state is reported once; after a normal release the next wait succeeds plainly.
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
}

}  // namespace
