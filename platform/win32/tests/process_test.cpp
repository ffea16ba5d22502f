/*
 * Tests starting child processes, talking to them through pipes and inherited descriptors, and
 * converting between argument lists and Windows command lines. Many process tests spawn this same
 * program through Self, with ZOV_PROC_CHILD naming what the child should do. The initializer of
 * kChildRan sees that variable before main runs, performs the mode and exits, reporting through
 * standard output or its exit code. ChildOptions prepares a spawn whose output is piped, and
 * ReadAll collects that output. The pipe, lookup and command-line tests need no child.
 */
#include "platform/win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"

using namespace platform::win32;

namespace {

// This test program doubles as the child: with ZOV_PROC_CHILD set it runs one child mode and ends
// before any test starts.
std::string ChildArg(int i) {
    // The arguments come from /proc because this runs during static initialization, where main's
    // argv is not available.
    std::string cmdline;
    int fd = ::open("/proc/self/cmdline", O_RDONLY);
    char buf[4096];
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
    if (fd >= 0)
        ::close(fd);
    std::vector<std::string> args;
    std::string cur;
    for (ssize_t k = 0; k < n; ++k) {
        // Every argument ends with a zero byte: "child\0" "42\0" becomes {child, 42}, so index 1
        // is the first real argument.
        if (buf[k] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += buf[k];
        }
    }
    // An index past the end gives an empty string, which atoi turns into 0.
    return i < static_cast<int>(args.size()) ? args[i] : std::string();
}

// In the parent the variable is unset and this is simply false. In a child each path ends in
// _exit, so the test runner never starts; an unknown mode gives 99.
const bool kChildRan = [] {
    const char* mode = std::getenv("ZOV_PROC_CHILD");
    if (!mode)
        return false;
    std::string m = mode;
    if (m == "fds") {
        // Print the open descriptors other than the one listing them.
        DIR* d = ::opendir("/proc/self/fd");
        std::string out;
        while (dirent* e = ::readdir(d)) {
            // Skips "." and ".." as well as the descriptor that opendir itself opened.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d))
                continue;
            out += e->d_name;
            out += ' ';
        }
        ::closedir(d);
        ::write(1, out.data(), out.size());
        ::_exit(0);
    }
    // Exit code 0 means that the number given as argument 1 was accepted as an event and then set.
    if (m == "event") {
        ChildEvent ev;
        ::_exit(ev.Adopt(std::atoi(ChildArg(1).c_str())) && ev.Set() ? 0 : 3);
    }
    if (m == "env") {
        const char* v = std::getenv("LC_ALL");
        std::string out = v ? v : "(none)";
        char cwd[512];
        out += " ";
        out += ::getcwd(cwd, sizeof cwd) ? cwd : "?";
        out += " ";
        // Adds 1 if the process leads its own session, otherwise 0.
        out += std::to_string(::getsid(0) == ::getpid());
        ::write(1, out.data(), out.size());
        ::_exit(0);
    }
    if (m == "exit")
        ::_exit(std::atoi(ChildArg(1).c_str()));
    ::_exit(99);
}();

// readlink does not terminate the text, so the string is built from the returned length; a failure
// gives an empty path.
std::string Self() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Stops at 0, when all writers have closed, or at -1 on an error or timeout. The ten seconds apply
// to each read, not to the whole.
std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    long n;
    while ((n = ReadPipe(fd, buf, sizeof buf, 10000)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

SpawnOptions ChildOptions(const std::string& mode) {
    SpawnOptions o;
    o.extraEnv = {"ZOV_PROC_CHILD=" + mode};
    o.stdOut = Stdio::Pipe;
    return o;
}

}  // namespace

TEST(Process, RunsArgvWithoutShellAndPipesOutput) {
    // Shell syntax in an argument stays a plain argument.
    Process p;
    SpawnOptions o;
    o.stdOut = Stdio::Pipe;
    // The program path and argv[0] are given separately. printf reuses its format for each
    // remaining argument, so every argument appears as received, followed by a bar.
    ASSERT_TRUE(p.Spawn("/usr/bin/printf", {"printf", "%s|", "$(echo hi); ls", "a b"}, o));
    UniqueFd out = p.TakeStdOut();
    // Output is drained before waiting for the exit: a child that filled the pipe would otherwise
    // block and never end.
    EXPECT_EQ(ReadAll(out.Get()), "$(echo hi); ls|a b|");
    EXPECT_EQ(p.Wait(10000), WAIT_OBJECT_0);
    // Starts at a value the child does not return, so a code that was never written would be
    // noticed.
    DWORD code = 7;
    EXPECT_TRUE(p.GetExitCode(&code));
    EXPECT_EQ(code, 0u);
}

TEST(Process, RefusesRelativeAndMissingPrograms) {
    Process p;
    // Spawn takes absolute paths only; searching folders is left to FindProgram.
    EXPECT_FALSE(p.Spawn("printf", {"printf"}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A program that cannot be started fails in Spawn itself, not later through an exit code.
    EXPECT_FALSE(p.Spawn("/nonexistent/zov-no-such-tool", {"x"}));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(p.IsValid());
}

TEST(Process, ExitCodesAndKill) {
    Process p;
    SpawnOptions o;
    o.extraEnv = {"ZOV_PROC_CHILD=exit"};
    ASSERT_TRUE(p.Spawn(Self(), {"child", "42"}, o));
    EXPECT_EQ(p.Wait(10000), WAIT_OBJECT_0);
    DWORD code = 0;
    p.GetExitCode(&code);
    EXPECT_EQ(code, 42u);

    Process s;
    ASSERT_TRUE(s.Spawn("/bin/sleep", {"sleep", "100"}));
    EXPECT_TRUE(s.IsRunning());
    // While the child runs, the call yields a marker value in place of an exit code.
    s.GetExitCode(&code);
    EXPECT_EQ(code, kProcessStillActive);
    EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);
    EXPECT_TRUE(s.Kill(0));
    EXPECT_EQ(s.Wait(10000), WAIT_OBJECT_0);
    s.GetExitCode(&code);
    EXPECT_EQ(code, 0u);     // the code given to Kill, as a terminated Windows process reports
    EXPECT_TRUE(s.Kill(5));  // already ended: nothing to do
}

TEST(Process, KillReachesOnlyItsOwnChild) {
    Process a, b;
    ASSERT_TRUE(a.Spawn("/bin/sleep", {"sleep", "100"}));
    ASSERT_TRUE(b.Spawn("/bin/sleep", {"sleep", "100"}));
    EXPECT_TRUE(a.Kill(1));
    EXPECT_EQ(a.Wait(10000), WAIT_OBJECT_0);
    EXPECT_TRUE(b.IsRunning());
    // Ends the second sleeper, which would otherwise run on for the rest of its 100 seconds.
    b.Kill(1);
}

TEST(Process, ChildSeesOnlyStdioAndNamedDescriptors) {
    // A descriptor left inheritable by someone else must not reach the child; a named one must.
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    ChildEvent ev;
    ASSERT_TRUE(ev.Create());

    Process p;
    SpawnOptions o = ChildOptions("fds");
    o.inheritFds = {ev.Fd()};
    ASSERT_TRUE(p.Spawn(Self(), {"child"}, o));
    UniqueFd out = p.TakeStdOut();
    // The event keeps its number in the child, which lets a parent pass that number as text. The
    // leaked descriptor would show up as an extra entry.
    EXPECT_EQ(ReadAll(out.Get()), "0 1 2 " + std::to_string(ev.Fd()) + " ");
    p.Wait(10000);
    ::close(leaked);
}

TEST(Process, ChildSetsInheritedEvent) {
    ChildEvent ev;
    ASSERT_TRUE(ev.Create());
    EXPECT_FALSE(ev.IsSet());
    Process p;
    SpawnOptions o;
    o.extraEnv = {"ZOV_PROC_CHILD=event"};
    o.inheritFds = {ev.Fd()};
    ASSERT_TRUE(p.Spawn(Self(), {"child", std::to_string(ev.Fd())}, o));
    // Waits for the event first, so the signal is seen through the shared descriptor and not
    // inferred from the exit.
    EXPECT_EQ(ev.Wait(10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ev.IsSet());  // manual reset: stays set
    EXPECT_EQ(p.Wait(10000), WAIT_OBJECT_0);
    DWORD code = 1;
    p.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(ev.Reset());
    EXPECT_FALSE(ev.IsSet());

    ChildEvent notEvent;
    // /dev/null opens well but is not an event, so Adopt refuses it and the descriptor remains the
    // caller's to close.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(notEvent.Adopt(fd));
    ::close(fd);
}

TEST(Process, EnvironmentFolderAndSession) {
    Process p;
    SpawnOptions o = ChildOptions("env");
    // Appended rather than assigned, because extraEnv already holds the mode variable.
    o.extraEnv.push_back("LC_ALL=C");
    o.workDir = "/tmp";
    o.newSession = true;
    ASSERT_TRUE(p.Spawn(Self(), {"child"}, o));
    UniqueFd out = p.TakeStdOut();
    // The three fields are the added variable, the working folder and the session flag.
    EXPECT_EQ(ReadAll(out.Get()), "C /tmp 1");
}

TEST(Process, StdinPipeAndMergedStderr) {
    Process p;
    SpawnOptions o;
    o.stdIn = Stdio::Pipe;
    o.stdOut = Stdio::Pipe;
    o.stdErr = Stdio::ToStdOut;
    // cat first copies its input, then complains about the missing file on standard error, which
    // shares the output pipe.
    ASSERT_TRUE(p.Spawn("/bin/cat", {"cat", "-", "/nonexistent-zov"}, o));
    UniqueFd in = p.TakeStdIn();
    UniqueFd out = p.TakeStdOut();
    EXPECT_EQ(WritePipe(in.Get(), "hello\n", 6), 6u);
    // cat reads until end of file, so without closing this end the read below would run into its
    // timeout.
    in.Reset();
    std::string text = ReadAll(out.Get());
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("hello\n", 0), 0u);
    EXPECT_NE(text.find("nonexistent-zov"), std::string::npos);  // cat's complaint, via stdout
}

TEST(Pipe, PeekReadAndBrokenStates) {
    Pipe p;
    ASSERT_TRUE(CreatePipe(p));
    DWORD avail = 9;
    EXPECT_EQ(PeekPipe(p.read.Get(), &avail), PipeState::Empty);
    char buf[8];
    // With a writer still open, an empty pipe is a timeout (-1); once the writer has gone and the
    // data is used up, the same call returns 0.
    EXPECT_EQ(ReadPipe(p.read.Get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    WritePipe(p.write.Get(), "abc", 3);
    EXPECT_EQ(PeekPipe(p.read.Get(), &avail), PipeState::Data);
    EXPECT_EQ(avail, 3u);
    p.write.Reset();
    EXPECT_EQ(PeekPipe(p.read.Get(), &avail), PipeState::Data);  // data first, then broken
    EXPECT_EQ(ReadPipe(p.read.Get(), buf, sizeof buf, 0), 3);
    EXPECT_EQ(PeekPipe(p.read.Get(), &avail), PipeState::Broken);
    EXPECT_EQ(ReadPipe(p.read.Get(), buf, sizeof buf, 0), 0);

    // Writing to a pipe whose reader is gone fails without a SIGPIPE ending the test.
    Pipe q;
    ASSERT_TRUE(CreatePipe(q));
    // With no reader left, the write reports 0 bytes and sets the error.
    q.read.Reset();
    EXPECT_EQ(WritePipe(q.write.Get(), "x", 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST(Process, FindProgram) {
    // The second argument is a colon-separated folder list searched in order, and a missing folder
    // is passed over.
    EXPECT_EQ(FindProgram("sh", "/nonexistent:/bin"), "/bin/sh");
    EXPECT_EQ(FindProgram("zov-no-such-tool"), "");
    EXPECT_EQ(FindProgram("sh", "bin:relative"), "");  // relative folders are not searched
}

// Before a quote, backslashes count in pairs: each pair gives one, and an odd one left over makes
// the quote literal. For p """ x, the first quote opens, the next two give a literal quote and
// close, so x is a separate argument.
TEST(CommandLine, SplitsWithWindowsRules) {
    struct Case {
        const char16_t* line;
        std::vector<WString> args;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" -v", {u"C:\\Program Files\\x.exe", u"-v"}},
        {u"C:\\dir\\x.exe \\\\server\\share", {u"C:\\dir\\x.exe", u"\\\\server\\share"}},
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},      // 3 backslashes + quote: \ and a literal quote
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},    // 2 backslashes + quote: \ and quoting starts
        {u"p a\\\\b", {u"p", u"a\\\\b"}},          // backslashes not before a quote stay
        {u"p \"a\"\"b c", {u"p", u"a\"b", u"c"}},  // "" inside quotes: literal quote, quoting ends
        {u"p \"\"\" x", {u"p", u"\"", u"x"}},
        {u"p \"\"\"\" x", {u"p", u"\" x"}},  // the fourth quote opens quoting again
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p \"a\\\"b\"", {u"p", u"a\"b"}},
        {u"p \t  a\t", {u"p", u"a"}},
        {u"p \"end\\\\\"", {u"p", u"end\\"}},
        {u"\"quoted\"arg next", {u"quoted", u"arg", u"next"}},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.args) << ToUtf8(c.line);
    // An empty line has no arguments, unlike a pair of quotes, which stands for one empty
    // argument.
    EXPECT_TRUE(CommandLineToArgv(u"").empty());
}

TEST(CommandLine, QuotingRoundTrips) {
    std::vector<WString> argv = {u"C:\\Program Files\\t.exe",
                                 u"plain",
                                 u"a b",
                                 u"",
                                 u"q\"uote",
                                 u"tail\\",
                                 u"two\\\\",
                                 u"x\\\"y",
                                 u"\\\\server\\s"};
    // The list holds what is easily lost on the way back: an empty argument, inner quotes, and
    // backslashes at the end or before a quote.
    WString line = BuildCommandLine(argv);
    EXPECT_EQ(CommandLineToArgv(line), argv) << ToUtf8(line);
    EXPECT_EQ(QuoteArgument(u"plain"), u"plain");
    // The closing quote follows the trailing backslash, so that backslash is doubled; a single one
    // would turn the quote into a literal.
    EXPECT_EQ(QuoteArgument(u"a b\\"), u"\"a b\\\\\"");
}
