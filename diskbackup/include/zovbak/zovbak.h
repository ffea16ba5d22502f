// libZovBak: the disk image engine. One disk job at a time per process: a backup of disks and
// partitions into image volumes (the restore, clone and validation jobs join this library later).
//
// The engine owns no window. It reports through the caller's THREAD_GUI_DATA, handed over with
// libzovbak_set_thread_gui together with a 5120-character message buffer and the first-error flag.
// Exports use the plain C convention; every result is an int (1 done/started, 0 not).
#pragma once

#include "platform/win32/types.h"

#include <cstdint>

struct THREAD_GUI_DATA;
struct _DISK_INFOMATION;

#define ZOVBAK_API extern "C" __attribute__((visibility("default")))

// Backup kinds.
constexpr INT ZOV_BACKUP_FULL = 1;
constexpr INT ZOV_BACKUP_INCREMENTAL = 2;
constexpr INT ZOV_BACKUP_DIFFERENTIAL = 3;

// Smallest volume size limit accepted (the GUI's minimum).
constexpr uint64_t ZOV_MIN_VOLUME_LIMIT = 10485760;

// Built by the caller, read by the engine at the start of a backup; fields in this order.
struct DISK_BACKUP_PARAM {
    WString folder;     // destination folder of the volumes
    WString base_name;  // volumes: folder + separator + base name + number + ".zir"
    INT append = 0;     // nonzero: join the image set the image library has loaded
    INT kind = ZOV_BACKUP_FULL;
    INT compression = 1;               // 0 none, 1 normal, 2 high (zlib 0, 2, 6); other values count as 1
    WString comment;                   // stored in every volume, first 512 characters
    INT start_at_zero = 0;             // nonzero: the first volume is number 0 (and may replace an old one)
    UINT64 volume_limit = UINT64_MAX;  // bytes; a volume is closed before it would reach this size
    INT no_shadow_copy = 0;            // nonzero: partitions are read directly
    INT first_volume = -1;             // written by the engine
    void* sibling_record = nullptr;    // the sibling product's protected-system record (2048 bytes)
};

// The holder's reporting triple; the flag is cleared here and again at the start of every job.
ZOVBAK_API void libzovbak_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* first_error_flag);

// Starts the backup on a worker thread (libzovpub_start_thread). 0 for null arguments, while another
// job runs, or when the thread cannot be started.
ZOVBAK_API int ZovStartBackup(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks);
// The same job run to its end on the calling thread. token: null, or a
// `const platform::kernel::ClientIdentity*` of the task's user; the threads that read the partition
// and the base image open files under that identity (file uid, gid and groups of those threads only),
// as the calling thread is expected to do for the volumes it writes. The identity must outlive the
// call. 1 when the job ran (its outcome is in the record), 0 when refused.
ZOVBAK_API int ZovBackupThread(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks, void* token);
// Nonzero while a job of this library runs in the process.
ZOVBAK_API int ZovBakJobRunning(void);
