/*
 * Runs the snapshot start and stop calls against a scripted child, which is this same test binary
 * linked as "zovvss" in a temporary folder. The child recognises itself by name before main, takes
 * its script from the environment, writes an answer into a registry key named after its parent's
 * pid and then sets the ready event. The order matters, because ready tells the parent that the
 * answer can be read. The tests then look at the returned text, the "stopped" file and the key to
 * see what start and stop did. The last test uses the real program if it was built.
 */
#include "zovpub/vss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin_dir.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"

using namespace platform::win32;
namespace fs = std::filesystem;

namespace {

// Reads the arguments from /proc because the caller runs in a static initialiser, before main has
// received argv. The kernel ends each argument with a NUL, so splitting there also keeps empty
// arguments.
std::vector<std::string> OwnArgs() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    return args;
}

// Started under the name "zovvss", this test program is a scripted snapshot program. $ZOV_FAKE_VSS
// says what it does; $ZOV_FAKE_DIR is where it leaves "stopped" once it has seen the stop event.
int FakeSnapshotProgram(const std::vector<std::string>& args) {
    const std::string mode = std::getenv("ZOV_FAKE_VSS") ? std::getenv("ZOV_FAKE_VSS") : "";
    const std::string dir = std::getenv("ZOV_FAKE_DIR") ? std::getenv("ZOV_FAKE_DIR") : "/nonexistent";
    // The command line must be the name, a drive such as "C:", two event numbers and the pid of
    // the direct parent. A mismatch exits with 9 and leaves no answer, so the start under test
    // fails.
    if (args.size() != 5 || args[1].size() != 2 || args[1][1] != ':' || std::stol(args[4]) != ::getppid())
        return 9;
    ChildEvent ready, stop;
    if (!ready.Adopt(std::stoi(args[2])) || !stop.Adopt(std::stoi(args[3])))
        return 8;
    RegKey key;
    // The parent's pid names the key, so callers in different processes never share an answer.
    RegKey::Create(WString(ZOVVSS_KEY) + u"\\" + FromAscii(args[4]), key);
    auto answer = [&](const std::string& text) { key.SetString(ZOVVSS_RESULT_VALUE, FromUtf8(text)); };
    // Call it only after the answer is written, since the parent reads once ready is set. The file
    // receives the drive argument, which lets a test tell which of two programs was stopped.
    auto holdUntilStop = [&] {
        ready.Set();
        stop.Wait(INFINITE);
        std::ofstream(dir + "/stopped") << args[1];
    };
    if (mode == "ok") {
        // The drive letter picks the snapshot folder, so two callers can tell their answers apart;
        // the pause lets concurrent callers overlap between answer and ready.
        answer(dir + "/snap-" + args[1].substr(0, 1));
        Sleep(300);
        holdUntilStop();
    } else if (mode == "fail") {
        // This script ends without ever setting ready, so the parent has to notice the exit and
        // still pick up the text. "silent" does the same but leaves no text.
        answer("cannot snapshot " + args[1]);
    } else if (mode == "silent") {
    } else if (mode == "empty") {
        answer("");
        holdUntilStop();
    } else if (mode == "badpath") {
        answer(dir + "/no-such-snapshot");
        holdUntilStop();
    } else if (mode == "stubborn") {
        answer(dir + "/snap-" + args[1].substr(0, 1));
        // The pid is written before ready is set, and the temporary stream closes at the end of
        // the statement, so the file is complete when the start call returns.
        std::ofstream(dir + "/pid") << ::getpid();
        ready.Set();
        for (;;) Sleep(1000);
    }
    return 0;
}

// A dynamic initialiser runs before main, so a child named "zovvss" plays its script and leaves
// through _exit without starting any test. Under any other name this only yields false.
const bool kFakeRan = [] {
    auto args = OwnArgs();
    if (!args.empty() && fs::path(args[0]).filename() == "zovvss")
        ::_exit(FakeSnapshotProgram(args));
    return false;
}();

class Vss : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zov-vss-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/state");
        fs::create_directories(dir_ + "/snap-C");
        fs::create_directories(dir_ + "/snap-D");
        // The link is resolved first: "/proc/self/exe" itself would mean whichever process opens
        // it, while the resolved path always leads to this test binary.
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ + "/zovvss");
        ::setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        ::setenv("ZOV_FAKE_DIR", dir_.c_str(), 1);
        ZovTraceConfigure(FromUtf8(dir_ + "/"), u"vss_test");
        // Set again for every test, so the short wait of one test does not carry over to the next.
        ZovSetVssStopWait(30000);
    }
    void TearDown() override {
        // Stopping comes before the folder is removed, because a test that left early on a failed
        // ASSERT may still have a program running that writes there.
        ZovStopVss();
        ZovTraceClose();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void Mode(const char* m) { ::setenv("ZOV_FAKE_VSS", m, 1); }
    bool Stopped() const { return fs::exists(dir_ + "/stopped"); }
    // No answer key is left behind for this process.
    bool KeyLeft() const {
        RegKey k;
        return RegKey::Open(WString(ZOVVSS_KEY) + u"\\" + FromAscii(std::to_string(::getpid())), k) == 0;
    }
    std::string dir_;
};

}  // namespace

TEST_F(Vss, SnapshotHeldUntilStop) {
    Mode("ok");
    WString result;
    // The letter is given in lower case and the script echoes what it receives, so "snap-C" shows
    // that the program was started with "C:".
    ASSERT_TRUE(ZovStartVssIn(dir_, u'c', result));
    EXPECT_EQ(ToUtf8(result), dir_ + "/snap-C");
    EXPECT_FALSE(Stopped());
    // The key must already be gone while the program still holds the snapshot, not only after the
    // stop.
    EXPECT_FALSE(KeyLeft());
    EXPECT_TRUE(ZovStopVss());
    EXPECT_TRUE(Stopped());
    EXPECT_TRUE(ZovStopVss());  // nothing held: nothing to do
}

TEST_F(Vss, SecondStartStopsTheFirstProgram) {
    Mode("ok");
    WString result;
    ASSERT_TRUE(ZovStartVssIn(dir_, u'C', result));
    ASSERT_TRUE(ZovStartVssIn(dir_, u'D', result));
    EXPECT_EQ(ToUtf8(result), dir_ + "/snap-D");
    // The program for D is still running and writes this file only when stopped, so the content
    // can only come from the program for C.
    std::ifstream stopped(dir_ + "/stopped");
    std::string which;
    stopped >> which;
    EXPECT_EQ(which, "C:");
}

TEST_F(Vss, FailuresGiveTheirTexts) {
    struct Case {
        const char* mode;
        std::string text;
        bool programStopped;  // it had reported ready, so it must not be left holding a snapshot
    } cases[] = {
        {"fail", "cannot snapshot C:", false},
        {"silent", "VSS_GET_RESULT_ERROR", false},
        {"empty", "VSS_RESULT_ZERO_LEN", true},
        {"badpath", "VSS_OPEN_SNAP_ERROR", true},
    };
    for (const auto& c : cases) {
        // The "empty" case leaves this file behind, which would make the check for "badpath" pass
        // without a stop.
        fs::remove(dir_ + "/stopped");
        Mode(c.mode);
        WString result;
        EXPECT_FALSE(ZovStartVssIn(dir_, u'C', result)) << c.mode;
        EXPECT_EQ(ToUtf8(result), c.text) << c.mode;
        EXPECT_EQ(Stopped(), c.programStopped) << c.mode;
        EXPECT_FALSE(KeyLeft()) << c.mode;
    }
}

TEST_F(Vss, ProgramThatCannotStartAndBadLetters) {
    WString result;
    EXPECT_FALSE(ZovStartVssIn(dir_ + "/missing", u'C', result));
    EXPECT_EQ(result, VSS_CREATE_ZOVVSS_ERROR);
    Mode("ok");
    // A digit, a backslash, a NUL and a letter outside A to Z. The folder holds a program that
    // would start, so the error comes from the letter and not from a missing file.
    for (WCHAR bad : {u'1', u'\\', u'\0', u'\u00c4'}) {
        EXPECT_FALSE(ZovStartVssIn(dir_, bad, result));
        EXPECT_EQ(result, VSS_CREATE_ZOVVSS_ERROR);
    }
}

TEST_F(Vss, ProgramIgnoringStopIsEnded) {
    Mode("stubborn");
    ZovSetVssStopWait(200);
    WString result;
    ASSERT_TRUE(ZovStartVssIn(dir_, u'C', result));
    pid_t pid = 0;
    std::ifstream(dir_ + "/pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ZovStopVss());  // returns once the program has been ended and reaped
    // Signal 0 only probes. A zombie would still be found, so a failure here needs the child to be
    // reaped and not merely dead.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Vss, ConcurrentCallersGetTheirOwnResults) {
    Mode("ok");
    pid_t kids[2];
    const WCHAR letters[2] = {u'C', u'D'};
    for (int k = 0; k < 2; ++k) {
        // Each forked child has its own pid and so its own answer key. They leave through _exit
        // because TearDown would delete the folder the other one is still using.
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            WString result;
            bool ok = ZovStartVssIn(dir_, letters[k], result) &&
                      ToUtf8(result) == dir_ + "/snap-" + static_cast<char>(letters[k]);
            ZovStopVss();
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The real program of the build: this machine's C: (pointed at a plain folder) has no snapshot back
// end, and the program says why.
TEST_F(Vss, RealProgramExplainsWhyThereIsNoSnapshot) {
    const std::string bin = BinDir();
    if (!fs::exists(bin + "/zovvss"))
        GTEST_SKIP() << "zovvss not built";
    fs::create_directories(dir_ + "/plain");
    // Maps C: to a plain folder, so the drive letter resolves even on a machine without such a
    // drive.
    std::ofstream(dir_ + "/drives") << "C: " << dir_ << "/plain\n";
    ::setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
    WString result;
    bool ok = ZovStartVssIn(bin, u'C', result);
    ::unsetenv("ZOV_DRIVE_TABLE");
    if (ok)
        GTEST_SKIP() << "this machine could snapshot " << dir_;
    std::string text = ToUtf8(result);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The closing bracket is left out, so more may follow the path.
    EXPECT_EQ(text.rfind("ZOVVSS_NO_SNAPSHOT: C: (" + dir_ + "/plain", 0), 0u) << text;
    EXPECT_NE(text.find("cannot be snapshotted"), std::string::npos) << text;
}
