// Named mutexes across real processes: this test program starts itself as the other process.
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/text.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace platform::win32;

namespace {

// Child puts the pipe ends on these two numbers at spawn, and DISABLED_Run uses them without being
// told.
constexpr int kReportFd = 3;   // child -> parent lines
constexpr int kCommandFd = 4;  // parent -> child lines

// Reads one byte at a time so that later lines stay in the pipe; returns early, possibly with an
// empty string, when the writer is gone.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}
void WriteLine(int fd, const std::string& s) {
    std::string line = s + "\n";
    (void)!write(fd, line.data(), line.size());
}

// The other process: creates the mutex named by $ZOV_MUTEX_CHILD, reports, takes it, reports, then
// either dies holding it ("abandon") or releases it when told.
TEST(NamedMutexChild, DISABLED_Run) {
    const char* name = getenv("ZOV_MUTEX_CHILD");
    const char* mode = getenv("ZOV_MUTEX_MODE");
    if (!name || !mode)
        GTEST_SKIP();
    NamedMutex m = NamedMutex::Create(FromUtf8(name));
    WriteLine(kReportFd, m.AlreadyExisted() ? "existed" : "created");
    // A probe leaves before waiting, so it can look at a mutex that somebody else holds without
    // blocking.
    if (std::string(mode) == "probe")
        _exit(0);
    DWORD r = m.Wait(INFINITE);
    WriteLine(kReportFd, r == WAIT_ABANDONED ? "abandoned" : r == WAIT_OBJECT_0 ? "held" : "failed");
    // _exit runs no destructors, so the process dies with the mutex still held.
    if (std::string(mode) == "abandon")
        _exit(0);
    // The text of the command is not checked, and end of file counts too, so closing the pipe also
    // lets the child go on.
    ReadLine(kCommandFd);
    m.Release();
    WriteLine(kReportFd, "released");
    // Stays alive after the release, so the parent's next wait succeeds because of Release and not
    // because this process ended.
    ReadLine(kCommandFd);
    _exit(0);
}

// Runs this program again as DISABLED_Run and owns the process and the parent's ends of both
// pipes. Next reads the child's reports in order, Tell unblocks it, and the destructor ends the
// conversation and collects the process.
class Child {
public:
    Child(const std::string& name, const char* mode) {
        int rep[2], cmd[2];
        // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write
        // end of its own command pipe, it would never see end of file there.
        EXPECT_EQ(pipe2(rep, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(cmd, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, rep[1], kReportFd);
        posix_spawn_file_actions_adddup2(&fa, cmd[0], kCommandFd);
        // Standard output is discarded so that the child's test banner does not mix with the
        // parent's.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        // The whole environment is copied because the child needs the ZOV_RUNTIME_DIR set by the
        // fixture to find the same lock files.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ZOV_MUTEX_CHILD=" + name);
        env.push_back(std::string("ZOV_MUTEX_MODE=") + mode);
        // These pointers refer into the strings of env, so env must be complete first: another
        // push_back could move them.
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=NamedMutexChild.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends, so Next returns an empty string if the child dies
        // instead of waiting forever.
        close(rep[1]);
        close(cmd[0]);
        report_ = rep[0];
        command_ = cmd[1];
    }
    // Closing command_ must come before Reap: a child blocked in ReadLine ends only on that end of
    // file, and waitpid has no timeout.
    ~Child() {
        close(command_);
        close(report_);
        Reap();
    }
    std::string Next() { return ReadLine(report_); }
    void Tell(const std::string& s) { WriteLine(command_, s); }
    // Clearing pid_ makes a second call do nothing and return 0, so the destructor may follow an
    // explicit Reap.
    int Reap() {
        int status = 0;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1, command_ = -1;
};

// Each test gets its own runtime folder, so its lock files start from nothing and disappear with
// the folder.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateTempDir("", "zov-mutex-", dir_));
        setenv("ZOV_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { RemoveTree(dir_); }
    std::string dir_;
};

TEST_F(NamedMutexTest, CreateReportsWhetherItExisted) {
    NamedMutex a = NamedMutex::Create(u"Global\\Zov_Test_Mutex");
    ASSERT_TRUE(a);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(a.AlreadyExisted());
    NamedMutex b = NamedMutex::Create(u"Zov_Test_Mutex");  // same object without the prefix
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(b.AlreadyExisted());
    {
        // The inner scope collects the child before a and b are closed, so no handle of its own
        // can keep the mutex alive.
        Child other("Zov_Test_Mutex", "probe");
        EXPECT_EQ(other.Next(), "existed");
    }
    a.Close();
    b.Close();
    // Once no handle is open anywhere it is gone, although its lock file stays.
    EXPECT_TRUE(PathExists(dir_ + "/mutex/Zov_Test_Mutex"));
    // Existence follows open handles, not the file: Open fails here although the lock file is
    // still on disk.
    NamedMutex opened = NamedMutex::Open(u"Zov_Test_Mutex");
    EXPECT_FALSE(opened);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Child fresh("Zov_Test_Mutex", "probe");
    EXPECT_EQ(fresh.Next(), "created");
}

TEST_F(NamedMutexTest, LockFileIsOpenToAllButChangeableByItsOwnerOnly) {
    // A umask of 077 would turn a requested 0644 into 0600, which checks that the mode does not
    // depend on the creator's umask. The old mask is restored at once.
    mode_t old = umask(077);
    NamedMutex m = NamedMutex::Create(u"Zov_Mode");
    umask(old);
    ASSERT_TRUE(m);
    struct stat st;
    ASSERT_EQ(stat(NamedMutex::LockFilePath(u"Zov_Mode").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(NamedMutexTest, RefusedNames) {
    // The rules apply to what remains after the prefix: empty names, separators of either kind and
    // the dot folders are refused.
    for (const char16_t* bad :
         {u"", u"Global\\", u"a/b", u"a\\b", u".", u"..", u"Global\\..", u"Local\\x\\y"}) {
        EXPECT_FALSE(NamedMutex::Create(bad)) << ToUtf8(bad);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << ToUtf8(bad);
    }
    EXPECT_FALSE(NamedMutex::Create(WString(300, u'x')));
    // Nothing was created outside the mutex folder.
    std::vector<FindData> entries;
    ASSERT_TRUE(ListDirectory(dir_, "*", entries));
    for (auto& e : entries) EXPECT_EQ(e.name, "mutex");
}

TEST_F(NamedMutexTest, PlantedLockFilesAreRefused) {
    ASSERT_TRUE(NamedMutex::Create(u"Zov_Probe"));  // makes the folder
    std::string fifo = NamedMutex::LockFilePath(u"Zov_Fifo");
    // Both planted entries sit exactly where a lock file would go. The link points at a missing
    // file, so following it while creating would make "elsewhere", which the last check rules out.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(NamedMutex::Create(u"Zov_Fifo"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string link = NamedMutex::LockFilePath(u"Zov_Link");
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), link.c_str()), 0);
    EXPECT_FALSE(NamedMutex::Create(u"Zov_Link"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(PathExists(dir_ + "/elsewhere"));
}

TEST_F(NamedMutexTest, ExcludesAnotherProcessAndTimesOut) {
    NamedMutex m = NamedMutex::Create(u"Zov_Excl");
    ASSERT_TRUE(m);
    Child other("Zov_Excl", "hold");
    EXPECT_EQ(other.Next(), "existed");
    EXPECT_EQ(other.Next(), "held");
    // Zero only polls, while 30 really waits before giving up.
    EXPECT_EQ(m.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(m.Wait(30), WAIT_TIMEOUT);
    other.Tell("release");
    // This line is sent after the child's Release, so the endless wait below cannot hang on it.
    EXPECT_EQ(other.Next(), "released");
    EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, ChildWaitsUntilWeRelease) {
    // The second argument creates the mutex already owned, which is why Release succeeds below
    // without a Wait.
    NamedMutex m = NamedMutex::Create(u"Zov_Order", true);
    ASSERT_TRUE(m);
    Child other("Zov_Order", "hold");
    EXPECT_EQ(other.Next(), "existed");
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(other.Next(), "held");
    other.Tell("release");
    EXPECT_EQ(other.Next(), "released");
}

TEST_F(NamedMutexTest, HolderDeathIsAbandonment) {
    NamedMutex m = NamedMutex::Create(u"Zov_Abandon");
    ASSERT_TRUE(m);
    {
        Child other("Zov_Abandon", "abandon");
        EXPECT_EQ(other.Next(), "existed");
        EXPECT_EQ(other.Next(), "held");
        other.Reap();  // it exited holding the mutex
    }
    // An abandoned wait still gives ownership, so it needs a Release like any other.
    EXPECT_EQ(m.Wait(5000), WAIT_ABANDONED);
    EXPECT_TRUE(m.Release());
    // A clean release leaves no abandonment behind.
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, RecursiveAndOwnedByTheThread) {
    NamedMutex m = NamedMutex::Create(u"Zov_Recursive");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Waits by the owner nest: two waits need two releases, and a third release fails as not
    // owned.
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // A default-made handle refers to no mutex, so waiting on it fails at once.
    EXPECT_EQ(NamedMutex().Wait(0), WAIT_FAILED);
}

}  // namespace
