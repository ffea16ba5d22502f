// Restore and validation throughput on a FAT32 and an NTFS partition half full of mixed data (text,
// random bytes, zeros). In the same run: restore beside "pigz -d | partclone.<fs> -r" of the same
// partitions, validation beside "gzip -t" of the same partitions compressed by pigz. Figures are MiB of
// used data per second.
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/thread_gui.h"

#include "platform/win32/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace zovdisk::testfix;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

std::vector<File> MixedFiles(size_t target, uint32_t seed) {
    std::vector<File> files;
    std::mt19937 rng(seed);
    const char* words[] = {"backup ",  "volume ", "sector ", "partition ",
                           "restore ", "image ",  "the ",    "of "};
    size_t total = 0;
    for (int i = 0; total < target; ++i) {
        std::string c;
        switch (i % 3) {
            case 0:
                while (c.size() < 1500000) c += words[rng() % 8];
                break;
            case 1:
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

pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        std::vector<char*> args;
        for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool Ok(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// "a < in | b > out" without a shell.
bool Pipe(const std::vector<std::string>& a, const std::string& in, const std::vector<std::string>& b,
          const std::string& out) {
    int p[2];
    if (pipe(p) != 0)
        return false;
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t x = Spawn(a, i, p[1]);
    pid_t y = Spawn(b, p[0], o);
    close(p[0]);
    close(p[1]);
    close(i);
    close(o);
    bool ax = Ok(x), by = Ok(y);
    return ax && by;
}

struct Gui {
    THREAD_GUI_DATA data{};
    WCHAR buffer[5120] = {};
    int flag = 0;
    Gui() {
        libzovpub_init_thread_gui_data(&data);
        libzovbak_set_thread_gui(&data, buffer, &flag);
    }
    std::string Error() const { return platform::win32::ToUtf8(buffer); }
};

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 128;  // size of each partition
    TempDir dir;
    std::string image = dir.File("bench.img"), error;
    uint64_t sectors = uint64_t(mib) << 11;
    Part fat(2048, sectors, "c", false, Fs::Fat32), ntfs(2048 + sectors, sectors, "7", false, Fs::Ntfs);
    fat.files = MixedFiles(mib * 1048576 / 2, 1);
    ntfs.files = MixedFiles(mib * 1048576 / 2, 2);
    std::printf("making a %zu MiB test disk (FAT32 and NTFS, each half full of mixed data)...\n", 2 * mib);
    const uint64_t disk_sectors = 2048 + 2 * sectors + 2048;
    if (!MakeDisk(image, disk_sectors, false, {fat, ntfs}, error)) {
        std::fprintf(stderr, "test disk: %s\n", error.c_str());
        return 1;
    }
    std::vector<File>().swap(fat.files);
    std::vector<File>().swap(ntfs.files);
    const std::vector<std::string> fs_names = {"fat", "ntfs"}, tools = {"partclone.vfat", "partclone.ntfs"};
    const std::vector<Part*> parts = {&fat, &ntfs};

    Gui gui;
    std::string folder = dir.File("set");
    mkdir(folder.c_str(), 0755);
    _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
    d->whole_disk = 1;
    uint64_t used = 0;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
        p->file_system->ops->used_bytes(p);
        used += p->head.used_sectors * 512;
    }
    DISK_BACKUP_PARAM bp;
    bp.folder = platform::win32::FromUtf8(folder);
    bp.base_name = u"bench";
    bp.no_shadow_copy = 1;
    ZovBackupThread(&bp, d, nullptr);
    zov_destroy_all_disks(d);
    if (gui.data.errorCount.load()) {
        std::fprintf(stderr, "backup failed: %s\n", gui.Error().c_str());
        return 1;
    }

    // The peers' compressed images of the same partitions.
    std::vector<std::string> gz;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string raw = dir.File(fs_names[i] + ".img");
        Extract(image, parts[i]->start, parts[i]->sectors, raw);
        gz.push_back(dir.File(fs_names[i] + ".pc.gz"));
        if (!Pipe({tools[i], "-c", "-q", "-s", raw, "-o", "-"}, "/dev/null", {"pigz", "-p", "4", "-6"},
                  gz.back())) {
            std::fprintf(stderr, "%s | pigz failed\n", tools[i].c_str());
            return 1;
        }
        unlink(raw.c_str());
    }
    const double used_mib = double(used) / 1048576.0;

    // Restore: each partition onto a partition of the same size on another disk.
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    if (libzovimg_load_image2(s, bp.folder.c_str(), u"bench", 0) != 0 || s->snaps.empty()) {
        std::fprintf(stderr, "loading the set failed\n");
        return 1;
    }
    SNAP_DATA* snap = s->snaps.back().get();
    _DISK_INFOMATION* image_disk = libzovimg_get_model_disks(snap);
    std::string dest_image = dir.File("dest.img");
    if (!MakeDisk(dest_image, disk_sectors, false,
                  {Part(2048, sectors, "c"), Part(2048 + sectors, sectors, "7")}, error)) {
        std::fprintf(stderr, "destination: %s\n", error.c_str());
        return 1;
    }
    _DISK_INFOMATION* dest = zov_open_disk_model(platform::win32::FromUtf8(dest_image).c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    BACKUP_PARTITION_INFO* ip = zov_disk_next_partition(image_disk, nullptr);
    for (auto* dp = zov_disk_next_partition(dest, nullptr); dp && ip;
         dp = zov_disk_next_partition(dest, dp), ip = zov_disk_next_partition(image_disk, ip)) {
        RESTORE_PARAM rp;
        rp.folder = bp.folder;
        rp.base_name = u"bench";
        rp.psnap = snap;
        rp.image_part = ip;
        rp.dest_part = dp;
        ZovRestorationThread(&rp);
        if (gui.data.errorCount.load()) {
            std::fprintf(stderr, "restore failed: %s\n", gui.Error().c_str());
            return 1;
        }
    }
    double ours = Seconds(t0);
    zov_destroy_all_disks(dest);

    std::string peer_dest = dir.File("peer.img");
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string target = peer_dest + std::to_string(i);
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ftruncate(fd, off_t(parts[i]->sectors * 512));
        close(fd);
        if (!Pipe({"pigz", "-d", "-c", "-p", "4"}, gz[i], {tools[i], "-r", "-q", "-s", "-", "-O", target},
                  "/dev/null")) {
            std::fprintf(stderr, "pigz -d | %s -r failed\n", tools[i].c_str());
            return 1;
        }
    }
    double peer = Seconds(t0);
    std::printf("\n%-34s %10s %10s\n", ("restore of " + std::to_string(int(used_mib)) + " MiB used").c_str(),
                "seconds", "MiB/s");
    std::printf("%-34s %10.2f %10.1f\n", "engine (part to part)", ours, used_mib / ours);
    std::printf("%-34s %10.2f %10.1f\n", "pigz -d | partclone.<fs> -r", peer, used_mib / peer);

    // Validation.
    RESTORE_PARAM vp;
    vp.folder = bp.folder;
    vp.base_name = u"bench";
    vp.psnap = snap;
    t0 = std::chrono::steady_clock::now();
    ZovValidationThread(&vp);
    ours = Seconds(t0);
    if (gui.data.errorCount.load()) {
        std::fprintf(stderr, "validation failed: %s\n", gui.Error().c_str());
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    for (const auto& g : gz)
        if (Run({"gzip", "-t", g}) != 0) {
            std::fprintf(stderr, "gzip -t failed\n");
            return 1;
        }
    peer = Seconds(t0);
    std::printf("\n%-34s %10s %10s\n", "validation", "seconds", "MiB/s");
    std::printf("%-34s %10.2f %10.1f\n", "engine", ours, used_mib / ours);
    std::printf("%-34s %10.2f %10.1f\n", "gzip -t (pigz-compressed data)", peer, used_mib / peer);
    libzovimg_unload_image(s);
    return 0;
}
