// Shared by the restore and validation tests: a real disk image with real file systems, a backup set
// of it made by the engine, and the loaded snapshots.
#pragma once

#include "backup_fixture.h"
#include "zovbak/restore.h"

#include "zovpub/heap.h"

#include <sys/stat.h>

namespace rt {

using namespace bt;

struct Source {
    std::string image;
    uint64_t sectors = 0;
    bool gpt = false;
    std::vector<Part> parts;
};

// FAT16, FAT32, NTFS and ext4 (a kind the engine copies sector by sector) on one disk.
inline Source FourFileSystems(const TempDir& dir, bool gpt, size_t file_bytes = 60000) {
    Source s;
    s.image = dir.File("source.img");
    s.gpt = gpt;
    s.parts.push_back(Part(2048, 65536, gpt ? "0700" : "6", false, Fs::Fat16));
    s.parts.push_back(Part(2048 + 65536, 131072, gpt ? "0700" : "c", false, Fs::Fat32));
    s.parts.push_back(Part(2048 + 196608, 98304, gpt ? "0700" : "7", false, Fs::Ntfs));
    s.parts.push_back(Part(2048 + 294912, 65536, gpt ? "8300" : "83", false, Fs::Ext4));
    for (size_t i = 0; i < s.parts.size(); ++i)
        s.parts[i].files = SampleFiles(5, file_bytes + 7000 * i, uint32_t(31 + i));
    s.sectors = 2048 + 360448 + 2048;
    return s;
}

inline bool Make(Source& s, std::string& error) {
    return MakeDisk(s.image, s.sectors, s.gpt, s.parts, error);
}

// A full backup of every partition of `image` into folder/base; the engine's error count.
inline int BackUp(const std::string& image, const std::string& folder, const std::string& base,
                  INT kind = ZOV_BACKUP_FULL, UINT64 limit = UINT64_MAX) {
    Run({"mkdir", "-p", folder});
    _DISK_INFOMATION* disk = OpenModel(image);
    if (!disk)
        return -1;
    DISK_BACKUP_PARAM p = Param(folder, base, kind);
    p.volume_limit = limit;
    int rc = ZovBackupThread(&p, disk, nullptr);
    zov_destroy_all_disks(disk);
    THREAD_GUI_DATA* g = zovbak::CurrentReportTarget().gui;
    return rc == 1 ? g->errorCount.load() : -1;
}

// Loads the set; the snapshots in volume order.
inline std::vector<SNAP_DATA*> Load(const std::string& folder, const std::string& base) {
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    libzovimg_unload_image(s);
    std::vector<SNAP_DATA*> snaps;
    if (libzovimg_load_image2(s, W(folder).c_str(), W(base).c_str(), 0) != 0)
        return snaps;
    for (auto& sn : s->snaps) snaps.push_back(sn.get());
    return snaps;
}

inline void Unload() {
    libzovimg_unload_image(libzovimg_get_storage_data());
}

inline std::string InfoText(THREAD_GUI_DATA& g) {
    std::string s;
    while (WCHAR* t = libzovpub_take_pending_info(&g)) {
        s += platform::win32::ToUtf8(t);
        libzovpub_xfree(t);
    }
    return s;
}

// Every file of every listed partition reads back from `image` with its bytes, and each file system's
// own checker accepts it. `where` gives each partition's start and length in `image`.
inline void ExpectFiles(const std::string& image, const std::vector<Part>& parts,
                        const std::vector<std::pair<uint64_t, uint64_t>>& where, const TempDir& dir) {
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i));
        std::string fsimg = dir.File("check" + std::to_string(i) + ".img");
        ASSERT_TRUE(Extract(image, where[i].first, where[i].second, fsimg));
        std::string out;
        EXPECT_TRUE(CheckFs(fsimg, parts[i].fs, &out)) << out;
        for (const File& f : parts[i].files) {
            std::string content;
            ASSERT_TRUE(ReadFsFile(fsimg, parts[i].fs, f.path, content)) << f.path;
            EXPECT_TRUE(content == f.content) << f.path;
        }
        ::unlink(fsimg.c_str());
    }
}

}  // namespace rt
