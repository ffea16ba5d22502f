// Sequential reading of a large file through a mounted image drive, beside reading the same file
// from the original partition (its image file on a read-only loop device, the kernel's ext4), in the
// same run. Needs root. Prints MB/s of both and the host's peak memory.
//
//   mount_bench [file-MiB]        (default 128)
#include "mount_fixture.h"
#include "zovpub2/mount_client.h"

#include "platform/win32/drives.h"
#include "platform/win32/process.h"
#include "zovmount/paths.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace mounttest;

namespace {

int Run(std::vector<std::string> argv) {
    std::string path = platform::win32::FindProgram(argv[0], "/usr/bin:/bin:/usr/sbin:/sbin");
    if (path.empty())
        return -1;
    argv[0] = path;
    platform::win32::Process p;
    platform::win32::SpawnOptions opt;
    opt.stdOut = platform::win32::Stdio::Null;
    if (!p.Spawn(path, argv, opt))
        return -1;
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

// MB/s of one sequential pass, the page cache of the file dropped first.
double ReadSpeed(const std::string& file, uint64_t& bytes) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buf(1 << 20);
    bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) bytes += uint64_t(n);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    return s > 0 ? double(bytes) / (1 << 20) / s : 0;
}

// Drops the page cache of every file below a folder (or of one file), so reads come from the disk.
void DropCache(const std::string& path) {
    std::vector<std::string> files;
    if (fs::is_directory(path)) {
        for (auto& e : fs::recursive_directory_iterator(path))
            if (e.is_regular_file())
                files.push_back(e.path().string());
    } else {
        files.push_back(path);
    }
    for (const auto& f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

long PeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "mount_bench: needs root\n");
        return 2;
    }
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
    TempDir work;
    setenv("ZOV_RUNTIME_DIR", (work.path + "/run").c_str(), 1);
    setenv("ZOV_STATE_DIR", (work.path + "/state").c_str(), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    fs::path bin = fs::path(std::string(self, size_t(n > 0 ? n : 0))).parent_path().parent_path() / "bin";
    ZovMountSetProgramFolder(bin.string());

    // A file of mixed content: half random, half text, as files are.
    const std::string src = work.path + "/src";
    fs::create_directories(src);
    {
        std::ofstream out(src + "/big.bin", std::ios::binary);
        std::mt19937_64 g(42);
        std::vector<uint64_t> block(1 << 17);
        for (uint64_t i = 0; i < mib; ++i) {
            for (size_t k = 0; k < block.size(); ++k) block[k] = (k & 1) ? g() : 0x2020656c69662061ull + i;
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    const std::string img = work.path + "/part.img";
    { std::ofstream(img, std::ios::binary | std::ios::trunc); }
    if (truncate(img.c_str(), off_t((mib + mib / 4 + 32) << 20)) != 0 ||
        Run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src, img}) != 0) {
        std::fprintf(stderr, "mount_bench: mkfs failed\n");
        return 1;
    }
    const std::string set = work.path + "/set";
    fs::create_directories(set);
    const uint64_t sectors = fs::file_size(img) / 512;
    Snap full = WritePartSnap(set, "bk", sectors, ChangedRuns(img, ""), FileSectors(img));

    if (!ZovStartDriver()) {
        std::fprintf(stderr, "mount_bench: driver did not start\n");
        return 1;
    }
    char letter = 0;
    for (char c = 'Y'; c > 'D' && !letter; --c)
        if (!(platform::win32::GetLogicalDrives() & (1u << (c - 'A'))))
            letter = c;
    _MOUNT_INFORMATION mi = Record(set + "/", "bk", full, kSignature, char16_t(letter));
    if (!ZovMountDrive(&mi, sizeof mi)) {
        std::fprintf(stderr, "mount_bench: mount failed: %s\n", TextOf(mi).c_str());
        ZovStopDriverForTesting();
        return 1;
    }
    uint64_t got = 0;
    DropCache(set);
    const double viaImage = ReadSpeed(platform::win32::VirtualDriveFolder(letter) + "/big.bin", got);
    const uint64_t gotImage = got;
    ZovUnmountDrive(char16_t(letter));

    // The original partition: its image file, read-only loop device, the kernel's ext4.
    const std::string orig = work.path + "/orig";
    fs::create_directories(orig);
    double viaOriginal = 0;
    uint64_t gotOriginal = 0;
    {
        int backing = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        int num = ctl >= 0 ? ioctl(ctl, LOOP_CTL_GET_FREE) : -1;
        std::string dev = "/dev/loop" + std::to_string(num);
        int lfd = num >= 0 ? open(dev.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        loop_config cfg{};
        cfg.fd = uint32_t(backing);
        cfg.block_size = 512;
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (lfd >= 0 && ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0 &&
            mount(dev.c_str(), orig.c_str(), "ext4", MS_RDONLY, "noload") == 0) {
            DropCache(img);
            viaOriginal = ReadSpeed(orig + "/big.bin", gotOriginal);
            umount2(orig.c_str(), 0);
        }
        if (lfd >= 0)
            close(lfd);
        if (ctl >= 0)
            close(ctl);
        if (backing >= 0)
            close(backing);
    }
    std::ifstream pidf(zovmount::HostPidFile());
    long hostPid = 0;
    pidf >> hostPid;
    const long peak = hostPid > 0 ? PeakKiB(pid_t(hostPid)) : -1;
    ZovStopDriverForTesting();
    std::printf("file: %llu MiB\n", (unsigned long long)mib);
    std::printf("mounted image drive:  %8.1f MB/s (%llu bytes)\n", viaImage, (unsigned long long)gotImage);
    std::printf("original partition:   %8.1f MB/s (%llu bytes)\n", viaOriginal,
                (unsigned long long)gotOriginal);
    std::printf("host peak memory:     %8ld KiB\n", peak);
    return gotImage == gotOriginal && gotImage == (mib << 20) ? 0 : 1;
}
