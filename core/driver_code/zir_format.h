// The disk image volume format: every record of a ".zir" volume, defined once, with explicit
// little-endian serialisers. The image writer, the disk model (whose partition record begins with
// ZIR_PART_RECORD) and every reader (library, mount driver, tools) use these definitions; nothing
// else describes these bytes.
//
// A set is a folder of volumes "<base><n>.zir" sharing one storage signature; each snapshot fills
// one or more consecutive volumes. All integers are little-endian, records are packed, offsets are
// absolute positions in the volume that holds them, a sector is 512 bytes. One volume, in order:
//
//   header        610 bytes at 0: tag "ZIR.IMAGE", version 3.4, signature, packed time, kind,
//                 compression, comment and disk-table places, this volume, first volume (twice),
//                 inner sequence; the first volume's copy also counts the snapshot's volumes.
//   comment       UTF-16LE with its terminator, at most 512 characters (only when there is one).
//   disk area     per disk: its saved first sectors, then its 507-byte partition records; then the
//                 253-byte disk records of all disks.
//   unit data     per partition, its units of 256 sectors (0x20000 bytes) in order, each a frame
//                 "HOLE" + zlib stream + "IOLF" + CRC-32 of the unit + CRC-32 of the stream (0: not
//                 recorded). Its run table ({u32 sector, u32 count} pairs, a count's top bit marking
//                 a removal run) comes before the units for a self-contained partition, after them
//                 for one stored as changes against a base; a table may go on in the next volume.
//   location      one u64 frame offset per unit written in this volume.
//   unit info     one 92-byte entry per piece of a partition's units in this volume.
//   disk area and comment again, so that each volume describes its snapshot by itself.
//   tailer        601 bytes ending the file: the places of the tables above, the last-volume mark
//                 and count, "ZIR.IMAGE".
//
// Every record carries a checksum word: the words of a good record (its first size/4 little-endian
// u32) add up to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace zir {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kUnitSectors = 256;
constexpr uint32_t kUnitSize = 0x20000;       // bytes of one uncompressed unit
constexpr uint32_t kMaxZlibStream = 0x20FF0;  // what the writer keeps a unit's zlib stream within
constexpr uint32_t kMaxWrittenFrame = kMaxZlibStream + 16;  // 0x21000: the largest frame written
constexpr uint32_t kMaxFrame = 0x24000;                     // largest frame a reader accepts
constexpr uint32_t kMaxDisks = 24;
constexpr uint32_t kMaxVolumes = 512;
constexpr uint32_t kMaxCommentChars = 512;
constexpr uint32_t kMaxCommentBytes = (kMaxCommentChars + 1) * 2;  // 1026, terminator included
constexpr uint32_t kWriteMajor = 3;
constexpr uint32_t kWriteMinor = 4;
constexpr uint32_t kRemovalRun = 0x80000000u;  // top bit of a run's count word
constexpr uint32_t kOldPartRecordSize = 139;   // version 1.0 partition records
constexpr uint32_t kOldPartSumSize = 136;

constexpr char kImageTag[9] = {'Z', 'I', 'R', '.', 'I', 'M', 'A', 'G', 'E'};
constexpr char kDiskTag[8] = {'Z', 'I', 'R', '.', 'D', 'I', 'S', 'K'};
constexpr char kPartTag[8] = {'Z', 'I', 'R', '.', 'P', 'A', 'R', 'T'};
constexpr uint32_t kFrameStart = 0x454C4F48;  // "HOLE" as a little-endian word
constexpr uint32_t kFrameEnd = 0x464C4F49;    // "IOLF"

enum SnapKind : uint32_t { kSnapFull = 1, kSnapIncremental = 2, kSnapDifferential = 3 };

// Partition record flag bits (offset 63).
constexpr uint8_t kPartLogical = 1;
constexpr uint8_t kPartContainer = 2;

// Within the partition record's file-system bytes (offset 35): the kind the disk model probed.
constexpr size_t kFsBytesKind = 0;

// Version as one comparable number.
constexpr uint32_t Version(uint32_t major, uint32_t minor) {
    return major * 65536u + minor;
}

// ---- little-endian access ----
inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

namespace detail {
inline void Load(const uint8_t* p, uint8_t& v) {
    v = *p;
}
inline void Load(const uint8_t* p, char& v) {
    v = char(*p);
}
inline void Load(const uint8_t* p, uint32_t& v) {
    v = Get32(p);
}
inline void Load(const uint8_t* p, uint64_t& v) {
    v = Get64(p);
}
inline void Store(uint8_t* p, uint8_t v) {
    *p = v;
}
inline void Store(uint8_t* p, char v) {
    *p = uint8_t(v);
}
inline void Store(uint8_t* p, uint32_t v) {
    Put32(p, v);
}
inline void Store(uint8_t* p, uint64_t v) {
    Put64(p, v);
}
template <class T, size_t N>
void Load(const uint8_t* p, T (&a)[N]) {
    for (size_t i = 0; i < N; ++i) Load(p + i * sizeof(T), a[i]);
}
template <class T, size_t N>
void Store(uint8_t* p, const T (&a)[N]) {
    for (size_t i = 0; i < N; ++i) Store(p + i * sizeof(T), a[i]);
}
}  // namespace detail

// Each record is a field list: F(type, name) or A(type, count, name). The list makes the packed
// struct (so offsetof gives the byte offset) and the serialisers that walk it field by field.
#define ZIR_DECLARE_FIELD(t, n) t n;
#define ZIR_DECLARE_ARRAY(t, c, n) t n[c];
// Members of a packed record may sit at any address: they are copied through aligned locals,
// never bound to references.
#define ZIR_LOAD_FIELD(t, n)                                                           \
    {                                                                                  \
        std::type_identity_t<t> v;                                                     \
        detail::Load(in + offsetof(Self, n), v);                                       \
        std::memcpy(reinterpret_cast<uint8_t*>(&r) + offsetof(Self, n), &v, sizeof v); \
    }
#define ZIR_LOAD_ARRAY(t, c, n) ZIR_LOAD_FIELD(t[c], n)
#define ZIR_STORE_FIELD(t, n)                                                                \
    {                                                                                        \
        std::type_identity_t<t> v;                                                           \
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offsetof(Self, n), sizeof v); \
        detail::Store(out + offsetof(Self, n), v);                                           \
    }
#define ZIR_STORE_ARRAY(t, c, n) ZIR_STORE_FIELD(t[c], n)

#define ZIR_RECORD(Name, SIZE, FIELDS)               \
    _Pragma("pack(push, 1)") struct Name {           \
        FIELDS(ZIR_DECLARE_FIELD, ZIR_DECLARE_ARRAY) \
        static constexpr size_t kSize = SIZE;        \
        static Name Parse(const uint8_t* in) {       \
            using Self = Name;                       \
            Name r{};                                \
            FIELDS(ZIR_LOAD_FIELD, ZIR_LOAD_ARRAY)   \
            return r;                                \
        }                                            \
        void Serialize(uint8_t* out) const {         \
            using Self = Name;                       \
            const Name& r = *this;                   \
            FIELDS(ZIR_STORE_FIELD, ZIR_STORE_ARRAY) \
        }                                            \
    };                                               \
    _Pragma("pack(pop)") static_assert(sizeof(Name) == SIZE, #Name " size");

// Volume header, at offset 0 of every volume.
#define ZIR_HEADER_FIELDS(F, A)    \
    F(uint32_t, record_size)       \
    F(uint32_t, checksum)          \
    A(char, 9, tag)                \
    F(uint32_t, major)             \
    F(uint32_t, minor)             \
    F(uint32_t, reserved)          \
    F(uint32_t, signature)         \
    F(uint32_t, snap_time)         \
    F(uint32_t, text_flag)         \
    A(char, 33, text)              \
    F(uint32_t, compression)       \
    F(uint32_t, unit_size)         \
    F(uint64_t, comment_offset)    \
    F(uint32_t, comment_length)    \
    F(uint32_t, total_vol)         \
    F(uint32_t, num_disks)         \
    F(uint64_t, disk_table_offset) \
    F(uint32_t, vol)               \
    F(uint32_t, kind)              \
    F(uint32_t, first_vol)         \
    F(uint32_t, first_vol_copy)    \
    F(uint32_t, inner_seq)         \
    A(uint8_t, 8, date_time)       \
    A(uint8_t, 472, zero)
ZIR_RECORD(ZIR_IMAGE_HEADER, 610, ZIR_HEADER_FIELDS)

// Volume tailer, the last 601 bytes of every volume.
#define ZIR_TAILER_FIELDS(F, A)    \
    A(uint8_t, 512, zero)          \
    F(uint32_t, unit_info_count)   \
    F(uint64_t, unit_info_offset)  \
    F(uint32_t, reserved)          \
    F(uint32_t, total_vol)         \
    F(uint32_t, num_disks)         \
    F(uint64_t, disk_table_offset) \
    F(uint64_t, comment_offset)    \
    F(uint32_t, comment_length)    \
    F(uint32_t, last_vol)          \
    F(uint64_t, data_begin)        \
    F(uint64_t, loc_offset)        \
    F(uint32_t, major)             \
    F(uint32_t, minor)             \
    F(uint32_t, checksum)          \
    A(char, 9, tag)                \
    F(uint32_t, record_size)
ZIR_RECORD(ZIR_IMAGE_TAILER, 601, ZIR_TAILER_FIELDS)

// One disk of a snapshot.
#define ZIR_DISK_FIELDS(F, A)             \
    A(char, 8, tag)                       \
    F(uint32_t, checksum)                 \
    F(uint32_t, geo_first)                \
    F(uint32_t, geo_heads)                \
    F(uint32_t, geo_sectors_per_track)    \
    F(uint32_t, geo_sectors_per_cylinder) \
    F(uint64_t, geo_total_sectors)        \
    A(char, 33, name)                     \
    F(uint32_t, disk_kind)                \
    F(uint32_t, whole_disk)               \
    F(uint64_t, ext_length)               \
    F(uint64_t, ext_start)                \
    F(uint64_t, ext_end)                  \
    F(uint32_t, boot_count)               \
    F(uint64_t, boot_offset)              \
    F(uint32_t, num_parts)                \
    F(uint64_t, parts_offset)             \
    F(uint32_t, boot_kind)                \
    F(uint32_t, disk_signature)           \
    F(uint64_t, boot_part_start)          \
    A(uint8_t, 112, zero)
ZIR_RECORD(ZIR_DISK_RECORD, 253, ZIR_DISK_FIELDS)

// One partition of a disk: the first 507 bytes of the disk model's partition record. The own_*
// areas belong to the disk model and are carried unchanged.
#define ZIR_PART_FIELDS(F, A)       \
    A(char, 8, tag)                 \
    F(uint32_t, checksum)           \
    F(uint8_t, protected_disk)      \
    F(uint8_t, sibling_disk)        \
    F(uint8_t, protected_part)      \
    F(uint8_t, sibling_part)        \
    F(uint8_t, boot_flag)           \
    F(uint64_t, start)              \
    F(uint8_t, type)                \
    F(uint64_t, length)             \
    F(uint8_t, sectors_per_cluster) \
    A(uint8_t, 15, fs_bytes)        \
    F(uint8_t, drive_letter)        \
    F(uint32_t, part_number)        \
    A(uint8_t, 8, own1)             \
    F(uint8_t, flags)               \
    A(uint8_t, 131, own2)           \
    F(uint64_t, free_sectors)       \
    F(uint64_t, used_sectors)       \
    F(uint64_t, raw_bytes)          \
    F(uint64_t, stored_bytes)       \
    F(uint32_t, runs_vol)           \
    F(uint64_t, runs_offset)        \
    F(uint32_t, runs_length)        \
    F(uint32_t, first_unit_vol)     \
    F(uint32_t, last_unit_vol)      \
    F(uint32_t, unit_info_index)    \
    F(uint32_t, chain_start)        \
    F(uint32_t, signature)          \
    F(uint32_t, parent_seq)         \
    F(uint32_t, parent_time)        \
    F(uint32_t, parent_first_vol)   \
    F(uint32_t, parent_first_vol2)  \
    F(uint32_t, fs_float)           \
    F(uint32_t, excluded_sectors)   \
    F(uint32_t, float2)             \
    F(uint32_t, bcd_named)          \
    A(uint32_t, 3, bcd_index)       \
    A(uint64_t, 3, bcd_other_start) \
    A(uint8_t, 176, own3)
ZIR_RECORD(ZIR_PART_RECORD, 507, ZIR_PART_FIELDS)

// One piece of a partition's units in one volume.
#define ZIR_UNIT_INFO_FIELDS(F, A) \
    F(uint64_t, first_unit_offset) \
    F(uint64_t, loc_byte_offset)   \
    F(uint64_t, data_end)          \
    F(uint32_t, loc_bytes)         \
    A(uint8_t, 64, zero)
ZIR_RECORD(ZIR_UNIT_INFO, 92, ZIR_UNIT_INFO_FIELDS)

// A stored run: {first sector, count}; the top bit of count marks a removal run.
#define ZIR_FLAT_RUN_FIELDS(F, A) \
    F(uint32_t, start)            \
    F(uint32_t, count)
ZIR_RECORD(ZIR_FLAT_RUN, 8, ZIR_FLAT_RUN_FIELDS)

static_assert(offsetof(ZIR_IMAGE_HEADER, date_time) == 130);
static_assert(offsetof(ZIR_IMAGE_TAILER, checksum) == 584);
static_assert(offsetof(ZIR_DISK_RECORD, boot_part_start) == 133);
static_assert(offsetof(ZIR_PART_RECORD, flags) == 63);
static_assert(offsetof(ZIR_PART_RECORD, bcd_other_start) == 307);

constexpr size_t kHeaderSumOffset = offsetof(ZIR_IMAGE_HEADER, checksum);
constexpr size_t kTailerSumOffset = offsetof(ZIR_IMAGE_TAILER, checksum);
constexpr size_t kDiskSumOffset = offsetof(ZIR_DISK_RECORD, checksum);
constexpr size_t kPartSumOffset = offsetof(ZIR_PART_RECORD, checksum);

// Sum of the first n/4 little-endian words with the checksum word taken as 0.
inline uint32_t SumWords(const uint8_t* rec, size_t n, size_t sum_offset) {
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= n; i += 4)
        if (i != sum_offset)
            s += Get32(rec + i);
    return s;
}
// Sets the checksum field so that the covered words add up to 0.
inline void SealChecksum(uint8_t* rec, size_t n, size_t sum_offset) {
    Put32(rec + sum_offset, 0u - SumWords(rec, n, sum_offset));
}
inline bool ChecksumOk(const uint8_t* rec, size_t n, size_t sum_offset) {
    return Get32(rec + sum_offset) == 0u - SumWords(rec, n, sum_offset);
}

// Packed local date-time word.
struct DateTime {
    unsigned year, month, day, hour, minute, second;
};
inline uint32_t PackTime(const DateTime& t) {
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.year > 3199)
        return 0;
    return (uint32_t(t.year / 100) << 27) | (uint32_t(t.year % 100) << 20) | (uint32_t(t.month) << 16) |
           (uint32_t(t.day) << 11) | (uint32_t(t.hour) << 6) | uint32_t(t.minute);
}
// Readers order snapshots by the sign-extended packed word.
inline int64_t WidenTime(uint32_t packed) {
    return int64_t(int32_t(packed));
}
// Byte form: century, year % 100, month, 0 (left as it was), day, hour, minute, 0.
inline void UnpackTime(uint32_t packed, uint8_t out[8]) {
    out[0] = uint8_t(packed >> 27);
    out[1] = uint8_t((packed >> 20) & 0x7F);
    out[2] = uint8_t((packed >> 16) & 0x0F);
    out[4] = uint8_t((packed >> 11) & 0x1F);
    out[5] = uint8_t((packed >> 6) & 0x1F);
    out[6] = uint8_t(packed & 0x3F);
    out[7] = 0;
}

// Compression field of headers before 3.2: 0 stays 0, 9 means 2, anything else nonzero means 1.
inline uint32_t MapCompression(uint32_t major, uint32_t minor, uint32_t value) {
    if (Version(major, minor) >= Version(3, 2))
        return value;
    return value == 0 ? 0 : value == 9 ? 2 : 1;
}
// zlib level of a compression mode.
inline int CompressionLevel(uint32_t mode) {
    return mode == 0 ? 0 : mode == 1 ? 2 : 6;
}

// Bytes around the zlib stream of a unit frame.
inline uint32_t FrameOverhead(uint32_t major, uint32_t minor) {
    uint32_t v = Version(major, minor);
    return v < Version(3, 1) ? 0 : v < Version(3, 4) ? 12 : 16;
}

// A fresh header and tailer with the constant fields of the written version.
inline ZIR_IMAGE_HEADER NewHeader() {
    ZIR_IMAGE_HEADER h{};
    h.record_size = ZIR_IMAGE_HEADER::kSize;
    std::memcpy(h.tag, kImageTag, sizeof h.tag);
    h.major = kWriteMajor;
    h.minor = kWriteMinor;
    h.unit_size = kUnitSize;
    return h;
}
inline ZIR_IMAGE_TAILER NewTailer() {
    ZIR_IMAGE_TAILER t{};
    t.major = kWriteMajor;
    t.minor = kWriteMinor;
    std::memcpy(t.tag, kImageTag, sizeof t.tag);
    t.record_size = ZIR_IMAGE_TAILER::kSize;
    return t;
}

// Serialises a record and seals its checksum.
template <class R>
void SealRecord(const R& r, uint8_t* out, size_t sum_offset) {
    r.Serialize(out);
    SealChecksum(out, R::kSize, sum_offset);
}
inline void SealHeader(const ZIR_IMAGE_HEADER& h, uint8_t* out) {
    SealRecord(h, out, kHeaderSumOffset);
}
inline void SealTailer(const ZIR_IMAGE_TAILER& t, uint8_t* out) {
    SealRecord(t, out, kTailerSumOffset);
}
inline void SealDisk(const ZIR_DISK_RECORD& d, uint8_t* out) {
    SealRecord(d, out, kDiskSumOffset);
}
inline void SealPart(const ZIR_PART_RECORD& p, uint8_t* out) {
    SealRecord(p, out, kPartSumOffset);
}

}  // namespace zir
