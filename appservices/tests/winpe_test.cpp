// The recovery console's files without a disk: source sizes and the missing list, the CRC check of
// copied files against an outside CRC, the ISO path list read back by the real ISO builder, removal
// only on a drive that carries the console, and the one-operation-at-a-time lock.
#include "console_sources.h"
#include "recovery_testing.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

// Uses plain folders as drives D and E and generated source files, so no disk or mount is needed.
// The tests either call the operations on the sources alone or lay out a finished console on D and
// then verify, damage or remove it. A RecordingNotify collects the messages, status texts and
// percentage of an operation, and the checks compare these with the return values and with what is
// left in the folders. The last test starts further operations from inside a notification.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::ToUtf8;
namespace fs = std::filesystem;

namespace {

class ConsoleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        sources = MakeConsoleSources(box.File("src"));
        box.SetDrives({{'D', box.File("d")}, {'E', box.File("e")}});
        // The system folder is on D, which is why removing the console from D is also expected to
        // delete mszvsdmf.srg there.
        box.Set("ZOV_SYSTEM_DIR", box.File("d/Windows/System32"));
    }
    std::string D(const std::string& rel) const { return box.File("d/" + rel); }
    Sandbox box;
    ConsoleSources sources;
};

TEST_F(ConsoleFiles, InvalidDriveLettersDoNothing) {
    RecordingNotify n;
    for (WCHAR c : {WCHAR(u'1'), WCHAR(0)}) {
        EXPECT_FALSE(ZovInstallWinpe(&n, c, 0));
        EXPECT_FALSE(ZovVerifyFiles(&n, c, TRUE, {}));
        EXPECT_EQ(ZovRemoveWinpeFiles(c), u"Invalid drive letter.");
        EXPECT_TRUE(ZovIsNeedFixWinpe(c));
    }
    EXPECT_FALSE(ZovInstallWinpe(nullptr, u'D', 0));
    EXPECT_TRUE(n.messages.empty());
}

TEST_F(ConsoleFiles, SizesCountSourcesAndListWhatIsMissing) {
    WString missing = u"stale";
    uint64_t plain = ZovWpeFilesExist(missing, 0, 0);
    EXPECT_TRUE(missing.empty()) << ToUtf8(missing);
    EXPECT_EQ(plain, sources.consoleBytes + sources.langBytes);
    // With 3 the files behind cdBootBytes and grubBytes are added to the sum; with 0 only console
    // and language files count.
    EXPECT_EQ(ZovWpeFilesExist(missing, 3, 0), plain + sources.cdBootBytes + sources.grubBytes);
    // Each file rounded up to whole 4096-byte units.
    EXPECT_EQ(ZovWpeFilesExist(missing, 0, 4096), sources.consoleUnits4k);
    EXPECT_EQ(
        ToUtf8(
            CZovCfg(FromUtf8(ZovProgramFolder() + "Settings.ini")).GetStringValue(u"Settings", u"Console")),
        "ZovDesktop.exe");
    fs::remove(sources.Path("cdfiles/BOOT/bzv"));
    ZovWpeFilesExist(missing, 0, 0);
    EXPECT_EQ(ToUtf8(missing), sources.Path("cdfiles/BOOT") + "/bzv\r\n");

    // The installation reports the list before it touches the drive.
    RecordingNotify n;
    EXPECT_FALSE(ZovInstallWinpe(&n, u'D', 0));
    ASSERT_EQ(n.messages.size(), 1u);
    EXPECT_EQ(n.messages[0].first, 0u);
    EXPECT_NE(ToUtf8(n.messages[0].second).find("The following file is missing:\n"), std::string::npos);
    EXPECT_NE(ToUtf8(n.messages[0].second).find("bzv"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(box.File("d")));
}

TEST_F(ConsoleFiles, VerifyFindsACorruptedCopy) {
    LayOutConsole(sources, box.File("d"));
    std::string extra = box.File("extra.bin");
    WriteAll(extra, std::string(200000, 'x'));
    WriteAll(D("extra.bin"), std::string(200000, 'x'));
    // A bare name is a file of the current folder, compared with the root's file of that name.
    WriteAll(box.File("bare.txt"), "bare");
    WriteAll(D("bare.txt"), "bare");
    // The current folder belongs to the whole process, so it is saved here and put back once the
    // bare name has been used.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(box.dir().path().c_str()), 0);
    RecordingNotify n;
    std::vector<WString> listed = {FromUtf8(extra), u"bare.txt"};
    EXPECT_TRUE(ZovVerifyFiles(&n, u'D', TRUE, listed));
    EXPECT_TRUE(n.messages.empty());
    EXPECT_EQ(n.lastPercent, 100u);

    std::string copy = D("Sources/ZovRecoveryConsole/zovwin.exe");
    std::string data = ReadAll(copy);
    // One flipped bit keeps the length, so only the CRC can give the copy away.
    data[data.size() / 2] ^= 1;
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    WriteAll(copy, data);
    RecordingNotify bad;
    EXPECT_FALSE(ZovVerifyFiles(&bad, u'D', TRUE, listed));
    ASSERT_EQ(bad.messages.size(), 1u);
    EXPECT_EQ(ToUtf8(bad.messages[0].second), "File " + copy + " crc is incorrect.");
    // The verification stops at the first bad file: the later ones were not read.
    EXPECT_EQ(ToUtf8(bad.status.back()), copy);

    RecordingNotify missing;
    // With FALSE the console's own files are left out: the damaged zovwin.exe is still on D, yet
    // the single message is about the listed path.
    EXPECT_FALSE(ZovVerifyFiles(&missing, u'D', FALSE, {u"/no/such/file"}));
    ASSERT_EQ(missing.messages.size(), 1u);
    EXPECT_EQ(missing.messages[0].second, u"File /no/such/file not found.");
    ASSERT_EQ(chdir(cwd), 0);

    // The CRC used is zlib's, as an outside tool computes it.
    std::string out;
    tf::Run(
        {"python3", "-c", "import sys,zlib;print('%08x'%zlib.crc32(open(sys.argv[1],'rb').read()))", extra},
        &out);
    EXPECT_EQ(out.substr(0, 8), CrcHex(extra));
}

TEST_F(ConsoleFiles, IsoListIsReadByTheIsoBuilder) {
    // A '=' in a source path is escaped so that the builder does not split there.
    sources = MakeConsoleSources(box.File("con=sole"));
    WString path;
    // An entry is target=source. The backslash in the target shows that separators are converted,
    // as the list must contain docs/readme.txt.
    std::vector<WString> extra = {FromUtf8("docs\\readme.txt=" + box.File("readme.txt"))};
    WriteAll(box.File("readme.txt"), "read me");
    ASSERT_TRUE(ZovCreateIsoList(path, TRUE, &extra));
    std::string list = ToUtf8(path);
    struct stat st {};
    // lstat does not follow a symbolic link, so the path itself has to be a regular file.
    ASSERT_EQ(lstat(list.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private file, not a shared fixed name";
    std::string text = ReadAll(list);
    std::string escaped = box.File("con\\=sole");
    std::string unescaped = text;
    // Drops the backslash of each escaped '=', so con\=sole becomes con=sole and any backslash
    // left over would be a separator that was not converted.
    for (size_t at; (at = unescaped.find("\\=")) != std::string::npos;) unescaped.erase(at, 1);
    EXPECT_EQ(unescaped.find('\\'), std::string::npos) << "separators are slashes";
    EXPECT_EQ(text.substr(0, text.find('\n')), "BOOT/BOOTFIX.BIN=" + escaped + "/cdfiles/BOOT/BOOTFIX.BIN");
    // The installed name differs from the source name here, zovmount.sys from zovmount.wpe, so
    // both sides are compared. The newlines at both ends pin the match to a whole line.
    EXPECT_NE(text.find("\nSources/ZovRecoveryConsole/zovmount.sys=" + escaped + "/zovmount.wpe\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nSources/ZovRecoveryConsole/Lang/lang.de-de.xml="), std::string::npos);
    EXPECT_NE(text.find("\ndocs/readme.txt=" + box.File("readme.txt") + "\n"), std::string::npos);
    std::string iso = box.File("console.iso"), out;
    // With -graft-points genisoimage splits each line at the unescaped '=', and -R keeps the long
    // mixed-case names that isoinfo -R reads back below.
    ASSERT_EQ(tf::Run({"genisoimage", "-quiet", "-R", "-graft-points", "-path-list", list, "-o", iso}, &out),
              0)
        << out;
    ASSERT_EQ(tf::Run({"isoinfo", "-R", "-f", "-i", iso}, &out, false), 0);
    for (const char* f :
         {"/BOOT/ETFSBOOT.COM", "/ZVNTLDR", "/Sources/boot.wim", "/Sources/ZovRecoveryConsole/zovwin.exe",
          "/Sources/ZovRecoveryConsole/Lang/lang.fr-fr.xml", "/docs/readme.txt"})
        EXPECT_NE(out.find(std::string(f) + "\n"), std::string::npos) << f << "\n" << out;
    fs::remove(list);
}

TEST_F(ConsoleFiles, RemovalTouchesOnlyADriveThatCarriesTheConsole) {
    // E: a system of its own with the same generic names.
    for (const char* f : {"BOOT/boot.sdi", "Sources/boot.wim", "menu.lst"})
        WriteAll(box.File(std::string("e/") + f), f);
    EXPECT_EQ(ZovRemoveWinpeFiles(u'E'), u"");
    for (const char* f : {"BOOT/boot.sdi", "Sources/boot.wim", "menu.lst"})
        EXPECT_TRUE(fs::exists(box.File(std::string("e/") + f))) << f;

    LayOutConsole(sources, box.File("d"));
    WriteAll(D("BOOT/user.txt"), "mine");
    WriteAll(D("menu.lst"), "menu");
    // No loader was installed here, so the backup can go. While the loader is still on the disk,
    // ZovRemoveWinpeFiles keeps this file and returns its name.
    WriteAll(D("grubfiles/grubmbr.bak"), std::string(9216, 'b'));
    WriteAll(D("Windows/System32/mszvsdmf.srg"), "");
    // One target that cannot be deleted.
    ASSERT_EQ(tf::Run({"chattr", "+i", D("Sources/ZovRecoveryConsole/zovui.dll")}), 0);
    WString failed = ZovRemoveWinpeFiles(u'D');
    // The immutable flag stops even root from deleting the file; it has to be cleared before the
    // second removal below can succeed.
    tf::Run({"chattr", "-i", D("Sources/ZovRecoveryConsole/zovui.dll")});
    // The result names the targets that could not be deleted, without their folder and each ended
    // by CR LF. Folders that stay because something is still inside are not listed.
    EXPECT_EQ(failed, u"zovui.dll\r\n");
    EXPECT_FALSE(fs::exists(D("menu.lst")));
    EXPECT_FALSE(fs::exists(D("zvgrldr")));
    EXPECT_FALSE(fs::exists(D("ZVNTLDR")));
    EXPECT_FALSE(fs::exists(D("grubfiles")));
    EXPECT_FALSE(fs::exists(D("Windows/System32/mszvsdmf.srg")));
    EXPECT_FALSE(fs::exists(D("BOOT/boot.sdi")));
    EXPECT_TRUE(fs::exists(D("BOOT/user.txt"))) << "a folder with other files stays";
    EXPECT_TRUE(fs::exists(D("Sources/ZovRecoveryConsole/zovui.dll")));
    // The one console file left is enough for the drive to count as carrying the console, so a
    // partial removal can be finished by calling again.
    ZovRemoveWinpeFiles(u'D');
    EXPECT_FALSE(fs::exists(D("Sources")));
}

// A notifier that tries a second operation of the group while the first one runs.
class ReentrantNotify : public RecordingNotify {
public:
    // Called by the running verification, which cannot go on until this returns; a lock that
    // waited instead of refusing would hang here. The tried flag limits the nested calls to the
    // first report of kind 259.
    UINT Report(UINT kind, const WCHAR* text) override {
        if (kind == 259 && !tried) {
            tried = true;
            RecordingNotify other;
            secondResult = ZovVerifyFiles(&other, u'D', FALSE, {});
            // Read at once, since the next call may set its own error.
            secondError = GetLastError();
            moveResult = ZovChangeBakLocation(&other, u'D', u'E');
            moveError = GetLastError();
        }
        return RecordingNotify::Report(kind, text);
    }
    bool tried = false;
    // Both start as TRUE so that the checks for FALSE fail if the nested calls never ran.
    BOOL secondResult = TRUE, moveResult = TRUE;
    DWORD secondError = 0, moveError = 0;
};

TEST_F(ConsoleFiles, ASecondOperationIsRefusedWhileOneRuns) {
    LayOutConsole(sources, box.File("d"));
    ReentrantNotify n;
    EXPECT_TRUE(ZovVerifyFiles(&n, u'D', TRUE, {}));
    ASSERT_TRUE(n.tried);
    EXPECT_FALSE(n.secondResult);
    EXPECT_EQ(n.secondError, ERROR_BUSY);
    EXPECT_FALSE(n.moveResult);
    EXPECT_EQ(n.moveError, ERROR_BUSY);
    RecordingNotify after;
    EXPECT_TRUE(ZovVerifyFiles(&after, u'D', FALSE, {})) << "the lock is released";
}

}  // namespace
