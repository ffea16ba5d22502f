// The application utilities: formatting tables, update-check settings, the mail hand-off mapping
// as a child receives it, program start with an argument vector, the drive walk, the recovery-
// environment markers and the refusal of a restart where logind cannot be asked.
#include "zovpub2/apputil.h"

#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Tests below overwrite and delete Settings.ini in the program folder, so that folder must not be
// shared with an installed program.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;

namespace {

std::string Prog() {
    return ZovProgramFolder();
}

// Binary mode keeps CR LF pairs and NUL bytes, which some tests compare exactly. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644) {
    // The temporary stream is closed at the end of this statement. That matters for the scripts,
    // which could not be started while still open for writing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct TempFolder {
    TempFolder() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/zovapputil.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string path;
};

// Zero parts are left out: 125 seconds is 2 * 60 + 5, while 120 shows no seconds. Without minutes
// the text keeps its leading space.
TEST(AppUtilFormat, RemainTimeInEnglish) {
    EXPECT_EQ(ZovFormatRemainTime(125), u"2 minute(s) 5 second(s) remaining");
    EXPECT_EQ(ZovFormatRemainTime(5), u" 5 second(s) remaining");
    EXPECT_EQ(ZovFormatRemainTime(120), u"2 minute(s) remaining");
    EXPECT_EQ(ZovFormatRemainTime(0), u"");
}

// Digits are cut, not rounded: 23506 / 1024 is 22.955 and shows as 22.9. A value of 1000 or more
// would need a fourth digit and moves to the next unit, so 1024000 bytes, exactly 1000 KB, becomes
// 0.97 MB.
TEST(AppUtilFormat, SizeKeepsThreeDigitsCut) {
    struct {
        ULONGLONG bytes;
        const char16_t* text;
    } cases[] = {
        {0, u"0 bytes"},          {532, u"532 bytes"},          {1023, u"1023 bytes"},
        {1024, u"1.00 KB"},       {1340, u"1.30 KB"},           {23506, u"22.9 KB"},
        {1023999, u"999 KB"},     {1024000, u"0.97 MB"},        {2400016, u"2.28 MB"},
        {1ull << 30, u"1.00 GB"}, {126000000000ull, u"117 GB"}, {1ull << 40, u"1.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZovFormatSize(c.bytes), c.text) << c.bytes;
}

TEST(AppUtilFormat, ImageTimeUnpacksWithoutZoneAndFormats) {
    // 2026-12-19 06:45, packed as the image format does.
    DWORD packed = ((((20u * 128 + 26) * 16 + 12) * 32 + 19) * 32 + 6) * 64 + 45;
    FILETIME ft = ZovImgTimeToFileTime(packed);
    ULONGLONG v = platform::win32::FileTimeValue(ft);
    ASSERT_NE(v, 0u);
    // A FILETIME counts units of 100 ns, so dividing by 10000000 gives Unix seconds. The expected
    // value is 06:45 taken as UTC, which shows that no zone shift is applied.
    EXPECT_EQ((v - platform::win32::kFileTimeUnixEpoch) / 10000000ull, 1797662700ull);
    EXPECT_EQ(ZovFormatTime(ft), u"12/19/26 06:45:00");
    EXPECT_EQ(platform::win32::FileTimeValue(ZovImgTimeToFileTime(0)), 0u);  // month 0
}

// Each test starts without a settings file. The clock override is cleared afterwards so that a
// fixed time does not reach later tests. cfg reads the file on its own, to show what was really
// stored.
class AppUtilSettings : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(Prog() + "Settings.ini"); }
    void TearDown() override { ZovPub2SetTestClock(0); }
    CZovCfg cfg{FromUtf8(Prog() + "Settings.ini")};
};

TEST_F(AppUtilSettings, UpdateOptionDefaults) {
    WriteFile(Prog() + "Settings.ini", "[UpdateInfo]\nInterval=45\nPort=\nServer=up.example.org\n");
    ZOVURL url;
    // The interval of 45 comes back as 7, the empty port as 80 and the absent object as the
    // default path.
    EXPECT_EQ(ZovGetUpdateOption(url), 7u);
    EXPECT_EQ(url.strServer, u"up.example.org");
    EXPECT_EQ(url.nPort, 80);
    EXPECT_EQ(url.strObject, u"/download/zovupdate2.ini");
    WriteFile(Prog() + "Settings.ini", "[UpdateInfo]\nPort=0\nObject=/x.ini\n");
    // Without an interval the result is 0. A port of 0 is replaced by 80 just as an empty one is.
    EXPECT_EQ(ZovGetUpdateOption(url), 0u);
    EXPECT_FALSE(url.strServer.empty());
    EXPECT_EQ(url.nPort, 80);
    EXPECT_EQ(url.strObject, u"/x.ini");
}

TEST_F(AppUtilSettings, CheckTimeFollowsTheIntervalAndTheClock) {
    const int64_t t0 = 1800000000;
    ZovPub2SetTestClock(t0);
    EXPECT_FALSE(ZovIsCheckedTime());  // no interval
    ZovSetUpdateInterval(45);          // counts as 7 days
    EXPECT_TRUE(ZovIsCheckedTime());   // never checked: due at once
    // A check that is due stores the current time, and the next interval counts from there.
    EXPECT_EQ(cfg.GetInt64Value(u"UpdateInfo", u"LastCheckTime", 0), t0);
    // One second short of 7 * 86400 = 604800 seconds is not yet due; the full interval is.
    ZovPub2SetTestClock(t0 + 7 * 86400 - 1);
    EXPECT_FALSE(ZovIsCheckedTime());
    ZovPub2SetTestClock(t0 + 7 * 86400);
    EXPECT_TRUE(ZovIsCheckedTime());
    // A clock set back behind the stored time stores it and is not due.
    ZovPub2SetTestClock(t0 - 100);
    EXPECT_FALSE(ZovIsCheckedTime());
    EXPECT_EQ(cfg.GetInt64Value(u"UpdateInfo", u"LastCheckTime", 0), t0 - 100);
}

TEST(AppUtilMail, FieldsAreCutAtACharacterBoundary) {
    MAILMSG m{};
    std::string longText(258, 'a');
    longText += "\xC3\xA9\xC3\xA9";  // two 2-byte characters: the first ends at byte 260
    ZovMailSetField(m.szPassword, longText.c_str());
    // The first two-byte character does not fit whole, so it is dropped entirely rather than
    // leaving half of it behind the 258 letters.
    EXPECT_EQ(ZovMailGetField(m.szPassword), std::string(258, 'a'));
    ZovMailSetField(m.szAccount, "user@example.org");
    EXPECT_EQ(ZovMailGetField(m.szAccount), "user@example.org");
    char full[ZOV_MAIL_FIELD];
    std::memset(full, 'x', sizeof full);  // no NUL at all: read up to the field's end only
    EXPECT_EQ(ZovMailGetField(full).size(), ZOV_MAIL_FIELD);
}

// Sends a message through a script in place of the mail program and compares the bytes it received
// with the structure and the text.
TEST(AppUtilMail, TheMailProgramInheritsTheMapping) {
    TempFolder bin;
    // A stand-in mail program that copies the inherited mapping and reports its argument vector.
    std::string out = bin.path + "/mapping.bin";
    // The script's argument is a descriptor number, which it opens under /proc/self/fd. This works
    // only if the child really inherits the descriptor.
    WriteFile(bin.path + "/ZovMail",
              "#!/bin/sh\necho \"$#:$1\" > '" + bin.path + "/args'\ncat /proc/self/fd/$1 > '" + out + "'\n",
              0755);
    ZovPub2SetProgramFolderForTesting(bin.path);
    MAILMSG m{};
    ZovMailSetField(m.szSmtpServer, "127.0.0.1");
    m.nSmtpPort = 2525;
    ZovMailSetField(m.szMailAddr, "ops@example.org");
    const char16_t* body = u"Backup done \u00e9\r\nline 2";
    // Lengths are compared in bytes, and the accented letter takes two of them in UTF-8.
    std::string utf8 = platform::win32::ToUtf8(body);
    platform::win32::Process child;
    ASSERT_TRUE(ZovSendMail(m, body, &child));
    ASSERT_EQ(child.Wait(60000), WAIT_OBJECT_0);
    DWORD code = 1;
    child.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    // Lifted at once so that later tests look for programs in the usual folder again.
    ZovPub2SetProgramFolderForTesting("");
    std::string data = ReadAll(out);
    // The mapping is 1048 bytes of MAILMSG, the UTF-8 text and a closing NUL, so 1049 more than
    // the text.
    ASSERT_EQ(data.size(), utf8.size() + 1049);
    EXPECT_EQ(data.back(), '\0');
    EXPECT_EQ(std::memcmp(data.data(), &m, sizeof m), 0);
    EXPECT_EQ(data.substr(1048, utf8.size()), utf8);
    std::string args = ReadAll(bin.path + "/args");
    EXPECT_EQ(args.substr(0, 2), "1:");  // one argument: the descriptor's number
}

TEST(AppUtilMail, AMissingMailProgramFails) {
    TempFolder bin;
    // The folder is empty, so the start must fail with a plain "file not found".
    ZovPub2SetProgramFolderForTesting(bin.path);
    MAILMSG m{};
    EXPECT_FALSE(ZovSendMail(m, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ZovPub2SetProgramFolderForTesting("");
}

// Quotes group words, but $(id) and ;rm must arrive as ordinary text, which they would not if a
// shell had read the line.
TEST(AppUtilRun, ArgumentsReachTheProgramUnparsedByAShell) {
    TempFolder dir;
    std::string out = dir.path + "/out";
    std::string script = dir.path + "/echoargs";
    // Prints each argument in brackets to the file named by the first one, so word boundaries
    // show. Exit code 3 stands out from both success and the usual failure code 1.
    WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$1\"\nexit 3\n", 0755);
    WString cmd = FromUtf8("\"" + script + "\" " + out + " \"a b\" $(id) ;rm");
    // Goes in as the time limit in milliseconds and comes back as the exit code, so it must be set
    // again before the next call.
    DWORD wait = 60000;
    ASSERT_TRUE(ZovRunProgram(cmd, &wait, 0));
    EXPECT_EQ(wait, 3u);
    EXPECT_EQ(ReadAll(out), "[" + out + "][a b][$(id)][;rm]");
    // A ".exe" name finds the program without it in the library's folder.
    ZovPub2SetProgramFolderForTesting(dir.path);
    wait = 60000;
    EXPECT_TRUE(ZovRunProgram(FromUtf8("echoargs.exe " + out), &wait, 0));
    EXPECT_EQ(wait, 3u);
    ZovPub2SetProgramFolderForTesting("");
    EXPECT_FALSE(ZovRunProgram(u"no-such-program-zov x", nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Records each letter it is offered and answers yes at D. The record shows where the walk began
// and that it ended there.
BOOL TakeD(WCHAR letter, UINT, void* ctx) {
    static_cast<std::string*>(ctx)->push_back(char(letter));
    return letter == u'D';
}

TEST(AppUtilDrives, EnumerationStartsAtCAndStopsAtTheFirstYes) {
    TempFolder dir;
    for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directory(dir.path + "/" + d);
    std::string table = dir.path + "/drives";
    // Maps five letters to plain folders, so the walk does not depend on the machine's own drives.
    WriteFile(table, "A: " + dir.path + "/a\nB: " + dir.path + "/b\nC: " + dir.path + "/c\nD: " + dir.path +
                         "/d\nE: " + dir.path + "/e\n");
    setenv("ZOV_DRIVE_TABLE", table.c_str(), 1);
    std::string seen;
    EXPECT_EQ(ZovEnumDrive(TakeD, &seen), u'D');
    EXPECT_EQ(seen, "CD");
    // Without a callback there is nothing to accept a drive, and the result is 0.
    EXPECT_EQ(ZovEnumDrive(nullptr, nullptr), 0);
    EXPECT_EQ(ZovGetFileSystem(u'1'), PART_FS_OTHER);
    EXPECT_EQ(ZovGetPartDiskNumber(u'?', nullptr), -1);
    EXPECT_EQ(ZovGetPartDiskNumber(u'E', nullptr), -1);  // a folder, no device behind it
    unsetenv("ZOV_DRIVE_TABLE");
}

// Tries each marker alone, removing one before setting the next, so that none can hide the failure
// of another. The values in odd case show that letter case does not matter.
TEST(AppUtilSystem, RecoveryEnvironmentMarkers) {
    TempFolder state;
    setenv("ZOV_STATE_DIR", state.path.c_str(), 1);
    EXPECT_FALSE(ZovIsWinpe());
    platform::win32::RegKey key;
    ASSERT_EQ(platform::win32::RegKey::Create(u"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", key),
              ERROR_SUCCESS);
    key.SetString(u"IsZovWpe", u"no");
    EXPECT_FALSE(ZovIsWinpe());
    key.SetString(u"InstallType", u"windowspe");
    EXPECT_TRUE(ZovIsWinpe());
    key.DeleteValue(u"InstallType");
    key.SetString(u"IsZovWpe", u"YES");
    EXPECT_TRUE(ZovIsWinpe());
    key.DeleteValue(u"IsZovWpe");
    std::string marker = state.path + "/recovery";
    WriteFile(Prog() + "Settings.ini", "[Settings]\nWinpeMarker=" + marker + "\n");
    // Naming the marker in the settings is not enough: the answer changes only once the file
    // exists.
    EXPECT_FALSE(ZovIsWinpe());
    WriteFile(marker, "");
    EXPECT_TRUE(ZovIsWinpe());
    fs::remove(Prog() + "Settings.ini");
    unsetenv("ZOV_STATE_DIR");
}

TEST(AppUtilSystem, RescanRunsDiskpartWithItsScript) {
    TempFolder bin;
    WriteFile(
        bin.path + "/diskpart",
        "#!/bin/sh\nprintf '%s|' \"$@\" > '" + bin.path + "/args'\ncat \"$2\" > '" + bin.path + "/script'\n",
        0755);
    ZovPub2SetProgramFolderForTesting(bin.path);
    EXPECT_TRUE(ZovRescanDisk());
    ZovPub2SetProgramFolderForTesting("");
    EXPECT_EQ(ReadAll(bin.path + "/args"), "/s|" + Prog() + "scripts.txt|");
    EXPECT_EQ(ReadAll(bin.path + "/script"), "Rescan\r\nExit\r\n");
    EXPECT_FALSE(fs::exists(Prog() + "scripts.txt"));
}

TEST(AppUtilSystem, TheRecoveryEnvironmentRestartsThroughItsTool) {
    TempFolder bin;
    // Appends, so one file shows both calls and their order: TRUE asks for a reboot and FALSE for
    // a shutdown.
    WriteFile(bin.path + "/Wpeutil", "#!/bin/sh\necho \"$@\" >> '" + bin.path + "/calls'\n", 0755);
    ZovPub2SetProgramFolderForTesting(bin.path);
    ZovPub2SetWinpeForTesting(TRUE);
    // Were the system asked, this bus would refuse: the tool alone does it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zov-bus", 1);
    EXPECT_TRUE(ZovExitWindows(TRUE));
    EXPECT_TRUE(ZovExitWindows(FALSE));
    EXPECT_EQ(ReadAll(bin.path + "/calls"), "reboot\nshutdown\n");
    ZovPub2SetWinpeForTesting(FALSE);
    ZovPub2SetProgramFolderForTesting("");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Two failures are told apart: with no bus at all any error will do, while a working bus without
// logind must give ERROR_SERVICE_NOT_ACTIVE.
TEST(AppUtilSystem, RestartIsRefusedWithoutLogind) {
    // Never the machine's own bus: first a bus that does not exist, then a private one without logind.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zov-bus", 1);
    EXPECT_FALSE(ZovExitWindows(TRUE));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);

    TempFolder dir;
    std::string conf = dir.path + "/bus.conf";
    WriteFile(conf,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" +
                  dir.path +
                  "/bus</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n");
    platform::win32::Process bus;
    platform::win32::SpawnOptions opt;
    opt.stdOut = platform::win32::Stdio::Pipe;
    // With --nofork the daemon stays this test's own child, so IsRunning and Kill act on the right
    // process. The address it prints arrives through the pipe.
    ASSERT_TRUE(bus.Spawn("/usr/bin/dbus-daemon",
                          {"dbus-daemon", "--nofork", "--print-address", "--config-file=" + conf}, opt));
    platform::win32::UniqueFd rd = bus.TakeStdOut();
    char buf[512];
    long n = platform::win32::ReadPipe(rd.Get(), buf, sizeof buf - 1, 60000);
    ASSERT_GT(n, 0);
    std::string address(buf, size_t(n));
    // Only the first line is the address; the line break must not end up in the variable.
    address = address.substr(0, address.find('\n'));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_FALSE(ZovExitWindows(FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(bus.IsRunning());  // the bus answered; nothing was powered off
    // Stopped and waited for before the folder holding its socket is deleted.
    bus.Kill();
    bus.Wait();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
