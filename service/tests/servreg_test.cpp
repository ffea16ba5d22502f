// The command line's switches and the registration files: their texts, where they go, what an
// unsafe program path does, and UnregServer taking everything away again.
#include "registration.h"

#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// Checks the program's switch parsing and its registration on disk. Two tests call the parser and
// the path and group-name checks directly on literal inputs. The fixture's tests instead run real
// registrations under a fresh temporary root passed through environment variables, so they must be
// set before Register or RegistrationPaths is called. Each then reads the resulting files back as
// text, using the paths RegistrationPaths reports.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovserv;

// Case is ignored and both prefixes count. Scanning stops at the first match, so "-Service
// -UnregServer" gives Service, while a lone "-" or "/" matches nothing and falls through to Run.
TEST(ServCommandLine, FirstRecognisedSwitchDecides) {
    const struct {
        std::vector<std::string> args;
        Switch want;
    } cases[] = {
        {{"ZovServ"}, Switch::Run},
        {{"ZovServ", "-RegServer"}, Switch::RegServer},
        {{"ZovServ", "/regserver"}, Switch::RegServer},
        {{"ZovServ", "-REGSERVERPERUSER"}, Switch::RegServerPerUser},
        {{"ZovServ", "/UnregServer"}, Switch::UnregServer},
        {{"ZovServ", "-unregserverperuser"}, Switch::UnregServerPerUser},
        {{"ZovServ", "/service"}, Switch::Service},
        {{"ZovServ", "-Embedding", "-Service"}, Switch::Service},  // unknown words are skipped
        {{"ZovServ", "Service"}, Switch::Run},                     // no switch without "-" or "/"
        {{"ZovServ", "-Service", "-UnregServer"}, Switch::Service},
        {{"ZovServ", "-", "/"}, Switch::Run},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(ParseCommandLine(c.args), c.want) << joined;
    }
}

TEST(ServRegistration, ProgramPathsThatWouldChangeTheCommandAreRefused) {
    EXPECT_TRUE(IsSafeProgramPath("/opt/zov/bin/ZovServ"));
    EXPECT_TRUE(IsSafeProgramPath("/opt/my zov/ZovServ"));  // quoted in the files
    // Each entry breaks one rule: empty, not absolute, a quote that would end the quoted path, "%"
    // and "$" that systemd expands, a backslash that starts an escape, and a newline that would
    // add a second ExecStart line to the unit.
    for (const char* bad : {"", "ZovServ", "/opt/\"x\"/ZovServ", "/opt/%h/ZovServ", "/opt/$HOME/ZovServ",
                            "/opt/a\\b/ZovServ", "/opt/a\nExecStart=/bin/sh"})
        EXPECT_FALSE(IsSafeProgramPath(bad)) << bad;
    // The group name lands inside a quoted XML attribute of the bus policy, where a quote and "/>"
    // would close the element and open another.
    EXPECT_FALSE(IsPlainGroupName("wheel\"/><allow"));
    EXPECT_TRUE(IsPlainGroupName("sudo"));
}

class ServRegistrationFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array rather than a
        // pointer to a literal.
        char tmpl[] = "/tmp/zovreg-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("ZOV_REG_ROOT", (dir_ + "/root").c_str(), 1);
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZOV_REG_ROOT");
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    // A file that cannot be opened reads as an empty string.
    static std::string Slurp(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

TEST_F(ServRegistrationFiles, ServiceWritesUnitActivationAndPolicyAndUnregRemovesThem) {
    // The space makes the quotes in the Exec line matter: unquoted, the command would split after
    // "/opt/zov".
    const std::string exe = "/opt/zov tools/ZovServ";
    ASSERT_EQ(Register(exe, true), 0);
    const RegPaths p = RegistrationPaths();
    EXPECT_EQ(p.activation, dir_ + "/root/usr/share/dbus-1/system-services/org.zov.ZovServ.service");
    const std::string act = Slurp(p.activation);
    EXPECT_NE(act.find("Name=org.zov.ZovServ\n"), std::string::npos);
    EXPECT_NE(act.find("Exec=\"/opt/zov tools/ZovServ\"\n"), std::string::npos);
    EXPECT_NE(act.find("SystemdService=ZovServ.service"), std::string::npos);
    const std::string unit = Slurp(p.unit);
    EXPECT_NE(unit.find("Type=dbus"), std::string::npos);
    EXPECT_NE(unit.find("BusName=org.zov.ZovServ"), std::string::npos);
    EXPECT_EQ(unit.find("[Install]"), std::string::npos);  // demand start
    const std::string policy = Slurp(p.policy);
    EXPECT_NE(policy.find("<policy group=\"sudo\">"), std::string::npos);
    EXPECT_NE(policy.find("<deny send_destination=\"org.zov.ZovServ\"/>"), std::string::npos);
    EXPECT_TRUE(RegisteredAsService());
    for (const std::string& f : {p.activation, p.unit, p.policy})
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::others_write, fs::perms::none) << f;

    ASSERT_EQ(Unregister(), 0);
    for (const std::string& f : {p.activation, p.unit, p.policy}) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(RegisteredAsService());
}

TEST_F(ServRegistrationFiles, RegServerIsAPlainServerAndKeepsAnInstalledUnit) {
    ASSERT_EQ(Register("/opt/zov/ZovServ", false), 0);
    const RegPaths p = RegistrationPaths();
    EXPECT_FALSE(fs::exists(p.unit));
    EXPECT_EQ(Slurp(p.activation).find("SystemdService"), std::string::npos);
    EXPECT_FALSE(RegisteredAsService());
    // An installed service is left as it is.
    fs::create_directories(fs::path(p.unit).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Register runs.
    std::ofstream(p.unit) << "mine\n";
    ASSERT_EQ(Register("/opt/zov/ZovServ", true), 0);
    EXPECT_EQ(Slurp(p.unit), "mine\n");
    EXPECT_TRUE(RegisteredAsService());
    // A relative path is refused with a nonzero result even though a unit is already installed.
    EXPECT_NE(Register("relative/ZovServ", true), 0);
}
