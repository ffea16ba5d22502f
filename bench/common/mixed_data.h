// The data the benchmarks work on: a tree of mixed files (text, program binaries, random bytes,
// zeros, many small files, in nested folders), and a disk image with one NTFS partition filled with
// such a tree through ntfs-3g, as a used Windows partition looks.
#pragma once

#include "bench_run.h"

#include <dirent.h>
#include <sys/mount.h>

#include <cstring>
#include <random>

namespace bench {

inline void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Program binaries of this machine, as samples of executable content.
inline std::vector<std::string> SampleBinaries() {
    std::vector<std::string> bins;
    if (DIR* d = opendir("/usr/bin")) {
        while (dirent* e = readdir(d)) {
            std::string path = std::string("/usr/bin/") + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 200000 ||
                st.st_size > 4000000)
                continue;
            std::ifstream in(path, std::ios::binary);
            bins.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bins.size() >= 16)
                break;
        }
        closedir(d);
    }
    return bins;
}

// Writes about `bytes` of mixed files below `dir`; the incompressible ones are named with
// `random_ext` (".zip" is on the no-compression lists, ".dat" is not). The bytes written.
inline uint64_t WriteMixedTree(const std::string& dir, uint64_t bytes, uint32_t seed,
                               const std::string& random_ext) {
    std::mt19937_64 rng(seed);
    const char* words[] = {"backup", "volume",   "archive", "restore", "folder", "entry",
                           "the",    "of",       "and",     "data",    "file",   "header",
                           "stream", "compress", "check",   "name",    "size",   "time"};
    const std::vector<std::string> bins = SampleBinaries();
    uint64_t written = 0;
    for (int n = 0; written < bytes; ++n) {
        std::string top = dir + "/d" + std::to_string(n % 23), sub = top + "/s" + std::to_string(n % 7);
        mkdir(top.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        std::string data, ext = ".txt";
        switch (n % 10) {
            case 0:
            case 1:
            case 2:  // text, mostly small
                for (size_t size = 2000 + rng() % 60000; data.size() < size;) {
                    data += words[rng() % 18];
                    data += rng() % 12 == 0 ? "\n" : " ";
                }
                break;
            case 3:  // many small files
                for (int k = 0; k < 20; ++k) {
                    std::string small(200 + rng() % 3000, char('a' + k));
                    WriteBytes(sub + "/small" + std::to_string(n) + "_" + std::to_string(k) + ".ini", small);
                    written += small.size();
                }
                data = "[section]\n";
                ext = ".ini";
                break;
            case 4:
            case 5:  // program binaries
                data = bins.empty() ? std::string(1000000, 'b') : bins[size_t(n / 10 + n % 2) % bins.size()];
                ext = ".exe";
                break;
            case 6:
            case 7:  // incompressible: media, archives
                data.resize(300000 + rng() % 1500000);
                for (size_t i = 0; i + 8 <= data.size(); i += 8) {
                    uint64_t v = rng();
                    std::memcpy(&data[i], &v, 8);
                }
                ext = random_ext;
                break;
            case 8:  // zeros, as preallocated files
                data.assign(1000000, '\0');
                ext = ".img";
                break;
            default:  // large logs
                while (data.size() < 1500000) {
                    data += words[rng() % 18];
                    data += rng() % 12 == 0 ? "\n" : " ";
                }
                ext = ".log";
        }
        WriteBytes(sub + "/f" + std::to_string(n) + ext, data);
        written += data.size();
    }
    return written;
}

// Copies `bytes` from one file into another at `at`.
inline bool CopyInto(const std::string& from, const std::string& to, uint64_t at) {
    int i = open(from.c_str(), O_RDONLY), o = open(to.c_str(), O_WRONLY);
    bool ok = i >= 0 && o >= 0;
    std::vector<char> buf(1 << 20);
    for (off_t pos = 0; ok;) {
        ssize_t n = pread(i, buf.data(), buf.size(), pos);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = pwrite(o, buf.data(), size_t(n), off_t(at) + pos) == n;
        pos += n;
    }
    if (i >= 0)
        close(i);
    if (o >= 0)
        close(o);
    return ok;
}

// An NTFS file system of `mib` MiB in `part_image`, filled through ntfs-3g with about `fill` bytes of
// mixed files; and `disk_image`, a disk with an MBR whose one partition at 1 MiB holds the same
// bytes. Needs root (FUSE). False with the reason printed.
inline bool MakeNtfsDisk(const std::string& disk_image, const std::string& part_image, const std::string& mnt,
                         uint64_t mib, uint64_t fill) {
    const uint64_t sectors = mib << 11;
    int fd = open(part_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, off_t(sectors * 512)) == 0;
    if (fd >= 0)
        close(fd);
    ok = ok &&
         Exec({"mkntfs", "-F", "-Q", "-q", "-p", "2048", "-H", "255", "-S", "63", "-L", "BENCH", part_image});
    mkdir(mnt.c_str(), 0755);
    ok = ok && Exec({"ntfs-3g", part_image, mnt});
    if (!ok) {
        std::fprintf(stderr, "mkntfs or ntfs-3g failed\n");
        return false;
    }
    WriteMixedTree(mnt, fill, 7, ".zip");
    Exec({"sync"});
    bool unmounted = Exec({"umount", mnt});
    if (!unmounted) {
        umount2(mnt.c_str(), MNT_DETACH);
        std::fprintf(stderr, "unmounting %s failed\n", mnt.c_str());
        return false;
    }
    const uint64_t disk_sectors = 2048 + sectors + 2048;
    fd = open(disk_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok = fd >= 0 && ftruncate(fd, off_t(disk_sectors * 512)) == 0;
    if (fd >= 0)
        close(fd);
    std::string table = "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=7\n";
    std::string table_file = disk_image + ".sfdisk";
    WriteBytes(table_file, table);
    int in = open(table_file.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && in >= 0 && Wait(Spawn({"sfdisk", "-q", disk_image}, in, -1));
    if (in >= 0)
        close(in);
    unlink(table_file.c_str());
    ok = ok && CopyInto(part_image, disk_image, 2048 * 512);
    if (!ok)
        std::fprintf(stderr, "laying out %s failed\n", disk_image.c_str());
    return ok;
}

// The command line of the NTFS benchmarks ([partition MiB, default 430] [MiB of files, default 300])
// and the disk made from it in `dir`.
struct NtfsBench {
    uint64_t mib = 430, fill = 300;
    std::string image, part;
};
inline bool MakeNtfsBench(int argc, char** argv, const std::string& dir, NtfsBench& b) {
    if (argc > 1)
        b.mib = std::stoull(argv[1]);
    if (argc > 2)
        b.fill = std::stoull(argv[2]);
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s needs root (ntfs-3g fills the partition)\n", argv[0]);
        return false;
    }
    b.image = dir + "/disk.img";
    b.part = dir + "/ntfs.img";
    std::printf("making a disk with a %llu MiB NTFS partition holding %llu MiB of mixed files...\n",
                (unsigned long long)b.mib, (unsigned long long)b.fill);
    return MakeNtfsDisk(b.image, b.part, dir + "/mnt", b.mib, b.fill << 20);
}

}  // namespace bench
