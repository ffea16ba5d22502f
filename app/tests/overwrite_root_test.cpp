// An overwrite chosen on the archive page whose old volumes cannot be removed when the job starts
// (their folder is a read-only bind mount): the user is told which files remain, the job must not
// start, and nothing is lost.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chain_set.h"
#include "platform/win32/text.h"
#include "scripted_prompter.h"
#include "test_util.h"
#include "zovpub/startup_testing.h"
#include "zovwin/archsel.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovtest;

TEST(PendingOverwrite, UndeletableVolumesKeepTheJobFromStarting) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the bind mount";
    TempDir dir;
    const std::string arc = dir.path + "/c/arc";
    fs::create_directories(arc);
    WriteChainSet(arc, "img");
    std::ofstream(dir.path + "/drives") << "C: " << dir.path << "/c\n";
    setenv("ZOV_DRIVE_TABLE", (dir.path + "/drives").c_str(), 1);
    ASSERT_EQ(mount(arc.c_str(), arc.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, arc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    RecordingPrompter ui;
    PendingOverwrite& p = ZovWinPendingOverwrite();
    p = {true, u"C:\\arc\\", u"img"};
    const BOOL ran = ZovRunPendingOverwrite(ui);
    umount2(arc.c_str(), MNT_DETACH);
    unsetenv("ZOV_DRIVE_TABLE");
    EXPECT_FALSE(ran);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].rfind(u"Cannot delete following file(s):\nC:\\arc\\img", 0), 0u);
    EXPECT_TRUE(p.active);
    EXPECT_TRUE(fs::exists(arc + "/img1.zir"));
    p.Clear();
}
