/*
 * Checks the disk model against real kernel loop devices. Each test starts from the same
 * partitioned image that the fixture builds, attaches it through a LoopDevice, opens the model on
 * the device and compares what the model reports with what the kernel shows or refuses. A test
 * that needs a partition node calls reload_table first, since that call is what makes p1 or p5
 * exist. Each opened model is destroyed while its LoopDevice is still in scope.
 */
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace zovdisk::testfix;

namespace {

std::u16string W(const std::string& s) {
    return platform::win32::FromUtf8(s);
}

// Holds plain values and no pointers, so entries taken from two separately opened models can
// compare equal through the defaulted operator.
struct Snapshot {
    uint64_t start, length;
    uint8_t type, flags;
    uint32_t number, kind;
    uint64_t used;
    bool operator==(const Snapshot&) const = default;
};

// Walks in model order, so comparing two results also compares the order of the partitions. A
// partition without a file system descriptor gets 99 as its kind, which avoids following a null
// pointer.
std::vector<Snapshot> Describe(_DISK_INFOMATION* d) {
    std::vector<Snapshot> out;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
        out.push_back({p->start, p->length, p->head.type, p->head.flags, p->part_number,
                       p->file_system ? p->file_system->kind : 99, p->head.used_sectors});
    return out;
}

class LoopTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can count
    // on root, loop support and a finished image.
    void SetUp() override {
        if (!IsRoot())
            GTEST_SKIP() << "needs root for loop devices";
        if (access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "no loop devices";
        // The extended container covers 67584 to 127583, and the NTFS logical ends with it: 112640
        // + 14944 = 127584. Logicals are numbered from 5, so ext4 is p5 and NTFS is p6; the tests
        // below depend on those numbers, so a logical put before ext4 would break them.
        std::vector<Part> parts = {{2048, 65536, "6", false, Fs::Fat16},
                                   {67584, 60000, "5"},
                                   {69632, 40960, "83", true, Fs::Ext4},
                                   {112640, 14944, "7", true, Fs::Ntfs}};
        parts[0].files = SampleFiles(3, 5000, 1);
        std::string error;
        ASSERT_TRUE(MakeDisk(image, 131072, false, parts, error)) << error;
    }
    // Runs even after a failed assertion, when a test may have left its mount behind. MNT_DETACH
    // takes the mount out of the tree at once even if it is busy; where nothing was mounted the
    // call just fails and the result is ignored.
    void TearDown() override { umount2(dir.File("mnt").c_str(), MNT_DETACH); }
    // Must stay declared before image, whose initializer calls dir.File.
    TempDir dir;
    std::string image = dir.File("disk.img");
};

TEST_F(LoopTest, ModelIsTheSameOnTheImageAndOnTheLoopDevice) {
    _DISK_INFOMATION* file_model = zov_open_disk_model(W(image).c_str(), 0);
    ASSERT_NE(file_model, nullptr);
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    _DISK_INFOMATION* dev_model = zov_open_disk_model(W(loop.device()).c_str(), 1);
    ASSERT_NE(dev_model, nullptr);
    EXPECT_TRUE(dev_model->is_block_device);
    EXPECT_EQ(Describe(dev_model), Describe(file_model));
    EXPECT_EQ(dev_model->boot_sector_count, file_model->boot_sector_count);
    EXPECT_EQ(memcmp(dev_model->boot_sectors, file_model->boot_sectors, file_model->boot_sector_count * 512),
              0);

    // The kernel does not scan loop devices: the reload tells it the partitions.
    ASSERT_EQ(dev_model->ops->reload_table(dev_model), 0);
    // Each partition in the model must have a node of its own, and device_name must hold that same
    // path, such as the loop device's name followed by p5.
    for (auto* p = zov_disk_next_partition(dev_model, nullptr); p;
         p = zov_disk_next_partition(dev_model, p)) {
        std::string dev = loop.device() + "p" + std::to_string(p->part_number);
        struct stat st {};
        EXPECT_EQ(stat(dev.c_str(), &st), 0) << dev;
        EXPECT_EQ(platform::win32::ToUtf8(platform::win32::FromField(p->device_name, 260)), dev);
    }
    std::string blkid;
    // With -p blkid probes the device itself and bypasses its cache, so the answer shows that p5
    // really begins where the ext4 data lies.
    zovdisk::testfix::Run({"blkid", "-p", "-o", "value", "-s", "TYPE", loop.device() + "p5"}, &blkid);
    EXPECT_EQ(blkid, "ext4\n");
    zov_destroy_all_disks(dev_model);
    zov_destroy_all_disks(file_model);
}

// The order of steps is the test: the claim fails while p5 is mounted, succeeds once it is
// unmounted, then blocks a new mount while still letting the model read the partition.
TEST_F(LoopTest, ShadowCopyRefusesAMountedPartitionAndClaimsAnUnmountedOne) {
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    _DISK_INFOMATION* d = zov_open_disk_model(W(loop.device()).c_str(), 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops->reload_table(d), 0);
    BACKUP_PARTITION_INFO* ext4 = nullptr;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
        if (p->part_number == 5)
            ext4 = p;
    ASSERT_NE(ext4, nullptr);
    std::string dev = loop.device() + "p5";
    std::string point = dir.File("mnt");
    std::filesystem::create_directories(point);
    // Even a read-only mount has to be enough to make the claim fail.
    ASSERT_EQ(mount(dev.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);

    int flag = 0;
    std::u16string buffer(5120, u'\0');
    // Messages raised on this thread are written to the buffer. It is a local, so it is taken away
    // again right after the call under test.
    libzovdisk_set_thread_gui(nullptr, buffer.data(), &flag);
    EXPECT_EQ(zov_vss_part_init(ext4), -1);
    libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
    std::string text = platform::win32::ToUtf8(platform::win32::FromField(buffer.data(), 5120));
    EXPECT_NE(text.find(dev), std::string::npos) << text;  // the message names the partition

    ASSERT_EQ(zov_umount_part(ext4), 0);
    struct stat st {};
    ASSERT_EQ(zov_vss_part_init(ext4), 0);
    // While claimed, nobody mounts it.
    EXPECT_NE(mount(dev.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0);
    ASSERT_EQ(ext4->ops->open(ext4), 0);
    std::vector<uint8_t> sb(1024);
    // The ext4 superblock is 1024 bytes long and starts at byte 1024 of the volume. Its magic is
    // at offset 56, low byte first, so 0x53 and 0xEF combine to 0xEF53.
    EXPECT_EQ(ext4->ops->pos_read(ext4, 1024, 1024, sb.data()), 1024);
    EXPECT_EQ(sb[56] | (sb[57] << 8), 0xEF53);  // ext4 magic through the claimed device
    ext4->ops->close(ext4);
    EXPECT_EQ(zov_vss_part_uninit(ext4), 0);
    (void)st;
    zov_destroy_all_disks(d);
}

TEST_F(LoopTest, TableWriteIsClaimedExclusively) {
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    _DISK_INFOMATION* d = zov_open_disk_model(W(loop.device()).c_str(), 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops->reload_table(d), 0);
    std::string point = dir.File("mnt");
    std::filesystem::create_directories(point);
    std::string dev = loop.device() + "p5";
    ASSERT_EQ(mount(dev.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0);
    // A mounted partition holds the disk: writing its table is refused.
    EXPECT_EQ(d->ops->open(d, ZOV_OPEN_WRITE), -1);
    // Only p5 is mounted, yet it blocked the whole disk; once it is released, the same open
    // succeeds and the table can be written.
    ASSERT_EQ(zov_umount_disk_partitions(d), 0);
    ASSERT_EQ(d->ops->open(d, ZOV_OPEN_WRITE), 0);
    EXPECT_EQ(zov_table_write(d), 0);
    d->ops->close(d);
    zov_destroy_all_disks(d);
}

TEST_F(LoopTest, DisksWithoutFiveHundredTwelveByteSectorsAreRefused) {
    // The image is the same as in the other tests; only the sector size of the loop device
    // differs, so that alone must cause the refusal.
    LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    int flag = 0;
    std::u16string buffer(5120, u'\0');
    libzovdisk_set_thread_gui(nullptr, buffer.data(), &flag);
    EXPECT_EQ(zov_open_disk_model(W(loop.device()).c_str(), 0), nullptr);
    libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
    std::string text = platform::win32::ToUtf8(platform::win32::FromField(buffer.data(), 5120));
    EXPECT_NE(text.find("4096-byte sectors"), std::string::npos) << text;
}

}  // namespace

namespace {

// Gives the part after the last slash: "/dev/loop7" becomes "loop7". Without a slash, npos + 1
// wraps to 0 and the whole string comes back.
std::string SysName(const std::string& device) {
    return device.substr(device.find_last_of('/') + 1);
}

// Partition nodes added through the model must not outlive the loop device the fixture made.
TEST_F(LoopTest, DetachLeavesNoPartitionNodesBehind) {
    std::string name;
    {
        // The inner scope ends the life of the loop device, so the check after it sees the state
        // once the device is gone. Only name is carried out.
        LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        name = SysName(loop.device());
        _DISK_INFOMATION* d = zov_open_disk_model(W(loop.device()).c_str(), 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->ops->reload_table(d), 0);
        zov_destroy_all_disks(d);
        // Proves that the node was there before the detach; otherwise its absence later would
        // prove nothing.
        ASSERT_TRUE(std::filesystem::exists("/sys/block/" + name + "/" + name + "p1"));
    }
    // These are the FAT16, ext4 and NTFS partitions.
    for (int n : {1, 5, 6})
        EXPECT_FALSE(std::filesystem::exists("/sys/block/" + name + "/" + name + "p" + std::to_string(n)))
            << n;
}

}  // namespace
