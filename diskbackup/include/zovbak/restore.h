// libZovBak: the restore, clone and validation jobs, and the layout of a disk to be restored.
//
// Restore and clone write partitions onto disks: whole disks onto up to four destination disks laid
// out beforehand by zov_construct_restore_disk, or one source partition onto one destination
// partition. Validation reads back every stored sector of a snapshot. Each job reports through the
// holder's record (libzovbak_set_thread_gui) and judges nothing itself: the receiver reads the record's
// error count and stop flag.
#pragma once

#include "zovbak/zovbak.h"

#include "platform/win32/types.h"

namespace zovimg {
struct SNAP_DATA;
}
struct BACKUP_PARTITION_INFO;

// Built by the caller, read by the restore, clone and validation jobs; fields in this order.
// Validation reads only the head (folder, base name, psnap).
struct RESTORE_PARAM {
    WString folder;
    WString base_name;
    zovimg::SNAP_DATA* psnap = nullptr;           // the snapshot restored or validated
    INT clone = 0;                                // nonzero: the source is a real disk's partition
    INT whole_disk = 0;                           // nonzero: whole disks onto restore_disk[]
    _DISK_INFOMATION* source_disks[4] = {};       // carried for the caller
    BACKUP_PARTITION_INFO* image_part = nullptr;  // part-to-part source
    _DISK_INFOMATION* dest_disks[4] = {};         // carried for the caller
    BACKUP_PARTITION_INFO* dest_part = nullptr;   // part-to-part destination
    INT sector_copy = 0;                          // copy every sector, not only the used runs
    _DISK_INFOMATION* restore_disk[4] = {};       // from zov_construct_restore_disk; null after the last
    UINT reserved = 0;
    INT restore_mbr = 0;   // part-to-part: the source disk's boot code goes to the destination disk
    INT set_bootable = 0;  // part-to-part: the destination becomes the active partition
    INT recovery_env = 0;  // the caller runs in the recovery environment
};

// Starts the restore or clone on a worker thread. 0 for a null record, while another job runs, or
// when the thread cannot be started; WM_THREAD_TASK_DONE (0, 0) ends every started job.
ZOVBAK_API int ZovStartRestoration(RESTORE_PARAM* param);
// The same job run to its end on the calling thread (service and tests). 1 when it ran.
ZOVBAK_API int ZovRestorationThread(RESTORE_PARAM* param);

// Validation of param->psnap on a worker thread, or to its end on the calling thread.
ZOVBAK_API int ZovStartValidation(RESTORE_PARAM* param);
ZOVBAK_API int ZovValidationThread(RESTORE_PARAM* param);

// A restore-kind disk model that describes `dest` after `source` has been restored onto it, one
// partition per source partition, placed and sized for the destination; null when it cannot be laid
// out (the reason is reported). Released with zov_destroy_all_disks.
ZOVBAK_API _DISK_INFOMATION* zov_construct_restore_disk(_DISK_INFOMATION* dest, _DISK_INFOMATION* source);
