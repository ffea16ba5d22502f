// The FAT reader over arbitrary bytes: open, walk every folder (a bounded number) and read every file.
#include "zovfat/fat_volume.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The budget is shared by reference across the whole recursion, so it bounds the total of folders
// read, while the depth test ends a path that leads back into itself.
void Walk(const zovfat::FatVolume& v, const zovfat::FatEntry& dir, int depth, int& budget) {
    std::vector<zovfat::FatEntry> list;
    if (depth > 8 || --budget < 0 || !v.ReadFolder(dir, list))
        return;
    std::vector<char> buf(8192);
    for (const zovfat::FatEntry& f : list) {
        if (f.IsDir()) {
            Walk(v, f, depth + 1, budget);
            continue;
        }
        std::vector<uint32_t> chain;
        const uint64_t need = (uint64_t(f.size) + v.ClusterBytes() - 1) / v.ClusterBytes();
        // The result of Chain is ignored on purpose: a broken chain leaves a short list, and Read
        // must then answer with an error instead of running past its end.
        v.Chain(f.firstCluster, need, chain);
        v.Read(f, chain, 0, buf.data(), buf.size());
        v.Read(f, chain, f.size > 100 ? f.size - 100 : 0, buf.data(), buf.size());
        (void)zovfat::FatTimeToUnix(f.writeDate, f.writeTime);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fat", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    // The write leaves the file position at the end, which does not matter because the volume
    // reads with pread at explicit offsets.
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    zovfat::FatVolume v;  // owns fd from here
    std::string error;
    if (v.Open(fd, error)) {
        int budget = 64;
        Walk(v, v.Root(), 0, budget);
    }
    return 0;
}
