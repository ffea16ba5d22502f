// Drive and disk queries on real NTFS (ntfs-3g) and ext4 file systems of a disk image on a loop device:
// the partition table read again, the file-system kinds, the cluster sizes and the disk and start of a
// drive.
#include "zovpub2/apputil.h"

#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/startup_testing.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;

namespace {

// Bytes per cluster as the NTFS boot sector at `start` of the image says.
DWORD BootSectorCluster(const std::string& image, uint64_t start) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(start * 512));
    unsigned char boot[512];
    in.read(reinterpret_cast<char*>(boot), 512);
    return DWORD(boot[13]) * DWORD(boot[11] | (boot[12] << 8));
}

// Bytes per block as the ext4 superblock at `start` of the image says.
DWORD Ext4BlockSize(const std::string& image, uint64_t start) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(start * 512 + 1024 + 24));
    unsigned char log[4];
    in.read(reinterpret_cast<char*>(log), 4);
    return 1024u << log[0];
}

TEST(DriveQueryRoot, KindsClustersAndTheDiskOfADrive) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root (loop devices, mounts)";
    TempDir dir;
    std::string image = dir.File("disk.img"), error;
    ASSERT_TRUE(MakeDisk(
        image, 2048 + 65536 + 131072 + 2048, false,
        {Part(2048, 65536, "7", false, Fs::Ntfs), Part(67584, 131072, "83", false, Fs::Ext4)}, error))
        << error;
    setenv("ZOV_STATE_DIR", (dir.path() + "/state").c_str(), 1);
    unsetenv("ZOV_DRIVE_TABLE");
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    std::ofstream(dir.File("disks")) << loop.device() << "\n";
    setenv("ZOV_DISK_TABLE", dir.File("disks").c_str(), 1);

    ASSERT_TRUE(ZovReloadPartTable(u"\\\\.\\PHYSICALDRIVE0"));
    const std::string p1 = loop.device() + "p1", p2 = loop.device() + "p2";
    ASSERT_TRUE(fs::exists(p1));
    ASSERT_TRUE(fs::exists(p2));
    EXPECT_FALSE(ZovReloadPartTable(u"\\\\.\\PHYSICALDRIVE7"));

    const std::string m1 = dir.path() + "/m1", m2 = dir.path() + "/m2";
    fs::create_directories(m1);
    fs::create_directories(m2);
    // NTFS through ntfs-3g, ext4 by the kernel.
    ASSERT_EQ(zovdisk::testfix::Run({"ntfs-3g", "-o", "ro,nosuid,nodev,noexec", p1, m1}), 0);
    ASSERT_EQ(mount(p2.c_str(), m2.c_str(), "ext4", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
              0);
    char l1 = 0, l2 = 0;
    std::vector<platform::win32::DriveInfo> drives;
    platform::win32::GetDrives(drives);
    for (const auto& d : drives) {
        if (d.mountPoint == m1)
            l1 = d.letter;
        if (d.mountPoint == m2)
            l2 = d.letter;
    }
    EXPECT_NE(l1, 0);
    EXPECT_NE(l2, 0);
    if (l1 && l2) {
        EXPECT_EQ(ZovGetFileSystem(WCHAR(l1 + 32)), PART_FS_NTFS);  // lower case too
        EXPECT_EQ(ZovGetFileSystem(WCHAR(l2)), PART_FS_OTHER);
        EXPECT_EQ(ZovGetClusterSize(WCHAR(l1)), BootSectorCluster(image, 2048));
        EXPECT_EQ(ZovGetClusterSize(WCHAR(l2)), Ext4BlockSize(image, 67584));
        ULONGLONG start = 0;
        EXPECT_EQ(ZovGetPartDiskNumber(WCHAR(l2), &start), 0);
        EXPECT_EQ(start, 67584ull * 512);
        EXPECT_EQ(ZovGetPartDiskNumber(WCHAR(l1), nullptr), 0);
        // A drive on a disk the disk table does not hold.
        unsetenv("ZOV_DISK_TABLE");
        std::ofstream(dir.File("other")) << dir.File("none.img") << "\n";
        setenv("ZOV_DISK_TABLE", dir.File("other").c_str(), 1);
        EXPECT_EQ(ZovGetPartDiskNumber(WCHAR(l1), nullptr), -1);
    }
    EXPECT_EQ(umount2(m1.c_str(), 0), 0);
    EXPECT_EQ(umount2(m2.c_str(), 0), 0);
    unsetenv("ZOV_DISK_TABLE");
    unsetenv("ZOV_STATE_DIR");
}

}  // namespace
