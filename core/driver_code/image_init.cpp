// Image storage: scanning a folder for a set's volumes, loading snapshots with their disks and
// partitions, the volume-file table, and the first-error report every part of the reader uses.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "image_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>

namespace ZOV_READER_NS {

namespace {

// Builds an in-memory model of a set of volume files. load_image2 lists a folder, sorts the
// matching files and gives each to zov_load_snap, which decides from the header whether its
// snapshot still has to be loaded. Loading opens the volume through the table in s->files, then
// reads header, disk table and partition records into a snapshot that owns its disks, which own
// their partitions. image_open_image_file must succeed first, because the later steps read through
// s->cur_handle and s->cur_file. A snapshot enters s->snaps, kept in time order, after all of its
// parts have been read and checked.
constexpr char kSource[] = "..\\driver_code\\image_init.cpp";
// Has to be a macro: __LINE__ and __func__ must expand where the failure is found, not inside a
// helper.
#define ZOV_FAIL(...) ReportError(kSource, __LINE__, __func__, __VA_ARGS__)

// Checked before the record buffer is allocated, so a damaged count cannot ask for a huge block.
constexpr uint32_t kMaxPartsPerDisk = 256;
constexpr uint32_t kMaxBootSectors = 2048;  // 1 MiB of saved boot sectors per disk

std::string U8(std::u16string_view s) {
    return text::ToUtf8(s);
}

// The file of a volume: the rebuilt name, or the one entry of the folder that equals it without
// regard to case (names are compared that way; this file system is case-sensitive).
std::u16string ResolveVolumeName(_STORAGE_DATA_* s, int32_t vol) {
    // The rebuilt name is also returned when no such file exists, so callers test with IsFile or
    // let the open fail.
    std::u16string name = create_image_name(s->folder, s->base, vol);
    if (name.empty() || cfg::IsFile(U8(name)))
        return name;
    // Relies on the rebuilt name starting with s->folder; cutting that prefix leaves the bare name
    // to compare with folder entries.
    std::u16string leaf = name.substr(s->folder.size());
    std::string dir = U8(s->folder);
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return name;
    std::u16string found;
    int matches = 0;
    while (dirent* e = ::readdir(d)) {
        std::u16string n = text::FromUtf8(e->d_name);
        if (text::EqualNoCase(n, leaf)) {
            found = s->folder + n;
            ++matches;
        }
    }
    ::closedir(d);
    // Two entries that differ only in case are ambiguous, so neither is picked and the rebuilt
    // name, already known not to exist, goes back.
    return matches == 1 ? found : name;
}

// Tailer values must describe regions inside the file.
bool TailerFits(const zir::ZIR_IMAGE_TAILER& t, uint64_t file_size) {
    if (file_size < zir::ZIR_IMAGE_TAILER::kSize + zir::ZIR_IMAGE_HEADER::kSize)
        return false;
    // Offset where the tailer starts; the size test above keeps the subtraction from wrapping.
    const uint64_t tail = file_size - zir::ZIR_IMAGE_TAILER::kSize;
    // The regions must come in this order: header, data, the area at loc_offset, tailer.
    if (t.data_begin < zir::ZIR_IMAGE_HEADER::kSize || t.data_begin > t.loc_offset || t.loc_offset > tail)
        return false;
    // The offset is tested first so that tail - unit_info_offset cannot wrap, and the count is
    // widened so that the product is formed in 64 bits.
    if (t.unit_info_offset > tail ||
        uint64_t(t.unit_info_count) * zir::ZIR_UNIT_INFO::kSize > tail - t.unit_info_offset)
        return false;
    return true;
}

// Region [offset, offset + count * size) lies inside the file before the tailer.
bool RegionFits(uint64_t offset, uint64_t count, uint64_t size, uint64_t file_size) {
    if (file_size < zir::ZIR_IMAGE_TAILER::kSize)
        return false;
    const uint64_t tail = file_size - zir::ZIR_IMAGE_TAILER::kSize;
    // Dividing the remaining room avoids the overflow that count * size could have. With tail
    // 10000, offset 9000 and size 512 the room is 1000 / 512 = 1, so one record fits and two do
    // not. The size must not be 0.
    return offset <= tail && count <= (tail - offset) / size;
}

// Folds MBR type bytes into three kinds: FAT12 and FAT16 types give 6, FAT32 types give 11 and
// 0x07 gives 7. The hidden variants, which add 0x10, give the same kind, so 0x1C yields 11 just as
// 0x0C does. Other types give 0.
uint32_t FsKindOfType(uint8_t type) {
    switch (type) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0E:
        case 0x11:
        case 0x14:
        case 0x16:
        case 0x1E:
            return 6;
        case 0x0B:
        case 0x0C:
        case 0x1B:
        case 0x1C:
            return 11;
        case 0x07:
        case 0x17:
            return 7;
        default:
            return 0;
    }
}

// The disk model keeps the kind it probed in the first byte of the record's file-system bytes; it
// wins over the type byte, which on GPT (0xEE, 0xEF) says nothing about the file system.
uint32_t FsKindOfRecord(const zir::ZIR_PART_RECORD& r) {
    const uint8_t probed = r.fs_bytes[zir::kFsBytesKind];
    // Only the three kinds FsKindOfType can also produce are accepted; any other byte falls back
    // to the type.
    if (probed == 6 || probed == 7 || probed == 11)
        return probed;
    return FsKindOfType(r.type);
}

// These four fields identify a snapshot, so two volumes of the same snapshot compare equal here.
bool SameKey(const SNAP_DATA& a, uint32_t sig, uint32_t seq, int64_t time, uint32_t first_vol) {
    return a.signature == sig && a.inner_seq == seq && a.time == time && a.first_vol_copy == first_vol;
}

}  // namespace

// Takes printf-style arguments. The message is formatted apart from the location prefix and joined
// as plain text, so a percent sign in a file name is not read as a format. Overlong text is cut by
// vsnprintf.
void ReportError(const char* file, int line, const char* func, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char head[512];
    snprintf(head, sizeof head, "%s(%d)-%s.", file, line, func);
    std::u16string text = text::FromUtf8(std::string(head) + msg);
    if (text.size() > 5119)
        text.resize(5119);
    cfg::ReportError(text);
}

// ---- disk list ----

IMAGE_PART* zov_disk_next_partition(IMAGE_DISK* disk, IMAGE_PART* prev) {
    // Iterator over the partitions of a disk: a null prev gives the first one. Null comes back
    // after the last, and also when prev is not on this disk.
    if (!disk || disk->parts.empty())
        return nullptr;
    if (!prev)
        return disk->parts.front().get();
    for (size_t i = 0; i + 1 < disk->parts.size(); ++i)
        if (disk->parts[i].get() == prev)
            return disk->parts[i + 1].get();
    return nullptr;
}

// Takes ownership and puts the partition in its place in the disk's order. On null the partition
// has been destroyed, so callers must not keep a pointer to it from before the call.
IMAGE_PART* zov_part_add(IMAGE_DISK* disk, std::unique_ptr<IMAGE_PART> part) {
    if (!disk || !part)
        return nullptr;
    auto& v = disk->parts;
    size_t pos = v.size();
    if (part->IsLogical()) {
        size_t c = 0;
        while (c < v.size() && !(v[c]->IsContainer() && !v[c]->IsLogical())) ++c;
        if (c == v.size())
            return nullptr;  // a logical partition needs its container first
        // Logical partitions follow their container in order of position. With logicals starting
        // at 5000 and 9000, a new one covering 7000 to 7999 passes the first, since 5000 <= 7999,
        // and stops before the second.
        pos = c + 1;
        while (pos < v.size() && v[pos]->IsLogical() && v[pos]->start <= part->end) ++pos;
    } else {
        // A primary goes before the first non-logical entry that starts after its end, or else
        // last. Logical entries are passed over, so an insert never separates a container from its
        // logicals.
        for (size_t i = 0; i < v.size(); ++i) {
            if (!v[i]->IsLogical() && v[i]->start > part->end) {
                pos = i;
                break;
            }
        }
    }
    part->disk = disk;
    // Fetched before the move empties the pointer. It stays valid when the vector grows, because
    // the elements are pointers and the partition itself does not move.
    IMAGE_PART* raw = part.get();
    v.insert(v.begin() + long(pos), std::move(part));
    return raw;
}

// ---- volume files ----

int image_open_image_file(_STORAGE_DATA_* s, int32_t vol) {
    // The current volume is cleared first, so a failed open cannot leave later reads working on
    // the previous file.
    s->cur_handle = -1;
    s->cur_file = -1;
    s->cur_vol = vol;
    if (vol < 0)
        return -1;
    auto& files = s->files;
    // s->files is sorted by volume number with one entry per volume, which this search depends on.
    auto it = std::lower_bound(files.begin(), files.end(), vol,
                               [](const IMAGE_FILE_DATA& f, int32_t v) { return f.vol < v; });
    // Kept as an index because the insert below may invalidate the iterator, while the new entry
    // lands at the same position.
    size_t idx = size_t(it - files.begin());
    if (it == files.end() || it->vol != vol) {
        IMAGE_FILE_DATA f;
        f.vol = vol;
        files.insert(it, std::move(f));
    }
    IMAGE_FILE_DATA& f = files[idx];
    // An open handle is reused only while its file still exists under the stored name; otherwise
    // it is closed and the name is resolved again.
    if (f.handle >= 0 && cfg::IsFile(U8(f.name))) {
        s->cur_file = int32_t(idx);
        s->cur_handle = f.handle;
        return 0;
    }
    cfg::Close(f.handle);
    // From here until the checks pass, the entry stays in the table without a handle, so a later
    // call for this volume simply tries again.
    f.handle = -1;
    f.name = ResolveVolumeName(s, vol);
    if (f.name.empty()) {
        ZOV_FAIL("!pstorage->name");
        return -1;
    }
    std::string name = U8(f.name);
    int fd = cfg::OpenRead(name);
    if (fd < 0) {
        ZOV_FAIL("open image file %s failed", name.c_str());
        return -1;
    }
    uint8_t hb[zir::ZIR_IMAGE_HEADER::kSize], tb[zir::ZIR_IMAGE_TAILER::kSize];
    // The header must carry the requested number, so a volume renamed to another number is
    // refused.
    if (read_image_header(fd, name, hb) != 0 || zir::ZIR_IMAGE_HEADER::Parse(hb).vol != uint32_t(vol)) {
        cfg::Close(fd);
        ZOV_FAIL("read image header failed(%s)", name.c_str());
        return -1;
    }
    int64_t size = cfg::FileSize(fd);
    bool tailer_ok = size >= 0 && read_image_tailer(fd, tb) == 0;
    auto t = zir::ZIR_IMAGE_TAILER::Parse(tb);
    if (!tailer_ok || !TailerFits(t, uint64_t(size))) {
        cfg::Close(fd);
        ZOV_FAIL("read image tailer failed(%s)", name.c_str());
        return -1;
    }
    // The table takes over fd only now that header and tailer have passed; the failure paths above
    // close it themselves.
    f.handle = fd;
    f.file_size = uint64_t(size);
    f.last_vol = t.last_vol;
    f.data_begin = t.data_begin;
    f.loc_offset = t.loc_offset;
    f.unit_info_count = t.unit_info_count;
    f.unit_info_offset = t.unit_info_offset;
    ++s->stats.volume_opens;
    s->cur_file = int32_t(idx);
    s->cur_handle = fd;
    return 0;
}

// The entries are dropped along with the handles, so the current index is reset too, as it would
// point into an empty table. A null storage is ignored.
void close_all_image_file(_STORAGE_DATA_* s) {
    if (!s)
        return;
    for (auto& f : s->files) cfg::Close(f.handle);
    s->files.clear();
    s->cur_file = -1;
    s->cur_handle = -1;
}

// ---- storage ----

void ResetStorage(_STORAGE_DATA_* s, std::u16string_view folder, std::u16string_view base) {
    // Must run before the assignment below, which would otherwise lose the open handles. The
    // assignment also destroys all loaded snapshots, so folder and base must not be views into
    // this storage's own strings.
    close_all_image_file(s);
    *s = _STORAGE_DATA_{};
    // A separator is added when missing, so names can be built by plain joining: "/img" becomes
    // "/img/". An empty folder stays empty.
    s->folder = folder;
    if (!s->folder.empty() && !text::IsSeparator(s->folder.back()))
        s->folder += u'/';
    s->base = base;
}

// Pointers to snapshots, disks or partitions of this storage are invalid afterwards. The empty
// folder and base are what load_specified_range_snaps takes as a storage not yet set up.
void unload_image(_STORAGE_DATA_* s) {
    if (!s)
        return;
    ResetStorage(s, u"", u"");
}

// Sizes the frame buffers for the largest frame and gives each cache slot room for one unit.
// Anything cached before is dropped, so units of an earlier load cannot be served.
int load_image_init(_STORAGE_DATA_* s) {
    s->frame_buf.assign(zir::kMaxFrame, 0);
    s->out_buf.assign(zir::kMaxFrame, 0);
    s->cache.clear();
    s->cache.resize(cfg::kCacheSlots);
    for (auto& slot : s->cache) slot.buffer.assign(zir::kUnitSize, 0);
    s->stamp = 0;
    return 0;
}

// A signature of 0 matches any set; sequence and time must be equal. Returns the first match in
// list order. When nothing matches, index receives the number of snapshots, which is not a valid
// position.
SNAP_DATA* find_last_snap(_STORAGE_DATA_* s, uint32_t signature, uint32_t inner_seq, int64_t time,
                          uint32_t* index) {
    uint32_t i = 0;
    for (; i < s->snaps.size(); ++i) {
        SNAP_DATA* p = s->snaps[i].get();
        if ((signature == 0 || p->signature == signature) && p->inner_seq == inner_seq && p->time == time) {
            if (index)
                *index = i;
            return p;
        }
    }
    if (index)
        *index = i;
    return nullptr;
}

// Containers are skipped because in version 1.0 they draw their signature from the same count as
// real partitions. The first match along the disk chain wins.
IMAGE_PART* get_part_from_signature(IMAGE_DISK* first, uint32_t signature) {
    for (IMAGE_DISK* d = first; d; d = d->next)
        for (IMAGE_PART* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            if (p->rec.signature == signature && !p->IsContainer())
                return p;
    return nullptr;
}

int32_t get_max_inner_snap_seq(_STORAGE_DATA_* s) {
    // The maximum is kept in signed 64 bits so that it can start below every unsigned sequence: an
    // empty list gives -1, and sequences 0, 1 and 3 give 3.
    int64_t m = -1;
    for (auto& p : s->snaps) m = std::max<int64_t>(m, p->inner_seq);
    return int32_t(m);
}

// Partitions that were not built from an image give null. The snapshot still belongs to its
// storage and must not be freed by the caller.
SNAP_DATA* get_part_snap(IMAGE_PART* part) {
    if (!part || part->private_kind != kPrivateImage || !part->data)
        return nullptr;
    return part->data->snap;
}

// ---- snapshot loading ----

namespace {

int add_image_partitions(_STORAGE_DATA_* s, SNAP_DATA* snap, IMAGE_DISK* disk, const uint8_t* raw,
                         bool old_format, uint32_t ordinal) {
    // Starts zeroed because a version 1.0 record is copied in at its own shorter size, and the
    // parser reads a full record.
    uint8_t rec[zir::ZIR_PART_RECORD::kSize] = {};
    if (old_format) {
        if (!zir::ChecksumOk(raw, zir::kOldPartSumSize, zir::kPartSumOffset)) {
            ZOV_FAIL("CRC checking failed: !bRet");
            return -1;
        }
        std::memcpy(rec, raw, zir::kOldPartRecordSize);
    } else {
        // The checksum is tested on the raw bytes, before any field is used. The two formats
        // differ in how many bytes it covers.
        if (!zir::ChecksumOk(raw, zir::ZIR_PART_RECORD::kSize, zir::kPartSumOffset)) {
            ZOV_FAIL("CRC checking failed: !bRet");
            return -1;
        }
        std::memcpy(rec, raw, sizeof rec);
    }
    auto part = std::make_unique<IMAGE_PART>();
    part->rec = zir::ZIR_PART_RECORD::Parse(rec);
    // Version 1.0 partitions get their lineage here: each starts its own chain, has no parent, and
    // uses the running ordinal as its signature.
    if (old_format) {
        part->rec.chain_start = 1;
        part->rec.signature = ordinal;
        part->rec.parent_seq = part->rec.parent_time = 0;
        part->rec.parent_first_vol = part->rec.parent_first_vol2 = 0;
    }
    // A reference, so it sees the values just filled in. The extent test below also keeps start +
    // length from overflowing when the end is computed.
    const auto& r = part->rec;
    // Runs address sectors in 32 bits, so a partition ends within 2^32 sectors.
    if (r.length == 0 || r.length > 0x100000000ull || r.start > UINT64_MAX - r.length) {
        ZOV_FAIL("partition extent is invalid: start=%llu length=%llu", (unsigned long long)r.start,
                 (unsigned long long)r.length);
        return -1;
    }
    part->start = r.start;
    part->length = r.length;
    // The end is inclusive: start 2048 and length 1000 give 3047.
    part->end = r.start + r.length - 1;
    // The number stored in the record is discarded, so nothing after this point can rely on it.
    part->rec.part_number = 0xFFFFFFFFu;
    // The two kinds can differ: this one prefers the probed byte, the next looks at the type byte
    // alone.
    part->fs_kind = FsKindOfRecord(r);
    part->type_fs_kind = FsKindOfType(r.type);
    part->private_kind = kPrivateImage;
    part->ops = &image_part_ops;
    auto data = std::make_unique<PART_DATA>();
    // Plain back pointer. It stays valid because the partition object keeps its address when its
    // owner is moved into the disk.
    data->part = part.get();
    data->snap = snap;
    data->chain_start = r.chain_start;
    data->signature = r.signature;
    data->parent_seq = r.parent_seq;
    // Widened the same way as the snapshot's own time, so parent and child times can be compared.
    data->parent_time = zir::WidenTime(r.parent_time);
    part->data = std::move(data);
    // Fails for a logical partition when the disk has no container yet.
    if (!zov_part_add(disk, std::move(part))) {
        ZOV_FAIL("add_image_partitions failed");
        return -1;
    }
    (void)s;
    return 0;
}

// Builds the container from the extent in the disk record and sends it through
// add_image_partitions as a sealed raw record, so it passes the same checks as a stored partition.
int add_image_ext_part(_STORAGE_DATA_* s, SNAP_DATA* snap, IMAGE_DISK* disk, bool old_format,
                       uint32_t ordinal) {
    if (disk->rec.ext_length == 0) {
        ZOV_FAIL("pimage_disk->ext_length == 0 || !pstorage->snap");
        return -1;
    }
    zir::ZIR_PART_RECORD r{};
    std::memcpy(r.tag, zir::kPartTag, sizeof r.tag);
    r.start = disk->rec.ext_start;
    r.length = disk->rec.ext_length;
    r.type = 0x0F;
    r.flags = zir::kPartContainer;
    r.part_number = 0xFFFFFFFFu;
    uint8_t raw[zir::ZIR_PART_RECORD::kSize];
    zir::SealPart(r, raw);
    // The 1.0 checksum covers a different length, so the record is sealed again over that length;
    // otherwise add_image_partitions would reject it.
    if (old_format)
        zir::SealChecksum(raw, zir::kOldPartSumSize, zir::kPartSumOffset);
    return add_image_partitions(s, snap, disk, raw, old_format, ordinal);
}

// Reads all partition records of one disk in one go from the current volume. The ordinal is
// carried from disk to disk by the caller.
int get_all_parts_from_disk(_STORAGE_DATA_* s, SNAP_DATA* snap, IMAGE_DISK* disk, uint32_t* ordinal) {
    const bool old_format = snap->major == 1 && snap->minor == 0;
    const uint32_t rec_size = old_format ? zir::kOldPartRecordSize : uint32_t(zir::ZIR_PART_RECORD::kSize);
    const uint32_t n = disk->rec.num_parts;
    const IMAGE_FILE_DATA& f = s->files[size_t(s->cur_file)];
    if (n == 0) {
        ZOV_FAIL("pimage_disk->num_parts <= 0 || !pstorage->snap");
        return -1;
    }
    // Count and position are checked before the allocation, using the record size of the
    // snapshot's format.
    if (n > kMaxPartsPerDisk || !RegionFits(disk->rec.parts_offset, n, rec_size, f.file_size)) {
        ZOV_FAIL("partition records out of the file: count=%u offset=%llu", n,
                 (unsigned long long)disk->rec.parts_offset);
        return -1;
    }
    std::vector<uint8_t> buf(size_t(n) * rec_size);
    if (cfg::ReadAt(s->cur_handle, disk->rec.parts_offset, buf.data(), buf.size()) != int64_t(buf.size())) {
        ZOV_FAIL("nBytesRead != size, %s\n", U8(f.name).c_str());
        return -1;
    }
    bool container_done = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* raw = buf.data() + size_t(i) * rec_size;
        // zov_part_add refuses a logical partition without a container, so the first logical
        // record creates it. The container uses up an ordinal: starting from 100, a primary and
        // two logicals get 101, 103 and 104, and the container 102.
        if ((raw[offsetof(zir::ZIR_PART_RECORD, flags)] & zir::kPartLogical) && !container_done) {
            container_done = true;
            if (add_image_ext_part(s, snap, disk, old_format, ++*ordinal) != 0) {
                ZOV_FAIL("add_image_ext_part failed");
                return -1;
            }
        }
        if (add_image_partitions(s, snap, disk, raw, old_format, ++*ordinal) != 0) {
            ZOV_FAIL("add_image_partitions failed");
            return -1;
        }
    }
    return 0;
}

// Checks and parses one disk record, loads its saved boot sectors and appends the disk to the
// snapshot. Partitions are added later by get_all_parts_from_disk.
int add_image_disks(_STORAGE_DATA_* s, SNAP_DATA* snap, const uint8_t* raw, uint32_t index) {
    if (!zir::ChecksumOk(raw, zir::ZIR_DISK_RECORD::kSize, zir::kDiskSumOffset)) {
        ZOV_FAIL("crc check failed, disk on image struct is damaged!(%d)", int(zir::ZIR_DISK_RECORD::kSize));
        return -1;
    }
    auto disk = std::make_unique<IMAGE_DISK>();
    disk->rec = zir::ZIR_DISK_RECORD::Parse(raw);
    disk->index = index;
    const IMAGE_FILE_DATA& f = s->files[size_t(s->cur_file)];
    const uint32_t nboot = disk->rec.boot_count;
    if (nboot > kMaxBootSectors || !RegionFits(disk->rec.boot_offset, nboot, zir::kSectorSize, f.file_size)) {
        ZOV_FAIL("saved boot sectors out of the file: count=%u offset=%llu", nboot,
                 (unsigned long long)disk->rec.boot_offset);
        return -1;
    }
    disk->boot_sectors.resize(size_t(nboot) * zir::kSectorSize);
    // A disk without saved boot sectors is valid, so the read is skipped for a count of 0.
    if (nboot && cfg::ReadAt(s->cur_handle, disk->rec.boot_offset, disk->boot_sectors.data(),
                             disk->boot_sectors.size()) != int64_t(disk->boot_sectors.size())) {
        ZOV_FAIL("nBytesRead != size, %s\n", U8(f.name).c_str());
        return -1;
    }
    // The 33-byte name is bounded to 32 characters whatever its terminator says.
    size_t len = 0;
    while (len < 32 && disk->rec.name[len]) ++len;
    disk->name = text::FromLatin1(std::string_view(disk->rec.name, len));
    disk->kind = 1;
    disk->handle = -1;
    // The vector owns the disks, and next chains them for walkers such as get_part_from_signature.
    // The link is set before the push, while the previous disk is still the last one.
    if (!snap->disks.empty())
        snap->disks.back()->next = disk.get();
    snap->disks.push_back(std::move(disk));
    return 0;
}

int get_disks_parts_data(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    const uint32_t n = snap->num_disks;
    const IMAGE_FILE_DATA& f = s->files[size_t(s->cur_file)];
    if (n == 0) {
        ZOV_FAIL("disk number is less than zero!");
        return -1;
    }
    // The limit on the count keeps the table buffer small, and the region test keeps the table in
    // front of the tailer.
    if (n > zir::kMaxDisks ||
        !RegionFits(snap->disk_table_offset, n, zir::ZIR_DISK_RECORD::kSize, f.file_size)) {
        ZOV_FAIL("file_llseek failed, %s\n", U8(f.name).c_str());
        return -1;
    }
    std::vector<uint8_t> table(size_t(n) * zir::ZIR_DISK_RECORD::kSize);
    if (cfg::ReadAt(s->cur_handle, snap->disk_table_offset, table.data(), table.size()) !=
        int64_t(table.size())) {
        ZOV_FAIL("nBytesRead != size, %s\n", U8(f.name).c_str());
        return -1;
    }
    // Version 1.0 signatures count partitions across the whole snapshot, so two disks never share one.
    uint32_t ordinal = uint32_t(snap->time);
    for (uint32_t i = 0; i < n; ++i) {
        // The disk has to be in the snapshot before its partitions are read, because the next step
        // takes it from the back of the list.
        if (add_image_disks(s, snap, table.data() + size_t(i) * zir::ZIR_DISK_RECORD::kSize, i) != 0) {
            ZOV_FAIL("add_image_disks failed");
            return -1;
        }
        // A snapshot with a disk whose partitions cannot all be read is refused, never half-listed.
        if (get_all_parts_from_disk(s, snap, snap->disks.back().get(), &ordinal) != 0) {
            ZOV_FAIL("Getting all parts from disk failed!");
            return -1;
        }
    }
    return 0;
}

// Works on the header bytes that get_snap_meta_data has just put in s->header. The first snapshot
// loaded sets the signature of the storage, and later ones must carry the same.
int parse_header_tailer(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    auto h = zir::ZIR_IMAGE_HEADER::Parse(s->header);
    if (s->signature != 0 && s->signature != h.signature) {
        ZOV_FAIL("pstorage->signature != 0 && pstorage->signature != signature");
        return -1;
    }
    if (h.reserved != 0) {
        ZOV_FAIL("reserved header word is not 0");
        return -1;
    }
    const bool v10 = h.major == 1 && h.minor == 0;
    snap->major = h.major;
    snap->minor = h.minor;
    // Version 1.0 snapshots count as full whatever the header field holds; for other versions the
    // range check below decides.
    snap->kind = v10 ? zir::kSnapFull : h.kind;
    if (snap->kind < zir::kSnapFull || snap->kind > zir::kSnapDifferential) {
        ZOV_FAIL("snapshot kind %u is invalid", snap->kind);
        return -1;
    }
    snap->time = zir::WidenTime(h.snap_time);
    // For version 1.0 the calendar fields are unpacked from the packed time; other versions store
    // them as eight bytes of their own.
    if (v10)
        zir::UnpackTime(h.snap_time, snap->date_time);
    else
        std::memcpy(snap->date_time, h.date_time, 8);
    snap->signature = h.signature;
    snap->reserved = h.reserved;
    snap->compression = zir::MapCompression(h.major, h.minor, h.compression);
    snap->unit_size = h.unit_size;
    // Zeroed for version 1.0 exactly as zov_load_snap does when it builds its key; if the two
    // differed, a loaded snapshot would not be recognised.
    snap->inner_seq = v10 ? 0 : h.inner_seq;
    snap->first_vol = v10 ? 0 : h.first_vol;
    snap->first_vol_copy = v10 ? 0 : h.first_vol_copy;
    snap->total_vol = h.total_vol;
    snap->comment_offset = h.comment_offset;
    snap->comment_length = h.comment_length;
    snap->num_disks = h.num_disks;
    snap->disk_table_offset = h.disk_table_offset;
    snap->comment = read_comment(s->cur_handle, h.comment_offset, h.comment_length, h.major, h.minor);
    if (s->signature == 0)
        s->signature = h.signature;
    return 0;
}

int get_snap_meta_data(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    // Resolved ahead of the open because image_open_image_file would report an error for a missing
    // file.
    std::u16string name = ResolveVolumeName(s, int32_t(snap->read_vol));
    if (name.empty() || !cfg::IsFile(U8(name)))
        return -1;  // a missing file fails silently
    if (image_open_image_file(s, int32_t(snap->read_vol)) != 0) {
        ZOV_FAIL("image_open_image_file failed!");
        return -1;
    }
    std::string n8 = U8(s->files[size_t(s->cur_file)].name);
    // s->header and s->tailer are shared by all loads and hold the bytes of the volume read last.
    if (read_image_header(s->cur_handle, n8, s->header) != 0) {
        ZOV_FAIL("read_image_header failed!");
        return -1;
    }
    if (read_image_tailer(s->cur_handle, s->tailer) != 0) {
        ZOV_FAIL("read_image_tailer failed!");
        return -1;
    }
    if (parse_header_tailer(s, snap) != 0) {
        ZOV_FAIL("parse_header_tailer failed!");
        return -1;
    }
    if (get_disks_parts_data(s, snap) != 0) {
        ZOV_FAIL("get_disks_parts_data failed!");
        return -1;
    }
    return 0;
}

// Keeps s->snaps sorted by time, then by load number. A snapshot with the same key is replaced,
// which destroys the old object and any pointers to its disks.
int add_snap_to_storage(_STORAGE_DATA_* s, std::unique_ptr<SNAP_DATA> snap) {
    if (snap->signature != s->signature) {
        ZOV_FAIL("psnap->signature != pstorage->signature");
        return -1;
    }
    auto& v = s->snaps;
    for (size_t i = 0; i < v.size(); ++i) {
        if (SameKey(*v[i], snap->signature, snap->inner_seq, snap->time, snap->first_vol_copy)) {
            // The replacement inherits the load number and so its place among equal times. With
            // times 10, 20, 20 and loads 0, 1, 2, reloading load 1 puts it back before load 2.
            snap->load_number = v[i]->load_number;
            v.erase(v.begin() + long(i));
            break;
        }
    }
    size_t pos = v.size();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i]->time > snap->time || (v[i]->time == snap->time && v[i]->load_number > snap->load_number)) {
            pos = i;
            break;
        }
    }
    v.insert(v.begin() + long(pos), std::move(snap));
    return 0;
}

int load_snap_from_imagefile(_STORAGE_DATA_* s, uint32_t vol, bool from_first) {
    // Built outside the list, so a failure halfway discards the partial snapshot and leaves
    // s->snaps as it was.
    auto snap = std::make_unique<SNAP_DATA>();
    snap->read_vol = vol;
    snap->from_first = from_first;
    snap->storage = s;
    // parse_header_tailer may adopt a signature before the disks turn out unreadable. Without
    // restoring it, one damaged volume would tie the storage to its signature and shut out the
    // others.
    const uint32_t old_signature = s->signature;
    if (get_snap_meta_data(s, snap.get()) != 0) {
        s->signature = old_signature;
        return -1;
    }
    // One above the highest number in use; the first snapshot gets 0.
    uint32_t load = 0;
    for (auto& p : s->snaps) load = std::max(load, p->load_number + 1);
    snap->load_number = load;
    if (add_snap_to_storage(s, std::move(snap)) != 0) {
        ZOV_FAIL("add_snap_to_storage failed!");
        return -1;
    }
    return 0;
}

// Loads the snapshot a volume file belongs to. Returns 0 when loaded or already loaded (or passed
// over), -1 on failure.
int zov_load_snap(_STORAGE_DATA_* s, const std::u16string& path, bool first_only) {
    IMAGEFILE_INFO info;
    if (!get_imagefile_info(path, &info, false, false)) {
        ZOV_FAIL("zov get imagefile info!!");
        return -1;
    }
    if (s->signature != 0 && s->signature != info.signature) {
        ZOV_FAIL("pstorage->signature != 0 && pstorage->signature != signature");
        return -1;
    }
    uint8_t hb[zir::ZIR_IMAGE_HEADER::kSize];
    if (get_image_header(path, hb) != 0)
        return -1;
    auto h = zir::ZIR_IMAGE_HEADER::Parse(hb);
    const bool v10 = h.major == 1 && h.minor == 0;
    // True for the volume that begins its snapshot. A version 1.0 volume always counts as first.
    const bool first = v10 || h.first_vol_copy == h.vol;
    if (first_only && !first)
        return 0;
    const uint32_t key_first = v10 ? 0 : h.first_vol_copy;
    SNAP_DATA* loaded = nullptr;
    for (auto& p : s->snaps)
        if (SameKey(*p, info.signature, v10 ? 0 : h.inner_seq, info.time, key_first))
            loaded = p.get();
    // A loaded snapshot is read again only when it came from a later volume and this is its first
    // one. If a snapshot begins at volume 3 but was loaded from 4, volume 3 replaces it; in the
    // opposite order volume 4 is passed over.
    if (loaded && !(first && !loaded->from_first))
        return 0;
    // The volume is opened again by the number in its header, not by path, so its file must also
    // be reachable under the name built from that number.
    return load_snap_from_imagefile(s, h.vol, first);
}

}  // namespace

int load_image2(_STORAGE_DATA_* s, const char16_t* folder, const char16_t* base, int first_only) {
    if (!s || !folder || !base || !*folder || !*base) {
        ZOV_FAIL("!pstorage || !path || !basename");
        return -1;
    }
    // An earlier load is released, not leaked.
    ResetStorage(s, folder, base);
    std::string dir = U8(s->folder);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        ZOV_FAIL("no volume of %s in %s", U8(s->base).c_str(), dir.c_str());
        return -1;
    }
    struct Candidate {
        uint64_t number;
        std::u16string path;
    };
    std::vector<Candidate> found;
    const std::u16string& b = s->base;
    while (dirent* e = ::readdir(d)) {
        std::u16string n = text::FromUtf8(e->d_name);
        // The length test comes first because both substr calls below need at least the base and
        // four more characters.
        if (n.size() < b.size() + 4 || !text::EqualNoCase(n.substr(0, b.size()), b) ||
            !text::EqualNoCase(n.substr(n.size() - 4), u".zir"))
            continue;
        // What stands between base and extension must be digits: "Set12.zir" with base "Set"
        // leaves "12". "Set.zir" leaves nothing, which also passes and counts as number 0.
        std::u16string mid = n.substr(b.size(), n.size() - 4 - b.size());
        if (!std::all_of(mid.begin(), mid.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
            continue;
        std::u16string path = s->folder + n;
        if (!cfg::IsFile(U8(path)))
            continue;
        uint64_t num = 0;
        // Clamped at 2^32 in each step, so a long run of digits cannot overflow the 64-bit value.
        // Such names sort after every number that fits in 32 bits.
        for (char16_t c : mid) num = std::min<uint64_t>(num * 10 + (c - u'0'), UINT32_MAX + 1ull);
        found.push_back({num, path});
    }
    ::closedir(d);
    if (found.empty()) {
        ZOV_FAIL("no volume of %s in %s", U8(s->base).c_str(), dir.c_str());
        return -1;
    }
    // Directory order is arbitrary here: scan by volume number so loading is repeatable.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& c) {
        return a.number != c.number ? a.number < c.number : a.path < c.path;
    });
    // Results are ignored on purpose of the loop's design: one damaged volume must not stop the
    // rest, and the load succeeds if at least one snapshot was added.
    for (auto& c : found) zov_load_snap(s, c.path, first_only != 0);
    if (s->snaps.empty()) {
        ZOV_FAIL("no snapshot of %s could be loaded", U8(s->base).c_str());
        return -1;
    }
    return load_image_init(s);
}

int load_specified_range_snaps(_STORAGE_DATA_* s, const char16_t* folder, const char16_t* base,
                               uint32_t first, uint32_t last) {
    // Adds the volumes from first to last, both included, to what is already loaded. Folder and
    // base are used only when the storage has neither; otherwise its present ones stay in force.
    if (!s || !folder || !base)
        return -1;
    if (s->folder.empty() && s->base.empty())
        ResetStorage(s, folder, base);
    // Volume numbers never exceed what one set can hold; a wider range is a caller's mistake.
    if (last < first || last > uint32_t(INT32_MAX) || last - first > 65536) {
        ZOV_FAIL("!img_name!");
        return -1;
    }
    // Numbers without a file are skipped and failed loads do not stop the loop, so 0 does not mean
    // that anything was loaded.
    for (uint64_t v = first; v <= last; ++v) {
        std::u16string name = ResolveVolumeName(s, int32_t(v));
        if (name.empty()) {
            ZOV_FAIL("!img_name!");
            return -1;
        }
        if (cfg::IsFile(U8(name)))
            zov_load_snap(s, name, false);
    }
    return 0;
}

}  // namespace ZOV_READER_NS
