// The check that a stored partition's runs say where its data goes: the sectors a FAT or NTFS
// partition's run table covers must be those its own file system, read back through the image,
// marks as used. The units' checksums cover the data but not its place; a damaged run table would
// otherwise restore every byte to the wrong sector.
#include "runs.h"

#include "platform/win32/format.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zovbak {
namespace {

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;  // {first sector, end}, sorted, disjoint

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

void Add(Extents& e, uint64_t start, uint64_t count) {
    if (!count)
        return;
    if (!e.empty() && e.back().second >= start) {
        e.back().second = std::max(e.back().second, start + count);
        return;
    }
    e.emplace_back(start, start + count);
}

// Sorted input, touching and overlapping extents joined.
Extents Joined(Extents e) {
    std::sort(e.begin(), e.end());
    Extents out;
    for (const auto& x : e) Add(out, x.first, x.second - x.first);
    return out;
}

// The first sector of `a` that `b` does not cover, kNone when there is none.
uint64_t FirstOutside(const Extents& a, const Extents& b) {
    size_t j = 0;
    for (const auto& x : a) {
        uint64_t s = x.first;
        while (s < x.second) {
            while (j < b.size() && b[j].second <= s) ++j;
            if (j == b.size() || b[j].first > s)
                return s;
            s = b[j].second;
        }
    }
    return kNone;
}

bool Checked(uint32_t kind) {
    return kind == ZOV_FS_KIND_FAT16 || kind == ZOV_FS_KIND_FAT32 || kind == ZOV_FS_KIND_NTFS;
}

}  // namespace

bool StoredRunsMatchFileSystem(BACKUP_PARTITION_INFO* part, WString& why) {
    why.clear();
    IMAGE_PART* ip = libzovimg_model_part_image(part);
    // A partition read through the sibling product's driver stores its driver's map, not its own.
    if (!ip || !ip->data || part->head.protected_disk)
        return true;
    ZOV_FILE_SYSTEM* fs = part->file_system ? part->file_system : libzovdisk_file_system_of_head(&part->head);
    if (!fs || !fs->ops || !fs->ops->used_runs || !Checked(fs->kind))
        return true;
    // Copies first: reading the file system may restart the partition and rebuild its vectors.
    Extents merged, own;
    for (const auto& r : ip->data->merged) Add(merged, r.start, r.length);
    for (const auto& r : ip->data->runs)
        if (!(r.count & zir::kRemovalRun))
            own.emplace_back(r.start, uint64_t(r.start) + r.count);
    const bool chain_start = ip->data->chain_start == 1 || ip->data->chain.size() <= 1;
    merged = Joined(std::move(merged));
    own = Joined(std::move(own));

    ZOV_RUN_LIST list;
    if (fs->ops->used_runs(part, list) != 0) {
        why = platform::win32::Format(
            WStringView(u"partition at %I64u: its file system cannot be read from the image"),
            uint64_t(part->start));
        return false;
    }
    std::vector<Run> used;
    for (const ZOV_RUN& r : list)
        if (r.count)
            used.push_back({r.start, r.count, kRunRead});
    LeaveOutPagingFiles(part, fs, used);
    Extents expected;
    for (const Run& r : used) expected.emplace_back(r.start, r.start + r.count);
    expected = Joined(std::move(expected));

    // Every sector in use is stored somewhere in the chain; a self-contained partition stores nothing
    // else, one stored as changes stores only sectors in use.
    uint64_t bad = FirstOutside(expected, merged);
    if (bad == kNone)
        bad = FirstOutside(chain_start ? merged : own, expected);
    if (bad != kNone) {
        why = platform::win32::Format(
            WStringView(
                u"partition at %I64u: the stored runs do not match its file system's allocation map at "
                u"sector %I64u"),
            uint64_t(part->start), bad);
        return false;
    }
    return true;
}

}  // namespace zovbak
