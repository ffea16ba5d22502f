// The history log: the line format, rotation and expiry with a fixed clock, the readers as the log
// viewer uses them, the option rules, two processes writing at once sharing their options, and the
// log mutex's bounded wait and abandonment.
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;
using platform::win32::ToUtf8;

namespace {

std::string Prog() {
    return ZovProgramFolder();
}
std::string LogDir() {
    return Prog() + "log/";
}
std::string Current() {
    return LogDir() + "tarnwick.log";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The UTF-16LE file as UTF-8, without the byte-order mark (which must be there).
std::string Text(const std::string& path) {
    std::string raw = ReadAll(path);
    if (raw.size() < 2 || raw.substr(0, 2) != "\xFF\xFE")
        return "<no bom>";
    std::u16string w((raw.size() - 2) / 2, u'\0');
    std::memcpy(w.data(), raw.data() + 2, w.size() * 2);
    return ToUtf8(w);
}

void SetMTime(const std::string& path, int64_t seconds) {
    timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

void MakeRotated(const std::string& name) {
    std::ofstream(LogDir() + name, std::ios::binary) << std::string("\xFF\xFE", 2);
}

constexpr int64_t kT0 = 1797662754;  // 2026-12-19 06:45:54 UTC

class HistoryLog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        LogUninitialize();
        fs::remove_all(LogDir());
        fs::remove(Prog() + "Settings.ini");
        ZovPub2SetTestClock(kT0);
        ASSERT_TRUE(LogInitialize());
    }
    void TearDown() override {
        ZovPub2SetTestClock(0);
        ZovLogSetMutexWaitForTesting(10000);
    }
};

TEST_F(HistoryLog, LineFormat) {
    ZovWriteLog(ZOV_LOG_INFO, u"Backup", u"Disk %d done|ok\r\n", 1);
    ZovWriteLog(ZOV_LOG_ERROR, nullptr, u"%s", u"failed");
    EXPECT_EQ(Text(Current()),
              "2|2026-12-19 06:45:54|Backup|Disk 1 doneok|\r\n"
              "0|2026-12-19 06:45:54|" +
                  ToUtf8(ZovExecutableName()) + "|failed|\r\n");
    EXPECT_EQ(
        fs::status(Current()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST_F(HistoryLog, RotationBySizeAndTheNamesOfRotatedLogs) {
    tagZOVLOGOPT o;
    o.LogSize = 1;
    ASSERT_TRUE(ZovSetLogOption(o));
    int lines = 0;
    while (fs::exists(Current()) || lines == 0) {
        ZovPub2SetTestClock(kT0 + lines);
        ZovWriteLog(ZOV_LOG_INFO, u"Test", u"line %03d of a log that fills up", lines);
        ++lines;
        ASSERT_LT(lines, 100);
    }
    // The line that took the log to 1024 bytes or more named it after its own time.
    char name[64];
    time_t t = time_t(kT0 + lines - 1);
    struct tm tm {};
    gmtime_r(&t, &tm);
    strftime(name, sizeof name, "%Y-%m-%d %H_%M_%S.log", &tm);
    std::string rotated = LogDir() + name;
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_GE(fs::file_size(rotated), 1024u);
    EXPECT_LT(fs::file_size(rotated) - 1024u, 100u);
    ZovWriteLog(ZOV_LOG_INFO, u"Test", u"next");
    EXPECT_EQ(Text(Current()).substr(0, 2), "2|");  // a new log with its mark
    std::vector<WString> names;
    ASSERT_TRUE(ZovGetLogNames(names));
    ASSERT_EQ(names.size(), 1u);
    std::string shown = std::string(name, 19);
    std::replace(shown.begin(), shown.end(), '_', ':');
    EXPECT_EQ(ToUtf8(names[0]), shown);
    // The viewer opens it by that name and deletes it by that name.
    HZOVLOG h = ZovOpenLog(names[0].c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ToUtf8(ZovReadLog(h)).substr(0, 2), "2|");
    EXPECT_TRUE(ZovCloseLog(h));
    EXPECT_TRUE(ZovDeleteLog(names[0].c_str()));
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_FALSE(ZovGetLogNames(names));
    // A log of the same second already there: the current log stays and grows.
    ZovPub2SetTestClock(kT0 + 1000);
    MakeRotated("2026-12-19 07_02_34.log");
    for (int i = 0; i < 40; ++i) ZovWriteLog(ZOV_LOG_INFO, u"Test", u"line %03d of a log that fills up", i);
    EXPECT_GT(fs::file_size(Current()), 2048u);
}

TEST_F(HistoryLog, NamesOutsideTheLogFolderAreRefused) {
    ZovWriteLog(ZOV_LOG_INFO, u"Test", u"x");
    std::ofstream(Prog() + "secret.log") << "x";
    for (const char16_t* bad :
         {u"../secret", u"..", u"/etc/passwd", u"tarnwick", u"2026-12-19 13:05", u"abcd-ef-gh ij:kl:mn"}) {
        EXPECT_EQ(ZovOpenLog(bad), nullptr) << ToUtf8(bad);
        EXPECT_FALSE(ZovDeleteLog(bad)) << ToUtf8(bad);
    }
    EXPECT_TRUE(fs::exists(Prog() + "secret.log"));
}

TEST_F(HistoryLog, ReadingTheCurrentLog) {
    EXPECT_EQ(ZovOpenLog(nullptr), nullptr);  // no log yet
    ZovWriteLog(ZOV_LOG_ERROR, u"A", u"first");
    ZovWriteLog(ZOV_LOG_WARNING, u"B", u"second \u00e9");
    {
        // A last line without its line end (a writer cut short) is not returned.
        std::ofstream out(Current(), std::ios::binary | std::ios::app);
        std::u16string tail = u"2|x|y|unfinished";
        out.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size() * 2));
    }
    HZOVLOG h = ZovOpenLog(u"");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ToUtf8(ZovReadLog(h)), "0|2026-12-19 06:45:54|A|first|");
    EXPECT_EQ(ToUtf8(ZovReadLog(h)), "1|2026-12-19 06:45:54|B|second \xC3\xA9|");
    EXPECT_EQ(ZovReadLog(h), nullptr);
    EXPECT_EQ(GetLastError(), 259u);  // ERROR_NO_MORE_ITEMS
    EXPECT_EQ(ZovReadLog(h), nullptr);
    EXPECT_TRUE(ZovCloseLog(h));
    // A closed or foreign handle is refused.
    EXPECT_EQ(ZovReadLog(h), nullptr);
    EXPECT_EQ(GetLastError(), 6u);
    int local = 0;
    EXPECT_FALSE(ZovCloseLog(&local));
    EXPECT_FALSE(ZovCloseLog(nullptr));
    // An odd byte count and a file of only the mark.
    {
        std::ofstream out(Current(), std::ios::binary | std::ios::trunc);
        out.write(
            "\xFF\xFE"
            "a\0\r\0\n\0b",
            9);
    }
    h = ZovOpenLog(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ToUtf8(ZovReadLog(h)), "a");
    EXPECT_EQ(ZovReadLog(h), nullptr);
    ZovCloseLog(h);
}

TEST_F(HistoryLog, OptionRules) {
    struct {
        const char* ini;
        DWORD load, size, expire;
    } cases[] = {{"", 0, 128, 3},
                 {"LoadLog=5\nLogSize=0\nLogExpire=9\n", 1, 128, 3},
                 {"LogSize=600\nLogExpire=0\n", 0, 128, 3},
                 {"LogSize=512\nLogExpire=7\n", 0, 512, 7},
                 {"LogSize=1\nLogExpire=1\n", 0, 1, 1}};
    for (const auto& c : cases) {
        std::ofstream(Prog() + "Settings.ini", std::ios::trunc) << "[Log]\n" << c.ini;
        // The first process to load the library reads the settings.
        LogUninitialize();
        ASSERT_TRUE(LogInitialize());
        tagZOVLOGOPT o;
        ASSERT_TRUE(ZovGetLogOption(o));
        EXPECT_EQ(o.LoadLog, c.load) << c.ini;
        EXPECT_EQ(o.LogSize, c.size) << c.ini;
        EXPECT_EQ(o.LogExpire, c.expire) << c.ini;
    }
    // Stored unchanged, as the settings dialog gives them.
    tagZOVLOGOPT o;
    o.LogSize = 600;
    o.LogExpire = 0;
    ASSERT_TRUE(ZovSetLogOption(o));
    tagZOVLOGOPT back;
    ZovGetLogOption(back);
    EXPECT_EQ(back.LogSize, 600u);
    EXPECT_NE(ReadAll(Prog() + "Settings.ini").find("LogSize=600"), std::string::npos);
    // ... but used within range: an expiry of 0 does not delete a log written a second ago.
    fs::create_directories(LogDir());
    MakeRotated("2026-12-19 13_05_53.log");
    SetMTime(LogDir() + "2026-12-19 13_05_53.log", kT0 - 1);
    LogUninitialize();
    EXPECT_TRUE(fs::exists(LogDir() + "2026-12-19 13_05_53.log"));
}

TEST_F(HistoryLog, ExpiredLogsAreDeleted) {
    fs::create_directories(LogDir());
    const int64_t days3 = 3 * 86400;
    struct {
        const char* name;
        int64_t mtime;
        bool stays;
    } files[] = {{"2026-12-16 13_05_54.log", kT0 - days3, false},
                 {"2026-12-16 13_05_55.log", kT0 - days3 + 1, true},
                 {"2026-12-01 00_00_00.log", kT0 - 30 * 86400, false},
                 {"2027-01-01 00_00_00.log", kT0 + 86400, true},  // dated in the future
                 {"notes.log", kT0 - 30 * 86400, true}};          // not a rotated log
    for (const auto& f : files) {
        MakeRotated(f.name);
        SetMTime(LogDir() + f.name, f.mtime);
    }
    std::ofstream(Current()) << "x";
    SetMTime(Current(), kT0 - 30 * 86400);
    LogUninitialize();
    ASSERT_TRUE(LogInitialize());
    for (const auto& f : files) EXPECT_EQ(fs::exists(LogDir() + f.name), f.stays) << f.name;
    EXPECT_TRUE(fs::exists(Current()));  // the current log is never expired
}

TEST_F(HistoryLog, TwoProcessesWriteWholeLinesAndShareTheirOptions) {
    constexpr int kLines = 300;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process of its own: its own handles on the mutex and the shared block.
        LogUninitialize();
        LogInitialize();
        tagZOVLOGOPT o;
        o.LoadLog = 1;
        o.LogSize = 512;
        o.LogExpire = 7;
        ZovSetLogOption(o);
        (void)!write(ready[1], "r", 1);
        for (int i = 0; i < kLines; ++i) ZovWriteLog(ZOV_LOG_INFO, u"Child", u"child line %d", i);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (int i = 0; i < kLines; ++i) ZovWriteLog(ZOV_LOG_WARNING, u"Parent", u"parent line %d", i);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status));
    tagZOVLOGOPT seen;
    ZovGetLogOption(seen);
    EXPECT_EQ(seen.LoadLog, 1u);
    EXPECT_EQ(seen.LogSize, 512u);

    std::map<std::string, int> count;
    HZOVLOG h = ZovOpenLog(nullptr);
    ASSERT_NE(h, nullptr);
    while (const WCHAR* line = ZovReadLog(h)) ++count[ToUtf8(line)];
    ZovCloseLog(h);
    ASSERT_EQ(count.size(), size_t(2 * kLines));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(count["2|2026-12-19 06:45:54|Child|child line " + std::to_string(i) + "|"], 1);
        EXPECT_EQ(count["1|2026-12-19 06:45:54|Parent|parent line " + std::to_string(i) + "|"], 1);
    }
}

TEST_F(HistoryLog, TheMutexWaitIsBoundedAndADeadHolderReleasesIt) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LogUninitialize();
        auto m = platform::win32::NamedMutex::Create(u"Tarnwick_Log_Mutex");
        m.Wait();
        (void)!write(held[1], "h", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ZovLogSetMutexWaitForTesting(200);
    ZovWriteLog(ZOV_LOG_INFO, u"Test", u"lost");  // gives up: the line is lost, the caller goes on
    EXPECT_FALSE(fs::exists(Current()));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(held[0]);
    close(held[1]);
    ZovLogSetMutexWaitForTesting(10000);
    ZovWriteLog(ZOV_LOG_INFO, u"Test", u"after");
    EXPECT_EQ(Text(Current()), "2|2026-12-19 06:45:54|Test|after|\r\n");
}

}  // namespace
