// Reading a FAT32 image through ZovFatFs beside fusefat, the peer FUSE reader, in the same run: one
// large file read sequentially, then a folder of small files listed, stat'ed and read. Needs root.
// Prints MB/s, files/s and each server's peak memory.
//
//   fatfs_bench [file-MiB] [small-files]        (default 128 and 2000)
#include "fat_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident memory (KiB) of the process serving the image, found by its open file.
long PeakKiB(const std::string& image) {
    // Goes through all /proc entries, processes or not. One without a readable fd folder yields an
    // end iterator through ec instead of an exception, and so is passed over. The match is on the
    // link's text, so image must be the full path under which the server holds the file open.
    for (auto& p : fs::directory_iterator("/proc")) {
        std::error_code ec;
        for (auto& f : fs::directory_iterator(p.path() / "fd", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(f.path(), ec2).string() != image)
                continue;
            std::ifstream in(p.path() / "status");
            // VmHWM is the kernel's high-water mark in kB. The label is 6 characters long; stol
            // skips the blanks after it and stops before the unit.
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    return std::stol(line.substr(6));
        }
    }
    return -1;
}

struct Figures {
    double bigMBs = 0, smallPerS = 0;
    long peakKiB = 0;
};

// Mounts the image with one server, takes both readings and unmounts again, so that the next
// server can use the same mnt. True only when all bytes and files came back; on a mismatch out is
// filled all the same.
bool Measure(const std::vector<std::string>& server, const std::string& image, const std::string& mnt,
             size_t mib, size_t files, Figures& out) {
    std::vector<std::string> argv = server;
    argv.push_back(image);
    argv.push_back(mnt);
    if (fattest::Run(argv) != 0) {
        std::fprintf(stderr, "%s cannot mount the image\n", server[0].c_str());
        return false;
    }
    std::vector<char> buf(1 << 20);
    auto t0 = std::chrono::steady_clock::now();
    int fd = open((mnt + "/Big file.bin").c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    // A read error ends the loop just as the end of the file does; the check of total below tells
    // them apart.
    for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0;) total += size_t(n);
    if (fd >= 0)
        close(fd);
    out.bigMBs = double(total) / (1 << 20) / Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    size_t seen = 0;
    // Listing, stat and reading are timed together. A file counts only when the bytes read match
    // the size stat gave.
    for (auto& e : fs::directory_iterator(mnt + "/Small Files")) {
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && fattest::Get(e.path().string()).size() == size_t(st.st_size))
            ++seen;
    }
    out.smallPerS = double(seen) / Seconds(t0);
    // Has to come before the unmount: once the server exits, its /proc entry is gone and the peak
    // with it.
    out.peakKiB = PeakKiB(image);
    umount2(mnt.c_str(), 0);
    if (total != mib << 20 || seen != files)
        std::fprintf(stderr, "%s: read %zu of %zu bytes, %zu of %zu files\n", server[0].c_str(), total,
                     mib << 20, seen, files);
    return total == mib << 20 && seen == files;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 128;
    const size_t files = argc > 2 ? std::stoul(argv[2]) : 2000;
    if (geteuid() != 0) {
        std::fprintf(stderr, "fatfs_bench: needs root\n");
        return 1;
    }
    char t[] = "/tmp/zovfatbench-XXXXXX";
    const std::string dir = mkdtemp(t), image = dir + "/fat32.img", mnt = dir + "/mnt";
    fs::create_directories(mnt);
    fs::create_directories(dir + "/Small Files");
    fattest::Put(dir + "/Big file.bin", fattest::Noise(mib << 20, 1));
    // Sizes climb from 1000 to 3999 bytes and start over: file 0 has 1000, file 2999 has 3999,
    // file 3000 has 1000 again.
    for (size_t i = 0; i < files; ++i)
        fattest::Put(dir + "/Small Files/Small file " + std::to_string(i) + ".txt",
                     fattest::Noise(1000 + i % 3000, unsigned(i)));
    // Leaves room beyond the file data for the file system's own structures and cluster rounding:
    // the defaults give 128 + 64 + 20, so 212M.
    const std::string size = std::to_string(mib + 64 + files / 100) + "M";
    bool made =
        fattest::Run({"truncate", "-s", size, image}) == 0 &&
        fattest::Run({"mkfs.vfat", "-F", "32", image}) == 0 &&
        fattest::Run({"mcopy", "-s", "-i", image, dir + "/Big file.bin", dir + "/Small Files", "::/"}) == 0;
    if (!made) {
        std::fprintf(stderr, "fatfs_bench: cannot make the image\n");
        fs::remove_all(dir);
        return 1;
    }
    // Two levels up from this program, then into bin: /b/bench/fatfs_bench leads to
    // /b/bin/ZovFatFs.
    fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string ours = (self.parent_path().parent_path() / "bin" / "ZovFatFs").string();
    Figures a, b;
    bool okA = Measure({ours, "-o", "ro,nosuid,nodev,noexec"}, image, mnt, mib, files, a);
    bool okB = Measure({"fusefat", "-o", "ro"}, image, mnt, mib, files, b);
    std::printf("%-10s %10s %14s %12s\n", "server", "big MB/s", "small files/s", "peak KiB");
    if (okA)
        std::printf("%-10s %10.1f %14.0f %12ld\n", "ZovFatFs", a.bigMBs, a.smallPerS, a.peakKiB);
    else
        std::printf("ZovFatFs   failed\n");
    if (okB)
        std::printf("%-10s %10.1f %14.0f %12ld\n", "fusefat", b.bigMBs, b.smallPerS, b.peakKiB);
    else
        std::printf("fusefat    failed (not installed?)\n");
    fs::remove_all(dir);
    // Only our own result decides the exit status, so a machine without fusefat still passes.
    return okA ? 0 : 1;
}
