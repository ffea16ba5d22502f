// Disk backup throughput, image size and memory on a disk with one NTFS partition filled with mixed
// files, at compression settings 1 and 2 with four compressor threads, beside the peer
// "partclone.ntfs -f 0 -c | pigz -p 4 -<level>" with the disk's first MiB kept raw beside its image.
// Setting 2 runs again at levels 7 to 9 beside the same peer, for its size against the peer's.
// Each figure is the median of pairs run in turn. Needs root (the partition is filled through FUSE).
//
//   bench_backup [partition MiB, default 430] [MiB of files, default 300]
#include "../common/mixed_data.h"

#include "seams.h"
#include "settings.h"
#include "zir_format.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/thread_gui.h"

#include "platform/win32/text.h"

using namespace bench;

namespace {

// Times full disk backups of a generated NTFS image against a peer pipeline and prints speed, size
// and memory for each setting. main measures the used data once, then for each pair of setting and
// level gives InTurn two functions, one per side, which return seconds and leave their sizes in
// shared variables. TestHooks carries the compressor count and level into the backup code, so both
// must be set before a backup starts. The progress data also has to be registered before the first
// backup and stay alive until the last.
uint64_t FolderBytes(const std::string& dir) {
    uint64_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n += FileBytes(dir + "/" + e->d_name);
        closedir(d);
    }
    return n;
}

// The line reads "VmHWM:", blanks, a number and "kB"; stoull skips the blanks and stops at the
// unit. 0 means that the line was not found.
uint64_t PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// Writing 5 to clear_refs sets the kernel's peak back to the present resident size; without it,
// each run would inherit the peak of the ones before.
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    zovdisk::testfix::TempDir dir;
    NtfsBench nb;
    if (!MakeNtfsBench(argc, argv, dir.path(), nb))
        return 1;
    // image is the whole disk, which our backup and dd read; part is the partition alone, for
    // partclone.
    const std::string &image = nb.image, &part = nb.part;

    THREAD_GUI_DATA gui{};
    libzovpub_init_thread_gui_data(&gui);
    // Shared with the backup code for all runs; a failed backup's message is printed from here.
    WCHAR buffer[5120] = {};
    int flag = 0;
    libzovbak_set_thread_gui(&gui, buffer, &flag);
    const int threads = 4;
    zovbak::TestHooks().compressors = threads;

    uint64_t used = 0;
    {
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
            // The result is dropped; the call comes first because the next line reads the
            // partition's used_sectors.
            p->file_system->ops->used_bytes(p);
            used += p->head.used_sectors * 512;
        }
        zov_destroy_all_disks(d);
    }
    const double used_mib = double(used) / 1048576.0;
    const int packages = zovbak::PackagesFor(zovbak::FreeMiB());
    // With 64 packages this is 3 x 64 + 32 = 224 blocks of 0x21000 bytes, or 28.9 MiB. packages /
    // 2 is a whole-number division.
    const double budget = (3.0 * packages * 0x21000 + (packages / 2) * 0x21000) / 1048576.0;
    std::printf(
        "used data: %.1f MiB; memory budget of a backup: %.1f MiB (3 x packages x 0x21000 + the write "
        "buffer)\n",
        used_mib, budget);

    struct Row {
        int mode, level;
        Pair t;
        uint64_t ours_bytes, peer_bytes;
        double peak_mib;
    };
    std::vector<Row> rows;
    int run = 0;
    // The two settings at their own levels, then setting 2 at the higher levels beside the same peer.
    const std::vector<std::pair<int, int>> runs = {
        {1, zir::CompressionLevel(1)}, {2, zir::CompressionLevel(2)}, {2, 7}, {2, 8}, {2, 9}};
    for (auto [mode, level] : runs) {
        // Follows the setting and not the level, so the runs at 7, 8 and 9 all meet the same peer
        // as setting 2 at its own level.
        const int peer_level = zir::CompressionLevel(uint32_t(mode));
        zovbak::TestHooks().level = level;
        // Both functions write here by reference: the sizes are those of the last run, the peak is
        // the highest of all runs.
        uint64_t ours_bytes = 0, peer_bytes = 0, peak_kib = 0;
        auto ours = [&]() -> double {
            // The counter gives each run a fresh folder, also across settings.
            std::string out = dir.File("out" + std::to_string(run++));
            mkdir(out.c_str(), 0755);
            _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
            d->whole_disk = 1;
            DISK_BACKUP_PARAM param;
            param.folder = platform::win32::FromUtf8(out);
            param.base_name = u"bench";
            param.compression = mode;
            param.no_shadow_copy = 1;
            // Reset right before the baseline is read, so the figure is what the backup adds to
            // the memory the process already holds.
            ResetPeakRss();
            uint64_t before = PeakRssKiB();
            auto t0 = Clock::now();
            // Only this call is timed; opening the disk model and measuring or deleting the output
            // stay outside.
            ZovBackupThread(&param, d, nullptr);
            double s = Since(t0);
            uint64_t after = PeakRssKiB();
            // The values are unsigned, so a peak not above the baseline has to count as 0 instead
            // of wrapping around.
            peak_kib = std::max(peak_kib, after > before ? after - before : 0);
            zov_destroy_all_disks(d);
            ours_bytes = FolderBytes(out);
            Exec({"rm", "-rf", out});
            if (gui.errorCount.load()) {
                std::fprintf(stderr, "backup failed: %s\n", platform::win32::ToUtf8(buffer).c_str());
                // A negative time makes InTurn end the whole benchmark, so no row is built from a
                // failed run.
                return -1;
            }
            return s;
        };
        auto peer = [&]() -> double {
            const std::string gz = dir.File("peer.ntfs.gz"), first = dir.File("peer.first-mib");
            auto t0 = Clock::now();
            // Saving the first MiB is part of the peer's timed work, and its size is added below,
            // because our backup covers the whole disk and not just the partition.
            bool ok = Exec({"dd", "if=" + image, "of=" + first, "bs=1M", "count=1", "status=none"}) &&
                      Pipe({"partclone.ntfs", "-q", "-f", "0", "-c", "-s", part, "-o", "-"},
                           {"pigz", "-p", std::to_string(threads), "-" + std::to_string(peer_level)}, "", gz);
            double s = Since(t0);
            peer_bytes = FileBytes(gz) + FileBytes(first);
            unlink(gz.c_str());
            unlink(first.c_str());
            return ok ? s : -1;
        };
        std::string what = "backup, setting " + std::to_string(mode) + " (level " + std::to_string(level) +
                           ", peer -" + std::to_string(peer_level) + ")";
        Pair t = InTurn(what.c_str(), ours, peer);
        rows.push_back({mode, level, t, ours_bytes, peer_bytes, peak_kib / 1024.0});
    }

    // Ends the level override that the loop left at 9.
    zovbak::TestHooks().level = -1;
    std::printf("\n%-8s %-6s %10s %10s %10s %12s %12s %10s %10s\n", "setting", "level", "ours MiB/s",
                "peer MiB/s", "speed x", "ours MiB", "peer MiB", "size +%", "peak MiB");
    // Both speeds are taken over the used data, not the image size: 300 MiB in 2 s against 3 s
    // prints 150.0, 100.0 and 1.50. An image of 110 MiB against 100 prints 10.00 as size +%.
    for (const Row& r : rows)
        std::printf("%-8d %-6d %10.1f %10.1f %10.2f %12.2f %12.2f %10.2f %10.1f\n", r.mode, r.level,
                    used_mib / r.t.ours, used_mib / r.t.peer, r.t.peer / r.t.ours, r.ours_bytes / 1048576.0,
                    r.peer_bytes / 1048576.0, 100.0 * (double(r.ours_bytes) / double(r.peer_bytes) - 1.0),
                    r.peak_mib);
    std::printf(
        "peer: partclone.ntfs -f 0 -c | pigz -p %d -<the setting's level: 2 or 6>, plus the disk's first "
        "MiB; "
        "speed x = peer seconds / ours (median of 3 pairs); size +%% = our image against the peer's\n",
        threads);
    libzovpub_destory_thread_gui_data(&gui);
    return 0;
}
