/*
 * Checks the trace writer's line format, filtering, file handling and console output by comparing
 * whole outputs with literal text. A typical test writes a Settings.ini into a scratch folder,
 * configures the trace for it, traces a few lines and reads the file back decoded. The trace
 * configuration is shared by the whole process, so the fixture puts it back after each test. The
 * clock, thread id and time zone are fixed so that the time and Tid prefixes can be compared
 * exactly.
 */
#include "zovpub/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

// 2015-07-16 13:05:54.123 UTC.
constexpr int64_t kClock = INT64_C(1437051954123);

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ZovTraceSetTestClock(kClock);
        ZovTraceSetTestTid(1234);
    }
    // The last test reads the configuration without setting one, so the trace must point at the
    // program folder again after each test, whatever order they run in.
    void TearDown() override {
        ZovTraceSetTestClock(0);
        ZovTraceSetTestTid(0);
        ZovTraceConfigure(FromUtf8(ZovProgramFolder()), ZovExecutableName());
    }

    // A fresh output folder with the given [Trace] settings (none when ini is empty).
    std::string Configure(const std::string& name, const std::string& ini, const WString& exe = u"case") {
        std::string dir = zovtest::Scratch(name);
        if (!ini.empty())
            zovtest::WriteBytes(dir + "Settings.ini", "[Trace]\n" + ini);
        // The settings file must be in place by now; the scratch folder was emptied, so no file of
        // an earlier run takes part.
        ZovTraceConfigure(FromUtf8(dir), exe);
        return dir;
    }

    // The file's text after its byte-order mark; fails when the mark is missing.
    static std::string Lines(const std::string& dir, const std::string& exe = "case") {
        // Closes the trace before reading. A test that traces again afterwards configures it anew
        // first, as the recreate test does.
        ZovTraceClose();
        std::string bytes = zovtest::ReadBytes(dir + "Trace/" + exe + ".txt");
        // A missing or empty file gives an empty text without failing the byte-order mark check.
        if (bytes.empty())
            return "";
        EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
        WString text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return ToUtf8(text);
    }

    // The same without the settings line that a configuration at Level 3 writes first.
    static std::string Body(const std::string& dir) {
        std::string all = Lines(dir);
        // Searches the whole text because Out can put a prefix before this phrase; the cut then
        // drops everything through the first line end.
        if (all.find("Out dir is '") != std::string::npos)
            all = all.substr(all.find("\r\n") + 2);
        return all;
    }
};

// With no settings file, an error passes and a warning does not. Error code 2 is given directly,
// and its system text is appended to the message.
TEST_F(TraceTest, DefaultsWriteErrorsWithTimeThreadAndFunction) {
    std::string dir = Configure("defaults", "");
    ZovTrace(ZOV_TRACE_ERROR, 2, u"CZovXml::Load", u"xml.cpp", 10, u"Open file '%s' failed", u"/x/a.xml");
    ZovTrace(ZOV_TRACE_WARN, 0, u"F", nullptr, 0, u"warnings are filtered out");
    EXPECT_EQ(Lines(dir),
              "2015-07-16 13:05:54:123 Tid=1234 CZovXml::Load() Open file '/x/a.xml' failed "
              "Error code=0x00000002(The system cannot find the file specified.)\r\n");
}

// Out is read as hexadecimal flags: 3F is 20+10+8+4+2+1 and turns on every part. The output order
// is fixed: source, time, thread, level, function. Flag 10 gives the bare file name after either
// kind of slash, while 8 keeps the path as passed. A null source leaves out the source part
// together with its line number.
TEST_F(TraceTest, OutFlagsSelectPrefixParts) {
    struct Case {
        const char* out;
        DWORD level;
        const char* source;
        const char* expected;
    } cases[] = {
        {"10", 0, ".\\x.cpp", "x.cpp(12): msg\r\n"},
        {"10", 0, "dir/x.cpp", "x.cpp(12): msg\r\n"},
        {"8", 0, ".\\x.cpp", ".\\x.cpp(12): msg\r\n"},
        {"8", 0, nullptr, "msg\r\n"},
        {"20", 3, nullptr, "Info msg\r\n"},
        {"20", 2, nullptr, "Critical msg\r\n"},
        {"4", 0, nullptr, "Fn() msg\r\n"},
        {"3F", 1, "a.cpp", "a.cpp(12): 2015-07-16 13:05:54:123 Tid=1234 Warn Fn() msg\r\n"},
        {"0", 0, "a.cpp", "msg\r\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Level=3 lets the level of every case through, but also writes the settings line, which
        // Body removes. Each case has its own folder, out0, out1 and so on.
        std::string dir = Configure("out" + std::to_string(n++), std::string("Out=") + c.out + "\nLevel=3\n");
        ZovTrace(c.level, 0, "Fn", c.source, 12, u"msg");
        EXPECT_EQ(Body(dir), c.expected) << "Out=" << c.out;
    }
    // A level above 3 is named Info.
    ZovTraceSettings s = ZovGetTraceSettings();
    ASSERT_EQ(s.level, 3u);
}

TEST_F(TraceTest, LevelAboveThreeReadsAsThreeAndModeZeroWritesNothing) {
    std::string dir = Configure("level7", "Out=0\nLevel=7\n");
    EXPECT_EQ(ZovGetTraceSettings().level, 3u);
    ZovTrace(ZOV_TRACE_INFO, 0, nullptr, nullptr, 0, u"info");
    // Level 4 is above the limit of 3 that the setting 7 was cut to, so this line must not appear.
    ZovTrace(4, 0, nullptr, nullptr, 0, u"above");
    EXPECT_EQ(Lines(dir), "Out dir is '" + dir + "', out file name is 'case'\r\ninfo\r\n");

    std::string off = Configure("mode0", "Mode=0\nLevel=3\n");
    ZovTrace(ZOV_TRACE_ERROR, 5, u"F", nullptr, 0, u"even errors");
    struct stat st;
    // Mode=0 must not even create the file, although Level=3 would let the error through.
    EXPECT_NE(::stat((off + "Trace/case.txt").c_str(), &st), 0);
}

// The code is taken from the thread's last error, here 5. Both that value and errno must survive
// the call, so that callers can trace a failure first and still inspect it afterwards.
TEST_F(TraceTest, LastErrorTextIsAppendedAndLastErrorKept) {
    std::string dir = Configure("lasterror", "Out=0\n");
    SetLastError(ERROR_ACCESS_DENIED);
    errno = EPIPE;
    ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, nullptr, nullptr, 0, u"open");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(Lines(dir), "open Error code=0x00000005(Access is denied.)\r\n");
}

// Uses iconv as a decoder independent of the test's own. Naming UTF-16LE makes iconv keep the
// byte-order mark as a character, hence EF BB BF at the start. The %s arguments cover narrow UTF-8
// and wide text, and U+1F600 covers a character stored as two UTF-16 units.
TEST_F(TraceTest, FileIsUtf16WithBomAndReadsBackThroughIconv) {
    std::string dir = Configure("iconv", "Out=0\n", u"ZovWin");
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"caf\u00e9 %s %d", "\xe2\x82\xac", 5);
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"%s", u"\U0001F600");
    ZovTraceClose();
    int code = -1;
    std::string text =
        zovtest::Run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", dir + "Trace/ZovWin.txt"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text,
              "\xEF\xBB\xBF"
              "caf\u00e9 \u20ac 5\r\n\U0001F600\r\n");
}

TEST_F(TraceTest, StartRecreatesTheFileAndAppendsAfterReopen) {
    std::string dir = Configure("recreate", "Out=0\n");
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"old run");
    EXPECT_EQ(Lines(dir), "old run\r\n");
    // Configuring again for the same folder and name must start the file over; "old run" is
    // already on disk because Lines closed it.
    ZovTraceConfigure(FromUtf8(dir), u"case");
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"new run");
    EXPECT_EQ(Lines(dir), "new run\r\n");
}

TEST_F(TraceTest, PlantedLinksAreNeverFollowed) {
    std::string victimDir = zovtest::Scratch("victim");
    // Named case.txt so that both the linked file and the linked Trace folder below lead to this
    // one file; a single check at the end covers both.
    std::string victim = victimDir + "case.txt";
    zovtest::WriteBytes(victim, "precious");
    // A link in the file's place.
    std::string dir = zovtest::Scratch("plantfile");
    zovtest::WriteBytes(dir + "Settings.ini", "[Trace]\nOut=0\n");
    std::filesystem::create_directories(dir + "Trace");
    ::symlink(victim.c_str(), (dir + "Trace/case.txt").c_str());
    ZovTraceConfigure(FromUtf8(dir), u"case");
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"line");
    EXPECT_EQ(Lines(dir), "line\r\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "Trace/case.txt"));
    // A link in the folder's place: the line is lost, nothing is written through it.
    std::string dir2 = zovtest::Scratch("plantdir");
    zovtest::WriteBytes(dir2 + "Settings.ini", "[Trace]\nOut=0\n");
    ::symlink(victimDir.c_str(), (dir2 + "Trace").c_str());
    ZovTraceConfigure(FromUtf8(dir2), u"case");
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"line");
    ZovTraceClose();
    EXPECT_EQ(zovtest::ReadBytes(victim), "precious");
}

TEST_F(TraceTest, ConsoleModeWritesUtf8ToStdout) {
    // Configured before the capture starts, so that only the traced line is compared. Console
    // output is UTF-8 and carries no byte-order mark.
    Configure("console", "Out=0\nMode=4\n");
    ::testing::internal::CaptureStdout();
    ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"to console \u00e9");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to console \u00e9\r\n");
}

TEST_F(TraceTest, StartupTracesToThePrivateProgramFolder) {
    ZovTraceSettings s = ZovGetTraceSettings();
    EXPECT_EQ(ToUtf8(s.outputFolder), ZovProgramFolder());
    EXPECT_EQ(s.exeName, ZovExecutableName());
    EXPECT_EQ(ToUtf8(s.traceFile), ZovProgramFolder() + "Trace/" + ToUtf8(ZovExecutableName()) + ".txt");
}

}  // namespace
