// A partition of an incremental snapshot reads each sector from the newest snapshot of its chain that
// stores it: the two run tables merge through the core's run vectors. One table of cases: overlaps,
// removal runs, stray removal runs (which fail the merge), empty tables, and touching, one-sector and
// end-of-partition runs.
#include "second_build.h"
#include "set_writer.h"
#include "test_util.h"

#include "zov_reader_config.h"  // the second build's settings
#include "image_reader.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t R = zir::kRemovalRun;
constexpr uint64_t kLength = 400;

// What a sector reads as: the tag of the snapshot that wrote it, 0 for zeros.
struct Span {
    uint32_t first, count, tag;
};

struct Case {
    const char* name;
    Runs full, inc;
    bool merges;
    std::vector<Span> reads;  // sectors not named read as zeros
};

PartPlan Plan(const Runs& runs, uint32_t tag, uint32_t chain_start, uint32_t parent_time) {
    PartPlan p;
    p.start = 2048;
    p.length = kLength;
    p.signature = 77;
    p.runs = runs;
    p.data = Stamp(tag);
    p.chain_start = chain_start;
    p.parent_time = chain_start ? 0 : parent_time;
    p.parent_first_vol = chain_start ? 0 : 1;
    return p;
}

TEST(RunMerge, ChainReadsFollowTheMergedRuns) {
    const Case cases[] = {
        {"incremental overlaps the full", {{0, 100}}, {{50, 100}}, true, {{0, 50, 1}, {50, 100, 2}}},
        {"removal run inside",
         {{0, 100}},
         {{10, 5}, {40, 10 | R}},
         true,
         {{0, 10, 1}, {10, 5, 2}, {15, 25, 1}, {50, 50, 1}}},
        {"removal of everything", {{0, 100}, {200, 50}}, {{0, 100 | R}}, true, {{200, 50, 1}}},
        {"removal across two runs", {{0, 100}, {100, 20}}, {{90, 20 | R}}, true, {{0, 90, 1}, {110, 10, 1}}},
        {"stray removal outside", {{0, 100}}, {{200, 10 | R}}, false, {}},
        {"stray removal reaching out", {{0, 100}}, {{95, 10 | R}}, false, {}},
        {"stray removal over an empty base", {}, {{0, 1 | R}}, false, {}},
        {"empty incremental", {{0, 100}, {300, 100}}, {}, true, {{0, 100, 1}, {300, 100, 1}}},
        {"empty full", {}, {{10, 10}}, true, {{10, 10, 2}}},
        {"both empty", {}, {}, true, {}},
        // Touching runs are valid in a stored table; a read across them is one range.
        {"touching runs in the full, the last at the end",
         {{0, 90}, {90, 110}, {200, 200}},
         {},
         true,
         {{0, 400, 1}}},
        {"touching runs in the incremental",
         {{0, 400}},
         {{10, 20}, {30, 5}, {35, 1}},
         true,
         {{0, 10, 1}, {10, 26, 2}, {36, 364, 1}}},
        {"one-sector runs",
         {{0, 1}, {1, 1}, {3, 1}},
         {{1, 1}, {399, 1}},
         true,
         {{0, 1, 1}, {1, 1, 2}, {3, 1, 1}, {399, 1, 2}}},
        {"runs at the partition's end", {{300, 100}}, {{390, 10}}, true, {{300, 90, 1}, {390, 10, 2}}},
        {"removal touching a kept run",
         {{0, 100}},
         {{10, 5}, {15, 5 | R}},
         true,
         {{0, 10, 1}, {10, 5, 2}, {20, 80, 1}}},
        {"removal where touching base runs meet",
         {{0, 50}, {50, 50}},
         {{50, 10 | R}},
         true,
         {{0, 50, 1}, {60, 40, 1}}},
        {"removal of a one-sector run at the end", {{0, 10}, {399, 1}}, {{399, 1 | R}}, true, {{0, 10, 1}}},
        {"stray removal ending where the base begins", {{10, 50}}, {{5, 5 | R}}, false, {}},
        {"stray removal starting where the base ends", {{10, 50}}, {{60, 5 | R}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports::Install();
        TempDir dir;
        const uint32_t t1 = Packed(2024, 7, 1, 8, 0), t2 = Packed(2024, 7, 1, 8, 5);
        SnapPlan full;
        full.time = t1;
        full.first_vol = 1;
        full.disks.resize(1);
        full.disks[0].parts.push_back(Plan(c.full, 1, 1, 0));
        WriteSnapshot(dir.path, "mg", full);
        SnapPlan inc = full;
        inc.kind = zir::kSnapIncremental;
        inc.time = t2;
        inc.inner_seq = 1;
        inc.first_vol = 2;
        inc.disks[0].parts[0] = Plan(c.inc, 2, 0, t1);
        WriteSnapshot(dir.path, "mg", inc);

        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"mg", 0), 0) << Reports::All();
        IMAGE_PART* p = FindPart(SnapByFirstVol(s, 2), 77);
        ASSERT_NE(p, nullptr);
        int started = libzovimg_start_read_part(p);
        EXPECT_EQ(started == 0, c.merges) << Reports::All();
        if (started == 0) {
            std::vector<uint32_t> want(kLength, 0);
            for (const Span& sp : c.reads)
                for (uint32_t k = 0; k < sp.count; ++k) want[sp.first + k] = sp.tag;
            // The reader's second build (the mount's kind of settings) reads the same in one read.
            _STORAGE_DATA_* drv = zovimg::second::Storage();
            ASSERT_EQ(zovimg::second::load_image2(drv, W(dir.Folder()).c_str(), u"mg", 0), 0);
            IMAGE_PART* q = zovimg::second::get_part_from_signature(SnapByFirstVol(drv, 2)->FirstDisk(), 77);
            ASSERT_NE(q, nullptr);
            std::vector<uint8_t> other(kLength * 512);
            EXPECT_EQ(q->ops->read_sectors(q, 0, uint32_t(kLength), other.data()), int64_t(kLength));
            zovimg::second::unload_image(drv);
            // In one read, and in small reads that start and end at every kind of place.
            for (uint32_t chunk : {777u, 7u}) {
                SCOPED_TRACE(chunk);
                std::vector<uint8_t> img;
                ASSERT_TRUE(ReadWhole(p, img, chunk)) << Reports::All();
                EXPECT_TRUE(img == other);
                for (uint64_t sec = 0; sec < kLength; ++sec) {
                    uint32_t got = zir::Get32(img.data() + sec * 512);
                    ASSERT_EQ(got, want[sec]) << "sector " << sec;
                    if (got) {
                        ASSERT_EQ(zir::Get64(img.data() + sec * 512 + 4), sec) << "sector " << sec;
                    }
                }
            }
        } else {
            EXPECT_TRUE(Reports::Saw("build_snap_run_vector failed")) << Reports::All();
        }
        libzovimg_stop_read_part(p);
        libzovimg_unload_image(s);
    }
}

}  // namespace
