// The one-click folder's move to a drive without room (root only, for a small file system of its
// own): refused before anything moves.
#include "recovery_testing.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>

// Drive E is a 1 MB tmpfs and D holds two images that together exceed it. The move from D to E
// must fail, with the error, the single message and both folders then checked.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::GetLastError;
using platform::win32::ToUtf8;
namespace fs = std::filesystem;

TEST(OneClickRoot, AMoveToADriveWithoutRoomMovesNothing) {
    if (!tf::IsRoot())
        GTEST_SKIP() << "needs root to mount a small file system";
    Sandbox box;
    box.SetDrives({{'D', box.File("d")}, {'E', box.File("e")}});
    ASSERT_EQ(mount("tmpfs", box.File("e").c_str(), "tmpfs", 0, "size=1m"), 0);
    struct Unmount {
        // Being declared after the sandbox, this is destroyed first, so the unmount comes before
        // the sandbox is torn down, also when an ASSERT returns early.
        std::string folder;
        ~Unmount() { umount(folder.c_str()); }
    } unmount{box.File("e")};
    const std::string folder = "/Tandrel 1-Click Backup Folder/";
    WriteAll(box.File("d") + folder + "zvbackup1.zir", std::string(700000, 'a'));
    // Either image alone fits in 1048576 bytes, but both need 1400000, so a check of one file at a
    // time would let the first through.
    WriteAll(box.File("d") + folder + "zvbackup2.zir", std::string(700000, 'b'));
    WriteAll(box.File("e") + folder + "zvbackup1.zir", "older set");
    RecordingNotify n;
    EXPECT_FALSE(ZovChangeBakLocation(&n, u'D', u'E'));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    ASSERT_EQ(n.messages.size(), 1u);
    EXPECT_EQ(n.messages[0].first, 256u);
    EXPECT_NE(ToUtf8(n.messages[0].second).find("Failed to copy"), std::string::npos);
    EXPECT_EQ(fs::file_size(box.File("d") + folder + "zvbackup2.zir"), 700000u);
    EXPECT_EQ(ReadAll(box.File("e") + folder + "zvbackup1.zir"), "older set");
    // A single entry means the older folder was not moved aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.File("e")), fs::directory_iterator()), 1);
}
