// cdburn: its command line, the drive's device, and wodim's progress turned into "% done" lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// Uses ZOV_BIN_DIR when it is set; otherwise a test at /b/tests/t runs /b/bin/cdburn.
std::string Cdburn() {
    if (const char* b = std::getenv("ZOV_BIN_DIR"))
        return std::string(b) + "/cdburn";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin/cdburn";
}

// Returns output and errors as one text. If the program cannot be started, code keeps the caller's
// value, so callers preset one that their check would reject.
std::string RunCdburn(const std::vector<std::string>& args, DWORD& code,
                      const std::vector<std::string>& env) {
    std::vector<std::string> argv = {Cdburn()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, &code, env);
}

class CdburnTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place and therefore needs a writable array.
        char tmpl[] = "/tmp/zovcdburn.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // R: leads to a device node, which cdburn accepts as the recorder itself; S: leads to an
        // ordinary folder.
        std::ofstream(dir_ + "/drives") << "R: /dev/null\nS: " << dir_ << "\n";
        // A wodim that logs its arguments and prints a track's progress, cut by carriage returns.
        std::ofstream(dir_ + "/wodim")
            << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
               "printf 'Starting new track at sector: 0\\nTrack 01:    0 of  200 MB written.'\n"
               "printf '\\rTrack 01:  100 of  200 MB written (fifo 100%%)\\rTrack 01:  200 of  200 MB "
               "written (fifo 100%%)\\n'\nexit \"${FAKE_RC:-0}\"\n";
        ::chmod((dir_ + "/wodim").c_str(), 0755);
        // Blanks, quotes, a dash and an equals sign in the name would expose any splitting or
        // shell quoting on the way to wodim.
        image_ = dir_ + "/-an \"image\" a=b.iso";
        std::ofstream(image_) << "iso";
        env_ = {"ZOV_DRIVE_TABLE=" + dir_ + "/drives", "ZOV_CDRECORD=" + dir_ + "/wodim",
                "ZOV_STATE_DIR=" + dir_ + "/state"};
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_, image_;
    std::vector<std::string> env_;
};

}  // namespace

TEST_F(CdburnTool, BurnsThroughWodimAndReportsProgress) {
    DWORD code = 99;
    std::string out = RunCdburn({"r:", image_}, code, env_);
    EXPECT_EQ(code, 0u) << out;
    // Carriage returns end lines just as newlines do, so 0, 100 and 200 of 200 MB become 0.0, 50.0
    // and 100.0 percent, once each and directly followed by the closing line.
    EXPECT_NE(out.find("\n  0.0% done\n  50.0% done\n  100.0% done\nFinished Writing\n"), std::string::npos)
        << out;
    std::ifstream in(dir_ + "/args");
    std::stringstream args;
    args << in.rdbuf();
    // The lower-case r: was accepted, and the image path arrives as one unbroken argument.
    EXPECT_EQ(args.str(), "-v\ndev=/dev/null\n-data\n" + image_ + "\n");

    auto env = env_;
    // wodim's own exit code must come through, and the closing line must be absent even though the
    // progress reached 100 percent.
    env.push_back("FAKE_RC=3");
    out = RunCdburn({"R:", image_}, code, env);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(out.find("Finished Writing"), std::string::npos);
}

TEST_F(CdburnTool, RefusesBadCommandLinesAndDrivesThatAreNoRecorder) {
    // In order: wrong argument counts, malformed drives, then images that are relative, missing or
    // a folder, and finally drives without a device.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"R:"},
        {"1:", image_},
        {"RR", image_},
        {"R:", "relative.iso"},
        {"R:", dir_ + "/missing.iso"},
        {"R:", dir_},
        {"S:", image_},  // a folder, not a device
        {"T:", image_},  // no such drive
    };
    for (const auto& args : bad) {
        // Starts at 0 so that a program that did not start cannot pass for exit code 2.
        DWORD code = 0;
        std::string out = RunCdburn(args, code, env_);
        EXPECT_EQ(code, 2u) << out;
        EXPECT_EQ(out.find("Finished Writing"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/args"));  // wodim never ran
}
