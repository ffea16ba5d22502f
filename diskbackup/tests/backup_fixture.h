// Shared by the engine's tests: a progress record without a window that keeps what the engine
// reported, a disk model over a disk image file, and the independent image reader.
#pragma once

#include "backup_job.h"
#include "faulty_partition.h"
#include "seams.h"
#include "sibling.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace bt {

using namespace zovdisk::testfix;

inline std::mutex g_dialogs_lock;
inline std::vector<std::u16string> g_dialogs;  // every box the engine asked for
inline std::vector<int> g_kinds;

inline DWORD CaptureDialog(THREAD_GUI_DATA*, INT kind, DWORD, const WCHAR*,
                           platform::win32::FormatArgs args) {
    std::lock_guard<std::mutex> lock(g_dialogs_lock);
    g_dialogs.push_back(platform::win32::FormatList(u"%s", args));
    g_kinds.push_back(kind);
    return ZOV_ANSWER_OK;
}

struct Gui {
    THREAD_GUI_DATA data{};
    WCHAR buffer[5120] = {};
    int flag = 0;
    Gui() {
        libzovpub_init_thread_gui_data(&data);
        data.ops->throw_dlg = CaptureDialog;
        libzovbak_set_thread_gui(&data, buffer, &flag);
        std::lock_guard<std::mutex> lock(g_dialogs_lock);
        g_dialogs.clear();
        g_kinds.clear();
    }
    ~Gui() { libzovpub_destory_thread_gui_data(&data); }
    size_t Errors() const {
        std::lock_guard<std::mutex> lock(g_dialogs_lock);
        size_t n = 0;
        for (int k : g_kinds) n += k == ZOV_DLG_ERROR;
        return n;
    }
    std::string Shown() const {
        std::lock_guard<std::mutex> lock(g_dialogs_lock);
        std::string s;
        for (auto& d : g_dialogs) s += platform::win32::ToUtf8(d) + "\n";
        return s;
    }
};

inline std::u16string W(const std::string& s) {
    return platform::win32::FromUtf8(s);
}

inline std::string SourceDir() {
    const char* s = std::getenv("ZOV_SOURCE_DIR");
    return s ? s : ZOV_SOURCE_FALLBACK;
}

struct StoredPart {
    uint32_t signature = 0, chain_start = 0;
    uint64_t start = 0, length = 0, runs_length = 0;
    uint32_t first_unit_vol = 0, last_unit_vol = 0;
    uint64_t stored_sectors = 0;  // sectors named by its run table
};
struct Snapshot {
    uint32_t first_vol = 0, total_vol = 0, kind = 0;
    std::vector<StoredPart> parts;
};

// The snapshots of a set as the independent reader lists them.
inline std::vector<Snapshot> ListSet(const std::string& folder, const std::string& base) {
    std::string script =
        "import sys,json; sys.path.insert(0, sys.argv[1]); import zir_reader as z\n"
        "s = z.ImageSet(sys.argv[2], sys.argv[3])\n"
        "for n in s.snapshots:\n"
        "  print('S', n['first_vol'], n['total_vol'], n['kind'])\n"
        "  for d in n['disks']:\n"
        "    for p in d['partitions']:\n"
        "      print('P', p['signature'], p['chain_start'], p['start'], p['length'], p['runs_length'],"
        " p['first_unit_vol'], p['last_unit_vol'], sum(c & 0x7FFFFFFF for _, c in s.runs_of(p)))\n";
    std::string out;
    int rc = Run({"python3", "-c", script, SourceDir() + "/tests/tools", folder, base}, &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<Snapshot> snaps;
    std::istringstream in(out);
    std::string tag;
    while (in >> tag) {
        if (tag == "S") {
            Snapshot s;
            in >> s.first_vol >> s.total_vol >> s.kind;
            snaps.push_back(s);
        } else if (tag == "P" && !snaps.empty()) {
            StoredPart p;
            in >> p.signature >> p.chain_start >> p.start >> p.length >> p.runs_length >> p.first_unit_vol >>
                p.last_unit_vol >> p.stored_sectors;
            snaps.back().parts.push_back(p);
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    return snaps;
}

inline bool ExtractPart(const std::string& folder, const std::string& base, uint32_t first_vol,
                        uint32_t signature, const std::string& out, std::string* log = nullptr) {
    return Run({"python3", SourceDir() + "/tests/tools/zir_reader.py", "extract", folder, base,
                std::to_string(first_vol), std::to_string(signature), out},
               log) == 0;
}

// The contents of a gzip file; empty when it cannot be read.
inline std::string Gunzip(const std::string& path) {
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(f);
    return out;
}

inline std::string ReadFile(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

inline void WriteFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Every partition of the model selected (the whole-disk flag).
inline _DISK_INFOMATION* OpenModel(const std::string& image, bool whole = true) {
    _DISK_INFOMATION* d = zov_open_disk_model(W(image).c_str(), 0);
    if (d)
        d->whole_disk = whole ? 1 : 0;
    return d;
}

// While it lives, no file of the process grows past `bytes` (a write beyond fails as on a full file
// system); the limit and the signal that goes with it are put back at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        was_ = ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, was_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_ {};
    void (*was_)(int) = nullptr;
};

// A backup of every partition of `image`; with faults, the disk's first partition reads through the
// fault-injecting table. ZovBackupThread's result.
inline int BackupImage(DISK_BACKUP_PARAM& p, const std::string& image,
                       const zovbak::testing::PartitionFaults* faults = nullptr) {
    _DISK_INFOMATION* d = OpenModel(image);
    EXPECT_NE(d, nullptr);
    int rc;
    {
        std::unique_ptr<zovbak::testing::FaultyPartition> faulty;
        if (faults)
            faulty = std::make_unique<zovbak::testing::FaultyPartition>(zov_disk_next_partition(d, nullptr),
                                                                        *faults);
        rc = ZovBackupThread(&p, d, nullptr);
    }
    zov_destroy_all_disks(d);
    return rc;
}

inline DISK_BACKUP_PARAM Param(const std::string& folder, const std::string& base,
                               INT kind = ZOV_BACKUP_FULL) {
    DISK_BACKUP_PARAM p;
    p.folder = W(folder);
    p.base_name = W(base);
    p.kind = kind;
    p.no_shadow_copy = 1;
    return p;
}

// Small pools, so that parallel tests stay light.
inline void SmallPools(int packages = 8, int compressors = 4) {
    zovbak::TestHooks().packages = packages;
    zovbak::TestHooks().compressors = compressors;
}

inline std::vector<std::string> Volumes(const std::string& folder) {
    std::vector<std::string> names;
    std::string out;
    Run({"ls", "-1", folder}, &out);
    std::istringstream in(out);
    std::string n;
    while (in >> n)
        if (n.size() > 4 && n.substr(n.size() - 4) == ".zir")
            names.push_back(n);
    return names;
}

}  // namespace bt
