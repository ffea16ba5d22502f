// The backup walk stops at other file systems mounted inside the tree and never enters proc.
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
    if (::mount("zovtest", (data + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs";
    WriteFile(data + "/tmpfs/inside.txt", "other drive");
    bool proc = ::mount("proc", (data + "/proc").c_str(), "proc", 0, nullptr) == 0;
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\")}, {}});
    BOOL ok = Backup(1, sel);
    std::string listing;
    Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B0.zir"}, &listing);
    ::umount((data + "/tmpfs").c_str());
    if (proc)
        ::umount((data + "/proc").c_str());
    EXPECT_TRUE(ok);
    EXPECT_NE(listing.find("C:\\data\\plain.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("inside.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("C:\\data\\tmpfs"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("C:\\data\\proc"), std::string::npos) << listing;
}

}  // namespace
