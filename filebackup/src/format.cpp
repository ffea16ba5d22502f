/*
 * Turns the archive's headers, block tails and directory entries into fixed byte layouts and back,
 * and checks headers that were read. Each field has an explicit offset, so an encoder and its
 * decoder must change together. A reader decodes the raw bytes first and then passes the struct to
 * its check, which returns 0 or an error code; the backup header check also needs the raw bytes
 * for the CRC.
 */
#include "format.h"

#include "zovfile/zovfile.h"

#include <zlib.h>

namespace zovfile {

// Time and kind stay zero, which CheckVolHdr refuses, so the writer must set both.
void InitVolHdr(VolHdr& h) {
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "EGOV", 4);
    h.major = 1;
    h.minor = 0;
}

// The counts, sizes and CRC stay zero and must be filled in before the header can pass
// CheckBakHdr.
void InitBakHdr(BakHdr& h) {
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "BAKH", 4);
    h.related = -1;
    h.one = 1;
}

void EncodeVolHdr(const VolHdr& h, uint8_t* p) {
    std::memcpy(p, h.magic, 4);
    Put16(p + 4, h.major);
    Put16(p + 6, h.minor);
    Put32(p + 8, uint32_t(h.volume));
    Put64(p + 12, h.time);
    p[20] = h.kind;
    p[21] = h.compression;
    Put32(p + 22, h.reserved);
}

void DecodeVolHdr(const uint8_t* p, VolHdr& h) {
    std::memcpy(h.magic, p, 4);
    h.major = Get16(p + 4);
    h.minor = Get16(p + 6);
    h.volume = int32_t(Get32(p + 8));
    h.time = Get64(p + 12);
    h.kind = p[20];
    h.compression = p[21];
    h.reserved = Get32(p + 22);
}

void EncodeBlkHdr(const BlkHdr& h, uint8_t* p) {
    std::memcpy(p, h.magic, 4);
    Put32(p + 4, h.attributes);
    for (int i = 0; i < 14; ++i) Put16(p + 8 + 2 * i, h.shortName[i]);
}

void EncodeBlkTail(const BlkTail& t, uint8_t* p) {
    Put32(p, t.crc);
    Put64(p + 4, t.stored);
    std::memcpy(p + 12, t.magic, 4);
}

void DecodeBlkTail(const uint8_t* p, BlkTail& t) {
    t.crc = Get32(p);
    t.stored = Get64(p + 4);
    std::memcpy(t.magic, p + 12, 4);
}

// nameLength takes two bytes at 32, so the 64-bit fields after it start at 34, off their natural
// alignment. Writing field by field avoids depending on struct padding.
void EncodeEntry(const DirEntry& e, uint8_t* p) {
    Put32(p, e.crc);
    Put32(p + 4, uint32_t(e.ref));
    Put64(p + 8, e.creation);
    Put64(p + 16, e.lastWrite);
    Put32(p + 24, e.attributes);
    Put32(p + 28, e.nameOffset);
    Put16(p + 32, e.nameLength);
    Put64(p + 34, e.offset);
    Put64(p + 42, e.size);
    Put64(p + 50, e.stored);
}

void DecodeEntry(const uint8_t* p, DirEntry& e) {
    e.crc = Get32(p);
    e.ref = int32_t(Get32(p + 4));
    e.creation = Get64(p + 8);
    e.lastWrite = Get64(p + 16);
    e.attributes = Get32(p + 24);
    e.nameOffset = Get32(p + 28);
    e.nameLength = Get16(p + 32);
    e.offset = Get64(p + 34);
    e.size = Get64(p + 42);
    e.stored = Get64(p + 50);
}

// Fills 88 bytes. The CRC at offset 4 covers bytes 8 to 87, so it can be computed only once the
// other fields are encoded.
void EncodeBakHdr(const BakHdr& h, uint8_t* p) {
    std::memcpy(p, h.magic, 4);
    Put32(p + 4, h.crc);
    Put32(p + 8, uint32_t(h.related));
    Put64(p + 12, h.total);
    Put64(p + 20, h.volumeSize);
    Put64(p + 28, h.dirOffset);
    Put32(p + 36, h.dirSize);
    Put32(p + 40, h.dirStored);
    Put32(p + 44, h.dirCrc);
    Put32(p + 48, h.rootCount);
    Put32(p + 52, h.rootSize);
    Put32(p + 56, h.reserved1);
    Put16(p + 60, h.commentLength);
    p[62] = h.one;
    std::memcpy(p + 63, h.reserved2, 25);
}

void DecodeBakHdr(const uint8_t* p, BakHdr& h) {
    std::memcpy(h.magic, p, 4);
    h.crc = Get32(p + 4);
    h.related = int32_t(Get32(p + 8));
    h.total = Get64(p + 12);
    h.volumeSize = Get64(p + 20);
    h.dirOffset = Get64(p + 28);
    h.dirSize = Get32(p + 36);
    h.dirStored = Get32(p + 40);
    h.dirCrc = Get32(p + 44);
    h.rootCount = Get32(p + 48);
    h.rootSize = Get32(p + 52);
    h.reserved1 = Get32(p + 56);
    h.commentLength = Get16(p + 60);
    h.one = p[62];
    std::memcpy(h.reserved2, p + 63, 25);
}

// Identity is tested before the version, so ZOV_ERR_FMT_VER means a header that is otherwise well
// formed.
DWORD CheckVolHdr(const VolHdr& h) {
    if (std::memcmp(h.magic, "EGOV", 4) != 0 || h.volume < 0 || h.time == 0 || h.kind < 1 || h.kind > 3 ||
        h.compression > 2)
        return ZOV_ERR_NOT_VOL;
    if (h.major != 1 || h.minor != 0)
        return ZOV_ERR_FMT_VER;
    return 0;
}

// Starts after the magic and the CRC field itself; 8 + 80 reaches the end of reserved2.
uint32_t BakHdrCrc(const uint8_t* raw) {
    return uint32_t(crc32(crc32(0, nullptr, 0), raw + 8, 80));
}

// raw and h must be the same header, since the CRC is taken from the bytes and compared with the
// decoded field.
DWORD CheckBakHdr(const uint8_t* raw, const BakHdr& h) {
    if (std::memcmp(h.magic, "BAKH", 4) != 0)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (BakHdrCrc(raw) != h.crc)
        return ZOV_ERR_NOT_MAIN_VOL;
    // The directory is bounded by its real length whether or not it is compressed.
    uint64_t dirLen = h.dirStored ? h.dirStored : h.dirSize;
    // The first test keeps the subtraction from wrapping. With total 1000 and dirOffset 900, the
    // directory and this header must fit in 100 bytes.
    if (h.dirOffset > h.total || dirLen + kBakHdrSize > h.total - h.dirOffset)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (h.rootCount == 0)
        return ZOV_ERR_NOT_MAIN_VOL;
    // The root area must be larger than its entries alone; the 64-bit product cannot overflow.
    if (uint64_t(h.rootCount) * kEntrySize >= h.rootSize)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (h.volumeSize < kMinVolume)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (h.commentLength > kMaxComment)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (h.total == 0 || h.dirSize == 0)
        return ZOV_ERR_NOT_MAIN_VOL;
    if (h.rootSize > h.dirSize)
        return ZOV_ERR_NOT_MAIN_VOL;
    return 0;
}

// Counts back from the last volume. With 1000 payload bytes per volume, total 2500 needs 3
// volumes, so last 5 gives 5 + 1 - 3 = 3. Returns -1 if the count would reach below volume 0.
int64_t FirstVolume(int32_t last, uint64_t total, uint64_t volumeSize) {
    if (volumeSize < kMinVolume)
        return -1;
    uint64_t per = volumeSize - kVolHdrSize;
    // Rounds up, because a partly filled last volume still counts.
    uint64_t vols = (total + per - 1) / per;
    if (vols > uint64_t(INT32_MAX))
        return -1;
    int64_t first = int64_t(last) + 1 - int64_t(vols);
    return first < 0 ? -1 : first;
}

}  // namespace zovfile
