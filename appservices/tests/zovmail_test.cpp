// The mail program against a real SMTP server on loopback (aiosmtpd): plain, STARTTLS with a
// certificate the test makes and trusts through the CA setting, implicit TLS, a certificate that is
// not trusted, a refused login, no downgrade when TLS is required, the message as received, and the
// password kept out of the program's arguments, environment and trace.
#include "zovpub2/apputil.h"

#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Runs the mail program as a child process against a Python SMTP server and checks its exit code
// and what the server recorded. A Sink starts the server, reads its port and keeps its output
// folder; Settings turns that port into a MAILMSG, and Send hands it over and waits for the child.
// The fixture makes two certificates once for the suite and rewrites Settings.ini before each
// test. A Sink must exist before Settings is called, because the port is known only once the
// server has written it.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace platform::win32;

namespace {

// Holds an é as the UTF-8 bytes C3 A9, so the login and the leak search both deal with text
// outside ASCII.
constexpr char kPassword[] = "pw-SECRET-\xC3\xA9-123";

// A file that can't be opened gives an empty string, the same as an empty file. Reading through
// the stream rather than by file size also works for /proc entries, whose reported size is 0.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without ZOV_SOURCE_DIR the server script is looked up from the current directory, so the tests
// must then start in the source root.
std::string SourceDir() {
    const char* s = std::getenv("ZOV_SOURCE_DIR");
    return s ? s : ".";
}

struct Dir {
    Dir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zovmail.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
    std::string path;
};

// Gives the exit code, or -1 when the program could not be started. The code starts at 1 so that a
// failed query is not taken for success.
int RunQuiet(const std::vector<std::string>& argv) {
    Process p;
    SpawnOptions o;
    o.stdOut = Stdio::Null;
    o.stdErr = Stdio::Null;
    if (!p.Spawn(argv[0], argv, o))
        return -1;
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

// The SMTP server, stopped when the object goes.
class Sink {
public:
    // Starts the server with the output folder as first argument and the test's options after it.
    // If the start or the read fails, port stays 0, which the ASSERT_GT checks in the tests catch.
    explicit Sink(const std::vector<std::string>& options) {
        out = dir.path;
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         SourceDir() + "/appservices/tests/data/smtp_sink.py", out};
        argv.insert(argv.end(), options.begin(), options.end());
        SpawnOptions o;
        o.stdIn = Stdio::Pipe;
        o.stdOut = Stdio::Pipe;
        if (!proc.Spawn(argv[0], argv, o))
            return;
        in = proc.TakeStdIn();
        outPipe = proc.TakeStdOut();
        char buf[64];
        // Blocks until the server writes its port, so the constructor does not return before there
        // is a port to connect to. atoi stops at the line end after the digits.
        long n = ReadPipe(outPipe.Get(), buf, sizeof buf - 1, 60000);
        if (n > 0)
            port = std::atoi(std::string(buf, size_t(n)).c_str());
    }
    ~Sink() {
        // Closing the server's standard input is what asks it to stop, so it comes before the
        // wait. A server still running after 60 seconds is killed and waited for, which leaves no
        // process behind.
        in.Reset();
        if (proc.Wait(60000) != WAIT_OBJECT_0) {
            proc.Kill();
            proc.Wait();
        }
    }
    std::string Got(const char* name) const { return ReadAll(out + "/" + name); }
    // The presence of body.txt stands for a delivered mail; the refusal tests rely on its absence.
    bool Received() const { return fs::exists(out + "/body.txt"); }
    // Declared first and therefore destroyed last: the folder is removed only after the destructor
    // body has seen the server end.
    Dir dir;
    std::string out;
    Process proc;
    UniqueFd in, outPipe;
    int port = 0;
};

class ZovMail : public ::testing::Test {
protected:
    // Both certificates are made the same way, for the same names. They differ only in that SetUp
    // names good.pem as CAFile, so a refusal of "wrong" comes from the missing trust and not from
    // a host name mismatch.
    static void SetUpTestSuite() {
        certs = new Dir;
        for (const char* name : {"good", "wrong"}) {
            std::string base = certs->path + "/" + name;
            ASSERT_EQ(RunQuiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                                "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}),
                      0);
        }
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // Truncating the file drops the [Trace] section that the password test appends, and removing
    // the Trace folder means that a trace found later was written by the running test.
    void SetUp() override {
        std::ofstream(ZovProgramFolder() + "Settings.ini", std::ios::trunc)
            << "[Mail]\nCAFile=" << certs->path << "/good.pem\nTimeout=60\n";
        fs::remove_all(ZovProgramFolder() + "Trace");
    }
    static std::string Cert(const char* name) { return certs->path + "/" + name + ".pem"; }
    static std::string Key(const char* name) { return certs->path + "/" + name + ".key"; }

    // An empty account makes the program skip the login. The port is the server's own, so the
    // default ports never come into play here.
    static MAILMSG Settings(int port, LONG security, const char* account = "", const char* password = "") {
        MAILMSG m{};
        ZovMailSetField(m.szSmtpServer, "127.0.0.1");
        m.nSmtpPort = port;
        m.nSecType = security;
        ZovMailSetField(m.szAccount, account);
        ZovMailSetField(m.szPassword, password);
        ZovMailSetField(m.szMailAddr, "admin@example.org");
        return m;
    }
    // Sends and returns the mail program's exit code.
    static int Send(const MAILMSG& m, const WCHAR* body) {
        Process child;
        // The results -1 (not started) and -2 (killed) lie outside the program's exit codes, so
        // they can't match an expected one.
        if (!ZovSendMail(m, body, &child))
            return -1;
        // Three minutes is well above the Timeout=60 of SetUp, so the program's own time limit
        // ends a stuck session first.
        if (child.Wait(180000) != WAIT_OBJECT_0) {
            child.Kill();
            return -2;
        }
        DWORD code = 99;
        child.GetExitCode(&code);
        return int(code);
    }
    static Dir* certs;
};
Dir* ZovMail::certs = nullptr;

// Mixes CR LF with a lone LF, has letters outside ASCII, a line holding only a dot, which in SMTP
// would end the message, and no line end after the last line.
const WCHAR kBody[] =
    u"Starting scheduled backup task 'Nightly' (124), 12/19/26 06:45:00...\r\n\r\n"
    u"Disque syst\u00e8me sauvegard\u00e9\n.\nlast line";

TEST_F(ZovMail, PlainSessionDeliversTheReport) {
    Sink sink({});
    ASSERT_GT(sink.port, 0);
    EXPECT_EQ(Send(Settings(sink.port, 0), kBody), 0);
    ASSERT_TRUE(sink.Received());
    // With no account and no Sender setting, the program falls back to the first recipient as
    // sender.
    EXPECT_EQ(sink.Got("from.txt"), "admin@example.org");
    EXPECT_EQ(sink.Got("rcpt.txt"), "admin@example.org");
    EXPECT_EQ(sink.Got("subject.txt"),
              "Starting scheduled backup task 'Nightly' (124), 12/19/26 06:45:00...");
    // The lone LFs arrive as CR LF, the dot line is intact and nothing is added after the last
    // line.
    EXPECT_EQ(sink.Got("body.txt"),
              ToUtf8(u"Starting scheduled backup task 'Nightly' (124), 12/19/26 06:45:00...\r\n\r\n"
                     u"Disque syst\u00e8me sauvegard\u00e9\r\n.\r\nlast line"));
    std::string headers = sink.Got("headers.txt");
    EXPECT_NE(headers.find("Content-Type: text/plain; charset=\"UTF-8\""), std::string::npos) << headers;
    EXPECT_NE(headers.find("Date: "), std::string::npos);
    EXPECT_NE(headers.find("Message-ID: <"), std::string::npos);
}

TEST_F(ZovMail, StartTlsWithLoginAndATrustedCertificate) {
    Sink sink({"--starttls", Cert("good"), Key("good"), "--require-starttls", "--auth", "ops@example.org",
               kPassword});
    ASSERT_GT(sink.port, 0);
    EXPECT_EQ(Send(Settings(sink.port, 2, "ops@example.org", kPassword), u"\u00e9t\u00e9 report\r\nok"), 0);
    ASSERT_TRUE(sink.Received());
    EXPECT_EQ(sink.Got("from.txt"), "ops@example.org");  // the account is an address: it sends
    // The é makes the program send the subject as a base64 encoded word; subject.txt holds it
    // decoded.
    EXPECT_EQ(sink.Got("subject.txt"), "\xC3\xA9t\xC3\xA9 report");
    EXPECT_EQ(sink.Got("auth.txt"), "ops@example.org");
}

TEST_F(ZovMail, StartTlsIsTakenWhenOfferedWithoutBeingRequired) {
    // The server refuses mail before STARTTLS: it only arrives because the client took TLS.
    Sink sink({"--starttls", Cert("good"), Key("good"), "--require-starttls"});
    EXPECT_EQ(Send(Settings(sink.port, 0), u"report"), 0);
    EXPECT_TRUE(sink.Received());
}

TEST_F(ZovMail, ImplicitTls) {
    Sink sink({"--implicit", Cert("good"), Key("good")});
    EXPECT_EQ(Send(Settings(sink.port, 1), u"report"), 0);
    EXPECT_TRUE(sink.Received());
}

TEST_F(ZovMail, RefusalsAreReportedByTheExitCode) {
    {
        // A certificate nobody trusts.
        Sink sink({"--starttls", Cert("wrong"), Key("wrong"), "--require-starttls"});
        // A failed certificate check counts as a failed connection, exit code 4, and ends the
        // session before any mail is sent.
        EXPECT_EQ(Send(Settings(sink.port, 2), u"report"), 4);
        EXPECT_FALSE(sink.Received());
    }
    {
        // TLS required, a server without STARTTLS: no plain-text fallback.
        Sink sink({"--auth", "ops@example.org", kPassword});
        EXPECT_EQ(Send(Settings(sink.port, 2, "ops@example.org", kPassword), u"report"), 4);
        EXPECT_FALSE(sink.Received());
    }
    {
        Sink sink({"--starttls", Cert("good"), Key("good"), "--auth", "ops@example.org", kPassword});
        // TLS succeeds here, so the 5 comes from the login alone.
        EXPECT_EQ(Send(Settings(sink.port, 2, "ops@example.org", "wrong password"), u"report"), 5);
        EXPECT_FALSE(sink.Received());
    }
    // Nobody listening, a recipient that would inject a header, a server name that is a URL.
    Dir none;
    EXPECT_EQ(Send(Settings(1, 0), u"report"), 4);
    // Port 25 is never contacted in the next two cases: the settings are checked before any
    // connection, hence 3 and not 4.
    MAILMSG bad = Settings(25, 0);
    // The list is split at semicolons and commas only, so the CR LF stays inside one address and
    // the control character check refuses it.
    ZovMailSetField(bad.szMailAddr, "a@example.org\r\nBcc: x@example.org");
    EXPECT_EQ(Send(bad, u"report"), 3);
    bad = Settings(25, 0);
    // The colon is allowed in a host name, for IPv6 addresses; the slashes are what gets this one
    // refused.
    ZovMailSetField(bad.szSmtpServer, "smtp://evil/x");
    EXPECT_EQ(Send(bad, u"report"), 3);
    // No hand-off at all.
    std::string program = ZovPub2ProgramFolder() + "ZovMail";
    EXPECT_EQ(RunQuiet({program}), 1);
    // Descriptors below 3 are the standard streams and are refused as a hand-off. The 12 in the
    // next case passes that range check and fails when it is opened as a mapping.
    EXPECT_EQ(RunQuiet({program, "0"}), 1);
    EXPECT_EQ(RunQuiet({program, "12"}), 1);
}

// Searches for the text as UTF-8 and as UTF-16 bytes, since the program handles both: 'p' is 70 in
// the first and 70 00 in the second. std::string::find passes over zero bytes, so binary data can
// be searched.
bool Holds(const std::string& haystack, const std::string& utf8) {
    std::u16string w = FromUtf8(utf8);
    std::string utf16(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    return haystack.find(utf8) != std::string::npos || haystack.find(utf16) != std::string::npos;
}

TEST_F(ZovMail, ThePasswordGoesToTheServerOnly) {
    // Make the trace write everything, so that a leak would show.
    std::ofstream(ZovProgramFolder() + "Settings.ini", std::ios::app) << "[Trace]\nLevel=3\nMode=1\n";
    // With --gate the server creates "waiting" and holds the session until "go" appears, which
    // keeps the program alive while its /proc entries are read.
    Sink sink({"--starttls", Cert("good"), Key("good"), "--auth", "ops@example.org", kPassword, "--gate"});
    Process child;
    ASSERT_TRUE(ZovSendMail(Settings(sink.port, 2, "ops@example.org", kPassword), u"report", &child));
    // While the program is connected, look at what the system shows of it.
    for (int i = 0; i < 6000 && !fs::exists(sink.out + "/waiting"); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(sink.out + "/waiting"));
    std::string proc = "/proc/" + std::to_string(child.Pid());
    std::string cmdline = ReadAll(proc + "/cmdline"), environ = ReadAll(proc + "/environ");
    // An ended process gives an empty cmdline, in which no password would be found either; this
    // shows that the search had something to look at.
    EXPECT_FALSE(cmdline.empty());
    EXPECT_FALSE(Holds(cmdline, kPassword));
    EXPECT_FALSE(Holds(environ, kPassword));
    std::ofstream(sink.out + "/go") << "";
    // The traces are read only after the program has ended, so its last lines are in them.
    ASSERT_EQ(child.Wait(180000), WAIT_OBJECT_0);
    DWORD code = 99;
    child.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(sink.Received());
    bool traced = false;
    for (const std::string& folder : {ZovProgramFolder() + "Trace", ZovProgramFolder() + "log"}) {
        if (!fs::exists(folder))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file())
                continue;
            std::string text = ReadAll(e.path());
            traced = traced || e.path().filename() == "ZovMail.txt";
            EXPECT_FALSE(Holds(text, kPassword)) << e.path();
        }
    }
    EXPECT_TRUE(traced);  // the program did trace (its result line)
}

}  // namespace
