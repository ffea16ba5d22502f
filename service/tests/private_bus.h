// A system-style bus of the test's own: a dbus-daemon on a socket in a temporary folder, whose
// service folder holds the activation file that "ZovServ -Service" wrote under a registration root
// of the test's own; optionally with the bus policy that registration wrote. The test process and
// everything the bus starts get DBUS_SYSTEM_BUS_ADDRESS and the test's ZOV_* folders. The service the
// bus activated is stopped (SIGTERM, then waited for) before the bus ends.
#pragma once

#include "platform/win32/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace servtest {

namespace fs = std::filesystem;

// The folder holding the built programs.
inline std::string BinDir() {
    if (const char* b = std::getenv("ZOV_BIN_DIR"))
        return b;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return (fs::path(std::string(self, size_t(n > 0 ? n : 0))).parent_path().parent_path() / "bin").string();
}

struct RunResult {
    int code = -1;
    std::string out;
};

// Runs a program (absolute path or found in PATH) with extra environment entries; its output.
inline RunResult Run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    using namespace platform::win32;
    RunResult r;
    std::string path = FindProgram(argv[0]);
    if (path.empty())
        return r;
    argv[0] = path;
    Process p;
    SpawnOptions opt;
    opt.extraEnv = env;
    opt.stdOut = Stdio::Pipe;
    opt.stdErr = Stdio::ToStdOut;
    if (!p.Spawn(path, argv, opt))
        return r;
    UniqueFd out = p.TakeStdOut();
    char buf[4096];
    for (;;) {
        long n = ReadPipe(out.Get(), buf, sizeof buf, 120000);
        if (n <= 0)
            break;
        r.out.append(buf, size_t(n));
    }
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    r.code = int(code);
    return r;
}

class PrivateBus {
public:
    // withPolicy: include the registration's bus policy (else every caller reaches the service).
    // regSwitch: how the program is registered first ("-Service", "-RegServer"; empty: not at all,
    // and the bus knows no service until someone registers it).
    explicit PrivateBus(bool withPolicy = true, const std::string& regSwitch = "-Service") {
        char tmpl[] = "/tmp/zovbus-XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);  // callers of other accounts reach the socket
        root_ = dir_ + "/root";
        address_ = "unix:path=" + dir_ + "/bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        setenv("ZOV_REG_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/usr/share/dbus-1/system-services");
        std::filesystem::create_directories(root_ + "/usr/share/dbus-1/system.d");
        registered_ = regSwitch.empty() || Run({BinDir() + "/ZovServ", regSwitch}).code == 0;
        std::ofstream conf(dir_ + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                "  <type>system</type>\n  <listen>"
             << address_
             << "</listen>\n  <auth>EXTERNAL</auth>\n"
                "  <servicedir>"
             << root_
             << "/usr/share/dbus-1/system-services</servicedir>\n"
                "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
                "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
                "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n  </policy>\n";
        if (withPolicy)
            conf << "  <includedir>" << root_ << "/usr/share/dbus-1/system.d</includedir>\n";
        conf << "</busconfig>\n";
        conf.close();
        using namespace platform::win32;
        SpawnOptions opt;
        opt.stdOut = Stdio::Null;
        opt.stdErr = Stdio::Null;
        const std::string daemon = FindProgram("dbus-daemon");
        if (daemon.empty() ||
            !daemon_.Spawn(daemon, {daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork"}, opt))
            return;
        for (int i = 0; i < 200 && !fs::exists(dir_ + "/bus"); ++i) usleep(10000);
        up_ = fs::exists(dir_ + "/bus");
    }
    ~PrivateBus() {
        StopService();
        daemon_.Signal(SIGTERM);
        if (daemon_.Wait(5000) != WAIT_OBJECT_0)
            daemon_.Kill();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        unsetenv("ZOV_REG_ROOT");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Up() const { return up_ && registered_; }
    const std::string& Address() const { return address_; }
    const std::string& Dir() const { return dir_; }
    const std::string& RegRoot() const { return root_; }

    // busctl on this bus (as root, or as another account through setpriv's arguments).
    RunResult Busctl(const std::vector<std::string>& args, const std::vector<std::string>& as = {}) const {
        std::vector<std::string> argv;
        if (!as.empty()) {
            argv.push_back("setpriv");
            argv.insert(argv.end(), as.begin(), as.end());
        }
        argv.push_back(platform::win32::FindProgram("busctl"));
        argv.push_back("--address=" + address_);
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }

    // The process that owns the service's name now; 0 when none.
    pid_t ServicePid() const {
        RunResult r = Busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", "s", "org.zov.ZovServ"});
        if (r.code != 0 || r.out.rfind("u ", 0) != 0)
            return 0;
        return pid_t(std::atol(r.out.c_str() + 2));
    }

    // Stops the service the bus started (SIGTERM) and waits up to timeoutMs for it to end. True when
    // it has ended (or none ran). exitStatus: its exit code when this process could see it.
    bool StopService(int timeoutMs = 60000) {
        pid_t pid = ServicePid();
        if (pid <= 0)
            return true;
        int pfd = int(syscall(SYS_pidfd_open, pid, 0));
        kill(pid, SIGTERM);
        if (pfd < 0)
            return kill(pid, 0) != 0;
        pollfd p{pfd, POLLIN, 0};
        bool ended = poll(&p, 1, timeoutMs) == 1;
        if (!ended)
            kill(pid, SIGKILL);
        close(pfd);
        return ended;
    }

private:
    std::string dir_, root_, address_;
    bool registered_ = false, up_ = false;
    platform::win32::Process daemon_;
};

}  // namespace servtest
