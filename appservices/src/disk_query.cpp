// Disk and image queries over the disk model and the image library's storage.
#include "pub2_internal.h"
#include "zovpub2/disk_query.h"

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>

namespace {

// Answers questions about a caller's list of disks and loads backup images through the image
// library. The system disk searches rest on HasLoader, while selecting and counting go by the
// partitions' backup flag. ZovGetNextBakType and ZovLoadImage both take the library's storage and
// unload it before loading, so do not rely on an image loaded by one after calling the other.
std::atomic<ZOV_LOADER_TEST> g_loaderTest{nullptr};

// The boot menu installer's test, found by name so that this module builds without it.
BOOL HasLoader(LONG disk) {
    if (ZOV_LOADER_TEST t = g_loaderTest.load())
        return t(disk);
    using LongFn = BOOL (*)(long);
    // Looked up once and kept, even when nothing was found: a library loaded after the first call
    // is not noticed. The names cover a C export and the C++ manglings for a long and an int
    // parameter.
    static void* const found = [] {
        for (const char* name :
             {"ZovIsGrubMbrInstall", "_Z19ZovIsGrubMbrInstalll", "_Z19ZovIsGrubMbrInstalli"})
            if (void* p = ::dlsym(RTLD_DEFAULT, name))
                return p;
        return static_cast<void*>(nullptr);
    }();
    if (!found)
        return FALSE;
    return reinterpret_cast<LongFn>(found)(long(disk));
}

bool IsContainer(const BACKUP_PARTITION_INFO* p) {
    return (p->head.flags & ZOV_PART_FLAG_EXTENDED) != 0;
}

// Start and length must both match exactly; extended containers are passed over, as they only
// enclose other partitions.
BACKUP_PARTITION_INFO* FindActivePartByExtent(_DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* like) {
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p))
        if (zov_partition_is_active(p) && !IsContainer(p) && p->start == like->start &&
            p->length == like->length)
            return p;
    return nullptr;
}

}  // namespace

void ZovSetLoaderTestForTesting(ZOV_LOADER_TEST test) {
    g_loaderTest = test;
}

// The first disk in list order wins; -1 means that no disk has the loader, or that the list is
// empty.
LONG ZovFindSysDisk(_DISK_INFOMATION* list) {
    for (_DISK_INFOMATION* d = list; d; d = d->next)
        if (HasLoader(LONG(d->disk_number)))
            return LONG(d->disk_number);
    return -1;
}

BOOL ZovSelectPartByLetter(_DISK_INFOMATION* list, WCHAR letter) {
    const WCHAR want = platform::win32::ToLower(letter);
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        d->whole_disk = 0;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            if (!zov_partition_is_backup(p))
                continue;
            p->selected = 0;
            // A partition without a letter holds 0 and is ruled out first, so it cannot match even
            // when letter is 0. Case is ignored: 'c' finds C.
            if (p->head.drive_letter && platform::win32::ToLower(WCHAR(p->head.drive_letter)) == want) {
                p->selected = 1;
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL ZovGetNextBakType(const WCHAR* folder, const WCHAR* baseName, BACKUP_TYPE& type) {
    // Full is the answer unless the image already holds a snapshot of kind 1. It is set before
    // loading, so type is defined even when FALSE is returned.
    type = BACKUP_TYPE_FULL;
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    libzovimg_unload_image(s);
    if (libzovimg_load_image2(s, folder, baseName, 1) != 0)
        return FALSE;
    for (const auto& snap : s->snaps)
        if (snap && snap->kind == 1)
            type = BACKUP_TYPE_DIFFERENTIAL;
    return TRUE;
}

BACKUP_PARTITION_INFO* ZovGetSysPartForRestore(_DISK_INFOMATION* list, BACKUP_PARTITION_INFO* imagePart) {
    if (!imagePart)
        return nullptr;
    // With no disk behind the image partition the size is 0, and the same-size passes then accept
    // just disks of 0 sectors.
    const uint64_t size = imagePart->disk ? imagePart->disk->geometry.total_sectors : 0;
    auto pass = [&](bool sameSize, bool loader) -> BACKUP_PARTITION_INFO* {
        for (_DISK_INFOMATION* d = list; d; d = d->next) {
            if (sameSize && d->geometry.total_sectors != size)
                continue;
            if (loader && !HasLoader(LONG(d->disk_number)))
                continue;
            if (BACKUP_PARTITION_INFO* p = FindActivePartByExtent(d, imagePart))
                return p;
        }
        return nullptr;
    };
    // From strictest to loosest: same size with loader, same size without regard to the loader,
    // then another size with loader. A disk that has neither is not accepted, even if a
    // partition's extent matches.
    if (BACKUP_PARTITION_INFO* p = pass(true, true))
        return p;
    if (BACKUP_PARTITION_INFO* p = pass(true, false))
        return p;
    return pass(false, true);
}

DWORD ZovGetDiskCountInImage(_DISK_INFOMATION* list) {
    DWORD n = 0;
    for (_DISK_INFOMATION* d = list; d; d = d->next) ++n;
    return n;
}

// Counts just the partitions flagged for backup, so the result can be lower than the number on the
// disk.
DWORD ZovGetPartCountInDisk(_DISK_INFOMATION* disk) {
    DWORD n = 0;
    if (!disk)
        return 0;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p))
        n += zov_partition_is_backup(p) ? 1 : 0;
    return n;
}

// The result is the library's own storage, not a copy, so the caller must not free it and loses
// its contents at the next unload.
_STORAGE_DATA_* ZovLoadImage(const WCHAR* folder, const WCHAR* baseName) {
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    libzovimg_unload_image(s);
    if (libzovimg_load_image2(s, folder, baseName, 1) != 0) {
        P2TRACE(ZOV_TRACE_ERROR, 0, u"libzovimg_load_image2 failed");
        return nullptr;
    }
    if (s->snaps.empty()) {
        P2TRACE(ZOV_TRACE_ERROR, 0, u"snap_vector=0x%p, snap_count=%d",
                static_cast<const void*>(s->snaps.data()), int(s->snaps.size()));
        return nullptr;
    }
    // Stable, so snapshots with equal first_vol keep the order in which they were loaded.
    std::stable_sort(s->snaps.begin(), s->snaps.end(),
                     [](const auto& a, const auto& b) { return a->first_vol < b->first_vol; });
    libzovimg_close_all_image_file(s);
    return s;
}
