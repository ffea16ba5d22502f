// Backup throughput on a mixed-content disk (text, binaries, random and zero data, free space) at
// each compression level with four compressor threads, beside "partclone.<fs> -c | pigz -p 4 -<level>"
// on the same partitions in the same run. Prints throughput of used data, image size and memory.
#include "seams.h"
#include "settings.h"
#include "zir_format.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/thread_gui.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace zovdisk::testfix;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

uint64_t FolderBytes(const std::string& dir) {
    uint64_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st;
            if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                n += uint64_t(st.st_size);
        }
        closedir(d);
    }
    return n;
}

uint64_t PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Files of mixed content: text, program binaries, random bytes and zeros.
std::vector<File> MixedFiles(size_t target, uint32_t seed) {
    std::vector<File> files;
    std::mt19937 rng(seed);
    const char* words[] = {"backup ",  "volume ", "sector ", "partition ",
                           "restore ", "image ",  "the ",    "of "};
    size_t total = 0;
    std::vector<std::string> bins;
    if (DIR* d = opendir("/usr/bin")) {
        while (dirent* e = readdir(d)) {
            std::string path = std::string("/usr/bin/") + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            std::ifstream in(path, std::ios::binary);
            std::string s((std::istreambuf_iterator<char>(in)), {});
            if (s.size() > 200000 && s.size() < 4000000)
                bins.push_back(std::move(s));
            if (bins.size() >= 12)
                break;
        }
        closedir(d);
    }
    for (int i = 0; total < target; ++i) {
        std::string c;
        switch (i % 4) {
            case 0:
                while (c.size() < 1500000) c += words[rng() % 8];
                break;
            case 1:
                c = bins.empty() ? std::string(1000000, 'b') : bins[size_t(i / 4) % bins.size()];
                break;
            case 2:
                c.resize(1500000);
                for (auto& ch : c) ch = char(rng());
                break;
            default:
                c.assign(1500000, '\0');
        }
        total += c.size();
        files.push_back({"/f" + std::to_string(i) + ".bin", std::move(c)});
    }
    return files;
}

// "a | b" without a shell: returns bytes b wrote to out.
bool Pipe(const std::vector<std::string>& a, const std::vector<std::string>& b, const std::string& out) {
    int p[2];
    if (pipe(p) != 0)
        return false;
    auto spawn = [&](const std::vector<std::string>& argv, int in, int outfd) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(outfd, 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(p[0]);
            close(p[1]);
            std::vector<char*> args;
            for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    };
    int devnull = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t x = spawn(a, devnull, p[1]);
    pid_t y = spawn(b, p[0], o);
    close(p[0]);
    close(p[1]);
    close(o);
    close(devnull);
    int sx = 0, sy = 0;
    waitpid(x, &sx, 0);
    waitpid(y, &sy, 0);
    return WIFEXITED(sx) && WEXITSTATUS(sx) == 0 && WIFEXITED(sy) && WEXITSTATUS(sy) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 192;  // size of each partition
    TempDir dir;
    std::string image = dir.File("bench.img"), error;
    uint64_t sectors = uint64_t(mib) << 11;
    Part fat(2048, sectors, "c", false, Fs::Fat32), ntfs(2048 + sectors, sectors, "7", false, Fs::Ntfs);
    fat.files = MixedFiles(mib * 1048576 / 2, 1);
    ntfs.files = MixedFiles(mib * 1048576 / 2, 2);
    std::printf("making a %zu MiB test disk (FAT32 and NTFS, each half full of mixed data)...\n", 2 * mib);
    if (!MakeDisk(image, 2048 + 2 * sectors + 2048, false, {fat, ntfs}, error)) {
        std::fprintf(stderr, "test disk: %s\n", error.c_str());
        return 1;
    }
    std::vector<File>().swap(fat.files);  // the engine's memory is measured, not the test data's
    std::vector<File>().swap(ntfs.files);
    std::vector<std::string> parts = {dir.File("fat.img"), dir.File("ntfs.img")};
    Extract(image, fat.start, fat.sectors, parts[0]);
    Extract(image, ntfs.start, ntfs.sectors, parts[1]);

    THREAD_GUI_DATA gui{};
    libzovpub_init_thread_gui_data(&gui);
    WCHAR buffer[5120] = {};
    int flag = 0;
    libzovbak_set_thread_gui(&gui, buffer, &flag);
    zovbak::TestHooks().compressors = 4;

    std::printf(
        "job peak: growth of the peak resident size during the backup; budget: 3 x packages x 0x21000 + "
        "the write buffer\n");
    std::printf("\n%-6s %-8s %12s %12s %12s %14s %14s\n", "level", "tool", "used MiB", "MiB/s", "image MiB",
                "job peak MiB", "budget MiB");
    for (int mode = 0; mode <= 2; ++mode) {
        const int level = zir::CompressionLevel(uint32_t(mode));
        std::string out = dir.File("out" + std::to_string(mode));
        mkdir(out.c_str(), 0755);
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        d->whole_disk = 1;
        uint64_t used = 0;
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
            p->file_system->ops->used_bytes(p);
            used += p->head.used_sectors * 512;
        }
        DISK_BACKUP_PARAM param;
        param.folder = platform::win32::FromUtf8(out);
        param.base_name = u"bench";
        param.compression = mode;
        param.no_shadow_copy = 1;
        ResetPeakRss();
        uint64_t before = PeakRssKiB();
        auto t0 = std::chrono::steady_clock::now();
        ZovBackupThread(&param, d, nullptr);
        double s = Seconds(t0);
        uint64_t peak = PeakRssKiB();
        zov_destroy_all_disks(d);
        if (gui.errorCount.load()) {
            std::fprintf(stderr, "backup failed: %s\n", platform::win32::ToUtf8(buffer).c_str());
            return 1;
        }
        int packages = zovbak::PackagesFor(zovbak::FreeMiB());
        double budget = (3.0 * packages * 0x21000 + (packages / 2) * 0x21000) / 1048576.0;
        std::printf("%-6d %-8s %12.1f %12.1f %12.1f %14.1f %14.1f\n", level, "ours", used / 1048576.0,
                    used / 1048576.0 / s, FolderBytes(out) / 1048576.0,
                    (peak > before ? peak - before : 0) / 1024.0, budget);

        auto t1 = std::chrono::steady_clock::now();
        uint64_t peer_bytes = 0;
        const char* tools[] = {"partclone.vfat", "partclone.ntfs"};
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string o = dir.File("peer" + std::to_string(i) + ".gz");
            if (!Pipe({tools[i], "-q", "-c", "-s", parts[i], "-o", "-"},
                      {"pigz", "-p", "4", "-" + std::to_string(level)}, o)) {
                std::fprintf(stderr, "peer pipeline failed for %s\n", tools[i]);
                return 1;
            }
            struct stat st;
            stat(o.c_str(), &st);
            peer_bytes += uint64_t(st.st_size);
        }
        double ps = Seconds(t1);
        std::printf("%-6d %-8s %12.1f %12.1f %12.1f %14s %14s\n", level, "peer", used / 1048576.0,
                    used / 1048576.0 / ps, peer_bytes / 1048576.0, "-", "-");
    }
    libzovpub_destory_thread_gui_data(&gui);
    return 0;
}
