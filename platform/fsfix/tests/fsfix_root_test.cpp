// The repair through a block device: a loop device over the partition of a disk image.
#include "zovfsfix/fsfix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "run_program.h"

namespace fs = std::filesystem;
using platform::fsfix::BootSectorInfo;
using platform::fsfix::FixPartition;
using platform::fsfix::FixResult;
using platform::fsfix::FsKind;

namespace {

// The 80 MiB image leaves room around the partition, which covers bytes 1 MiB to 65 MiB.
class FsFixRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs, so it must cope
        // with empty dir_ and loop_.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a loop device";
        std::string templ = (fs::temp_directory_path() / "fsfix-root-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        image_ = dir_ + "/disk.img";
        std::ofstream(image_).close();
        fs::resize_file(image_, 80ull << 20);
    }
    void TearDown() override {
        // The loop device holds the image open, so it is detached before the directory is removed.
        if (!loop_.empty())
            RunProgram({"losetup", "-d", loop_});
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    // The 64 MiB partition at sector 2048 as a block device of its own.
    bool Attach() {
        ProgramResult r = RunProgram(
            {"losetup", "-f", "--show", "-o", "1048576", "--sizelimit", std::to_string(64ull << 20), image_});
        // loop_ stays empty on failure, and TearDown then has nothing to detach.
        if (r.exitCode != 0)
            return false;
        // losetup prints the device name it chose followed by a newline, which must not end up in
        // the path.
        loop_ = r.output.substr(0, r.output.find('\n'));
        // This kernel keeps partitions an earlier user of the loop device gave it; they are stale here.
        int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
        for (int n = 1; fd >= 0 && n <= 64; ++n) {
            blkpg_partition part{};
            part.pno = n;
            blkpg_ioctl_arg arg{};
            arg.op = BLKPG_DEL_PARTITION;
            arg.datalen = sizeof(part);
            arg.data = &part;
            // The result is ignored because most numbers from 1 to 64 normally have no partition
            // to delete.
            ioctl(fd, BLKPG, &arg);
        }
        if (fd >= 0)
            ::close(fd);
        return true;
    }
    // Reads the image file at 2048 * 512 = 1048576 instead of the loop device, so the values seen
    // have reached the backing file.
    BootSectorInfo Boot() {
        std::vector<uint8_t> s(512);
        std::ifstream in(image_, std::ios::binary);
        in.seekg(1048576);
        in.read(reinterpret_cast<char*>(s.data()), 512);
        BootSectorInfo info;
        EXPECT_TRUE(platform::fsfix::ParseBootSector(s.data(), s.size(), info));
        return info;
    }

    std::string dir_, image_, loop_;
};

TEST_F(FsFixRootTest, FatAndNtfsOnABlockDevice) {
    if (!Attach())
        GTEST_SKIP() << "no loop device";
    struct Case {
        std::vector<std::string> mkfs;
        std::vector<std::string> check;
        FsKind kind;
    };
    // Both tools format with a partition start of 0, so a later 2048 can only come from the
    // repair.
    const std::vector<Case> cases = {
        {{"mkfs.vfat", "-F", "32", "-h", "0", loop_}, {"fsck.fat", "-n", loop_}, FsKind::kFat32},
        {{"mkntfs", "-F", "-Q", "-p", "0", "-H", "16", "-S", "32", loop_},
         {"ntfsfix", "-n", loop_},
         FsKind::kNtfs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mkfs[0]);
        ProgramResult made = RunProgram(c.mkfs);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        FixResult result;
        // Offset 0 and size 0 suit a device that is itself the partition; its length comes from
        // BLKGETSIZE64.
        ASSERT_TRUE(FixPartition(loop_, 0, 0, {63, 255, 2048}, &result));
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_TRUE(result.backupFixed);
        BootSectorInfo info = Boot();
        EXPECT_EQ(info.hiddenSectors, 2048u);
        EXPECT_EQ(info.heads, 255);
        EXPECT_EQ(info.sectorsPerTrack, 63);
        ProgramResult r = RunProgram(c.check);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // A disagreeing backup does not change the exit code of fsck.fat, so its output is
        // searched as well.
        EXPECT_EQ(r.output.find("differences"), std::string::npos) << r.output;
    }
}

}  // namespace
