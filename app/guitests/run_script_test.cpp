// scripts/run.sh on a machine without a display: it says how to start the program on a virtual one,
// ends with a failure status, and leaves no process behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/process.h"

namespace fs = std::filesystem;

namespace {

// Live processes of a session (an ended child not yet reaped does not count).
int ProcessesOfSession(pid_t sid) {
    int count = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = pid_t(std::atol(e->d_name));
        if (pid <= 0 || getsid(pid) != sid)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z')
            ++count;
    }
    if (d)
        closedir(d);
    return count;
}

TEST(RunScript, WithoutADisplayItNamesXvfbRunAndFails) {
    const char* src = std::getenv("ZOV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string build = fs::path(std::string(self, size_t(n > 0 ? n : 0))).parent_path().parent_path();
    const std::string out = build + "/run-script-test.out";

    platform::win32::Process p;
    platform::win32::SpawnOptions opt;
    opt.extraEnv = {"DISPLAY=", "ZOV_BUILD_DIR=" + build, "ZOV_JOBS=2"};
    opt.newSession = true;
    opt.stdOut = platform::win32::Stdio::Null;
    // The messages go to stderr.
    FILE* err = std::fopen(out.c_str(), "w");
    ASSERT_NE(err, nullptr);
    opt.stdErrFd = fileno(err);
    opt.stdErr = platform::win32::Stdio::Descriptor;
    const std::string bash = platform::win32::FindProgram("bash");
    ASSERT_TRUE(p.Spawn(bash, {bash, std::string(src) + "/scripts/run.sh"}, opt));
    const pid_t sid = pid_t(p.Pid());
    ASSERT_EQ(p.Wait(600000), WAIT_OBJECT_0);
    std::fclose(err);
    DWORD code = 0;
    p.GetExitCode(&code);
    EXPECT_NE(code, 0u);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(geteuid() == 0 ? "xvfb-run" : "as root"), std::string::npos) << text;
    EXPECT_EQ(ProcessesOfSession(sid), 0);
    fs::remove(out);
}

}  // namespace
