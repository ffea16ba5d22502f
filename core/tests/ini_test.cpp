/*
 * Tests CZovCfg on real files, each test in a temporary folder of its own. WriteRaw and ReadRaw go
 * around the class, so the tests can set up and check exact bytes: line ends, encoding, order and
 * spelling. The typed values are stored as text, which is why many tests write with a typed setter
 * and read the string back. No file exists until a test writes one.
 */
#include "zovpub/ini.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/zov_ini_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/Settings.ini";
        cfg_.SetFileName(FromUtf8(path_));
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the class reads it.
    void WriteRaw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string ReadRaw() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_, path_;
    CZovCfg cfg_;
};

TEST_F(IniTest, Int32ReadsByFormat) {
    struct Case {
        const char* text;  // nullptr: key missing
        // hex takes digits with or without 0x. Blanks around a number are ignored and reading
        // stops at the first character that does not fit, so "12abc" gives 12. Text with no number
        // at the start gives the default, but a bare "0x" gives 0.
        BOOL hex, sign;
        int32_t def, want;
    } cases[] = {
        {"0x1F", TRUE, FALSE, 7, 31}, {"1f", TRUE, FALSE, 7, 31},       {"1F", TRUE, FALSE, 7, 31},
        {"", TRUE, FALSE, 7, 7},      {nullptr, TRUE, FALSE, 7, 7},     {"zz", TRUE, FALSE, 7, 7},
        {" -5 ", FALSE, TRUE, 7, -5}, {"12abc", FALSE, TRUE, 7, 12},    {"-1", FALSE, FALSE, 7, -1},
        {"abc", FALSE, TRUE, 9, 9},   {"\t 42\t", FALSE, FALSE, 0, 42}, {"0x", TRUE, FALSE, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        std::string body = "[S]\n";
        if (c.text)
            body += std::string("k=") + c.text + "\n";
        WriteRaw(body);
        EXPECT_EQ(cfg_.GetInt32Value(u"S", u"k", c.def, c.hex, c.sign), c.want);
    }
    WriteRaw("[S]\nk=-1\n");
    // The same 32 bits seen as unsigned: -1 is 4294967295.
    EXPECT_EQ(uint32_t(cfg_.GetInt32Value(u"S", u"k", 0)), 4294967295u);
}

TEST_F(IniTest, TypedValuesRoundTrip) {
    ASSERT_TRUE(cfg_.SetInt32Value(u"T", u"h", 255, TRUE, FALSE));
    EXPECT_NE(ReadRaw().find("h=0x000000FF\n"), std::string::npos);
    for (int32_t v : {0, 1, -1, INT32_MIN, INT32_MAX, 123456}) {
        // Mode 0 is hex, 1 is signed and 2 has neither flag. Negative numbers must survive all
        // three, and the default 99 is not among the values, so a failed read cannot pass.
        for (int mode = 0; mode < 3; ++mode) {
            BOOL hex = mode == 0, sign = mode == 1;
            ASSERT_TRUE(cfg_.SetInt32Value(u"T", u"i", v, hex, sign));
            EXPECT_EQ(cfg_.GetInt32Value(u"T", u"i", 99, hex, sign), v) << v << " mode " << mode;
        }
    }
    for (int64_t v : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(0x123456789AB)}) {
        for (int mode = 0; mode < 3; ++mode) {
            BOOL hex = mode == 0, sign = mode == 1;
            ASSERT_TRUE(cfg_.SetInt64Value(u"T", u"l", v, hex, sign));
            EXPECT_EQ(cfg_.GetInt64Value(u"T", u"l", 99, hex, sign), v) << v << " mode " << mode;
        }
    }
    ASSERT_TRUE(cfg_.SetInt64Value(u"T", u"l", 255, TRUE, FALSE));
    EXPECT_EQ(cfg_.GetStringValue(u"T", u"l"), u"0x00000000000000FF");

    ASSERT_TRUE(cfg_.SetDoubleValue(u"T", u"d", 2.5));
    EXPECT_EQ(cfg_.GetStringValue(u"T", u"d"), u"2.500000");
    EXPECT_DOUBLE_EQ(cfg_.GetDoubleValue(u"T", u"d", 0), 2.5);
    // The default goes through the same text form with six decimals as a stored value, so
    // 0.1234567 comes back rounded.
    EXPECT_DOUBLE_EQ(cfg_.GetDoubleValue(u"T", u"missing", 0.1234567), 0.123457);
    ASSERT_TRUE(cfg_.SetStringValue(u"T", u"d", u"nonsense"));
    // Text that is no number gives 0 here and not the default, unlike the integer getters.
    EXPECT_EQ(cfg_.GetDoubleValue(u"T", u"d", 5.0), 0.0);

    GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 0xFE}}, back;
    ASSERT_TRUE(cfg_.SetGuidValue(u"T", u"g", g));
    // The first two bytes of the last field stand before the final dash and the other six after
    // it.
    EXPECT_EQ(cfg_.GetStringValue(u"T", u"g"), u"{12345678-9ABC-DEF0-0102-0304050607FE}");
    ASSERT_TRUE(cfg_.GetGuidValue(u"T", u"g", back));
    EXPECT_TRUE(back == g);
    ASSERT_TRUE(cfg_.SetStringValue(u"T", u"g", u"{12345678-9abc-def0-0102-0304050607fe}"));
    ASSERT_TRUE(cfg_.GetGuidValue(u"T", u"g", back));
    EXPECT_TRUE(back == g);
    ASSERT_TRUE(cfg_.SetStringValue(u"T", u"g", u"not a guid"));
    EXPECT_FALSE(cfg_.GetGuidValue(u"T", u"g", back));
    // A failed conversion clears the result, which still held g from the read before.
    EXPECT_EQ(back.Data1, 0u);
    EXPECT_TRUE(cfg_.GetGuidValue(u"T", u"nog", back));  // the all-zero default converts

    const WString text = u"Zoë \u4E2D \"quoted\" = x";
    ASSERT_TRUE(cfg_.SetStringValue(u"T", u"s", text.c_str()));
    EXPECT_EQ(cfg_.GetStringValue(u"T", u"s"), text);
    ASSERT_TRUE(cfg_.SetStringValue(u"T", u"s", nullptr));
    // Null is stored as an empty value. The key exists, so the default is not used.
    EXPECT_EQ(cfg_.GetStringValue(u"T", u"s", u"def"), u"");
}

TEST_F(IniTest, BinaryBlockChecksAndLength) {
    const uint8_t data[] = {0x00, 0x7F, 0x80, 0xFF, 0x10};
    ASSERT_TRUE(cfg_.SetBinaryValue(u"B", u"b", data, sizeof data));
    EXPECT_EQ(cfg_.GetStringValue(u"B", u"b"), u"007F80FF100E");  // sum 0x20E -> 0E
    uint8_t back[5] = {};
    ASSERT_TRUE(cfg_.GetBinaryValue(u"B", u"b", back, sizeof back));
    EXPECT_EQ(0, memcmp(back, data, sizeof data));
    // The length must match exactly: four bytes asked for, five stored.
    uint8_t shorter[4];
    EXPECT_FALSE(cfg_.GetBinaryValue(u"B", u"b", shorter, sizeof shorter));
    // The data is unchanged, but the last byte says 0F where the sum gives 0E, so the block is
    // refused.
    ASSERT_TRUE(cfg_.SetStringValue(u"B", u"b", u"007F80FF100F"));
    EXPECT_FALSE(cfg_.GetBinaryValue(u"B", u"b", back, sizeof back));
    EXPECT_FALSE(cfg_.SetBinaryValue(u"B", u"b", nullptr, 4));
    EXPECT_FALSE(cfg_.SetBinaryValue(u"B", u"b", data, 0));
    EXPECT_FALSE(cfg_.GetBinaryValue(u"B", u"b", nullptr, 4));
}

TEST_F(IniTest, StringsAreTrimmedAndNamesValidated) {
    WriteRaw("[S]\nk = \t value with blanks \t\nq=\" padded \"\n");
    EXPECT_EQ(cfg_.GetStringValue(u"S", u"k"), u"value with blanks");
    // The quotes come off first and the blanks inside them are then trimmed as well.
    EXPECT_EQ(cfg_.GetStringValue(u"S", u"q"), u"padded");
    // An empty or null section name reads as absent, and the default is trimmed like a value.
    EXPECT_EQ(cfg_.GetStringValue(u"", u"k", u"  dflt \t"), u"dflt");
    EXPECT_EQ(cfg_.GetStringValue(nullptr, u"k", u"d"), u"d");
    EXPECT_FALSE(cfg_.SetStringValue(u"", u"k", u"v"));
    EXPECT_FALSE(cfg_.SetStringValue(u"S", nullptr, u"v"));
    // A line break or '=' in what we write would add keys or sections of its own.
    EXPECT_FALSE(cfg_.SetStringValue(u"S", u"k", u"a\n[Evil]\nx=1"));
    EXPECT_FALSE(cfg_.SetStringValue(u"S", u"a=b", u"v"));
    EXPECT_FALSE(cfg_.SetStringValue(u"S]x", u"k", u"v"));
    // The refused writes above left the file as it was.
    EXPECT_EQ(cfg_.GetStringValue(u"S", u"k"), u"value with blanks");
    std::string big(5000, 'x');
    ASSERT_TRUE(cfg_.SetStringValue(u"S", u"big", FromUtf8(big).c_str()));
    // All 5000 characters are accepted for writing, but a read returns at most 4096.
    EXPECT_EQ(cfg_.GetStringValue(u"S", u"big").size(), 4096u);
}

TEST_F(IniTest, NamesIgnoreCaseAndFirstMatchWins) {
    WriteRaw("; comment\r\n[Trace]\r\nLevel=3\r\nlevel=4\r\n\r\n[TRACE]\r\nOther=1\r\n");
    EXPECT_EQ(cfg_.GetInt32Value(u"trace", u"LEVEL", 0), 3);
    EXPECT_EQ(cfg_.GetInt32Value(u"Trace", u"Other", 0), 0);  // only the first section counts
    ASSERT_TRUE(cfg_.SetInt32Value(u"TRACE", u"LeVeL", 9));
    // Writing changes the value of the first match alone. The file's own spelling of the key, the
    // CRLF line ends and the second level stay.
    EXPECT_EQ(ReadRaw(), "; comment\r\n[Trace]\r\nLevel=9\r\nlevel=4\r\n\r\n[TRACE]\r\nOther=1\r\n");
    ASSERT_TRUE(cfg_.SetInt32Value(u"Trace", u"New", 1));
    // A new key goes after the last key of the first matching section, ahead of the blank line
    // that separates the next one.
    EXPECT_EQ(ReadRaw(), "; comment\r\n[Trace]\r\nLevel=9\r\nlevel=4\r\nNew=1\r\n\r\n[TRACE]\r\nOther=1\r\n");
}

TEST_F(IniTest, SectionsAndRemovers) {
    ASSERT_TRUE(cfg_.SetStringValue(u"A", u"x", u"1"));
    ASSERT_TRUE(cfg_.SetStringValue(u"A", u"y", u"2"));
    ASSERT_TRUE(cfg_.SetStringValue(u"B", u"z", u"3"));
    EXPECT_EQ(ReadRaw(), "[A]\nx=1\ny=2\n\n[B]\nz=3\n");

    // The names are added to what the vector holds already; the caller clears it if need be.
    std::vector<WString> names = {u"keep"};
    cfg_.GetSectionNames(names);
    EXPECT_EQ(names, (std::vector<WString>{u"keep", u"A", u"B"}));
    std::vector<WString> keys = {u"keep"};
    cfg_.GetKeyNames(u"a", keys);
    EXPECT_EQ(keys, (std::vector<WString>{u"keep", u"x", u"y"}));

    WCHAR buf[64];
    DWORD n = cfg_.GetSection(u"A", buf, 64);
    // Each entry ends in a null, which gives 8 characters here. The count leaves out the closing
    // null after them.
    EXPECT_EQ(WString(buf, n), WString(u"x=1\0y=2\0", 8));
    EXPECT_EQ(buf[n], 0);
    n = cfg_.GetSection(u"A", buf, 6);
    // Entries are copied whole or not at all: x=1 with its null takes 4, and y=2 would need 4 more
    // in a buffer of 6.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(cfg_.GetSection(u"A", nullptr, 64), 0u);

    // The literal's own terminator is the second null that ends the list. An entry without a name
    // is skipped, one without = gets an empty value, and of the two p entries the later wins in
    // the map.
    ASSERT_TRUE(cfg_.SetSection(u"A", u"p=1\0bare\0=skipped\0p=2\0"));
    std::map<WString, WString> m;
    cfg_.GetSection(u"A", m);
    EXPECT_EQ(m, (std::map<WString, WString>{{u"p", u"2"}, {u"bare", u""}}));
    EXPECT_FALSE(cfg_.SetSection(u"A", nullptr));

    ASSERT_TRUE(cfg_.RemoveKey(u"B", u"Z"));
    EXPECT_EQ(cfg_.GetStringValue(u"B", u"z", u"gone"), u"gone");
    ASSERT_TRUE(cfg_.RemoveAllKeys(u"A"));
    // Removing all keys leaves the section's header in place, while RemoveSection takes that away
    // too.
    EXPECT_NE(ReadRaw().find("[A]"), std::string::npos);
    ASSERT_TRUE(cfg_.RemoveSection(u"A"));
    EXPECT_EQ(ReadRaw().find("[A]"), std::string::npos);
    EXPECT_NE(ReadRaw().find("[B]"), std::string::npos);
    // Removing what is not there counts as success.
    EXPECT_TRUE(cfg_.RemoveSection(u"Missing"));
}

TEST_F(IniTest, FileNameFromFormat) {
    CZovCfg cfg;
    cfg.SetFileName(u"%s/%s.ini", FromUtf8(dir_), u"Snap");
    EXPECT_EQ(cfg.GetFileName(), FromUtf8(dir_ + "/Snap.ini"));
    ASSERT_TRUE(cfg.SetInt32Value(u"S", u"k", 1));
    // The copy works on the same file, so it sees the value just written.
    CZovCfg copy(cfg);
    EXPECT_EQ(copy.GetInt32Value(u"S", u"k", 0), 1);
}

TEST_F(IniTest, MissingFileReadsAsAbsentAndRemovalCreatesNothing) {
    EXPECT_EQ(cfg_.GetInt32Value(u"S", u"k", 5), 5);
    EXPECT_TRUE(cfg_.RemoveKey(u"S", u"k"));
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    CZovCfg bad(FromUtf8(dir_ + "/no/such/dir/x.ini"));
    // A write creates a missing file but not the folders above it, so it fails here.
    EXPECT_FALSE(bad.SetInt32Value(u"S", u"k", 1));
}

TEST_F(IniTest, Utf16FileWithMarkIsReadAndKeptInItsForm) {
    std::u16string text = u"[Settings]\r\nLanguage=\u4E2D\u6587\r\n";
    std::string bytes = "\xFF\xFE";
    // Low byte first, to match the little-endian mark FF FE at the start.
    for (char16_t c : text) bytes += char(c & 0xFF), bytes += char(c >> 8);
    WriteRaw(bytes);
    EXPECT_EQ(cfg_.GetStringValue(u"settings", u"language"), u"\u4E2D\u6587");
    ASSERT_TRUE(cfg_.SetInt32Value(u"Settings", u"N", 1));
    std::string after = ReadRaw();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after.substr(0, 2), "\xFF\xFE");
    // Reading both the new key and the old text back shows that the added line was written as
    // UTF-16 too; 8-bit text in the middle would garble it.
    EXPECT_EQ(cfg_.GetInt32Value(u"Settings", u"N", 0), 1);
    EXPECT_EQ(cfg_.GetStringValue(u"settings", u"language"), u"\u4E2D\u6587");
}

// A hand-written 8-bit file keeps its bytes when another key is written.
TEST_F(IniTest, EightBitFileIsKeptAsItIs) {
    WriteRaw("[S]\nname=Zo\xEB\n");
    // A lone EB before a line break is not valid UTF-8, so the file is read as 8-bit text, where
    // that byte is U+00EB.
    EXPECT_EQ(cfg_.GetStringValue(u"S", u"name"), u"Zo\u00EB");
    ASSERT_TRUE(cfg_.SetInt32Value(u"S", u"n", 2));
    // The byte stays EB and does not become C3 AB, the UTF-8 form.
    EXPECT_EQ(ReadRaw(), "[S]\nname=Zo\xEB\nn=2\n");
}

TEST_F(IniTest, FileWeWriteIsPlainUtf8AndModeIsKept) {
    ASSERT_TRUE(cfg_.SetStringValue(u"S", u"k", u"Zoë"));
    EXPECT_EQ(ReadRaw(), "[S]\nk=Zo\xC3\xAB\n");
    // A rewrite that left the file with the usual default mode would show against 0600.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    ASSERT_TRUE(cfg_.SetStringValue(u"S", u"k", u"2"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two real processes rewriting the same file: under the lock neither loses a key.
TEST_F(IniTest, TwoProcessesWritingDifferentKeysLoseNothing) {
    constexpr int kWrites = 1000;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            CZovCfg cfg(FromUtf8(path_));
            // The prefixes keep the two sets of keys apart, so each write adds a key. If one
            // process overwrote the other's change, the total of 2000 would fall short.
            WString prefix = k == 0 ? u"a" : u"b";
            for (int i = 0; i < kWrites; ++i) {
                WString key = prefix + FromUtf8(std::to_string(i));
                if (!cfg.SetInt32Value(u"Race", key.c_str(), i))
                    _exit(1);
            }
            // The child must not return from the test body, or its TearDown would delete the
            // folder while the other process still writes. _exit also skips the exit handlers and
            // the buffered output inherited from the parent.
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<WString> keys;
    cfg_.GetKeyNames(u"Race", keys);
    EXPECT_EQ(keys.size(), size_t(2 * kWrites));
    // Steps of 111 sample ten keys of each process, the first and the last (999) among them.
    for (int i = 0; i < kWrites; i += 111) {
        EXPECT_EQ(cfg_.GetInt32Value(u"Race", (u"a" + FromUtf8(std::to_string(i))).c_str(), -1), i);
        EXPECT_EQ(cfg_.GetInt32Value(u"Race", (u"b" + FromUtf8(std::to_string(i))).c_str(), -1), i);
    }
}

}  // namespace
