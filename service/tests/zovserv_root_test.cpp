// ZovServ on a bus of the test's own, with the activation file its registration wrote: activation
// by the first call, busctl (the outside client) introspecting and calling it, callers outside root
// and the admin group refused by the bus policy and by the service itself, and a partition of an
// image set mounted and unmounted through the service by an unprivileged member of the admin group,
// read back under that identity, and unmounted by the service when that client dies.
#include "mount_fixture.h"
#include "private_bus.h"

#include "platform/win32/drives.h"
#include "zovmount/paths.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/mount_client.h"
#include "zovpub2/servconn.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace servtest;
using namespace platform::win32;

namespace {

const std::vector<std::string> kCall = {"call", "org.zov.ZovServ", "/org/zov/ZovCtrl",
                                        "org.zov.ZovServ.IZovCtrl"};

std::vector<std::string> Call(std::vector<std::string> rest) {
    std::vector<std::string> a = kCall;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

gid_t AdminGid() {
    struct group* g = getgrnam("sudo");
    return g ? g->gr_gid : gid_t(-1);
}

std::vector<std::string> Nobody(bool admin) {
    std::vector<std::string> as = {"--reuid=65534", "--regid=65534"};
    if (admin)
        as.push_back("--groups=" + std::to_string(AdminGid()));
    else
        as.push_back("--clear-groups");
    return as;
}

class ServiceBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (other accounts call the bus through setpriv)";
        if (AdminGid() == gid_t(-1))
            GTEST_SKIP() << "no group sudo";
        char tmpl[] = "/tmp/zovserv-XXXXXX";
        work_ = mkdtemp(tmpl);
        chmod(work_.c_str(), 0755);
        setenv("ZOV_RUNTIME_DIR", (work_ + "/run").c_str(), 1);
        setenv("ZOV_STATE_DIR", (work_ + "/state").c_str(), 1);
    }
    void TearDown() override {
        bus_.reset();
        std::error_code ec;
        if (!work_.empty())
            std::filesystem::remove_all(work_, ec);
    }
    void StartBus(bool withPolicy) {
        bus_ = std::make_unique<PrivateBus>(withPolicy);
        ASSERT_TRUE(bus_->Up());
    }
    std::string work_;
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(ServiceBus, FirstCallActivatesAndBusctlIntrospectsAndCalls) {
    StartBus(true);
    EXPECT_EQ(bus_->ServicePid(), 0);  // nothing runs before the first call
    RunResult intro = bus_->Busctl({"introspect", "org.zov.ZovServ", "/org/zov/ZovCtrl"});
    ASSERT_EQ(intro.code, 0) << intro.out;
    EXPECT_GT(bus_->ServicePid(), 0);
    for (const char* want :
         {"org.zov.ZovServ.IZovCtrl", ".GetTaskStatus", ".Mount", "iayuq", "org.zov.ZovServ.ISchEvent",
          ".StartRunTask", "org.zov.ZovServ.IGuiEvent", ".pop_diglog"})
        EXPECT_NE(intro.out.find(want), std::string::npos) << want;
    RunResult st = bus_->Busctl(Call({"GetTaskStatus"}));
    EXPECT_EQ(st.code, 0) << st.out;
    EXPECT_EQ(st.out, "iiii 0 0 0 1\n");  // S_OK, no task: signature 0, status 1
    RunResult app = bus_->Busctl(Call({"SetZovCtrlApp", "i", "5"}));
    EXPECT_EQ(app.out, "i 0\n");
    RunResult ni = bus_->Busctl(Call({"TestThreadStart"}));
    EXPECT_NE(ni.code, 0);
    EXPECT_NE(ni.out.find("not implemented"), std::string::npos) << ni.out;
    // Pausing and resuming are not offered; neither are the one-click file holds.
    for (std::vector<std::string> m : {std::vector<std::string>{"TestThreadPause", "i", "0"},
                                       {"TestThreadResume", "i", "1"},
                                       {"HoldOneClickFiles"}})
        EXPECT_NE(bus_->Busctl(Call(m)).out.find("not"), std::string::npos) << m[0];
    EXPECT_TRUE(bus_->StopService(60000));
    EXPECT_EQ(bus_->ServicePid(), 0);
}

TEST_F(ServiceBus, OnlyRootAndTheAdminGroupMayCall) {
    // With the registration's policy the bus refuses; without it the service itself does.
    for (bool withPolicy : {true, false}) {
        SCOPED_TRACE(withPolicy ? "bus policy" : "service's own check");
        StartBus(withPolicy);
        for (const char* m : {"GetTaskStatus", "Attach", "ReloadScheduleSettings"}) {
            RunResult r = bus_->Busctl(Call({m}), Nobody(false));
            EXPECT_NE(r.code, 0) << m;
            EXPECT_NE(r.out.find("ccess denied"), std::string::npos) << m << ": " << r.out;
        }
        RunResult mount = bus_->Busctl(Call({"Mount", "iayuq", "1", "0", "2048", "0"}), Nobody(false));
        EXPECT_NE(mount.out.find("ccess denied"), std::string::npos) << mount.out;
        RunResult admin = bus_->Busctl(Call({"GetTaskStatus"}), Nobody(true));
        EXPECT_EQ(admin.out, "iiii 0 0 0 1\n");
        // Introspection tells nothing secret and stays open.
        EXPECT_EQ(bus_->Busctl({"introspect", "org.zov.ZovServ", "/org/zov/ZovCtrl"}, Nobody(false)).code, 0);
        bus_.reset();
    }
}

TEST_F(ServiceBus, ABadMountRecordIsRefusedBeforeTheDriver) {
    StartBus(true);
    // 16 bytes where 2048 are required, and unit 0 (the control device).
    std::vector<std::string> args = {"Mount", "iayuq", "1", "16"};
    for (int i = 0; i < 16; ++i) args.push_back("0");
    args.insert(args.end(), {"2048", "0"});
    RunResult shortRec = bus_->Busctl(Call(args));
    EXPECT_EQ(shortRec.out.rfind("iay -2147024809 16", 0), 0u) << shortRec.out;  // E_INVALIDARG
    std::vector<std::string> unit0 = {"Mount", "iayuq", "0", "2048"};
    for (int i = 0; i < 2048; ++i) unit0.push_back("0");
    unit0.insert(unit0.end(), {"2048", "0"});
    EXPECT_EQ(bus_->Busctl(Call(unit0)).out.rfind("iay -2147024809 2048", 0), 0u);
}

// ---- mounting through the service ----

int RunTool(const std::vector<std::string>& args) {
    return Run(args).code;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceMount : public ServiceBus {
protected:
    void SetUp() override {
        ServiceBus::SetUp();
        if (IsSkipped())
            return;
        if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse and loop devices";
        const char* prog = getenv("ZOV_PROGRAM_DIR");
        ASSERT_NE(prog, nullptr);
        for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"})
            std::filesystem::copy_file(BinDir() + "/" + f, std::string(prog) + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        ZovMountSetProgramFolder(prog);
        // The driver host is started by the main program's side, never by the service.
        ASSERT_TRUE(ZovStartDriver());
        // An ext4 partition stored in an image set that the client may read.
        images_ = work_ + "/images";
        std::filesystem::create_directories(images_ + "/tree/docs");
        chmod(images_.c_str(), 0755);
        std::ofstream(images_ + "/tree/hello.txt") << "hello through the service\n";
        std::ofstream(images_ + "/tree/docs/a.bin") << std::string(70000, 'a');
        const std::string img = work_ + "/part.img";
        { std::ofstream(img, std::ios::binary | std::ios::trunc); }
        ASSERT_EQ(truncate(img.c_str(), 32 << 20), 0);
        ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "root_owner=0:0", "-d",
                           images_ + "/tree", img}),
                  0);
        snap_ = mounttest::WritePartSnap(images_ + "/", "set", (32 << 20) / 512,
                                         mounttest::ChangedRuns(img, ""), mounttest::FileSectors(img));
        for (auto& e : std::filesystem::directory_iterator(images_)) chmod(e.path().c_str(), 0644);
        chmod((images_ + "/tree").c_str(), 0755);
        // A letter no drive of this test's drive table has.
        const DWORD used = GetLogicalDrives();
        for (char c = 'Y'; c > 'D' && !letter_; --c)
            if (!(used & (1u << (c - 'A'))))
                letter_ = c;
        ASSERT_NE(letter_, 0);
        StartBus(true);
    }
    void TearDown() override {
        if (geteuid() == 0 && letter_) {
            umount2(VirtualDriveFolder(letter_).c_str(), MNT_DETACH);
            _MOUNT_INFORMATION mi{};
            mi.drive_letter = char16_t(letter_);
            InternalUnmount(&mi, sizeof mi);
            bus_.reset();
            ZovStopDriverForTesting();
        }
        ServiceBus::TearDown();
    }

    // Runs fn in a child process as nobody (in the admin group); its exit code.
    template <typename F>
    int AsAdminUser(F fn) {
        pid_t pid = fork();
        if (pid == 0) {
            gid_t g = AdminGid();
            if (setgroups(1, &g) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(90);
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

    _MOUNT_INFORMATION Record() const {
        return mounttest::Record(images_ + "/", "set", snap_, mounttest::kSignature, char16_t(letter_));
    }

    std::string images_;
    mounttest::Snap snap_;
    char letter_ = 0;
};

TEST_F(ServiceMount, AnAdminUserMountsReadsAndUnmountsThroughTheService) {
    const _MOUNT_INFORMATION rec = Record();
    const std::string folder = VirtualDriveFolder(letter_);
    const char letter = letter_;
    int rc = AsAdminUser([&] {
        if (!ZovServInitialize())
            return 1;
        _MOUNT_INFORMATION mi = rec;
        if (!ZovMountDrive(&mi, sizeof mi))
            return 2;
        if (ZovGetMountedDrive() != char16_t(letter))
            return 3;
        if (Slurp(folder + "/hello.txt") != "hello through the service\n" ||
            Slurp(folder + "/docs/a.bin") != std::string(70000, 'a'))
            return 4;
        if (!ZovUnmountDrive(char16_t(letter)))
            return 5;
        ZovServUninitialize();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    _MOUNT_INFORMATION mi{};
    DWORD state = 0;
    InternalMountStatus(&mi, sizeof mi, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_QUERY_FAILED);  // nothing mounted any more
}

TEST_F(ServiceMount, TheDriverReadsTheImageAsTheCallerAndAClientThatDiesIsUnmounted) {
    // A set the client may not read is not mounted for it, though the service is root.
    chmod(images_.c_str(), 0700);
    const _MOUNT_INFORMATION rec = Record();
    int rc = AsAdminUser([&] {
        if (!ZovServInitialize())
            return 1;
        _MOUNT_INFORMATION mi = rec;
        return ZovMountDrive(&mi, sizeof mi) ? 2 : 0;
    });
    EXPECT_EQ(rc, 0);
    chmod(images_.c_str(), 0755);

    const std::string folder = VirtualDriveFolder(letter_);
    rc = AsAdminUser([&] {
        if (!ZovServInitialize())
            return 1;
        _MOUNT_INFORMATION mi = rec;
        if (!ZovMountDrive(&mi, sizeof mi))
            return 2;
        return 0;  // ends without unmounting: its connection goes with it
    });
    ASSERT_EQ(rc, 0);
    DWORD state = ZOV_MOUNT_STATE_MOUNTED;
    for (int i = 0; i < 300 && state == ZOV_MOUNT_STATE_MOUNTED; ++i) {
        usleep(50000);
        _MOUNT_INFORMATION mi{};
        InternalMountStatus(&mi, sizeof mi, &state);
    }
    EXPECT_EQ(state, ZOV_MOUNT_STATE_QUERY_FAILED);
    std::ifstream in("/proc/self/mountinfo");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all.find(" " + folder + " "), std::string::npos);
}

}  // namespace
