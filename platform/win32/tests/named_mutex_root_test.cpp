// A root-owned named mutex used by an unprivileged account: it can open, wait and release, but not
// change the lock file (root only: the other process drops to "nobody").
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::win32;

namespace {

constexpr uid_t kNobody = 65534;
// The parent places the pipe on this number before exec, so both sides must agree on it.
constexpr int kReportFd = 3;

void Report(const std::string& s) {
    std::string line = s + "\n";
    (void)!write(kReportFd, line.data(), line.size());
}

// The DISABLED_ prefix keeps this out of ordinary runs; the parent selects it by filter. Without
// the variable it skips.
TEST(NamedMutexUnprivileged, DISABLED_Child) {
    const char* name = getenv("ZOV_MUTEX_CHILD");
    if (!name)
        GTEST_SKIP();
    NamedMutex m = NamedMutex::Create(FromUtf8(name));
    Report(!m ? "failed" : m.AlreadyExisted() ? "existed" : "created");
    // Blocks until the parent releases. The line sent before it tells the parent that this process
    // already has its handle.
    DWORD r = m.Wait(INFINITE);
    Report(r == WAIT_OBJECT_0 ? "held" : "wait-" + std::to_string(r));
    // Only EACCES counts as refused; a missing file or other error would report "writable" and
    // fail the parent's check.
    int fd = open(NamedMutex::LockFilePath(FromUtf8(name)).c_str(), O_WRONLY | O_CLOEXEC);
    Report(fd < 0 && errno == EACCES ? "readonly" : "writable");
    Report(m.Release() ? "released" : "release-failed");
    _exit(0);
}

// Reads byte by byte so that nothing past the newline is swallowed; end of file returns whatever
// was gathered, possibly an empty string.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(NamedMutexUnprivileged, OtherAccountsLockButCannotChangeTheFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string dir;
    ASSERT_TRUE(CreateTempDir("", "zov-mutex-root-", dir));
    // The other account needs search permission on this folder to reach the lock file.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    setenv("ZOV_RUNTIME_DIR", dir.c_str(), 1);

    NamedMutex m = NamedMutex::Create(u"Global\\Zov_Shared");
    ASSERT_TRUE(m);
    ASSERT_EQ(m.Wait(0), WAIT_OBJECT_0);

    int rep[2];
    ASSERT_EQ(pipe2(rep, O_CLOEXEC), 0);
    // Both strings are built before fork because allocating memory is not async-signal-safe.
    std::string envName = "ZOV_MUTEX_CHILD=Zov_Shared";
    std::string envRun = "ZOV_RUNTIME_DIR=" + dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the new image starts with no inherited mutex state.
        dup2(rep[1], kReportFd);
        // Groups go first and the user id last: once root is given up, the process may no longer
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(3);
        char exe[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=NamedMutexUnprivileged.DISABLED_Child";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe, filter, disabled, nullptr};
        char* envp[] = {envName.data(), envRun.data(), nullptr};
        execve(exe, argv, envp);
        _exit(4);
    }
    // With the parent's write end closed, a child that dies early gives ReadLine an end of file
    // instead of a hang.
    close(rep[1]);
    EXPECT_EQ(ReadLine(rep[0]), "existed");
    // Releasing only after "existed" means the child had opened the mutex while it was held here.
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(ReadLine(rep[0]), "held");
    EXPECT_EQ(ReadLine(rep[0]), "readonly");
    EXPECT_EQ(ReadLine(rep[0]), "released");
    int status = 0;
    waitpid(pid, &status, 0);
    close(rep[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A plain success, not WAIT_ABANDONED, shows that the child's release took effect before it
    // exited.
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
    m.Close();
    RemoveTree(dir);
}

}  // namespace
