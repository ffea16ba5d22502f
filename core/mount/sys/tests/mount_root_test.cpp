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
#include <random>

// Runs the real host program as a child process and checks it from outside, through its control
// socket and the file it serves. Each test writes its image sets, builds a Host, which puts the
// binaries in place, and calls Start, which opens the control handle. Mount and unmount requests
// go over that handle, while the data is read with plain open and pread. At the end the handle is
// closed before SIGTERM is sent, and the traces or the mount table are read only after the host
// has exited.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace mounttest;
using namespace zovmount;

namespace {

// Joins the text of everything under the Trace folder. The error_code form turns a missing folder
// into an empty result instead of an exception, so the caller's search simply finds nothing.
std::string TraceText(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (auto& f : fs::recursive_directory_iterator(folder + "/Trace", ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        // Takes two bytes at a time, low byte first: 52 00 gives 'R'. The bound i + 1 drops an odd
        // last byte instead of reading past the end.
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            all += raw[i + 1] ? '?' : raw[i];  // UTF-16LE, ASCII part
    }
    return all;
}

// The host program run from the test's program folder, its runtime folder under work; stopped at the end.
class Host {
public:
    explicit Host(const TempDir& work) {
        // The last argument 1 replaces the value an earlier Host left in this process, so each
        // test gets the runtime folder under its own work folder.
        setenv("ZOV_RUNTIME_DIR", (work.path + "/run").c_str(), 1);
        // ZOV_PROGRAM_DIR must be set before a Host is built, since a std::string cannot be made
        // from a null pointer.
        prog_ = getenv("ZOV_PROGRAM_DIR");
        char self[4096];
        // readlink adds no terminating zero, so the string below is built from the returned
        // length; a failure (-1) is raised to 0 and gives an empty path.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        fs::path bin =
            fs::path(std::string(self, size_t(std::max<ssize_t>(n, 0)))).parent_path().parent_path() / "bin";
        // Without this override the binaries are sought in a bin folder beside the test's own
        // folder: /b/tests/t leads to /b/bin.
        if (const char* b = getenv("ZOV_BIN_DIR"))
            bin = b;
        // Renamed into place: a host of an earlier test may still hold the old file.
        for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"}) {
            // The temporary name lies in the same folder as the target, so the rename stays within
            // one file system and replaces the old file in one step.
            const fs::path to = fs::path(prog_) / f, tmp = to.string() + ".new";
            fs::copy_file(bin / f, tmp, fs::copy_options::overwrite_existing);
            fs::rename(tmp, to);
        }
    }
    // Also covers a test that an ASSERT ended early. After a normal end the host has already been
    // stopped and IsRunning skips this.
    ~Host() {
        if (host_.IsRunning()) {
            host_.Signal(SIGTERM);
            host_.Wait(10000);
        }
    }
    // Starts it and waits for its control device and unit file.
    void Start() {
        const std::string exe = prog_ + "/Zovmount";
        platform::win32::SpawnOptions quiet;
        quiet.stdOut = platform::win32::Stdio::Null;
        ASSERT_TRUE(host_.Spawn(exe, {exe}, quiet));
        // Up to 200 tries 20 ms apart, about 4 seconds, because the spawned host needs time before
        // its socket accepts a connection. The unit file gets a wait of its own below, as an open
        // socket does not prove that the file is there.
        for (int i = 0; i < 200 && !h.Open(ControlSocketPath()); ++i) usleep(20000);
        ASSERT_TRUE(h.IsOpen());
        struct stat st;
        for (int i = 0; i < 200 && stat(UnitFilePath(kDiskUnit).c_str(), &st) != 0; ++i) usleep(20000);
        ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    }
    platform::win32::Process& Process() { return host_; }
    const std::string& Prog() const { return prog_; }
    platform::kernel::ControlHandle h;

private:
    std::string prog_;
    platform::win32::Process host_;
};

TEST(MountHostRoot, CorruptUnitFailsWithEioThroughTheUnitFile) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    TempDir work;
    Host hostRun(work);
    const std::string prog = hostRun.Prog();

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
    // The byte is changed before the host starts, so no good copy of the unit can have been read
    // earlier.
    for (const auto& fr : lay.frames)
        if (fr.unit == 2)
            zovtest::PatchByte(lay.vols[0].path, fr.offset + fr.length / 2, 0x5A);

    hostRun.Start();
    // An ASSERT inside Start returns only from Start, so the test has to look for its failure and
    // leave by itself.
    if (HasFatalFailure())
        return;
    platform::win32::Process& host = hostRun.Process();
    platform::kernel::ControlHandle& h = hostRun.h;
    struct stat st;
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    Snap s;
    s.time = plan.time;
    s.last_vol = 1;
    _MOUNT_INFORMATION mi = Record(work.Folder(), "bad", s);
    uint32_t got = 0;
    // One record serves as input and output. The call's success says only that the request was
    // answered; whether the mount worked is in mi.result, so both are checked.
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_OPEN, &mi, 2048, &mi, 2048, &got));
    ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2048 * 512);

    int fd = open(UnitFilePath(kDiskUnit).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The host's file refuses a read-write open even to root.
    EXPECT_LT(open(UnitFilePath(kDiskUnit).c_str(), O_RDWR | O_CLOEXEC), 0);
    std::vector<uint8_t> buf(4096);
    uint8_t want[512];
    ASSERT_EQ(pread(fd, buf.data(), 512, 100 * 512), 512);
    zovtest::Stamp(9)(100, want);
    EXPECT_EQ(std::memcmp(buf.data(), want, 512), 0);
    // Units hold 256 sectors, so unit 2 covers 512 to 767 and the 8 sectors from 600 lie wholly
    // inside it. The second attempt shows that the first failure left nothing behind that would
    // pass as data. errno is cleared so that an old EIO cannot satisfy the check.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(pread(fd, buf.data(), 4096, 600 * 512), -1);
        EXPECT_EQ(errno, EIO);
    }
    // The last sector still reads after the errors, and a read starting right at the end returns 0
    // as for any file.
    EXPECT_EQ(pread(fd, buf.data(), 512, 2047 * 512), 512);
    EXPECT_EQ(pread(fd, buf.data(), 512, 2048 * 512), 0) << "nothing past the partition";
    close(fd);

    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, &mi, 2048, &mi, 2048, &got));
    ASSERT_EQ(stat(UnitFilePath(kDiskUnit).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    h.Close();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(10000), WAIT_OBJECT_0);
    // Read after Wait, when the host has ended and can add nothing more to its trace.
    const std::string trace = TraceText(prog);
    EXPECT_NE(trace.find("Read failed"), std::string::npos) << trace;
    EXPECT_NE(trace.find("inflate error or data corrupt"), std::string::npos)
        << "the cause is traced: " << trace;
}

// The unit file goes through the kernel's page cache: the whole partition read in order and at
// random gives its bytes, and after a remount of another set the same open file and a new one give
// the new set's bytes, never cached pages of the earlier mount.
TEST(MountHostRoot, TheUnitFileReadsWholeAndNeverKeepsAnEarlierMountsPages) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    TempDir work;
    Host host(work);
    // 32808 sectors are 16 MiB and 20 KiB, so the last unit and the last 1 MiB read are both
    // partial.
    const uint64_t sectors = 16 * 2048 + 40;
    const std::string a = work.path + "/a", b = work.path + "/b";
    fs::create_directories(a);
    fs::create_directories(b);
    // Set a leaves its last 100 sectors unstored, and they must read as zeros; set b stores
    // everything under another stamp. A page kept from a would therefore differ from b in the tail
    // too.
    Snap sa = WritePartSnap(a, "bk", sectors, {{0, uint32_t(sectors - 100)}}, zovtest::Stamp(51));
    Snap sb = WritePartSnap(b, "bk", sectors, {{0, uint32_t(sectors)}}, zovtest::Stamp(52));
    auto expected = [&](uint32_t tag, uint64_t stored) {
        std::vector<uint8_t> all(sectors * 512, 0);
        for (uint64_t i = 0; i < stored; ++i) zovtest::Stamp(tag)(i, &all[i * 512]);
        return all;
    };
    const std::vector<uint8_t> wantA = expected(51, sectors - 100), wantB = expected(52, sectors);
    host.Start();
    if (HasFatalFailure())
        return;
    auto mount = [&](const std::string& folder, const Snap& s) {
        _MOUNT_INFORMATION mi = Record(folder + "/", "bk", s);
        uint32_t got = 0;
        return host.h.DeviceIoControl(IOCTL_ZOV_PART_OPEN, &mi, 2048, &mi, 2048, &got) && mi.result == 0;
    };
    auto unmount = [&] {
        _MOUNT_INFORMATION mi{};
        uint32_t got = 0;
        return host.h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, &mi, 2048, &mi, 2048, &got);
    };
    auto readAll = [](int fd) {
        std::vector<uint8_t> all;
        std::vector<uint8_t> buf(1 << 20);
        // The amount gathered so far is the next offset. An error ends the loop like the end of
        // the file, and the short result then fails the comparison.
        for (ssize_t n; (n = pread(fd, buf.data(), buf.size(), off_t(all.size()))) > 0;)
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        return all;
    };
    auto randomSpansMatch = [](int fd, const std::vector<uint8_t>& want) {
        std::mt19937_64 g(7);
        std::vector<uint8_t> buf(300000);
        for (int i = 0; i < 200; ++i) {
            // n runs from 1 to 300000 and at from 0 to size - n, so a span may touch the end but
            // never cross it, and a short read is a true failure. The fixed seed repeats the same
            // spans on each run.
            const size_t n = 1 + g() % buf.size(), at = g() % (want.size() - n + 1);
            if (pread(fd, buf.data(), n, off_t(at)) != ssize_t(n) ||
                std::memcmp(buf.data(), &want[at], n) != 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(mount(a, sa));
    int fd = open(UnitFilePath(kDiskUnit).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not make gtest print millions of byte
    // values.
    EXPECT_TRUE(readAll(fd) == wantA);
    EXPECT_TRUE(randomSpansMatch(fd, wantA));
    ASSERT_TRUE(unmount());
    ASSERT_TRUE(mount(b, sb));
    // fd was opened under set a and has read all of it, so the kernel had every chance to keep
    // those pages.
    EXPECT_TRUE(readAll(fd) == wantB) << "the file left open sees the new media";
    close(fd);
    fd = open(UnitFilePath(kDiskUnit).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(randomSpansMatch(fd, wantB));
    close(fd);
    ASSERT_TRUE(unmount());
    host.h.Close();
    host.Process().Signal(SIGTERM);
    EXPECT_EQ(host.Process().Wait(10000), WAIT_OBJECT_0);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string all((std::istreambuf_iterator<char>(mounts)), {});
    EXPECT_EQ(all.find(UnitFolder()), std::string::npos) << "the host took its mount away";
}

}  // namespace
