// The host program serving unit 1 through FUSE: the unit's file has the mounted partition's size,
// reads come from the image, a corrupt unit fails its read with EIO (never zeros) and reaches the
// host's trace, and the file is empty again after the unmount.
#include "mount_fixture.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "zovmount/paths.h"
#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace mounttest;
using namespace zovmount;

namespace {

std::string TraceText(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (auto& f : fs::recursive_directory_iterator(folder + "/Trace", ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            all += raw[i + 1] ? '?' : raw[i];  // UTF-16LE, ASCII part
    }
    return all;
}

TEST(MountHostRoot, CorruptUnitFailsWithEioThroughTheUnitFile) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    TempDir work;
    setenv("ZOV_RUNTIME_DIR", (work.path + "/run").c_str(), 1);
    const std::string prog = getenv("ZOV_PROGRAM_DIR");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    fs::path bin = fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "bin";
    if (const char* b = getenv("ZOV_BIN_DIR"))
        bin = b;
    for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"})
        fs::copy_file(bin / f, fs::path(prog) / f, fs::copy_options::overwrite_existing);

    zovtest::SnapPlan plan;
    plan.time = zovtest::Packed(2025, 6, 7, 8, 9);
    zovtest::DiskPlan disk;
    disk.total_sectors = 8192;
    zovtest::PartPlan part;
    part.length = 2048;
    part.signature = kSignature;
    part.runs = {{0, 2048}};
    part.data = zovtest::Stamp(9);
    disk.parts.push_back(part);
    plan.disks.push_back(disk);
    zovtest::SetLayout lay = zovtest::WriteSnapshot(work.path, "bad", plan);
    for (const auto& fr : lay.frames)
        if (fr.unit == 2)
            zovtest::PatchByte(lay.vols[0].path, fr.offset + fr.length / 2, 0x5A);

    platform::win32::Process host;
    const std::string exe = prog + "/Zovmount";
    platform::win32::SpawnOptions quiet;
    quiet.stdOut = platform::win32::Stdio::Null;
    ASSERT_TRUE(host.Spawn(exe, {exe}, quiet));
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
    for (int i = 0; i < 200 && !h.Open(ControlSocketPath()); ++i) usleep(20000);
    ASSERT_TRUE(h.IsOpen());
    struct stat st;
    for (int i = 0; i < 200 && stat(UnitFilePath(kDiskUnit).c_str(), &st) != 0; ++i) usleep(20000);
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    Snap s;
    s.time = plan.time;
    s.last_vol = 1;
    _MOUNT_INFORMATION mi = Record(work.Folder(), "bad", s);
    uint32_t got = 0;
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_OPEN, &mi, 2048, &mi, 2048, &got));
    ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2048 * 512);

    int fd = open(UnitFilePath(kDiskUnit).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_LT(open(UnitFilePath(kDiskUnit).c_str(), O_RDWR | O_CLOEXEC), 0);
    std::vector<uint8_t> buf(4096);
    uint8_t want[512];
    ASSERT_EQ(pread(fd, buf.data(), 512, 100 * 512), 512);
    zovtest::Stamp(9)(100, want);
    EXPECT_EQ(std::memcmp(buf.data(), want, 512), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(pread(fd, buf.data(), 4096, 600 * 512), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(pread(fd, buf.data(), 512, 2047 * 512), 512);
    EXPECT_EQ(pread(fd, buf.data(), 512, 2048 * 512), 0) << "nothing past the partition";
    close(fd);

    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, &mi, 2048, &mi, 2048, &got));
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    h.Close();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(10000), WAIT_OBJECT_0);
    const std::string trace = TraceText(prog);
    EXPECT_NE(trace.find("Read failed"), std::string::npos) << trace;
    EXPECT_NE(trace.find("inflate error or data corrupt"), std::string::npos)
        << "the cause is traced: " << trace;
}

}  // namespace
