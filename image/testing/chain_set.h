// A set of several volumes: a full snapshot, incrementals and a differential on top of it, over two
// disks (one with an extended container and a logical partition), split inside run tables and
// between units. Each stored sector names the snapshot that wrote it.
#pragma once

#include "set_writer.h"

namespace zovtest {

// Builds a set of four snapshots on disk, each written before the next is planned, because a
// snapshot's first volume number is one past the last volume of the layout before it. Partitions
// that continue a chain name their parent by sequence, time and first volume: the second and third
// snapshots point to the full one, the fourth to the second. The returned ChainSet keeps times,
// first volumes and layouts in writing order.
struct ChainSet {
    uint32_t t1 = Packed(2024, 5, 1, 10, 0), t2 = Packed(2024, 5, 1, 10, 5), t3 = Packed(2024, 5, 1, 10, 10),
             t4 = Packed(2024, 5, 1, 10, 15);
    uint32_t first[4] = {};
    std::vector<SetLayout> layouts;
};

// With the default chain_start of 1 the partition stands alone. A caller passing 0 must also fill
// the parent fields, which stay zero here.
inline PartPlan Part(uint64_t start, uint64_t length, uint32_t sig,
                     std::vector<std::pair<uint32_t, uint32_t>> runs, uint32_t tag,
                     uint32_t chain_start = 1) {
    PartPlan p;
    p.start = start;
    p.length = length;
    p.signature = sig;
    p.runs = std::move(runs);
    p.data = Stamp(tag);
    p.chain_start = chain_start;
    return p;
}

inline ChainSet WriteChainSet(const std::string& folder, const std::string& base, uint64_t max_data = 6000) {
    ChainSet cs;
    // Lists a and b go to partitions 101 and 102, c and d to 201 and 202. Positions and signatures
    // stay the same between calls, so a partition can be matched across snapshots by its
    // signature.
    auto disks = [&](uint32_t tag, std::vector<std::pair<uint32_t, uint32_t>> a,
                     std::vector<std::pair<uint32_t, uint32_t>> b,
                     std::vector<std::pair<uint32_t, uint32_t>> c,
                     std::vector<std::pair<uint32_t, uint32_t>> d, uint32_t chain_start, uint32_t pseq,
                     uint32_t ptime, uint32_t pvol, bool with_e) {
        DiskPlan d0;
        d0.name = "disk zero";
        d0.disk_signature = 0x11111111;
        d0.parts.push_back(Part(2048, 20000, 101, a, tag, chain_start));
        d0.parts.push_back(Part(30000, 5000, 102, b, tag, chain_start));
        d0.parts.back().type = 0x07;
        // Partition 103 gets chain_start 1 whatever the caller passed, so it begins its own chain
        // even inside an incremental snapshot and the parent loop below skips it.
        if (with_e)
            d0.parts.push_back(Part(40000, 1000, 103, {{0, 1000}}, tag, 1));
        DiskPlan d1;
        d1.name = "disk one";
        d1.disk_signature = 0x22222222;
        d1.ext_start = 2048;
        d1.ext_length = 100000;
        // Sectors 4096 to 7095 lie inside the extended range 2048 to 102047; the next partition,
        // at 200000, lies outside it.
        d1.parts.push_back(Part(4096, 3000, 201, c, tag, chain_start));
        d1.parts.back().flags = zir::kPartLogical;
        d1.parts.back().type = 0x0B;
        d1.parts.push_back(Part(200000, 2000, 202, d, tag, chain_start));
        for (auto* dd : {&d0, &d1})
            for (auto& p : dd->parts)
                if (!p.chain_start) {
                    p.parent_seq = pseq;
                    p.parent_time = ptime;
                    p.parent_first_vol = pvol;
                }
        return std::vector<DiskPlan>{d0, d1};
    };
    std::vector<std::pair<uint32_t, uint32_t>> a1;
    // Runs start 120 sectors apart and are 40 to 70 long, so they never touch. The last covers
    // 17880 to 17929, and the 150 entries make a run table of 1200 bytes.
    for (uint32_t i = 0; i < 150; ++i) a1.push_back({i * 120, 40 + (i % 7) * 5});

    SnapPlan s1;
    s1.kind = zir::kSnapFull;
    s1.time = cs.t1;
    s1.first_vol = 1;
    s1.comment = u"full backup of both disks";
    s1.max_data_per_volume = max_data;
    s1.disks = disks(1, a1, {{0, 1000}, {4000, 1000}}, {{0, 600}}, {{100, 300}}, 1, 0, 0, 0, false);
    cs.layouts.push_back(WriteSnapshot(folder, base, s1));
    cs.first[0] = 1;

    SnapPlan s2 = s1;
    s2.kind = zir::kSnapIncremental;
    s2.time = cs.t2;
    s2.inner_seq = 1;
    s2.first_vol = cs.layouts.back().vols.back().vol + 1;
    s2.comment.clear();
    // The runs {19990, 10} and {1900, 100} end exactly at the last sector of their partitions.
    // Partition 102 has no runs, so it gets a record but no units.
    s2.disks =
        disks(2, {{100, 500}, {9000, 300}, {19990, 10}}, {}, {{0, 10}}, {{1900, 100}}, 0, 0, cs.t1, 1, true);
    cs.layouts.push_back(WriteSnapshot(folder, base, s2));
    cs.first[1] = s2.first_vol;

    SnapPlan s3 = s1;
    s3.kind = zir::kSnapDifferential;
    s3.time = cs.t3;
    s3.inner_seq = 2;
    s3.first_vol = cs.layouts.back().vols.back().vol + 1;
    // The parent is the full snapshot, not the incremental just written, so sectors tagged 2 are
    // not part of this chain.
    s3.disks = disks(3, {{50, 2000}}, {{4500, 10}}, {}, {}, 0, 0, cs.t1, 1, false);
    cs.layouts.push_back(WriteSnapshot(folder, base, s3));
    cs.first[2] = s3.first_vol;

    SnapPlan s4 = s1;
    s4.kind = zir::kSnapIncremental;
    s4.time = cs.t4;
    s4.inner_seq = 3;
    s4.first_vol = cs.layouts.back().vols.back().vol + 1;
    s4.comment.clear();
    // Continues from the second snapshot and bypasses the differential, so sectors tagged 3 do not
    // belong to this chain.
    s4.disks = disks(4, {{5000, 100}}, {}, {}, {{0, 50}}, 0, 1, cs.t2, cs.first[1], false);
    cs.layouts.push_back(WriteSnapshot(folder, base, s4));
    cs.first[3] = s4.first_vol;
    return cs;
}

}  // namespace zovtest
