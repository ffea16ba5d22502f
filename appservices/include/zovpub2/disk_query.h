// Queries over the disk model's disk list and the image library's storage: the disk carrying the
// recovery console's boot loader, the live partition an image's system partition came from, counts,
// selection by drive letter, the kind of the next backup into an image, and loading an image with
// its snapshots in volume order.
#pragma once

#include "platform/win32/types.h"

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
namespace zovimg {
struct _STORAGE_DATA_;
}

// The kinds of backup (those of the image format).
enum BACKUP_TYPE : int { BACKUP_TYPE_FULL = 1, BACKUP_TYPE_INCREMENTAL = 2, BACKUP_TYPE_DIFFERENTIAL = 3 };

// Number of the first disk whose sector 0 carries the system's boot loader; -1 when none.
LONG ZovFindSysDisk(_DISK_INFOMATION* list);
// Selects the backup-capable partition with that drive letter (either case), clearing the other
// selections on the way; FALSE when no partition has it.
BOOL ZovSelectPartByLetter(_DISK_INFOMATION* list, WCHAR letter);
// Loads the image (first volumes) and tells the next kind: differential when it holds a full
// snapshot, else full. The image stays loaded.
BOOL ZovGetNextBakType(const WCHAR* folder, const WCHAR* baseName, BACKUP_TYPE& type);
// The live partition with the image partition's start and length, on a disk of the same size that
// carries the boot loader, else of the same size, else carrying the loader; null when none.
BACKUP_PARTITION_INFO* ZovGetSysPartForRestore(_DISK_INFOMATION* list, BACKUP_PARTITION_INFO* imagePart);
DWORD ZovGetDiskCountInImage(_DISK_INFOMATION* list);
DWORD ZovGetPartCountInDisk(_DISK_INFOMATION* disk);
// The image library's single storage with the snapshots sorted by first volume, or null. The
// caller must not free it; it stays valid until the next load or unload.
zovimg::_STORAGE_DATA_* ZovLoadImage(const WCHAR* folder, const WCHAR* baseName);

// The boot-loader test used above (the boot menu installer's ZovIsGrubMbrInstall when it is in the
// process); tests put their own in its place (null restores it).
using ZOV_LOADER_TEST = BOOL (*)(LONG disk);
void ZovSetLoaderTestForTesting(ZOV_LOADER_TEST test);
