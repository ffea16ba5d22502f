// ZovDisk: the disk, partition and file-system model over the platform disk table, partition table
// readers and writers (MBR with the extended chain, GPT), file-system used-block maps, the file
// system's own copy, shadow copies and plain file I/O.
//
// Plain functions: a pointer result is null on failure, an int below 0 fails, predicates return
// nonzero for yes. The last error (platform::win32::GetLastError) says why; the first failure of a job
// is also written once into the buffer handed over by libzovdisk_set_thread_gui.
//
// Sectors are 512 bytes. Disks with another logical sector size are refused.
#pragma once

#include "platform/win32/types.h"
#include "zir_format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct ZOV_FILE_SYSTEM;

// ---------------------------------------------------------------------------------------------------
// Records stored in images: packed, little-endian, byte-exact.

#pragma pack(push, 1)

// Geometry block, copied whole into every image's disk record.
struct ZOV_DISK_GEOMETRY {
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors_per_track;
    uint32_t sectors_per_cylinder;
    uint64_t total_sectors;
};
static_assert(sizeof(ZOV_DISK_GEOMETRY) == 24);

// The first 507 bytes of BACKUP_PARTITION_INFO are the image's partition record, stored as it
// stands: the record of the volume format itself. The own_* areas and the file-system bytes belong
// to this library (layouts below) and are carried unchanged by images.
using ZOV_PART_HEAD = zir::ZIR_PART_RECORD;

// Layout of fs_bytes (offset 35).
struct ZOV_FS_BYTES {
    uint8_t fs_kind;  // ZOV_FS_KIND_* probed when the model was built
    uint16_t bytes_per_sector;
    uint32_t total_clusters;
    uint32_t used_clusters;
    uint8_t reserved[4];
};
static_assert(sizeof(ZOV_FS_BYTES) == 15);

// Layout of own2 (offset 64): what a partition table entry holds beyond start, length and type, so
// that a restore can put the entry back as it was.
struct ZOV_PART_TABLE_BYTES {
    uint8_t table_kind;       // ZOV_TABLE_*
    uint8_t slot;             // MBR: slot 0..3 in its table sector; GPT: unused
    uint32_t gpt_index;       // GPT: entry index in the entry array
    uint8_t type_guid[16];    // GPT, on-disk byte order
    uint8_t unique_guid[16];  // GPT, on-disk byte order
    uint64_t attributes;      // GPT
    uint16_t name[36];        // GPT, UTF-16LE
    uint64_t ebr_sector;      // MBR logical: sector of the table sector that describes it
    uint8_t reserved[5];
};
static_assert(sizeof(ZOV_PART_TABLE_BYTES) == 131);

#pragma pack(pop)

// Partition record flags (offset 63).
constexpr uint8_t ZOV_PART_FLAG_LOGICAL = zir::kPartLogical;
constexpr uint8_t ZOV_PART_FLAG_EXTENDED = zir::kPartContainer;
constexpr uint8_t ZOV_PART_FLAG_FREESPACE = 0x04;  // an unallocated piece (zov_alloc_freespace)

constexpr uint8_t ZOV_TABLE_NONE = 0;
constexpr uint8_t ZOV_TABLE_MBR = 1;
constexpr uint8_t ZOV_TABLE_GPT = 2;

// File-system kinds of the descriptor.
constexpr uint32_t ZOV_FS_KIND_UNKNOWN = 0;
constexpr uint32_t ZOV_FS_KIND_FAT16 = 6;  // FAT12 and FAT16
constexpr uint32_t ZOV_FS_KIND_NTFS = 7;
constexpr uint32_t ZOV_FS_KIND_FAT32 = 11;

// Disk kinds.
constexpr uint32_t ZOV_DISK_REAL = 0;
constexpr uint32_t ZOV_DISK_IMAGE = 1;
constexpr uint32_t ZOV_DISK_RESTORE = 2;

// Private kinds of a partition.
constexpr uint32_t ZOV_PRIVATE_NONE = 0;
constexpr uint32_t ZOV_PRIVATE_IMAGE = 1;

// Open modes of a disk or partition.
constexpr int ZOV_OPEN_READ = 1;
constexpr int ZOV_OPEN_WRITE = 2;  // read and write

constexpr uint32_t ZOV_SECTOR_SIZE = zir::kSectorSize;

// ---------------------------------------------------------------------------------------------------
// Method tables.

struct ZOV_DISK_OPERATIONS {
    int (*close)(_DISK_INFOMATION* disk);  // first slot: the image reader closes through it
    int (*open)(_DISK_INFOMATION* disk, int mode);
    // Sectors done, -1 on failure.
    int64_t (*read_sectors)(_DISK_INFOMATION* disk, uint64_t sector, uint32_t count, void* buffer);
    int64_t (*write_sectors)(_DISK_INFOMATION* disk, uint64_t sector, uint32_t count, const void* buffer);
    // Tells the kernel the table changed (BLKPG on block devices; nothing to do on image files).
    int (*reload_table)(_DISK_INFOMATION* disk);
};

// Seven slots, in the order of the image reader's table.
struct ZOV_PART_OPERATIONS {
    int64_t (*pos_read)(BACKUP_PARTITION_INFO* part, uint64_t offset, uint32_t bytes, void* buffer);
    int64_t (*pos_write)(BACKUP_PARTITION_INFO* part, uint64_t offset, uint32_t bytes, const void* buffer);
    int64_t (*read_sectors)(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count, void* buffer);
    int64_t (*write_sectors)(BACKUP_PARTITION_INFO* part, uint64_t sector, uint32_t count,
                             const void* buffer);
    int (*flush)(BACKUP_PARTITION_INFO* part);
    int (*open)(BACKUP_PARTITION_INFO* part);   // image reader: start_read
    int (*close)(BACKUP_PARTITION_INFO* part);  // image reader: stop_read
};

// A run of sectors relative to the partition start (the stored run format is 32-bit; partitions
// beyond 2^32 sectors are refused before a run is made). A count never reaches 2^31: the stored
// format keeps its top bit for removal runs, so longer stretches come as several runs.
struct ZOV_RUN {
    uint32_t start;
    uint32_t count;
};
using ZOV_RUN_LIST = std::vector<ZOV_RUN>;

// The copy job of a file-system copy.
struct ZOV_COPY_JOB {
    volatile uint32_t* errors = nullptr;  // counted up on failure
    volatile uint32_t* stop = nullptr;    // nonzero asks the copy to end
    void* gui = nullptr;  // progress record (reached through the progress operations), may be null
    uint32_t fat32 = 0;
    BACKUP_PARTITION_INFO* source = nullptr;  // read through its method table (image or real)
    BACKUP_PARTITION_INFO* dest = nullptr;    // written through its method table
    // Called with sectors done so far; may be null.
    void (*progress)(void* context, uint64_t done, uint64_t total) = nullptr;
    void* progress_context = nullptr;
};

struct ZOV_FS_OPERATIONS {
    // Fills the record's used, free and cluster fields; 0 or -1.
    int (*used_bytes)(BACKUP_PARTITION_INFO* part);
    // Largest length in sectors the file system can take (its own limit); 0 when it cannot tell.
    uint64_t (*largest_size)(BACKUP_PARTITION_INFO* part);
    // Every sector the file system uses, sorted, without overlap; 0 or -1.
    int (*used_runs)(BACKUP_PARTITION_INFO* part, ZOV_RUN_LIST& runs);
    // Copies source to dest; when the lengths differ the result is a file system of dest's length.
    int (*copy_used_runs)(ZOV_COPY_JOB* job);
    // Runs of a file by path ("/pagefile.sys"); an absent file gives 0 and no runs.
    int (*file_runs)(BACKUP_PARTITION_INFO* part, const char* path, ZOV_RUN_LIST& runs);
    // Smallest length in sectors the file system fits in.
    uint64_t (*min_size)(BACKUP_PARTITION_INFO* part);
    // Before a restore onto this (restore-kind) partition; may be null.
    int (*prepare)(BACKUP_PARTITION_INFO* part);
    // After a file-system copy onto this partition; may be null.
    int (*after_copy)(BACKUP_PARTITION_INFO* part);
};

struct ZOV_FILE_SYSTEM {
    WCHAR name[16];  // u"FAT16", u"FAT32", u"NTFS", u"Unknown"
    uint32_t kind;   // ZOV_FS_KIND_*
    const ZOV_FS_OPERATIONS* ops;
};

// ---------------------------------------------------------------------------------------------------
// The in-memory model. Allocate with zov_alloc_disk / zov_alloc_partition (zero-filled, calloc);
// zov_destroy_all_disks frees them.

struct BACKUP_PARTITION_INFO {
    ZOV_PART_HEAD head;  // first 507 bytes, stored in images
    uint32_t list_index;
    uint32_t part_number;  // device number: N of /dev/sdaN, /dev/loop0pN
    WCHAR vss_name[260];   // shadow copy device while one is made
    uint32_t vss_type;     // 0 none, 1 exclusive claim of an unmounted partition, 2 frozen, 3 snapshot
    _DISK_INFOMATION* disk;
    BACKUP_PARTITION_INFO* self;
    uint64_t start;   // sector on the disk
    uint64_t length;  // sectors
    uint64_t end;     // start + length - 1
    ZOV_FILE_SYSTEM* file_system;
    ZOV_FILE_SYSTEM* orig_file_system;
    WCHAR device_name[260];  // "/dev/sda1" when the kernel shows the partition, else empty
    uint32_t selected;       // selected for backup
    uint32_t private_kind;   // ZOV_PRIVATE_*
    void* private_data;
    void (*private_free)(BACKUP_PARTITION_INFO* part);  // frees private_data; called by destroy
    const ZOV_PART_OPERATIONS* ops;
    BACKUP_PARTITION_INFO* next;
    BACKUP_PARTITION_INFO* logical;  // a container's logical list
    // Restore and backup engines' fields.
    BACKUP_PARTITION_INFO* source;  // the partition whose data a restore partition receives
    BACKUP_PARTITION_INFO* match;   // matched base partition
    uint32_t match_state;
    void* engine_data[4];  // owned by the caller that set them
    // Library's own state.
    int64_t handle;  // read descriptor while opened through ops (a shadow copy or the disk)
    uint32_t open_count;
    int vss_fd;  // exclusive claim held while a shadow copy is in place
};
static_assert(offsetof(BACKUP_PARTITION_INFO, head) == 0);

struct _DISK_INFOMATION {
    _DISK_INFOMATION* next;
    ZOV_DISK_GEOMETRY geometry;
    uint32_t disk_number;
    const ZOV_DISK_OPERATIONS* ops;
    WCHAR device_path[260];  // "/dev/sda" or the disk image file
    WCHAR name[64];
    uint32_t kind;  // ZOV_DISK_*
    uint32_t not_listed;
    uint32_t whole_disk;
    uint8_t* boot_sectors;  // malloc'ed; boot_sector_count * 512 bytes
    uint32_t boot_sector_count;
    uint32_t boot_kind;
    uint64_t boot_part_start;
    _DISK_INFOMATION* device_disk;  // the real disk behind a restore disk
    BACKUP_PARTITION_INFO* part_list;
    // Library's own state.
    int64_t handle;  // -1 when closed
    int open_mode;
    uint32_t table_kind;  // ZOV_TABLE_*
    uint32_t disk_signature;
    uint8_t gpt_disk_guid[16];
    uint64_t gpt_first_usable;
    uint64_t gpt_last_usable;
    uint32_t gpt_entry_count;
    uint32_t is_block_device;
    uint32_t private_kind;
    void* private_data;
    void (*private_free)(_DISK_INFOMATION* disk);
};
using DISK_INFOMATION = _DISK_INFOMATION;
using PDISK_INFOMATION = _DISK_INFOMATION*;
using PBACKUP_PARTITION_INFO = BACKUP_PARTITION_INFO*;

// ---------------------------------------------------------------------------------------------------
// Model.

// Builds the machine's model from the disk table (replacing an earlier one); 0 or -1.
int zov_init_disk();
int zov_init_disk_for_serv();
_DISK_INFOMATION* libzovdisk_get_disk_list();
void zov_uninit_disk();
// Builds the model of one disk path (device or image file) without touching the global list.
_DISK_INFOMATION* zov_open_disk_model(const WCHAR* path, uint32_t disk_number);

// Walk order: primary entries by start; after a container its logical entries, then the next primary.
BACKUP_PARTITION_INFO* zov_disk_next_partition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* prev);
int zov_partition_is_backup(const BACKUP_PARTITION_INFO* part);    // not a container nor free space
int zov_partition_is_active(const BACKUP_PARTITION_INFO* part);    // a real entry (not free space)
int zov_partition_is_bootable(const BACKUP_PARTITION_INFO* part);  // boot flag 0x80
int zov_partition_is_primary(const BACKUP_PARTITION_INFO* part);
// Entries of the disk without free space; primary and logical counts when the pointers are set.
int zov_partition_count(_DISK_INFOMATION* disk, int* primary, int* logical);
BACKUP_PARTITION_INFO* zov_extended_partition(_DISK_INFOMATION* disk);
// Partition of the global model with that drive letter (either case).
BACKUP_PARTITION_INFO* zov_drive_letter_to_part2(WCHAR letter);
// Partition of the global model that holds a POSIX or Windows-form path (null for network/FUSE).
BACKUP_PARTITION_INFO* zov_path_to_part(const WCHAR* path);

// Building.
_DISK_INFOMATION* zov_alloc_disk();
BACKUP_PARTITION_INFO* zov_alloc_partition();
void zov_add_disk_device(_DISK_INFOMATION* disk, _DISK_INFOMATION** list);
int zov_part_add(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part);
// Copies count * 512 bytes into the disk's saved boot sectors.
int zov_disk_set_boot_sectors(_DISK_INFOMATION* disk, const void* data, uint32_t count);
const ZOV_PART_OPERATIONS* zov_get_part_operation();
const ZOV_DISK_OPERATIONS* zov_get_disk_operation();
// Descriptor for an MBR type byte; the unknown descriptor for types it does not know. Never null
// once the file systems are initialised.
ZOV_FILE_SYSTEM* libzovdisk_file_system_type_get(uint8_t type);
// Descriptor for a stored record: its probed kind (fs_bytes) wins over the type byte, so GPT
// partitions (type 0xEE) keep their file system.
ZOV_FILE_SYSTEM* libzovdisk_file_system_of_head(const ZOV_PART_HEAD* head);
int zov_assign_dev_num_all(_DISK_INFOMATION* disk);
void zov_destroy_all_disks(_DISK_INFOMATION* list);
void zov_release_disk_partitions(_DISK_INFOMATION* disk);
int zov_assign_drive_letter(_DISK_INFOMATION* disk);

// Tables, written from the model through the disk's methods (disk opened for writing).
int zov_table_write(_DISK_INFOMATION* disk);
int zov_gpt_table_write(_DISK_INFOMATION* disk);
// Takes the partition's entry out of its table; hands back the sector as it was and its number.
int zov_clear_part_entry(BACKUP_PARTITION_INFO* part, uint8_t sector[512], uint64_t* sector_no);
// GPT: zeroes the entry in both arrays (CRCs kept valid); zov_gpt_table_write puts it back.
int zov_clear_gpt_part_entry(BACKUP_PARTITION_INFO* part);
// Writes the source disk's saved boot code (bytes 0..439 of sector 0) to the destination disk.
int zov_restore_mbr(_DISK_INFOMATION* dest, _DISK_INFOMATION* source);
int zov_restore_set_partition_bootable(BACKUP_PARTITION_INFO* part);

// Sizing and layout of restore disks.
BOOL zov_match_min_disk_space(const ZOV_DISK_GEOMETRY* dest, _DISK_INFOMATION* source);
BOOL zov_match_match_disk_space(_DISK_INFOMATION* dest, _DISK_INFOMATION* source);
uint64_t zov_get_match_part_sectors(BACKUP_PARTITION_INFO* part, const ZOV_DISK_GEOMETRY* dest);
uint64_t zov_get_min_disk_sectors(_DISK_INFOMATION* source, const ZOV_DISK_GEOMETRY* dest);
uint64_t zov_get_min_part_sectors(BACKUP_PARTITION_INFO* part);
int zov_shrink_whole_disk_unknow_partition_for_restore(_DISK_INFOMATION* disk);
int zov_shrink_unknow_partition_for_restore(BACKUP_PARTITION_INFO* part);
int zov_move_resize_partition_normal(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part, uint64_t start,
                                     uint64_t length);
int zov_adjust_logical_partitions(_DISK_INFOMATION* disk, uint64_t old_start);
int zov_remove_freespace(_DISK_INFOMATION* disk);
int zov_alloc_freespace(_DISK_INFOMATION* disk);
void zov_disk_partitions_print(_DISK_INFOMATION* disk);

// Unmounting and claims.
int zov_umount_disk_partitions(_DISK_INFOMATION* disk);
int zov_umount_part(BACKUP_PARTITION_INFO* part);
int zov_win_assign_dev_seq();

// Shadow copies: afterwards the partition's reads come from a stable view. 0 or -1 with a message
// naming the partition when none can be had for it.
int zov_vss_part_init(BACKUP_PARTITION_INFO* part);
int zov_vss_part_uninit(BACKUP_PARTITION_INFO* part);

// Files. Paths are POSIX or Windows form (through the drive table).
constexpr uint32_t ZOV_FILE_READ = 0x1;
constexpr uint32_t ZOV_FILE_WRITE = 0x2;  // read and write
constexpr uint32_t ZOV_FILE_CREATE = 0x4;
constexpr uint32_t ZOV_FILE_TRUNC = 0x8;
constexpr uint32_t ZOV_FILE_EXCL = 0x10;
int64_t zov_try_file_open(const WCHAR* path, uint32_t flags);  // handle, -1 fails
int64_t zov_file_open(const WCHAR* path, uint32_t flags);      // as above, reporting the failure
uint32_t zov_try_file_read(int64_t handle, void* buffer, uint32_t bytes, const WCHAR* name);
uint32_t zov_try_file_write(int64_t handle, const void* buffer, uint32_t bytes, const WCHAR* name);
uint64_t zov_file_llseek(int64_t handle, uint64_t offset, int origin);  // UINT64_MAX fails
int64_t zov_get_file_size(int64_t handle);                              // -1 fails
int64_t zov_file_get_position(int64_t handle);                          // -1 fails
int zov_file_close(int64_t handle);

// Start-up: the progress record, a 5120-character message buffer and the first-error flag, then the
// four file systems. The record is the host's own (a copy job may carry another): the library reaches
// it only through the progress operations its host installs.
void libzovdisk_set_thread_gui(void* gui, WCHAR* buffer, int* first_error_flag);

// What the library asks of a progress record. Every operation gets the record first.
struct ZOVDISK_PROGRESS_OPS {
    // Shows a text (kind 3 error, options 8 OK) and returns the answer.
    DWORD (*show)(void* record, INT kind, DWORD options, const WCHAR* text);
    // Advances the record's current step by `amount` sectors.
    void (*advance)(void* record, INT amount);
    // Nonzero when the record asks the work to stop.
    int (*stopped)(void* record);
    // Counts one failure in the record.
    void (*count_error)(void* record);
};
// Installs the operations, kept for the process (null: nothing is shown, advanced or counted, and no
// record asks for a stop).
void libzovdisk_set_progress_ops(const ZOVDISK_PROGRESS_OPS* ops);
int zov_file_system_fat16_init();
int zov_file_system_fat32_init();
int zov_file_system_ntfs_init();
int zov_file_system_unknow_init();
