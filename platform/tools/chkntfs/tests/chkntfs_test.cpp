/*
 * Runs the built chkntfs and reads the boot-execute lines back through the registry library,
 * checking what /x and /d write and that refused calls write nothing. The environment set up for
 * each test points both the tool and the test's own registry calls at one temporary state folder.
 * This is why the test can plant lines before a run and see the tool's changes after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../../fsfix/tests/run_program.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

namespace fs = std::filesystem;
namespace w32 = platform::win32;

namespace {

// Prefers a nonempty ZOV_BIN_DIR, else takes the bin folder beside the test executable's folder.
std::string BinDir() {
    if (const char* d = std::getenv("ZOV_BIN_DIR"); d && *d)
        return d;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

const char16_t* const kKey = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class ChkntfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "chkntfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // C:, D: and E: may share a folder because /x only asks whether a drive exists. Q: is left
        // out on purpose for the refusal cases.
        std::ofstream(dir_ + "/drives") << "C: " << dir_ << "\nD: " << dir_ << "\nE: " << dir_ << "\n";
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    ProgramResult Chkntfs(std::vector<std::string> args) {
        args.insert(args.begin(), BinDir() + "/chkntfs");
        return RunProgram(args);
    }
    // Opens the key afresh on each call to see what the tool last wrote. A missing key or value
    // gives an empty list, not a failure.
    std::vector<std::string> BootExecute() {
        w32::RegKey key;
        std::vector<WString> lines;
        if (w32::RegKey::Open(kKey, key) == ERROR_SUCCESS)
            key.GetMultiString(u"BootExecute", lines);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(w32::ToUtf8(l));
        return out;
    }

    std::string dir_;
};

TEST_F(ChkntfsTest, ExclusionListNamesEveryLetterOfOneCallAndReplacesTheLast) {
    w32::RegKey key;
    ASSERT_EQ(w32::RegKey::Create(kKey, key), ERROR_SUCCESS);
    // The second line belongs to something else; it has to survive each change below in its place.
    ASSERT_EQ(key.SetMultiString(u"BootExecute", {u"autocheck autochk *", u"sysprep cleanup"}),
              ERROR_SUCCESS);

    // Letters are raised to upper case and repeats dropped, so c:, D:, C: become /k:C /k:D. The
    // new text takes the place of the old autocheck line.
    ProgramResult r = Chkntfs({"/x", "c:", "D:", "C:"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk /k:C /k:D *", "sysprep cleanup"}));

    // Exclusions do not pile up between calls.
    ASSERT_EQ(Chkntfs({"/X", "E:"}).exitCode, 0);
    EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk /k:E *", "sysprep cleanup"}));

    // /d writes the plain autocheck line again, which removes the exclusion of E:.
    ASSERT_EQ(Chkntfs({"/d"}).exitCode, 0);
    EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk *", "sysprep cleanup"}));
}

TEST_F(ChkntfsTest, BadVolumesChangeNothing) {
    // No boot-execute value exists yet, so this call creates it. The stored exclusion of C: gives
    // the refused calls something they could damage.
    ASSERT_EQ(Chkntfs({"/x", "C:"}).exitCode, 0);
    const std::vector<std::string> before = BootExecute();
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    // The first case names a good drive before the missing one: the letters are all checked before
    // anything is written, so even C: must not be stored anew. The others fail on the form of the
    // argument.
    const std::vector<Case> cases = {
        {{"/x", "C:", "Q:"}, "Drive Q: does not exist.\n"},
        {{"/x", "CD:"}, "The parameter is incorrect: CD:\n"},
        {{"/x", "C"}, "The parameter is incorrect: C\n"},
        {{"/x", "1:"}, "The parameter is incorrect: 1:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProgramResult r = Chkntfs(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(BootExecute(), before);
    }
    // /x without a volume is an error that prints the usage; it does not clear the list.
    EXPECT_EQ(Chkntfs({"/x"}).exitCode, 1);
    EXPECT_EQ(BootExecute(), before);
}

}  // namespace
