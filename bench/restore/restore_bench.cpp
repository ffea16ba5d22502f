// Restore and validation throughput of a disk with one NTFS partition filled with mixed files, for
// sets written at compression settings 1 and 2 with four compressor threads. In the same run, the
// peers work on an image of the same partition compressed at the same level
// ("partclone.ntfs -f 0 -c | pigz -p 4 -<level>"): restore beside "pigz -d | partclone.ntfs -r -f 0",
// validation beside "gzip -t". Each figure is the median of pairs run in turn. Needs root.
//
//   bench_restore [partition MiB, default 430] [MiB of files, default 300]
#include "../common/mixed_data.h"

#include "seams.h"
#include "zir_format.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/thread_gui.h"

#include "platform/win32/text.h"

using namespace bench;

namespace {

// Collects what the engine reports. The constructor registers pointers to this object's own
// members, so it has to stay in place for as long as backups and jobs run. The engine calls below
// are not judged by a return value: Failed is how main learns that one went wrong, from the error
// count, with the text taken from the buffer.
struct Gui {
    THREAD_GUI_DATA data{};
    WCHAR buffer[5120] = {};
    int flag = 0;
    Gui() {
        libzovpub_init_thread_gui_data(&data);
        libzovbak_set_thread_gui(&data, buffer, &flag);
    }
    ~Gui() { libzovpub_destory_thread_gui_data(&data); }
    bool Failed(const char* what) const {
        if (!data.errorCount.load())
            return false;
        std::fprintf(stderr, "%s failed: %s\n", what, platform::win32::ToUtf8(buffer).c_str());
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    zovdisk::testfix::TempDir dir;
    NtfsBench nb;
    if (!MakeNtfsBench(argc, argv, dir.path(), nb))
        return 1;
    const std::string &image = nb.image, &part = nb.part;
    // One MiB is 2048 sectors of 512 bytes, hence the shift by 11: the default 430 MiB gives
    // 880640 sectors.
    const uint64_t sectors = nb.mib << 11;
    std::string dest_image = dir.File("dest.img"), error;
    // The destination partition gets the sector count of the source, with 2048 sectors before it
    // and 2048 behind: 884736 sectors in all for 430 MiB.
    if (!zovdisk::testfix::MakeDisk(dest_image, 2048 + sectors + 2048, false,
                                    {zovdisk::testfix::Part(2048, sectors, "7")}, error)) {
        std::fprintf(stderr, "destination: %s\n", error.c_str());
        return 1;
    }
    // The peer restores into a bare partition image without a partition table. It is given its
    // full length up front, 450887680 bytes for 430 MiB.
    const std::string peer_target = dir.File("peer-target.img");
    {
        int fd = open(peer_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, off_t(sectors * 512)) != 0)
            return 1;
        close(fd);
    }

    Gui gui;
    // One count serves both sides: the engine's hook below and the -p of pigz when it packs and
    // when it unpacks.
    const int threads = 4;
    zovbak::TestHooks().compressors = threads;  // the backup's compressors, and so the inflate threads
    // One printed pair of lines per setting. The pairs hold seconds and become MiB/s only when
    // printed.
    struct Row {
        int mode, level;
        Pair restore, validate;
    };
    std::vector<Row> rows;
    double used_mib = 0;
    for (int mode : {1, 2}) {
        const int level = zir::CompressionLevel(uint32_t(mode));
        const std::string folder = dir.File("set" + std::to_string(mode)), gz = dir.File("peer.gz");
        mkdir(folder.c_str(), 0755);
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        d->whole_disk = 1;
        uint64_t used = 0;
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
            // Called for its effect on the partition's head: the result is dropped and
            // used_sectors is read on the next line, so the order matters.
            p->file_system->ops->used_bytes(p);
            used += p->head.used_sectors * 512;
        }
        // Both passes open the same source image, so the value of the last pass can stand for
        // every row.
        used_mib = double(used) / 1048576.0;
        DISK_BACKUP_PARAM bp;
        bp.folder = platform::win32::FromUtf8(folder);
        bp.base_name = u"bench";
        bp.compression = mode;
        bp.no_shadow_copy = 1;
        ZovBackupThread(&bp, d, nullptr);
        zov_destroy_all_disks(d);
        if (gui.Failed("backup"))
            return 1;
        // The peer's archive is packed once per setting and outside the clock; the peer's timed
        // runs then read this one file.
        if (!Pipe({"partclone.ntfs", "-q", "-f", "0", "-c", "-s", part, "-o", "-"},
                  {"pigz", "-p", std::to_string(threads), "-" + std::to_string(level)}, "", gz)) {
            std::fprintf(stderr, "partclone.ntfs | pigz failed\n");
            return 1;
        }

        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        if (libzovimg_load_image2(s, bp.folder.c_str(), u"bench", 0) != 0 || s->snaps.empty()) {
            std::fprintf(stderr, "loading the set failed\n");
            return 1;
        }
        // The folder was made for this setting and took one backup, so the last snapshot is the
        // one just written.
        SNAP_DATA* snap = s->snaps.back().get();
        BACKUP_PARTITION_INFO* ip = zov_disk_next_partition(libzovimg_get_model_disks(snap), nullptr);
        _DISK_INFOMATION* dest = zov_open_disk_model(platform::win32::FromUtf8(dest_image).c_str(), 1);
        BACKUP_PARTITION_INFO* dp = dest ? zov_disk_next_partition(dest, nullptr) : nullptr;
        if (!ip || !dp) {
            std::fprintf(stderr, "no partition to restore\n");
            return 1;
        }
        // One job of the engine on the loaded snapshot; its seconds, -1 when it failed.
        auto job = [&](int (*run)(RESTORE_PARAM*), bool to_partition, const char* what) -> double {
            RESTORE_PARAM rp;
            rp.folder = bp.folder;
            rp.base_name = u"bench";
            rp.psnap = snap;
            // Only a restore names a source and a destination partition. Validation leaves both
            // unset and works from the snapshot.
            if (to_partition) {
                rp.image_part = ip;
                rp.dest_part = dp;
            }
            // The clock starts after the parameters are filled in, so only the engine's call is
            // measured.
            auto t0 = Clock::now();
            run(&rp);
            double sec = Since(t0);
            return gui.Failed(what) ? -1 : sec;
        };
        auto ours_restore = [&] { return job(ZovRestorationThread, true, "restore"); };
        auto ours_validate = [&] { return job(ZovValidationThread, false, "validation"); };
        auto peer_restore = [&]() -> double {
            auto t0 = Clock::now();
            bool ok = Pipe({"pigz", "-d", "-c", "-p", std::to_string(threads)},
                           {"partclone.ntfs", "-q", "-f", "0", "-r", "-s", "-", "-O", peer_target}, gz,
                           "/dev/null");
            return ok ? Since(t0) : -1;
        };
        auto peer_validate = [&]() -> double {
            auto t0 = Clock::now();
            return Exec({"gzip", "-t", gz}) ? Since(t0) : -1;
        };
        std::string tag = "setting " + std::to_string(mode) + " (level " + std::to_string(level) + ")";
        Pair r = InTurn(("restore, " + tag).c_str(), ours_restore, peer_restore);
        Pair v = InTurn(("validation, " + tag).c_str(), ours_validate, peer_validate);
        rows.push_back({mode, level, r, v});
        // The job lambda holds snap, ip and dp, so the destination model and the loaded set may go
        // only after the last timed run.
        zov_destroy_all_disks(dest);
        libzovimg_unload_image(s);
        // Removing the set and the archive here means the temporary directory holds those of one
        // setting at a time.
        Exec({"rm", "-rf", folder});
        unlink(gz.c_str());
    }

    std::printf("\nused data: %.1f MiB\n%-12s %-8s %-6s %10s %10s %10s\n", used_mib, "", "setting", "level",
                "ours MiB/s", "peer MiB/s", "speed x");
    // Throughput counts used data, not partition size. With 300 MiB used, 2 s for ours and 3 s for
    // the peer, a line shows 150.0, 100.0 and a speed of 1.50; above 1 ours is faster.
    for (const Row& r : rows) {
        std::printf("%-12s %-8d %-6d %10.1f %10.1f %10.2f\n", "restore", r.mode, r.level,
                    used_mib / r.restore.ours, used_mib / r.restore.peer, r.restore.peer / r.restore.ours);
        std::printf("%-12s %-8d %-6d %10.1f %10.1f %10.2f\n", "validation", r.mode, r.level,
                    used_mib / r.validate.ours, used_mib / r.validate.peer,
                    r.validate.peer / r.validate.ours);
    }
    std::printf(
        "peers: pigz -d -p %d | partclone.ntfs -f 0 -r, and gzip -t, on partclone.ntfs -f 0 -c | pigz -p %d "
        "-<level>; speed x = peer seconds / ours (median of 3 pairs)\n",
        threads, threads);
    return 0;
}
