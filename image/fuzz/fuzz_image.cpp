// libFuzzer target over the volume parsers and the read path. The input is a list of byte patches
// applied to a valid two-volume snapshot (so the fuzzer starts past the checksums); its first byte
// asks for the records' checksums to be resealed after patching, so counts and offsets can take any
// value and still reach the code that must bound them.
#include "set_writer.h"
#include "image_text.h"
#include "zovimg/zovimg.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs patched copies of one small valid image set through the library's exported loading, reading
// and query functions. The set is written to a temporary directory on the first input, and its
// volumes' bytes stay in memory for later ones. Each input changes a copy of those bytes,
// overwrites the files with it and loads them by folder and name. Successive inputs share the
// files and the library's storage, so a run rewrites every volume before loading and unloads the
// storage before it returns.
struct Seed {
    std::string dir;
    std::vector<std::vector<uint8_t>> vols;
    std::vector<std::string> paths;
    ~Seed() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Seed& TheSeed() {
    static Seed seed = [] {
        Seed s;
        char tmpl[] = "/tmp/fuzz_image_XXXXXX";
        s.dir = mkdtemp(tmpl);
        zovtest::SnapPlan plan;
        plan.time = zovtest::Packed(2025, 1, 1, 0, 0);
        plan.max_data_per_volume = 20000;
        plan.comment = u"fuzz";
        zovtest::DiskPlan d;
        d.ext_start = 100000;
        d.ext_length = 50000;
        zovtest::PartPlan p;
        p.length = 1024;
        p.signature = 1;
        p.runs = {{0, 100}, {300, 300}};
        p.data = zovtest::Stamp(1);
        d.parts.push_back(p);
        // The second partition reuses the first one's length, runs and data. Its 1024 sectors from
        // 100100 end at 101123, inside the ext range of 100000 to 149999.
        p.start = 100100;
        p.signature = 2;
        p.flags = zir::kPartLogical;
        d.parts.push_back(p);
        plan.disks.push_back(d);
        auto layout = zovtest::WriteSnapshot(s.dir, "f", plan);
        for (auto& v : layout.vols) {
            s.paths.push_back(v.path);
            s.vols.push_back(zovtest::ReadFile(v.path));
        }
        return s;
    }();
    return seed;
}

void Reseal(std::vector<uint8_t>& v) {
    // A volume cut shorter than header and tailer together has no separate place for both, so it
    // stays as it is.
    if (v.size() < zir::ZIR_IMAGE_HEADER::kSize + zir::ZIR_IMAGE_TAILER::kSize)
        return;
    zir::SealChecksum(v.data(), zir::ZIR_IMAGE_HEADER::kSize, zir::kHeaderSumOffset);
    zir::SealChecksum(v.data() + v.size() - zir::ZIR_IMAGE_TAILER::kSize, zir::ZIR_IMAGE_TAILER::kSize,
                      zir::kTailerSumOffset);
    auto h = zir::ZIR_IMAGE_HEADER::Parse(v.data());
    // The counts come from patched bytes and may be as large as 0xFFFFFFFF; the caps of 24 and 8
    // keep the work of one input small.
    for (uint32_t i = 0; i < h.num_disks && i < 24; ++i) {
        uint64_t o = h.disk_table_offset + uint64_t(i) * zir::ZIR_DISK_RECORD::kSize;
        // Testing the offset first keeps v.size() - o from wrapping below zero.
        if (o > v.size() || v.size() - o < zir::ZIR_DISK_RECORD::kSize)
            break;
        auto d = zir::ZIR_DISK_RECORD::Parse(v.data() + o);
        for (uint32_t k = 0; k < d.num_parts && k < 8; ++k) {
            uint64_t po = d.parts_offset + uint64_t(k) * zir::ZIR_PART_RECORD::kSize;
            if (po > v.size() || v.size() - po < zir::ZIR_PART_RECORD::kSize)
                break;
            zir::SealChecksum(v.data() + po, zir::ZIR_PART_RECORD::kSize, zir::kPartSumOffset);
        }
        zir::SealChecksum(v.data() + o, zir::ZIR_DISK_RECORD::kSize, zir::kDiskSumOffset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Seed& seed = TheSeed();
    std::vector<std::vector<uint8_t>> vols = seed.vols;
    uint64_t total = 0;
    for (auto& v : vols) total += v.size();
    const bool reseal = size > 0 && (data[0] & 1);
    const bool truncate = size > 0 && (data[0] & 2);
    // A patch is four bytes of position and one byte to XOR in, at most 64 of them. With 13 input
    // bytes, patches start at 1 and 6 and the last two bytes are ignored.
    for (size_t i = 1; i + 5 <= size && i < 1 + 5 * 64; i += 5) {
        // The position counts through the volumes as if joined: with volumes of 1000 and 600
        // bytes, 1200 lands on byte 200 of the second.
        uint64_t at = zir::Get32(data + i) % total;
        for (auto& v : vols) {
            if (at < v.size()) {
                v[at] ^= data[i + 4];
                break;
            }
            at -= v.size();
        }
    }
    // The last volume keeps data[1]/256 of its size: 128 keeps half, 0 leaves it empty. The cut
    // comes before resealing, so the tailer's checksum is written at the new end.
    if (truncate && size > 1)
        vols.back().resize(vols.back().size() * data[1] / 256);
    for (size_t k = 0; k < vols.size(); ++k) {
        if (reseal)
            Reseal(vols[k]);
        zovtest::WriteFile(seed.paths[k], vols[k]);
    }
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    std::u16string folder = zovimg::text::FromUtf8(seed.dir + "/");
    if (libzovimg_load_image2(s, folder.c_str(), u"f", 0) == 0) {
        std::vector<uint8_t> buf(64 * 512);
        for (auto& snap : s->snaps)
            for (IMAGE_DISK* d = snap->FirstDisk(); d; d = d->next)
                for (IMAGE_PART* p = libzovimg_next_partition(d, nullptr); p;
                     p = libzovimg_next_partition(d, p)) {
                    uint64_t n = p->length < 1024 ? p->length : 1024;
                    // Results are ignored, since a failed read is an accepted outcome for patched
                    // data. With n at 100 the calls ask for 64 and then 36 sectors.
                    for (uint64_t sct = 0; sct < n; sct += 64)
                        libzovimg_read_sectors(p, sct, uint32_t(n - sct < 64 ? n - sct : 64), buf.data());
                    libzovimg_stop_read_part(p);
                }
        DWORD last, first;
        libzovimg_get_imagefile_range(s, &last, &first);
    }
    libzovimg_unload_image(s);
    for (auto& p : seed.paths) {
        uint8_t h[610];
        libzovimg_get_image_header(zovimg::text::FromUtf8(p).c_str(), h);
        WCHAR* c = nullptr;
        UINT64 t;
        DWORD a[11];
        libzovimg_get_imagefile_info(zovimg::text::FromUtf8(p).c_str(), &t, a, a + 1, a + 2, a + 3, a + 4,
                                     a + 5, a + 6, a + 7, a + 8, a + 9, nullptr, nullptr, &c);
        libzovimg_free(c);
    }
    return 0;
}
