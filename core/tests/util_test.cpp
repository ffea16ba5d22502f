/*
 * Exercises the utility library against real files, in-memory version records and the running
 * system. File tests work in scratch folders below the private program folder and check both the
 * result and the last error or the state left on disk. The remaining tests compare text
 * conversion, name lookup, build-stamp packing and system queries with fixed values or with what
 * the system itself reports. Some expectations depend on whether the process runs as root.
 */
#include "zovpub/util.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/heap.h"
#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

WString W(const std::string& s) {
    return FromUtf8(s);
}

TEST(Util, ProgramFolderIsThePrivateFolderWithATrailingSlash) {
    const char* env = std::getenv("ZOV_PROGRAM_DIR");
    ASSERT_TRUE(env);
    std::string want = env;
    // The slash is added only when missing, so /a and /a/ both expect /a/.
    if (want.back() != '/')
        want += '/';
    EXPECT_EQ(ToUtf8(platform::win32::FromField(g_strAppPath, ZOV_MAX_PATH)), want);
    EXPECT_EQ(ZovProgramFolder(), want);
}

// The error names what was wanted: a file where a folder is expected gives path-not-found, and a
// folder where a file is expected gives file-not-found.
TEST(Util, DirAndFileChecksSetTheLastErrorOnTheWrongType) {
    std::string dir = zovtest::Scratch("types");
    zovtest::WriteBytes(dir + "f", "x");
    EXPECT_TRUE(ZovIsDir(W(dir).c_str()));
    EXPECT_FALSE(ZovIsDir(W(dir + "f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(ZovIsFile(W(dir + "f").c_str()));
    EXPECT_FALSE(ZovIsFile(W(dir).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ZovIsFile(W(dir + "missing").c_str()));
    EXPECT_FALSE(ZovIsDir(W(dir + "missing").c_str()));
}

TEST(Util, FileSizeRoundsUpToTheUnit) {
    std::string dir = zovtest::Scratch("size");
    zovtest::WriteBytes(dir + "f", std::string(1000, 'a'));
    struct {
        DWORD unit;
        ULONGLONG size;
    } cases[] = {{512, 1024}, {0, 1000}, {500, 1000}, {1, 1000}, {4096, 4096}};
    for (const auto& c : cases) {
        ULONGLONG size = 7;
        EXPECT_TRUE(ZovGetFileSize(W(dir + "f").c_str(), size, c.unit));
        EXPECT_EQ(size, c.size) << c.unit;
    }
    // Starts at 7 so that an output left untouched would show; a folder must fail and still set
    // the size to 0.
    ULONGLONG size = 7;
    EXPECT_FALSE(ZovGetFileSize(W(dir).c_str(), size, 0));
    EXPECT_EQ(size, 0u);
}

// Entries match whole and without regard to case. The extension mp is not found although mp3
// begins with it, and B is not found inside Bc. A name without a dot, or with nothing after it,
// has no extension to match.
TEST(Util, FindNameAndExtension) {
    EXPECT_TRUE(ZovFindExtName(u".avi.mp3.", u"Song.MP3"));
    EXPECT_FALSE(ZovFindExtName(u".avi.mp3.", u"archive"));
    EXPECT_FALSE(ZovFindExtName(u".avi.mp3.", u"file."));
    EXPECT_FALSE(ZovFindExtName(u".avi.mp3.", u"x.mp"));
    EXPECT_TRUE(ZovFindName(u"|a|Bc|", u"bC", u'|'));
    EXPECT_FALSE(ZovFindName(u"|a|Bc|", u"B", u'|'));
}

TEST(Util, DeleteDirTrimsAndRefusesDangerousPaths) {
    std::string dir = zovtest::Scratch("del");
    std::filesystem::create_directories(dir + "empty");
    // The trailing backslash and space are trimmed before the folder is looked up.
    EXPECT_TRUE(ZovDeleteDir(W(dir + "empty\\ ").c_str(), FALSE));
    EXPECT_FALSE(std::filesystem::exists(dir + "empty"));

    std::filesystem::create_directories(dir + "full/sub");
    zovtest::WriteBytes(dir + "full/sub/f", "x");
    // Without the recursive flag a folder that is not empty must be refused and its contents left
    // alone.
    EXPECT_FALSE(ZovDeleteDir(W(dir + "full").c_str(), FALSE));
    EXPECT_TRUE(std::filesystem::exists(dir + "full/sub/f"));

    // A link inside points out of the tree: the link goes, its target stays.
    std::string outside = zovtest::Scratch("outside");
    zovtest::WriteBytes(outside + "keep", "keep");
    ::symlink(outside.c_str(), (dir + "full/link").c_str());
    EXPECT_TRUE(ZovDeleteDir(W(dir + "full/ ").c_str(), TRUE));
    EXPECT_FALSE(std::filesystem::exists(dir + "full"));
    EXPECT_EQ(zovtest::ReadBytes(outside + "keep"), "keep");

    // The path itself a link: refused.
    ::symlink(outside.c_str(), (dir + "alias").c_str());
    EXPECT_FALSE(ZovDeleteDir(W(dir + "alias").c_str(), TRUE));
    EXPECT_EQ(zovtest::ReadBytes(outside + "keep"), "keep");

    // These are blank paths and roots, some only once trimmed. They must be refused even with the
    // recursive flag, since deleting from a root would take everything below it.
    for (const char16_t* p : {u"", u" ", u"\\", u"/ ", u"/", u"//", u"C:\\", u"\t\r\n"}) {
        // Cleared for each path so that an error left by an earlier one cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(ZovDeleteDir(p, TRUE)) << ToUtf8(p);
        EXPECT_NE(GetLastError(), 0u) << ToUtf8(p);
    }
    EXPECT_FALSE(ZovDeleteDir(u"/proc", TRUE));  // a mount point
}

TEST(Util, CreateDirMakesParentsAndSetsAttributes) {
    std::string dir = zovtest::Scratch("create");
    std::string deep = dir + "a/b/c";
    EXPECT_TRUE(ZovCreateDir(W(deep).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // The folder already exists here; the call must still succeed and apply the new attributes to
    // it.
    EXPECT_TRUE(ZovCreateDir(W(deep).c_str(), FILE_ATTRIBUTE_READONLY));
    struct stat st;
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // Read-only removes the write bit of owner, group and others. Going back to normal is only
    // required to restore the owner's.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_TRUE(ZovCreateDir(W(deep).c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    zovtest::WriteBytes(dir + "file", "x");
    // A regular file already in the folder's place is a failure, not an existing folder.
    EXPECT_FALSE(ZovCreateDir(W(dir + "file").c_str(), 0));
}

// The file has no write permission, yet removal must succeed. The second call finds nothing and
// has to report that through the last error.
TEST(Util, RemoveFileClearsReadOnly) {
    std::string dir = zovtest::Scratch("remove");
    zovtest::WriteBytes(dir + "ro", "x");
    ::chmod((dir + "ro").c_str(), 0444);
    EXPECT_TRUE(ZovRemoveFile(W(dir + "ro").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir + "ro"));
    EXPECT_FALSE(ZovRemoveFile(W(dir + "ro").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Util, AFileBeingWrittenIsNotReadable) {
    std::string dir = zovtest::Scratch("readable");
    zovtest::WriteBytes(dir + "f", "x");
    EXPECT_TRUE(ZovIsFileReadable(W(dir + "f").c_str()));
    platform::win32::File writer;
    // The writer's lock is what makes the file count as unreadable; once the writer closes, the
    // same call succeeds again.
    ASSERT_TRUE(writer.Open(dir + "f", platform::win32::Access::Write, OPEN_EXISTING,
                            platform::win32::kFileWriteLock));
    EXPECT_FALSE(ZovIsFileReadable(W(dir + "f").c_str()));
    writer.Close();
    EXPECT_TRUE(ZovIsFileReadable(W(dir + "f").c_str()));
}

// The size passed includes the terminator. A character that does not fit whole is dropped, so the
// result stays valid text, only shorter.
TEST(Util, ConversionsCutAtWholeCharacters) {
    WCHAR w[4];
    // Four units leave three for text. After a and b one is free, but the pair needs two, so
    // neither half is written.
    ZovCharToTChar("ab\xF0\x9F\x98\x80", w, 4);  // a, b, then a pair that does not fit
    EXPECT_EQ(ToUtf8(w), "ab");
    ZovCharToTChar("abc", w, 4);
    EXPECT_EQ(ToUtf8(w), "abc");
    char n[4];
    ZovTCharToChar(u"a\u00e9\u00e9", n, 4);  // 'a' + 2 bytes fit, the second 2 do not
    EXPECT_STREQ(n, "a\xc3\xa9");
    // Only 3 bytes are offered here. The euro sign takes 3 and the terminator 1, so nothing but
    // the terminator fits.
    ZovTCharToChar(u"\u20ac", n, 3);
    EXPECT_STREQ(n, "");
}

// The number can be checked by hand. From the top bit, 2700575557 splits into fields of 5, 7, 4,
// 5, 5 and 6 bits holding 20, 15, 7, 16, 13 and 5: century, year, month, day, hour and minute. The
// 54 seconds are not part of it, so stamps within one minute pack to the same value.
TEST(Util, BuildStampPacking) {
    DWORD packed = 0;
    ASSERT_TRUE(ZovPackBuildStamp(u"20150716130554", packed));
    EXPECT_EQ(packed, 2700575557u);
    // A stamp must be exactly 14 digits; this one has 13, and the next ends in a letter.
    EXPECT_FALSE(ZovPackBuildStamp(u"2015071613055", packed));
    EXPECT_FALSE(ZovPackBuildStamp(u"2015071613055x", packed));
    WCHAR* s = libzovpub_encrypt_build_num(u"%lu", u"20150716130554");
    ASSERT_TRUE(s);
    EXPECT_EQ(ToUtf8(s), "2700575557");
    // The caller owns the returned string and frees it with the library's own function.
    libzovpub_xfree(s);
    EXPECT_FALSE(ZovEncryptBuildNum().empty());
    const BYTE bytes[8] = {20, 15, 7, 0xEE, 16, 13, 5, 0xEE};  // bytes 3 and 7 are ignored
    EXPECT_EQ(libzovpub_convert_systime_dword(bytes), 2700575557u);
    // Bits count from 1 at the lowest end: 0x18 is binary 11000, so its first set bit is number 4.
    // Zero has none and gives 0.
    EXPECT_EQ(ffs(0x18), 4);
    EXPECT_EQ(ffs(0), 0);
    EXPECT_EQ(ffs(static_cast<int>(0x80000000u)), 32);
}

// Versions are told apart by more than their numbers: 5.2 is XP x64 for a workstation on
// architecture 9 but Server 2003 for a server. Text can also depend on the service pack, as NT 4
// turns "Service Pack 6" into 6a. The double space before "(Build" appears when the service pack
// text is empty. Version 10.0 gives no text and counts as unsupported.
TEST(UtilOs, VersionRecordsGiveTextAndFlags) {
    struct Case {
        ZovOsVersion::Platform platform;
        DWORD major, minor;
        bool workstation;
        WORD arch;
        bool r2;
        const char* csd;
        const char* text;
        bool supported;
    } cases[] = {
        {ZovOsVersion::NT, 6, 2, true, 9, false, "", "Windows 8 Professional  (Build 9200)\n", true},
        {ZovOsVersion::NT, 6, 1, false, 9, false, "Service Pack 1",
         "Windows Server 2008 \"R2\" Professional Service Pack 1 (Build 9200)\n", true},
        {ZovOsVersion::NT, 5, 2, true, 9, false, "",
         "Microsoft Windows XP Professional x64 Edition Professional  (Build 9200)\n", true},
        {ZovOsVersion::NT, 5, 2, false, 0, true, "",
         "Microsoft Windows Server 2003 \"R2\" Professional  (Build 9200)\n", true},
        {ZovOsVersion::NT, 4, 0, true, 0, false, "Service Pack 6",
         "Microsoft Windows NT Professional Service Pack 6a (Build 9200)\n", false},
        {ZovOsVersion::NT, 10, 0, true, 9, false, "", "", false},
        {ZovOsVersion::Win9x, 4, 10, true, 0, false, " A", "Microsoft Windows 98 SE ", false},
        {ZovOsVersion::Win32s, 0, 0, true, 0, false, "", "Microsoft Win32s\n", false},
    };
    for (const auto& c : cases) {
        ZovOsVersion v;
        v.platform = c.platform;
        v.major = c.major;
        v.minor = c.minor;
        v.build = 9200;
        v.workstation = c.workstation;
        v.architecture = c.arch;
        v.r2 = c.r2;
        v.csdVersion = FromUtf8(c.csd);
        v.edition = u"Professional ";
        ZovOsFlags f = ZovOsFlagsOf(v);
        EXPECT_EQ(ToUtf8(f.text), c.text);
        bool supported = f.w2000 || f.xp || f.s2003 || f.vista || f.win7 || f.win8;
        EXPECT_EQ(supported, c.supported) << c.text;
    }
    ZovOsVersion xp64;
    xp64.platform = ZovOsVersion::NT;
    xp64.major = 5;
    xp64.minor = 2;
    xp64.architecture = 9;
    ZovOsFlags f = ZovOsFlagsOf(xp64);
    // One record can set several flags: XP x64 is both xp and s2003, so callers must not treat
    // them as exclusive.
    EXPECT_TRUE(f.xp && f.s2003 && f.amd64);
}

TEST(UtilOs, ThisSystemIsSupportedAsTheNewestVersion) {
    EXPECT_TRUE(ZovOsIsSupport());
    EXPECT_TRUE(ZovOsIsWin8());
    // Only the Windows 8 query may answer yes; the version queries must not overlap for this
    // system.
    EXPECT_FALSE(ZovOsIsWin7() || ZovOsIsVista() || ZovOsIsXP() || ZovOsIs2000() || ZovOsIs2003());
    EXPECT_FALSE(ZovOsIsNotSupport());
    WCHAR text[256];
    EXPECT_TRUE(ZovGetOsType(text, 256));
    EXPECT_FALSE(WString(text).empty());
    EXPECT_EQ(ZovGetLogicalProcessorCoreCount(), static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(ZovGetLogicalProcessorCoreCount(), ZovGetProcessorCoreCount());
    EXPECT_GT(ZovGetFreePhyMem(), 0u);
    std::string nproc = zovtest::Run({"nproc"});
    // The added newline matches the one that nproc prints after its number.
    EXPECT_EQ(std::to_string(ZovGetLogicalProcessorCoreCount()) + "\n", nproc);
}

TEST(UtilPaths, WidePathsBecomePosixPaths) {
    std::string p;
    EXPECT_TRUE(ZovPosixPath(u"/tmp/a\\b", p));
    EXPECT_EQ(p, "/tmp/a\\b");  // '\' is a file-name character here
    EXPECT_FALSE(ZovPosixPath(u"", p));
}

TEST(UtilPrivileges, UnknownNamesFailAndKnownOnesFollowTheCapabilitySet) {
    EXPECT_FALSE(ZovEnablePrivilege(u"SeNoSuchPrivilege", TRUE));
    BOOL backup = ZovEnablePrivilege(u"SeBackupPrivilege", TRUE);
    // Enabling the privilege is expected to work for root only, while disabling it below must
    // succeed for every user.
    EXPECT_EQ(backup != FALSE, ::geteuid() == 0);
    EXPECT_TRUE(ZovEnablePrivilege(u"SeBackupPrivilege", FALSE));
}

}  // namespace
