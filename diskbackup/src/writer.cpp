// The image writer: volumes laid down in the order of the volume format, units collected in the write
// buffer, volumes split before they would reach the size limit, the first volume completed at the
// end, and every volume of a failed backup deleted.
#include "writer.h"

#include "bcd_listing.h"
#include "sibling.h"

#include "platform/win32/text.h"
#include "zovpub/crc32.h"
#include "zovpub/util.h"

#include "unit_codec.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

namespace zovbak {
namespace {

constexpr size_t kLocationBufferBytes = 0x20000;  // first room of the location table
constexpr uint32_t kRunChunk = 128;               // flat runs written per chunk (1024 bytes)

// An empty result stands for a path that could not be converted; OpenVolume reports it and Abort
// skips it.
std::string Posix(const WString& path) {
    std::string out;
    if (!ZovPosixPath(path, out))
        return {};
    return out;
}

std::u16string CutComment(const WString& text) {
    std::u16string c = text.substr(0, zir::kMaxCommentChars);
    // A text of exactly kMaxCommentChars characters takes this test too, so a lone high surrogate
    // at its end is dropped as well.
    if (c.size() == zir::kMaxCommentChars && c.back() >= 0xD800 && c.back() <= 0xDBFF)
        c.pop_back();  // never keep half of a surrogate pair
    return c;
}

// The listing of a partition's boot configuration store, when it is usable.
bool ListStoreOf(BACKUP_PARTITION_INFO* part, postfix::BCD_LISTING& listing) {
    const char letter = char(part->head.drive_letter);
    std::string store;
    // The letter test runs first, so a partition with letter 0 ends here without a store lookup.
    // The cast matters because isalpha is undefined for negative char values.
    return std::isalpha(static_cast<unsigned char>(letter)) && postfix::UsableStoreOf(letter, store, listing);
}

// The partition of this disk that a device value names: "boot" the boot partition, "partition=X:"
// the one with that letter. A partition of another disk cannot be told by its start here.
BACKUP_PARTITION_INFO* NamedPartition(_DISK_INFOMATION* disk, const std::string& device,
                                      BACKUP_PARTITION_INFO* boot) {
    if (platform::win32::EqualsNoCase(W8(device), u"boot"))
        return boot;
    char letter = 0;
    if (!postfix::NamesPartition(device, &letter))
        return nullptr;
    // Only the partition's own letter is raised to upper case, so a match needs NamesPartition to
    // deliver an upper-case letter.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p))
        if (std::toupper(p->head.drive_letter) == letter)
            return p;
    return nullptr;
}

// Which partitions the disk's boot configuration names, for the restore to point it at them again:
// the boot manager's partition goes into the disk record, every loader entry into the record of its
// device partition (the entry's index, and the start of its system partition when that is another).
// False when nothing was found.
bool RecordBootConfiguration(_DISK_INFOMATION* disk, zir::ZIR_DISK_RECORD& r) {
    BACKUP_PARTITION_INFO* boot = nullptr;
    // The loop runs over every partition of the disk, not just the selected ones, and to the end
    // even after boot is found. Stopping early would leave entries of an earlier backup in the
    // heads that were not reached.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p)) {
        p->head.bcd_named = 0;  // recorded afresh by every backup
        std::memset(p->head.bcd_index, 0, sizeof p->head.bcd_index);
        std::memset(p->head.bcd_other_start, 0, sizeof p->head.bcd_other_start);
        if (!boot && zov_partition_is_primary(p) && zov_partition_is_bootable(p) && p->head.drive_letter)
            boot = p;
    }
    postfix::BCD_LISTING listing;
    if (!boot || !ListStoreOf(boot, listing))
        return false;
    // Entry 0 is taken as the boot manager and the loaders count from 1. That is what lets a
    // bcd_index of 0 mean a free slot below.
    BACKUP_PARTITION_INFO* manager = NamedPartition(disk, listing.entries[0].device, boot);
    if (!manager)
        return false;
    r.boot_kind = 2;
    r.boot_part_start = manager->start;
    for (size_t i = 1; i < listing.entries.size(); ++i) {
        const postfix::BCD_ENTRY& e = listing.entries[i];
        BACKUP_PARTITION_INFO* device = NamedPartition(disk, e.device, boot);
        if (!device)
            continue;
        // A loader that names a system partition not found on this disk is skipped whole. One that
        // names none is kept, with 0 as its other start.
        BACKUP_PARTITION_INFO* os = nullptr;
        if (!e.osdevice.empty() && !(os = NamedPartition(disk, e.osdevice, boot)))
            continue;
        ZOV_PART_HEAD& h = device->head;
        h.bcd_named = 1;
        // Takes the first free of three slots. Loader entries 1 and 3 on the same partition give
        // bcd_index {1, 3, 0}; a fourth entry for it finds no slot and is not recorded.
        for (int k = 0; k < 3; ++k)
            if (h.bcd_index[k] == 0) {
                h.bcd_index[k] = uint32_t(i);
                h.bcd_other_start[k] = os && os != device ? os->start : 0;
                break;
            }
    }
    return true;
}

}  // namespace

// The library allocates the name, so it is copied and then released with libzovimg_free. An empty
// result means that no name could be made.
WString Writer::VolumePath(uint32_t vol) const {
    WCHAR* name = libzovimg_create_image_name(o_.folder.c_str(), o_.base_name.c_str(), INT(vol));
    if (!name)
        return {};
    WString out(name);
    libzovimg_free(name);
    return out;
}

// Writes at pos_ and loops over short writes; a return of 0 counts as failure, which keeps the
// loop from spinning. pos_ moves only once all bytes are out. Since pwrite uses no file cursor,
// callers rewrite earlier parts of the volume by setting pos_ and putting it back afterwards.
bool Writer::WriteAt(const void* data, size_t size, const char* step) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd_, p + done, size - done, off_t(pos_ + done));
        if (n <= 0) {
            rep_.Fail(".\\backup.cpp", __LINE__, step, u"write image file failed!");
            return false;
        }
        done += size_t(n);
    }
    pos_ += size;
    return true;
}

// Buffered bytes belong at pos_, so pos_ + fill_ is the volume's logical end and stays the same
// across a flush. Code that calls WriteAt directly at the end of the data must flush first, or it
// would take the place of the buffered bytes.
bool Writer::FlushBuffer(const char* step) {
    if (fill_ == 0)
        return true;
    size_t n = fill_;
    fill_ = 0;
    return WriteAt(buffer_.data(), n, step);
}

// Lays down, disk by disk, the boot sectors and partition records, then the table of all disk
// records, whose offset goes back to the caller for the header or tailer. The area's size depends
// only on the selected partitions and the boot sector counts. These must not change during a
// backup: Split reserves room by the size of the first copy, and Finish overwrites that copy in
// place.
bool Writer::WriteDiskArea(bool final_pass, uint64_t& disk_table_offset) {
    std::vector<zir::ZIR_DISK_RECORD> records;
    for (_DISK_INFOMATION* d = o_.disks; d; d = d->next) {
        auto parts = SelectedParts(d);
        if (parts.empty())
            continue;
        zir::ZIR_DISK_RECORD r{};
        std::memcpy(r.tag, zir::kDiskTag, sizeof r.tag);
        r.geo_first = d->geometry.cylinders;
        r.geo_heads = d->geometry.heads;
        r.geo_sectors_per_track = d->geometry.sectors_per_track;
        r.geo_sectors_per_cylinder = d->geometry.sectors_per_cylinder;
        r.geo_total_sectors = d->geometry.total_sectors;
        std::string name = platform::win32::ToUtf8(platform::win32::FromField(d->name, 64));
        // At most 32 bytes are taken, and a name that fills them has no terminating zero; shorter
        // names are padded with zeros by r{}.
        std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), 32));
        r.disk_kind = d->kind;
        r.whole_disk = d->whole_disk ? 1 : 0;
        if (BACKUP_PARTITION_INFO* ext = zov_extended_partition(d)) {
            r.ext_length = ext->length;
            r.ext_start = ext->start;
            // The end is the last sector itself: start 2048 and length 1000 give 3047.
            r.ext_end = ext->start + ext->length - 1;
        }
        if (d->boot_sectors && d->boot_sector_count) {
            r.boot_count = d->boot_sector_count;
            r.boot_offset = pos_;
            if (!WriteAt(d->boot_sectors, size_t(d->boot_sector_count) * 512))
                return false;
            if (final_pass)
                r.disk_signature = zir::Get32(d->boot_sectors + 440);
        }
        // Only the last pass over the first volume's records carries the boot information; the
        // partition records below then hold the entries the boot configuration names.
        if (final_pass && !RecordBootConfiguration(d, r)) {
            // Without a usable boot configuration the disk's own boot kind is stored, reduced to 1
            // or 2, and the start is kept only for kind 2.
            r.boot_kind = d->boot_kind == 2 ? 2 : 1;
            r.boot_part_start = d->boot_kind == 2 ? d->boot_part_start : 0;
        }
        r.parts_offset = pos_;
        for (BACKUP_PARTITION_INFO* part : parts) {
            // The tag is set in a copy, which leaves the live head as it is.
            zir::ZIR_PART_RECORD stored = part->head;
            std::memcpy(stored.tag, zir::kPartTag, sizeof stored.tag);
            uint8_t rec[zir::ZIR_PART_RECORD::kSize];
            zir::SealPart(stored, rec);
            if (!WriteAt(rec, sizeof rec))
                return false;
            ++r.num_parts;
        }
        records.push_back(r);
    }
    disk_table_offset = pos_;
    for (const auto& r : records) {
        uint8_t rec[zir::ZIR_DISK_RECORD::kSize];
        zir::SealDisk(r, rec);
        if (!WriteAt(rec, sizeof rec))
            return false;
    }
    return true;
}

// Prepares the state shared by all volumes and opens the first one. The header fields, disk count
// and comment must be set before OpenVolume, which writes them out.
bool Writer::Begin() {
    created_.clear();
    fd_ = -1;
    current_ = nullptr;
    entry_open_ = false;
    try {
        // The buffer holds at least one frame of the largest written size, because
        // write_handle_func copies a frame in whole after at most one flush.
        buffer_.assign(std::max(o_.buffer_bytes, size_t(zir::kMaxWrittenFrame)), 0);
        // Room for 0x20000 / 8 = 16384 locations; the table can still grow beyond that.
        locations_.reserve(kLocationBufferBytes / 8);
        infos_.reserve(44);
    } catch (...) {
        ZOVBAK_FAIL(rep_, u"out of memory!!!!");
        return false;
    }
    header_ = zir::NewHeader();
    header_.signature = o_.signature;
    time_t t = time_t(o_.now);
    struct tm lt {};
    localtime_r(&t, &lt);
    zir::DateTime dt{unsigned(lt.tm_year + 1900), unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday),
                     unsigned(lt.tm_hour),        unsigned(lt.tm_min),     unsigned(lt.tm_sec)};
    header_.snap_time = zir::PackTime(dt);
    // The year is split in two: 2024 is stored as 20 and 24. Byte 3 is not set here.
    header_.date_time[0] = uint8_t(dt.year / 100);
    header_.date_time[1] = uint8_t(dt.year % 100);
    header_.date_time[2] = uint8_t(dt.month);
    header_.date_time[4] = uint8_t(dt.day);
    header_.date_time[5] = uint8_t(dt.hour);
    header_.date_time[6] = uint8_t(dt.minute);
    header_.date_time[7] = uint8_t(dt.second);
    header_.compression = o_.compression;
    header_.kind = o_.kind;
    first_vol_ = vol_ = o_.first_volume;
    header_.first_vol = header_.first_vol_copy = first_vol_;
    header_.inner_seq = o_.inner_seq;
    uint32_t disks = 0;
    for (_DISK_INFOMATION* d = o_.disks; d; d = d->next) {
        // The same test as in WriteDiskArea, so that num_disks agrees with the number of disk
        // records written.
        if (SelectedParts(d).empty())
            continue;
        ++disks;
        // Has to come before OpenVolume, which writes these boot sectors into the first disk area.
        if (d->boot_sectors && d->boot_sector_count && o_.sibling_record)
            zov_normal_backup_change_protected_disk_mbr(d, d->boot_sectors, o_.sibling_record);
    }
    header_.num_disks = disks;
    comment_ = CutComment(o_.comment);
    return OpenVolume();
}

bool Writer::OpenVolume() {
    // Counts volumes from the first one, not from zero: with a first volume of 3 and a limit of
    // 512, volume 514 is still allowed and 515 is refused.
    if (vol_ - first_vol_ + 1 > zir::kMaxVolumes) {
        ZOVBAK_FAIL(rep_, u"the backup needs more than 512 volumes: choose a larger volume size!");
        return false;
    }
    WString path = VolumePath(vol_);
    std::string posix = Posix(path);
    if (path.empty() || posix.empty()) {
        ZOVBAK_FAIL(rep_, u"invalid image file name!");
        return false;
    }
    // A volume of another backup is never replaced, unless the caller asked to start over at 0.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (o_.replace ? O_TRUNC : O_EXCL);
    fd_ = ::open(posix.c_str(), flags, 0644);
    if (fd_ < 0) {
        ZOVBAK_FAIL(rep_, W8("creating image file " + posix + " failed: " + std::strerror(errno)));
        return false;
    }
    // Listed only once the open has succeeded. If the path were added earlier, a refusal because
    // the file exists would make Abort delete a file that this backup did not create.
    created_.push_back(path);
    pos_ = 0;
    header_.vol = vol_;
    // Two bytes per character and two for the closing zero: a comment of 3 characters takes 8
    // bytes.
    uint32_t csize = comment_.empty() ? 0 : uint32_t(comment_.size() * 2 + 2);
    header_.comment_offset = csize ? zir::ZIR_IMAGE_HEADER::kSize : 0;
    header_.comment_length = csize;
    uint8_t h[zir::ZIR_IMAGE_HEADER::kSize];
    // This first header mainly holds the place, as the disk table's offset is not known yet. It is
    // sealed and written again at position 0 once the disk area is down, and pos_ then returns to
    // the end.
    zir::SealHeader(header_, h);
    if (!WriteAt(h, sizeof h))
        return false;
    if (csize) {
        std::vector<uint8_t> c(csize, 0);
        for (size_t i = 0; i < comment_.size(); ++i) zir::Put16(c.data() + 2 * i, comment_[i]);
        if (!WriteAt(c.data(), c.size()))
            return false;
    }
    if (vol_ == first_vol_)
        first_disks_pos_ = pos_;
    uint64_t start = pos_, dto = 0;
    if (!WriteDiskArea(false, dto))
        return false;
    // Kept for Split, which must leave room for the second copy of the disk area that EndVolume
    // writes.
    disk_bytes_ = pos_ - start;
    header_.disk_table_offset = dto;
    zir::SealHeader(header_, h);
    uint64_t end = pos_;
    pos_ = 0;
    if (!WriteAt(h, sizeof h))
        return false;
    pos_ = end;
    data_start_ = pos_;
    // Locations and unit infos describe one volume only, so each volume starts with empty tables.
    locations_.clear();
    infos_.clear();
    fill_ = 0;
    return true;
}

// Turns the open entry into a finished unit info; without an open one it does nothing. The end
// includes bytes still in the buffer. With 10 locations at the start and 25 now, loc_byte_offset
// is 80 and loc_bytes is 25 * 8 - 80 = 120. It must run before EndVolume writes the infos.
void Writer::CloseEntry() {
    if (!entry_open_)
        return;
    entry_.data_end = pos_ + fill_;
    entry_.loc_bytes = uint32_t(locations_.size() * 8 - entry_.loc_byte_offset);
    infos_.push_back(entry_);
    entry_open_ = false;
}

void Writer::StartPartition(PartWork& w) {
    current_ = &w;
    entry_ = zir::ZIR_UNIT_INFO{};
    entry_.first_unit_offset = pos_ + fill_;
    entry_.loc_byte_offset = locations_.size() * 8;
    entry_open_ = true;
    ZOV_PART_HEAD& h = w.part->head;
    // The index that the open entry will get when CloseEntry appends it; it counts within the
    // volume named by first_unit_vol.
    h.unit_info_index = uint32_t(infos_.size());
    h.first_unit_vol = vol_;
    h.last_unit_vol = vol_;
    h.raw_bytes = 0;
    h.stored_bytes = 0;
    h.float2 = 0;
}

// Makes sure that n more bytes fit, and otherwise ends this volume and goes on in the next. The
// sum adds to the data everything EndVolume still has to write: locations, unit infos with one
// more for the open entry, disk area, comment and tailer. A sum equal to the limit already splits.
// Callers must read vol_ and pos_ after this call, since both may have changed.
bool Writer::Split(uint64_t n) {
    uint64_t csize = comment_.empty() ? 0 : comment_.size() * 2 + 2;
    uint64_t t = pos_ + fill_ + n + locations_.size() * 8 + (infos_.size() + 1) * zir::ZIR_UNIT_INFO::kSize +
                 disk_bytes_ + csize + zir::ZIR_IMAGE_TAILER::kSize;
    if (t < o_.volume_limit)
        return true;
    if (!FlushBuffer())
        return false;
    bool reopen = entry_open_;
    CloseEntry();
    if (!EndVolume(false))
        return false;
    ++vol_;
    if (!OpenVolume())
        return false;
    // A partition cut by the split goes on under a new entry at the start of the new volume's
    // data. Its head keeps first_unit_vol, and EndPartition sets the last one.
    if (reopen) {
        entry_ = zir::ZIR_UNIT_INFO{};
        entry_.first_unit_offset = data_start_;
        entry_.loc_byte_offset = 0;
        entry_open_ = true;
    }
    return true;
}

// Debug mode: every frame is proven sound before it is written.
bool Writer::CheckFrame(const uint8_t* frame, uint32_t length) {
    // A frame is a 4-byte start mark, the compressed data, an end mark, the checksum of the raw
    // unit and the checksum of the compressed data. With length 1016 there are 1000 compressed
    // bytes at offset 4, and the last three fields lie at 1004, 1008 and 1012. The length test
    // comes first because the unsigned offsets would wrap for shorter frames.
    if (length < 16 || zir::Get32(frame) != zir::kFrameStart ||
        zir::Get32(frame + length - 12) != zir::kFrameEnd) {
        ZOVBAK_FAIL(rep_, u"original CRC32 error before write to disk!");
        return false;
    }
    const uint32_t zlen = length - 16;
    if (libzovpub_crc32_calc(frame + 4, zlen) != zir::Get32(frame + length - 4)) {
        ZOVBAK_FAIL(rep_, u"CRC32 error (after compression) before write to disk!");
        return false;
    }
    std::vector<uint8_t> unit(zir::kMaxFrame);
    size_t n = 0;
    int rc = zir::InflateBuffer(zir::ThreadDecompressor(), frame + 4, zlen, unit.data(), unit.size(), &n);
    if (rc != Z_OK || n != zir::kUnitSize) {
        ZOVBAK_FAIL(rep_, W8("Check: Uncompression error=" + std::to_string(rc) +
                             " before write to disk!.ANYWAY,TRY AGAIN!"));
        return false;
    }
    if (libzovpub_crc32_calc(unit.data(), zir::kUnitSize) != zir::Get32(frame + length - 8)) {
        // next_write_unit has already moved on to the following unit, hence the minus 1.
        ZOVBAK_FAIL(rep_, W8("walk->crc32 error(" + std::to_string(next_write_unit - 1) +
                             ") before write to disk!, WHY!"));
        return false;
    }
    return true;
}

// Takes finished frames strictly in unit order, because a unit's location is found by its place in
// the table; a gap or repeat fails the backup. The frame is only buffered here, so a write error
// may show up in a later call.
bool Writer::write_handle_func(const uint8_t* frame, uint32_t length, uint32_t unit) {
    if (unit != next_write_unit) {
        ZOVBAK_FAIL(
            rep_,
            W8("next_write_unit != walk->unit, next_write_unit=" + std::to_string(next_write_unit) + "\n"));
        return false;
    }
    ++next_write_unit;
    if (o_.debug && !CheckFrame(frame, length))
        return false;
    if (fill_ + length > buffer_.size() && !FlushBuffer())
        return false;
    try {
        // The final file offset of the frame, although it is not on disk yet: pos_ 4096 with 512
        // bytes buffered gives 4608, which a later flush does not change.
        locations_.push_back(pos_ + fill_);
    } catch (...) {
        ZOVBAK_FAIL(rep_, u"out of memory!!!!");
        return false;
    }
    std::memcpy(buffer_.data() + fill_, frame, length);
    fill_ += length;
    if (current_) {
        current_->part->head.raw_bytes += zir::kUnitSize;
        current_->part->head.stored_bytes += length;
    }
    // The room is checked after the frame, on behalf of the next one. Its compressed size is not
    // known yet, so a full raw unit is reserved.
    return Split(zir::kUnitSize);
}

// Closes the entry before the current partition is cleared, so what is buffered afterwards counts
// neither as its unit data nor in its byte totals. vol_ already includes a split caused by the
// last frame.
bool Writer::EndPartition(PartWork& w) {
    w.part->head.last_unit_vol = vol_;
    if (!FlushBuffer())
        return false;
    CloseEntry();
    current_ = nullptr;
    return true;
}

bool Writer::WriteRunTable(PartWork& w, const std::vector<Run>& runs) {
    std::vector<uint8_t> flat;
    for (const Run& r : runs) {
        uint64_t s = r.start, left = r.count;
        while (left) {  // the top bit of a count marks a removal run: longer runs come in pieces
            // A run of 0x80000000 sectors becomes one piece of 0x7FFFFFFF and one of 1, the second
            // starting where the first ends.
            uint64_t n = std::min<uint64_t>(left, 0x7FFFFFFF);
            uint8_t e[zir::ZIR_FLAT_RUN::kSize];
            zir::ZIR_FLAT_RUN{uint32_t(s), uint32_t(n)}.Serialize(e);
            flat.insert(flat.end(), e, e + sizeof e);
            s += n;
            left -= n;
        }
    }
    // Room for a full chunk is settled before the table's volume and offset are recorded; a split
    // after that would leave them pointing into the volume just closed. Later chunks may still
    // move to the next volume, so the head holds the start of the table and its total length. An
    // empty run list gets a position and length 0.
    if (!Split(kRunChunk * zir::ZIR_FLAT_RUN::kSize))
        return false;
    ZOV_PART_HEAD& h = w.part->head;
    h.runs_vol = vol_;
    h.runs_offset = pos_ + fill_;
    h.runs_length = 0;
    for (size_t at = 0; at < flat.size(); at += kRunChunk * zir::ZIR_FLAT_RUN::kSize) {
        size_t n = std::min<size_t>(kRunChunk * zir::ZIR_FLAT_RUN::kSize, flat.size() - at);
        if (!Split(n))
            return false;
        if (fill_ + n > buffer_.size() && !FlushBuffer())
            return false;
        std::memcpy(buffer_.data() + fill_, flat.data() + at, n);
        fill_ += n;
        h.runs_length += uint32_t(n);
    }
    return true;
}

// Writes the closing part of a volume in fixed order: remaining data, locations, unit infos, a
// second disk area, comment and, at the very end, the tailer with the offsets of the others. The
// caller must have closed the open entry, or its unit info would be missing from the table.
bool Writer::EndVolume(bool last) {
    if (!FlushBuffer())
        return false;
    zir::ZIR_IMAGE_TAILER t = zir::NewTailer();
    t.num_disks = header_.num_disks;
    t.data_begin = data_start_;
    t.loc_offset = pos_;
    std::vector<uint8_t> bytes(locations_.size() * 8);
    for (size_t i = 0; i < locations_.size(); ++i) zir::Put64(bytes.data() + i * 8, locations_[i]);
    if (!WriteAt(bytes.data(), bytes.size()))
        return false;
    t.unit_info_count = uint32_t(infos_.size());
    t.unit_info_offset = pos_;
    for (const auto& e : infos_) {
        uint8_t rec[zir::ZIR_UNIT_INFO::kSize];
        e.Serialize(rec);
        if (!WriteAt(rec, sizeof rec))
            return false;
    }
    uint64_t dto = 0;
    if (!WriteDiskArea(false, dto))
        return false;
    t.disk_table_offset = dto;
    if (!comment_.empty()) {
        std::vector<uint8_t> c(comment_.size() * 2 + 2, 0);
        for (size_t i = 0; i < comment_.size(); ++i) zir::Put16(c.data() + 2 * i, comment_[i]);
        t.comment_offset = pos_;
        t.comment_length = uint32_t(c.size());
        if (!WriteAt(c.data(), c.size()))
            return false;
    }
    if (last) {
        t.last_vol = 1;
        // First volume 3 and last volume 5 give a total of 3; the tailers of earlier volumes are
        // written without this, as the count is not known then.
        t.total_vol = vol_ - first_vol_ + 1;
    }
    uint8_t rec[zir::ZIR_IMAGE_TAILER::kSize];
    zir::SealTailer(t, rec);
    if (!WriteAt(rec, sizeof rec))
        return false;
    int fd = fd_;
    // Cleared before the close, so that Abort does not close the same descriptor a second time if
    // this one fails.
    fd_ = -1;
    if (::close(fd) != 0) {
        ZOVBAK_FAIL(rep_, u"closing image file failed!");
        return false;
    }
    return true;
}

// Ends the last volume, then reopens the first and rewrites its header and opening disk area in
// place. That area was written before any unit, so only now can its partition records carry the
// final byte counts, volumes and run table positions.
bool Writer::Finish() {
    if (!EndVolume(true))
        return false;
    // The first volume gets the volume count; without it no reader accepts the set, so a failure
    // here fails the backup.
    std::string posix = Posix(VolumePath(first_vol_));
    fd_ = o_.fail_reopen_first ? -1 : ::open(posix.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        ZOVBAK_FAIL(rep_, u"reopening the first image file failed!");
        return false;
    }
    vol_ = first_vol_;
    // header_ still carries the number of the last volume opened and must be set back before it is
    // sealed for the first.
    header_.vol = first_vol_;
    header_.total_vol = uint32_t(created_.size());
    uint8_t h[zir::ZIR_IMAGE_HEADER::kSize];
    zir::SealHeader(header_, h);
    pos_ = 0;
    if (!WriteAt(h, sizeof h))
        return false;
    pos_ = first_disks_pos_;
    uint64_t dto = 0;
    if (!WriteDiskArea(true, dto))
        return false;
    header_.disk_table_offset = dto;
    zir::SealHeader(header_, h);
    pos_ = 0;
    if (!WriteAt(h, sizeof h))
        return false;
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ZOVBAK_FAIL(rep_, u"closing the first image file failed!");
        return false;
    }
    return true;
}

// Deletes just the volumes this writer created, and a second call finds nothing left to delete. It
// is for failed backups only: Finish leaves created_ filled, so calling this after a success would
// remove the finished image.
void Writer::Abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    for (const WString& path : created_) {
        std::string posix = Posix(path);
        if (!posix.empty())
            ::unlink(posix.c_str());
    }
    created_.clear();
}

}  // namespace zovbak
