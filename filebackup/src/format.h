// Byte layout of file-archive volumes: every record defined once, with its serialisers. All integers
// little-endian, records byte-packed, text UTF-16LE.
#pragma once

#include "platform/win32/types.h"

#include <cstring>

namespace zovfile {

constexpr uint32_t ATTR_READONLY = 0x1;
constexpr uint32_t ATTR_HIDDEN = 0x2;
constexpr uint32_t ATTR_SYSTEM = 0x4;
constexpr uint32_t ATTR_DIRECTORY = 0x10;
constexpr uint32_t ATTR_ARCHIVE = 0x20;
constexpr uint32_t ATTR_NORMAL = 0x80;
constexpr uint32_t ATTR_COMPRESSED = 0x10000000;  // entry data is a zlib stream
constexpr uint32_t ATTR_MARKED = 0x20000000;      // selected (restore's temporary copy only)
constexpr uint32_t ATTR_DELETED = 0xFFFFFFFF;

constexpr uint32_t kMaxComment = 61440;
constexpr uint64_t kMinVolume = 1024;

inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}

#pragma pack(push, 1)
// Volume header, at offset 0 of every volume.
struct VolHdr {
    char magic[4];  // "EGOV"
    uint16_t major;
    uint16_t minor;
    int32_t volume;
    uint64_t time;  // local wall-clock time as a FILETIME
    uint8_t kind;   // 1 full, 2 incremental, 3 differential
    uint8_t compression;
    uint32_t reserved;
};
static_assert(sizeof(VolHdr) == 26);

struct BlkHdr {
    char magic[4];  // "BLKH"
    uint32_t attributes;
    char16_t shortName[14];
};
static_assert(sizeof(BlkHdr) == 36);

struct BlkTail {
    uint32_t crc;
    uint64_t stored;
    char magic[4];  // "BLKT"
};
static_assert(sizeof(BlkTail) == 16);

// Directory entry of a folder area.
struct DirEntry {
    uint32_t crc;
    int32_t ref;  // -1: data in this archive; n: the earlier archive whose last volume is n
    uint64_t creation;
    uint64_t lastWrite;
    uint32_t attributes;
    uint32_t nameOffset;  // from the start of this folder area
    uint16_t nameLength;  // bytes, without the terminator
    uint64_t offset;      // file: stream offset of data; folder: area offset in the directory
    uint64_t size;        // file: uncompressed size; folder: area size
    uint64_t stored;      // file: compressed length (0 as is); folder: entry count
};
static_assert(sizeof(DirEntry) == 58);

// Backup header, the last 88 bytes of the last volume.
struct BakHdr {
    char magic[4];  // "BAKH"
    uint32_t crc;   // of bytes 8..87
    int32_t related;
    uint64_t total;  // stream length T, this header included
    uint64_t volumeSize;
    uint64_t dirOffset;
    uint32_t dirSize;
    uint32_t dirStored;
    uint32_t dirCrc;
    uint32_t rootCount;
    uint32_t rootSize;
    uint32_t reserved1;
    uint16_t commentLength;
    uint8_t one;
    uint8_t reserved2[25];
};
static_assert(sizeof(BakHdr) == 88);
#pragma pack(pop)

constexpr size_t kVolHdrSize = sizeof(VolHdr);
constexpr size_t kBlkHdrSize = sizeof(BlkHdr);
constexpr size_t kBlkTailSize = sizeof(BlkTail);
constexpr size_t kEntrySize = sizeof(DirEntry);
constexpr size_t kBakHdrSize = sizeof(BakHdr);

inline bool IsFolder(const DirEntry& e) {
    return e.attributes != ATTR_DELETED && (e.attributes & ATTR_DIRECTORY);
}
inline bool IsDeleted(const DirEntry& e) {
    return e.attributes == ATTR_DELETED;
}

void InitVolHdr(VolHdr& h);
void InitBakHdr(BakHdr& h);

void EncodeVolHdr(const VolHdr& h, uint8_t* out);
void DecodeVolHdr(const uint8_t* in, VolHdr& h);
void EncodeBlkHdr(const BlkHdr& h, uint8_t* out);
void EncodeBlkTail(const BlkTail& t, uint8_t* out);
void DecodeBlkTail(const uint8_t* in, BlkTail& t);
void EncodeEntry(const DirEntry& e, uint8_t* out);
void DecodeEntry(const uint8_t* in, DirEntry& e);
void EncodeBakHdr(const BakHdr& h, uint8_t* out);
void DecodeBakHdr(const uint8_t* in, BakHdr& h);

// Volume header checks of an opened volume: 0 or the engine's error code.
DWORD CheckVolHdr(const VolHdr& h);
// Backup header checks, in the order readers apply them: 0 or ZOV_ERR_NOT_MAIN_VOL.
DWORD CheckBakHdr(const uint8_t* raw, const BakHdr& h);
// CRC of bytes 8..87 of an encoded backup header.
uint32_t BakHdrCrc(const uint8_t* raw);
// First volume of an archive whose last volume is n, or -1 when the header cannot end volume n.
int64_t FirstVolume(int32_t last, uint64_t total, uint64_t volumeSize);

}  // namespace zovfile
