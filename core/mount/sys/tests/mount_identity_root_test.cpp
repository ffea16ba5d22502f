// Who may mount, and with whose rights: the host admits root and its admin group only, and the image
// volumes of a mount are opened with the rights of the client that asked for it.
#include "driver_harness.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "zovmount/paths.h"
#include "zovpub/startup_testing.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

// Both tests need root, since they fork children that give up their rights and then try what root
// can do. The first runs the real host as a separate process and checks who can open its control
// socket. The second keeps the driver in this process behind a control server that admits
// everyone, so that the outcome of a mount depends on the file rights of the client alone.
// Children report through their exit codes, which each test maps to the step that failed.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace mounttest;
using namespace zovmount;

namespace {

// Runs fn in a child process as nobody; its result is the child's exit code.
int AsNobody(const std::function<int()>& fn) {
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The user goes last: once it is changed, the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(99);
        // _exit ends the child without returning into the test, so the parent's temporary folders
        // and driver are not torn down from the child.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no check expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MountIdentityRoot, TheHostAdmitsOnlyRootAndItsAdminGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir work;
    // mkdtemp makes the folder with mode 0700; nobody has to get through it to reach the socket at
    // all.
    chmod(work.path.c_str(), 0755);
    setenv("ZOV_RUNTIME_DIR", (work.path + "/run").c_str(), 1);
    const std::string prog = getenv("ZOV_PROGRAM_DIR");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, hence the explicit length. Two steps up and into bin:
    // /out/tests/t leads to /out/bin, unless ZOV_BIN_DIR names another folder.
    fs::path bin = fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "bin";
    if (const char* b = getenv("ZOV_BIN_DIR"))
        bin = b;
    for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"})
        fs::copy_file(bin / f, fs::path(prog) / f, fs::copy_options::overwrite_existing);
    platform::win32::Process host;
    const std::string exe = prog + "/Zovmount";
    platform::win32::SpawnOptions quiet;
    quiet.stdOut = platform::win32::Stdio::Null;
    ASSERT_TRUE(host.Spawn(exe, {exe, "--no-fuse", "--admin-group", "zov-no-such-group"}, quiet));
    // A failing check must not leave the host serving.
    struct StopHost {
        platform::win32::Process& p;
        ~StopHost() {
            if (p.IsRunning()) {
                p.Signal(SIGTERM);
                p.Wait(10000);
            }
        }
    } stopHost{host};
    platform::kernel::ControlHandle h;
    // The host needs time to create its socket; 200 tries 20 ms apart give it about four seconds.
    for (int i = 0; i < 200 && !h.Open(ControlSocketPath()); ++i) usleep(20000);
    ASSERT_TRUE(h.IsOpen()) << "root opens it";
    struct stat st;
    ASSERT_EQ(stat(ControlSocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto tryOpen = [] {
        platform::kernel::ControlHandle c;
        if (c.Open(ControlSocketPath()))
            return 0;
        // 5 is access denied. Any other failure gives 1, so a missing socket does not pass for a
        // refusal.
        return platform::win32::GetLastError() == 5 ? 5 : 1;
    };
    EXPECT_EQ(AsNobody(tryOpen), 5) << "the socket's mode keeps others out";
    // Even with the socket opened up, the peer check refuses.
    chmod((work.path + "/run").c_str(), 0755);
    chmod((work.path + "/run/zovkernel").c_str(), 0755);
    // With both folders and the socket open to everyone, the file modes no longer stop nobody, and
    // the same error must now come from the host.
    chmod(ControlSocketPath().c_str(), 0666);
    EXPECT_EQ(AsNobody(tryOpen), 5);
    h.Close();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(10000), WAIT_OBJECT_0);
}

TEST(MountIdentityRoot, VolumesOpenWithTheClientsRights) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    DriverObject driver;
    ASSERT_EQ(DriverEntry(&driver), STATUS_SUCCESS);
    TempDir work;
    chmod(work.path.c_str(), 0755);
    const std::string priv = work.path + "/private", pub = work.path + "/public";
    fs::create_directories(priv);
    fs::create_directories(pub);
    Snap s1 = WritePartSnap(priv, "bk", 2048, {{0, 2048}}, zovtest::Stamp(1));
    Snap s2 = WritePartSnap(pub, "bk", 2048, {{0, 2048}}, zovtest::Stamp(2));
    // The modes are set after the sets are written, so they cover the finished files.
    chmod(priv.c_str(), 0700);
    chmod(pub.c_str(), 0755);
    for (auto& e : fs::directory_iterator(pub)) chmod(e.path().c_str(), 0644);

    const std::string sock = work.path + "/ctl";
    platform::kernel::ControlServer server;
    // Admitting every client here leaves the opening of the volumes as the step that can refuse.
    ASSERT_TRUE(server.Start(sock, UnitDevice(0), [](const ClientIdentity&) { return true; }));
    chmod(sock.c_str(), 0666);
    auto mountAs = [&](const std::string& folder, const Snap& s) {
        return AsNobody([&] {
            platform::kernel::ControlHandle c;
            if (!c.Open(sock))
                return 10;
            _MOUNT_INFORMATION mi = Record(folder + "/", "bk", s);
            uint32_t got = 0;
            // The reply overwrites the record that was sent, so mi.result below is the driver's
            // answer.
            if (!c.DeviceIoControl(IOCTL_ZOV_PART_OPEN, &mi, 2048, &mi, 2048, &got))
                return 11;
            return mi.result == 0 ? 0 : 12;
        });
    };
    // 12 rather than 11: the request itself succeeds and the refusal is in the record. The next
    // check makes sure the failed mount left nothing behind.
    EXPECT_EQ(mountAs(priv, s1), 12) << "nobody cannot read the private folder, so neither can its mount";
    EXPECT_EQ(MountedBytes(), 0u);
    EXPECT_EQ(mountAs(pub, s2), 0);
    EXPECT_EQ(MountedBytes(), 2048u * 512);
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
    // Root mounts the private one.
    _MOUNT_INFORMATION mi = Record(priv + "/", "bk", s1);
    // The same set mounts for root, which shows that the refusal came from the rights and not from
    // the image.
    ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
    EXPECT_EQ(+mi.result, 0u) << TextOf(mi);
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
    // The server passes requests to unit 0, so it ends before the driver is unloaded.
    server.Stop();
    DriverUnload(&driver);
}

}  // namespace
