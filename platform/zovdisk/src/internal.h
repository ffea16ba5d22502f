// Shared inside the library: byte helpers, error reports, parsers of on-disk tables.
#pragma once

#include "zovdisk/zovdisk.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zovdisk {

using zir::Get16;
using zir::Get32;
using zir::Get64;
using zir::Put16;
using zir::Put32;
using zir::Put64;

// Sets the last error and writes the report into the handed-over buffer; while the first-error flag
// is clear, the text is also shown once through the progress operations' show.
void Report(uint32_t error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Within its lifetime, Report on this thread only sets the last error: for failures the library
// handles itself (a probe that falls back to the unknown file system).
class QuietReports {
public:
    QuietReports();
    ~QuietReports();
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;
};

// The progress record handed over by libzovdisk_set_thread_gui (may be null).
void* ProgressRecord();

// Progress of a copy job: the job's callback gets the running totals, the progress record (the
// job's, else the library's) the sectors done since the last call. False when the job, or the
// record, asks the copy to stop.
// `to_record` false keeps a pass from the record (a resized copy reports its read of the source).
bool CopyProgress(ZOV_COPY_JOB* job, uint64_t done, uint64_t total, uint64_t& reported,
                  bool to_record = true);
bool CopyStopped(const ZOV_COPY_JOB* job);
// Counts a failed copy: in the job's counter, else in the progress record's error count.
void CountCopyError(ZOV_COPY_JOB* job);

std::string PathOf(const WCHAR* wide);
void SetWide(WCHAR* field, size_t units, const std::string& utf8);

ZOV_PART_TABLE_BYTES& TableBytes(BACKUP_PARTITION_INFO* part);
const ZOV_PART_TABLE_BYTES& TableBytes(const BACKUP_PARTITION_INFO* part);
ZOV_FS_BYTES& FsBytes(BACKUP_PARTITION_INFO* part);

// Reads sectors of a disk: returns false on a failed or short read.
using SectorReader = std::function<bool(uint64_t sector, uint32_t count, uint8_t* buffer)>;

// One partition found in a table, before it becomes a model record.
struct TableEntry {
    uint64_t start = 0;
    uint64_t length = 0;
    uint8_t type = 0;
    uint8_t boot = 0;
    uint8_t flags = 0;  // ZOV_PART_FLAG_LOGICAL / _EXTENDED
    uint32_t number = 0;
    ZOV_PART_TABLE_BYTES table{};
};

struct ParsedTable {
    uint32_t kind = ZOV_TABLE_NONE;
    uint32_t disk_signature = 0;
    uint8_t disk_guid[16]{};
    uint64_t first_usable = 0, last_usable = 0;
    uint32_t entry_count = 0;
    std::vector<TableEntry> entries;  // containers before their logical partitions
    std::vector<uint8_t> boot_sectors;
    std::string warning;  // a problem that did not stop the read (backup GPT bad, ...)
};

// Reads the disk's table. An empty or unrecognised table gives kind NONE and no entries; a table
// that is present but broken fails with the reason in `error`.
bool ParseTable(const SectorReader& read, uint64_t total_sectors, ParsedTable& out, std::string& error);

uint32_t Crc32(const uint8_t* data, size_t len);

// Opens a model record's descriptor; file-system registry.
ZOV_FILE_SYSTEM* FsByKind(uint32_t kind);
uint32_t ProbeFsKind(BACKUP_PARTITION_INFO* part);
void FillFsInfo(BACKUP_PARTITION_INFO* part);

// Partition sector I/O through its disk's methods (or a shadow-copy descriptor).
int64_t PartRead(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, void* buffer);
int64_t PartWrite(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, const void* buffer);
bool PartReadAll(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, void* buffer);

// Heads and sectors per track, with the derived fields (total_sectors already set).
void SetGeometry(ZOV_DISK_GEOMETRY& g, uint32_t heads, uint32_t sectors_per_track);

// Runs covering every sector of the partition (refuses lengths beyond 2^32 sectors).
int AllSectorRuns(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs);
// Copy onto a destination of another length through the file system's own resize.
int ResizeCopy(ZOV_COPY_JOB* job);

// Appends a run, merging with the last one when adjacent.
void AppendRun(ZOV_RUN_LIST& runs, uint64_t start, uint64_t count);

}  // namespace zovdisk
