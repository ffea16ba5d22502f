// Test-only set writer (see set_writer.h).
#include "set_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zovtest {

// Turns a snapshot plan into finished volume files and offers small helpers to name, read and
// damage them. WriteSnapshot compresses the stored sectors of each partition into frames, assigns
// run tables and frames to volumes, fills the records with the resulting positions and then writes
// every volume from header to tailer. The size of the fixed prefix is computed before the layout,
// since all recorded positions are absolute file offsets that depend on it. The returned layout
// tells a test where each piece landed.
std::string VolumePath(const std::string& folder, const std::string& base, uint32_t vol) {
    std::string f = folder;
    if (f.empty() || f.back() != '/')
        f += '/';
    return f + base + std::to_string(vol) + ".zir";
}

uint32_t Packed(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return zir::PackTime({year, month, day, hour, minute, 0});
}

// Each sector holds 32 groups of 16 bytes: the tag, the sector number and a word derived from the
// offset, for example 0xA5A5A5B5 in the group at 16. Data from another snapshot, another sector or
// a shifted offset therefore compares unequal.
SectorFn Stamp(uint32_t tag) {
    return [tag](uint64_t sector, uint8_t* out) {
        for (int i = 0; i < 512; i += 16) {
            zir::Put32(out + i, tag);
            zir::Put64(out + i + 4, sector);
            zir::Put32(out + i + 12, uint32_t(i) ^ 0xA5A5A5A5u);
        }
    };
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Because the mask is XORed in, applying the same call twice restores the byte. An offset at or
// past the end makes the read fail, and the stream then ignores the write, so the file does not
// grow.
void PatchByte(const std::string& path, uint64_t offset, uint8_t xor_mask) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(std::streamoff(offset));
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ xor_mask);
    // Reading moved the shared file position one byte on, so it must be set back or the next byte
    // would be overwritten.
    f.seekp(std::streamoff(offset));
    f.write(&c, 1);
}

namespace {

// The first five fields are filled while compressing, the rest while laying out. The plan pointer
// refers into the caller's SnapPlan, which must stay alive and unchanged until the records are
// built.
struct PartOut {
    const PartPlan* plan;
    int disk;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> run_table;
    uint64_t stored_bytes = 0;
    // Filled while laying out.
    uint32_t runs_vol = 0;
    uint64_t runs_offset = 0;
    // The index counts within the infos of volume first_unit_vol, not across the whole set.
    uint32_t first_unit_vol = 0, last_unit_vol = 0, unit_info_index = 0;
};

// Locations are absolute file offsets, one per frame. Each info describes the consecutive frames
// of one partition in this volume, so a partition spread over three volumes has an info in each.
struct Vol {
    std::vector<uint8_t> data;  // unit-data region, starting at data_begin
    std::vector<uint64_t> locations;
    std::vector<zir::ZIR_UNIT_INFO> infos;
};

// The format version decides the wrapping: no overhead means the bare zlib stream. Otherwise a
// 100-byte stream sits at offset 4, the end marker at 104 and the checksum of the uncompressed
// data at 108; an overhead of 16 adds one more word at 112.
std::vector<uint8_t> MakeFrame(const SnapPlan& plan, const uint8_t* raw, uint32_t raw_len) {
    uLongf zlen = compressBound(raw_len);
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw, raw_len, zir::CompressionLevel(plan.compression)) != Z_OK)
        throw std::runtime_error("compress2");
    // compress2 replaced the bound in zlen with the real length, so the unused tail is cut before
    // it can enter the frame.
    z.resize(zlen);
    const uint32_t overhead = zir::FrameOverhead(plan.major, plan.minor);
    if (overhead == 0)
        return z;
    std::vector<uint8_t> f(overhead + z.size());
    zir::Put32(f.data(), zir::kFrameStart);
    std::memcpy(f.data() + 4, z.data(), z.size());
    zir::Put32(f.data() + 4 + z.size(), zir::kFrameEnd);
    zir::Put32(f.data() + 8 + z.size(), uint32_t(crc32(0, raw, raw_len)));
    if (overhead == 16)
        zir::Put32(f.data() + 12 + z.size(),
                   plan.record_stream_crc ? uint32_t(crc32(0, z.data(), uInt(z.size()))) : 0);
    return f;
}

}  // namespace

SetLayout WriteSnapshot(const std::string& folder, const std::string& base, const SnapPlan& plan) {
    // 1. Frames and run tables of every partition.
    std::vector<PartOut> parts;
    // Partitions are numbered across all disks in this order. The same number selects the short
    // and long units and appears in the returned layout.
    for (size_t d = 0; d < plan.disks.size(); ++d) {
        for (const auto& p : plan.disks[d].parts) {
            PartOut po{&p, int(d), {}, {}, 0};
            uint64_t total = 0;
            for (size_t k = 0; k < p.runs.size(); ++k) {
                auto [s, c] = p.runs[k];
                // A stored run after a removal run would start 2^31 sectors into the stream (the
                // positions count the removal's top bit): not a set this writer can lay out.
                if ((c & zir::kRemovalRun) && k + 1 < p.runs.size() &&
                    !(p.runs[k + 1].second & zir::kRemovalRun))
                    throw std::invalid_argument("a stored run follows a removal run");
                uint8_t e[8];
                zir::ZIR_FLAT_RUN{s, c}.Serialize(e);
                po.run_table.insert(po.run_table.end(), e, e + 8);
                if (!(c & zir::kRemovalRun))  // a removal run (last in its table) stores nothing
                    total += c;
            }
            // The extra 4096 bytes back the oversized unit, whose surplus is always zeros.
            std::vector<uint8_t> unit(zir::kUnitSize + 4096);
            uint64_t pos = 0;
            size_t ri = 0;
            uint64_t within = 0;
            uint32_t u = 0;
            // Runs are packed back to back without regard to unit borders. With runs {100, 500}
            // and {9000, 300}, stream position 499 is sector 599 and position 500 is sector 9000.
            while (pos < total) {
                // Clearing first keeps data of the previous unit out of the unfilled tail of the
                // last one.
                std::fill(unit.begin(), unit.end(), 0);
                for (uint32_t k = 0; k < zir::kUnitSectors && pos < total; ++k, ++pos) {
                    uint64_t sector = p.runs[ri].first + within;
                    p.data(sector, unit.data() + size_t(k) * 512);
                    if (++within == p.runs[ri].second) {
                        ++ri;
                        within = 0;
                    }
                }
                // A partly filled last unit is still compressed at full size. The current
                // partition is not in parts yet, so parts.size() is its own index in the two tests
                // below.
                uint32_t raw_len = zir::kUnitSize;
                if (int(parts.size()) == plan.short_part && int(u) == plan.short_unit)
                    raw_len = zir::kUnitSize - 4096;
                if (int(parts.size()) == plan.long_part && int(u) == plan.long_unit)
                    raw_len = zir::kUnitSize + 4096;
                po.frames.push_back(MakeFrame(plan, unit.data(), raw_len));
                po.stored_bytes += po.frames.back().size();
                ++u;
            }
            parts.push_back(std::move(po));
        }
    }

    // 2. Fixed prefix: header, comment, per disk boot sectors and partition records, disk table.
    const uint64_t comment_bytes =
        plan.comment.empty() ? 0 : (std::min<size_t>(plan.comment.size(), 512) + 1) * 2;
    // Every volume repeats this prefix at the same size, so one data_begin serves them all. The
    // comment takes part with its terminator: three characters need 8 bytes, and anything beyond
    // 512 is dropped.
    uint64_t prefix = zir::ZIR_IMAGE_HEADER::kSize + comment_bytes;
    for (const auto& d : plan.disks)
        prefix += uint64_t(d.boot_count) * 512 + d.parts.size() * zir::ZIR_PART_RECORD::kSize;
    prefix += plan.disks.size() * zir::ZIR_DISK_RECORD::kSize;
    const uint64_t data_begin = prefix;

    // 3. Unit data laid out over volumes.
    std::vector<Vol> vols(1);
    SetLayout layout;
    // A volume may already exceed the limit, because an oversized frame is accepted into an empty
    // one. Returning 0 then keeps the unsigned subtraction from wrapping.
    auto room = [&]() -> uint64_t {
        uint64_t used = vols.back().data.size();
        return used >= plan.max_data_per_volume ? 0 : plan.max_data_per_volume - used;
    };
    auto cur_vol = [&]() { return plan.first_vol + uint32_t(vols.size() - 1); };
    // Splits a run table over as many volumes as needed, but only between its 8-byte entries: with
    // 100 bytes of room, 96 are used. The partition record keeps just the start of the first
    // share.
    auto put_runs = [&](PartOut& po, int pi) {
        size_t done = 0;
        bool first = true;
        // An empty table stores no bytes but still gets a volume and an offset for the record.
        if (po.run_table.empty()) {
            po.runs_vol = cur_vol();
            po.runs_offset = data_begin + vols.back().data.size();
            return;
        }
        while (done < po.run_table.size()) {
            uint64_t fit = std::min<uint64_t>(room() / 8 * 8, po.run_table.size() - done);
            if (fit == 0 && vols.back().data.empty())
                fit = 8;  // every volume holds something
            // Nothing fits, so a new volume is opened and the loop retries; done is unchanged and
            // no entry is lost or repeated.
            if (fit == 0) {
                vols.emplace_back();
                continue;
            }
            uint64_t at = data_begin + vols.back().data.size();
            if (first) {
                po.runs_vol = cur_vol();
                // A first share at the very start of the volume's data is recorded as offset 0,
                // while the layout entry below keeps its real position.
                po.runs_offset = at == data_begin ? 0 : at;
                first = false;
            }
            layout.run_tables.push_back({pi, cur_vol(), at, fit});
            vols.back().data.insert(vols.back().data.end(), po.run_table.begin() + long(done),
                                    po.run_table.begin() + long(done + fit));
            done += fit;
        }
    };
    // Frames are never split. One that does not fit moves whole to a new volume, and one larger
    // than the limit goes into an empty volume.
    auto put_units = [&](PartOut& po, int pi) {
        zir::ZIR_UNIT_INFO* info = nullptr;
        // Must run again after each new volume, since info has to point into the current one. The
        // location offset is relative to the volume's location table: after three earlier frames
        // it is 24.
        auto open_piece = [&]() {
            Vol& v = vols.back();
            v.infos.push_back(zir::ZIR_UNIT_INFO{});
            info = &v.infos.back();
            info->first_unit_offset = data_begin + v.data.size();
            info->loc_byte_offset = v.locations.size() * 8;
            info->data_end = data_begin + v.data.size();
        };
        po.first_unit_vol = cur_vol();
        po.unit_info_index = uint32_t(vols.back().infos.size());
        // Opened before the first frame, so a partition without units still owns one info, with
        // zero location bytes.
        open_piece();
        for (uint32_t u = 0; u < po.frames.size(); ++u) {
            const auto& fr = po.frames[u];
            if (room() < fr.size() && !vols.back().data.empty()) {
                vols.emplace_back();
                open_piece();
                // When the first frame already moves on, the info opened in the previous volume
                // covers nothing. It is removed, and the partition starts at index 0 of the new
                // volume.
                if (u == 0) {
                    po.first_unit_vol = cur_vol();
                    po.unit_info_index = 0;
                    vols[vols.size() - 2].infos.pop_back();
                }
            }
            Vol& v = vols.back();
            uint64_t at = data_begin + v.data.size();
            layout.frames.push_back({pi, u, cur_vol(), at, fr.size()});
            v.locations.push_back(at);
            v.data.insert(v.data.end(), fr.begin(), fr.end());
            info->loc_bytes += 8;
            info->data_end = data_begin + v.data.size();
        }
        po.last_unit_vol = cur_vol();
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        // Both calls append at the current end, so their order decides the placement: a partition
        // that starts a chain has its run table before its units, a continuing one after them.
        if (parts[i].plan->chain_start) {
            put_runs(parts[i], int(i));
            put_units(parts[i], int(i));
        } else {
            put_units(parts[i], int(i));
            put_runs(parts[i], int(i));
        }
    }

    // 4. Records, then each volume's bytes.
    std::vector<uint8_t> part_recs;
    // Partition records hold no position of their own, so these bytes are built once and reused in
    // both disk areas of every volume.
    std::vector<std::vector<uint8_t>> disk_part_bytes(plan.disks.size());
    {
        // Walks parts in the order they were built. As it is advanced before use, part_number
        // starts at 1 and continues across disks: after two partitions on the first disk, the
        // second disk begins with 3.
        size_t gi = 0;
        for (size_t d = 0; d < plan.disks.size(); ++d) {
            for (const auto& p : plan.disks[d].parts) {
                const PartOut& po = parts[gi++];
                zir::ZIR_PART_RECORD r{};
                std::memcpy(r.tag, zir::kPartTag, 8);
                r.start = p.start;
                r.length = p.length;
                r.type = p.type;
                r.fs_bytes[zir::kFsBytesKind] = p.fs_kind;
                r.flags = p.flags;
                r.part_number = uint32_t(gi);
                r.used_sectors = 0;
                for (auto [s, c] : p.runs) r.used_sectors += c;
                // Counts full units, so the zero padding of a partly filled last unit is included.
                r.raw_bytes = uint64_t(po.frames.size()) * zir::kUnitSize;
                r.stored_bytes = po.stored_bytes;
                r.runs_vol = po.runs_vol;
                r.runs_offset = po.runs_offset;
                r.runs_length = uint32_t(po.run_table.size());
                r.first_unit_vol = po.first_unit_vol;
                r.last_unit_vol = po.last_unit_vol;
                r.unit_info_index = po.unit_info_index;
                r.chain_start = p.chain_start;
                r.signature = p.signature;
                r.parent_seq = p.parent_seq;
                r.parent_time = p.parent_time;
                r.parent_first_vol = r.parent_first_vol2 = p.parent_first_vol;
                uint8_t raw[zir::ZIR_PART_RECORD::kSize];
                zir::SealPart(r, raw);
                disk_part_bytes[d].insert(disk_part_bytes[d].end(), raw, raw + sizeof raw);
            }
        }
    }
    const uint32_t nvol = uint32_t(vols.size());
    // Appends boot sectors and partition records disk by disk, then all disk records as one table.
    // The caller passes the file offset where the area will land, because the disk records store
    // absolute positions; the front area and its later copy therefore need separate calls.
    auto disk_area = [&](uint64_t at, std::vector<uint8_t>& out, uint64_t* table_offset, bool record_parts) {
        std::vector<zir::ZIR_DISK_RECORD> recs;
        for (size_t d = 0; d < plan.disks.size(); ++d) {
            const auto& ds = plan.disks[d];
            zir::ZIR_DISK_RECORD r{};
            std::memcpy(r.tag, zir::kDiskTag, 8);
            r.geo_heads = 255;
            r.geo_sectors_per_track = 63;
            r.geo_sectors_per_cylinder = 255 * 63;
            r.geo_total_sectors = ds.total_sectors;
            std::strncpy(r.name, ds.name.c_str(), 32);
            r.disk_kind = 0;
            r.whole_disk = ds.whole;
            r.ext_length = ds.ext_length;
            r.ext_start = ds.ext_start;
            // The end is inclusive: start 2048 and length 100000 give 102047. Without an extended
            // range it stays 0 instead of wrapping below zero.
            r.ext_end = ds.ext_length ? ds.ext_start + ds.ext_length - 1 : 0;
            r.boot_count = ds.boot_count;
            r.boot_offset = at + out.size();
            std::vector<uint8_t> boot(size_t(ds.boot_count) * 512, 0);
            // Given boot bytes are used only if their size matches boot_count exactly. Otherwise
            // the first sector gets the disk signature at byte 440 and the 55 AA mark, and
            // everything else stays zero.
            if (ds.boot.size() == boot.size() && !boot.empty()) {
                boot = ds.boot;
            } else if (!boot.empty()) {
                zir::Put32(boot.data() + 440, ds.disk_signature);
                boot[510] = 0x55;
                boot[511] = 0xAA;
            }
            out.insert(out.end(), boot.begin(), boot.end());
            r.num_parts = uint32_t(ds.parts.size());
            r.parts_offset = at + out.size();
            // Adds one entry per disk, the start of its block of partition records; further
            // partitions of that disk follow at record-size steps.
            if (record_parts)
                layout.part_record_offsets.push_back(uint64_t(r.parts_offset));
            out.insert(out.end(), disk_part_bytes[d].begin(), disk_part_bytes[d].end());
            r.boot_kind = 1;
            r.disk_signature = ds.disk_signature;
            recs.push_back(r);
        }
        *table_offset = at + out.size();
        // Sealed only after every disk has added its sectors and partition records, which keeps
        // the table contiguous.
        for (auto& r : recs) {
            uint8_t raw[zir::ZIR_DISK_RECORD::kSize];
            zir::SealDisk(r, raw);
            out.insert(out.end(), raw, raw + sizeof raw);
        }
    };
    // Writes each character low byte first and ends with a two-byte zero, which must add up to
    // exactly comment_bytes.
    auto comment_area = [&](std::vector<uint8_t>& out) {
        if (!comment_bytes)
            return;
        size_t n = std::min<size_t>(plan.comment.size(), 512);
        for (size_t i = 0; i < n; ++i) {
            out.push_back(uint8_t(plan.comment[i]));
            out.push_back(uint8_t(plan.comment[i] >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    };
    for (uint32_t i = 0; i < nvol; ++i) {
        const uint32_t vol = plan.first_vol + i;
        Vol& v = vols[i];
        // Leaves zeroed room for the header, which is sealed into place once the offsets it names
        // are known.
        std::vector<uint8_t> file(zir::ZIR_IMAGE_HEADER::kSize);
        comment_area(file);
        uint64_t table_offset = 0;
        std::vector<uint8_t> area;
        disk_area(file.size(), area, &table_offset, i == 0);
        file.insert(file.end(), area.begin(), area.end());
        // Frame positions were already fixed using data_begin, so a prefix of another size would
        // make all of them wrong.
        if (file.size() != data_begin)
            throw std::logic_error("prefix size");
        file.insert(file.end(), v.data.begin(), v.data.end());
        // Each offset from here on is the file size just before its table is appended, so taking
        // it must stay ahead of the matching insert.
        const uint64_t loc_offset = file.size();
        for (uint64_t o : v.locations) {
            uint8_t e[8];
            zir::Put64(e, o);
            file.insert(file.end(), e, e + 8);
        }
        const uint64_t info_offset = file.size();
        for (auto& inf : v.infos) {
            uint8_t e[zir::ZIR_UNIT_INFO::kSize];
            inf.Serialize(e);
            file.insert(file.end(), e, e + sizeof e);
        }
        uint64_t copy_table = 0;
        std::vector<uint8_t> area2;
        // Passes false so that the layout lists only the front partition records of the first
        // volume, not these copies.
        disk_area(file.size(), area2, &copy_table, false);
        file.insert(file.end(), area2.begin(), area2.end());
        const uint64_t comment_copy = comment_bytes ? file.size() : 0;
        comment_area(file);

        auto h = zir::NewHeader();
        h.major = plan.major;
        h.minor = plan.minor;
        h.signature = plan.signature;
        h.snap_time = plan.time;
        h.compression = plan.compression;
        h.comment_offset = comment_bytes ? zir::ZIR_IMAGE_HEADER::kSize : 0;
        h.comment_length = uint32_t(comment_bytes);
        // The volume count appears in the header of the first volume and the tailer of the last,
        // and is 0 elsewhere. With three volumes, only the first header and the third tailer say
        // 3.
        h.total_vol = i == 0 ? nvol : 0;
        h.num_disks = uint32_t(plan.disks.size());
        h.disk_table_offset = table_offset;
        h.vol = vol;
        h.kind = plan.kind;
        h.first_vol = h.first_vol_copy = plan.first_vol;
        h.inner_seq = plan.inner_seq;
        zir::UnpackTime(plan.time, h.date_time);
        zir::SealHeader(h, file.data());

        auto t = zir::NewTailer();
        t.major = plan.major;
        t.minor = plan.minor;
        t.unit_info_count = uint32_t(v.infos.size());
        t.unit_info_offset = info_offset;
        t.total_vol = i + 1 == nvol ? nvol : 0;
        t.num_disks = uint32_t(plan.disks.size());
        t.disk_table_offset = copy_table;
        t.comment_offset = comment_copy;
        t.comment_length = uint32_t(comment_bytes);
        t.last_vol = i + 1 == nvol ? 1 : 0;
        t.data_begin = data_begin;
        t.loc_offset = loc_offset;
        uint8_t traw[zir::ZIR_IMAGE_TAILER::kSize];
        zir::SealTailer(t, traw);
        // The tailer has to be the last thing appended, as it is located by counting back from the
        // end of the file.
        file.insert(file.end(), traw, traw + sizeof traw);

        VolumeLayout vl;
        vl.path = VolumePath(folder, base, vol);
        vl.vol = vol;
        vl.data_begin = data_begin;
        vl.loc_offset = loc_offset;
        vl.unit_info_offset = info_offset;
        vl.file_size = file.size();
        vl.disk_table_offset = table_offset;
        WriteFile(vl.path, file);
        layout.vols.push_back(vl);
    }
    return layout;
}

}  // namespace zovtest
