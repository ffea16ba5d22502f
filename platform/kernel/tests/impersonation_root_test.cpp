// File opens under a client's identity change only the impersonating thread, and come back after.
#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace platform::kernel;

namespace {

TEST(Impersonation, OpensRunUnderTheClientOnThisThreadOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    char tmpl[] = "/tmp/zovkernel-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // mkdtemp creates the folder as 0700; without search permission for others, the client could
    // not reach even the readable file.
    chmod(dir.c_str(), 0755);
    const std::string secret = dir + "/secret", open_file = dir + "/open";
    std::ofstream(secret) << "root only";
    std::ofstream(open_file) << "anyone";
    chmod(secret.c_str(), 0600);
    chmod(open_file.c_str(), 0644);

    // A thread that exists already keeps the process's own rights while this one impersonates.
    std::atomic<int> step{0}, other{-2};
    // Step 1 tells the thread to open and step 2 says the result is in. The start value -2 differs
    // from a failed open's -1.
    std::thread bystander([&] {
        while (step.load() != 1) std::this_thread::yield();
        other = ZwOpenFileRead(secret);
        step = 2;
    });
    ClientIdentity who;
    // The groups stay empty, so the process's supplementary groups are dropped during
    // impersonation too.
    who.valid = true;
    who.uid = nobody->pw_uid;
    who.gid = nobody->pw_gid;
    {
        Impersonation as(who);
        ASSERT_TRUE(as.Ok());
        EXPECT_LT(ZwOpenFileRead(secret), 0);
        // Read before another call can change errno.
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(ZwFileExists(secret));
        int fd = ZwOpenFileRead(open_file);
        EXPECT_GE(fd, 0);
        ZwClose(fd);
        // Released inside the scope, so the other thread's open happens while the impersonation is
        // in force.
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        EXPECT_GE(other.load(), 0);
        ZwClose(other);
    }
    bystander.join();
    int fd = ZwOpenFileRead(secret);
    EXPECT_GE(fd, 0) << "the thread's own identity is back";
    ZwClose(fd);
    // Opening a folder read-only succeeds in POSIX; the regular-file test is what rejects it.
    EXPECT_LT(ZwOpenFileRead(dir), 0) << "a folder is not a file";
    std::filesystem::remove_all(dir);
}

TEST(KernelPaths, KernelPathsBecomePosixPaths) {
    EXPECT_EQ(KernelPathToPosix(u"\\??\\/srv/images/"), "/srv/images/");
    EXPECT_EQ(KernelPathToPosix(u"/srv/x"), "/srv/x");
    // Neither this nor the server path below has a leading slash or a colon in second place.
    EXPECT_EQ(KernelPathToPosix(u"relative\\dir"), "");
    EXPECT_EQ(KernelPathToPosix(u"\\\\server\\share\\dir"), "");
}

}  // namespace
