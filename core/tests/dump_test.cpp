/*
 * Checks the crash report, the copies of files and disk sectors, and the event log message made by
 * the dump functions. Configure gives a test its own folder with a Settings.ini and points tracing
 * at it under the name dumper, so results appear in that folder's Dump and Trace. The trace
 * settings belong to the whole process, and TearDown puts them back. The crash tests let a child
 * process die and then inspect its files from the parent.
 */
#include "zovpub/dump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "platform/win32/eventlog.h"
#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub/trace.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

class DumpTest : public ::testing::Test {
protected:
    // The ini file is written before tracing is configured, so that the settings are in place by
    // then. The returned folder ends in a slash; callers append names to it directly.
    std::string Configure(const std::string& name, const std::string& ini) {
        std::string dir = zovtest::Scratch(name);
        zovtest::WriteBytes(dir + "Settings.ini", "[Trace]\n" + ini);
        ZovTraceConfigure(FromUtf8(dir), u"dumper");
        return dir;
    }
    // Runs after a failed assertion too, so neither the disk table variable nor the scratch folder
    // carries over into the next test.
    void TearDown() override {
        ::unsetenv("ZOV_DISK_TABLE");
        ZovTraceConfigure(FromUtf8(ZovProgramFolder()), ZovExecutableName());
    }
};

TEST_F(DumpTest, CrashWritesTheReportAndStillDiesOfTheSignal) {
    // In this style the child starts the program afresh and runs the test body again up to
    // EXPECT_EXIT, so the setup happens in both processes. The last argument of EXPECT_EXIT is a
    // pattern for the child's stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = Configure("crash", "Out=0\n");
    EXPECT_EXIT(
        {
            ZovTraceConfigure(FromUtf8(dir), u"dumper");
            // The handler hands the signal on to what was there before it: here the default action
            // (a sanitizer's own handler would otherwise report and exit).
            ::signal(SIGSEGV, SIG_DFL);
            CZovDump guard;
            ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"before");
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "An exception occurs");
    // The first three bytes are the file's byte order mark after conversion to UTF-8. The line
    // traced before the crash must come ahead of the handler's own.
    EXPECT_EQ(zovtest::Run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", dir + "Trace/dumper.txt"}),
              "\xEF\xBB\xBF"
              "before\r\nTopLevelFilter() An exception occurs\r\n");
    std::string report = zovtest::ReadBytes(dir + "Dump/dumper.mdmp");
    // 11 is SIGSEGV on Linux.
    EXPECT_NE(report.find("An exception occurs\nsignal=11"), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:"), std::string::npos);
}

TEST_F(DumpTest, CrashReportNeverFollowsAPlantedLink) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = Configure("crashlink", "Out=0\n");
    std::string victim = zovtest::Scratch("crashvictim") + "file";
    zovtest::WriteBytes(victim, "precious");
    // The folder and the link must be there before the crash, and the link must have the very name
    // that the report gets.
    std::filesystem::create_directories(dir + "Dump");
    ::symlink(victim.c_str(), (dir + "Dump/dumper.mdmp").c_str());
    EXPECT_EXIT(
        {
            ZovTraceConfigure(FromUtf8(dir), u"dumper");
            ::signal(SIGABRT, SIG_DFL);
            CZovDump guard;
            ::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(zovtest::ReadBytes(victim), "precious");
    // The link is gone because the report took its place; writing through it would have changed
    // the victim.
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "Dump/dumper.mdmp"));
}

TEST_F(DumpTest, HandlerIsRemovedWithTheLastGuard) {
    struct sigaction before {
    }, during{}, after{};
    ::sigaction(SIGSEGV, nullptr, &before);
    {
        CZovDump a;
        CZovDump b;
        // Assignment must not upset the count of guards: both destructors still run, and the
        // earlier handler has to be back after the second.
        b = a;
        ::sigaction(SIGSEGV, nullptr, &during);
    }
    ::sigaction(SIGSEGV, nullptr, &after);
    // sa_sigaction and sa_handler share storage on Linux, so this comparison also works when the
    // earlier handler is the default action.
    EXPECT_NE(reinterpret_cast<void*>(during.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

TEST_F(DumpTest, DumpFileOnlyAtLevelThreeAndOnlyPlainNames) {
    std::string src = zovtest::Scratch("dumpsrc") + "scheduler.xml";
    zovtest::WriteBytes(src, "<tasks/>");
    std::string dir = Configure("dumpfile0", "Level=0\n");
    EXPECT_FALSE(ZovDumpFile(u"copy.xml", FromUtf8(src).c_str()));
    dir = Configure("dumpfile3", "Level=3\n");
    EXPECT_TRUE(ZovDumpFile(u"copy.xml", FromUtf8(src).c_str()));
    EXPECT_EQ(zovtest::ReadBytes(dir + "Dump/copy.xml"), "<tasks/>");
    // A second copy replaces the first.
    zovtest::WriteBytes(src, "<tasks></tasks>");
    EXPECT_TRUE(ZovDumpFile(u"copy.xml", FromUtf8(src).c_str()));
    EXPECT_EQ(zovtest::ReadBytes(dir + "Dump/copy.xml"), "<tasks></tasks>");
    for (const char16_t* bad : {u"../escape", u"a/b", u"a\\b", u"..", u""})
        EXPECT_FALSE(ZovDumpFile(bad, FromUtf8(src).c_str())) << ToUtf8(bad);
    // Taken from the Dump folder, ../escape would have landed here.
    EXPECT_FALSE(std::filesystem::exists(dir + "escape"));
}

TEST_F(DumpTest, DumpDiskCopiesSectorsOfATableDisk) {
    std::string work = zovtest::Scratch("disk");
    std::string image = work + "disk.img";
    std::string data;
    // Each sector is filled with its own letter, sector 2 with C, so a copy that starts at the
    // wrong place shows.
    for (int s = 0; s < 16; ++s) data += std::string(512, static_cast<char>('A' + s));
    zovtest::WriteBytes(image, data);
    // The table's one line makes the image disk 0, and disk 7 used below has no entry.
    zovtest::WriteBytes(work + "table", image + "\n");
    ::setenv("ZOV_DISK_TABLE", (work + "table").c_str(), 1);
    std::string dir = Configure("diskdump", "Out=0\n");
    EXPECT_TRUE(ZovDumpDisk(u"mbr", 0, 2, 3));
    // Start 2 and count 3 mean byte 1024 and a length of 1536, at 512 bytes a sector.
    EXPECT_EQ(zovtest::ReadBytes(dir + "Dump/mbr.dat"), data.substr(1024, 1536));
    // Compared with what dd copies of the same sectors.
    std::string dd = zovtest::Run({"dd", "if=" + image, "bs=512", "skip=2", "count=3", "status=none"});
    EXPECT_EQ(zovtest::ReadBytes(dir + "Dump/mbr.dat"), dd);

    // Reading past the end fails with its trace.
    EXPECT_FALSE(ZovDumpDisk(u"tail", 0, 14, 4));
    EXPECT_FALSE(ZovDumpDisk(u"none", 7, 0, 1));
    EXPECT_FALSE(ZovDumpDisk(u"../x", 0, 0, 1));
    // The trace is closed before iconv reads its file.
    ZovTraceClose();
    std::string text = zovtest::Run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", dir + "Trace/dumper.txt"});
    EXPECT_NE(text.find("Failed to read 16 sector of disk0"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to open disk7"), std::string::npos) << text;
}

TEST_F(DumpTest, LogEventGoesToTheEventLogFromItsSource) {
    std::vector<platform::win32::EventLogEntry> got;
    auto old =
        platform::win32::SetEventLogSink([&](const platform::win32::EventLogEntry& e) { got.push_back(e); });
    ZovLogEvent(u"Task %s finished with %d", u"Nightly", 0);
    // Put back before the assertions: a failed ASSERT leaves the test at once, and the sink refers
    // to the local vector.
    platform::win32::SetEventLogSink(old);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ToUtf8(got[0].source), "ZovEvent");
    EXPECT_EQ(got[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(got[0].eventId, 0u);
    EXPECT_EQ(ToUtf8(got[0].text), "Task Nightly finished with 0");
}

}  // namespace
