// A read-only reader of FAT12, FAT16 and FAT32 file systems: boot sector, allocation table, folders
// with their long names, and file data. Names appear as Windows shows them: the long name when a
// valid one precedes the short entry, else the short name with its lower-case flags applied; the
// volume label and the "." and ".." entries are not entries of a folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zovfat {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;

struct FatEntry {
    std::string name;       // UTF-8, as shown
    std::string shortName;  // "NAME.EXT" as stored (upper case)
    uint8_t attributes = 0;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    uint16_t writeDate = 0, writeTime = 0;
    uint16_t createDate = 0, createTime = 0;
    uint16_t accessDate = 0;
    uint64_t id = 0;  // stable per entry: 1 for the root, else derived from the entry's place
    bool IsDir() const { return (attributes & kAttrDirectory) != 0; }
};

// Last-write fields as a local wall-clock time (FAT keeps local time, as Windows shows it); an
// impossible date reads as 1980-01-01.
time_t FatTimeToUnix(uint16_t date, uint16_t time);

// The folder entries of raw folder bytes. offsetOf(i) gives the volume byte offset of the i-th
// 32-byte slot (for the entries' ids).
void ParseFolder(const uint8_t* data, size_t bytes, const std::function<uint64_t(size_t)>& offsetOf,
                 std::vector<FatEntry>& out);

class FatVolume {
public:
    FatVolume() = default;
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // Takes the descriptor of a device or image file; false with a reason when it holds no FAT.
    bool Open(int fd, std::string& error);

    int Bits() const { return bits_; }  // 12, 16 or 32
    uint32_t ClusterBytes() const { return clusterBytes_; }
    uint32_t Clusters() const { return clusters_; }
    uint32_t FreeClusters() const { return free_; }
    const std::string& Label() const { return label_; }
    const FatEntry& Root() const { return root_; }

    // The entries of a folder; false (errno set) when its chain is broken or unreadable.
    bool ReadFolder(const FatEntry& dir, std::vector<FatEntry>& out) const;
    // The clusters of a chain, at most `limit`; false (EIO) on a broken chain.
    bool Chain(uint32_t first, uint64_t limit, std::vector<uint32_t>& out) const;
    // Reads a file's bytes at off through its chain; the count read, or -errno.
    ssize_t Read(const FatEntry& file, const std::vector<uint32_t>& chain, uint64_t off, void* buf,
                 size_t n) const;

private:
    uint32_t Next(uint32_t cluster) const;
    static bool NoLoop(std::vector<uint32_t>& chain);
    uint64_t ClusterOffset(uint32_t cluster) const;

    int fd_ = -1;
    int bits_ = 0;
    uint32_t sectorBytes_ = 0, clusterBytes_ = 0, clusters_ = 0, free_ = 0, rootCluster_ = 0;
    uint64_t rootOffset_ = 0, rootBytes_ = 0, dataOffset_ = 0;
    std::vector<uint8_t> fat_;
    std::string label_;
    FatEntry root_;
};

// The text of one short-name byte sequence (code page 437) as UTF-8.
std::string OemToUtf8(const uint8_t* bytes, size_t n);

}  // namespace zovfat
