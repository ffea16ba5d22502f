/*
 * These tests run small system programs through CConsolePipe and check the lines, the end notices
 * and the exit codes that come back. Collector overrides the two callbacks and stores what arrives
 * under one mutex, so a test can read it while a listener may still be running. Where Launch gets
 * TRUE as its last argument, the results are checked as soon as it returns. Where it gets FALSE,
 * the test first waits on endedEvent before it relies on the end of the child.
 */
#include "zovpub/console_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"

using namespace platform::win32;

namespace {

// The mutex guards both the lines and the end count, since the callbacks and the test may run on
// different threads.
class Collector : public CConsolePipe {
public:
    // The listener has to stop here, while this class's members still exist. Left to the base
    // destructor, a callback could still arrive after the mutex and the vector were gone.
    ~Collector() override { StopListener(); }
    void FlushOutput(const char* line) override {
        std::lock_guard<std::mutex> hold(mu);
        lines.emplace_back(line);
    }
    void ProcessEnded() override {
        {
            std::lock_guard<std::mutex> hold(mu);
            ++ended;
        }
        // Set after the count is raised and the lock released, so a test woken by the event
        // already finds the new count and does not wait for the mutex.
        endedEvent.Set();
    }
    // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mu);
        return lines;
    }
    int Ended() {
        std::lock_guard<std::mutex> hold(mu);
        return ended;
    }

    std::mutex mu;
    std::vector<std::string> lines;
    int ended = 0;
    Event endedEvent{true, false};
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(ConsolePipe, DeliversLinesAsSpecified) {
    struct Case {
        // Here \\r reaches printf as \r and becomes a carriage return, and %% prints one percent
        // sign. The second case thus sends 10%, three backspaces, 20%, a carriage return, 30% and
        // a line feed. Each of these control characters ends a line, and the empty stretches
        // between them give no line.
        const char* format;  // printf(1) format: the child's exact output
        Lines lines;
    } cases[] = {
        {"a\\r\\nb\\n\\nc", {"a", "b"}},  // the unterminated c is not delivered
        {"10%%\\b\\b\\b20%%\\r30%%\\n", {"10%", "20%", "30%"}},
        {"\\r\\n\\b\\n", {}},
        {"one", {}},
    };
    for (const auto& c : cases) {
        Collector pipe;
        ASSERT_TRUE(pipe.Launch("/usr/bin/printf", {"printf", c.format}, TRUE));
        EXPECT_EQ(pipe.Lines(), c.lines) << c.format;
        // The end is reported once even when no line was delivered.
        EXPECT_EQ(pipe.Ended(), 1);
    }
}

TEST(ConsolePipe, CommandStringIsSplitNeverGivenToAShell) {
    Collector pipe;
    // Shell syntax reaches printf as plain arguments, one per line.
    ASSERT_TRUE(pipe.Launch(u"printf.exe \"%s\\n\" \"$(id)\" ; `id` \"a b\" > /tmp/zov-never", TRUE));
    // printf repeats its format for each argument left over, so the list shows exactly how the
    // string was split: the quotes keep "a b" together.
    EXPECT_EQ(pipe.Lines(), (Lines{"$(id)", ";", "`id`", "a b", ">", "/tmp/zov-never"}));
    EXPECT_NE(::access("/tmp/zov-never", F_OK), 0);
}

TEST(ConsolePipe, QuietProgramAndMissingProgram) {
    Collector quiet;
    EXPECT_TRUE(quiet.Launch("/bin/true", {"true"}, TRUE));
    EXPECT_TRUE(quiet.Lines().empty());
    EXPECT_EQ(quiet.Ended(), 1);
    EXPECT_FALSE(quiet.Kill());  // its listener has ended: nothing to kill

    Collector missing;
    EXPECT_FALSE(missing.Launch("/nonexistent/zov-tool", {"zov-tool"}, TRUE));
    EXPECT_FALSE(missing.Launch(u"zov-no-such-tool.exe -x", TRUE));
    // Checked right after the launch that set it, before another call can change the last error.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.Launch(u"relative/tool", TRUE));
    // A launch that fails gives no end notice.
    EXPECT_EQ(missing.Ended(), 0);
    EXPECT_FALSE(missing.Kill());
}

TEST(ConsolePipe, DrainsEverythingAfterTheProgramEnds) {
    Collector pipe;
    // The output is far larger than a pipe holds, so seq can finish only while the listener reads,
    // and its last lines are still in the pipe when it exits.
    ASSERT_TRUE(pipe.Launch("/usr/bin/seq", {"seq", "1", "200000"}, TRUE));
    Lines lines = pipe.Lines();
    ASSERT_EQ(lines.size(), 200000u);
    for (size_t i = 0; i < lines.size(); i += 997) ASSERT_EQ(lines[i], std::to_string(i + 1));
    EXPECT_EQ(lines.back(), "200000");
}

TEST(ConsolePipe, LongLineComesInPieces) {
    Collector pipe;
    ASSERT_TRUE(pipe.Launch("/usr/bin/printf", {"printf", "%s\\n", std::string(5000, 'x')}, TRUE));
    Lines lines = pipe.Lines();
    ASSERT_EQ(lines.size(), 5u);
    // A piece holds at most 1023 characters, so 5000 come as four full pieces and one of 908.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].size(), 1023u);
    EXPECT_EQ(lines[4].size(), 5000u - 4 * 1023);
}

TEST(ConsolePipe, FeedsStandardInput) {
    Collector pipe;
    ASSERT_TRUE(pipe.Launch("/bin/cat", {"cat"}, FALSE));
    EXPECT_EQ(pipe.WriteInput("first\nsecond\n", 13), 13u);
    // cat ends when its input does, so without this the wait below would run into its time limit.
    pipe.CloseStdIn();
    ASSERT_EQ(pipe.endedEvent.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(pipe.Lines(), (Lines{"first", "second"}));
    EXPECT_EQ(pipe.WriteInput("late", 4), 0u);
}

// A descriptor passed on to ls would take up a number of its own and add a fifth entry to the
// list.
TEST(ConsolePipe, ChildSeesOnlyItsStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(leaked, 0);
    Collector pipe;
    ASSERT_TRUE(pipe.Launch("/bin/ls", {"ls", "/proc/self/fd"}, TRUE));
    ::close(leaked);
    // 3 is ls's own handle on the folder it lists.
    EXPECT_EQ(pipe.Lines(), (Lines{"0", "1", "2", "3"}));
}

TEST(ConsolePipe, KillEndsOnlyItsOwnChild) {
    Collector a, b;
    ASSERT_TRUE(a.Launch("/bin/sleep", {"sleep", "100"}, FALSE));
    ASSERT_TRUE(b.Launch("/bin/sleep", {"sleep", "100"}, FALSE));
    EXPECT_TRUE(a.Kill());
    ASSERT_EQ(a.endedEvent.Wait(20000), WAIT_OBJECT_0);
    // Both children run the same program, so b still running shows that Kill goes by the child and
    // not by the program's name.
    EXPECT_EQ(b.Ended(), 0);
    EXPECT_FALSE(b.endedEvent.IsSet());
    EXPECT_TRUE(b.Kill());
    ASSERT_EQ(b.endedEvent.Wait(20000), WAIT_OBJECT_0);
}

TEST(ConsolePipe, SecondLaunchStopsTheFirstListener) {
    Collector pipe;
    ASSERT_TRUE(pipe.Launch("/bin/sleep", {"sleep", "10"}, FALSE));  // left running, as designed
    ASSERT_TRUE(pipe.Launch("/usr/bin/printf", {"printf", "next\\n"}, TRUE));
    // One end comes from the first listener, stopped by the second Launch although sleep goes on,
    // and one from printf.
    EXPECT_EQ(pipe.Ended(), 2);
    EXPECT_EQ(pipe.Lines(), (Lines{"next"}));
}

TEST(ConsolePipe, ChildEnvironmentDefaultsToCLocale) {
    Collector pipe;
    ASSERT_TRUE(pipe.Launch("/usr/bin/printenv", {"printenv", "LC_ALL"}, TRUE));
    EXPECT_EQ(pipe.Lines(), (Lines{"C"}));
}

TEST(ConsolePipe, ReportsTheExitCode) {
    struct Case {
        std::vector<std::string> argv;
        // A child that dies of a signal reports 128 plus the signal's number, so kill -9 gives
        // 137.
        DWORD code;
    } cases[] = {
        {{"sh", "-c", "echo out; exit 3"}, 3},
        {{"sh", "-c", "exec 1>&- 2>&-; sleep 0.2; exit 7"}, 7},  // output closed before the end
        {{"sh", "-c", "kill -9 $$"}, 128 + 9},
        {{"true"}, 0},
    };
    for (const auto& c : cases) {
        Collector pipe;
        ASSERT_TRUE(pipe.Launch(c.argv[0] == "true" ? "/bin/true" : "/bin/sh", c.argv, TRUE));
        EXPECT_EQ(pipe.GetLastExitCode(), c.code) << c.argv.back();
    }
    Collector running;
    ASSERT_TRUE(running.Launch("/bin/sleep", {"sleep", "100"}, FALSE));
    EXPECT_EQ(running.GetLastExitCode(), STILL_ACTIVE);
    EXPECT_TRUE(running.Kill());
    ASSERT_EQ(running.endedEvent.Wait(20000), WAIT_OBJECT_0);
    // Ending a child through Kill gives 0, unlike the shell above that kills itself.
    EXPECT_EQ(running.GetLastExitCode(), 0u);
}
