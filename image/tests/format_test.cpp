// The volume records: sizes, field offsets, little-endian bytes, checksums, dates and versions.
#include "test_util.h"
#include "zir_format.h"

#include <gtest/gtest.h>

using namespace zir;

namespace {

// The header is filled through the struct and read back as raw bytes at literal offsets, so a
// field that moves fails even when writer and parser still agree with each other.
TEST(Format, HeaderFieldsLandAtTheirOffsets) {
    ZIR_IMAGE_HEADER h = NewHeader();
    h.signature = 0x11223344;
    h.snap_time = 0xA1B2C3D4;
    h.comment_offset = 0x0102030405060708ull;
    h.total_vol = 7;
    h.num_disks = 2;
    h.disk_table_offset = 0x99;
    h.vol = 9;
    h.kind = 3;
    h.first_vol = 8;
    h.first_vol_copy = 8;
    h.inner_seq = 4;
    h.date_time[7] = 0x77;
    uint8_t b[ZIR_IMAGE_HEADER::kSize];
    SealHeader(h, b);
    struct Row {
        size_t off;
        uint64_t v;
        int bytes;
    } rows[] = {{0, 610, 4},
                {17, 3, 4},
                {21, 4, 4},
                {29, 0x11223344, 4},
                {33, 0xA1B2C3D4, 4},
                {78, 0x20000, 4},
                {82, 0x0102030405060708ull, 8},
                {94, 7, 4},
                {98, 2, 4},
                {102, 0x99, 8},
                {110, 9, 4},
                {114, 3, 4},
                {118, 8, 4},
                {122, 8, 4},
                {126, 4, 4},
                {137, 0x77, 1}};
    for (auto& r : rows) {
        uint64_t got = r.bytes == 8 ? Get64(b + r.off) : r.bytes == 4 ? Get32(b + r.off) : b[r.off];
        EXPECT_EQ(got, r.v) << "offset " << r.off;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8), 9), "ZIR.IMAGE");
    EXPECT_EQ(b[82], 0x08) << "little-endian";
    EXPECT_TRUE(ChecksumOk(b, sizeof b, kHeaderSumOffset));
    // The stored checksum is one of the added words, so it has to be the negative of the sum of
    // the others, modulo 2^32.
    EXPECT_EQ(SumWords(b, sizeof b, sizeof b), 0u) << "the words of a sealed record add up to 0";
    ZIR_IMAGE_HEADER back = ZIR_IMAGE_HEADER::Parse(b);
    // The casts copy the fields out first: the record is packed, and EXPECT_EQ takes its arguments
    // by reference, which cannot bind to a packed member.
    EXPECT_EQ(uint64_t(back.comment_offset), uint64_t(h.comment_offset));
    EXPECT_EQ(uint32_t(back.first_vol_copy), 8u);
}

// These offsets are the layout on disk, written as plain numbers so that a change to a struct
// cannot change the expectation with it.
TEST(Format, RecordOffsetsOfTailerDiskPartitionAndUnitInformation) {
    EXPECT_EQ(offsetof(ZIR_IMAGE_TAILER, unit_info_count), 512u);
    EXPECT_EQ(offsetof(ZIR_IMAGE_TAILER, last_vol), 556u);
    EXPECT_EQ(offsetof(ZIR_IMAGE_TAILER, loc_offset), 568u);
    EXPECT_EQ(offsetof(ZIR_IMAGE_TAILER, tag), 588u);
    EXPECT_EQ(offsetof(ZIR_DISK_RECORD, name), 36u);
    EXPECT_EQ(offsetof(ZIR_DISK_RECORD, parts_offset), 117u);
    EXPECT_EQ(offsetof(ZIR_DISK_RECORD, disk_signature), 129u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, start), 17u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, length), 26u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, part_number), 51u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, free_sectors), 195u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, runs_vol), 227u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, unit_info_index), 251u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, signature), 259u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, parent_first_vol2), 275u);
    EXPECT_EQ(offsetof(ZIR_PART_RECORD, bcd_index), 295u);
    EXPECT_EQ(offsetof(ZIR_UNIT_INFO, loc_bytes), 24u);
    ZIR_PART_RECORD p{};
    p.own2[0] = 0xAB;  // the disk model's own bytes are carried unchanged
    p.own3[175] = 0xCD;
    // Element 2 lands at 323, so the array starts at 307 and ends at 331, where own3 begins;
    // own3[175] is then byte 506, the record's last.
    p.bcd_other_start[2] = 0x1122334455667788ull;
    uint8_t b[ZIR_PART_RECORD::kSize];
    SealPart(p, b);
    EXPECT_EQ(b[64], 0xAB);
    EXPECT_EQ(b[506], 0xCD);
    EXPECT_EQ(Get64(b + 323), 0x1122334455667788ull);
}

// 507 bytes hold 126 whole words, bytes 0 to 503, and leave 504 to 506 outside the sum. Byte 505
// can change unnoticed, while byte 0 belongs to the first word and breaks the check.
TEST(Format, ChecksumCoversWholeWordsOnly) {
    uint8_t b[ZIR_PART_RECORD::kSize] = {};
    ZIR_PART_RECORD p{};
    std::memcpy(p.tag, kPartTag, 8);
    SealPart(p, b);
    EXPECT_TRUE(libzovimg_check_struct_sum32(b, sizeof b, b + kPartSumOffset));
    b[505] ^= 0xFF;  // the last 3 bytes are not covered
    EXPECT_TRUE(libzovimg_check_struct_sum32(b, sizeof b, b + kPartSumOffset));
    b[0] ^= 1;
    EXPECT_FALSE(libzovimg_check_struct_sum32(b, sizeof b, b + kPartSumOffset));
    uint8_t t[ZIR_IMAGE_TAILER::kSize];
    SealTailer(NewTailer(), t);
    // 600 is a multiple of four, so this byte stays outside the sum only because fewer than four
    // bytes remain from there to the end of the tailer.
    t[600] ^= 0xFF;
    EXPECT_TRUE(ChecksumOk(t, sizeof t, kTailerSumOffset));
    EXPECT_EQ(libzovimg_calc_struct_sum32(t, sizeof t), 0u);
}

TEST(Format, PackedTimeOrdersAndUnpacks) {
    uint32_t a = zovtest::Packed(1999, 12, 31, 23, 59), b = zovtest::Packed(2000, 1, 1, 0, 0),
             c = zovtest::Packed(2024, 2, 29, 13, 7);
    EXPECT_LT(WidenTime(a), WidenTime(b));
    EXPECT_LT(WidenTime(b), WidenTime(c));
    // With a < b < c, a negative c means that all three widened times are negative. The sign
    // extension keeps their order, and a negative time is an ordinary value, not an error.
    EXPECT_LT(WidenTime(c), 0) << "century 20 sets the top bit";
    // Month 13 cannot be packed: the result is 0, not a date that spilled into another field.
    EXPECT_EQ(zovtest::Packed(2024, 13, 1, 0, 0), 0u);
    uint8_t out[8] = {0, 0, 0, 0x5C, 0, 0, 0, 9};
    libzovimg_dword_convert_systime(c, out);
    // Century 20, year 24, February, the untouched byte, day 29, 13:07, and a last byte cleared
    // from its preset 9.
    const uint8_t want[8] = {20, 24, 2, 0x5C, 29, 13, 7, 0};
    EXPECT_EQ(std::memcmp(out, want, 8), 0) << "byte 3 left as it was";
    // A null output has to be tolerated; the test passes by getting past this call.
    libzovimg_dword_convert_systime(c, nullptr);
}

// The overhead steps with the version: nothing at 3.0, 12 bytes from 3.1 to 3.3, 16 from 3.4 on,
// with major 4 counted as later. Compression level 9 is mapped to 2 and 5 to 1 at version 3.1,
// while at 3.2 the 9 passes through unchanged.
TEST(Format, VersionRules) {
    EXPECT_EQ(FrameOverhead(3, 0), 0u);
    EXPECT_EQ(FrameOverhead(3, 1), 12u);
    EXPECT_EQ(FrameOverhead(3, 3), 12u);
    EXPECT_EQ(FrameOverhead(3, 4), 16u);
    EXPECT_EQ(FrameOverhead(4, 0), 16u) << "no upper bound";
    EXPECT_EQ(MapCompression(3, 1, 9), 2u);
    EXPECT_EQ(MapCompression(3, 1, 5), 1u);
    EXPECT_EQ(MapCompression(3, 1, 0), 0u);
    EXPECT_EQ(MapCompression(3, 2, 9), 9u);
}

// Frames of every version read back; a wrong first CRC passes below 3.3, a zero second CRC is
// not checked.
TEST(Format, FramesOfEachVersionRead) {
    using namespace zovtest;
    // Versions 3.2 and 3.3 get the same damage to the first CRC and differ only in the outcome.
    struct Row {
        uint32_t minor;
        bool flip_crc1;
        bool read_ok;
    } rows[] = {{0, false, true}, {1, false, true}, {2, true, true}, {3, true, false}, {4, false, true}};
    for (auto& r : rows) {
        Reports::Install();
        TempDir dir;
        SnapPlan plan;
        plan.minor = r.minor;
        plan.time = Packed(2025, 1, 1, 1, 1);
        DiskPlan d;
        PartPlan p;
        p.length = 512;
        p.signature = 3;
        p.runs = {{0, 512}};
        p.data = Stamp(5);
        d.parts.push_back(p);
        plan.disks.push_back(d);
        SetLayout layout = WriteSnapshot(dir.path, "v", plan);
        if (r.flip_crc1) {
            const auto& f = layout.frames[0];
            // Up to 3.3 the first CRC is the frame's last four bytes. From 3.4 another four bytes
            // follow it, so it then starts eight bytes before the end.
            PatchByte(layout.vols[0].path, f.offset + f.length - (r.minor >= 4 ? 8 : 4), 1);
        }
        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"v", 0), 0);
        std::vector<uint8_t> img;
        EXPECT_EQ(ReadWhole(FindPart(s->snaps[0].get(), 3), img), r.read_ok) << "3." << r.minor;
        if (r.read_ok) {
            // Sector 511 is the last one; its first four bytes hold the tag 5, which shows that
            // the read reached the end of the partition.
            EXPECT_EQ(Get32(img.data() + 511 * 512), 5u);
            std::string out = dir.path + "/py";
            ASSERT_EQ(RunZirReader({"extract", dir.path, "v", "1", "3", out}), 0);
            EXPECT_TRUE(ReadFile(out) == img) << "3." << r.minor;
        } else {
            EXPECT_TRUE(Reports::Saw("Original CRC32 error")) << Reports::All();
        }
        libzovimg_unload_image(s);
    }
}

// Two full snapshots of one set made in the same minute both stay reachable: the first volume
// tells them apart.
TEST(Format, TwoFullSnapshotsInOneMinuteDoNotCollide) {
    using namespace zovtest;
    Reports::Install();
    TempDir dir;
    for (uint32_t k = 0; k < 2; ++k) {
        SnapPlan plan;
        plan.time = Packed(2025, 1, 1, 1, 1);
        // Time, partition signature and base name are equal in both snapshots; the first volumes 1
        // and 2 and the tags 10 and 11 are what differs.
        plan.first_vol = 1 + k;
        DiskPlan d;
        PartPlan p;
        p.length = 256;
        p.signature = 3;
        p.runs = {{0, 256}};
        p.data = Stamp(10 + k);
        d.parts.push_back(p);
        plan.disks.push_back(d);
        WriteSnapshot(dir.path, "m", plan);
    }
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"m", 0), 0);
    ASSERT_EQ(s->snaps.size(), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
        std::vector<uint8_t> img;
        ASSERT_TRUE(ReadWhole(FindPart(SnapByFirstVol(s, 1 + k), 3), img));
        EXPECT_EQ(Get32(img.data()), 10 + k);
    }
    EXPECT_LT(s->snaps[0]->load_number, s->snaps[1]->load_number) << "equal times keep scan order";
    libzovimg_unload_image(s);
}

}  // namespace

namespace {

// A version 1.0 volume: 139-byte partition records, widened on reading; their signatures count
// through the whole snapshot, so partitions of two disks never share one.
TEST(Format, Version10RecordsAreWidenedWithSignaturesAcrossTheSnapshot) {
    using namespace zovtest;
    Reports::Install();
    TempDir dir;
    const uint32_t time = Packed(2003, 4, 5, 6, 7);
    // Room for the header, which is sealed into place last because it needs the offset of the disk
    // table.
    std::vector<uint8_t> f(610);
    // Appends one old partition record to the file. Start at 17 and length at 26 sit where the
    // wide record has them.
    auto part = [&](uint64_t start, uint64_t length) {
        uint8_t r[kOldPartRecordSize] = {};
        std::memcpy(r, kPartTag, 8);
        Put64(r + 17, start);
        r[25] = 0x07;
        Put64(r + 26, length);
        SealChecksum(r, kOldPartSumSize, kPartSumOffset);
        f.insert(f.end(), r, r + sizeof r);
    };
    // Offsets are taken before each append: the records of disk 0 start at 610, those of disk 1 at
    // 610 + 2 * 139 = 888, and the disk table at 888 + 139 = 1027.
    const uint64_t parts0 = f.size();
    part(63, 1000);
    part(2000, 1000);
    const uint64_t parts1 = f.size();
    part(63, 5000);
    const uint64_t table = f.size();
    for (int d = 0; d < 2; ++d) {
        ZIR_DISK_RECORD r{};
        std::memcpy(r.tag, kDiskTag, 8);
        r.num_parts = d == 0 ? 2 : 1;
        r.parts_offset = d == 0 ? parts0 : parts1;
        uint8_t raw[ZIR_DISK_RECORD::kSize];
        SealDisk(r, raw);
        f.insert(f.end(), raw, raw + sizeof raw);
    }
    ZIR_IMAGE_TAILER t = NewTailer();
    // Nothing is stored between the disk table and the tailer, so all three offsets name the same
    // place, the tailer's own start.
    t.data_begin = t.loc_offset = t.unit_info_offset = f.size();
    t.last_vol = 1;
    t.total_vol = 1;
    uint8_t traw[ZIR_IMAGE_TAILER::kSize];
    SealTailer(t, traw);
    f.insert(f.end(), traw, traw + sizeof traw);
    ZIR_IMAGE_HEADER h = NewHeader();
    h.major = 1;
    h.minor = 0;
    h.snap_time = time;
    h.num_disks = 2;
    h.disk_table_offset = table;
    h.total_vol = 1;
    h.compression = 9;
    h.kind = 7;             // not read in 1.0
    h.first_vol_copy = 44;  // read as 0
    SealHeader(h, f.data());
    WriteFile(dir.path + "/old0.zir", f);

    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"old", 0), 0) << Reports::All();
    ASSERT_EQ(s->snaps.size(), 1u);
    SNAP_DATA* snap = s->snaps[0].get();
    EXPECT_EQ(snap->kind, uint32_t(kSnapFull));
    EXPECT_EQ(snap->first_vol_copy, 0u);
    EXPECT_EQ(snap->compression, 2u);
    EXPECT_EQ(snap->date_time[0], 20);
    EXPECT_EQ(snap->date_time[1], 3);
    std::vector<uint32_t> sigs;
    for (IMAGE_DISK* d = snap->FirstDisk(); d; d = d->next)
        for (IMAGE_PART* p = libzovimg_next_partition(d, nullptr); p; p = libzovimg_next_partition(d, p)) {
            sigs.push_back(uint32_t(p->rec.signature));  // a copy: the record is packed
            EXPECT_EQ(uint32_t(p->rec.chain_start), 1u);
        }
    // Disk 0 gives time + 1 and time + 2; the count goes on at disk 1 with time + 3 instead of
    // starting again.
    EXPECT_EQ(sigs, (std::vector<uint32_t>{time + 1, time + 2, time + 3}));
    libzovimg_unload_image(s);
}

}  // namespace
