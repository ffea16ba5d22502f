// Partition read path: the snapshot chain of a partition, its run tables and unit locations, the
// unit cache and decompression, and sector and byte reads.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "image_text.h"
#include "unit_codec.h"

#include "zovpub/runs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ZOV_READER_NS {

namespace {

// Goes into every failure report and in front of the question asked in load_cache_unit, together
// with the line number.
constexpr char kSource[] = "..\\driver_code\\image.cpp";
#define ZOV_FAIL(...) ReportError(kSource, __LINE__, __func__, __VA_ARGS__)
// A helper's report under the name of the step it belongs to.
#define ZOV_FAIL_IN(step, ...) ReportError(kSource, __LINE__, step, __VA_ARGS__)

// Counts failed inflates, not rereads: the first ten failures each read the frame again, the
// eleventh makes attempts 11 and leads to the question.
constexpr int kInflateAttempts = 11;
constexpr int kAnswerRetry = 16, kAnswerIgnore = 32;  // Abort (64), OK or no answer fail the unit
// 112 is 16 + 32 + 64, the Retry, Ignore and Abort answers together.
constexpr int kDialogError = 3, kOptionsAbortRetryIgnore = 112;

std::string U8(std::u16string_view s) {
    return text::ToUtf8(s);
}

// Gives null when any link from the partition to its set is absent, so the entry points can refuse
// such a part with one test.
_STORAGE_DATA_* StorageOf(IMAGE_PART* part) {
    if (!part || !part->data || !part->data->snap)
        return nullptr;
    return part->data->snap->storage;
}

// Needs a volume opened successfully before, as cur_file is used as an index unchecked. The result
// describes the volume open at that moment; fetch it again after opening another.
const IMAGE_FILE_DATA& CurrentFile(_STORAGE_DATA_* s) {
    return s->files[size_t(s->cur_file)];
}

// ---- chain and runs ----

int make_snap_part_vectors(_STORAGE_DATA_* s, IMAGE_PART* part) {
    // The chain starts with the partition itself at index 0 and goes on to ever older snapshots,
    // ending at the member marked chain_start. Merged runs and unit keys name a member by this
    // index, so the order must not change while the partition is being read.
    PART_DATA* d = part->data.get();
    d->chain.clear();
    d->chain.push_back(part);
    // Parents are searched by signature, so a partition without one could not be followed into an
    // older snapshot.
    if (d->signature == 0) {
        ZOV_FAIL("signature == 0");
        return -1;
    }
    // A full snapshot depends on no other, so its chain is the partition alone.
    if (d->snap->kind == zir::kSnapFull)
        return 0;
    IMAGE_PART* cur = part;
    while (!cur->data->chain_start) {
        // Each step goes to a strictly earlier snapshot of the set, so a chain is never longer than
        // the set; a longer one means the parent links loop.
        if (d->chain.size() > s->snaps.size()) {
            ZOV_FAIL("parent chain of partition %u loops", d->signature);
            return -1;
        }
        const PART_DATA* cd = cur->data.get();
        // The first snapshot that matches in time and sequence is taken whatever its first volume
        // is. A later match replaces it only if its first volume is the recorded one, so a set
        // whose volume number does not agree still finds its parent.
        SNAP_DATA* parent = nullptr;
        // Prefer the parent whose first volume the record names: two snapshots may share a minute.
        for (auto& sn : s->snaps)
            if (sn->time == cd->parent_time && sn->inner_seq == cd->parent_seq &&
                (!parent || sn->first_vol == cur->rec.parent_first_vol))
                parent = sn.get();
        if (!parent) {
            // Every volume of the base is gone: name its first volume, as a missing volume is named.
            d->missing_parent_vol = cur->rec.parent_first_vol2;
            ZOV_FAIL("!plast_snap: the base snapshot of this partition, from %s, is missing",
                     U8(create_image_name(s->folder, s->base, int32_t(d->missing_parent_vol))).c_str());
            return -1;
        }
        IMAGE_PART* next = get_part_from_signature(parent->FirstDisk(), cd->signature);
        // The snapshot may be there and yet hold no partition with this signature. That fails like
        // a missing base and leaves the same volume number in missing_parent_vol.
        if (!next) {
            d->missing_parent_vol = cur->rec.parent_first_vol2;
            ZOV_FAIL("!temp");
            return -1;
        }
        // Finds a loop as soon as it closes; a member listed twice would also be laid over the
        // older runs twice.
        if (std::find(d->chain.begin(), d->chain.end(), next) != d->chain.end()) {
            ZOV_FAIL("parent chain of partition %u loops", d->signature);
            return -1;
        }
        d->chain.push_back(next);
        cur = next;
    }
    return 0;
}

// Reads the partition's run table, which may continue over several volumes, and computes for each
// run where its data begins in the stored stream. Both vectors are emptied first and filled only
// from a complete table, so after a failure they are empty.
int read_part_runs(_STORAGE_DATA_* s, IMAGE_PART* part) {
    PART_DATA* d = part->data.get();
    d->runs.clear();
    d->data_starts.clear();
    d->run_hint = 0;
    const auto& r = part->rec;
    // An empty table is valid: this snapshot stores nothing for the partition, and
    // zov_start_read_snap then reads no unit locations either.
    if (r.runs_length == 0)
        return 0;
    // Entries are 8 bytes, and runs that are non-empty and disjoint cannot outnumber the sectors:
    // a partition of 1000 sectors allows at most 8000 bytes of table.
    if (r.runs_length % zir::ZIR_FLAT_RUN::kSize != 0 || r.runs_length / 8 > part->length) {
        ZOV_FAIL("read part runs: invalid run data");
        return -1;
    }
    // The table grows with what the volumes really hold, never with what the record claims.
    std::vector<uint8_t> bytes;
    const uint64_t want = r.runs_length;
    uint64_t done = 0;
    int64_t vol = r.runs_vol;
    uint64_t offset = r.runs_offset;
    // Only the first volume is entered at the recorded offset; setting it to 0 makes each later
    // one start at its data_begin. A volume may add no bytes at all, so the hop limit, not
    // progress in done, is what guarantees an end.
    for (int hops = 0; done < want; ++hops, ++vol, offset = 0) {
        if (hops > int(zir::kMaxVolumes) || vol > INT32_MAX || image_open_image_file(s, int32_t(vol)) != 0) {
            ZOV_FAIL("read part runs: image_open_image_file failed!!");
            return -1;
        }
        const IMAGE_FILE_DATA& f = CurrentFile(s);
        uint64_t at = offset ? offset : f.data_begin;
        // The table lies in the data area, which ends where the location entries start. Past that
        // point the subtraction below would wrap to a huge length.
        if (at < f.data_begin || at > f.loc_offset) {
            ZOV_FAIL("read part runs: zov_file_llseek failed failed: %d", int(vol));
            return -1;
        }
        // With 40 bytes wanted and 16 left in this volume, 16 are taken here and 24 from the next.
        uint64_t take = std::min<uint64_t>(want - done, f.loc_offset - at);
        // An entry is never split between two volumes, so each share has to be whole entries.
        if (take % zir::ZIR_FLAT_RUN::kSize != 0) {
            ZOV_FAIL("read part runs: invalid run data");
            return -1;
        }
        bytes.resize(done + take);
        if (take && cfg::ReadAt(s->cur_handle, at, bytes.data() + done, take) != int64_t(take)) {
            ZOV_FAIL("read image failed (nread != size), %s!", U8(f.name).c_str());
            return -1;
        }
        done += take;
    }
    const size_t n = bytes.size() / 8;
    d->runs.resize(n);
    d->data_starts.resize(n);
    uint64_t pos = 0, prev_end = 0;
    for (size_t i = 0; i < n; ++i) {
        auto run = zir::ZIR_FLAT_RUN::Parse(bytes.data() + i * 8);
        // The count word also carries the removal flag, which is masked off to get the real
        // length.
        uint64_t len = run.count & ~zir::kRemovalRun;
        // Runs must be sorted, disjoint, non-empty and inside the partition.
        if (len == 0 || run.start < prev_end || run.start + len > part->length) {
            ZOV_FAIL("read part runs: run %zu out of order or outside the partition (start=%u count=%u)", i,
                     run.start, run.count);
            d->runs.clear();
            d->data_starts.clear();
            return -1;
        }
        // The next run may start exactly here: touching runs are accepted, overlapping ones are
        // not.
        prev_end = run.start + len;
        d->runs[i] = run;
        // For stored runs of 8 sectors at 0 and 16 sectors at 100 the starts are 0 and 8, so
        // sector 105 is found at position 8 + 5 = 13 of the stream.
        d->data_starts[i] = pos;
        pos += run.count;  // the stored stream counts every run's full count word
    }
    return 0;
}

// Loads the unit locations of one more volume and appends them as a piece. Volumes are taken
// strictly in order, so the number of pieces tells which is next: with first_unit_vol 4 and two
// pieces loaded it is volume 6. A failure appends nothing, and a later call tries the same volume
// again.
int read_one_image_location(_STORAGE_DATA_* s, IMAGE_PART* part) {
    PART_DATA* d = part->data.get();
    const auto& r = part->rec;
    if (r.last_unit_vol < r.first_unit_vol) {
        ZOV_FAIL("start_vol > end_vol");
        return -1;
    }
    uint64_t vol = uint64_t(r.first_unit_vol) + d->pieces.size();
    if (vol > r.last_unit_vol || vol > uint64_t(INT32_MAX)) {
        ZOV_FAIL("which_image > end_vol");
        return -1;
    }
    if (image_open_image_file(s, int32_t(vol)) != 0) {
        ZOV_FAIL("read_one_image_location failed");
        return -1;
    }
    const IMAGE_FILE_DATA& f = CurrentFile(s);
    // In its first volume the partition's entry can stand behind others, so the record gives its
    // index. In the volumes that follow it is entry 0.
    const uint32_t index = d->pieces.empty() ? r.unit_info_index : 0;
    if (index >= f.unit_info_count) {
        ZOV_FAIL("unit information entry %u of %u in volume %u", index, f.unit_info_count, unsigned(vol));
        return -1;
    }
    uint8_t raw[zir::ZIR_UNIT_INFO::kSize];
    if (cfg::ReadAt(s->cur_handle, f.unit_info_offset + uint64_t(index) * sizeof raw, raw, sizeof raw) !=
        int64_t(sizeof raw)) {
        ZOV_FAIL("read unit info failed, %s", U8(f.name).c_str());
        return -1;
    }
    auto info = zir::ZIR_UNIT_INFO::Parse(raw);
    const uint64_t tail = f.file_size - zir::ZIR_IMAGE_TAILER::kSize;
    // The entries must lie between loc_offset and the tailer. The offset is checked first and the
    // length then against what remains, so huge values cannot wrap a sum and slip through.
    if (info.loc_bytes % 8 != 0 || info.loc_byte_offset > tail - f.loc_offset ||
        info.loc_bytes > tail - f.loc_offset - info.loc_byte_offset || info.data_end > f.loc_offset ||
        info.data_end < f.data_begin) {
        ZOV_FAIL("location entries out of the volume, %s", U8(f.name).c_str());
        return -1;
    }
    LOC_PIECE piece;
    piece.offsets.resize(info.loc_bytes / 8);
    if (info.loc_bytes) {
        std::vector<uint8_t> lb(info.loc_bytes);
        if (cfg::ReadAt(s->cur_handle, f.loc_offset + info.loc_byte_offset, lb.data(), lb.size()) !=
            int64_t(lb.size())) {
            ZOV_FAIL("read location failed, %s", U8(f.name).c_str());
            return -1;
        }
        // Each offset may not be below the one before and must be under data_end. Two equal
        // offsets pass here; the empty frame between them is refused by load_cache_unit when that
        // unit is read.
        uint64_t prev = f.data_begin;
        for (size_t i = 0; i < piece.offsets.size(); ++i) {
            uint64_t o = zir::Get64(lb.data() + i * 8);
            if (o < prev || o >= info.data_end) {
                ZOV_FAIL("location entry %zu out of order, %s", i, U8(f.name).c_str());
                return -1;
            }
            piece.offsets[i] = prev = o;
        }
    }
    piece.begin = piece.offsets.empty() ? info.data_end : piece.offsets.front();
    piece.end = info.data_end;
    // Units are numbered through all volumes: after a first piece of 100 units the next one starts
    // at unit 100. A piece without units leaves the count as it is.
    piece.first_unit = d->pieces.empty() ? 0 : d->pieces.back().first_unit + d->pieces.back().unit_count;
    piece.unit_count = uint32_t(piece.offsets.size());
    piece.vol = uint32_t(vol);
    d->pieces.push_back(std::move(piece));
    return 0;
}

// Searches the pieces loaded so far and loads further volumes until one covers the unit, so
// volumes are opened only as reading gets to them. The result points into d->pieces and may dangle
// once another piece is appended; use it before the next search.
const LOC_PIECE* find_unit_loc(_STORAGE_DATA_* s, IMAGE_PART* part, uint64_t unit) {
    PART_DATA* d = part->data.get();
    for (;;) {
        for (const auto& p : d->pieces)
            if (unit >= p.first_unit && unit < uint64_t(p.first_unit) + p.unit_count)
                return &p;
        // True when the last volume is already loaded: for volumes 4 to 6 and three pieces, 4 + 3
        // = 7 is past 6, and the unit lies beyond everything stored.
        if (uint64_t(part->rec.first_unit_vol) + d->pieces.size() > part->rec.last_unit_vol) {
            ZOV_FAIL("unit %llu is not stored", (unsigned long long)unit);
            return nullptr;
        }
        if (read_one_image_location(s, part) != 0) {
            ZOV_FAIL("read_one_image_location failed");
            return nullptr;
        }
    }
}

// Reads the run table and the locations of the first volume, so a missing or damaged first volume
// fails at the start and not in the middle of a read. The other volumes wait for find_unit_loc.
int zov_start_read_snap(_STORAGE_DATA_* s, IMAGE_PART* part) {
    part->data->pieces.clear();
    if (read_part_runs(s, part) != 0)
        return -1;
    if (!part->data->runs.empty() && read_one_image_location(s, part) != 0)
        return -1;
    return 0;
}

// Every partition of the chain started, newest first; then, from the oldest to the newest, each one's
// run table as image runs carrying its chain index, laid over the runs so far with the core's
// overlap: where two snapshots store a sector the newer one wins, a removal run drops the older
// sectors it covers, and a removal run over sectors no older snapshot stores fails the merge.
int build_snap_run_vector(_STORAGE_DATA_* s, IMAGE_PART* part) {
    PART_DATA* d = part->data.get();
    for (IMAGE_PART* p : d->chain) {
        if (zov_start_read_snap(s, p) != 0) {
            ZOV_FAIL("zov_start_read_snap(temp) < 0");
            return -1;
        }
    }
    static_assert(sizeof(FLAT_RUN) == zir::ZIR_FLAT_RUN::kSize);
    IMAGE_RUN_VECTOR* merged = nullptr;
    for (size_t i = d->chain.size(); i-- > 0;) {
        // The run table read from the volume is the stored form itself.
        std::vector<FLAT_RUN> table(d->chain[i]->data->runs.size());
        for (size_t k = 0; k < table.size(); ++k)
            table[k] = {d->chain[i]->data->runs[k].start, d->chain[i]->data->runs[k].count};
        // The vector only points at the table's memory, so the table has to live until the
        // conversion below is done.
        FLAT_RUN_VECTOR flat{table.data(), uint32_t(table.size()), uint32_t(table.size())};
        IMAGE_RUN_VECTOR* layer = libzovpub_run_flat_to_image(&flat, int32_t(i));
        // The oldest layer meets a null merged vector. If it stores sectors 0 to 99 and a newer
        // one stores 40 to 49, the result is 0 to 39 old, 40 to 49 new and 50 to 99 old.
        IMAGE_RUN_VECTOR* next = layer ? libzovpub_overlap_vector(merged, layer) : nullptr;
        // The overlap is a vector of its own, so both inputs are released on success and on
        // failure, and merged stays the only one to free.
        libzovpub_release_image_run_vector(layer);
        libzovpub_release_image_run_vector(merged);
        merged = next;
        if (!merged) {
            ZOV_FAIL("build snap run vector: a removal run of snapshot %zu lies outside the older runs", i);
            return -1;
        }
    }
    d->merged.clear();
    // Removal runs have done their work by now and are left out together with empty ones. Sectors
    // that no remaining run covers are read as zeros by image_part_read_sectors.
    for (uint32_t k = 0; merged && k < merged->count; ++k) {
        const IMAGE_RUN* r = merged->items[k];
        if (r->type != IMAGE_RUN_MINUS && r->length)
            d->merged.push_back({r->start, r->length, r->snapshot});
    }
    libzovpub_release_image_run_vector(merged);
    return 0;
}

// Forgets all units but keeps the buffers allocated. Unit -1 marks a slot as free. The inflating
// threads are cleared too, as they may hold units of the partition read before.
void EmptyCache(_STORAGE_DATA_* s) {
    for (auto& slot : s->cache) {
        slot.unit = -1;
        slot.chain = -1;
        slot.owner = 0;
        slot.stamp = 0;
    }
    if (s->inflater)
        s->inflater->Clear();
}

// ---- units ----

// Inflates one unit with the calling thread's decompressor; anything but exactly one whole unit is
// a data error.
int my_uncompress(_STORAGE_DATA_* s, const uint8_t* in, uint32_t in_len, uint8_t* out) {
    libdeflate_decompressor* d = zir::ThreadDecompressor();
    if (!d) {
        ZOV_FAIL("inflateInit failed!!!");
        return Z_MEM_ERROR;
    }
    // Counts every inflate tried here, repeats after a reread included; units taken ready from the
    // inflating threads are not in it.
    ++s->stats.inflates;
    return zir::InflateUnit(d, in, in_len, out);
}

// Reads a frame into the frame buffer and checks what can be checked before inflating.
int ReadFrame(_STORAGE_DATA_* s, const IMAGE_FILE_DATA& f, uint64_t at, uint32_t len, uint32_t overhead) {
    if (cfg::ReadAt(s->cur_handle, at, s->frame_buf.data(), len) != int64_t(len)) {
        ZOV_FAIL_IN("load_cache_unit", "nlen != compress_unit_len, %s\n", U8(f.name).c_str());
        return -1;
    }
    // Without overhead the frame is bare compressed data with no marks or checksums, so damage can
    // show only when it is inflated.
    if (overhead == 0)
        return 0;
    // Layout: start mark, compressed bytes from 4, end mark, checksum of the inflated unit, and
    // with an overhead of 16 a checksum of the compressed bytes. A frame of 1016 bytes then has
    // zlen 1000, the end mark at 1004 and the checksums at 1008 and 1012.
    const uint8_t* fr = s->frame_buf.data();
    const uint32_t zlen = len - overhead;
    if (zir::Get32(fr) != zir::kFrameStart) {
        ZOV_FAIL_IN("load_cache_unit", "COMPRESS_UNIT_START_MAGIC error, %s\n", U8(f.name).c_str());
        return -1;
    }
    if (zir::Get32(fr + 4 + zlen) != zir::kFrameEnd) {
        ZOV_FAIL_IN("load_cache_unit", "COMPRESS_UNIT_END_MAGIC error, %s\n", U8(f.name).c_str());
        return -1;
    }
    if (overhead == 16) {
        uint32_t crc2 = zir::Get32(fr + 12 + zlen);
        // A stored value of 0 stands for no checksum and is not compared.
        if (crc2 != 0 && crc2 != uint32_t(crc32(0, fr + 4, zlen))) {
            ZOV_FAIL_IN("load_cache_unit", "CRC32 error, %s\n", U8(f.name).c_str());
            return -1;
        }
    }
    return 0;
}

// All three parts of the key must agree: unit numbers repeat between chain members, and the owner
// separates one start of a partition from another.
bool Cached(const _STORAGE_DATA_* s, const UNIT_KEY& key) {
    for (const auto& slot : s->cache)
        if (slot.unit == key.unit && slot.chain == key.chain && slot.owner == key.owner)
            return true;
    return false;
}

// Hands the units that follow `index` in the piece to the inflating threads, as far as they have
// room. The piece's volume is the current one. The frames are read here without a report: one that
// cannot be read or fails a check is left for the reader's own path, which reports it in its turn.
void QueueAhead(_STORAGE_DATA_* s, PART_DATA* head, int32_t ci, const LOC_PIECE& piece, uint32_t index,
                uint32_t overhead, bool check_crc) {
    UNIT_INFLATER* ahead = s->inflater.get();
    if (!ahead || s->cur_file < 0 || s->ahead_buf.size() < zir::kMaxFrame)
        return;
    const IMAGE_FILE_DATA& f = CurrentFile(s);
    // The offsets belong to the piece's own volume; reading them from another one would fetch
    // unrelated bytes.
    if (f.vol != int32_t(piece.vol))
        return;
    // The range excludes its end: index 5 with a depth of 8 covers units 6 to 13. It stops with
    // the piece, so reading ahead never opens another volume.
    const uint64_t last = std::min<uint64_t>(piece.unit_count, uint64_t(index) + 1 + ahead->Depth());
    for (uint64_t i = uint64_t(index) + 1; i < last; ++i) {
        const UNIT_KEY key{head->generation, ci, int32_t(piece.first_unit + i)};
        if (Cached(s, key) || ahead->Holds(key))
            continue;
        const uint64_t at = piece.offsets[i];
        const uint64_t next = i + 1 < piece.unit_count ? piece.offsets[i + 1] : piece.end;
        // These are the limits load_cache_unit sets. The size limit also keeps the read inside
        // ahead_buf, which was checked above to hold kMaxFrame bytes.
        if (next < at || next - at > zir::kMaxFrame || next - at <= overhead || next > f.loc_offset)
            return;
        const uint32_t len = uint32_t(next - at);
        uint8_t* fr = s->ahead_buf.data();
        if (cfg::ReadAt(s->cur_handle, at, fr, len) != int64_t(len))
            return;
        const uint32_t zlen = len - overhead;
        if (overhead) {
            if (zir::Get32(fr) != zir::kFrameStart || zir::Get32(fr + 4 + zlen) != zir::kFrameEnd)
                return;
            const uint32_t crc2 = overhead == 16 ? zir::Get32(fr + 12 + zlen) : 0;
            if (crc2 != 0 && crc2 != uint32_t(crc32(0, fr + 4, zlen)))
                return;
        }
        const uint32_t crc1 = overhead ? zir::Get32(fr + 8 + zlen) : 0;
        // The next round reads over ahead_buf, so Submit must be finished with these bytes when it
        // returns. The checksum of the inflated unit goes along, as it can be compared only after
        // inflating. A refusal ends the loop.
        if (!ahead->Submit(key, fr + (overhead ? 4 : 0), zlen, check_crc, crc1))
            return;
    }
}

// The buffer of one unit of chain member `ci`, from the cache or freshly inflated; null when the
// unit cannot be had. A failed unit is never cached.
const uint8_t* load_cache_unit(_STORAGE_DATA_* s, PART_DATA* head, int32_t ci, IMAGE_PART* part,
                               const LOC_PIECE& piece, uint32_t index) {
    const int32_t unit = int32_t(piece.first_unit + index);
    // A hit does not renew the stamp, so the slot given up later is the one filled longest ago,
    // not the one unused for longest.
    for (auto& slot : s->cache)
        if (slot.unit == unit && slot.chain == ci && slot.owner == head->generation)
            return slot.buffer.data();
    if (s->cache.empty())
        return nullptr;
    CACHE_SLOT* victim = nullptr;
    for (auto& slot : s->cache)
        if (slot.unit == -1)
            victim = &slot;  // the last free slot
    // No slot is free, so the one with the lowest stamp is given up.
    if (!victim) {
        victim = &s->cache.front();
        for (auto& slot : s->cache)
            if (slot.stamp < victim->stamp)
                victim = &slot;
    }
    if (index >= piece.unit_count) {
        ZOV_FAIL("%s: unit_num >= pLoc->loc_count-1: unit_num: %ld pLoc->loc_count: %ld", "load_cache_unit",
                 long(index), long(piece.unit_count));
        return nullptr;
    }
    const SNAP_DATA* snap = part->data->snap;
    const uint32_t overhead = zir::FrameOverhead(snap->major, snap->minor);
    const uint64_t at = piece.offsets[index];
    // A frame's length is the distance to the next offset, or to the end of the piece for the last
    // unit: offsets 4096 and 5000 with an end of 5600 give 904 and 600 bytes.
    const uint64_t next = index + 1 < piece.unit_count ? piece.offsets[index + 1] : piece.end;
    // ReadFrame and QueueAhead both read through the current handle, so the piece's volume has to
    // be opened before either is called.
    if (image_open_image_file(s, int32_t(piece.vol)) != 0)
        return nullptr;
    const IMAGE_FILE_DATA& f = CurrentFile(s);
    const uint64_t len64 = next - at;
    // If next is below at, len64 has wrapped, so that is tested first. The size limit keeps
    // ReadFrame inside the frame buffer.
    if (next < at || len64 > zir::kMaxFrame || len64 <= overhead || next > f.loc_offset) {
        ZOV_FAIL(
            "compress_unit_len > Z_BUFSIZE: loc_count = %ld, unit_begin = %ld, compress_unit_len = %ld, "
            "file_left = %lld",
            long(piece.unit_count), long(unit), long(len64),
            (long long)(f.loc_offset - std::min(at, f.loc_offset)));
        ++s->stats.failed_units;
        return nullptr;
    }
    const uint32_t len = uint32_t(len64);
    // From format 3.3 on, the checksum of the inflated unit is compared; for older sets with
    // framed units it is read but has no effect.
    const bool check_crc = zir::Version(snap->major, snap->minor) >= zir::Version(3, 3);
    const UNIT_KEY key{head->generation, ci, unit};
    // The slot takes the unit, and the units after it go to the inflating threads.
    auto keep = [&]() {
        QueueAhead(s, head, ci, piece, index, overhead, check_crc);
        victim->unit = unit;
        victim->chain = ci;
        victim->owner = head->generation;
        victim->stamp = ++s->stamp;
        return victim->buffer.data();
    };
    // A unit already inflated ahead saves both the read and the inflate. If there is none, the
    // path below does the work with its rereads and reports.
    if (s->inflater && s->inflater->Take(key, victim->buffer))
        return keep();
    // A read error, a wrong mark or a bad checksum of the compressed bytes fails the unit at once.
    // Only a failed inflate or a mismatch after it leads to rereads and the question.
    if (ReadFrame(s, f, at, len, overhead) != 0) {
        ++s->stats.failed_units;
        return nullptr;
    }
    const uint32_t zlen = len - overhead;
    const uint8_t* zdata = s->frame_buf.data() + (overhead ? 4 : 0);
    const uint32_t crc1 = overhead ? zir::Get32(s->frame_buf.data() + 8 + zlen) : 0;
    // Inflate straight into the chosen slot; it is emptied first, so a failure leaves no stale unit.
    victim->unit = -1;
    victim->chain = -1;
    victim->owner = 0;
    uint8_t* out = victim->buffer.data();
    const std::string fname = U8(f.name);
    int attempts = 0;
    for (;;) {
        int rc = my_uncompress(s, zdata, zlen, out);
        // The checksum covers the whole inflated unit, so it is computed only once inflating has
        // succeeded.
        bool crc_bad = rc == Z_OK && check_crc && uint32_t(crc32(0, out, zir::kUnitSize)) != crc1;
        if (rc == Z_OK && !crc_bad)
            break;
        if (++attempts < kInflateAttempts) {
            // The bytes may have come bad from the medium or the network: read them again.
            if (ReadFrame(s, f, at, len, overhead) != 0) {
                ++s->stats.failed_units;
                return nullptr;
            }
            continue;
        }
        // The question names where it was asked; a failure report of the unit repeats its detail.
        char detail[448], msg[512];
        if (!crc_bad)
            snprintf(detail, sizeof detail,
                     "inflate error or data corrupt. len: %ld, error: %d, pLoc->vol: %ld unit_num: %ld "
                     "pLoc->loc_count: %ld compress_unit_len: %ld file_left: %lld",
                     long(zir::kUnitSize), rc, long(piece.vol), long(unit), long(piece.unit_count), long(len),
                     (long long)(f.loc_offset - at));
        else
            snprintf(detail, sizeof detail, "Original CRC32 error, %s", fname.c_str());
        snprintf(msg, sizeof msg, "%s(%d)-%s: %s", kSource, __LINE__, __func__, detail);
        // Only a person's explicit Ignore takes a bad unit; nobody answering fails it.
        int answer = cfg::Ask(kDialogError, kOptionsAbortRetryIgnore, text::FromUtf8(msg));
        if (answer == kAnswerRetry) {
            // Grants one more reread and inflate: the next failure brings attempts from 10 to 11
            // again and repeats the question.
            attempts = kInflateAttempts - 1;
            if (ReadFrame(s, f, at, len, overhead) != 0) {
                ++s->stats.failed_units;
                return nullptr;
            }
            continue;
        }
        if (answer == kAnswerIgnore) {
            // After a checksum mismatch the inflated bytes are kept as they are. After a failed
            // inflate the slot may be partly written, so it is zeroed. Either way the unit is then
            // kept under its key, and the question does not come back while it stays cached.
            if (!crc_bad)
                std::memset(out, 0, zir::kUnitSize);
            break;
        }
        ++s->stats.failed_units;
        ZOV_FAIL("%s", detail);
        return nullptr;
    }
    return keep();
}

// Sectors [pos, pos + count) of chain member ci's stored stream; returns the sectors delivered.
uint32_t read_image_sectors(_STORAGE_DATA_* s, PART_DATA* head, int32_t ci, uint64_t pos, uint32_t count,
                            uint8_t* buf) {
    IMAGE_PART* part = head->chain[size_t(ci)];
    uint32_t done = 0;
    while (done < count) {
        // The request is cut at unit borders. If a unit held 128 sectors, 100 sectors from
        // position 300 would be 84 from unit 2, starting at its sector 44, and then 16 from unit
        // 3.
        uint64_t unit = (pos + done) / zir::kUnitSectors;
        uint32_t within = uint32_t((pos + done) % zir::kUnitSectors);
        uint32_t n = std::min(count - done, zir::kUnitSectors - within);
        // Cache keys hold the unit as a signed 32-bit number; a larger one would be cut and could
        // match a different unit.
        if (unit > uint64_t(INT32_MAX))
            break;
        const LOC_PIECE* piece = find_unit_loc(s, part, unit);
        if (!piece)
            break;
        const uint8_t* u = load_cache_unit(s, head, ci, part, *piece, uint32_t(unit - piece->first_unit));
        if (!u)
            break;
        // Copied at once, because the next call of load_cache_unit may reuse the slot.
        std::memcpy(buf + size_t(done) * zir::kSectorSize, u + size_t(within) * zir::kSectorSize,
                    size_t(n) * zir::kSectorSize);
        done += n;
    }
    return done;
}

// Sectors of the partition that chain member ci stores, starting at `sector`.
uint32_t zov_read_snap_sectors(_STORAGE_DATA_* s, PART_DATA* head, int32_t ci, uint64_t sector,
                               uint32_t count, uint8_t* buf) {
    PART_DATA* d = head->chain[size_t(ci)]->data.get();
    const auto& runs = d->runs;
    // Run holding the sector: the one found last time first, then a binary search.
    size_t r = d->run_hint;
    // An index past the table gives false, so an outdated hint or runs.size() can be tested
    // without a check beforehand.
    auto holds = [&](size_t i, uint64_t at) {
        return i < runs.size() && at >= runs[i].start &&
               at < uint64_t(runs[i].start) + (runs[i].count & ~zir::kRemovalRun);
    };
    if (!holds(r, sector)) {
        // Finds the first run that starts after the sector; the one before it is the only
        // candidate. If there is none, runs.size() makes the test below fail.
        auto it = std::upper_bound(runs.begin(), runs.end(), sector,
                                   [](uint64_t v, const zir::ZIR_FLAT_RUN& x) { return v < x.start; });
        r = it == runs.begin() ? runs.size() : size_t(it - runs.begin()) - 1;
        if (!holds(r, sector)) {
            ZOV_FAIL("parameters are invalid 22222!");
            return 0;
        }
    }
    d->run_hint = uint32_t(r);
    uint32_t done = 0;
    while (done < count) {
        // Each further run must start where the sectors read so far end (touching runs are one range).
        const uint64_t s0 = sector + done;
        // A removal run contains the sector but has no stored data to deliver, so it is refused as
        // well.
        if (!holds(r, s0) || (runs[r].count & zir::kRemovalRun)) {
            ZOV_FAIL("parameters are invalid 22222!");
            break;
        }
        uint64_t avail = uint64_t(runs[r].start) + runs[r].count - s0;
        uint32_t n = uint32_t(std::min<uint64_t>(avail, count - done));
        // Turns a partition sector into a stream position: with a run at 1000 whose data starts at
        // 64, sector 1010 is read from position 74.
        uint32_t got = read_image_sectors(s, head, ci, d->data_starts[r] + (s0 - runs[r].start), n,
                                          buf + size_t(done) * zir::kSectorSize);
        done += got;
        if (got != n) {
            ZOV_FAIL("zov read snap sectors: nret != count!, nread=%ld, index=%ld, img_begin=%lld", long(got),
                     long(r), (long long)d->data_starts[r]);
            break;
        }
        // Moves on only while sectors are still wanted, so the hint stays on the run where the
        // read ended.
        if (done < count)
            ++r;
    }
    if (r < runs.size())
        d->run_hint = uint32_t(r);
    return done;
}

}  // namespace

// Makes this the partition being read in its set: the chain is followed, its tables are loaded and
// merged, and the cache is emptied. Calling it first is optional, since image_part_read_sectors
// starts a partition that is not the current one.
int zov_start_read_part(IMAGE_PART* part) {
    _STORAGE_DATA_* s = StorageOf(part);
    if (!s) {
        ZOV_FAIL("!ppart || !ppart->private_data");
        return -1;
    }
    // The set has one cache and one current partition, so the former one is stopped before its
    // place is taken.
    if (s->part && s->part != part)
        zov_stop_read_part(s->part);
    if (s->cache.empty() && load_image_init(s) != 0)
        return -1;
    PART_DATA* d = part->data.get();
    if (make_snap_part_vectors(s, part) != 0) {
        ZOV_FAIL("make_snap_part_vectors failed");
        ZOV_FAIL("build_snap_part_array failed");
        // No tables have been loaded at this point, so clearing the chain is enough;
        // missing_parent_vol keeps its value. The failure below comes after loading has begun and
        // needs a full stop.
        d->chain.clear();
        return -1;
    }
    if (build_snap_run_vector(s, part) != 0) {
        ZOV_FAIL("build_snap_run_vector failed");
        ZOV_FAIL("build_snap_part_array failed");
        zov_stop_read_part(part);
        return -1;
    }
    EmptyCache(s);
    // Every start gets a new number. Chain indexes and unit numbers are the same again after a
    // restart, and this number keeps units of an earlier start from matching.
    d->generation = s->next_generation++;
    s->snap = d->snap;
    s->chain_index = 0;
    s->part = part;
    s->part_data = d;
    s->major = d->snap->major;
    s->minor = d->snap->minor;
    return 0;
}

// Drops the tables of all chain members, not just of this partition. Calling it for a null part or
// for one never started does nothing and returns 0.
int zov_stop_read_part(IMAGE_PART* part) {
    if (!part || !part->data)
        return 0;
    PART_DATA* d = part->data.get();
    for (size_t i = d->chain.size(); i-- > 0;) {
        PART_DATA* m = d->chain[i]->data.get();
        m->runs.clear();
        m->data_starts.clear();
        m->pieces.clear();
        m->run_hint = 0;
    }
    d->merged.clear();
    d->chain.clear();
    // The shared state is reset only if this partition is the current one, so stopping another
    // leaves the active reader's cache alone.
    if (_STORAGE_DATA_* s = StorageOf(part); s && s->part == part) {
        EmptyCache(s);
        s->chain_index = -1;
        s->snap = nullptr;
        s->part_data = nullptr;
        s->part = nullptr;
    }
    return 0;
}

int64_t image_part_read_sectors(IMAGE_PART* part, uint64_t sector, uint32_t count, void* buffer) {
    _STORAGE_DATA_* s = StorageOf(part);
    if (!s || !buffer) {
        ZOV_FAIL("!ppart || !ppart->private_data");
        return -1;
    }
    // Comes before the range check, so reading nothing exactly at the partition's end succeeds.
    if (count == 0)
        return 0;
    // Subtracting avoids a sum that could overflow: with a length of 1000, 20 sectors from 990 are
    // refused because only 10 remain.
    if (sector >= part->length || count > part->length - sector) {
        ZOV_FAIL("sectors %llu+%u beyond the partition's %llu", (unsigned long long)sector, count,
                 (unsigned long long)part->length);
        return -1;
    }
    // Reading a different partition of the set stops the current one, so switching back and forth
    // rebuilds chain and cache on each switch.
    if (s->part != part && zov_start_read_part(part) != 0)
        return -1;
    PART_DATA* d = part->data.get();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = sector + count;
    auto zero = [&](uint64_t from, uint64_t to) {
        if (to > from)
            std::memset(out + (from - sector) * zir::kSectorSize, 0, (to - from) * zir::kSectorSize);
    };
    const auto& m = d->merged;
    auto it = std::upper_bound(m.begin(), m.end(), sector,
                               [](uint64_t v, const MERGED_RUN& r) { return v < r.start; });
    // The run that starts at or before the sector may reach into the request, so the walk begins
    // there; if it ends earlier, the loop skips it.
    size_t i = it == m.begin() ? 0 : size_t(it - m.begin()) - 1;
    uint64_t cur = sector;
    for (; i < m.size() && cur < end; ++i) {
        uint64_t rs = m[i].start, re = rs + m[i].length;
        if (re <= cur)
            continue;
        if (rs >= end)
            break;
        // Gaps before a run are zeros. With runs over 10 to 19 and 30 to 39, a read of 20 sectors
        // from 15 takes 5 from the first, zeros for 20 to 29 and 5 from the second.
        zero(cur, std::max(cur, rs));
        cur = std::max(cur, rs);
        uint64_t upto = std::min(re, end);
        if (m[i].snapshot < 0 || size_t(m[i].snapshot) >= d->chain.size()) {
            ZOV_FAIL("zov image read sectors: pimage_runs[index]->snapshot >= part_data->snap_count!");
            return -1;
        }
        s->chain_index = m[i].snapshot;
        uint32_t n = uint32_t(upto - cur);
        uint32_t got =
            zov_read_snap_sectors(s, d, m[i].snapshot, cur, n, out + (cur - sector) * zir::kSectorSize);
        // A short run fails the whole call with -1, although the buffer may already be partly
        // written.
        if (got != n) {
            ZOV_FAIL("zov image read sectors: nret != size: nread=%ld, index=%ld, sector=%lld", long(got),
                     long(i), (long long)cur);
            return -1;
        }
        cur = upto;
    }
    zero(cur, end);
    return count;
}

// zov_image_read: a partial first sector through a scratch sector, whole sectors straight into the
// buffer, a partial last sector through the scratch again. A piece that fails after others were
// delivered gives the bytes delivered so far; -1 only when nothing came.
int64_t image_part_pos_read(IMAGE_PART* part, uint64_t offset, uint32_t bytes, void* buffer) {
    if (!buffer)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    uint8_t scratch[zir::kSectorSize];
    auto so_far = [&]() -> int64_t { return done ? int64_t(done) : -1; };
    // With 512-byte sectors, 1000 bytes from offset 700 come as 324 from the first sector, which
    // is entered at 188, then one whole sector, then 164 from the last.
    const uint32_t before = uint32_t(offset % zir::kSectorSize);
    if (before && bytes) {
        if (image_part_read_sectors(part, offset / zir::kSectorSize, 1, scratch) != 1) {
            ZOV_FAIL("zov image read: nret != 1 11111: before=%lu", static_cast<unsigned long>(before));
            return -1;
        }
        // The request may end within this first sector, in which case it is complete here.
        done = std::min<uint64_t>(bytes, zir::kSectorSize - before);
        std::memcpy(out, scratch + before, done);
    }
    while (bytes - done >= zir::kSectorSize) {
        // One call asks for at most 65536 sectors, and offset + done is on a sector border by now,
        // so no byte is skipped by the division.
        uint32_t n = uint32_t(std::min<uint64_t>((bytes - done) / zir::kSectorSize, 0x10000));
        int64_t got = image_part_read_sectors(part, (offset + done) / zir::kSectorSize, n, out + done);
        if (got != n) {
            ZOV_FAIL("nret != nCount: count=%ld", static_cast<long>(n));
            if (got > 0)
                done += uint64_t(got) * zir::kSectorSize;
            return so_far();
        }
        done += uint64_t(n) * zir::kSectorSize;
    }
    if (done < bytes) {
        int64_t got = image_part_read_sectors(part, (offset + done) / zir::kSectorSize, 1, scratch);
        if (got != 1) {
            ZOV_FAIL("nret != 1 2222: nret=%ld", static_cast<long>(got));
            return so_far();
        }
        std::memcpy(out + done, scratch, bytes - done);
        done = bytes;
    }
    return int64_t(done);
}

namespace {
int64_t OpPosRead(IMAGE_PART* p, uint64_t o, uint32_t n, void* b) {
    return image_part_pos_read(p, o, n, b);
}
// Image partitions can only be read through this table: both write entries report a failure and
// return -1.
int OpPosWrite(IMAGE_PART*, uint64_t, uint32_t, const void*) {
    ZOV_FAIL("do nothing");
    return -1;
}
int64_t OpReadSectors(IMAGE_PART* p, uint64_t s, uint32_t n, void* b) {
    return image_part_read_sectors(p, s, n, b);
}
int OpWriteSectors(IMAGE_PART*, uint64_t, uint32_t, const void*) {
    ZOV_FAIL("do nothing");
    return -1;
}
int OpNoop(IMAGE_PART*) {
    return 0;
}
int OpStart(IMAGE_PART* p) {
    return zov_start_read_part(p);
}
int OpStop(IMAGE_PART* p) {
    return zov_stop_read_part(p);
}
}  // namespace

// Filled by position, so the order has to follow the members of IMAGE_PART_OPS.
const IMAGE_PART_OPS image_part_ops = {OpPosRead, OpPosWrite, OpReadSectors, OpWriteSectors,
                                       OpNoop,    OpStart,    OpStop};

}  // namespace ZOV_READER_NS
