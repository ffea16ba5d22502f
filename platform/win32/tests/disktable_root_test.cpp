/*
 * Attaches a 5 MiB image to a loop device and checks that DiskSizeOfPath reports a block device of
 * exactly that size; skips without root or a free loop device.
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

TEST_F(DiskTableTest, LoopDeviceSizeThroughIoctl) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string img = MakeImage("loop.img", 5 << 20);
    std::string cmd = "losetup -f --show " + img + " > " + (dir_ / "dev").string();
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no loop devices";
    std::string dev;
    std::ifstream(dir_ / "dev") >> dev;
    uint64_t size = 0;
    bool blk = false;
    bool ok = DiskSizeOfPath(dev, size, &blk);
    // Detached before the assertions, so a failing one doesn't leave the device attached.
    std::system(("losetup -d " + dev).c_str());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(blk);
    EXPECT_EQ(size, 5u << 20);
}

}  // namespace
