// A stand-in for the sibling snapshot product, which is never installed on this system: its registry
// values, its data file of saved boot sectors, its used-cluster map and its driver's sector reads
// (served from a disk image file).
#pragma once

#include "engine.h"

#include <string>
#include <vector>

namespace zovbak::testing {

class SiblingDouble : public SiblingProduct {
public:
    // disk_image: the file whose sectors the driver serves.
    explicit SiblingDouble(std::string disk_image) : image_(std::move(disk_image)) {}
    bool QueryMap(uint8_t* buffer) override;
    bool ReadSectors(uint8_t disk, uint64_t sector, uint32_t count, void* buffer) override;

    std::vector<uint8_t> used;  // one flag per cluster index (index 16 is the first partition's first)
    bool fail_map = false;
    int map_queries = 0;

private:
    std::string image_;
};

// Writes the product's uninstall value naming `folder` into the registry store.
bool InstallRegistry(const std::string& folder);
void RemoveRegistry();
// Writes the data file with `sectors` (512 bytes each) at sector `at`.
bool WriteDataFile(const std::string& folder, uint64_t at, const std::vector<uint8_t>& sectors);
// A protected-system record (2048 bytes) listing partitions of the given lengths.
std::vector<uint8_t> MakeRecord(const std::vector<uint64_t>& lengths, uint32_t data_sector);

}  // namespace zovbak::testing
