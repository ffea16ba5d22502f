// Byte layout, volume boundaries and the open checks of archive volumes.
#include "fixture.h"

#include "../src/archive.h"
#include "../src/work.h"

#include "platform/win32/error.h"

#include <sys/stat.h>

#include <functional>

using namespace zovtest;
using namespace zovfile;

namespace {

// Writes real volumes into a private folder. The limit of 1024 less the 26-byte volume header
// leaves 998 stream bytes in each volume, and the stream ends with the 88-byte backup header; the
// sizes in the tests below follow from these numbers.
class Format : public ::testing::Test {
protected:
    // The slash belongs to dir because file names are appended to it directly.
    void SetUp() override { dir = MakeTempDir("fmt") + "/"; }
    void TearDown() override { Exec({"rm", "-rf", dir}); }

    // Writes a stream of n payload bytes and the backup header at volume limit 1024.
    void WriteStream(const WString& base, size_t n, int first = 0) {
        CVolFile v;
        v.bh.volumeSize = 1024;
        v.vh.time = 0x01D0000000000000ull;
        v.vh.kind = 1;
        // The root area of 100 bytes has to be larger than its one 58-byte entry, or opening the
        // volume would refuse the backup header.
        v.bh.rootCount = 1;
        v.bh.rootSize = 100;
        v.bh.dirSize = 100;
        v.BeginWrite(dir, base, first);
        std::string payload(n, 'x');
        ASSERT_TRUE(v.Write(payload.data(), payload.size()));
        ASSERT_TRUE(v.AddBackupHdr());
        total = v.bh.total;
        // After the backup header, current is one past the number of the last volume.
        last = v.current - 1;
    }
    // A missing file gives -1, which no real size equals.
    off_t Size(const std::string& name) {
        struct stat st;
        return ::stat((dir + name).c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir;
    uint64_t total = 0;
    int last = 0;
};

TEST_F(Format, RecordsAreByteExact) {
    DirEntry e{0x11223344, -1, 0x0102030405060708ull, 2, 0x10000020, 58, 6, 36, 1000, 500};
    uint8_t raw[58];
    EncodeEntry(e, raw);
    // Numbers are stored low byte first: -1 fills bytes 4 to 7 with FF, and byte 8 holds 08, the
    // lowest byte of 0x0102030405060708. The last field takes bytes 50 to 57 and so ends the
    // 58-byte record.
    EXPECT_EQ(Get32(raw + 4), 0xFFFFFFFFu);
    EXPECT_EQ(raw[8], 0x08);
    EXPECT_EQ(Get32(raw + 24), 0x10000020u);
    EXPECT_EQ(Get16(raw + 32), 6);
    EXPECT_EQ(Get64(raw + 50), 500u);
    DirEntry back;
    DecodeEntry(raw, back);
    EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);

    VolHdr h;
    InitVolHdr(h);
    h.volume = 7;
    h.time = 5;
    h.kind = 2;
    h.compression = 1;
    uint8_t vr[26];
    EncodeVolHdr(h, vr);
    // The test sets neither the magic nor the version, so both must come from InitVolHdr or
    // EncodeVolHdr. OpenChecks damages bytes at these same offsets.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vr), 4), "EGOV");
    EXPECT_EQ(Get16(vr + 4), 1);
    EXPECT_EQ(Get32(vr + 8), 7u);
    EXPECT_EQ(vr[20], 2);
    EXPECT_EQ(vr[21], 1);
}

TEST_F(Format, VolumeBoundaries) {
    // The total counts payload, filler and backup header but not the volume headers. With 1946
    // payload bytes, volume 2 has 50 left, too few for 88, so filler brings the stream to 1996 and
    // the header makes it 2084. The last file then holds 26 + 88 bytes.
    struct Case {
        size_t payload;
        uint64_t total;  // T, filler and header included
        int volumes;
        off_t lastSize;
    } cases[] = {
        {998, 998 + 88, 2, 26 + 88},       // stream ends at the limit: header alone in a new volume
        {998 - 88, 998, 1, 1024},          // exactly 88 left: the header ends the volume
        {998 - 87, 998 + 88, 2, 26 + 88},  // 87 left: filler, header in a new volume
        {998 * 2 - 50, 2084, 3, 26 + 88},  // 50 left in volume 2
        {100, 188, 1, 26 + 188},           // the smallest stream that holds its directory
        {998 * 3 - 88, 998 * 3, 3, 1024},  // T an exact multiple of 998
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Volumes of the case before must go, since a new volume never replaces a file. The shell
        // is there to expand the pattern, which Exec does not do.
        Exec({"sh", "-c", "rm -f " + dir + "*.zir"});
        WriteStream(u"B", c.payload);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(last + 1, c.volumes);
        for (int i = 0; i < last; ++i) EXPECT_EQ(Size("B" + std::to_string(i) + ".zir"), 1024);
        EXPECT_EQ(Size("B" + std::to_string(last) + ".zir"), c.lastSize);
        // The first number is worked out from the total alone: 2084 bytes need three volumes, so a
        // last volume 2 means the first is 0.
        EXPECT_EQ(FirstVolume(last, total, 1024), 0);
        CVolFile r;
        // readHeader works both ways: true asks for the backup header, and on return it tells
        // whether a valid one was found.
        bool readHeader = true;
        EXPECT_EQ(r.Open(dir, u"B" + U16(std::to_string(last)), readHeader), last);
        EXPECT_TRUE(readHeader);
        EXPECT_EQ(r.first, 0);
    }
}

TEST_F(Format, InnerVolumeIsNotALastVolume) {
    // 3000 bytes fill volumes 0 to 2 and put 6 in volume 3, so B1 ends in payload where a last
    // volume has its backup header. Open still returns its number but clears readHeader and sets
    // the error.
    WriteStream(u"B", 3000);
    CVolFile r;
    bool readHeader = true;
    EXPECT_EQ(r.Open(dir, u"B1", readHeader), 1);
    EXPECT_FALSE(readHeader);
    EXPECT_EQ(platform::win32::GetLastError(), ZOV_ERR_NOT_MAIN_VOL);
}

TEST_F(Format, OpenChecks) {
    // Starting at 11 gives a number of two digits, and 188 stream bytes fit into this single
    // volume.
    WriteStream(u"B", 100, 11);
    std::string good = ReadFile(dir + "B11.zir");
    struct Case {
        const char* what;
        size_t offset;  // byte to change in the volume header (or from the end when >= 1000)
        uint8_t value;
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {"magic", 0, 'X', u"B11", ZOV_ERR_NOT_VOL},
        {"major", 4, 2, u"B11", ZOV_ERR_FMT_VER},
        {"negative number", 11, 0x80, u"B11", ZOV_ERR_NOT_VOL},
        {"kind", 20, 4, u"B11", ZOV_ERR_NOT_VOL},
        {"compression", 21, 3, u"B11", ZOV_ERR_NOT_VOL},
        {"name says 12", 0, 'E', u"B12", ZOV_ERR_BAD_VOL},
        {"no base name", 0, 'E', u"11", ZOV_ERR_BAD_VOL},
        {"backup header crc", 1000 + 20, 0xFF, u"B11", ZOV_ERR_NOT_MAIN_VOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        // The file is 26 + 188 = 214 bytes long, so offset 1020 means 214 - 88 + 20 = 146, inside
        // the backup header.
        size_t at = c.offset >= 1000 ? bytes.size() - 88 + (c.offset - 1000) : c.offset;
        bytes[at] = char(c.value);
        std::string path = dir + U8(c.name) + ".zir";
        WriteFile(path, bytes);
        CVolFile r;
        bool readHeader = true;
        int n = r.Open(dir, c.name, readHeader);
        EXPECT_FALSE(readHeader);
        // A bad backup header does not have to make Open return -1, as an inner volume shows, so
        // here the error code alone is checked.
        if (c.error != ZOV_ERR_NOT_MAIN_VOL) {
            EXPECT_EQ(n, -1);
        }
        EXPECT_EQ(platform::win32::GetLastError(), c.error);
        if (U8(c.name) != "B11")
            ::unlink(path.c_str());
    }
    // A zero time is no volume either.
    std::string bytes = good;
    // Bytes 12 to 19 hold the time.
    for (int i = 12; i < 20; ++i) bytes[i] = 0;
    WriteFile(dir + "B11.zir", bytes);
    CVolFile r;
    bool readHeader = true;
    EXPECT_EQ(r.Open(dir, u"B11", readHeader), -1);
}

// Each backup-header check on its own, with a valid CRC, in 64-bit arithmetic.
TEST(BackupHeader, EachCheckRefusesWithAValidCrc) {
    BakHdr good;
    InitBakHdr(good);
    good.total = 10000;
    good.volumeSize = 1024;
    good.dirOffset = 5000;
    good.dirSize = 400;
    good.rootCount = 1;
    good.rootSize = 100;
    // The CRC is computed after the patch. Without that, each case would be refused for its CRC
    // and the check it is meant for would go untested. Decoding again gives CheckBakHdr the fields
    // as they would be read from a file.
    auto check = [](BakHdr h) {
        uint8_t raw[kBakHdrSize];
        EncodeBakHdr(h, raw);
        Put32(raw + 4, BakHdrCrc(raw));
        DecodeBakHdr(raw, h);
        return CheckBakHdr(raw, h);
    };
    EXPECT_EQ(check(good), 0u);
    // The directory must end before the backup header, the last 88 of the 10000 bytes: 5000 + 4950
    // = 9950 is below the total and still refused. An offset of ~0 - 10 plus 400 would wrap to 389
    // in 64 bits and look valid.
    struct Case {
        const char* what;
        std::function<void(BakHdr&)> patch;
    } cases[] = {
        {"magic", [](BakHdr& h) { h.magic[0] = 'X'; }},
        {"directory beyond the stream", [](BakHdr& h) { h.dirOffset = 9600; }},
        {"stored directory beyond the stream", [](BakHdr& h) { h.dirStored = 4950; }},
        {"directory offset past the end", [](BakHdr& h) { h.dirOffset = ~0ull - 10; }},
        {"no root entries", [](BakHdr& h) { h.rootCount = 0; }},
        {"root area not larger than its entries", [](BakHdr& h) { h.rootSize = 58; }},
        // 0x05000000 * 58 wraps to 0x22000000 in 32 bits, below the root size.
        {"root count that overflows 32 bits",
         [](BakHdr& h) {
             // The total and directory size grow as well, so that the root count is the one thing
             // wrong.
             h.total = 0x40000000;
             h.dirOffset = 0;
             h.dirSize = 0x30000000;
             h.rootCount = 0x05000000;
             h.rootSize = 0x30000000;
         }},
        {"volume limit below 1024", [](BakHdr& h) { h.volumeSize = 1023; }},
        {"comment too long", [](BakHdr& h) { h.commentLength = 61442; }},
        {"empty directory", [](BakHdr& h) { h.dirSize = 0; }},
    };
    for (const Case& c : cases) {
        BakHdr h = good;
        c.patch(h);
        EXPECT_EQ(check(h), ZOV_ERR_NOT_MAIN_VOL) << c.what;
    }
    // The first volume of a last volume, exact multiples of 998 included; never negative or wrapped.
    EXPECT_EQ(FirstVolume(5, 998 * 6, 1024), 0);
    // One byte over six full volumes needs a seventh, which would have to start at number -1.
    EXPECT_EQ(FirstVolume(5, 998 * 6 + 1, 1024), -1);
    EXPECT_EQ(FirstVolume(7, 998 * 2, 1024), 6);
    EXPECT_LT(FirstVolume(0x7FFFFFFF, 1ull << 62, 1024), 0);
}

TEST_F(Format, NewVolumeNeverReplacesAFile) {
    WriteFile(dir + "B0.zir", "another job's volume");
    CVolFile v;
    v.bh.volumeSize = 1024;
    v.vh.time = 1;
    v.vh.kind = 1;
    v.BeginWrite(dir, u"B", 0);
    // The refusal shows no later than the first write, and the file keeps its content.
    EXPECT_FALSE(v.Write("x", 1));
    EXPECT_EQ(ReadFile(dir + "B0.zir"), "another job's volume");
}

TEST(Names, LinuxNamesRoundTrip) {
    // Backslash and colon are ordinary characters in Linux names but have a meaning in Windows
    // paths, and two of the names are not valid UTF-8. Each must become a safe entry name and come
    // back byte for byte.
    const char* names[] = {"plain",
                           "with space",
                           "back\\slash",
                           "co:lon",
                           "\xff\xfe invalid",
                           "\xc3\xa9t\xc3\xa9",
                           "\xf0\x9f\x98\x80 emoji",
                           "\xed\xa0\x80 surrogate bytes"};
    for (const char* n : names) {
        WString w = NameFromPosix(n);
        EXPECT_TRUE(IsSafeEntryName(w)) << n;
        EXPECT_EQ(NameToPosix(w), n);
    }
    // As entry names these could split a path, climb out of a folder or pass for a drive.
    for (const char16_t* bad : {u"", u".", u"..", u"a\\b", u"a/b", u"C:"}) EXPECT_FALSE(IsSafeEntryName(bad));
    EXPECT_TRUE(IsRootName(u"C:"));
    EXPECT_TRUE(IsRootName(u"\\\\srv\\data"));
    EXPECT_FALSE(IsRootName(u"\\\\srv"));
    EXPECT_FALSE(IsRootName(u"\\\\..\\x\\y"));
}

TEST(Names, CaseTwinsKeepAStableOrder) {
    // Case is ignored first, which puts "apple" before "Banana"; only names that are then equal
    // are told apart by case, capitals first.
    EXPECT_LT(CompareNames(u"Makefile", u"makefile"), 0);
    EXPECT_LT(CompareNames(u"apple", u"Banana"), 0);
    EXPECT_EQ(CompareNames(u"x", u"x"), 0);
    // The items are listed in the order CompareNames gives.
    std::vector<Item> items(3);
    items[0].name = u"Makefile";
    items[1].name = u"makefile";
    items[2].name = u"zeta";
    EXPECT_EQ(FindInArea(items, u"makefile"), 1);
    // An exact match wins over its twin. "MAKEFILE" has none, so the first name equal without
    // regard to case is taken.
    EXPECT_EQ(FindInArea(items, u"MAKEFILE"), 0);
    EXPECT_EQ(FindInArea(items, u"nothing"), -1);
}

TEST(Paths, DestinationMapping) {
    struct Case {
        const char16_t* path;
        const char* target;
    } cases[] = {
        {u"C:\\a\\b.txt", "/d/[Drive C]/a/b.txt"},
        {u"\\\\srv\\data\\x.doc", "/d/[data at srv]/x.doc"},
        {u"C:", "/d/[Drive C]"},
    };
    for (const Case& c : cases) {
        std::string t;
        ASSERT_TRUE(MapTarget(c.path, "/d", t)) << U8(c.path);
        EXPECT_EQ(t, c.target);
    }
    std::string t;
    EXPECT_FALSE(MapTarget(u"relative\\x", "/d", t));
    // Mapped as it stands, this would climb from "/d/[Drive C]/a" to "/d/etc", outside the drive's
    // folder.
    EXPECT_FALSE(MapTarget(u"C:\\a\\..\\..\\etc", "/d", t));
}

TEST(SwapTable, NamesItsFiles) {
    // The partition row and the heading must be skipped, columns are parted by spaces or tabs, and
    // \040 and \134 are octal for a space and a backslash.
    const std::string table =
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sda3                               partition\t8388604\t\t0\t\t-2\n"
        "/swapfile                               file\t\t1048572\t\t0\t\t-3\n"
        "/home/a\\040b/swap\\134x              file\t\t4092\t\t0\t\t-4\n";
    EXPECT_EQ(ParseSwapFiles(table), (std::vector<std::string>{"/swapfile", "/home/a b/swap\\x"}));
    EXPECT_TRUE(ParseSwapFiles("Filename\tType\tSize\tUsed\tPriority\n").empty());
    EXPECT_TRUE(ParseSwapFiles("").empty());
}

}  // namespace
