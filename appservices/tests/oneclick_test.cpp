// The one-click backup folder over drive letters that name the test's own folders: its settings file,
// creation with the other drives' folders moved aside, the move to another drive with every file
// compared, and the drive finders.
#include "recovery_testing.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

// Runs the one-click functions against a sandbox in which the letters C to F stand for plain
// folders, so every result can be read back from disk. The fixture fills a drive's folder with
// numbered images, takes its files as a map of name to contents, and lists folders renamed with a
// time stamp; the move tests compare such maps from before and after a call. Asking for the system
// drive changes what later calls answer, so the order of calls inside a test matters.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::GetLastError;
using platform::win32::ToUtf8;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = "Tandrel 1-Click Backup Folder";

class OneClick : public ::testing::Test {
protected:
    void SetUp() override {
        box.SetDrives(
            {{'C', box.File("c")}, {'D', box.File("d")}, {'E', box.File("e")}, {'F', box.File("f")}});
        // Puts the system folder on C, which is why the tests expect C as the system drive.
        box.Set("ZOV_SYSTEM_DIR", box.File("c/Windows/System32"));
    }
    // Takes an upper-case letter: 'D' - 'A' + 'a' gives 'd', the name of that drive's folder in
    // the sandbox.
    std::string Dir(char drive) const {
        return box.File(std::string(1, char(drive - 'A' + 'a')) + "/" + kFolder);
    }
    // Numbers start at 1 and each image has its own fill letter ('b' for image 1, 'c' for image
    // 2), so images swapped by a move would show up in the comparison.
    void Images(char drive, int count, size_t size = 300000) {
        for (int i = 1; i <= count; ++i)
            WriteAll(Dir(drive) + "/zvbackup" + std::to_string(i) + ".zir", std::string(size, char('a' + i)));
    }
    // Names and contents of the folder's files.
    std::map<std::string, std::string> Files(char drive) const {
        std::map<std::string, std::string> out;
        // A missing folder gives an empty map, the same as an empty folder, so tests that care
        // about the difference also check that the folder exists.
        if (fs::is_directory(Dir(drive)))
            for (const auto& e : fs::directory_iterator(Dir(drive)))
                out[e.path().filename()] = ReadAll(e.path());
        return out;
    }
    // Folders moved aside on a drive.
    std::vector<std::string> Aside(char drive) const {
        std::vector<std::string> out;
        // The whole name has to match, so the live folder without a stamp is not counted.
        static const std::regex stamp(kFolder + " [0-9]{8}-[0-9]{9}");
        for (const auto& e : fs::directory_iterator(box.File(std::string(1, char(drive - 'A' + 'a')))))
            if (std::regex_match(e.path().filename().string(), stamp))
                out.push_back(e.path());
        return out;
    }
    Sandbox box;
};

TEST_F(OneClick, FindBackupDriveExcludesTheSystemDriveOnlyOnceRemembered) {
    Images('C', 1);
    fs::create_directories(Dir('E'));
    Images('F', 1);
    // C still qualifies here because no system drive has been remembered yet. The call to
    // ZovGetSysDrive must stay after this line, since from then on C is left out.
    EXPECT_EQ(ZovFindBackupDrive(), u'C');
    EXPECT_EQ(ZovGetSysDrive(), u'C');
    EXPECT_EQ(ZovFindBackupDrive(), u'F') << "images win over an empty folder";
    fs::remove_all(Dir('F'));
    EXPECT_EQ(ZovFindBackupDrive(), u'E');
    fs::remove_all(Dir('E'));
    // C still holds its image, yet as the remembered system drive it is no answer.
    EXPECT_EQ(ZovFindBackupDrive(), 0);
}

TEST_F(OneClick, LocksAndExpiryRoundTripInSnapCfg) {
    fs::create_directories(Dir('D'));
    EXPECT_TRUE(ZovLockSnap(u'D', 3, TRUE));
    EXPECT_TRUE(ZovLockSnap(u'd', 12, TRUE));
    EXPECT_TRUE(ZovIsLockedSnap(u'D', 3));
    EXPECT_TRUE(ZovIsLockedSnap(u'D', 12));
    EXPECT_FALSE(ZovIsLockedSnap(u'D', 4));
    EXPECT_TRUE(ZovLockSnap(u'D', 3, FALSE));
    EXPECT_FALSE(ZovIsLockedSnap(u'D', 3));
    std::string cfg = ReadAll(Dir('D') + "/SnapCfg.ini");
    // This is a plain substring search, so no other number locked here may end in 3.
    EXPECT_EQ(cfg.find("3="), std::string::npos) << "unlocking deletes the key";
    EXPECT_NE(cfg.find("12=1"), std::string::npos);

    UINT days = 0;
    EXPECT_FALSE(ZovGetSnapExpire(u'D', days));
    // With no setting stored the result is FALSE, but the days are still filled in with the
    // default of 7.
    EXPECT_EQ(days, 7u);
    EXPECT_TRUE(ZovSetSnapExpire(u'D', 30, TRUE));
    EXPECT_TRUE(ZovGetSnapExpire(u'D', days));
    EXPECT_EQ(days, 30u);
    // 30 was accepted above, while 0, 31 and a text are not valid days. The result stays TRUE and
    // only the number falls back to 7.
    for (const char* value : {"0", "31", "abc"}) {
        std::string text = ReadAll(Dir('D') + "/SnapCfg.ini");
        text = std::regex_replace(text, std::regex("Expire=[^\r\n]*"), std::string("Expire=") + value);
        WriteAll(Dir('D') + "/SnapCfg.ini", text);
        EXPECT_TRUE(ZovGetSnapExpire(u'D', days));
        EXPECT_EQ(days, 7u) << value;
    }
}

TEST_F(OneClick, CreateMovesTheOtherDrivesFoldersAside) {
    Images('C', 1);
    Images('E', 2);
    ASSERT_TRUE(ZovCreateBakDir(u'D'));
    EXPECT_TRUE(fs::is_directory(Dir('D')));
    EXPECT_TRUE(fs::is_empty(Dir('D')));
    EXPECT_FALSE(fs::exists(Dir('C')));
    EXPECT_FALSE(fs::exists(Dir('E')));
    ASSERT_EQ(Aside('C').size(), 1u);
    ASSERT_EQ(Aside('E').size(), 1u);
    EXPECT_TRUE(fs::exists(Aside('E')[0] + "/zvbackup2.zir"));
    EXPECT_TRUE(ZovRenameBakDir(u'F')) << "no folder: nothing to do";
}

TEST_F(OneClick, MoveKeepsEveryFile) {
    Images('D', 3);
    // Locking creates SnapCfg.ini, so the map taken next also holds the settings file and the move
    // has to carry it along.
    ZovLockSnap(u'D', 2, TRUE);
    auto before = Files('D');
    // Images already at the target are not the move's: they are moved aside, never deleted.
    Images('E', 1, 100);
    // Three images of 300000 bytes; SnapCfg.ini is not counted.
    EXPECT_EQ(ZovGetBakFilesSize(u'D'), 900000u);
    RecordingNotify n;
    ASSERT_TRUE(ZovChangeBakLocation(&n, u'D', u'E'));
    EXPECT_TRUE(n.messages.empty());
    EXPECT_EQ(Files('E'), before);
    EXPECT_FALSE(fs::exists(Dir('D')));
    EXPECT_TRUE(ZovIsLockedSnap(u'E', 2));
    ASSERT_EQ(Aside('E').size(), 1u);
    EXPECT_EQ(fs::file_size(Aside('E')[0] + "/zvbackup1.zir"), 100u);
    EXPECT_EQ(n.lastPercent, 100u);

    // A source folder with other files keeps them under a time-stamped name.
    WriteAll(Dir('E') + "/notes.txt", "mine");
    RecordingNotify m;
    ASSERT_TRUE(ZovChangeBakLocation(&m, u'E', u'F'));
    // Equal to the first map, so notes.txt was not taken along to F.
    EXPECT_EQ(Files('F'), before);
    EXPECT_FALSE(fs::exists(Dir('E')));
    // One is the 100-byte image's folder from the first move, the other is the source folder with
    // notes.txt from this one.
    EXPECT_EQ(Aside('E').size(), 2u);
}

TEST_F(OneClick, MoveRefusalsAndFailuresKeepTheSource) {
    Images('D', 2);
    ZovSetSnapExpire(u'D', 10, FALSE);
    auto before = Files('D');
    RecordingNotify same;
    // The letters differ only in case, so this is a move to the same drive: it succeeds and
    // changes nothing.
    EXPECT_TRUE(ZovChangeBakLocation(&same, u'd', u'D'));
    EXPECT_EQ(Files('D'), before);

    ASSERT_EQ(ZovGetSysDrive(), u'C');
    for (WCHAR sys : {u'C', u'c'}) {
        RecordingNotify n;
        EXPECT_FALSE(ZovChangeBakLocation(&n, u'D', sys));
        ASSERT_EQ(n.messages.size(), 1u);
        EXPECT_EQ(ToUtf8(n.messages[0].second),
                  "The drive which stores the backup files can not be the same as the system drive C:.");
        EXPECT_EQ(Files('D'), before);
        EXPECT_FALSE(fs::exists(Dir('C')));
    }

    // Cancelled during the second image: no message, the partial target goes, the source stays.
    RecordingNotify cancel;
    // RecordingNotify cancels once statusLines exceeds this value: at 1 the copy goes on, at the
    // second status line it stops.
    cancel.cancelAfter = 1;
    EXPECT_FALSE(ZovChangeBakLocation(&cancel, u'D', u'E'));
    EXPECT_TRUE(cancel.messages.empty());
    EXPECT_EQ(Files('D'), before);
    EXPECT_FALSE(fs::exists(Dir('E')));

    // Nothing to move: the folder with only its settings is removed.
    fs::remove_all(Dir('F'));
    // Deletes the images and leaves SnapCfg.ini as the only file.
    for (const auto& [name, data] : before)
        if (name != "SnapCfg.ini")
            fs::remove(Dir('D') + "/" + name);
    RecordingNotify empty;
    EXPECT_TRUE(ZovChangeBakLocation(&empty, u'D', u'F'));
    EXPECT_FALSE(fs::exists(Dir('D')));
    EXPECT_FALSE(fs::exists(Dir('F') + "/SnapCfg.ini"));
}

TEST_F(OneClick, SizesAndFinders) {
    Images('D', 2, 1000);
    WriteAll(Dir('D') + "/other.zir", "x");
    // Two images of 1000 bytes; other.zir does not have the image name and adds nothing.
    EXPECT_EQ(ZovGetBakFilesSize(u'D'), 2000u);
    EXPECT_EQ(ZovGetBakFilesSize(u'1'), 0u);
    EXPECT_GT(ZovGetBakMinFreeSize(u'D'), 0u);
    EXPECT_EQ(ZovGetBakMinFreeSize(u'Q'), 0u);

    fs::create_directories(box.File("d/windows/system32"));
    fs::create_directories(box.File("e/WINNT/System32"));
    WriteAll(box.File("e/WINNT/System32/mszvsdmf.srg"), "");
    EXPECT_TRUE(ZovHasWinSysDir(u'D'));
    EXPECT_TRUE(ZovHasWinSysDir(u'E'));
    EXPECT_FALSE(ZovHasWinSysDir(u'F'));
    // D comes earlier in the alphabet and has a system folder too, so only the marker file, empty
    // as it is, can make E the answer.
    EXPECT_EQ(ZovFindSysDrive(), u'E') << "the console's marker comes first";
    fs::remove(box.File("e/WINNT/System32/mszvsdmf.srg"));
    EXPECT_EQ(ZovFindSysDrive(), u'D') << "then windows\\system32, then winnt\\system32";

    EXPECT_EQ(ZovFindWinpeDrive(), 0);
    WriteAll(box.File("f/ZVGRLDR"), "loader");
    EXPECT_EQ(ZovFindWinpeDrive(), u'F');
}

}  // namespace
