#include "parttable.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "table records are read as stored");

namespace diskpart {

namespace {

constexpr uint64_t kSector = 512;

#pragma pack(push, 1)
struct MbrEntry {
    uint8_t status;  // 0x80 active
    uint8_t chsFirst[3];
    uint8_t type;
    uint8_t chsLast[3];
    uint32_t firstLba;
    uint32_t sectors;
};
static_assert(sizeof(MbrEntry) == 16);

struct Mbr {
    uint8_t code[440];
    uint32_t signature;
    uint16_t reserved;
    MbrEntry entries[4];
    uint16_t magic;  // 0xAA55
};
static_assert(sizeof(Mbr) == 512);

struct GptHeader {
    char magic[8];  // "EFI PART"
    uint32_t revision;
    uint32_t headerSize;
    uint32_t headerCrc;
    uint32_t reserved;
    uint64_t myLba;
    uint64_t alternateLba;
    uint64_t firstUsable;
    uint64_t lastUsable;
    uint8_t diskGuid[16];
    uint64_t entriesLba;
    uint32_t entryCount;
    uint32_t entrySize;
    uint32_t entriesCrc;
};
static_assert(sizeof(GptHeader) == 92);

struct GptEntry {
    uint8_t type[16];
    uint8_t unique[16];
    uint64_t firstLba;
    uint64_t lastLba;
    uint64_t attributes;
    uint16_t name[36];
};
static_assert(sizeof(GptEntry) == 128);
#pragma pack(pop)

bool ReadSector(int fd, uint64_t lba, void* buffer, std::string& error) {
    ssize_t n = pread(fd, buffer, kSector, static_cast<off_t>(lba * kSector));
    if (n != static_cast<ssize_t>(kSector)) {
        error = n < 0 ? std::string("The disk cannot be read: ") + strerror(errno) : "The disk is too short.";
        return false;
    }
    return true;
}

bool IsExtended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

bool ReadGpt(int fd, uint64_t diskSectors, Table& table, std::string& error) {
    uint8_t sector[kSector];
    if (!ReadSector(fd, 1, sector, error))
        return false;
    GptHeader h;
    memcpy(&h, sector, sizeof(h));
    if (memcmp(h.magic, "EFI PART", 8) != 0 || h.entrySize < sizeof(GptEntry) || h.entrySize % 8 != 0 ||
        h.entryCount == 0 || h.entryCount > 1024 || h.entriesLba < 2 || h.entriesLba >= diskSectors) {
        error = "The GUID partition table is not valid.";
        return false;
    }
    uint64_t bytes = uint64_t{h.entryCount} * h.entrySize;
    uint64_t sectors = (bytes + kSector - 1) / kSector;
    if (h.entriesLba + sectors > diskSectors) {
        error = "The GUID partition table is not valid.";
        return false;
    }
    std::vector<uint8_t> entries(sectors * kSector);
    for (uint64_t i = 0; i < sectors; ++i)
        if (!ReadSector(fd, h.entriesLba + i, entries.data() + i * kSector, error))
            return false;
    static const uint8_t kZero[16] = {};
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        GptEntry e;
        memcpy(&e, entries.data() + uint64_t{i} * h.entrySize, sizeof(e));
        if (memcmp(e.type, kZero, 16) == 0)
            continue;
        if (e.lastLba < e.firstLba || e.lastLba >= diskSectors) {
            error = "The GUID partition table is not valid.";
            return false;
        }
        Partition p;
        p.number = i + 1;
        p.start = e.firstLba;
        p.sectors = e.lastLba - e.firstLba + 1;
        memcpy(p.gptUnique, e.unique, 16);
        table.partitions.push_back(p);
    }
    table.gpt = true;
    return true;
}

}  // namespace

bool ReadTable(int fd, uint64_t diskBytes, Table& table, std::string& error) {
    table = Table{};
    uint64_t diskSectors = diskBytes / kSector;
    Mbr mbr;
    if (!ReadSector(fd, 0, &mbr, error))
        return false;
    if (mbr.magic != 0xAA55) {
        error = "The disk has no partition table.";
        return false;
    }
    table.mbrSignature = mbr.signature;
    for (const MbrEntry& e : mbr.entries)
        if (e.type == 0xEE)
            return ReadGpt(fd, diskSectors, table, error);

    uint64_t extendedStart = 0, extendedSectors = 0;
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const MbrEntry& e = mbr.entries[slot];
        if (e.type == 0 || e.sectors == 0)
            continue;
        if (uint64_t{e.firstLba} + e.sectors > diskSectors) {
            error = "A partition lies beyond the end of the disk.";
            return false;
        }
        Partition p;
        p.number = slot + 1;
        p.start = e.firstLba;
        p.sectors = e.sectors;
        p.mbrType = e.type;
        p.extended = IsExtended(e.type);
        p.active = e.status == 0x80;
        p.entrySector = 0;
        p.entrySlot = slot;
        if (p.extended && !extendedStart) {
            extendedStart = p.start;
            extendedSectors = p.sectors;
        }
        table.partitions.push_back(p);
    }
    // The chain of extended boot records; each names one logical partition and the next record.
    std::set<uint64_t> seen;
    uint64_t ebr = extendedStart;
    uint32_t number = 5;
    while (ebr) {
        if (!seen.insert(ebr).second || ebr < extendedStart || ebr >= extendedStart + extendedSectors) {
            error = "The extended partition's chain is not valid.";
            return false;
        }
        Mbr record;
        if (!ReadSector(fd, ebr, &record, error))
            return false;
        if (record.magic != 0xAA55) {
            error = "The extended partition's chain is not valid.";
            return false;
        }
        const MbrEntry& e = record.entries[0];
        if (e.type != 0 && e.sectors != 0) {
            Partition p;
            p.number = number++;
            p.start = ebr + e.firstLba;
            p.sectors = e.sectors;
            p.mbrType = e.type;
            p.logical = true;
            p.active = e.status == 0x80;
            p.entrySector = ebr;
            p.entrySlot = 0;
            if (p.start + p.sectors > extendedStart + extendedSectors) {
                error = "A logical partition lies outside the extended partition.";
                return false;
            }
            table.partitions.push_back(p);
        }
        const MbrEntry& next = record.entries[1];
        ebr = (IsExtended(next.type) && next.firstLba) ? extendedStart + next.firstLba : 0;
    }
    return true;
}

bool SetActive(int fd, const Table& table, uint32_t number, std::string& error) {
    Mbr mbr;
    if (!ReadSector(fd, 0, &mbr, error))
        return false;
    for (const Partition& p : table.partitions)
        if (!p.logical)
            mbr.entries[p.entrySlot].status = p.number == number ? 0x80 : 0x00;
    if (pwrite(fd, &mbr, sizeof(mbr), 0) != static_cast<ssize_t>(sizeof(mbr)) || fsync(fd) != 0) {
        error = std::string("The disk cannot be written: ") + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace diskpart
