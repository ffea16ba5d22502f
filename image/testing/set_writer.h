// Test-only writer of image sets: lays out the volumes of one snapshot from the format records, so
// tests can make full, incremental and differential snapshots split over several volumes (inside
// run tables and between units) and then damage them on purpose. Not the product's writer.
#pragma once

#include "zir_format.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zovtest {

// Content of one stored sector of a partition: (partition-relative sector, 512-byte output).
using SectorFn = std::function<void(uint64_t sector, uint8_t* out)>;

struct PartPlan {
    uint64_t start = 2048, length = 0;
    uint8_t type = 0x83;
    uint8_t fs_kind = 0;  // kind the disk model probed, kept in the record's file-system bytes
    uint8_t flags = 0;
    uint32_t signature = 0;
    uint32_t chain_start = 1;
    uint32_t parent_seq = 0, parent_time = 0, parent_first_vol = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // stored runs {first sector, count}
    SectorFn data;
};

struct DiskPlan {
    uint64_t total_sectors = 1 << 20;
    std::string name = "test disk";
    uint64_t ext_start = 0, ext_length = 0;
    uint32_t whole = 0;
    uint32_t disk_signature = 0;
    uint32_t boot_count = 1;
    std::vector<uint8_t> boot;  // saved boot sectors as given (boot_count * 512 bytes), else made up
    std::vector<PartPlan> parts;
};

struct SnapPlan {
    uint32_t kind = zir::kSnapFull;
    uint32_t signature = 0x5151;
    uint32_t time = 0;  // packed
    uint32_t inner_seq = 0;
    uint32_t first_vol = 1;
    std::u16string comment;
    uint32_t compression = 1;
    uint32_t major = zir::kWriteMajor, minor = zir::kWriteMinor;
    bool record_stream_crc = false;
    uint64_t max_data_per_volume = UINT64_MAX;  // unit-data bytes in one volume before it splits
    std::vector<DiskPlan> disks;
    // A unit whose zlib stream inflates to fewer bytes than a unit: {global partition index, unit}.
    int short_part = -1, short_unit = -1;
    // One whose stream inflates to more bytes than a unit.
    int long_part = -1, long_unit = -1;
};

struct FrameAt {
    int part;  // global partition index in disk order
    uint32_t unit;
    uint32_t vol;
    uint64_t offset, length;
};

struct VolumeLayout {
    std::string path;
    uint32_t vol = 0;
    uint64_t data_begin = 0, loc_offset = 0, unit_info_offset = 0, file_size = 0;
    uint64_t disk_table_offset = 0;
};

struct SetLayout {
    std::vector<VolumeLayout> vols;
    std::vector<FrameAt> frames;
    struct RunTableAt {
        int part;
        uint32_t vol;
        uint64_t offset, bytes;
    };
    std::vector<RunTableAt> run_tables;         // one entry per volume share
    std::vector<uint64_t> part_record_offsets;  // in the first volume, global partition order
};

std::string VolumePath(const std::string& folder, const std::string& base, uint32_t vol);

// Writes the snapshot's volumes first_vol, first_vol + 1, ... into folder; returns their layout.
SetLayout WriteSnapshot(const std::string& folder, const std::string& base, const SnapPlan& plan);

// Packed time of a date.
uint32_t Packed(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute);

// Sector content that names its snapshot and sector: easy to check, compresses well.
SectorFn Stamp(uint32_t tag);

// Reads or patches files in place.
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void PatchByte(const std::string& path, uint64_t offset, uint8_t xor_mask);

}  // namespace zovtest
