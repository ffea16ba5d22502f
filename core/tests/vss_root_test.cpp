// A real snapshot through the build's zovvss: btrfs on a loop device made here.
#include "zovpub/vss.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin_dir.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"

using namespace platform::win32;
namespace fs = std::filesystem;

namespace {

// Runs a tool with argv; its exit code (-1 when missing) and its output.
int RunTool(const std::string& tool, std::vector<std::string> args, std::string* output = nullptr) {
    std::string path = FindProgram(tool, "/usr/sbin:/usr/bin:/sbin:/bin");
    if (path.empty())
        return -1;
    // The resolved path becomes argv[0], so callers pass only the real arguments.
    args.insert(args.begin(), path);
    SpawnOptions o;
    o.stdOut = Stdio::Pipe;
    // Error output joins the same pipe, so a failed assertion can print the tool's own message.
    o.stdErr = Stdio::ToStdOut;
    Process p;
    if (!p.Spawn(path, args, o))
        return -1;
    UniqueFd out = p.TakeStdOut();
    std::string text;
    char buf[1024];
    long n;
    while ((n = ReadPipe(out.Get(), buf, sizeof buf, INFINITE)) > 0) text.append(buf, static_cast<size_t>(n));
    // Waits only after the pipe is drained; a tool blocked on a full pipe would otherwise never
    // end.
    p.Wait(INFINITE);
    // Starts at 1 so that an exit code that cannot be read does not pass for success.
    DWORD code = 1;
    p.GetExitCode(&code);
    if (output)
        *output = text;
    return static_cast<int>(code);
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds a private btrfs volume in layers: image file, loop device, mount, then a drive table that
// maps C: to the mount. TearDown also runs after a skip or a failure partway through SetUp, so
// loop_, mounted_ and dir_ record how far it got and only those layers are undone.
class VssRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        const std::string bin = BinDir();
        if (!fs::exists(bin + "/zovvss"))
            GTEST_SKIP() << "zovvss not built";
        bin_ = bin;
        if (FindProgram("mkfs.btrfs", "/usr/sbin:/sbin").empty() ||
            FindProgram("btrfs", "/usr/bin:/bin").empty())
            GTEST_SKIP() << "btrfs-progs not installed";
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zov-vssroot-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mnt_ = dir_ + "/mnt";
        fs::create_directories(mnt_);
        fs::create_directories(dir_ + "/state");
        ::setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        ZovTraceConfigure(FromUtf8(dir_ + "/"), u"vss_root_test");

        const std::string image = dir_ + "/disk.img";
        // The temporary stream creates the empty file that resize_file needs, and the comma passes
        // the path on. The size is 160 MiB.
        fs::resize_file((std::ofstream(image), image), 160ull << 20);
        std::string out;
        ASSERT_EQ(RunTool("mkfs.btrfs", {"-q", image}, &out), 0) << out;
        ASSERT_EQ(RunTool("losetup", {"--find", "--show", image}, &out), 0) << out;
        // losetup prints the device name and a newline; the cut leaves a bare name for the mount
        // and for the later detach.
        loop_ = out.substr(0, out.find('\n'));
        ASSERT_EQ(::mount(loop_.c_str(), mnt_.c_str(), "btrfs", 0, nullptr), 0) << errno;
        mounted_ = true;
        std::ofstream(dir_ + "/drives") << "C: " << mnt_ << "\n";
        ::setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
    }
    void TearDown() override {
        // Undoes things from the top down: the snapshot lives on the mount, the mount uses the
        // loop device, and that device uses the image inside dir_.
        ZovStopVss();
        ZovTraceClose();
        if (mounted_)
            ::umount2(mnt_.c_str(), MNT_DETACH);
        if (!loop_.empty())
            RunTool("losetup", {"-d", loop_});
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    std::string bin_, dir_, mnt_, loop_;
    bool mounted_ = false;
};

}  // namespace

TEST_F(VssRoot, BtrfsSnapshotKeepsTheOldContentUntilStopped) {
    // The unnamed stream closes at the end of the statement, so "old" has reached the file before
    // the snapshot is taken.
    std::ofstream(mnt_ + "/a.txt") << "old";
    WString result;
    ASSERT_TRUE(ZovStartVssIn(bin_, u'C', result)) << ToUtf8(result);
    const std::string snap = ToUtf8(result);
    // The snapshot sits inside the volume itself, and its name carries the process id of the
    // caller.
    EXPECT_EQ(snap, mnt_ + "/.zovvss-" + std::to_string(::getpid()));

    std::ofstream(mnt_ + "/a.txt", std::ios::trunc) << "new";
    EXPECT_EQ(Slurp(mnt_ + "/a.txt"), "new");
    EXPECT_EQ(Slurp(snap + "/a.txt"), "old");
    // The view is read-only.
    int fd = ::open((snap + "/b.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);

    EXPECT_TRUE(ZovStopVss());
    EXPECT_FALSE(fs::exists(snap));
}

// A forked child takes the snapshot, sends its path through a pipe and ends without stopping it.
// The parent then waits for the folder to vanish, which shows that clean-up does not depend on the
// caller's help.
TEST_F(VssRoot, SnapshotGoesWhenTheCallerEndsWithoutStopping) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        WString result;
        // On failure the path is empty and nothing is written, so the parent reads 0 bytes and its
        // check on n fails.
        std::string path = ZovStartVssIn(bin_, u'C', result) ? ToUtf8(result) : std::string();
        (void)!::write(report[1], path.data(), path.size());
        ::_exit(0);  // ends holding the snapshot
    }
    ::close(report[1]);
    char buf[512];
    // The parent has closed its own write end, so this returns 0 instead of hanging when the child
    // ends without writing.
    ssize_t n = ::read(report[0], buf, sizeof buf);
    ::close(report[0]);
    ::waitpid(kid, nullptr, 0);
    ASSERT_GT(n, 0);
    const std::string snap(buf, static_cast<size_t>(n));
    // The program notices its caller's end and removes the snapshot; allow it ample time.
    for (int i = 0; i < 300 && fs::exists(snap); ++i) ::usleep(100 * 1000);
    // The loop above gives up after 300 checks 100 ms apart, about 30 seconds, so a snapshot left
    // behind fails here.
    EXPECT_FALSE(fs::exists(snap));
}
