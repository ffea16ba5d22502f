// The mount client against the real host program, without mounting a file system: argument checks,
// the missing or absent driver, a letter in use, and a drive letter that cannot be linked after the
// driver mounted (the driver must be given the partition back).
#include "mount_fixture.h"
#include "zovpub2/mount_client.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "zovmount/paths.h"
#include "zovpub/errors.h"
#include "zovpub/startup_testing.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace mounttest;
using platform::win32::GetLastError;

namespace {

uint32_t MountCount() {
    platform::kernel::ControlHandle h;
    if (!h.Open(zovmount::ControlSocketPath()))
        return 999;
    uint32_t v = 0, got = 0;
    h.DeviceIoControl(zovmount::IOCTL_ZOV_GET_MOUNT_COUNT, nullptr, 0, &v, 4, &got);
    return v;
}

class MountClient : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOV_RUNTIME_DIR", (work_.path + "/run").c_str(), 1);
        setenv("ZOV_STATE_DIR", (work_.path + "/state").c_str(), 1);
        prog_ = getenv("ZOV_PROGRAM_DIR");
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        bin_ = fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "bin";
        if (const char* b = getenv("ZOV_BIN_DIR"))
            bin_ = b;
        ZovMountSetProgramFolder(prog_);
    }
    void TearDown() override { ZovStopDriverForTesting(); }
    void InstallHost() {
        for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"})
            fs::copy_file(bin_ / f, fs::path(prog_) / f, fs::copy_options::overwrite_existing);
    }
    TempDir work_;
    std::string prog_;
    fs::path bin_;
};

TEST_F(MountClient, BadArgumentsAreRefused) {
    _MOUNT_INFORMATION mi{};
    mi.drive_letter = u'Q';
    struct Case {
        const char* what;
        _MOUNT_INFORMATION* info;
        DWORD size;
        char16_t letter;
    } cases[] = {{"null record", nullptr, 2048, u'Q'},
                 {"short size", &mi, 2047, u'Q'},
                 {"long size", &mi, 2049, u'Q'},
                 {"not a letter", &mi, 2048, u'1'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mi.drive_letter = c.letter;
        EXPECT_FALSE(InternalMount(c.info, c.size, 1));
        EXPECT_EQ(GetLastError(), 87u);
        EXPECT_FALSE(InternalUnmount(c.info, c.size));
        EXPECT_EQ(GetLastError(), 87u);
    }
    DWORD state = 0;
    InternalMountStatus(nullptr, 2048, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_BAD_ARGS);
    InternalMountStatus(&mi, 100, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_BAD_ARGS);
}

TEST_F(MountClient, WithoutTheDriver) {
    _MOUNT_INFORMATION mi{};
    DWORD state = 0;
    InternalMountStatus(&mi, 2048, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_NO_DRIVER);
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_FALSE(ZovStartDriver()) << "no host program in the program folder";
    EXPECT_EQ(GetLastError(), ZOV_ERR_MNT_DRV_NOTFOUND);
}

TEST_F(MountClient, StartsOnceAndGivesBackAPartitionItCannotLink) {
    InstallHost();
    ASSERT_TRUE(ZovStartDriver());
    std::string pid1;
    std::getline(std::ifstream(zovmount::HostPidFile()), pid1);
    ASSERT_TRUE(ZovStartDriver()) << "a running driver of the right version is kept";
    std::string pid2;
    std::getline(std::ifstream(zovmount::HostPidFile()), pid2);
    EXPECT_EQ(pid1, pid2);
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    DWORD state = 0;
    _MOUNT_INFORMATION q{};
    InternalMountStatus(&q, 2048, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_QUERY_FAILED);

    TempDir set;
    Snap s = WritePartSnap(set.path, "bk", 4096, {{0, 4096}}, zovtest::Stamp(5));

    // A letter that names a file system already is refused before the driver is asked.
    _MOUNT_INFORMATION mi = Record(set.Folder(), "bk", s, kSignature, u'C');
    EXPECT_FALSE(ZovMountDrive(&mi, sizeof mi));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(MountCount(), 0u);

    // The driver refuses an unknown partition with a result and a text.
    mi = Record(set.Folder(), "bk", s, 0x7777, u'Q');
    EXPECT_FALSE(ZovMountDrive(&mi, sizeof mi));
    EXPECT_EQ(+mi.result, 1u);
    EXPECT_NE(TextOf(mi).find("signature"), std::string::npos);
    EXPECT_EQ(MountCount(), 0u);

    // The driver mounts, but the letter's folder cannot be made: the partition goes back.
    fs::create_directories(work_.path + "/run/drives");
    std::ofstream(platform::win32::VirtualDriveFolder('Q')) << "in the way";
    mi = Record(set.Folder(), "bk", s, kSignature, u'Q');
    EXPECT_FALSE(ZovMountDrive(&mi, sizeof mi));
    EXPECT_EQ(+mi.result, 0u) << "the driver itself mounted";
    EXPECT_EQ(MountCount(), 0u);
    InternalMountStatus(&q, 2048, &state);
    EXPECT_EQ(state, ZOV_MOUNT_STATE_QUERY_FAILED);
}

TEST_F(MountClient, ConcurrentCallersStartOneHost) {
    InstallHost();
    // A second process starts at the same time: the named mutex lets only one of them install.
    pid_t other = fork();
    if (other == 0)
        _exit(ZovStartDriver() ? 0 : 1);
    std::atomic<int> ok{0};
    std::vector<platform::win32::Thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back(platform::win32::Thread::Start([&]() -> DWORD {
            ok += ZovStartDriver() ? 1 : 0;
            return 0;
        }));
    for (auto& c : callers) c.Wait();
    EXPECT_EQ(ok.load(), 3);
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Exactly one host of this program folder serves.
    int hosts = 0;
    const std::string exe = fs::canonical(fs::path(prog_) / "Zovmount").string();
    for (auto& p : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(p.path() / "exe", ec).string() == exe)
            ++hosts;
    }
    EXPECT_EQ(hosts, 1);
}

}  // namespace
