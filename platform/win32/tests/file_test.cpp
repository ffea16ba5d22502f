/*
 * Exercises the file layer against real files: opening, reading, writing, moving, listing,
 * attributes, times, locks and disk names. Each fixture test works in its own temporary folder,
 * using small helpers to place a file, read it back or list what is left. Results are often
 * checked a second way, with stat, getxattr or a fresh read, so that a wrong write cannot be
 * hidden by an equally wrong read. Failures are checked through the last error and, where it
 * matters, by proving that the old content survived and nothing extra was left behind.
 */
#include "platform/win32/error.h"
#include "platform/win32/file.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace platform::win32;

namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateTempDir("", "zov-file-", dir_)); }
    void TearDown() override { RemoveTree(dir_); }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    // An assertion here leaves only this helper: a failed Put marks the test as failed but does
    // not stop it. Parent folders must already exist for names such as "tree/sub/file".
    void Put(const std::string& name, const std::string& data) {
        ASSERT_TRUE(WriteFileAtomic(P(name), data.data(), data.size(), 0644));
    }
    // Uses EXPECT rather than ASSERT because fatal assertions return without a value and so need a
    // void function. On failure the caller gets whatever was read, normally nothing.
    std::string Get(const std::string& name) {
        std::string data;
        EXPECT_TRUE(ReadWholeFile(P(name), data)) << GetLastError();
        return data;
    }
    // Keeps the order ListDirectory gives, which callers rely on when they compare against a fixed
    // list.
    std::vector<std::string> Names() {
        std::vector<FindData> entries;
        EXPECT_TRUE(ListDirectory(dir_, "*", entries));
        std::vector<std::string> names;
        for (auto& e : entries) names.push_back(e.name);
        return names;
    }
    std::string dir_;
};

// Runs the five dispositions against a missing and an existing file. The last error matters on
// success too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet report
// ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there.
TEST_F(FileTest, DispositionsOnExistingAndMissingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD error;        // last error after the call
        std::string after;  // content afterwards
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A fresh name for each case keeps one case's file from becoming the next one's existing
        // file.
        std::string name = "f" + std::to_string(i++);
        if (c.exists)
            Put(name, "old");
        File f;
        bool ok = f.Open(P(name), Access::ReadWrite, c.disposition);
        EXPECT_EQ(ok, c.ok) << c.disposition << " exists=" << c.exists;
        // Read before Close and the read-back below, since either could change the last error.
        EXPECT_EQ(GetLastError(), c.error) << c.disposition << " exists=" << c.exists;
        f.Close();
        std::string data;
        EXPECT_EQ(ReadWholeFile(P(name), data) ? data : "<none>", c.after) << c.disposition;
    }
}

TEST_F(FileTest, DescriptorsAreCloseOnExecAndModesHonoured) {
    // With this mask a plainly created 0644 file would end up as 0600, so the atomic writer's 0644
    // below shows that it sets the mode explicitly.
    mode_t old = umask(077);
    File f;
    ASSERT_TRUE(f.Open(P("shared"), Access::Write, CREATE_NEW, 0, 0600));
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_TRUE(fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
    std::string payload = "x";
    ASSERT_TRUE(WriteFileAtomic(P("wide"), payload.data(), 1, 0644));
    // The mask belongs to the whole process, so it is put back before the checks.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(P("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The atomic writer sets the mode asked for, whatever the umask.
    ASSERT_EQ(stat(P("wide").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, FullReadsShortReadsAndPositionalIo) {
    File f;
    ASSERT_TRUE(f.Open(P("data"), Access::ReadWrite, CREATE_NEW));
    std::string text = "0123456789";
    ASSERT_TRUE(f.Write(text.data(), text.size()));
    EXPECT_EQ(f.Tell(), 10);
    // Turns the content into "01ab456789", which the reads below depend on.
    ASSERT_TRUE(f.WriteAt(2, "ab", 2));
    EXPECT_EQ(f.Tell(), 10);  // positional writes leave the position alone

    char buf[16] = {};
    ASSERT_TRUE(f.Seek(4));
    size_t done = 0;
    // Asks for 16 bytes with only 6 left after offset 4. Read reports the short count and
    // succeeds, while ReadExact treats the same situation as an error.
    ASSERT_TRUE(f.Read(buf, sizeof(buf), done));
    EXPECT_EQ(done, 6u);  // the end of the file is not an error for Read
    EXPECT_EQ(std::string(buf, done), "456789");

    // Moves to offset 7, leaving three bytes, one fewer than ReadExact asks for.
    ASSERT_TRUE(f.Seek(-3, FILE_END));
    EXPECT_FALSE(f.ReadExact(buf, 4));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_TRUE(f.ReadExactAt(0, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "01ab");
    // Offset 8 leaves two bytes and three are wanted.
    EXPECT_FALSE(f.ReadExactAt(8, buf, 3));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    EXPECT_FALSE(f.Seek(-1, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
}

TEST_F(FileTest, SixtyFourBitSizesAndEndOfFile) {
    File f;
    ASSERT_TRUE(f.Open(P("big"), Access::ReadWrite, CREATE_NEW));
    // The file becomes 5368709128 bytes long. A size cut to 32 bits would come out as 1073741832,
    // so the comparison catches any narrowing on the way.
    const uint64_t far = (5ull << 30) + 7;  // beyond 32 bits, sparse
    ASSERT_TRUE(f.WriteAt(far, "z", 1));
    uint64_t size = 0;
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, far + 1);
    DWORD sector = 0;
    ASSERT_TRUE(f.SectorSize(sector));
    EXPECT_EQ(sector, 512u);
    uint64_t pos = 0;
    ASSERT_TRUE(f.Seek(4096, FILE_BEGIN, &pos));
    EXPECT_EQ(pos, 4096u);
    // Cuts the file at the current position, so the Seek to 4096 must come first.
    ASSERT_TRUE(f.SetEndOfFile());
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(f.Flush());
}

TEST_F(FileTest, NoFollowAndRegularOnlyRefuseOtherKinds) {
    Put("target", "secret");
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    File f;
    // Only the flag makes the difference: the same link opens normally two lines further down.
    EXPECT_FALSE(f.Open(P("link"), Access::Read, OPEN_EXISTING, kFileNoFollow));
    EXPECT_EQ(GetLastError(), ERROR_CANTOPEN);
    EXPECT_TRUE(f.Open(P("link"), Access::Read, OPEN_EXISTING));
    EXPECT_FALSE(f.Open("/dev/null", Access::Read, OPEN_EXISTING, kFileRegularOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(f.Open(dir_, Access::Write, OPEN_EXISTING));
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, whereas a missing file in an existing
    // folder gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(f.Open(P("missing/x"), Access::Write, CREATE_NEW));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, AtomicWriteReplacesWholeOrLeavesOldFile) {
    Put("cfg", "old content");
    // Shorter than the first content, so bytes left over from an overwrite in place would show up
    // in the read.
    Put("cfg", "new");
    EXPECT_EQ(Get("cfg"), "new");

    // A rename that cannot happen (the target is a non-empty folder) leaves it and no temporary.
    ASSERT_EQ(mkdir(P("busy").c_str(), 0755), 0);
    Put("busy/inner", "keep");
    std::string data = "payload";
    EXPECT_FALSE(WriteFileAtomic(P("busy"), data.data(), data.size(), 0644));
    EXPECT_EQ(Get("busy/inner"), "keep");
    // Exactly these two names prove that the failed write also removed its temporary file.
    EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "cfg"}));

    std::string longName(250, 'n');  // the temporary beside it must still fit the name limit
    // Common Linux file systems allow 255 bytes per name, so only five are left here; a temporary
    // named by adding a longer suffix would not fit.
    ASSERT_TRUE(WriteFileAtomic(P(longName), data.data(), data.size(), 0644));
    EXPECT_EQ(Get(longName), "payload");

    // The writer does not create missing parent folders.
    EXPECT_FALSE(WriteFileAtomic(P("nofolder/cfg"), data.data(), data.size(), 0644));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Two files made with the same prefix must get different names and be private to the owner. A
// prefix with a path in it is refused, since it could place the file outside the given folder.
TEST_F(FileTest, TemporaryFiles) {
    File a, b;
    std::string pa, pb;
    ASSERT_TRUE(CreateTempFile(dir_, "t", a, pa));
    ASSERT_TRUE(CreateTempFile(dir_, "t", b, pb));
    EXPECT_NE(pa, pb);
    struct stat st;
    ASSERT_EQ(stat(pa.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(CreateTempFile(dir_, "../t", a, pa));

    File anon;
    // The file has no name in the folder but works normally through its descriptor, so the listing
    // below still counts only the two named files.
    ASSERT_TRUE(CreateAnonymousTempFile(dir_, anon));
    ASSERT_TRUE(anon.Write("abc", 3));
    char buf[3];
    EXPECT_TRUE(anon.ReadExactAt(0, buf, 3));
    EXPECT_EQ(Names().size(), 2u);  // the unnamed file is not listed
}

TEST_F(FileTest, MoveAndCopyNeverReplaceUnlessAsked) {
    Put("a", "A");
    Put("b", "B");
    // Without the replace flag an existing target stops the move, and both files must keep their
    // content.
    EXPECT_FALSE(MoveFile(P("a"), P("b")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Get("a"), "A");
    EXPECT_EQ(Get("b"), "B");
    EXPECT_TRUE(MoveFile(P("a"), P("b"), kMoveReplaceExisting));
    EXPECT_EQ(Get("b"), "A");
    EXPECT_FALSE(PathExists(P("a")));

    ASSERT_EQ(chmod(P("b").c_str(), 0640), 0);
    // A fixed time in the past, so that a copy which merely got the current time cannot pass.
    ULONGLONG when = TimespecToFileTime({1500000000, 0});
    ASSERT_TRUE(SetFileTimes(P("b"), nullptr, nullptr, &when));
    Put("c", "C");
    // The last argument means "fail if the target exists"; with false, the copy below replaces it.
    EXPECT_FALSE(CopyFile(P("b"), P("c"), true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get("c"), "C");
    EXPECT_TRUE(CopyFile(P("b"), P("c"), false));
    EXPECT_EQ(Get("c"), "A");
    struct stat st;
    ASSERT_EQ(stat(P("c").c_str(), &st), 0);
    // The target had 0644 from Put, so 0640 can only have come from the source. The write time
    // below is carried over in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ULONGLONG write = 0;
    ASSERT_TRUE(GetFileTimes(P("c"), nullptr, nullptr, &write));
    EXPECT_EQ(write, when);
    // A copy never carries set-id bits.
    ASSERT_EQ(chmod(P("b").c_str(), 04755), 0);
    EXPECT_TRUE(CopyFile(P("b"), P("e"), true));
    ASSERT_EQ(stat(P("e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A missing source must be noticed before the target is created, or an empty file would be
    // left behind.
    EXPECT_FALSE(CopyFile(P("missing"), P("d"), false));
    EXPECT_FALSE(PathExists(P("d")));
}

TEST_F(FileTest, DeleteAndRemoveTreeStayInside) {
    std::string outside;
    ASSERT_TRUE(CreateTempDir("", "zov-outside-", outside));
    ASSERT_TRUE(WriteFileAtomic(outside + "/precious", "x", 1, 0644));
    ASSERT_EQ(mkdir(P("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("tree/sub").c_str(), 0755), 0);
    Put("tree/sub/file", "f");
    // The link leads out of the tree. RemoveTree has to delete the link itself and not walk
    // through it, which the file outside proves by surviving.
    ASSERT_EQ(symlink(outside.c_str(), P("tree/sub/escape").c_str()), 0);

    // A folder is neither a file to delete nor, while it has content, a folder to remove; only
    // RemoveTree takes it away whole.
    EXPECT_FALSE(DeleteFile(P("tree")));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectory(P("tree")));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(RemoveTree(P("tree")));
    EXPECT_FALSE(PathExists(P("tree")));
    EXPECT_TRUE(IsRegularFile(outside + "/precious"));

    // These name nothing, the root, the current folder or its parent, and a recursive delete must
    // refuse each of them before it starts.
    for (const char* bad : {"", "/", "//", ".", ".."}) {
        EXPECT_FALSE(RemoveTree(bad)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    RemoveTree(outside);
}

TEST(Wildcard, WindowsRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything", true},
        {"*.*", "noext", true},
        {"*.zir", "Backup.ZIR", true},
        {"*.zir", "backup.zirx", false},
        {"b?ck*", "BACKUP", true},
        {"?", "", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"\xC3\x89t*", "\xC3\xA9T\xC3\xA9", true},
        {"file.???", "file.txt", true},
        {"file.???", "file.tx", false},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(FileTest, ListingDescribesEntriesWithoutFollowingLinks) {
    Put("Doc.TXT", "12345");
    Put(".hidden", "");
    ASSERT_EQ(mkdir(P("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc", P("link").c_str()), 0);
    std::vector<FindData> all;
    ASSERT_TRUE(ListDirectory(dir_, "*", all));
    // Four entries for four created names: "." and ".." are not reported.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].name, ".hidden");
    EXPECT_TRUE(all[0].attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(all[1].name, "Doc.TXT");
    EXPECT_EQ(all[1].size, 5u);
    EXPECT_TRUE(all[1].isRegular);
    EXPECT_NE(all[1].lastWriteTime, 0u);
    EXPECT_EQ(all[2].name, "folder");
    EXPECT_TRUE(all[2].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(all[3].name, "link");
    EXPECT_TRUE(all[3].isSymlink);
    // The link points to a folder, yet it is described as a reparse point without the directory
    // flag. Code that walks a tree by that flag therefore does not follow links.
    EXPECT_TRUE(all[3].attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(all[3].attributes & FILE_ATTRIBUTE_DIRECTORY);

    std::vector<FindData> txt;
    ASSERT_TRUE(ListDirectory(dir_, "*.txt", txt));
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(txt[0].name, "Doc.TXT");
    // Listing a regular file fails with ERROR_DIRECTORY and does not return an empty result.
    EXPECT_FALSE(ListDirectory(P("Doc.TXT"), "*", txt));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(FileTest, AttributesMapToModeBitsAndXattr) {
    Put("f", "x");
    DWORD a = GetFileAttributes(P("f"));
    EXPECT_EQ(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), 0u);
    ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_READONLY));
    struct stat st;
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    // Read-only removes the write bits of owner, group and others alike. The mode is inspected
    // directly because root could write to the file regardless.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_TRUE(GetFileAttributes(P("f")) & FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);

    // Read-only on a folder is not enforced, as on Windows, so restores into it keep working.
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_TRUE(SetFileAttributes(P("d"), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(stat(P("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(GetFileAttributes(P("d")) & ~FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_EQ(GetFileAttributes(P("missing")), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Hidden and system have no mode bits and need a user attribute, which not every file system
    // supports; a harmless one is tried first.
    if (setxattr(P("f").c_str(), "user.zovprobe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user xattrs here";
    ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    char buf[32] = {};
    // One byte is held back so the zero-filled buffer still ends the string, as getxattr adds no
    // terminator.
    ASSERT_GT(getxattr(P("f").c_str(), "user.DOSATTRIB", buf, sizeof(buf) - 1), 0);
    // Hidden is 0x2 and system is 0x4, stored together as hexadecimal text.
    EXPECT_EQ(std::string(buf), "0x6");
    EXPECT_EQ(GetFileAttributes(P("f")), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    std::vector<FindData> entries;
    ASSERT_TRUE(ListDirectory(dir_, "f", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

// File times count 100-nanosecond steps from 1601, which lies 11644473600 seconds before the Unix
// epoch. Finer parts are dropped, so 199 ns becomes 1 step. For the last case, (1700000000 +
// 11644473600) * 10000000 + 1234567 = 133444736001234567.
TEST(FileTime, Conversions) {
    struct Case {
        timespec ts;
        ULONGLONG ft;
    } cases[] = {
        {{0, 0}, kFileTimeUnixEpoch},
        {{-11644473600LL, 0}, 0},
        {{-11644473601LL, 0}, 0},  // before 1601: clamped
        {{1, 199}, kFileTimeUnixEpoch + 10000000 + 1},
        {{1700000000, 123456700}, 133444736001234567ull},
    };
    for (const auto& c : cases) EXPECT_EQ(TimespecToFileTime(c.ts), c.ft) << c.ts.tv_sec;
    timespec back = FileTimeToTimespec(133444736001234567ull);
    EXPECT_EQ(back.tv_sec, 1700000000);
    EXPECT_EQ(back.tv_nsec, 123456700);
    FILETIME parts = MakeFileTime(0x0123456789ABCDEFull);
    EXPECT_EQ(parts.dwLowDateTime, 0x89ABCDEFu);
    EXPECT_EQ(parts.dwHighDateTime, 0x01234567u);
    EXPECT_EQ(FileTimeValue(parts), 0x0123456789ABCDEFull);
}

TEST(FileTime, LocalTimeIsWallClockEncodedAsUtc) {
    // Five hours behind UTC with no daylight rule, so the expected gap is the same all year. tzset
    // makes the C library pick up the change.
    setenv("TZ", "EST5", 1);
    tzset();
    ULONGLONG utc = SystemTimeAsFileTime();
    ULONGLONG local = LocalTimeAsFileTime();
    long long diff = static_cast<long long>(utc - local) / 10000000LL;
    // The two clocks are read one after the other, so the gap can fall just below 18000 seconds
    // and the division then drops the fraction; hence the tolerance.
    EXPECT_NEAR(static_cast<double>(diff), 5 * 3600.0, 2.0);
}

TEST_F(FileTest, TimesSetAndRead) {
    Put("t", "x");
    // Both nanosecond parts are multiples of 100, so they survive the conversion exactly.
    ULONGLONG access = TimespecToFileTime({1600000000, 500});
    ULONGLONG write = TimespecToFileTime({1400000000, 700});
    // A null pointer leaves that time as it is. The same holds for SetTimes on an open file below,
    // where only the write time moves, by 10000000 steps or one second.
    ASSERT_TRUE(SetFileTimes(P("t"), nullptr, &access, &write));
    ULONGLONG c = 0, a = 0, w = 0;
    ASSERT_TRUE(GetFileTimes(P("t"), &c, &a, &w));
    EXPECT_EQ(a, access);
    EXPECT_EQ(w, write);
    EXPECT_NE(c, 0u);
    File f;
    ASSERT_TRUE(f.Open(P("t"), Access::ReadWrite));
    ULONGLONG later = write + 10000000;
    ASSERT_TRUE(f.SetTimes(nullptr, nullptr, &later));
    ASSERT_TRUE(f.GetTimes(nullptr, &a, &w));
    EXPECT_EQ(w, later);
    EXPECT_EQ(a, access);  // untouched
}

TEST_F(FileTest, FreeSpaceMatchesStatvfs) {
    uint64_t mine = 0, total = 0, free = 0;
    ASSERT_TRUE(GetDiskFreeSpace(dir_, mine, total, free));
    struct statvfs v;
    ASSERT_EQ(statvfs(dir_.c_str(), &v), 0);
    // Block counts are in units of f_frsize, not f_bsize. Only the total is compared exactly,
    // because free space can change between the two calls.
    EXPECT_EQ(total, uint64_t(v.f_blocks) * v.f_frsize);
    EXPECT_LE(mine, free);
    EXPECT_LE(free, total);
    EXPECT_FALSE(GetDiskFreeSpace(P("missing"), mine, total, free));
}

TEST_F(FileTest, WriteLockIsSeenByOtherOpenings) {
    Put("w", "x");
    EXPECT_FALSE(IsFileBeingWritten(P("w")));
    File writer;
    ASSERT_TRUE(writer.Open(P("w"), Access::Write, OPEN_EXISTING, kFileWriteLock));
    EXPECT_TRUE(IsFileBeingWritten(P("w")));
    File second;
    // Both openings belong to this process and still conflict, so the lock is tied to the opening
    // and not to the process. CREATE_ALWAYS also requires the lock to be taken before truncation,
    // or the refused call would already have emptied the file.
    EXPECT_FALSE(second.Open(P("w"), Access::Write, CREATE_ALWAYS, kFileWriteLock));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Get("w"), "x");  // the refused opening did not truncate
    writer.Close();
    EXPECT_FALSE(IsFileBeingWritten(P("w")));
}

TEST_F(FileTest, PhysicalDriveNamesUseTheDiskTable) {
    Put("disk0.img", std::string(4096, 'D'));
    // Each line of the table names one disk, counted from 0, so one line defines PHYSICALDRIVE0
    // and leaves PHYSICALDRIVE1 missing. A regular image file may stand in for a device.
    Put("table", P("disk0.img") + "\n");
    setenv("ZOV_DISK_TABLE", P("table").c_str(), 1);
    File disk;
    ASSERT_TRUE(disk.Open(std::string("\\\\.\\PHYSICALDRIVE0"), Access::Read)) << GetLastError();
    uint64_t size = 0;
    ASSERT_TRUE(disk.Size(size));
    EXPECT_EQ(size, 4096u);
    ASSERT_TRUE(disk.Open(WString(u"\\\\.\\physicaldrive0"), Access::Read));
    EXPECT_FALSE(disk.Open(std::string("\\\\.\\PHYSICALDRIVE1"), Access::Read));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::string device;
    // No number, trailing text and a minus sign are all rejected, and the output must be left
    // empty.
    for (const char* bad : {"\\\\.\\PHYSICALDRIVE", "\\\\.\\PHYSICALDRIVE1x", "\\\\.\\PHYSICALDRIVE-1"}) {
        EXPECT_FALSE(ResolvePhysicalDrive(bad, device)) << bad;
        EXPECT_TRUE(device.empty());
    }
    // A disk can't be opened with a disposition that would empty it, even when an ordinary file
    // stands behind the name.
    EXPECT_FALSE(disk.Open(std::string("\\\\.\\PHYSICALDRIVE0"), Access::Write, CREATE_ALWAYS));
    unsetenv("ZOV_DISK_TABLE");
}

}  // namespace
