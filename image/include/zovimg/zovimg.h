// libZovImg: reads disk image sets (".zir" volumes): loads a set's snapshots with their disks and
// partitions and serves sector reads of any stored partition through its snapshot chain.
// Plain functions: 0 / a pointer on success, -1 / null on failure unless said otherwise.
#pragma once

#include "image_types.h"
#include "platform/win32/types.h"

#define ZOVIMG_API extern "C" __attribute__((visibility("default")))

struct THREAD_GUI_DATA;
struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

using _STORAGE_DATA_ = zovimg::_STORAGE_DATA_;
using SNAP_DATA = zovimg::SNAP_DATA;
using PSNAP_DATA = zovimg::SNAP_DATA*;
using IMAGE_FILE_DATA = zovimg::IMAGE_FILE_DATA;
using IMAGE_DISK = zovimg::IMAGE_DISK;
using IMAGE_PART = zovimg::IMAGE_PART;
using IMAGE_PART_OPS = zovimg::IMAGE_PART_OPS;
using LIVE_PART_KEY = zovimg::LIVE_PART_KEY;

// The question operation of a progress record: (record, kind, allowed answers, text) -> answer,
// 0 when nobody answered. Without a hook the record's own throw_dlg operation is used; a host or a
// test may put another in its place.
typedef int (*ZOVIMG_DIALOG_FN)(THREAD_GUI_DATA* sink, int kind, int options, const WCHAR* text);

// First-error reports go to `buffer` (5120 characters) and, while *flag is 0, to the record's
// question operation, once; *flag is set to 0 here.
ZOVIMG_API void libzovimg_set_thread_gui(THREAD_GUI_DATA* sink, WCHAR* buffer, int* flag);
ZOVIMG_API void libzovimg_set_dialog_hook(ZOVIMG_DIALOG_FN fn);

// Storage.
ZOVIMG_API _STORAGE_DATA_* libzovimg_get_storage_data(void);
ZOVIMG_API int libzovimg_load_image2(_STORAGE_DATA_* s, const WCHAR* folder, const WCHAR* base,
                                     int first_only);
ZOVIMG_API int libzovimg_load_specified_range_snaps(_STORAGE_DATA_* s, const WCHAR* folder, const WCHAR* base,
                                                    DWORD first, DWORD last);
ZOVIMG_API void libzovimg_unload_image(_STORAGE_DATA_* s);
ZOVIMG_API void libzovimg_close_all_image_file(_STORAGE_DATA_* s);
ZOVIMG_API IMAGE_DISK* libzovimg_get_image_disks_list(SNAP_DATA* snap);
ZOVIMG_API SNAP_DATA* libzovimg_find_last_snap(_STORAGE_DATA_* s, DWORD signature, DWORD inner_seq,
                                               UINT64 time, DWORD* index);
ZOVIMG_API IMAGE_PART* libzovimg_get_part_from_signature(IMAGE_DISK* first, DWORD signature);
ZOVIMG_API int libzovimg_get_max_inner_snap_seq(_STORAGE_DATA_* s);
// Copy of the comment, null when empty; release with libzovimg_free.
ZOVIMG_API WCHAR* libzovimg_get_snap_comment(SNAP_DATA* snap);
ZOVIMG_API SNAP_DATA* libzovimg_get_part_snap(IMAGE_PART* part);
// Walks a disk's partitions (logical ones after their container); null starts, null ends.
ZOVIMG_API IMAGE_PART* libzovimg_next_partition(IMAGE_DISK* disk, IMAGE_PART* prev);
// Partitions read through part->ops (slots: pos_read, pos_write, read_sectors, write_sectors,
// no-op, start_read, stop_read); these call the same operations.
ZOVIMG_API int libzovimg_start_read_part(IMAGE_PART* part);
ZOVIMG_API int libzovimg_stop_read_part(IMAGE_PART* part);
ZOVIMG_API INT64 libzovimg_read_sectors(IMAGE_PART* part, UINT64 sector, DWORD count, void* buffer);
// Units of the storage's partitions inflate ahead of their reads on `threads` threads of their own
// (1 to 4; 1: on the reading thread only). Reads, their order, checks and reports stay the same.
ZOVIMG_API int libzovimg_set_inflate_threads(_STORAGE_DATA_* s, int threads);

// The snapshot's disks as disk-model objects (kind image), built on first use and owned by the
// snapshot: partitions carry the image operations (private kind 1, private data the IMAGE_PART).
ZOVIMG_API _DISK_INFOMATION* libzovimg_get_model_disks(SNAP_DATA* snap);
ZOVIMG_API IMAGE_PART* libzovimg_model_part_image(BACKUP_PARTITION_INFO* part);
// The same look-ups on the disk-model objects: the snapshot of a partition of private kind 1 (null
// for any other), and the first partition of a model disk list with that record signature.
ZOVIMG_API SNAP_DATA* libzovimg_get_model_part_snap(BACKUP_PARTITION_INFO* part);
ZOVIMG_API BACKUP_PARTITION_INFO* libzovimg_get_model_part_from_signature(_DISK_INFOMATION* first,
                                                                          DWORD signature);

// Names and single volumes. Strings returned are released with libzovimg_free.
ZOVIMG_API void libzovimg_free(void* p);
ZOVIMG_API WCHAR* libzovimg_create_image_name(const WCHAR* folder, const WCHAR* base, INT vol);
ZOVIMG_API int libzovimg_parse_image_pathfilename(const WCHAR* path, WCHAR** file, WCHAR** folder,
                                                  WCHAR** base);
ZOVIMG_API int libzovimg_is_image_file(const WCHAR* name);
ZOVIMG_API int libzovimg_my_strnicmp(const WCHAR* a, const WCHAR* b, size_t n);
ZOVIMG_API int libzovimg_get_image_header(const WCHAR* path, void* header610);
ZOVIMG_API int ZovIsDiskVol(const WCHAR* path, DWORD* major, DWORD* minor);
ZOVIMG_API int libzovimg_get_imagefile_info(const WCHAR* path, UINT64* time, DWORD* signature,
                                            DWORD* inner_seq, DWORD* first_vol_copy, DWORD* vol,
                                            DWORD* first_vol, DWORD* total_vol, DWORD* major, DWORD* minor,
                                            DWORD* kind, DWORD* compression, WCHAR** folder, WCHAR** base,
                                            WCHAR** comment);
ZOVIMG_API int libzovimg_get_imagefile_range(_STORAGE_DATA_* s, DWORD* last, DWORD* first);
// The image partition a new snapshot of `live` continues: latest first (full snapshots only in
// mode 3), a base on the same disk before one on another, never one listed in `taken`.
ZOVIMG_API IMAGE_PART* zov_match_part_from_storage(void* disk, const LIVE_PART_KEY* live, _STORAGE_DATA_* s,
                                                   int mode, IMAGE_PART* const* taken, size_t taken_count);
ZOVIMG_API DWORD libzovimg_calc_struct_sum32(const void* rec, DWORD len);
ZOVIMG_API int libzovimg_check_struct_sum32(const void* rec, DWORD len, const void* sum_field);
ZOVIMG_API void libzovimg_dword_convert_systime(DWORD packed, BYTE* out8);
