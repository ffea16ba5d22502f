// The recovery console installed for real (root only): NTFS partitions of disk image files mounted
// through loop devices and ntfs-3g serve as the drives, a FAT32 partition sits beside them on the
// system disk. The loader's sectors are compared byte for byte, the disks' first sectors by sha256
// before the installation and after the removal, the tables by sfdisk and the file systems by their
// own checkers.
#include "console_sources.h"
#include "recovery_testing.h"
#include "zovpub2/bootmenu.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::ToUtf8;
namespace fs = std::filesystem;

namespace {

uint32_t NtfsAttributes(const std::string& path) {
    uint8_t be[4] = {};
    if (getxattr(path.c_str(), "system.ntfs_attrib_be", be, 4) != 4)
        return 0xFFFFFFFF;
    return uint32_t(be[0]) << 24 | uint32_t(be[1]) << 16 | uint32_t(be[2]) << 8 | be[3];
}

class ConsoleInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tf::IsRoot())
            GTEST_SKIP() << "needs root for loop devices and mounts";
        sources = MakeConsoleSources(box.File("src"));
    }
    // Disk 0, the system disk: FAT32 (p1) and the active NTFS system partition (p2) mounted as E:.
    // Disk 1: one NTFS partition mounted as D:, the console's drive.
    void TwoDisks(bool systemGpt = false) {
        sys = box.File("disk0.img");
        con = box.File("disk1.img");
        std::string error;
        ASSERT_TRUE(tf::MakeDisk(sys, 262144, systemGpt,
                                 {tf::Part(2048, 90000, systemGpt ? "0700" : "c", false, tf::Fs::Fat32),
                                  tf::Part(94208, 160000, systemGpt ? "0700" : "7", false, tf::Fs::Ntfs)},
                                 error))
            << error;
        ASSERT_TRUE(
            tf::MakeDisk(con, 262144, false, {tf::Part(2048, 250000, "7", false, tf::Fs::Ntfs)}, error))
            << error;
        if (!systemGpt)
            WriteBytes(sys, 462, "\x80");
        box.SetDisks({sys, con});
        box.SetDrives({{'D', box.File("d")}, {'E', box.File("e")}});
        box.Set("ZOV_SYSTEM_DIR", box.File("e/Windows/System32"));
        sysPart = std::make_unique<MountedPart>(sys, 94208, 160000, box.File("e"));
        conPart = std::make_unique<MountedPart>(con, 2048, 250000, box.File("d"));
        ASSERT_TRUE(sysPart->ok() && conPart->ok());
        fs::create_directories(box.File("e/Windows/System32"));
        ASSERT_EQ(ZovGetSysDrive(), u'E');
        sysHead = ReadBytes(sys, 0, 9216);
        sysSum = Sha256(sys, 9216, box.File("sum"));
        conSum = Sha256(con, 1 << 20, box.File("sum"));
    }
    void TearDown() override {
        conPart.reset();
        sysPart.reset();
    }
    std::string D(const std::string& rel) const { return box.File("d/" + rel); }
    void ExpectConsoleOnD() {
        for (const auto& item : ConsoleItems())
            EXPECT_TRUE(ReadAll(D(item.target)) == ReadAll(sources.Path(item.source))) << item.target;
        EXPECT_TRUE(ReadAll(D("zvgrldr")) == ReadAll(sources.Path("zvgrldr")));
        EXPECT_TRUE(fs::exists(D("grubfiles/grub_back.xpm.gz")));
        EXPECT_TRUE(fs::exists(D("Sources/ZovRecoveryConsole/Lang/lang.fr-fr.xml")));
        EXPECT_FALSE(fs::exists(D("Sources/ZovRecoveryConsole/Lang/readme.txt")));
    }
    void ExpectNoConsoleOnD() {
        for (const char* f : {"Sources", "BOOT", "grubfiles", "menu.lst", "zvgrldr", "ZVNTLDR"})
            EXPECT_FALSE(fs::exists(D(f))) << f;
    }
    Sandbox box;
    ConsoleSources sources;
    std::string sys, con, sysHead, sysSum, conSum;
    std::unique_ptr<MountedPart> sysPart, conPart;
};

TEST_F(ConsoleInstall, InstallVerifyAndRemoveRestoreTheDisksExactly) {
    TwoDisks();
    uint32_t rootAttributes = NtfsAttributes(D(""));
    // A folder of the user's that the console shares keeps its attributes and its files.
    WriteAll(D("BOOT/user.txt"), "mine");
    uint32_t userFolder = NtfsAttributes(D("BOOT"));
    RecordingNotify n;
    ASSERT_TRUE(ZovInstallWinpe(&n, u'D', 0)) << (n.messages.empty() ? "" : ToUtf8(n.messages[0].second));
    EXPECT_TRUE(n.messages.empty());
    EXPECT_EQ(n.lastPercent, 100u);
    ExpectConsoleOnD();
    // The menu boots the system disk's active partition (its second entry).
    EXPECT_EQ(ReadAll(D("menu.lst")), InstallMenuText(1));
    std::string want = std::string(reinterpret_cast<const char*>(PrepareGrldrMbr().data()), 9216);
    want.replace(512, 512, sysHead.substr(0, 512));
    want.replace(440, 72, sysHead.substr(440, 72));
    EXPECT_TRUE(ReadBytes(sys, 0, 9216) == want) << "the loader went on the system disk";
    EXPECT_TRUE(ReadAll(D("grubfiles/grubmbr.bak")) == sysHead);
    EXPECT_EQ(Sha256(con, 1 << 20, box.File("sum")), conSum) << "the console's disk keeps its sectors";
    EXPECT_TRUE(fs::exists(box.File("e/Windows/System32/mszvsdmf.srg")));
    EXPECT_TRUE(SfdiskVerify(sys));
    EXPECT_EQ(ZovFindWinpeDrive(), u'D');
    EXPECT_FALSE(ZovIsNeedFixWinpe(u'D'));
    // NTFS's own attributes: read-only, hidden and system on the copies and the folders made, the
    // drive's root untouched, and no stream left behind by a stand-in.
    EXPECT_EQ(NtfsAttributes(D("Sources/ZovRecoveryConsole/zovwin.exe")) & 7, 7u);
    EXPECT_EQ(NtfsAttributes(D("menu.lst")) & 7, 7u);
    EXPECT_EQ(NtfsAttributes(D("grubfiles/grubmbr.bak")) & 7, 7u);
    EXPECT_EQ(NtfsAttributes(D("Sources/ZovRecoveryConsole")) & 6, 6u);
    EXPECT_EQ(NtfsAttributes(D("")), rootAttributes);
    EXPECT_EQ(NtfsAttributes(D("BOOT")), userFolder);
    char names[256];
    EXPECT_EQ(listxattr(D("zvgrldr").c_str(), names, sizeof names), 0);
    EXPECT_TRUE(ZovIsNeedFixWinpe(u'E'));

    RecordingNotify v;
    EXPECT_TRUE(ZovVerifyFiles(&v, u'D', TRUE, {}));
    std::string copy = D("Sources/ZovRecoveryConsole/zovbak.dll");
    std::string data = ReadAll(copy);
    data[7] ^= 0x40;
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    WriteAll(copy, data);
    RecordingNotify bad;
    EXPECT_FALSE(ZovVerifyFiles(&bad, u'D', TRUE, {}));
    ASSERT_EQ(bad.messages.size(), 1u);
    EXPECT_EQ(ToUtf8(bad.messages[0].second), "File " + copy + " crc is incorrect.");

    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    EXPECT_EQ(ZovRemoveWinpeFiles(u'D'), u"");
    EXPECT_EQ(ReadAll(D("BOOT/user.txt")), "mine");
    fs::remove_all(D("BOOT"));
    ExpectNoConsoleOnD();
    EXPECT_FALSE(fs::exists(box.File("e/Windows/System32/mszvsdmf.srg")));
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
    EXPECT_EQ(Sha256(con, 1 << 20, box.File("sum")), conSum);
    conPart->Unmount();
    sysPart->Unmount();
    for (const std::string& image : {sys, con}) EXPECT_TRUE(SfdiskVerify(image)) << image;
    std::string p1 = box.File("p1.img"), p2 = box.File("p2.img"), q1 = box.File("q1.img");
    ASSERT_TRUE(tf::Extract(sys, 2048, 90000, p1) && tf::Extract(sys, 94208, 160000, p2) &&
                tf::Extract(con, 2048, 250000, q1));
    EXPECT_TRUE(tf::CheckFs(p1, tf::Fs::Fat32));
    EXPECT_TRUE(tf::CheckFs(p2, tf::Fs::Ntfs));
    EXPECT_TRUE(tf::CheckFs(q1, tf::Fs::Ntfs));
}

TEST_F(ConsoleInstall, AGptSystemDiskIsRefusedBeforeAnythingIsWritten) {
    TwoDisks(true);
    RecordingNotify n;
    EXPECT_FALSE(ZovInstallWinpe(&n, u'D', 0));
    ASSERT_EQ(n.messages.size(), 1u);
    EXPECT_EQ(ToUtf8(n.messages[0].second), "The disk0 isn't with a DOS type partition table!");
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
    EXPECT_EQ(Sha256(con, 1 << 20, box.File("sum")), conSum);
    ExpectNoConsoleOnD();
}

TEST_F(ConsoleInstall, ASystemDriveOnNoDiskOfTheTableIsRefused) {
    TwoDisks();
    // C: lies on a disk the table does not list: the loader has no disk it may write.
    box.SetDrives({{'C', box.File("c")}, {'D', box.File("d")}, {'E', box.File("e")}});
    box.Set("ZOV_SYSTEM_DIR", box.File("c/Windows/System32"));
    RecordingNotify n;
    EXPECT_FALSE(ZovInstallWinpe(&n, u'D', 0));
    ASSERT_EQ(n.messages.size(), 1u);
    EXPECT_EQ(ToUtf8(n.messages[0].second).substr(0, 35), "Cannot find system disk, drive=C.\r\n");
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
    EXPECT_EQ(Sha256(con, 1 << 20, box.File("sum")), conSum);
    ExpectNoConsoleOnD();
}

TEST_F(ConsoleInstall, CancelInTheTablesUndoesAndAmongTheLanguageFilesSucceeds) {
    TwoDisks();
    RecordingNotify n;
    n.cancelAfter = 5;
    EXPECT_FALSE(ZovInstallWinpe(&n, u'D', 0));
    EXPECT_TRUE(n.messages.empty()) << "a cancel brings no message";
    ExpectNoConsoleOnD();
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);

    // 24 console and 2 boot-menu files, then the language files.
    RecordingNotify l;
    l.cancelAfter = 26;
    EXPECT_TRUE(ZovInstallWinpe(&l, u'D', 0));
    EXPECT_TRUE(l.messages.empty());
    EXPECT_FALSE(fs::exists(D("Sources/ZovRecoveryConsole/Lang/lang.de-de.xml")));
    EXPECT_TRUE(ZovIsGrubMbrInstall(0));
    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    ZovRemoveWinpeFiles(u'D');
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
}

TEST_F(ConsoleInstall, RecoveryOnlyModeWritesTheDrivesOwnDisk) {
    TwoDisks();
    std::string conHead = ReadBytes(con, 0, 9216);
    RecordingNotify n;
    ASSERT_TRUE(ZovInstallWinpe(&n, u'D', 1));
    EXPECT_EQ(ReadAll(D("menu.lst")), RecoveryMenuText());
    EXPECT_TRUE(ZovIsGrubMbrInstall(1));
    EXPECT_FALSE(ZovIsGrubMbrInstall(0));
    EXPECT_FALSE(fs::exists(box.File("e/Windows/System32/mszvsdmf.srg")));
    ASSERT_TRUE(ZovUninstallGrubMbr(1, u'D'));
    EXPECT_TRUE(ReadBytes(con, 0, 9216) == conHead);
    EXPECT_EQ(ZovRemoveWinpeFiles(u'D'), u"");
}

TEST_F(ConsoleInstall, AMovedConsoleKeepsTheOnlyCopyOfTheReplacedSectors) {
    TwoDisks();
    RecordingNotify n;
    ASSERT_TRUE(ZovInstallWinpe(&n, u'D', 0));
    // Installed again on E: the loader is on disk 0 already, so D's backup is the one copy.
    RecordingNotify again;
    ASSERT_TRUE(ZovInstallWinpe(&again, u'E', 0));
    EXPECT_TRUE(ReadAll(box.File("e/grubfiles/grubmbr.bak")) == sysHead);
    // Sweeping D keeps its backup while the loader is on the disk.
    EXPECT_EQ(ZovRemoveWinpeFiles(u'D'), u"grubmbr.bak\r\n");
    EXPECT_TRUE(ReadAll(D("grubfiles/grubmbr.bak")) == sysHead);
    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'E'));
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
    EXPECT_EQ(ZovRemoveWinpeFiles(u'E'), u"");
    EXPECT_EQ(ZovRemoveWinpeFiles(u'D'), u"");
    ExpectNoConsoleOnD();
}

TEST_F(ConsoleInstall, SectorsOfAnotherSizeAreRefused) {
    std::string image = box.File("big.img"), error;
    ASSERT_TRUE(tf::MakeDisk(image, 262144, false, {tf::Part(2048, 100000, "7")}, error)) << error;
    tf::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    box.SetDisks({loop.device()});
    box.SetDrives({{'D', box.File("d")}});
    std::string sum = Sha256(image, 1 << 20, box.File("sum"));
    EXPECT_FALSE(InstallGrubMbr(0, box.File("d/grubmbr.bak")));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(Sha256(image, 1 << 20, box.File("sum")), sum);
    EXPECT_FALSE(fs::exists(box.File("d/grubmbr.bak")));
}

}  // namespace
