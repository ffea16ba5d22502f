// Partition tables and boot sectors from arbitrary bytes: the input is the disk's first sectors and
// the model is built from it as from any disk image.
#include "zovdisk/zovdisk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char tmpl[] = "/tmp/zovdisk_fuzz_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        static std::string keep = tmpl;
        atexit([] { unlink(keep.c_str()); });
        return keep;
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    // The disk is the input padded to 4 MiB, so tables may point inside and past it.
    truncate(path.c_str(), 4 << 20);
    std::u16string w(path.begin(), path.end());
    _DISK_INFOMATION* d = zov_open_disk_model(w.c_str(), 0);
    if (d) {
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p)) {
            if (!zov_partition_is_backup(p) || !p->file_system)
                continue;
            ZOV_RUN_LIST runs;
            if (p->ops->open(p) == 0) {
                p->file_system->ops->used_runs(p, runs);
                p->ops->close(p);
            }
        }
        zov_destroy_all_disks(d);
    }
    return 0;
}
