/*
 * Checks that a program started from read-only media traces to its state folder instead, and takes
 * its settings from there. Each test builds a mount holding its own Settings.ini, then starts this
 * same binary again as a child with the mount as its program folder. The child's trace file is
 * decoded with iconv and searched for the settings line. Mounting needs root, so the tests are
 * skipped for other users.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace {

// Starts this program again with the given program and state folders; waits for it.
int StartChild(const std::string& programDir, const std::string& stateDir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ZOV_PROGRAM_DIR", programDir.c_str(), 1);
        ::setenv("ZOV_STATE_DIR", stateDir.c_str(), 1);
        // The child only lists its tests and ends, so it does not start children of its own; the
        // list is discarded.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl("/proc/self/exe", "child", "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which fails the caller's comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's start-up must trace to the state folder, with the state folder's settings.
void ExpectTracedToStateFolder(const std::string& programDir, const std::string& work) {
    std::string state = work + "state/";
    // The media's own file says Level=0, so the settings line, written at Level 3, shows which
    // Settings.ini was used.
    zovtest::WriteBytes(state + "Settings.ini", "[Trace]\nOut=0\nLevel=3\n");
    ASSERT_EQ(StartChild(programDir, state), 0);
    std::string exe = platform::win32::ToUtf8(ZovExecutableName());
    std::string text =
        zovtest::Run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", state + "Trace/" + exe + ".txt"});
    EXPECT_NE(text.find("Out dir is '" + state + "', out file name is '" + exe + "'\r\n"), std::string::npos)
        << text;
}

TEST(TraceMedia, AProgramOnACdRomTracesToTheStateFolderWithItsSettings) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount an ISO 9660 image";
    std::string work = zovtest::Scratch("cdrom");
    zovtest::WriteBytes(work + "src/Settings.ini", "[Trace]\nLevel=0\n");
    int code = -1;
    zovtest::Run({"genisoimage", "-quiet", "-o", work + "cd.iso", work + "src"}, &code);
    ASSERT_EQ(code, 0);
    std::string mnt = work + "mnt";
    std::filesystem::create_directories(mnt);
    zovtest::Run({"mount", "-o", "loop,ro", "-t", "iso9660", work + "cd.iso", mnt}, &code);
    if (code != 0)
        GTEST_SKIP() << "this kernel cannot mount ISO 9660";
    ExpectTracedToStateFolder(mnt + "/", work);
    // A fatal failure inside the helper returns only from the helper, so the unmount still runs.
    zovtest::Run({"umount", mnt}, &code);
    EXPECT_EQ(code, 0);
}

TEST(TraceMedia, AProgramOnAReadOnlyMountTracesToTheStateFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    std::string work = zovtest::Scratch("rofs");
    std::string mnt = work + "mnt";
    std::filesystem::create_directories(mnt);
    int code = -1;
    zovtest::Run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt}, &code);
    ASSERT_EQ(code, 0);
    // Has to be written before the remount below makes the folder read-only.
    zovtest::WriteBytes(mnt + "/Settings.ini", "[Trace]\nLevel=0\n");
    zovtest::Run({"mount", "-o", "remount,ro", mnt}, &code);
    EXPECT_EQ(code, 0);
    ExpectTracedToStateFolder(mnt + "/", work);
    zovtest::Run({"umount", mnt}, &code);
    EXPECT_EQ(code, 0);
}

}  // namespace
