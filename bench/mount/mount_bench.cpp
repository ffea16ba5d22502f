// Reading a whole mounted image drive beside reading the original partition, for an ext4 and an NTFS
// partition holding a mixed tree. The original is the partition's image file on a read-only loop
// device, mounted read-only by the same file-system driver the mount client uses. Every run starts
// from a cold cache (page cache dropped) on a fresh mount and reads every file of the tree in order.
// Runs go in pairs taken in turn (A B, B A, A B); the medians, their ratio, the load and the host's
// peak memory are printed. Needs root.
//
//   mount_bench [tree-MiB] [pairs] [ext4|ntfs]       (default 320 MiB, 3 pairs, both)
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using namespace mounttest;

namespace {

// Runs a program from the fixed system folders with its output discarded and waits for it. Returns
// its exit code, or -1 when it is not found or cannot be started, so callers need only compare
// with 0.
int Run(std::vector<std::string> argv) {
    std::string path = platform::win32::FindProgram(argv[0], "/usr/bin:/bin:/usr/sbin:/sbin");
    if (path.empty())
        return -1;
    argv[0] = path;
    platform::win32::Process p;
    platform::win32::SpawnOptions opt;
    opt.stdOut = platform::win32::Stdio::Null;
    opt.stdErr = platform::win32::Stdio::Null;
    if (!p.Spawn(path, argv, opt))
        return -1;
    p.Wait();
    // Starts as a failure, so an exit code that cannot be fetched is not taken for success.
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A tree as disks hold them: large and middle-sized files of text, of random (compressed) bytes and
// of sparse records, and many small files in nested folders. About `mib` MiB in all.
void MakeTree(const std::string& root, uint64_t mib) {
    // The fixed seed, used with plain remainders instead of library distributions, gives the same
    // tree for both file systems and on every run.
    std::mt19937_64 g(2024);
    static const char* const words[] = {"partition ", "volume ",  "sector ", "snapshot ", "backup ",
                                        "restore ",   "cluster ", "image ",  "record ",   "folder "};
    // The buffer starts as zeros, and each kind writes only what fits: up to 7 bytes at the end of
    // random data and the gaps between records stay zero.
    auto content = [&](size_t bytes, int kind) {
        std::vector<uint8_t> d(bytes);
        size_t i = 0;
        if (kind == 0) {  // text
            while (i < bytes) {
                const char* w = words[g() % 10];
                for (; *w && i < bytes; ++w) d[i++] = uint8_t(*w);
                if (g() % 12 == 0 && i < bytes)
                    d[i++] = '\n';
            }
        } else if (kind == 1) {  // compressed media
            for (; i + 8 <= bytes; i += 8) {
                uint64_t v = g();
                std::memcpy(&d[i], &v, 8);
            }
        } else {  // records: mostly zeros with numbers in them
            // One number below 100000 at the start of each 512 bytes, the rest zeros. A 600-byte
            // file gets two, at 0 and 512, since 512 + 64 still fits.
            for (; i + 64 <= bytes; i += 512) {
                uint64_t v = g() % 100000;
                std::memcpy(&d[i], &v, 8);
            }
        }
        return d;
    };
    uint64_t total = 0, n = 0;
    const uint64_t want = mib << 20;
    while (total < want) {
        // 7 and 23 share no factor, so the files spread over 161 folders before one repeats: file
        // 30 goes to d2/s7, and file 161 joins file 0 in d0/s0.
        const std::string dir = root + "/d" + std::to_string(n % 7) + "/s" + std::to_string(n % 23);
        fs::create_directories(dir);
        const uint64_t pick = n % 40;
        // Every 40 files hold one of 8 to 12 MiB, 7 of 256 KiB to 1 MiB, 8 of 32 to 128 KiB and 24
        // of at most 12.5 KiB. That is about 15 MiB a round, so the default 320 MiB takes some 21
        // rounds.
        size_t bytes = pick == 0   ? size_t(8 << 20) + g() % (4 << 20)
                       : pick < 8  ? size_t(256 << 10) + g() % (768 << 10)
                       : pick < 16 ? size_t(32 << 10) + g() % (96 << 10)
                                   : size_t(512) + g() % (12 << 10);
        // Three files in five are text, one random, one records. As 40 is a multiple of 5, the
        // large file of each round is always text.
        const int kind = int(n % 5 == 1 ? 1 : n % 5 == 3 ? 2 : 0);
        WriteFile(dir + "/f" + std::to_string(n) + (kind == 1 ? ".jpg" : ".txt"), content(bytes, kind));
        total += bytes;
        ++n;
    }
}

// The kernel drops only clean pages, hence the sync first. Writing 3 drops the page cache as well
// as cached directory entries and inodes; it takes root.
void DropCaches() {
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Reads every file below root in name order; MB/s, bytes into `bytes`.
double ReadTree(const std::string& root, uint64_t& bytes) {
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    // Directory order depends on the file system, so sorting makes both sides read the same files
    // in the same sequence. Listing and sorting are done before the clock starts.
    std::sort(files.begin(), files.end());
    std::vector<char> buf(1 << 20);
    bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened is left out of the count; Bench notices when the two sides'
        // byte counts differ.
        if (fd < 0)
            continue;
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) bytes += uint64_t(n);
        close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s > 0 ? double(bytes) / 1e6 / s : 0;
}

std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

long PeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The original partition: its image file on a read-only loop device, mounted read-only.
struct Original {
    std::string img, folder, type;
    // Sets up the loop device, mounts, reads and takes everything down again. A step that fails
    // skips the later ones and leaves speed and bytes at 0.
    double Read(uint64_t& bytes) {
        bytes = 0;
        int backing = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        int num = ctl >= 0 ? ioctl(ctl, LOOP_CTL_GET_FREE) : -1;
        const std::string dev = "/dev/loop" + std::to_string(num);
        int lfd = num >= 0 ? open(dev.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        loop_config cfg{};
        cfg.fd = uint32_t(backing);
        cfg.block_size = 512;
        // With AUTOCLEAR the kernel detaches the device at its last close, so nothing detaches it
        // by hand. That is also why lfd stays open until after the unmount: closed before the
        // mount, it would take the device away.
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        double speed = 0;
        if (lfd >= 0 && ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0) {
            // The device is read-only, so ext4 gets "noload", which keeps it from replaying the
            // journal.
            bool mounted = type == "ntfs"
                               ? Run({"ntfs-3g", "-o", "ro,nosuid,nodev,noexec", dev, folder}) == 0
                               : mount(dev.c_str(), folder.c_str(), "ext4",
                                       MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "noload") == 0;
            if (mounted) {
                // Dropped after mounting, so that what the mount itself read is cold again too.
                // Ours::Read does it at the same point.
                DropCaches();
                speed = ReadTree(folder, bytes);
                umount2(folder.c_str(), 0);
            }
        }
        for (int fd : {lfd, ctl, backing})
            if (fd >= 0)
                close(fd);
        return speed;
    }
};

struct Ours {
    std::string set;
    Snap snap;
    char letter = 0;
    double Read(uint64_t& bytes) {
        bytes = 0;
        // The folder and the name "bk" must match those Bench passes to WritePartSnap, or the set
        // is not found.
        _MOUNT_INFORMATION mi = Record(set + "/", "bk", snap, kSignature, char16_t(letter));
        if (!ZovMountDrive(&mi, sizeof mi)) {
            std::fprintf(stderr, "mount_bench: mount failed: %s\n", TextOf(mi).c_str());
            return 0;
        }
        DropCaches();
        double speed = ReadTree(platform::win32::VirtualDriveFolder(letter), bytes);
        // Frees the letter, which the next run mounts again from scratch.
        ZovUnmountDrive(char16_t(letter));
        return speed;
    }
};

// Sorts a copy, so the caller's values keep their order; Bench relies on that when it pairs a[i]
// with b[i] afterwards. For an even count it takes the upper middle value: 3 for {1, 2, 3, 4}.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One file system: its partition image, its image set, then the pairs.
bool Bench(const std::string& work, const std::string& type, uint64_t mib, int pairs, char letter) {
    const std::string src = work + "/" + type + "-tree";
    fs::create_directories(src);
    MakeTree(src, mib);
    const std::string img = work + "/" + type + ".img";
    { std::ofstream(img, std::ios::binary | std::ios::trunc); }
    // A third more than the tree plus 48 MiB for the file system's own structures: 320 + 106 + 48
    // = 474 MiB by default.
    if (truncate(img.c_str(), off_t((mib + mib / 3 + 48) << 20)) != 0)
        return false;
    bool made = false;
    if (type == "ext4") {
        // The -d option fills the file system straight from the folder, with no mount. NTFS has to
        // be mounted and copied into instead.
        made = Run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src, img}) == 0;
    } else {
        const std::string mnt = work + "/fill";
        fs::create_directories(mnt);
        made = Run({"mkntfs", "-q", "-F", "-f", img}) == 0 && Run({"ntfs-3g", img, mnt}) == 0;
        if (made) {
            made = Run({"cp", "-r", src + "/.", mnt + "/"}) == 0;
            // The unmount stands first in the expression so that it runs even after a failed copy.
            // The image may be read only once it is unmounted and all data has reached it.
            made = umount2(mnt.c_str(), 0) == 0 && made;
        }
    }
    fs::remove_all(src);
    if (!made) {
        std::fprintf(stderr, "mount_bench: making the %s partition failed\n", type.c_str());
        return false;
    }
    Ours ours;
    ours.set = work + "/" + type + "-set";
    ours.letter = letter;
    fs::create_directories(ours.set);
    // The set is written from the same image file that Original mounts, so both sides serve the
    // same sectors. Lengths are in 512-byte sectors; 0x07 and 0x83 are the MBR partition types for
    // NTFS and Linux.
    ours.snap = WritePartSnap(ours.set, "bk", fs::file_size(img) / 512, ChangedRuns(img, ""),
                              FileSectors(img), zir::kSnapFull, nullptr, 1, type == "ntfs" ? 0x07 : 0x83);
    Original orig{img, work + "/orig", type};
    fs::create_directories(orig.folder);

    std::vector<double> a, b;
    uint64_t bytesA = 0, bytesB = 0;
    for (int p = 0; p < pairs; ++p) {
        std::printf("  %s pair %d, load %s\n", type.c_str(), p + 1, Load().c_str());
        auto runA = [&] { a.push_back(ours.Read(bytesA)); };
        auto runB = [&] { b.push_back(orig.Read(bytesB)); };
        // Even pairs start with ours, odd ones with the original, so a drift in the machine's load
        // does not always favour one side.
        if (p % 2 == 0) {
            runA();
            runB();
        } else {
            runB();
            runA();
        }
        std::printf("    mounted image %8.1f MB/s, original %8.1f MB/s\n", a.back(), b.back());
    }
    const double ma = Median(a), mb = Median(b);
    std::vector<double> ratios;
    // Each ratio compares two runs made close together. With ours {100, 90, 80} and the original
    // {100, 120, 80}, the medians give 90 / 100 = 0.90, while the pairs' ratios 1.00, 0.75 and
    // 1.00 have the median 1.00.
    for (size_t i = 0; i < a.size(); ++i) ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    std::printf(
        "%s: %.0f MB read, mounted image drive %.1f MB/s, original partition %.1f MB/s, ratio %.2f "
        "(median of the pairs' ratios %.2f)%s\n",
        type.c_str(), double(bytesB) / 1e6, ma, mb, mb > 0 ? ma / mb : 0, Median(ratios),
        bytesA == bytesB ? "" : " (byte counts differ!)");
    // Speed does not decide the result: it is true when the last runs of both sides read the same,
    // nonzero number of bytes. With 0 pairs nothing is read and it is false.
    return bytesA == bytesB && bytesA > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "mount_bench: needs root\n");
        return 2;
    }
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 320;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    TempDir work;
    // Both folders are set before the driver starts, so its files stay inside the temporary
    // folder.
    setenv("ZOV_RUNTIME_DIR", (work.path + "/run").c_str(), 1);
    setenv("ZOV_STATE_DIR", (work.path + "/state").c_str(), 1);
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. The
    // programs are then looked for in bin, two levels up: /b/bench/mount_bench gives /b/bin.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    fs::path bin = fs::path(std::string(self, size_t(n > 0 ? n : 0))).parent_path().parent_path() / "bin";
    ZovMountSetProgramFolder(bin.string());
    if (!ZovStartDriver()) {
        std::fprintf(stderr, "mount_bench: driver did not start\n");
        return 1;
    }
    char letter = 0;
    // Takes the highest free letter from Y down to E. Bit 0 of the mask is A, so Y is bit 24.
    for (char c = 'Y'; c > 'D' && !letter; --c)
        if (!(platform::win32::GetLogicalDrives() & (1u << (c - 'A'))))
            letter = c;
    std::printf("tree: %llu MiB of mixed files; %d pairs per file system; cold cache every run\n",
                (unsigned long long)mib, pairs);
    bool ok = true;
    for (const char* type : {"ext4", "ntfs"})
        if (only.empty() || only == type)
            ok = Bench(work.path, type, mib, pairs, letter) && ok;
    std::ifstream pidf(zovmount::HostPidFile());
    long hostPid = 0;
    pidf >> hostPid;
    // Read while the host still runs, since its /proc entry disappears when the driver stops. The
    // mark covers all mounts made so far, not one file system. -1 means no pid was found.
    const long peak = hostPid > 0 ? PeakKiB(pid_t(hostPid)) : -1;
    ZovStopDriverForTesting();
    std::printf("host peak memory: %ld KiB\n", peak);
    return ok ? 0 : 1;
}
