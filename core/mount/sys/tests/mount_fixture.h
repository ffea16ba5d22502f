// Helpers of the mount tests: temporary folders, image sets of one partition (synthetic or from a
// file-system image file, full then incremental), and mount records.
#pragma once

#include "set_writer.h"
#include "zovmount/mount_info.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mounttest {

// Builds image sets in temporary folders and the records that ask the driver to mount them. A Snap
// returned by one of the writers is the link between the steps: it serves as the parent of the
// next WritePartSnap and as the input of Record. The sets live as long as their TempDir, whose
// destructor removes the folder with all its contents, so a mount should end before it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zovmount-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string Folder() const { return path + "/"; }
};

struct Snap {
    uint32_t time = 0, inner_seq = 0, first_vol = 0, last_vol = 0;
};

constexpr uint32_t kSignature = 0x2468ACE1;

// One partition of `sectors` sectors whose stored sectors are the runs, contents from data.
inline Snap WritePartSnap(const std::string& folder, const std::string& base, uint64_t sectors,
                          std::vector<std::pair<uint32_t, uint32_t>> runs, zovtest::SectorFn data,
                          uint32_t kind = zir::kSnapFull, const Snap* parent = nullptr,
                          uint32_t first_vol = 1, uint8_t type = 0x83) {
    zovtest::SnapPlan plan;
    plan.kind = kind;
    plan.inner_seq = parent ? parent->inner_seq + 1 : 0;
    // The sequence number goes into the time too, so a child is stamped differently from its
    // parent: 6 for the full snapshot, 7 for its first incremental.
    plan.time = zovtest::Packed(2025, 3, 4, 5, 6 + plan.inner_seq);
    plan.first_vol = first_vol;
    zovtest::DiskPlan disk;
    // The partition starts at sector 2048, which leaves another 2048 sectors behind its end.
    disk.total_sectors = sectors + 4096;
    zovtest::PartPlan part;
    part.start = 2048;
    part.length = sectors;
    part.type = type;
    part.signature = kSignature;
    part.runs = std::move(runs);
    part.data = std::move(data);
    // The child names its parent by sequence, time and first volume, so these must come from the
    // Snap returned for the parent. The caller also picks a first_vol behind the parent's last_vol
    // to keep its volumes apart.
    if (parent) {
        part.chain_start = 0;
        part.parent_seq = parent->inner_seq;
        part.parent_time = parent->time;
        part.parent_first_vol = parent->first_vol;
    }
    disk.parts.push_back(std::move(part));
    plan.disks.push_back(std::move(disk));
    zovtest::SetLayout lay = zovtest::WriteSnapshot(folder, base, plan);
    Snap s;
    s.time = plan.time;
    s.inner_seq = plan.inner_seq;
    s.first_vol = first_vol;
    s.last_vol = lay.vols.empty() ? first_vol : lay.vols.back().vol;
    return s;
}

// Runs of 8-sector chunks of `image` that differ from `base_image` (or are not all zero, without
// one): what a backup of the file system would store.
inline std::vector<std::pair<uint32_t, uint32_t>> ChangedRuns(const std::string& image,
                                                              const std::string& base_image) {
    std::vector<uint8_t> a = zovtest::ReadFile(image), b;
    // Without a base b stays empty, and that is what selects the comparison with zeros below.
    if (!base_image.empty())
        b = zovtest::ReadFile(base_image);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    const size_t chunk = 4096;
    std::vector<uint8_t> zero(chunk, 0);
    for (size_t off = 0; off < a.size(); off += chunk) {
        size_t n = std::min(chunk, a.size() - off);
        // Both images are compared at the same offsets, so a base has to be at least as long as
        // the image.
        bool changed = b.empty() ? std::memcmp(a.data() + off, zero.data(), n) != 0
                                 : std::memcmp(a.data() + off, b.data() + off, n) != 0;
        if (!changed)
            continue;
        uint32_t s = uint32_t(off / 512), c = uint32_t(n / 512);
        // A chunk that starts where the latest run ends extends it. Changes at bytes 8192 and
        // 12288 give {16, 8} first, then s = 24 = 16 + 8 turns it into {16, 16}.
        if (!runs.empty() && runs.back().first + runs.back().second == s)
            runs.back().second += c;
        else
            runs.push_back({s, c});
    }
    return runs;
}

inline zovtest::SectorFn FileSectors(const std::string& image) {
    // Copies of the returned function share the descriptor, and the last one to go closes it.
    auto fd = std::shared_ptr<int>(new int(open(image.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
        close(*p);
        delete p;
    });
    return [fd](uint64_t sector, uint8_t* out) {
        // pread keeps no file position, so sectors can be asked for in any order. A sector not
        // read whole, such as one past the end of the image, counts as zeros.
        if (pread(*fd, out, 512, off_t(sector * 512)) != 512)
            std::memset(out, 0, 512);
    };
}

// A full snapshot of one partition of `sectors` sectors, all stored with Stamp(tag), whose unit
// `bad_unit` has a damaged zlib stream.
inline Snap WriteDamagedSnap(const std::string& folder, const std::string& base, uint64_t sectors,
                             uint32_t tag, uint32_t bad_unit) {
    zovtest::SnapPlan plan;
    plan.time = zovtest::Packed(2025, 2, 3, 4, 5);
    zovtest::DiskPlan disk;
    disk.total_sectors = sectors + 4096;
    zovtest::PartPlan part;
    part.length = sectors;
    part.signature = kSignature;
    part.runs = {{0, uint32_t(sectors)}};
    part.data = zovtest::Stamp(tag);
    disk.parts.push_back(part);
    plan.disks.push_back(disk);
    zovtest::SetLayout lay = zovtest::WriteSnapshot(folder, base, plan);
    // The byte is changed after the set is written, in the middle of the unit's frame. It is
    // looked for in the first volume, so the set must fit in one, as last_vol = 1 below also
    // assumes.
    for (const auto& fr : lay.frames)
        if (fr.unit == bad_unit)
            zovtest::PatchByte(lay.vols[0].path, fr.offset + fr.length / 2, 0x5A);
    Snap s;
    s.time = plan.time;
    s.last_vol = 1;
    return s;
}

inline zovmount::_MOUNT_INFORMATION Record(const std::string& folder, const std::string& base, const Snap& s,
                                           uint32_t signature = kSignature, char16_t letter = u'Q') {
    zovmount::_MOUNT_INFORMATION mi;
    // Clears the text area as well, so that what follows the two names reads as zeros.
    std::memset(&mi, 0, sizeof mi);
    mi.drive_letter = letter;
    mi.inner_seq = s.inner_seq;
    mi.snap_time = uint64_t(zir::WidenTime(s.time));
    mi.signature = signature;
    // Not s.first_vol: an incremental snapshot needs its parents' volumes too, and the chain
    // begins in volume 1.
    mi.first_vol = 1;
    mi.last_vol = s.last_vol;
    std::u16string f = u"\\??\\", b;
    for (char c : folder) f += char16_t(c);
    for (char c : base) b += char16_t(c);
    // Lengths are in bytes, and the base follows the folder without a separator or a zero. For
    // "/tmp/a/" and "bk" the folder takes (4 + 7) * 2 = 22 bytes and the base 4 bytes from offset
    // 22. The folder therefore has to end in a slash.
    mi.folder_bytes = uint16_t(f.size() * 2);
    mi.base_bytes = uint16_t(b.size() * 2);
    std::memcpy(mi.data, f.data(), f.size() * 2);
    std::memcpy(reinterpret_cast<uint8_t*>(mi.data) + f.size() * 2, b.data(), b.size() * 2);
    return mi;
}

// Stops at the first zero or at the end of the array, and shows anything outside ASCII as '?'. The
// tests print it when a mount reports a result other than 0.
inline std::string TextOf(const zovmount::_MOUNT_INFORMATION& mi) {
    std::string t;
    for (size_t i = 0; i < std::size(mi.data) && mi.data[i]; ++i)
        t += char(mi.data[i] < 128 ? mi.data[i] : '?');
    return t;
}

}  // namespace mounttest
