/*
 * Checks the mapping between drive letters and folders in both directions, plus the calls built on
 * it: drive types, wide-name opening, virtual drives and path comparison. The fixture writes a
 * small drive table into a temporary folder and points environment variables at it, so a lookup
 * made after SetUp works on folders the test owns. Most cases feed a path through a conversion and
 * compare either the result or the last error, which has to be read before another call can change
 * it. The tests outside the fixture look at the machine's real file systems or at pure string
 * rules.
 */
#include "platform/win32/dirs.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace platform::win32;

namespace {

// Letters point at temporary folders through the override table; the runtime and state folders are
// private too, so virtual drives and the letter table never meet another test's.
class DrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateTempDir("", "zov-drives-", dir_));
        c_ = dir_ + "/c";
        e_ = c_ + "/mnt/e";  // nested: the longest mount point wins
        // c_ is not created separately: it comes into being as a parent of e_, so both mount
        // points exist before the table names them.
        ASSERT_TRUE(MakeDirs(e_));
        ASSERT_TRUE(MakeDirs(dir_ + "/run"));
        // Mixes good and bad lines on purpose. Only C and E may survive: the comment, the blank
        // line, the line without a letter and the relative path are skipped without spoiling the
        // rest. The lower-case "e" and the slash after its path must also come out normalised.
        std::string table = "C: " + c_ + "\n# comment\n\ne: " + e_ + "/\nbad line\nQ: relative\n";
        ASSERT_TRUE(WriteFileAtomic(dir_ + "/table", table.data(), table.size(), 0644));
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/table").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZOV_DRIVE_TABLE");
        RemoveTree(dir_);
    }
    std::string dir_, c_, e_;
};

TEST_F(DrivesTest, OverrideTableIsTheWholeTable) {
    std::vector<DriveInfo> drives;
    ASSERT_TRUE(GetDrives(drives));
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[0].mountPoint, c_);
    EXPECT_EQ(drives[1].letter, 'E');
    EXPECT_EQ(drives[1].mountPoint, e_);
    // Bit 0 stands for A, so C is bit 2 and E is bit 4: 4 + 16 = 20.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
    EXPECT_EQ(GetDriveType('c'), DRIVE_FIXED);
    EXPECT_EQ(GetDriveType('F'), DRIVE_NO_ROOT_DIR);
    DriveInfo d;
    // Q was dropped with its relative path, so it fails like a letter that was never listed.
    EXPECT_FALSE(GetDrive('Q', d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
}

TEST_F(DrivesTest, WindowsPathsToPosix) {
    struct Case {
        const char16_t* in;
        bool ok;
        std::string out;  // relative to dir_, or the error
        DWORD error;
    } cases[] = {
        {u"C:\\dir\\file.txt", true, "/c/dir/file.txt", 0},
        {u"c:/dir/file.txt", true, "/c/dir/file.txt", 0},
        {u"C:", true, "/c", 0},
        {u"C:\\", true, "/c", 0},
        {u"C:\\a\\\\b\\.\\c\\", true, "/c/a/b/c", 0},
        {u"\\\\?\\C:\\long\\name", true, "/c/long/name", 0},
        {u"E:\\x", true, "/c/mnt/e/x", 0},
        {u"C:\\dir\\..\\..\\etc", false, "", ERROR_INVALID_NAME},
        {u"C:\\..", false, "", ERROR_INVALID_NAME},
        {u"C:dir", false, "", ERROR_INVALID_NAME},
        {u"dir\\file", false, "", ERROR_INVALID_NAME},
        {u"\\\\server\\share\\f", false, "", ERROR_BAD_NETPATH},
        {u"\\\\.\\C:", false, "", ERROR_INVALID_NAME},
        {u"\\\\?\\UNC\\server\\share", false, "", ERROR_INVALID_NAME},
        {u"C:\\a:b", false, "", ERROR_INVALID_NAME},
        {u"F:\\x", false, "", ERROR_INVALID_DRIVE},
        {u"", false, "", ERROR_PATH_NOT_FOUND},
    };
    // On success the expected text is appended to dir_, because the temporary folder's name
    // changes with each run. On failure only the last error is compared.
    for (const auto& c : cases) {
        std::string posix;
        bool ok = WindowsPathToPosix(c.in, posix);
        EXPECT_EQ(ok, c.ok) << ToUtf8(c.in);
        if (c.ok) {
            EXPECT_EQ(posix, dir_ + c.out) << ToUtf8(c.in);
        } else {
            EXPECT_EQ(GetLastError(), c.error) << ToUtf8(c.in);
        }
    }
    // The zero is pushed by hand because building the string from a literal would stop at it. A
    // name with a zero inside must be refused, or system calls would see just the part before it.
    WString nul = u"C:\\a";
    nul.push_back(0);
    nul += u"b";
    std::string posix;
    EXPECT_FALSE(WindowsPathToPosix(nul, posix));
    // POSIX paths pass through; '\' is an ordinary character there.
    ASSERT_TRUE(WindowsPathToPosix(u"/srv/odd\\name", posix));
    EXPECT_EQ(posix, "/srv/odd\\name");
    // Passing through does not mean unchecked: ".." is refused in POSIX paths too.
    EXPECT_FALSE(WindowsPathToPosix(u"/srv/../etc", posix));
}

// A path below e_ is also below c_, so the match must prefer the longer mount point: c/mnt/e/x/y
// becomes E:\x\y, not C:\mnt\e\x\y. The match must also end at a separator, which keeps c/mnt/ee
// on C. A name holding a backslash is refused because in a Windows path it would read as two
// components.
TEST_F(DrivesTest, PosixPathsToWindowsByLongestMountPoint) {
    struct Case {
        std::string in;
        bool ok;
        const char16_t* out;
    } cases[] = {
        {c_ + "/dir/file", true, u"C:\\dir\\file"}, {c_, true, u"C:\\"},
        {e_ + "/x/y", true, u"E:\\x\\y"},           {e_ + "/", true, u"E:\\"},
        {c_ + "/mnt/ee", true, u"C:\\mnt\\ee"},  // a name that only starts like a mount point
        {c_ + "/odd\\name", false, nullptr},        {c_ + "/a/../b", false, nullptr},
        {dir_ + "/elsewhere", false, nullptr},      {"relative", false, nullptr},
    };
    for (const auto& c : cases) {
        WString out;
        EXPECT_EQ(PosixPathToWindows(c.in, out), c.ok) << c.in;
        // Refused cases carry a null pointer in out, so the comparison must stay behind this test.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
    // And back again.
    std::string posix;
    ASSERT_TRUE(WindowsPathToPosix(u"E:\\x\\y", posix));
    WString again;
    ASSERT_TRUE(PosixPathToWindows(posix, again));
    EXPECT_EQ(again, u"E:\\x\\y");
}

TEST_F(DrivesTest, WideOpenGoesThroughTheDriveTable) {
    ASSERT_TRUE(WriteFileAtomic(e_ + "/note.txt", "hi", 2, 0644));
    File f;
    // The first three characters, "e:\", are joined to the name as it is on disk. The letter is
    // thus tried in lower case while the file name keeps its exact case.
    ASSERT_TRUE(f.Open(WString(u"e:\\NOTE.txt").substr(0, 3) + u"note.txt", Access::Read));
    char buf[2];
    ASSERT_TRUE(f.ReadExact(buf, 2));
    EXPECT_FALSE(f.Open(WString(u"E:\\..\\..\\note.txt"), Access::Read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A folder standing in for a drive has no volume device to open.
    EXPECT_FALSE(f.Open(WString(u"\\\\.\\E:"), Access::Read));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Letter 0 asks for a free letter, handed out from Z downwards; a given letter is taken as it is
// or refused. Both the table's letters and those already claimed count as occupied, whatever their
// case.
TEST_F(DrivesTest, VirtualDrivesClaimLettersFromTheTop) {
    char a = 0, b = 0;
    std::string fa, fb;
    ASSERT_TRUE(AddVirtualDrive(0, a, fa));
    ASSERT_TRUE(AddVirtualDrive(0, b, fb));
    EXPECT_EQ(a, 'Z');
    EXPECT_EQ(b, 'Y');
    EXPECT_EQ(fa, dir_ + "/run/drives/Z");
    EXPECT_TRUE(IsDirectory(fa));
    char x = 0;
    std::string fx;
    EXPECT_FALSE(AddVirtualDrive('z', x, fx));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(AddVirtualDrive('E', x, fx));  // a letter the table already gives
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(AddVirtualDrive('1', x, fx));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);

    DriveInfo d;
    ASSERT_TRUE(GetDrive('Z', d));
    EXPECT_TRUE(d.isVirtual);
    EXPECT_EQ(d.mountPoint, fa);
    EXPECT_EQ(GetDriveType('Z'), DRIVE_NO_ROOT_DIR);  // nothing mounted on it yet
    std::string posix;
    // Conversion needs only the claimed letter, not a mounted file system, so Z: already resolves
    // while its type is still DRIVE_NO_ROOT_DIR.
    ASSERT_TRUE(WindowsPathToPosix(u"Z:\\Windows", posix));
    EXPECT_EQ(posix, fa + "/Windows");
    EXPECT_TRUE(GetLogicalDrives() & (1u << 25));

    // Removal deletes the folder and frees the letter, so a second removal finds no such drive and
    // bit 25, the one for Z, is clear again.
    EXPECT_TRUE(RemoveVirtualDrive('Z'));
    EXPECT_FALSE(IsDirectory(fa));
    EXPECT_FALSE(RemoveVirtualDrive('Z'));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
    EXPECT_FALSE(GetLogicalDrives() & (1u << 25));
}

TEST(DriveTypes, ByFileSystemOfThePath) {
    EXPECT_EQ(GetDriveTypeOfPath("/dev/shm"), DRIVE_RAMDISK);
    EXPECT_EQ(GetDriveTypeOfPath("/"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeOfPath("/no/such/folder"), DRIVE_NO_ROOT_DIR);
}

TEST(DriveTable, RootIsDriveC) {
    std::string state;
    ASSERT_TRUE(CreateTempDir("", "zov-state-", state));
    setenv("ZOV_STATE_DIR", state.c_str(), 1);
    setenv("ZOV_RUNTIME_DIR", (state + "/run").c_str(), 1);
    // An override would replace the whole table, so it has to be gone for the built-in mapping of
    // C to "/" to appear.
    unsetenv("ZOV_DRIVE_TABLE");
    DriveInfo c;
    ASSERT_TRUE(GetDrive('C', c));
    EXPECT_EQ(c.mountPoint, "/");
    EXPECT_FALSE(c.isVirtual);
    EXPECT_TRUE(GetLogicalDrives() & (1u << 2));
    std::string posix;
    ASSERT_TRUE(WindowsPathToPosix(u"C:\\etc\\hostname", posix));
    EXPECT_EQ(posix, "/etc/hostname");
    WString label, fs;
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformation('C', label, serial, fs));
    // Label and serial number depend on the machine, so only the file system name is required to
    // be present.
    EXPECT_FALSE(fs.empty());
    RemoveTree(state);
}

TEST(PathCompare, CaseAndSeparatorsAsWindows) {
    EXPECT_TRUE(PathEqualsNoCase(u"C:\\Dir\\File.TXT", u"c:/dir/file.txt"));
    EXPECT_TRUE(PathEqualsNoCase(u"C:\\Dir\\", u"C:\\DIR"));
    EXPECT_TRUE(PathEqualsNoCase(u"C:\\a\\\\b", u"C:\\a\\b"));
    EXPECT_FALSE(PathEqualsNoCase(u"C:\\a", u"C:\\ab"));
    // This holds only if case is folded: by raw character value "B" (0x42) would sort before "a"
    // (0x61).
    EXPECT_LT(ComparePathNoCase(u"C:\\a", u"C:\\B"), 0);
    EXPECT_TRUE(PathIsUnderNoCase(u"C:\\Data\\x.txt", u"c:\\data"));
    EXPECT_TRUE(PathIsUnderNoCase(u"C:\\Data", u"c:\\data\\"));
    EXPECT_TRUE(PathIsUnderNoCase(u"C:\\Data\\x", u"C:\\"));
    // A shared prefix is not enough; the folder name must end where the next separator begins. A
    // folder does count as being under itself, as the "C:\Data" case above shows.
    EXPECT_FALSE(PathIsUnderNoCase(u"C:\\DataX", u"C:\\Data"));
    EXPECT_EQ(DriveLetterOf(u"d:\\x"), 'D');
    EXPECT_EQ(DriveLetterOf(u"\\x"), 0);
}

}  // namespace
