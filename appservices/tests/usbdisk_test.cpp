// One partition spanning a USB disk, on sparse disk image files the disk table declares removable on
// the USB bus: the sizes and types of the rule, checked with sfdisk, and the refusal of other disks.
#include "recovery_testing.h"
#include "zovpub2/usbdisk.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <filesystem>

// Replaces the table of sparse image files in a fixed cycle: Disk makes and lists an image, Run
// opens its model and calls ZovCreateUsbPartTable, and sfdisk or raw reads then show what is on
// the image. The model stays open in the fixture while the returned partition is read, so a loop
// over several images destroys it and clears the pointer before the next Run; TearDown destroys
// the last one.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
namespace fs = std::filesystem;

namespace {

class UsbDisk : public ::testing::Test {
protected:
    // An image with one old partition, listed with the given disk-table words.
    std::string Disk(uint64_t sectors, const std::string& words, bool gpt = false) {
        std::string image = box.File("usb" + std::to_string(sectors) + ".img");
        std::string error;
        EXPECT_TRUE(tf::MakeDisk(
            image, sectors, gpt,
            {tf::Part(2048, std::min<uint64_t>(sectors - 4096, 8000), gpt ? "0700" : "7")}, error))
            << error;
        box.SetDisks({image + (words.empty() ? "" : " " + words)});
        return image;
    }
    BACKUP_PARTITION_INFO* Run(const std::string& image) {
        disk = zov_open_disk_model(FromUtf8(image).c_str(), 0);
        if (!disk)
            return nullptr;
        BACKUP_PARTITION_INFO* first = zov_disk_next_partition(disk, nullptr);
        return first ? ZovCreateUsbPartTable(first) : nullptr;
    }
    void TearDown() override {
        if (disk)
            zov_destroy_all_disks(disk);
    }
    Sandbox box;
    _DISK_INFOMATION* disk = nullptr;
};

TEST_F(UsbDisk, OnePrimaryPartitionSpansTheDisk) {
    zov_file_system_unknow_init();
    // Lengths are whole cylinders of 16065 sectors less the first 63: 16384 gives 1 * 16065 - 63 =
    // 16002 and 4000000 gives 248 * 16065 - 63 = 3984057. The largest disk is cut to 128000000
    // instead. The type changes from 6 to b between the second and third sizes.
    struct Case {
        uint64_t sectors, length;
        const char* type;
    } cases[] = {
        {16384, 16002, "6"},         {4000000, 3984057, "6"},     {4016250, 4016187, "b"},
        {125000000, 124985637, "b"}, {976773168, 128000000, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        std::string image = Disk(c.sectors, "removable usb");
        BACKUP_PARTITION_INFO* p = Run(image);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->start, 63u);
        EXPECT_EQ(p->length, c.length);
        std::string dump = SfdiskDump(image);
        // sfdisk right-aligns the size in 12 columns, so 16002 gets seven spaces in front.
        std::string want =
            image + "1 : start=          63, size=" + std::string(12 - std::to_string(c.length).size(), ' ') +
            std::to_string(c.length) + ", type=" + c.type + ", bootable";
        EXPECT_NE(dump.find(want), std::string::npos) << dump;
        EXPECT_EQ(dump.find(image + "2"), std::string::npos) << dump;
        EXPECT_TRUE(SfdiskVerify(image));
        zov_destroy_all_disks(disk);
        disk = nullptr;
        fs::remove(image);
    }
}

TEST_F(UsbDisk, AGptIsWipedWithTheOldTable) {
    zov_file_system_unknow_init();
    std::string image = Disk(200000, "usb removable", true);
    ASSERT_NE(Run(image), nullptr);
    EXPECT_NE(ReadBytes(image, 512, 8), "EFI PART");
    // A GPT keeps a backup header in the last sector, here 199999, from which tools could bring
    // the old table back if only the first were wiped.
    EXPECT_NE(ReadBytes(image, (200000 - 1) * 512, 8), "EFI PART");
    std::string dump = SfdiskDump(image);
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
}

TEST_F(UsbDisk, OtherDisksAreRefusedUnchanged) {
    zov_file_system_unknow_init();
    // Each entry lacks at least one of the two words, so both are required.
    for (const char* words : {"", "removable", "usb"}) {
        SCOPED_TRACE(words);
        std::string image = Disk(100000, words);
        std::string before = ReadBytes(image, 0, 1 << 20);
        EXPECT_EQ(Run(image), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(ReadBytes(image, 0, 1 << 20) == before);
        zov_destroy_all_disks(disk);
        disk = nullptr;
    }
    // One sector below the smallest size accepted above, although a cylinder of 16065 sectors
    // would still fit.
    std::string small = Disk(16383, "removable usb");
    EXPECT_EQ(Run(small), nullptr);
    EXPECT_EQ(ZovCreateUsbPartTable(nullptr), nullptr);
}

}  // namespace
