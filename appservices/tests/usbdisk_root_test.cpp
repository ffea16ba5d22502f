// The USB disk table on a loop device (root only): a mounted partition of the disk is unmounted
// before the table is replaced, and a disk that holds the system drive is refused.
#include "recovery_testing.h"
#include "zovpub2/recovery.h"
#include "zovpub2/usbdisk.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <filesystem>

// Builds a 128 MiB image with two NTFS partitions, attaches it to a loop device, mounts the second
// partition and passes the first one to ZovCreateUsbPartTable. Both tests start from that mounted
// state: one reads the new table back from the image, the other expects the image and the mount
// unchanged. The disk model is opened twice, first to reload the table so that the p2 node can be
// mounted, then again once the mount is there.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
namespace fs = std::filesystem;

namespace {

class UsbLoop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tf::IsRoot())
            GTEST_SKIP() << "needs root for loop devices and mounts";
        image = box.File("stick.img");
        std::string error;
        ASSERT_TRUE(tf::MakeDisk(image, 262144, false,
                                 {tf::Part(2048, 100000, "7", false, tf::Fs::Ntfs),
                                  tf::Part(104448, 100000, "7", false, tf::Fs::Ntfs)},
                                 error))
            << error;
        loop = std::make_unique<tf::LoopDevice>(image);
        ASSERT_TRUE(loop->ok());
        box.SetDisks({loop->device() + " removable usb"});
        zov_file_system_unknow_init();
        zov_file_system_ntfs_init();
        // The kernel is told of the partitions (it does not scan loop devices).
        _DISK_INFOMATION* d = zov_open_disk_model(FromUtf8(loop->device()).c_str(), 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->ops->reload_table(d), 0);
        zov_destroy_all_disks(d);
        folder = box.File("p2");
        fs::create_directories(folder);
        ASSERT_EQ(tf::Run({"ntfs-3g", loop->device() + "p2", folder}), 0);
        disk = zov_open_disk_model(FromUtf8(loop->device()).c_str(), 0);
        ASSERT_NE(disk, nullptr);
    }
    // Runs after a skip or a failed ASSERT in SetUp too, hence the checks for an empty folder and
    // a null disk. The unmount comes first because a mounted partition keeps the loop device busy.
    void TearDown() override {
        if (!folder.empty())
            tf::Run({"umount", folder}, nullptr);
        if (disk)
            zov_destroy_all_disks(disk);
        // Partition nodes go with the loop device.
        loop.reset();
    }
    bool Mounted() const {
        std::string info = ReadAll("/proc/self/mountinfo");
        // The spaces on both sides match a whole field, so a folder ending in p2 is not found in
        // one ending in p20.
        return info.find(" " + folder + " ") != std::string::npos;
    }
    Sandbox box;
    std::string image, folder;
    std::unique_ptr<tf::LoopDevice> loop;
    _DISK_INFOMATION* disk = nullptr;
};

TEST_F(UsbLoop, EveryPartitionIsUnmountedBeforeTheTableIsReplaced) {
    ASSERT_TRUE(Mounted());
    BACKUP_PARTITION_INFO* first = zov_disk_next_partition(disk, nullptr);
    BACKUP_PARTITION_INFO* p = ZovCreateUsbPartTable(first);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(Mounted()) << "the second partition was mounted too";
    EXPECT_EQ(platform::win32::ToUtf8(p->device_name), loop->device() + "p1");
    std::string dump = SfdiskDump(image);
    // Whole cylinders of 255 * 63 = 16065 sectors: 262144 holds 16 of them, 257040 sectors, and
    // taking off the 63 before the partition leaves 256977.
    EXPECT_NE(dump.find("start=          63, size=      256977, type=6, bootable"), std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("p2 :"), std::string::npos) << dump;
    EXPECT_TRUE(SfdiskVerify(image));
}

TEST_F(UsbLoop, TheSystemDrivesDiskIsRefused) {
    // The system folder is on the second partition while the first is passed in, so the refusal
    // has to consider the whole disk.
    box.SetDrives({{'C', folder}});
    box.Set("ZOV_SYSTEM_DIR", folder + "/Windows/System32");
    // 1 << 20 bytes are the 2048 sectors ahead of the first partition: the old table is compared,
    // but nothing the mounted file system writes.
    std::string before = ReadBytes(image, 0, 1 << 20);
    EXPECT_EQ(ZovCreateUsbPartTable(zov_disk_next_partition(disk, nullptr)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Mounted());
    EXPECT_TRUE(ReadBytes(image, 0, 1 << 20) == before);
}

}  // namespace
