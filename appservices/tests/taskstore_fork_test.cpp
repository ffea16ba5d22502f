// Two processes changing the task store at once (the main program creating and renaming, the
// service stamping, both creating): every change of both ends up in the file.
#include "scheduler_test_util.h"

#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/apputil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

// Forks before either process opens the store, then lets both run the same Work at once against
// one scheduler file. A pipe holds both back until the parent has initialised its store. Each
// process has its own test clock and name prefix, so the final file shows who made every record
// and every stamp. Work reports by return code, which the child passes on as its exit code.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace schedtest;

namespace {

constexpr int kTasksEach = 15;

// Creates tasks, renames each to "<prefix><signature>", and stamps every task it made.
int Work(const char* prefix, const std::string& selection, int startFd) {
    char go;
    // Blocks until the parent writes; each process takes one of the two bytes. The codes 10 to 13
    // name the step that failed.
    if (read(startFd, &go, 1) != 1)
        return 10;
    FakeCtrl ctrl;
    // Task creation gives 0 without a connection, so each process needs its own.
    g_pCtrl = &ctrl;
    WString sel = platform::win32::FromUtf8(selection);
    std::vector<LONG> mine;
    for (int i = 0; i < kTasksEach; ++i) {
        SCHEDULER_TASK t = FileTask(0);
        LONG sig = ZovCreateTask(t, sel.c_str());
        if (sig <= 0)
            return 11;
        mine.push_back(sig);
        WString name = platform::win32::FromUtf8(prefix + std::to_string(sig));
        if (!ZovRenameTask(sig, name.c_str()))
            return 12;
    }
    // A loop of its own, so stamps can fall among the other process's creations and renames.
    for (LONG sig : mine)
        if (!ZovUpdateTaskLastTime(sig, FALSE, FALSE))
            return 13;
    // ctrl ends with this call, so the global pointer to it is dropped first.
    g_pCtrl = nullptr;
    return 0;
}

TEST(TaskStoreProcesses, ConcurrentChangesLoseNothing) {
    // Closed before the fork, so the child inherits no open store.
    g_Scheduler.Uninitialize();
    fs::remove(SchedulerFile());
    std::string selection = Prog() + "selection.xml";
    WriteAll(selection, Utf16File("<Selection/>"));
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child is a process of its own: its own handle on the data mutex.
        ZovPub2SetTestClock(1797000500);
        if (!g_Scheduler.Initialize())
            _exit(9);
        // _exit keeps the child from returning into the test runner and reporting the test a
        // second time.
        _exit(Work("child-", selection, start[0]));
    }
    ZovPub2SetTestClock(1797000400);
    ASSERT_TRUE(g_Scheduler.Initialize());
    ASSERT_EQ(write(start[1], "gg", 2), 2);
    int rc = Work("parent-", selection, start[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(start[0]);
    close(start[1]);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The child's changes reach this process only through the file.
    ASSERT_TRUE(g_Scheduler.LoadScheduler());
    auto tasks = g_Scheduler.Tasks();
    ASSERT_EQ(tasks.size(), size_t(2 * kTasksEach));
    std::set<LONG> sigs;
    int parent = 0, child = 0;
    for (SCHEDULER_TASK* t : tasks) {
        sigs.insert(t->nSignature);
        std::string name = platform::win32::ToUtf8(t->strName);
        // The name carries the signature, so a rename that hit the wrong record ends up in the
        // last branch.
        if (name == "parent-" + std::to_string(t->nSignature)) {
            ++parent;
            EXPECT_EQ(t->tmLastTime, 1797000400);
        } else if (name == "child-" + std::to_string(t->nSignature)) {
            ++child;
            EXPECT_EQ(t->tmLastTime, 1797000500);
        } else {
            ADD_FAILURE() << "unrenamed task " << name;
        }
        EXPECT_TRUE(fs::exists(Prog() + "Task/FileTask" + std::to_string(t->nSignature) + ".xml"));
    }
    // 30 different signatures: the two processes were never given the same one.
    EXPECT_EQ(sigs.size(), size_t(2 * kTasksEach));
    EXPECT_EQ(parent, kTasksEach);
    EXPECT_EQ(child, kTasksEach);
    ZovPub2SetTestClock(0);
    g_Scheduler.Uninitialize();
}

}  // namespace
