// Read-path benchmark: reads a whole stored partition through the library and prints its
// throughput beside the raw inflate of the same units by the library's own inflater (libdeflate),
// and that inflater beside zlib's. Each figure is the median of pairs run in turn.
//   bench_image_read [megabytes of stored data, default 256]
#include "../common/bench_run.h"

#include "image_text.h"
#include "set_writer.h"
#include "unit_codec.h"
#include "zovimg/zovimg.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Sector content that compresses about as well as a used file system: some noise, some text,
// some zeros.
void Content(uint64_t sector, uint8_t* out) {
    std::mt19937 rng(uint32_t(sector * 2654435761u));
    int kind = int(sector % 4);
    for (int i = 0; i < 512; i += 4) {
        uint32_t r = rng();
        uint32_t v = kind == 0   ? r
                     : kind == 1 ? (0x20202020u | (r & 0x0F0F0F0Fu)) + 0x40404040u
                     : kind == 2 ? 0
                                 : r & 0xFF;
        zir::Put32(out + i, v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    char tmpl[] = "/tmp/bench_image_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const uint32_t sectors = uint32_t(mb * 2048);
    zovtest::SnapPlan plan;
    plan.time = zovtest::Packed(2025, 1, 1, 0, 0);
    plan.max_data_per_volume = 64ull << 20;
    zovtest::DiskPlan d;
    zovtest::PartPlan p;
    p.length = sectors + 4096;
    p.signature = 1;
    p.runs = {{0, sectors / 2}, {sectors / 2 + 4096, sectors - sectors / 2}};
    p.data = Content;
    d.parts.push_back(p);
    plan.disks.push_back(d);
    auto layout = zovtest::WriteSnapshot(dir, "b", plan);

    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    if (libzovimg_load_image2(s, zovimg::text::FromUtf8(dir + "/").c_str(), u"b", 0) != 0) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    IMAGE_PART* part = libzovimg_get_part_from_signature(s->snaps[0]->FirstDisk(), 1);
    std::vector<uint8_t> buf(2048 * 512);
    auto read_path = [&]() -> double {
        libzovimg_stop_read_part(part);  // a cold unit cache
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t at = 0; at < part->length; at += 2048) {
            uint32_t n = uint32_t(std::min<uint64_t>(2048, part->length - at));
            if (libzovimg_read_sectors(part, at, n, buf.data()) != n)
                return -1;
        }
        return Seconds(t0);
    };

    // The same frames, inflated straight from memory (the volumes read first, as the library reads
    // each frame before inflating it).
    std::vector<std::vector<uint8_t>> vols;
    for (auto& v : layout.vols) vols.push_back(zovtest::ReadFile(v.path));
    std::vector<uint8_t> out(zir::kUnitSize);
    auto each_frame = [&](const std::function<bool(const uint8_t*, uint32_t)>& inflate) -> double {
        auto t0 = std::chrono::steady_clock::now();
        for (auto& f : layout.frames)
            if (!inflate(vols[f.vol - layout.vols[0].vol].data() + f.offset + 4, uint32_t(f.length - 16)))
                return -1;
        return Seconds(t0);
    };
    zir::UnitDecompressor inflater = zir::NewUnitDecompressor();
    auto libdeflate_raw = [&] {
        return each_frame([&](const uint8_t* z, uint32_t n) {
            return zir::InflateUnit(inflater.get(), z, n, out.data()) == Z_OK;
        });
    };
    auto zlib_raw = [&] {
        return each_frame([&](const uint8_t* z, uint32_t n) {
            uLongf len = zir::kUnitSize;
            return uncompress(out.data(), &len, z, n) == Z_OK && len == zir::kUnitSize;
        });
    };
    bench::Pair a = bench::InTurn("read path / raw inflate", read_path, libdeflate_raw);
    bench::Pair b = bench::InTurn("libdeflate / zlib inflate", libdeflate_raw, zlib_raw);
    libzovimg_unload_image(s);

    const double bytes = double(part->length) * 512, stored = double(layout.frames.size()) * zir::kUnitSize;
    std::printf("partition %.0f MiB (%zu units in %zu volumes)\n", bytes / 1048576, layout.frames.size(),
                layout.vols.size());
    std::printf("library read path:     %8.1f MiB/s\n", bytes / 1048576 / a.ours);
    std::printf("libdeflate raw inflate: %8.1f MiB/s (same units)\n", stored / 1048576 / a.peer);
    std::printf("zlib raw inflate:      %8.1f MiB/s (same units)\n", stored / 1048576 / b.peer);
    std::printf("read path speed / raw inflate speed (time ratio): %.0f %%\n", 100.0 * a.peer / a.ours);
    std::printf("libdeflate / zlib inflate speed: %.2f x\n", b.peer / b.ours);
    std::filesystem::remove_all(dir);
    return 0;
}
