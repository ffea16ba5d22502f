// Reading a disk's partition table (MBR with its extended chain, or GPT), numbered as the kernel
// numbers partition devices: MBR primaries 1-4 by slot, logical partitions from 5; GPT by entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace diskpart {

struct Partition {
    uint32_t number = 0;
    uint64_t start = 0;    // 512-byte sectors from the start of the disk
    uint64_t sectors = 0;  // length
    uint8_t mbrType = 0;   // MBR type byte (0 on GPT)
    bool extended = false;
    bool logical = false;
    bool active = false;
    uint64_t entrySector = 0;  // MBR: sector holding the entry, and its slot there
    uint32_t entrySlot = 0;
    uint8_t gptUnique[16] = {};
};

struct Table {
    bool gpt = false;
    uint32_t mbrSignature = 0;
    std::vector<Partition> partitions;
};

// False with a message when the table cannot be read or is not consistent.
bool ReadTable(int fd, uint64_t diskBytes, Table& table, std::string& error);

// Marks one primary partition of an MBR disk active and clears the flag on the others.
bool SetActive(int fd, const Table& table, uint32_t number, std::string& error);

}  // namespace diskpart
