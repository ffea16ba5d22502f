// Files on real block devices and real file systems: loop devices and a tiny tmpfs (root only).
#include "platform/win32/error.h"
#include "platform/win32/file.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include "test_shell.h"
#include <sys/mount.h>
#include <unistd.h>

using namespace platform::win32;

namespace {

// Holds what a test must give back to the system: a loop device, a mount and a temporary folder.
// An empty string means there is nothing to release.
class FileRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(CreateTempDir("", "zov-fileroot-", dir_));
    }
    // Runs even when SetUp skipped, so each step is guarded by its own string. The order matters:
    // the device and the mount depend on files inside dir_, and RemoveTree refuses a mount root,
    // so the folder goes last.
    void TearDown() override {
        if (!loop_.empty())
            Shell("losetup -d " + loop_);
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
        if (!dir_.empty())
            RemoveTree(dir_);
    }
    std::string dir_, loop_, mounted_;
};

TEST_F(FileRootTest, LoopDeviceSizeSectorsAndIo) {
    std::string img = dir_ + "/disk.img";
    File f;
    ASSERT_TRUE(f.Open(img, Access::ReadWrite, CREATE_NEW));
    ASSERT_TRUE(f.Truncate(8u << 20));
    f.Close();
    // The 4096-byte sector size sets the device apart from a regular file, for which SectorSize
    // gives 512. With --show the command prints the device it picked.
    loop_ = Shell("losetup -f --show -b 4096 " + img + " 2>/dev/null");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (loop_.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "no loop device available";

    std::string table = loop_ + "\n";
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/disks", table.data(), table.size(), 0644));
    setenv("ZOV_DISK_TABLE", (dir_ + "/disks").c_str(), 1);
    File disk;
    ASSERT_TRUE(disk.Open(std::string("\\\\.\\PHYSICALDRIVE0"), Access::ReadWrite)) << GetLastError();
    // The table is needed only while Open turns the drive name into a device path.
    unsetenv("ZOV_DISK_TABLE");
    EXPECT_TRUE(disk.IsBlockDevice());
    uint64_t size = 0;
    ASSERT_TRUE(disk.Size(size));
    EXPECT_EQ(size, 8u << 20);
    DWORD sector = 0;
    ASSERT_TRUE(disk.SectorSize(sector));
    EXPECT_EQ(sector, 4096u);
    uint64_t end = 0;
    // Seeking from the end needs the device's real size: 8388608 - 4096 = 8384512.
    ASSERT_TRUE(disk.Seek(-4096, FILE_END, &end));
    EXPECT_EQ(end, (8u << 20) - 4096);

    std::string block(4096, 'Q');
    ASSERT_TRUE(disk.WriteAt(4096 * 3, block.data(), block.size()));
    ASSERT_TRUE(disk.Flush());
    char last[4096];
    // Only 2048 of the 4096 bytes asked for exist past this offset.
    EXPECT_FALSE(disk.ReadExactAt((8u << 20) - 2048, last, sizeof(last)));  // runs past the end
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    disk.Close();

    // The data reached the image file under the device.
    File back;
    ASSERT_TRUE(back.Open(img, Access::Read));
    char got[4096];
    ASSERT_TRUE(back.ReadExactAt(4096 * 3, got, sizeof(got)));
    EXPECT_EQ(std::string(got, sizeof(got)), block);
}

TEST_F(FileRootTest, AtomicWriteOnAFullDiskKeepsTheOldFile) {
    std::string mnt = dir_ + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    // Recorded only after the mount succeeded, so TearDown never unmounts a folder that was not
    // mounted.
    mounted_ = mnt;
    std::string target = mnt + "/Settings.ini";
    ASSERT_TRUE(WriteFileAtomic(target, "old", 3, 0644));
    // One MiB is sixteen times what the 64 KiB file system holds, so the write must run out of
    // space before the new content can replace the old.
    std::string big(1u << 20, 'x');
    EXPECT_FALSE(WriteFileAtomic(target, big.data(), big.size(), 0644));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    std::string data;
    ASSERT_TRUE(ReadWholeFile(target, data));
    EXPECT_EQ(data, "old");
    std::vector<FindData> entries;
    ASSERT_TRUE(ListDirectory(mnt, "*", entries));
    ASSERT_EQ(entries.size(), 1u);  // no temporary left behind
    EXPECT_EQ(entries[0].name, "Settings.ini");
    // The mount root is never removed as a tree.
    EXPECT_FALSE(RemoveTree(mnt));
    // The refusal has to come before any deletion, so the content is still there.
    EXPECT_TRUE(IsRegularFile(target));
}

}  // namespace
