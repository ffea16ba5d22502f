/*
 * Starts the test binary again as a child process, since an unusable program folder makes the
 * program exit while loading. The child gets the folder through ZOV_PROGRAM_DIR, and the tests
 * judge its exit code and captured stderr. The last test stays in the current process and checks
 * the language id and that a repeated initialization keeps the folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace {

// Starts this test program again with another program folder; returns its exit code and stderr.
int StartWithProgramFolder(const std::string& folder, std::string& err) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("ZOV_PROGRAM_DIR", folder.c_str(), 1);
        ::execl("/proc/self/exe", "startup_child", "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Draining the pipe before waitpid keeps a child with much stderr output from blocking on a
    // full pipe while the parent waits for it.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, and a failed exec gives 127, so neither passes for 0 or
    // 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Startup, AProgramFolderTooLongForTheBufferRefusesToLoad) {
    std::string folder = "/tmp/" + std::string(300, 'x');
    std::string err;
    EXPECT_EQ(StartWithProgramFolder(folder, err), 1);
    EXPECT_NE(err.find("Failed to get the path of application."), std::string::npos) << err;
}

TEST(Startup, ARelativeProgramFolderRefusesToLoad) {
    std::string err;
    EXPECT_EQ(StartWithProgramFolder("relative/dir", err), 1);
    EXPECT_NE(err.find("Failed to get the path of application."), std::string::npos) << err;
}

TEST(Startup, AFolderThatFitsLoads) {
    std::string folder = zovtest::Scratch("fits");
    std::string err;
    EXPECT_EQ(StartWithProgramFolder(folder, err), 0) << err;
}

TEST(Startup, OwnLanguageTableIsRegisteredAndInitIsIdempotent) {
    EXPECT_EQ(platform::win32::ToUtf8(ZovGetCurLangId()), "en-us");
    std::string before = ZovProgramFolder();
    ZovPubInitialize();
    EXPECT_EQ(ZovProgramFolder(), before);
}

}  // namespace
