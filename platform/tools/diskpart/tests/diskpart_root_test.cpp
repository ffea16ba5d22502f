// On a loop device of our own: the rescan gives the kernel exactly the table's partitions, and a letter
// mounts the partition's file system on the letter's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/blkpg.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "../../../fsfix/tests/run_program.h"
#include "platform/win32/drives.h"

namespace fs = std::filesystem;

namespace {

// A non-empty ZOV_BIN_DIR wins. Otherwise the folder is found from the running test: /b/tests/t
// gives /b/bin.
std::string BinDir() {
    if (const char* d = std::getenv("ZOV_BIN_DIR"); d && *d)
        return d;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// Tools end their output with a newline. It has to go before the loop device's name is used as a
// path.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Gives the first line without its newline. A file that cannot be read gives an empty string,
// which std::stoull in KernelPartitions would reject by throwing.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// Each test gets its own folder, disk image and loop device. TearDown also runs after a skip or a
// failure in SetUp, so it works from whichever of dir_ and loop_ were filled in.
class DiskpartRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a loop device";
        // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
        std::string templ = (fs::temp_directory_path() / "diskpart-root-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        image_ = dir_ + "/disk.img";
        std::ofstream(image_).close();
        fs::resize_file(image_, 64ull << 20);
        // Sectors 2048-22527 are partition 1 and 22528-63487 the extended container. The type 83
        // partition starts inside the container, so it is logical and gets number 5.
        std::ofstream(dir_ + "/layout") << "label: dos\nlabel-id: 0x0badcafe\n"
                                           "start=2048, size=20480, type=c\n"
                                           "start=22528, size=40960, type=5\n"
                                           "start=24576, size=16384, type=83\n";
        ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image_}, dir_ + "/layout").exitCode, 0);
        // The offset counts 512-byte sectors but the size counts KiB: 10240 KiB is 20480 sectors,
        // exactly partition 1.
        ASSERT_EQ(RunProgram({"mkfs.vfat", "-F", "16", "--offset", "2048", image_, "10240"}).exitCode, 0);
        std::ofstream(dir_ + "/ntldr") << "loader";
        // 1M is the same place as sector 2048 (2048 * 512 bytes), so mcopy writes into the file
        // system just made.
        ASSERT_EQ(RunProgram({"mcopy", "-i", image_ + "@@1M", dir_ + "/ntldr", "::/ntldr"}).exitCode, 0);

        ProgramResult r = RunProgram({"losetup", "-f", "--show", image_});
        if (r.exitCode != 0)
            GTEST_SKIP() << "no loop device: " << r.output;
        loop_ = Trim(r.output);
        // The one line in this table is what the scripts select as disk 0.
        std::ofstream(dir_ + "/disks") << loop_ << "\n";
        std::ofstream(dir_ + "/drives") << "C: " << dir_ << "\n";
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
        setenv("ZOV_DISK_TABLE", (dir_ + "/disks").c_str(), 1);
    }
    void TearDown() override {
        if (dir_.empty())
            return;
        // The mount goes first: it would keep partition 1 busy, and remove_all below would descend
        // into it. With nothing mounted the call just fails.
        umount2((dir_ + "/run/drives/S").c_str(), MNT_DETACH);
        if (!loop_.empty()) {
            // The kernel keeps partitions a loop device was given after it is detached: take ours away.
            int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
            // Goes past the highest number used here (7). Deleting a number the kernel does not
            // have fails, and that is ignored.
            for (int n = 1; fd >= 0 && n <= 16; ++n) {
                blkpg_partition part{};
                part.pno = n;
                blkpg_ioctl_arg arg{};
                arg.op = BLKPG_DEL_PARTITION;
                arg.datalen = sizeof(part);
                arg.data = &part;
                ioctl(fd, BLKPG, &arg);
            }
            if (fd >= 0)
                ::close(fd);
            RunProgram({"losetup", "-d", loop_});
        }
        fs::remove_all(dir_);
    }

    // number -> (start, size) of the kernel's partitions of the loop device.
    std::map<int, std::pair<uint64_t, uint64_t>> KernelPartitions() {
        std::map<int, std::pair<uint64_t, uint64_t>> out;
        fs::path sys = fs::path("/sys/block") / fs::path(loop_).filename();
        for (const auto& e : fs::directory_iterator(sys)) {
            // Only a partition's folder has a file named "partition"; the disk's other sysfs
            // folders are passed over.
            if (!fs::exists(e.path() / "partition"))
                continue;
            // sysfs gives start and size in 512-byte sectors, the unit of the table, so they
            // compare directly.
            out[std::stoi(ReadText(e.path() / "partition"))] = {std::stoull(ReadText(e.path() / "start")),
                                                                std::stoull(ReadText(e.path() / "size"))};
        }
        return out;
    }

    ProgramResult Script(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the script is on disk
        // before diskpart reads it.
        std::ofstream(dir_ + "/scripts.txt", std::ios::binary) << text;
        return RunProgram({BinDir() + "/diskpart", "/s", dir_ + "/scripts.txt"});
    }

    std::string dir_, image_, loop_;
};

TEST_F(DiskpartRootTest, RecoverGivesTheKernelTheTablesPartitionsAndALetterMountsOne) {
    // A stale partition the table does not have, and one with the wrong size.
    {
        int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Partition 1 gets 100 sectors instead of 20480, and 7 lies at sector 100000, beyond the
        // container's end.
        for (auto [n, start, size] : {std::tuple{1, 2048ull, 100ull}, std::tuple{7, 100000ull, 2048ull}}) {
            blkpg_partition part{};
            // BLKPG takes bytes: sector 2048 becomes 1048576.
            part.start = static_cast<long long>(start * 512);
            part.length = static_cast<long long>(size * 512);
            part.pno = n;
            blkpg_ioctl_arg arg{};
            arg.op = BLKPG_ADD_PARTITION;
            arg.datalen = sizeof(part);
            arg.data = &part;
            ioctl(fd, BLKPG, &arg);
        }
        ::close(fd);
    }
    ProgramResult r = Script("SELECT DISK 0\r\nRECOVER NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The extended partition is expected with 2 sectors, not the table's 40960: the kernel exposes
    // just its start, so that the container is not used as a whole. Stale partition 7 must be
    // gone, since the maps are compared whole.
    std::map<int, std::pair<uint64_t, uint64_t>> want = {
        {1, {2048, 20480}}, {2, {22528, 2}}, {5, {24576, 16384}}};
    EXPECT_EQ(KernelPartitions(), want) << r.output;

    r = Script("SELECT DISK 0\r\nSELECT PARTITION 1\r\nASSIGN LETTER=S NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    platform::win32::DriveInfo drive;
    ASSERT_TRUE(platform::win32::GetDrive('S', drive)) << r.output;
    // A loop device's name ends in a digit, so the kernel puts a "p" before the partition number.
    EXPECT_EQ(drive.device, loop_ + "p1");
    // Finding the file mcopy wrote shows that the right partition is mounted, not just that the
    // folder exists.
    EXPECT_EQ(ReadText(drive.mountPoint + "/ntldr"), "loader");

    // A mounted partition is not taken from the kernel by a rescan.
    r = Script("SELECT DISK 0\r\nRECOVER\r\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;

    // The second REMOVE finds no letter left; NOERR lets the script reach EXIT with code 0.
    r = Script("SELECT DISK 0\r\nSELECT PARTITION 1\r\nREMOVE LETTER=S NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(platform::win32::GetDrive('S', drive));
    EXPECT_FALSE(fs::exists(dir_ + "/run/drives/S"));
}

}  // namespace
