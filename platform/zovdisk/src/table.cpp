// Partition tables: MBR with the extended chain and GPT, read and written byte-exact.
#include "internal.h"

#include "platform/win32/error.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

using platform::win32::SetLastError;

namespace zovdisk {

namespace {

// ParseGpt turns an entry of this type into 0xEF and BuildGpt turns 0xEF back into it, so the type
// survives reading and writing.
constexpr uint8_t kEspGuid[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                  0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
// Bounds the walk along the extended chain, and with it the time and memory a damaged disk can
// cost.
constexpr uint32_t kMaxLogical = 128;
// The most sectors ParseTable saves from the start of a disk: 2048 sectors, or 1 MiB.
constexpr uint32_t kMaxBootSectors = 2048;

// The three MBR types that mark an extended partition. Both the container's own entry and the
// links of its chain are tested with this.
bool IsExtendedType(uint8_t t) {
    return t == 0x05 || t == 0x0F || t == 0x85;
}

// Used on GUIDs: a zero type GUID marks an unused GPT entry, and a zero GUID in the model is one
// that BuildGpt still has to fill in.
bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

std::string Num(uint64_t v) {
    return std::to_string(v);
}

// The header's fields after decoding, not its layout on disk. ReadGpt fills them before its last
// checks, so the values count only when it returns true.
struct GptHeader {
    uint64_t my_lba, alt_lba, first_usable, last_usable, entries_lba;
    uint32_t count, entry_size, entries_crc;
    uint8_t guid[16];
};

// Reads and checks one GPT header and its entry array.
bool ReadGpt(const SectorReader& read, uint64_t total, uint64_t lba, GptHeader& h,
             std::vector<uint8_t>& entries, std::string& error) {
    uint8_t s[512];
    if (!read(lba, 1, s)) {
        error = "cannot read the GPT header at sector " + Num(lba);
        return false;
    }
    if (memcmp(s, "EFI PART", 8) != 0) {
        error = "no GPT header at sector " + Num(lba);
        return false;
    }
    uint32_t hsize = Get32(s + 12);
    // The fields read below end at byte 92, and the checksum runs over `hsize` bytes of a 512-byte
    // buffer, so both limits are needed before anything else is read.
    if (hsize < 92 || hsize > 512) {
        error = "GPT header size " + Num(hsize) + " is invalid";
        return false;
    }
    uint32_t crc = Get32(s + 16);
    // The header's checksum is defined with its own field set to zero, so the stored value is
    // saved and cleared first.
    Put32(s + 16, 0);
    if (Crc32(s, hsize) != crc) {
        error = "GPT header CRC mismatch at sector " + Num(lba);
        return false;
    }
    h.my_lba = Get64(s + 24);
    h.alt_lba = Get64(s + 32);
    h.first_usable = Get64(s + 40);
    h.last_usable = Get64(s + 48);
    memcpy(h.guid, s + 56, 16);
    h.entries_lba = Get64(s + 72);
    h.count = Get32(s + 80);
    h.entry_size = Get32(s + 84);
    h.entries_crc = Get32(s + 88);
    // Each header records the sector it lies in. A mismatch means a header that was copied or
    // moved here, even though its checksum holds.
    if (h.my_lba != lba) {
        error = "GPT header at sector " + Num(lba) + " names itself " + Num(h.my_lba);
        return false;
    }
    // These limits also bound the memory taken below: at most 16384 entries of 4096 bytes, 64 MiB.
    if (h.entry_size < 128 || h.entry_size % 8 || h.entry_size > 4096 || h.count == 0 || h.count > 16384) {
        error = "GPT entry array shape is invalid";
        return false;
    }
    // 128 entries of 128 bytes are 16384 bytes, or 32 sectors; a partly filled last sector is
    // rounded up.
    uint64_t bytes = uint64_t(h.count) * h.entry_size;
    uint64_t sectors = (bytes + 511) / 512;
    // entries_lba is compared with the disk's length before the array's size is added, so the sum
    // cannot wrap around.
    if (h.first_usable > h.last_usable || h.last_usable >= total || h.entries_lba >= total ||
        h.entries_lba + sectors > total) {
        error = "GPT header describes space past the disk's end";
        return false;
    }
    entries.assign(sectors * 512, 0);
    if (!read(h.entries_lba, static_cast<uint32_t>(sectors), entries.data())) {
        error = "cannot read the GPT entries";
        return false;
    }
    // The checksum covers exactly the entries, without the padding that fills the last sector; the
    // resize below drops that padding.
    if (Crc32(entries.data(), bytes) != h.entries_crc) {
        error = "GPT entry array CRC mismatch";
        return false;
    }
    entries.resize(bytes);
    return true;
}

// Reads the table from the primary header in sector 1, or from the backup in the last sector when
// the primary fails a check. Using the backup is still a success but leaves a warning. On failure
// `out` may already hold some entries, so it must not be used.
bool ParseGpt(const SectorReader& read, uint64_t total, ParsedTable& out, std::string& error) {
    GptHeader h{};
    std::vector<uint8_t> entries;
    std::string perr;
    if (!ReadGpt(read, total, 1, h, entries, perr)) {
        std::string berr;
        if (!ReadGpt(read, total, total - 1, h, entries, berr)) {
            // Both reasons are reported, since the disk has two separate headers and each was
            // rejected for its own.
            error = perr + "; backup: " + berr;
            return false;
        }
        out.warning = "primary GPT is damaged (" + perr + "), the backup was used";
    }
    out.kind = ZOV_TABLE_GPT;
    memcpy(out.disk_guid, h.guid, 16);
    out.first_usable = h.first_usable;
    out.last_usable = h.last_usable;
    out.entry_count = h.count;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint8_t* e = entries.data() + size_t(i) * h.entry_size;
        // An unused entry may stand between used ones, so the loop skips it and goes on to the end
        // of the array.
        if (AllZero(e, 16))
            continue;
        uint64_t first = Get64(e + 32), last = Get64(e + 40);
        // Both ends are inclusive, so an entry with first equal to last is one sector long, and
        // t.length below adds 1.
        if (last < first || first < h.first_usable || last > h.last_usable) {
            error = "GPT entry " + Num(i + 1) + " lies outside the usable space";
            return false;
        }
        TableEntry t;
        t.start = first;
        t.length = last - first + 1;
        // The one-byte type has no counterpart in a GPT: 0xEF stands for the EFI system partition
        // and 0xEE for any other. The exact type stays in type_guid.
        t.type = memcmp(e, kEspGuid, 16) == 0 ? 0xEF : 0xEE;
        // The number follows the entry's place in the array, not its position on the disk: index 4
        // gives number 5 even if indexes 1 to 3 are unused.
        t.number = i + 1;
        t.table.table_kind = ZOV_TABLE_GPT;
        t.table.gpt_index = i;
        memcpy(t.table.type_guid, e, 16);
        memcpy(t.table.unique_guid, e + 16, 16);
        t.table.attributes = Get64(e + 48);
        memcpy(t.table.name, e + 56, 72);
        ranges.push_back({t.start, last});
        out.entries.push_back(t);
    }
    // After sorting by start, comparing neighbours is enough: if any two ranges overlap, some
    // neighbouring pair does. 2048-4095 next to 4096-8191 passes, while a second range starting at
    // 4095 fails.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first <= ranges[i - 1].second) {
            error = "GPT entries overlap at sector " + Num(ranges[i].first);
            return false;
        }
    // Callers get the entries in disk order; `number` and gpt_index still tell where each one sits
    // in the array.
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.start < b.start; });
    return true;
}

}  // namespace

// Computes the CRC-32 that GPT uses, by way of zlib. Empty input gives 0.
uint32_t Crc32(const uint8_t* data, size_t len) {
    uLong c = crc32(0L, Z_NULL, 0);
    while (len) {
        // zlib takes the length as a uInt, which may be narrower than size_t, so long input goes
        // in pieces of at most 1 GiB with the running value carried along.
        uInt n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        c = crc32(c, data, n);
        data += n;
        len -= n;
    }
    return static_cast<uint32_t>(c);
}

// Reads sector 0 and decides between no table, a GPT and an MBR. A disk without a table is a
// success: it returns true with no entries and no saved boot sectors. For the other two it
// collects the checked entries and then the sectors in front of the first partition.
bool ParseTable(const SectorReader& read, uint64_t total, ParsedTable& out, std::string& error) {
    out = ParsedTable{};
    if (total < 1) {
        error = "the disk is empty";
        return false;
    }
    uint8_t mbr[512];
    if (!read(0, 1, mbr)) {
        error = "cannot read sector 0";
        return false;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return true;  // no table
    for (int i = 0; i < 4; ++i) {
        // A partition entry starts with 0 or 0x80. The boot sector of a file system ends in 55 AA
        // too, but has code or text in this area, so any other value shows that there is no table
        // here.
        uint8_t boot = mbr[446 + 16 * i];
        if (boot != 0 && boot != 0x80)
            return true;  // a boot sector of a whole-disk file system
    }
    out.disk_signature = Get32(mbr + 440);
    bool gpt = false;
    // One 0xEE entry in any of the four slots is enough to treat the disk as GPT; the other MBR
    // entries are then ignored.
    for (int i = 0; i < 4; ++i)
        if (mbr[446 + 16 * i + 4] == 0xEE)
            gpt = true;
    if (gpt) {
        // The smallest disk for 128 entries: 34 sectors in front, 33 behind and one usable sector
        // between them. BuildGpt reaches the same 68 as 34 + 32 + 2.
        if (total < 68) {
            error = "the disk is too small for a GPT";
            return false;
        }
        if (!ParseGpt(read, total, out, error))
            return false;
    } else {
        out.kind = ZOV_TABLE_MBR;
        const TableEntry* ext = nullptr;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* e = mbr + 446 + 16 * i;
            uint8_t type = e[4];
            // The fields have 32 bits but are widened here, so start + count cannot wrap in the
            // check below.
            uint64_t start = Get32(e + 8), count = Get32(e + 12);
            if (type == 0 || count == 0)
                continue;
            // A start of 0 would place the partition over the table itself.
            if (start == 0 || start + count > total) {
                error = "partition " + Num(i + 1) + " lies past the disk's end (start " + Num(start) + ", " +
                        Num(count) + " sectors, disk " + Num(total) + ")";
                return false;
            }
            TableEntry t;
            t.start = start;
            t.length = count;
            t.type = type;
            t.boot = e[0];
            t.number = i + 1;
            t.table.table_kind = ZOV_TABLE_MBR;
            // The slot is kept apart from the disk order, so zov_table_write can put the entry
            // back where it was.
            t.table.slot = static_cast<uint8_t>(i);
            if (IsExtendedType(type)) {
                if (ext) {
                    error = "more than one extended partition";
                    return false;
                }
                t.flags = ZOV_PART_FLAG_EXTENDED;
            }
            // Only the four primary entries are compared here. Logical partitions lie inside the
            // extended one and are checked while the chain is walked.
            ranges.push_back({start, start + count - 1});
            out.entries.push_back(t);
            if (IsExtendedType(type))
                ext = &out.entries.back();
        }
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); ++i)
            if (ranges[i].first <= ranges[i - 1].second) {
                error = "partitions overlap at sector " + Num(ranges[i].first);
                return false;
            }
        std::stable_sort(out.entries.begin(), out.entries.end(),
                         [](const TableEntry& a, const TableEntry& b) { return a.start < b.start; });
        // Sorting moved the entries, so the extended one is looked up again by its flag.
        ext = nullptr;
        for (auto& e : out.entries)
            if (e.flags & ZOV_PART_FLAG_EXTENDED)
                ext = &e;
        if (ext) {
            // ext_end is inclusive. Logical partitions are gathered in their own vector, so
            // out.entries stays unchanged while the chain is read.
            const uint64_t ext_start = ext->start, ext_end = ext->start + ext->length - 1;
            std::vector<TableEntry> logical;
            std::set<uint64_t> seen;
            uint64_t ebr = ext_start;
            uint64_t prev_end = ext_start;
            // Numbers 1 to 4 belong to the primary slots, so logical partitions count from 5 even
            // when some slots are empty.
            uint32_t number = 5;
            while (true) {
                if (!seen.insert(ebr).second) {
                    error = "the extended partition's chain loops at sector " + Num(ebr);
                    return false;
                }
                if (logical.size() >= kMaxLogical) {
                    error = "the extended partition's chain is longer than " + Num(kMaxLogical);
                    return false;
                }
                uint8_t s[512];
                if (!read(ebr, 1, s)) {
                    error = "cannot read the extended table at sector " + Num(ebr);
                    return false;
                }
                // A first table without a signature means that no logical partition was ever made.
                // Further along, the chain has promised a table, so a missing signature is an
                // error.
                if (s[510] != 0x55 || s[511] != 0xAA) {
                    if (ebr == ext_start)
                        break;  // an empty extended partition
                    error = "the extended table at sector " + Num(ebr) + " has no signature";
                    return false;
                }
                // An extended table uses two of its four slots: the first describes a logical
                // partition, the second points to the next table.
                const uint8_t* e0 = s + 446;
                const uint8_t* e1 = s + 462;
                if (e0[4] != 0 && Get32(e0 + 12) != 0) {
                    // A logical start counts from the table that holds it, while the link below
                    // counts from the start of the extended partition. With the container at 4096,
                    // a first entry of 2048 gives sector 6144, and a link of 12288 gives a next
                    // table at 16384.
                    uint64_t start = ebr + Get32(e0 + 8), count = Get32(e0 + 12);
                    if (start <= ebr || start + count - 1 > ext_end || start < prev_end) {
                        error = "logical partition " + Num(number) + " lies outside its extended partition";
                        return false;
                    }
                    TableEntry t;
                    t.start = start;
                    t.length = count;
                    t.type = e0[4];
                    // Unlike the primary entries, which keep their byte as read, any value other
                    // than 0x80 becomes 0 here.
                    t.boot = e0[0] == 0x80 ? 0x80 : 0;
                    t.flags = ZOV_PART_FLAG_LOGICAL;
                    t.number = number++;
                    t.table.table_kind = ZOV_TABLE_MBR;
                    // Remembered so that zov_table_write can leave the table in the same sector.
                    t.table.ebr_sector = ebr;
                    prev_end = start + count - 1;
                    logical.push_back(t);
                }
                // A table without a link ends the chain. An empty first slot does not: the walk
                // goes on if the second slot still points onward.
                if (!IsExtendedType(e1[4]) || Get32(e1 + 12) == 0)
                    break;
                uint64_t next = ext_start + Get32(e1 + 8);
                // Links must lead forward and stay inside the container, so each step raises `ebr`
                // and the walk has to end.
                if (next <= ebr || next > ext_end) {
                    if (next == ebr || seen.count(next)) {
                        error = "the extended partition's chain loops at sector " + Num(next);
                    } else {
                        error = "the extended chain points outside its extended partition (sector " +
                                Num(next) + ")";
                    }
                    return false;
                }
                ebr = next;
            }
            // Logical partitions follow their container.
            size_t at = 0;
            while (out.entries[at].start != ext_start) ++at;
            out.entries.insert(out.entries.begin() + at + 1, logical.begin(), logical.end());
        }
    }
    // With no entries at all this stays at `total`, and the cap below decides how much is kept.
    uint64_t first = total;
    for (const auto& e : out.entries) first = std::min(first, e.start);
    // A first partition at sector 63 keeps 63 sectors, one at 4096 keeps 2048. A GPT disk keeps at
    // least 34 sectors, enough for the MBR, the primary header and 128 entries, as far as the disk
    // reaches.
    uint64_t keep = std::min<uint64_t>({first, kMaxBootSectors, total});
    if (out.kind == ZOV_TABLE_GPT)
        keep = std::max<uint64_t>(keep, std::min<uint64_t>(34, total));
    out.boot_sectors.assign(keep * 512, 0);
    if (!read(0, static_cast<uint32_t>(keep), out.boot_sectors.data())) {
        error = "cannot read the boot sectors";
        return false;
    }
    return true;
}

}  // namespace zovdisk

using namespace zovdisk;

namespace {

// A short read counts as a failure, so after true the whole buffer is filled.
bool DiskRead(_DISK_INFOMATION* d, uint64_t s, uint32_t n, void* b) {
    return d->ops->read_sectors(d, s, n, b) == static_cast<int64_t>(n);
}
// A partial write is reported as a failure too, though part of the data may have reached the disk.
bool DiskWrite(_DISK_INFOMATION* d, uint64_t s, uint32_t n, const void* b) {
    return d->ops->write_sectors(d, s, n, b) == static_cast<int64_t>(n);
}

// The disk must be open for writing; open it for the call when it is not.
struct WriteSession {
    _DISK_INFOMATION* d;
    bool opened = false;
    bool ok = true;
    explicit WriteSession(_DISK_INFOMATION* disk) : d(disk) {
        // A disk already open for writing is used as it is and stays open. One open in another
        // mode is closed and reopened, and is closed again at the end, so after the call it has to
        // be opened anew for reading.
        if (d->handle < 0 || d->open_mode != ZOV_OPEN_WRITE) {
            if (d->handle >= 0)
                d->ops->close(d);
            ok = d->ops->open(d, ZOV_OPEN_WRITE) == 0;
            opened = ok;
        }
    }
    ~WriteSession() {
        if (opened)
            d->ops->close(d);
    }
};

// Packs a sector number into the three CHS bytes of an MBR entry. With 255 heads and 63 sectors
// per track, sector 2048 is cylinder 0, head 32, sector 33, stored as 20 21 00 in hexadecimal.
void Chs(const _DISK_INFOMATION* d, uint64_t lba, uint8_t* out) {
    uint32_t heads = d->geometry.heads ? d->geometry.heads : 255;
    uint32_t spt = d->geometry.sectors_per_track ? d->geometry.sectors_per_track : 63;
    uint64_t cyl = lba / (uint64_t(heads) * spt);
    // CHS has ten bits for the cylinder. Larger addresses get this fixed value, and readers go by
    // the LBA fields instead.
    if (cyl > 1023) {
        out[0] = 0xFE;
        out[1] = 0xFF;
        out[2] = 0xFF;
        return;
    }
    uint32_t head = static_cast<uint32_t>((lba / spt) % heads);
    uint32_t sec = static_cast<uint32_t>(lba % spt) + 1;
    out[0] = static_cast<uint8_t>(head);
    // The sector takes the low six bits and the cylinder's top two bits go above them: cylinder
    // 300 puts 0x40 here and 0x2C in the last byte.
    out[1] = static_cast<uint8_t>((sec & 0x3F) | ((cyl >> 2) & 0xC0));
    out[2] = static_cast<uint8_t>(cyl & 0xFF);
}

bool FitsU32(uint64_t v) {
    return v <= 0xFFFFFFFFull;
}

// Fills one 16-byte entry. `start` is the absolute sector and feeds the CHS fields; `rel` goes
// into the start field and differs from it inside the extended chain. `count` must be at least 1,
// as the last sector is computed from it, and the caller makes sure the values fit 32 bits.
void PutEntry(const _DISK_INFOMATION* d, uint8_t* e, uint8_t boot, uint8_t type, uint64_t start, uint64_t rel,
              uint64_t count) {
    e[0] = boot;
    Chs(d, start, e + 1);
    e[4] = type;
    Chs(d, start + count - 1, e + 5);
    Put32(e + 8, static_cast<uint32_t>(rel));
    Put32(e + 12, static_cast<uint32_t>(count));
}

uint64_t TotalSectors(_DISK_INFOMATION* d) {
    return d->geometry.total_sectors;
}

}  // namespace

// Writes the model as an MBR with its extended chain. The whole layout is checked and built in
// memory first, so a model that does not fit leaves the disk's sectors as they were. The model's
// table kind, signature and slots are updated after the writes have succeeded.
int zov_table_write(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    WriteSession ws(disk);
    if (!ws.ok) {
        Report(platform::win32::GetLastError(), "zov table write: cannot open the disk for writing");
        return -1;
    }
    const uint64_t total = TotalSectors(disk);
    uint8_t mbr[512];
    if (!DiskRead(disk, 0, 1, mbr)) {
        Report(ERROR_READ_FAULT, "zov table write: cannot read sector 0");
        return -1;
    }
    // Boot code already on the disk is kept. Only a sector 0 without a signature takes the saved
    // one, up to byte 446 and so with the disk signature at 440.
    if ((mbr[510] != 0x55 || mbr[511] != 0xAA) && disk->boot_sectors && disk->boot_sector_count)
        memcpy(mbr, disk->boot_sectors, 446);
    memset(mbr + 446, 0, 64);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    // Free space in the list is a gap and gets no entry. An extended partition counts as one of
    // the four.
    std::vector<BACKUP_PARTITION_INFO*> prim;
    for (auto* p = disk->part_list; p; p = p->next)
        if (!(p->head.flags & ZOV_PART_FLAG_FREESPACE))
            prim.push_back(p);
    if (prim.size() > 4) {
        Report(ERROR_INVALID_PARAMETER, "zov table write: %zu primary partitions do not fit an MBR",
               prim.size());
        return -1;
    }
    // Keep each entry's slot when the slots are distinct; else fill in start order.
    int slots[4] = {-1, -1, -1, -1};
    bool keep = true;
    std::set<int> used;
    for (auto* p : prim) {
        // One partition without a usable slot, or two with the same one, gives up the old order
        // for all. Slots 0 and 2 stay as they are; 0 and 0 become 0 and 1.
        const auto& tb = TableBytes(p);
        if (tb.table_kind != ZOV_TABLE_MBR || tb.slot > 3 || !used.insert(tb.slot).second)
            keep = false;
    }
    for (size_t i = 0; i < prim.size(); ++i) slots[i] = keep ? TableBytes(prim[i]).slot : static_cast<int>(i);

    for (size_t i = 0; i < prim.size(); ++i) {
        auto* p = prim[i];
        // Sector 0 holds the table, so no partition may start there; a zero length would also
        // break the last-sector arithmetic in PutEntry.
        if (p->length == 0 || p->start == 0 || p->start + p->length > total) {
            Report(ERROR_INVALID_PARAMETER, "zov table write: partition at %llu lies past the disk's end",
                   static_cast<unsigned long long>(p->start));
            return -1;
        }
        // Start, length and last sector are tested one by one: two values that fit 32 bits can
        // still add up to an end that does not.
        if (!FitsU32(p->start) || !FitsU32(p->length) || !FitsU32(p->start + p->length - 1)) {
            Report(ERROR_INVALID_PARAMETER,
                   "zov table write: partition at %llu is beyond 2^32 sectors, which an MBR cannot hold",
                   static_cast<unsigned long long>(p->start));
            return -1;
        }
        // The flag decides that this is a container. ParseTable recognizes one by its type, so a
        // type outside the extended ones is written as 0x0F.
        uint8_t type = p->head.type;
        if ((p->head.flags & ZOV_PART_FLAG_EXTENDED) && !IsExtendedType(type))
            type = 0x0F;
        PutEntry(disk, mbr + 446 + 16 * slots[i], p->head.boot_flag == 0x80 ? 0x80 : 0, type, p->start,
                 p->start, p->length);
    }

    BACKUP_PARTITION_INFO* ext = zov_extended_partition(disk);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ebrs;
    if (ext) {
        std::vector<BACKUP_PARTITION_INFO*> logs;
        for (auto* l = ext->logical; l; l = l->next) logs.push_back(l);
        const uint64_t ext_end = ext->start + ext->length - 1;
        // Inclusive end of the logical partition before, which is why `lower` adds 1. The logical
        // list has to be in disk order for this to work.
        uint64_t prev_end = ext->start;
        std::vector<uint64_t> at(logs.size());
        for (size_t i = 0; i < logs.size(); ++i) {
            auto* l = logs[i];
            uint64_t want = TableBytes(l).ebr_sector;
            uint64_t lower = i == 0 ? ext->start : prev_end + 1;
            // The old table sector is reused if it still lies between the previous partition and
            // this one; otherwise the first sector after the previous partition is taken. With the
            // container at 4096 and a first partition ending at 16383, a second one at 18432
            // without a usable old sector gets its table at 16384.
            uint64_t e = (want >= lower && want < l->start) ? want : (i == 0 ? ext->start : lower);
            // The table needs a sector of its own in front of the data, so a logical partition
            // directly behind the previous one is refused.
            if (l->start <= e || l->start + l->length - 1 > ext_end) {
                Report(ERROR_INVALID_PARAMETER,
                       "zov table write: logical partition at %llu does not fit its extended partition",
                       static_cast<unsigned long long>(l->start));
                return -1;
            }
            at[i] = e;
            prev_end = l->start + l->length - 1;
        }
        for (size_t i = 0; i < logs.size(); ++i) {
            std::vector<uint8_t> s(512, 0);
            auto* l = logs[i];
            // The start is relative to this table: a partition at 6144 described at 4096 stores
            // 2048. This is the counterpart of the sum in ParseTable.
            PutEntry(disk, s.data() + 446, l->head.boot_flag == 0x80 ? 0x80 : 0, l->head.type, l->start,
                     l->start - at[i], l->length);
            if (i + 1 < logs.size()) {
                auto* n = logs[i + 1];
                // The link is relative to the container and its length runs from the next table to
                // the end of that partition. A table at 16384 in a container at 4096 is stored as
                // 12288.
                PutEntry(disk, s.data() + 462, 0, 0x05, at[i + 1], at[i + 1] - ext->start,
                         n->start + n->length - at[i + 1]);
            }
            s[510] = 0x55;
            s[511] = 0xAA;
            TableBytes(l).ebr_sector = at[i];
            ebrs.push_back({at[i], std::move(s)});
        }
        // A container without partitions still gets a signed, empty table, which clears away any
        // old chain that started there.
        if (logs.empty()) {
            std::vector<uint8_t> s(512, 0);
            s[510] = 0x55;
            s[511] = 0xAA;
            ebrs.push_back({ext->start, std::move(s)});
        } else if (at[0] != ext->start) {
            // The chain always starts at the container's first sector.
            Report(ERROR_INVALID_PARAMETER,
                   "zov table write: the first logical table must start the container");
            return -1;
        }
    }
    // The chain goes out before sector 0, so the new main table appears only when the tables it
    // leads to are in place. If one of these writes fails, sector 0 still holds the old table.
    for (auto& [sector, data] : ebrs)
        if (!DiskWrite(disk, sector, 1, data.data())) {
            Report(ERROR_WRITE_FAULT, "zov table write: write_sectors failed!");
            return -1;
        }
    if (!DiskWrite(disk, 0, 1, mbr)) {
        Report(ERROR_WRITE_FAULT, "zov table write: write_sectors failed!");
        return -1;
    }
    disk->table_kind = ZOV_TABLE_MBR;
    disk->disk_signature = Get32(mbr + 440);
    for (auto* p = disk->part_list; p; p = p->next) {
        TableBytes(p).table_kind = ZOV_TABLE_MBR;
        for (auto* l = p->logical; l; l = l->next) TableBytes(l).table_kind = ZOV_TABLE_MBR;
    }
    // Records the slots actually used, so the next write keeps them when the order was assigned
    // anew here.
    for (size_t i = 0; i < prim.size(); ++i) TableBytes(prim[i]).slot = static_cast<uint8_t>(slots[i]);
    zov_assign_dev_num_all(disk);
    return 0;
}

namespace {

// Makes a random GUID of version 4. In the GPT byte order the version is the high half of byte 7
// and the variant the top two bits of byte 8; the other 122 bits stay random.
void RandomGuid(uint8_t* g) {
    std::random_device rd;
    for (int i = 0; i < 16; i += 4) Put32(g + i, rd());
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
}

// Builds the GPT of the model into primary and backup sector images.
bool BuildGpt(_DISK_INFOMATION* disk, std::vector<uint8_t>& entries, uint8_t primary[512],
              uint8_t backup[512], uint64_t& entries_sectors, std::string& error) {
    const uint64_t total = TotalSectors(disk);
    uint32_t count = disk->gpt_entry_count ? disk->gpt_entry_count : 128;
    // An array of fewer than 128 entries is enlarged to 128; a larger one keeps its count.
    count = std::max<uint32_t>(count, 128);
    entries.assign(size_t(count) * 128, 0);
    entries_sectors = (entries.size() + 511) / 512;
    // Sector 0 is the MBR and sector 1 the header, so 128 entries in 32 sectors put the first
    // usable sector at 34. A later start already in the model is respected.
    uint64_t first_usable = std::max<uint64_t>(disk->gpt_first_usable, 2 + entries_sectors);
    if (total < first_usable + entries_sectors + 2) {
        error = "the disk is too small for a GPT";
        return false;
    }
    // The end of the disk holds a second array and the backup header. On 2097152 sectors with a
    // 32-sector array the last usable sector is 2097118, the array takes 2097119 to 2097150 and
    // the header 2097151.
    uint64_t last_usable = total - 2 - entries_sectors;
    // An existing disk GUID is kept. A new one goes into the model, so later writes use the same
    // one.
    if (AllZero(disk->gpt_disk_guid, 16))
        RandomGuid(disk->gpt_disk_guid);

    std::vector<BACKUP_PARTITION_INFO*> parts;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p))
        if (zov_partition_is_backup(p))
            parts.push_back(p);
    // Valid old indexes are reserved for all partitions before any new one is given out. Otherwise
    // a new partition could take the index of one that comes later in the list. Indexes 0, 0, 2
    // become 0, 1, 2.
    std::set<uint32_t> taken;
    for (auto* p : parts) {
        auto& tb = TableBytes(p);
        if (tb.table_kind == ZOV_TABLE_GPT && tb.gpt_index < count &&
            taken.insert(uint32_t{tb.gpt_index}).second)
            continue;
        // Marks the partition as having no index; the second loop assigns the lowest free one.
        tb.gpt_index = UINT32_MAX;
    }
    uint32_t next_free = 0;
    for (auto* p : parts) {
        auto& tb = TableBytes(p);
        if (p->start < first_usable || p->start + p->length - 1 > last_usable || p->length == 0) {
            error = "partition at " + std::to_string(p->start) + " lies outside the GPT's usable space";
            return false;
        }
        if (tb.gpt_index == UINT32_MAX || tb.table_kind != ZOV_TABLE_GPT) {
            while (taken.count(next_free)) ++next_free;
            if (next_free >= count) {
                error = "too many partitions for the GPT";
                return false;
            }
            tb.gpt_index = next_free;
            taken.insert(next_free);
        }
        if (AllZero(tb.type_guid, 16)) {
            // Basic data, or the EFI system partition for type 0xEF.
            static const uint8_t basic[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                              0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
            memcpy(tb.type_guid, p->head.type == 0xEF ? kEspGuid : basic, 16);
        }
        // The GUID made here is stored with the partition, so it keeps its identity when the table
        // is written again.
        if (AllZero(tb.unique_guid, 16))
            RandomGuid(tb.unique_guid);
        uint8_t* e = entries.data() + size_t(tb.gpt_index) * 128;
        memcpy(e, tb.type_guid, 16);
        memcpy(e + 16, tb.unique_guid, 16);
        Put64(e + 32, p->start);
        Put64(e + 40, p->start + p->length - 1);
        Put64(e + 48, tb.attributes);
        memcpy(e + 56, tb.name, 72);
    }
    // Covers the whole array with its unused entries, as ReadGpt checks count times entry size. It
    // must come after the last entry is filled in, and both headers share it.
    uint32_t ecrc = Crc32(entries.data(), entries.size());
    auto header = [&](uint8_t* s, uint64_t my, uint64_t alt, uint64_t elba) {
        memset(s, 0, 512);
        memcpy(s, "EFI PART", 8);
        Put32(s + 8, 0x00010000);
        Put32(s + 12, 92);
        Put64(s + 24, my);
        Put64(s + 32, alt);
        Put64(s + 40, first_usable);
        Put64(s + 48, last_usable);
        memcpy(s + 56, disk->gpt_disk_guid, 16);
        Put64(s + 72, elba);
        Put32(s + 80, count);
        Put32(s + 84, 128);
        Put32(s + 88, ecrc);
        // Has to be the last step: it covers the fields above, while its own field is still zero
        // from the memset.
        Put32(s + 16, Crc32(s, 92));
    };
    // The two headers swap their own and the other's sector and point to different copies of the
    // array, so their checksums differ although the rest is the same.
    header(primary, 1, total - 1, 2);
    header(backup, total - 1, 1, total - 1 - entries_sectors);
    disk->gpt_first_usable = first_usable;
    disk->gpt_last_usable = last_usable;
    disk->gpt_entry_count = count;
    return true;
}

}  // namespace

// Writes the entries and both headers of a table BuildGpt made: primary at LBA 1 with its entries
// from LBA 2, the backup header in the last sector with its entries just before it.
static bool WriteGptPieces(_DISK_INFOMATION* disk, const std::vector<uint8_t>& entries,
                           const uint8_t primary[512], const uint8_t backup[512], uint64_t es) {
    const uint64_t total = TotalSectors(disk);
    // The first failure stops the sequence. Each array goes out before its header, and the primary
    // pair comes first, so a failure there leaves the end of the disk untouched.
    return DiskWrite(disk, 2, static_cast<uint32_t>(es), entries.data()) && DiskWrite(disk, 1, 1, primary) &&
           DiskWrite(disk, total - 1 - es, static_cast<uint32_t>(es), entries.data()) &&
           DiskWrite(disk, total - 1, 1, backup);
}

// Writes the model as a GPT with a protective MBR in front. BuildGpt checks the layout before the
// first write, but may already have filled in GUIDs and indexes in the model.
int zov_gpt_table_write(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    WriteSession ws(disk);
    if (!ws.ok) {
        Report(platform::win32::GetLastError(), "zov gpt table write: cannot open the disk for writing");
        return -1;
    }
    std::vector<uint8_t> entries;
    uint8_t primary[512], backup[512];
    uint64_t es = 0;
    std::string error;
    if (!BuildGpt(disk, entries, primary, backup, es, error)) {
        Report(ERROR_INVALID_PARAMETER, "zov gpt table write: %s", error.c_str());
        return -1;
    }
    const uint64_t total = TotalSectors(disk);
    uint8_t mbr[512];
    if (!DiskRead(disk, 0, 1, mbr)) {
        Report(ERROR_READ_FAULT, "zov gpt table write: cannot read sector 0");
        return -1;
    }
    if ((mbr[510] != 0x55 || mbr[511] != 0xAA) && disk->boot_sectors && disk->boot_sector_count)
        memcpy(mbr, disk->boot_sectors, 440);
    // Keeps just the 440 bytes of boot code and clears the rest: disk signature, all four entries
    // and the closing signature, which is set again below.
    memset(mbr + 440, 0, 72);
    uint8_t* e = mbr + 446;
    e[0] = 0;
    e[1] = 0x00;
    e[2] = 0x02;
    e[3] = 0x00;
    // The single 0xEE entry spans the disk from sector 1, so tools that know only MBR see no free
    // space. ParseTable recognizes a GPT disk by this type.
    e[4] = 0xEE;
    e[5] = e[6] = e[7] = 0xFF;
    Put32(e + 8, 1);
    // A disk longer than the 32-bit field can tell gets the largest value instead of a wrapped
    // one.
    Put32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(total - 1, 0xFFFFFFFFull)));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Sector 0 is written after the GPT itself, so it announces a GPT only once both copies are on
    // the disk.
    bool ok = WriteGptPieces(disk, entries, primary, backup, es) && DiskWrite(disk, 0, 1, mbr);
    if (!ok) {
        Report(ERROR_WRITE_FAULT, "zov gpt table write: write_sectors failed!");
        return -1;
    }
    disk->table_kind = ZOV_TABLE_GPT;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p))
        if (zov_partition_is_backup(p))
            TableBytes(p).table_kind = ZOV_TABLE_GPT;
    zov_assign_dev_num_all(disk);
    return 0;
}

// Removes one partition's entry from the MBR or from its extended table. The caller receives the
// sector as it was and its number, and can write it back to undo the change. The model itself is
// left alone.
int zov_clear_part_entry(BACKUP_PARTITION_INFO* part, uint8_t sector[512], uint64_t* sector_no) {
    if (!part || !part->disk || !sector || !sector_no) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    _DISK_INFOMATION* disk = part->disk;
    WriteSession ws(disk);
    if (!ws.ok)
        return -1;
    const auto& tb = TableBytes(part);
    // A logical partition is described in its own table sector; any other is described in sector
    // 0.
    uint64_t at = (part->head.flags & ZOV_PART_FLAG_LOGICAL) ? tb.ebr_sector : 0;
    uint8_t s[512];
    if (!DiskRead(disk, at, 1, s)) {
        Report(ERROR_READ_FAULT, "zov_clear_part_entry: cannot read sector %llu",
               static_cast<unsigned long long>(at));
        return -1;
    }
    // Copied before the search and the change, so the caller gets the old content even when no
    // entry is found.
    memcpy(sector, s, 512);
    *sector_no = at;
    // Find the entry by its start so a stale slot cannot clear another partition.
    int found = -1;
    for (int i = 0; i < 4; ++i) {
        uint8_t* e = s + 446 + 16 * i;
        // In an extended table the start counts from that table, so its sector is added: 2048
        // stored at 4096 means 6144. In sector 0 nothing is added.
        uint64_t start = (at ? at : 0) + Get32(e + 8);
        if (e[4] != 0 && start == part->start && Get32(e + 12) == part->length)
            found = i;
    }
    if (found < 0) {
        Report(ERROR_NOT_FOUND, "zov_clear_part_entry: no entry for the partition at %llu",
               static_cast<unsigned long long>(part->start));
        return -1;
    }
    // Clears just the matching 16 bytes. In an extended table the link in the other slot stays, so
    // the partitions behind it can still be reached.
    memset(s + 446 + 16 * found, 0, 16);
    if (!DiskWrite(disk, at, 1, s)) {
        Report(ERROR_WRITE_FAULT, "zov_clear_part_entry: write_sectors failed");
        return -1;
    }
    return 0;
}

// Removes one partition from both copies of the GPT on the disk while the model keeps it. The
// protective MBR needs no change, as it does not list partitions.
int zov_clear_gpt_part_entry(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->disk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    _DISK_INFOMATION* disk = part->disk;
    WriteSession ws(disk);
    if (!ws.ok)
        return -1;
    // Rebuild from the model without this partition, then put it back in the model.
    uint8_t saved_flags = part->head.flags;
    // Marked as free space, the partition is meant to be passed over when BuildGpt collects its
    // list through zov_partition_is_backup.
    part->head.flags |= ZOV_PART_FLAG_FREESPACE;
    std::vector<uint8_t> entries;
    uint8_t primary[512], backup[512];
    uint64_t es = 0;
    std::string error;
    bool built = BuildGpt(disk, entries, primary, backup, es, error);
    // Restored before the result is looked at, so a failed build does not leave the partition
    // marked as free.
    part->head.flags = saved_flags;
    if (!built) {
        Report(ERROR_INVALID_PARAMETER, "zov_clear_gpt_part_entry: %s", error.c_str());
        return -1;
    }
    bool ok = WriteGptPieces(disk, entries, primary, backup, es);
    if (!ok) {
        Report(ERROR_WRITE_FAULT, "zov_clear_gpt_part_entry: write_sectors failed");
        return -1;
    }
    return 0;
}

// Copies the boot code saved with the source disk into sector 0 of the destination. The sector is
// read first and only its first 440 bytes are replaced, which keeps the destination's disk
// signature and entries.
int zov_restore_mbr(_DISK_INFOMATION* dest, _DISK_INFOMATION* source) {
    if (!dest || !source || !source->boot_sectors || source->boot_sector_count == 0) {
        Report(ERROR_INVALID_PARAMETER, "zov_restore_mbr: the source disk has no saved boot sectors");
        return -1;
    }
    WriteSession ws(dest);
    if (!ws.ok)
        return -1;
    uint8_t s[512];
    if (!DiskRead(dest, 0, 1, s))
        return -1;
    memcpy(s, source->boot_sectors, 440);  // boot code only; the destination keeps its table
    if (!DiskWrite(dest, 0, 1, s)) {
        Report(ERROR_WRITE_FAULT, "zov_restore_mbr: write_sectors failed");
        return -1;
    }
    return 0;
}

// Makes this the one active partition of an MBR disk, on the disk and in the model. On a GPT disk
// it succeeds without doing anything, as the active flag belongs to the MBR.
int zov_restore_set_partition_bootable(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->disk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    _DISK_INFOMATION* disk = part->disk;
    if (TableBytes(part).table_kind == ZOV_TABLE_GPT || disk->table_kind == ZOV_TABLE_GPT)
        return 0;
    // The active flag is set in sector 0, which has no entry for a logical partition.
    if (part->head.flags & ZOV_PART_FLAG_LOGICAL) {
        Report(ERROR_INVALID_PARAMETER, "a logical partition cannot be made the active partition");
        return -1;
    }
    WriteSession ws(disk);
    if (!ws.ok)
        return -1;
    uint8_t s[512];
    if (!DiskRead(disk, 0, 1, s))
        return -1;
    bool found = false;
    for (int i = 0; i < 4; ++i) {
        uint8_t* e = s + 446 + 16 * i;
        // The entry is found by its start, not by the remembered slot, which may no longer match
        // the disk.
        bool me = e[4] != 0 && Get32(e + 8) == part->start;
        // Every other entry loses the flag in the same pass, so exactly one is active afterwards.
        // The change stays in memory until the entry has been found.
        e[0] = me ? 0x80 : 0;
        found |= me;
    }
    if (!found) {
        Report(ERROR_NOT_FOUND, "no table entry for the partition at %llu",
               static_cast<unsigned long long>(part->start));
        return -1;
    }
    if (!DiskWrite(disk, 0, 1, s))
        return -1;
    // The model follows only after the write has succeeded, so it still agrees with the disk when
    // the write fails.
    for (auto* p = disk->part_list; p; p = p->next) p->head.boot_flag = p == part ? 0x80 : 0;
    return 0;
}
