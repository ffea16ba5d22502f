// The backup walk stops at other file systems mounted inside the tree, never enters proc and leaves
// out the kernel's swap files.
#include "fixture.h"

#include <sys/mount.h>
#include <unistd.h>

using namespace zovtest;

namespace {

class Walk : public World {};

TEST_F(Walk, MountPointsAndPseudoFileSystemsAreNotEntered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string data = drive + "/data";
    MakeDirs(data + "/tmpfs");
    MakeDirs(data + "/proc");
    WriteFile(data + "/plain.txt", "plain");
    // Mounted before inside.txt is written, so that the file lies on the other file system and not
    // in the folder beneath it.
    if (::mount("zovtest", (data + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs";
    WriteFile(data + "/tmpfs/inside.txt", "other drive");
    // The outcome is kept so that only a mount that succeeded is undone.
    bool proc = ::mount("proc", (data + "/proc").c_str(), "proc", 0, nullptr) == 0;
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\")}, {}});
    // The result is checked only after the unmounts, since a fatal assertion here would leave the
    // mounts behind.
    BOOL ok = Backup(1, sel);
    std::string listing;
    Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B0.zir"}, &listing);
    ::umount((data + "/tmpfs").c_str());
    if (proc)
        ::umount((data + "/proc").c_str());
    EXPECT_TRUE(ok);
    // This file must be listed, because an empty listing would satisfy the absence checks that
    // follow.
    EXPECT_NE(listing.find("C:\\data\\plain.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("inside.txt"), std::string::npos) << listing;
    // The mount point itself is left out as well, not just its content.
    EXPECT_EQ(listing.find("C:\\data\\tmpfs"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("C:\\data\\proc"), std::string::npos) << listing;
}

TEST_F(Walk, ActiveSwapFilesAreLeftOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string data = drive + "/data";
    MakeDirs(data);
    WriteFile(data + "/plain.txt", "plain");
    // In /proc/swaps the kernel writes a space as \040, so the name there differs from the one on
    // disk.
    std::string swap = data + "/swap file";
    // Real zero blocks are written because swapon refuses a file with holes.
    ASSERT_EQ(Exec({"dd", "if=/dev/zero", "of=" + swap, "bs=1M", "count=4", "status=none"}), 0);
    ::chmod(swap.c_str(), 0600);
    ASSERT_EQ(Exec({"mkswap", "-q", swap}), 0);
    if (Exec({"swapon", swap}) != 0)
        GTEST_SKIP() << "swapon not allowed here";
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}});
    BOOL ok = Backup(1, sel);
    // Swap has to be active during the backup and is switched off right after it, before any
    // check.
    Exec({"swapoff", swap});
    std::string listing;
    Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B0.zir"}, &listing);
    EXPECT_TRUE(ok);
    EXPECT_NE(listing.find("C:\\data\\plain.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("swap file"), std::string::npos) << listing;
}

}  // namespace
