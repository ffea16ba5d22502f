// NTFS through libntfs-3g over a partition reader. Kept free of the platform types: libntfs-3g
// defines its own BOOL, TRUE and FALSE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zovdisk::ntfs {

// Reads `bytes` at byte `offset` of the partition; false on failure.
using ReadFn = bool (*)(void* context, uint64_t offset, uint64_t bytes, void* buffer);

struct Extent {
    uint64_t start;  // sector relative to the partition
    uint64_t count;
};

struct Volume {
    uint32_t cluster_size = 0;  // bytes
    uint64_t total_clusters = 0;
    uint64_t used_clusters = 0;
};

// Sectors in use: the clusters marked in $Bitmap, plus the sectors after the last cluster (the
// backup boot sector lives there).
bool UsedExtents(void* context, ReadFn read, uint64_t size_bytes, Volume& volume,
                 std::vector<Extent>& extents, std::string& error);
// Sectors of a file's unnamed data; `found` is false when the file does not exist.
bool FileExtents(void* context, ReadFn read, uint64_t size_bytes, const char* path, bool& found,
                 std::vector<Extent>& extents, std::string& error);

}  // namespace zovdisk::ntfs
