// In-memory types of the image reader: the loaded storage, its snapshots and volume files, and the
// disks and partitions rebuilt from a snapshot. Plain types only, shared by every build of the reader
// (each build keeps its functions in its own namespace, so the types may be seen by both at once).
#pragma once

#include "zir_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zovimg {

struct _STORAGE_DATA_;
struct SNAP_DATA;
struct PART_DATA;
struct IMAGE_DISK;
struct IMAGE_PART;

// The partition operations, in slot order.
struct IMAGE_PART_OPS {
    int64_t (*pos_read)(IMAGE_PART* part, uint64_t offset, uint32_t bytes, void* buffer);
    int (*pos_write)(IMAGE_PART* part, uint64_t offset, uint32_t bytes, const void* buffer);
    int64_t (*read_sectors)(IMAGE_PART* part, uint64_t sector, uint32_t count, void* buffer);
    int (*write_sectors)(IMAGE_PART* part, uint64_t sector, uint32_t count, const void* buffer);
    int (*noop)(IMAGE_PART* part);
    int (*start_read)(IMAGE_PART* part);
    int (*stop_read)(IMAGE_PART* part);
};

constexpr int kPrivateImage = 1;

// A partition rebuilt from an image's partition record.
struct IMAGE_PART {
    zir::ZIR_PART_RECORD rec{};  // the stored record; part_number reads as -1 here
    uint64_t start = 0, length = 0, end = 0;
    uint32_t fs_kind = 0;       // probed kind the disk model stored with the record, else by type byte
    uint32_t type_fs_kind = 0;  // kind by the type byte alone (0 for GPT's 0xEE)
    IMAGE_DISK* disk = nullptr;
    int private_kind = kPrivateImage;
    std::unique_ptr<PART_DATA> data;
    const IMAGE_PART_OPS* ops = nullptr;
    uint32_t selected = 0;

    bool IsLogical() const { return rec.flags & zir::kPartLogical; }
    bool IsContainer() const { return rec.flags & zir::kPartContainer; }
};

// A disk rebuilt from an image's disk record.
struct IMAGE_DISK {
    IMAGE_DISK* next = nullptr;  // list chain of the snapshot's disks
    zir::ZIR_DISK_RECORD rec{};
    std::u16string name;
    std::vector<uint8_t> boot_sectors;  // boot_count * 512 bytes
    uint32_t kind = 1;                  // image disk
    int64_t handle = -1;
    uint32_t index = 0;  // position in the snapshot's disk table
    // Walk order: primary entries by start; a container's logical entries follow it.
    std::vector<std::unique_ptr<IMAGE_PART>> parts;
};

struct SNAP_DATA {
    uint32_t major = 0, minor = 0;
    uint32_t kind = 0;
    int64_t time = 0;  // packed time, sign-extended
    uint8_t date_time[8] = {};
    uint32_t signature = 0;
    uint32_t reserved = 0;
    uint32_t compression = 0;
    uint32_t unit_size = 0;
    uint32_t inner_seq = 0;
    uint32_t first_vol = 0;
    uint32_t first_vol_copy = 0;
    uint32_t total_vol = 0;
    uint64_t comment_offset = 0;
    uint32_t comment_length = 0;
    std::u16string comment;
    uint32_t num_disks = 0;
    uint64_t disk_table_offset = 0;
    std::vector<std::unique_ptr<IMAGE_DISK>> disks;
    uint32_t load_number = 0;
    uint32_t read_vol = 0;
    bool from_first = false;
    _STORAGE_DATA_* storage = nullptr;
    // The disks as another model's objects, made on demand by a build's host and released with
    // the snapshot.
    void* model_disks = nullptr;
    void (*model_free)(void* model_disks) = nullptr;

    SNAP_DATA() = default;
    SNAP_DATA(const SNAP_DATA&) = delete;
    SNAP_DATA& operator=(const SNAP_DATA&) = delete;
    ~SNAP_DATA() {
        if (model_free)
            model_free(model_disks);
    }

    IMAGE_DISK* FirstDisk() const { return disks.empty() ? nullptr : disks.front().get(); }
};

struct IMAGE_FILE_DATA {
    std::u16string name;
    int32_t vol = -1;
    int handle = -1;
    uint32_t last_vol = 0;
    uint64_t data_begin = 0;
    uint64_t loc_offset = 0;
    uint32_t unit_info_count = 0;
    uint64_t unit_info_offset = 0;
    uint64_t file_size = 0;
};

// The frames of one partition's units that lie in one volume.
struct LOC_PIECE {
    std::vector<uint64_t> offsets;
    uint64_t begin = 0, end = 0;
    uint32_t first_unit = 0, unit_count = 0;
    uint32_t vol = 0;
};

struct MERGED_RUN {
    uint32_t start = 0, length = 0;
    int32_t snapshot = 0;  // chain index whose data the run reads
};

struct PART_DATA {
    std::vector<LOC_PIECE> pieces;
    bool pieces_done = false;  // every piece up to the last unit volume is loaded
    std::vector<zir::ZIR_FLAT_RUN> runs;
    std::vector<uint64_t> data_starts;
    uint32_t run_hint = 0;
    IMAGE_PART* part = nullptr;
    SNAP_DATA* snap = nullptr;
    std::vector<MERGED_RUN> merged;
    std::vector<IMAGE_PART*> chain;  // newest first; this partition first
    uint32_t chain_start = 0, signature = 0, parent_seq = 0;
    int64_t parent_time = 0;
    uint32_t missing_parent_vol = 0;  // named when the parent cannot be found
    uint64_t generation = 0;          // distinguishes starts in cache keys
};

struct CACHE_SLOT {
    int32_t unit = -1;
    uint32_t stamp = 0;
    int32_t chain = -1;
    uint64_t owner = 0;  // generation of the started partition the unit was read for
    std::vector<uint8_t> buffer;
};

// A unit of one started partition: its chain member and unit number there.
struct UNIT_KEY {
    uint64_t owner = 0;  // generation of the started partition
    int32_t chain = -1;
    int32_t unit = -1;
    bool operator==(const UNIT_KEY&) const = default;
};

// Inflates units ahead of the reader on threads of its own. The reader hands it the zlib streams
// of the units it expects to need next and takes each unit back when it needs it; a unit the helper
// could not inflate to one whole unit passing its check is inflated again by the reader, so every
// check, question and report of a unit stays on the reader's thread and in the reader's order.
class UNIT_INFLATER {
public:
    virtual ~UNIT_INFLATER() = default;
    virtual int Threads() const = 0;
    // Units it keeps queued or inflated at most.
    virtual size_t Depth() const = 0;
    // The unit is queued or inflated.
    virtual bool Holds(const UNIT_KEY& key) = 0;
    // Queues a unit's zlib stream; `crc` is what the CRC-32 of the output must be when `check` is
    // set. False when it has no room.
    virtual bool Submit(const UNIT_KEY& key, const uint8_t* zlib, uint32_t len, bool check, uint32_t crc) = 0;
    // The unit, waited for when it is still being inflated: true when it inflated cleanly, its bytes
    // then swapped into `out` (a unit's size). Either way the helper no longer holds it.
    virtual bool Take(const UNIT_KEY& key, std::vector<uint8_t>& out) = 0;
    // Forgets every unit (the partition read stops or another starts).
    virtual void Clear() = 0;
};

// Counters that show what the reader did; they never change its behaviour.
struct READER_STATS {
    uint64_t inflates = 0;
    uint64_t volume_opens = 0;
    uint64_t failed_units = 0;
};

struct _STORAGE_DATA_ {
    std::u16string folder;  // ends with a separator
    std::u16string base;
    uint32_t signature = 0;
    std::vector<std::unique_ptr<SNAP_DATA>> snaps;
    std::vector<IMAGE_FILE_DATA> files;  // sorted by volume number
    // Read state.
    int32_t chain_index = -1;
    SNAP_DATA* snap = nullptr;
    PART_DATA* part_data = nullptr;
    IMAGE_PART* part = nullptr;
    uint32_t major = 0, minor = 0;
    uint8_t header[zir::ZIR_IMAGE_HEADER::kSize] = {};
    uint8_t tailer[zir::ZIR_IMAGE_TAILER::kSize] = {};
    int32_t cur_vol = -1;
    int32_t cur_file = -1;  // index into files
    int cur_handle = -1;
    size_t file_hint = 0;
    std::vector<uint8_t> frame_buf, out_buf;
    std::vector<CACHE_SLOT> cache;
    uint32_t stamp = 0;
    uint64_t next_generation = 1;
    READER_STATS stats;
    std::unique_ptr<UNIT_INFLATER> inflater;  // none: every unit inflates on the reader's thread
    std::vector<uint8_t> ahead_buf;           // a frame read for the inflater
};

}  // namespace zovimg

namespace zovimg {

// What one volume file says about itself (the information query).
struct IMAGEFILE_INFO {
    int64_t time = 0;
    uint32_t signature = 0;
    uint32_t inner_seq = 0;
    uint32_t first_vol_copy = 0;
    uint32_t vol = 0;
    uint32_t first_vol = 0;
    uint32_t total_vol = 0;
    uint32_t major = 0, minor = 0;
    uint32_t kind = 0;
    uint32_t compression = 0;
    std::u16string folder, base, comment;
};

// A live partition as the base search sees it.
struct LIVE_PART_KEY {
    uint64_t start = 0, length = 0;
    uint32_t fs_kind = 0;
    uint32_t disk_index = 0;      // position of its disk among the disks being backed up
    uint32_t disk_signature = 0;  // bytes 440..443 of the disk's first sector, 0 when unknown
};

}  // namespace zovimg
