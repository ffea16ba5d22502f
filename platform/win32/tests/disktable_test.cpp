/*
 * Checks how ListDisks and DiskPath read the file named by ZOV_DISK_TABLE, and what is listed
 * without it. Each test writes its own table, sets the variable and then compares the resulting
 * entries.
 */
#include "platform/win32/disktable.h"
#include "platform/win32/error.h"

#include "disktable_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform::win32;

namespace {

// The comment, blank line, indentation and CRLF ending must not produce entries or end up in
// paths. Listing b before a shows that numbers follow the table, not the names.
TEST_F(DiskTableTest, TableFileListsImagesInOrderWithSizes) {
    std::string a = MakeImage("a.img", 1 << 20);
    std::string b = MakeImage("b.img", 3 << 20);
    std::string table = (dir_ / "disks").string();
    std::ofstream(table) << "# test disks\n"
                         << b << "\n\n  " << a << "  \r\n"
                         << dir_.string() + "/missing.img\n";
    setenv("ZOV_DISK_TABLE", table.c_str(), 1);

    auto disks = ListDisks();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].number, 0);
    EXPECT_EQ(disks[0].path, b);
    EXPECT_EQ(disks[0].sizeBytes, 3u << 20);
    EXPECT_FALSE(disks[0].isBlockDevice);
    EXPECT_EQ(disks[1].path, a);
    EXPECT_EQ(disks[1].sizeBytes, 1u << 20);
    EXPECT_EQ(disks[2].sizeBytes, 0u);  // listed but absent: kept so numbers stay stable

    std::string path;
    ASSERT_TRUE(DiskPath(1, path));
    EXPECT_EQ(path, a);
    // Three entries make 0 to 2 the valid numbers.
    EXPECT_FALSE(DiskPath(3, path));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DiskPath(-1, path));
}

// Flag words are taken off the end of the line, while the space inside "stick image.img" stays
// part of the path.
TEST_F(DiskTableTest, TrailingWordsDeclareRemovableAndUsbDisks) {
    std::string a = MakeImage("stick image.img", 1 << 20);
    std::string b = MakeImage("b.img", 1 << 20);
    std::string table = (dir_ / "disks").string();
    std::ofstream(table) << a << " removable usb\n" << b << "\tusb\n" << a << "\n";
    setenv("ZOV_DISK_TABLE", table.c_str(), 1);
    auto disks = ListDisks();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].path, a);
    EXPECT_TRUE(disks[0].removable && disks[0].usb);
    // A nonzero size shows the file was found, so no flag word stuck to its path.
    EXPECT_EQ(disks[0].sizeBytes, 1u << 20);
    EXPECT_EQ(disks[1].path, b);
    EXPECT_TRUE(disks[1].usb);
    EXPECT_FALSE(disks[1].removable);
    EXPECT_FALSE(disks[2].removable || disks[2].usb);
    std::string path;
    ASSERT_TRUE(DiskPath(0, path));
    EXPECT_EQ(path, a);
}

TEST_F(DiskTableTest, UnreadableTableGivesEmptyList) {
    setenv("ZOV_DISK_TABLE", (dir_ / "nope").c_str(), 1);
    EXPECT_TRUE(ListDisks().empty());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DiskTableTest, MachineDisksAreWholeBlockDevices) {
    unsetenv("ZOV_DISK_TABLE");
    for (const auto& d : ListDisks()) {
        EXPECT_EQ(d.path.rfind("/dev/", 0), 0u) << d.path;
        // Linux gives a "partition" attribute to partitions but not to whole disks; substr(5)
        // drops "/dev/".
        EXPECT_FALSE(fs::exists("/sys/block/" + d.path.substr(5) + "/partition")) << d.path;
    }
}

}  // namespace
