// Damaged sets: every case is refused or fails its read with a clear first-error text, and never
// crashes, hangs or serves wrong bytes.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zovtest;

namespace {

// A damaged set on disk. plan must be set and written with WriteSnapshot before layout holds the
// volume paths and offsets that Vol, FrameVol, EachVol and the damage functions use.
struct Damaged {
    TempDir dir;
    SetLayout layout;
    SnapPlan plan;
    const std::string& Vol(size_t i) const { return layout.vols.at(i).path; }
    // Volume numbers in the layout count from 1 and vols is indexed from 0, hence the minus one: a
    // frame in volume 3 lies in vols.at(2). A wrong index throws from at() instead of reading past
    // the vector.
    const std::string& FrameVol(size_t f) const { return layout.vols.at(layout.frames.at(f).vol - 1).path; }
    // Every volume describes its snapshot by itself, so a damaged description is damaged in all.
    void EachVol(const std::function<void(const std::string&)>& f) const {
        for (auto& v : layout.vols) f(v.path);
    }
};

// One partition of 5120 sectors with three stored runs of 1024, at 0, 1500 and 3000. The 3072
// stored sectors make 12 units of 256, so units 0 to 3 hold sectors 0..1023, units 4 to 7 hold
// 1500..2523 and units 8 to 11 hold 3000..4023. The cases count on this layout when they pick a
// frame or a run.
SnapPlan BasePlan() {
    SnapPlan plan;
    plan.time = Packed(2025, 3, 4, 5, 6);
    plan.max_data_per_volume = 4 * 1024;  // a few units per volume
    DiskPlan d;
    d.parts.push_back(Part(2048, 20 * 256, 7, {{0, 4 * 256}, {1500, 4 * 256}, {3000, 4 * 256}}, 1));
    plan.disks.push_back(d);
    return plan;
}

// One row of the table. A fault that has to be part of the written set goes in tune, and one made
// by altering finished files goes in damage; either may be null. load_fails tells whether the load
// itself must be refused or only the later read of the partition.
struct Case {
    const char* name;
    std::function<void(SnapPlan&)> tune;   // before writing
    std::function<void(Damaged&)> damage;  // after writing
    bool load_fails;
    std::vector<const char*> texts;  // any of these in the reports
};

// The rows with load_fails set damage every volume through EachVol, because one intact volume
// could still describe the snapshot. The other rows spoil a single volume or the written data, so
// the load succeeds and the fault shows when the partition is read.
const Case kCases[] = {
    {"truncated volume",
     nullptr,
     [](Damaged& d) {
         // Only the last volume loses its end, so the snapshot still loads from the others and the
         // read fails once it needs that volume.
         std::filesystem::resize_file(d.Vol(d.layout.vols.size() - 1), d.layout.vols.back().file_size - 1000);
     },
     false,
     {"read image tailer failed"}},
    {"flipped byte in a unit",
     nullptr,
     [](Damaged& d) {
         // Damage in the middle of a compressed frame may stop the inflate or may yield wrong
         // bytes that fail the CRC of the original data, so either text is accepted.
         PatchByte(d.FrameVol(1), d.layout.frames[1].offset + d.layout.frames[1].length / 2, 0x5A);
     },
     false,
     {"inflate error or data corrupt", "Original CRC32 error"}},
    {"flipped byte in a unit with its stream CRC",
     [](SnapPlan& s) { s.record_stream_crc = true; },
     [](Damaged& d) { PatchByte(d.FrameVol(1), d.layout.frames[1].offset + 40, 0x01); },
     false,
     {"CRC32 error"}},
    {"unit that inflates short",
     [](SnapPlan& s) { s.minor = 2, s.short_part = 0, s.short_unit = 1; },
     nullptr,
     false,
     {"inflate error or data corrupt"}},
    {"unit that inflates long",
     [](SnapPlan& s) { s.minor = 2, s.long_part = 0, s.long_unit = 1; },
     nullptr,
     false,
     {"inflate error or data corrupt"}},
    {"frame start mark",
     nullptr,
     [](Damaged& d) { PatchByte(d.FrameVol(2), d.layout.frames[2].offset, 0xFF); },
     false,
     {"COMPRESS_UNIT_START_MAGIC error"}},
    {"header disk count 25",
     nullptr,
     [](Damaged& d) { d.EachVol([](auto& v) { PatchHeader(v, [](auto& h) { h.num_disks = 25; }); }); },
     true,
     {"num_disks is not a valid"}},
    {"header volume count 600",
     nullptr,
     [](Damaged& d) { d.EachVol([](auto& v) { PatchHeader(v, [](auto& h) { h.total_vol = 600; }); }); },
     true,
     {"too many image volume"}},
    {"header disk table past the file",
     nullptr,
     [](Damaged& d) {
         // An offset of 2^40 bytes is far beyond the end of these small volumes.
         d.EachVol([](auto& v) { PatchHeader(v, [](auto& h) { h.disk_table_offset = 1ull << 40; }); });
     },
     true,
     {"file_llseek failed"}},
    {"header reserved word",
     nullptr,
     [](Damaged& d) { d.EachVol([](auto& v) { PatchHeader(v, [](auto& h) { h.reserved = 1; }); }); },
     true,
     {"reserved header word is not 0"}},
    {"header checksum",
     nullptr,
     [](Damaged& d) { d.EachVol([](auto& v) { PatchByte(v, 40, 1); }); },
     true,
     {"!libzovimg_check_struct_sum32"}},
    {"partition count past the file",
     nullptr,
     [](Damaged& d) {
         // The offset of volume 1 is used for every volume, which needs the disk table to lie at
         // the same place in all of them. PatchRecord is also given the checksum's position, so
         // that the changed record passes its checksum and the count itself is what gets refused.
         d.EachVol([&](auto& v) {
             PatchRecord<zir::ZIR_DISK_RECORD>(v, d.layout.vols[0].disk_table_offset, zir::kDiskSumOffset,
                                               [](auto& r) { r.num_parts = 200; });
         });
     },
     true,
     {"partition records out of the file"}},
    {"boot sector count whose size overflows 32 bits",
     nullptr,
     [](Damaged& d) {
         // 0x00800001 sectors of 512 bytes are 0x100000200 bytes. Cut to 32 bits that is 0x200, a
         // mere 512 bytes that would seem to fit in the file, so the bound has to be checked in 64
         // bits.
         d.EachVol([&](auto& v) {
             PatchRecord<zir::ZIR_DISK_RECORD>(v, d.layout.vols[0].disk_table_offset, zir::kDiskSumOffset,
                                               [](auto& r) { r.boot_count = 0x00800001; });
         });
     },
     true,
     {"saved boot sectors out of the file"}},
    {"disk record checksum",
     nullptr,
     [](Damaged& d) {
         // A raw byte change leaves the stored checksum as it was, unlike PatchRecord above, so
         // here the checksum test is the one that must refuse.
         d.EachVol([&](auto& v) { PatchByte(v, d.layout.vols[0].disk_table_offset + 40, 1); });
     },
     true,
     {"crc check failed, disk on image struct is damaged!(253)"}},
    {"partition record checksum",
     nullptr,
     [](Damaged& d) { d.EachVol([&](auto& v) { PatchByte(v, d.layout.part_record_offsets[0] + 20, 1); }); },
     true,
     {"CRC checking failed"}},
    {"tailer location table past the file",
     nullptr,
     [](Damaged& d) { PatchTailer(d.Vol(1), [](auto& t) { t.loc_offset = 1ull << 33; }); },
     false,
     {"read image tailer failed"}},
    {"tailer unit-information count past the file",
     nullptr,
     [](Damaged& d) {
         // Unlike the row before, every volume gets the bad tailer, so none is left to load the
         // snapshot from.
         d.EachVol([](auto& v) { PatchTailer(v, [](auto& t) { t.unit_info_count = 0x7FFFFFFF; }); });
     },
     true,
     {"read image tailer failed"}},
    {"run table out of order",
     nullptr,
     [](Damaged& d) {
         // Run table entries are 8 bytes, so the third begins 16 bytes in.
         auto& rt = d.layout.run_tables[0];
         auto bytes = ReadFile(d.Vol(rt.vol - 1));
         zir::Put32(bytes.data() + rt.offset + 16, 500);  // third run starts inside the second
         WriteFile(d.Vol(rt.vol - 1), bytes);
     },
     false,
     {"out of order or outside the partition"}},
    {"unit-information index out of range",
     nullptr,
     [](Damaged& d) {
         // Patching the first volume is enough, since the load takes the snapshot's description
         // from there when that volume is usable. The index is looked up only when the partition
         // is read, so the load passes.
         PatchRecord<zir::ZIR_PART_RECORD>(d.Vol(0), d.layout.part_record_offsets[0], zir::kPartSumOffset,
                                           [](auto& r) { r.unit_info_index = 50; });
     },
     false,
     {"unit information entry 50"}},
    {"location entries out of order",
     nullptr,
     [](Damaged& d) {
         auto bytes = ReadFile(d.Vol(1));
         zir::Put64(bytes.data() + d.layout.vols[1].loc_offset, 700);  // before the volume's unit data
         WriteFile(d.Vol(1), bytes);
     },
     false,
     {"location entry 0 out of order"}},
    {"parent chain that loops",
     [](SnapPlan& s) {
         // The partition claims to continue sequence 0 at this snapshot's own time and first
         // volume, so following the parent leads back to the same snapshot. chain_start 0 makes
         // the reader look for that parent; with 1 it would need none.
         s.kind = zir::kSnapIncremental;
         auto& p = s.disks[0].parts[0];
         p.chain_start = 0;
         p.parent_seq = 0;
         p.parent_time = s.time;  // its own snapshot
         p.parent_first_vol = 1;
     },
     nullptr,
     false,
     {"loops"}},
    {"missing middle volume",
     nullptr,
     [](Damaged& d) { std::filesystem::remove(d.Vol(1)); },
     false,
     {"open image file"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CorruptTest : public ::testing::TestWithParam<Case> {};

// Runs one row: tune the plan, write the set, damage the files, load, then read. The order
// matters, as damage needs the offsets that WriteSnapshot returns.
TEST_P(CorruptTest, RefusedOrFailedWithAClearText) {
    const Case& c = GetParam();
    Reports::Install();
    Damaged d;
    d.plan = BasePlan();
    // Calling an empty std::function throws, so null entries are skipped.
    if (c.tune)
        c.tune(d.plan);
    d.layout = WriteSnapshot(d.dir.path, "x", d.plan);
    // With three or more volumes, Vol(1) is neither the first nor the last, as the missing middle
    // volume case requires.
    ASSERT_GE(d.layout.vols.size(), 3u);
    if (c.damage)
        c.damage(d);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    int rc = libzovimg_load_image2(s, W(d.dir.Folder()).c_str(), u"x", 0);
    // One matching text is enough. The reports are searched at the time of the call, so it must
    // come after the step expected to fail.
    auto any = [&] {
        for (const char* t : c.texts)
            if (Reports::Saw(t))
                return true;
        return false;
    };
    // A refused load must leave no half-built snapshot in the list.
    if (c.load_fails) {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(s->snaps.empty());
        EXPECT_TRUE(any()) << Reports::All();
        return;
    }
    ASSERT_EQ(rc, 0) << Reports::All();
    IMAGE_PART* p = FindPart(s->snaps[0].get(), 7);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> img;
    EXPECT_FALSE(ReadWhole(p, img, 256));
    EXPECT_TRUE(any()) << Reports::All();
    // A failed unit is never cached: asking again fails again rather than serving stale bytes.
    const uint64_t failed = s->stats.failed_units;
    EXPECT_FALSE(ReadWhole(p, img, 256));
    EXPECT_GE(s->stats.failed_units, failed);
    // Whatever could be read is right.
    uint8_t sec[512];
    // Sector 0 may be unreadable in some cases, which is accepted. If it is delivered, bytes 4 to
    // 11 must hold its own sector number, 0.
    if (libzovimg_read_sectors(p, 0, 1, sec) == 1) {
        EXPECT_EQ(zir::Get64(sec + 4), 0u);
    }
    libzovimg_unload_image(s);
}

// GoogleTest allows only letters, digits and underscores in these names and needs them distinct,
// so two rows must not differ in punctuation alone. "header disk count 25" becomes
// header_disk_count_25.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(uint8_t(ch)))
            ch = '_';
    return n;
});

// A first volume that never received its count is refused; the snapshot still loads from another
// of its volumes, which describe it as well.
TEST(CorruptFirstVolume, UnfinishedFirstVolumeIsRefusedOnlyAsTheFirstVolume) {
    Reports::Install();
    Damaged d;
    d.plan = BasePlan();
    d.layout = WriteSnapshot(d.dir.path, "u", d.plan);
    // Only volume 1 is changed; the others keep their true count.
    PatchHeader(d.Vol(0), [](auto& h) { h.total_vol = 0; });
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(d.dir.Folder()).c_str(), u"u", 0), 0);
    EXPECT_TRUE(Reports::Saw("pheader->total_vol == 0")) << Reports::All();
    ASSERT_EQ(s->snaps.size(), 1u);
    EXPECT_FALSE(s->snaps[0]->from_first);
    // The last argument 1 restricts the load to first volumes, and the only one here is refused.
    EXPECT_EQ(libzovimg_load_image2(s, W(d.dir.Folder()).c_str(), u"u", 1), -1)
        << "no first volume to load from";
    libzovimg_unload_image(s);
}

// The answers to the inflate question: only Ignore takes zeros; Retry asks again; nobody answering,
// OK or Abort fails the read.
TEST(CorruptAnswers, OnlyAnExplicitIgnoreServesZeros) {
    // 32 is the Ignore answer, the one row in which the read succeeds.
    struct Row {
        int answer;
        bool read_ok;
    } rows[] = {{0, false}, {8, false}, {64, false}, {32, true}};
    for (const Row& r : rows) {
        Reports::Install();
        Reports::answer = r.answer;
        TempDir dir;
        SnapPlan plan = BasePlan();
        plan.max_data_per_volume = UINT64_MAX;
        SetLayout layout = WriteSnapshot(dir.path, "a", plan);
        // Frame 0 holds unit 0, sectors 0..255, so both sectors read below, 3 and 4, depend on it.
        PatchByte(layout.vols[0].path, layout.frames[0].offset + layout.frames[0].length / 2, 0x5A);
        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"a", 0), 0);
        IMAGE_PART* p = FindPart(s->snaps[0].get(), 7);
        // Filled with 0xEE so that zeros found afterwards must come from the read.
        std::vector<uint8_t> sec(512, 0xEE);
        int64_t got = libzovimg_read_sectors(p, 3, 1, sec.data());
        EXPECT_EQ(got == 1, r.read_ok) << "answer " << r.answer;
        if (r.read_ok) {
            EXPECT_EQ(std::count(sec.begin(), sec.end(), 0), 512);
        }
        EXPECT_EQ(Reports::asked, 1) << "asked once after the retries";
        EXPECT_EQ(s->stats.inflates, 11u) << "eleven attempts before asking";
        // A failed unit is not cached: the next read tries it afresh. A taken one is.
        libzovimg_read_sectors(p, 4, 1, sec.data());
        // After Ignore the zeroed unit is cached and the count stays 11. Otherwise the second read
        // makes eleven more attempts, 11 + 11 = 22.
        EXPECT_EQ(s->stats.inflates, r.read_ok ? 11u : 22u);
        libzovimg_unload_image(s);
    }
}

TEST(CorruptAnswers, FirstErrorIsShownOnceAndLaterOnesOverwriteTheBuffer) {
    // Starts at a value other than 0 and 1, so the checks show that Install clears it and the
    // first error sets it.
    int flag = 5;
    Reports::Install(&flag);
    EXPECT_EQ(flag, 0);
    TempDir dir;
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    // The percent signs in folder and prefix would be taken as conversions if either name were
    // used as a format string.
    EXPECT_EQ(libzovimg_load_image2(s, W(dir.Folder() + "100%s").c_str(), u"%n%s", 0), -1);
    EXPECT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"nothing", 0), -1);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(Reports::shown.size(), 1u);
    EXPECT_NE(Reports::shown[0].find("..\\driver_code\\image_init.cpp("), std::string::npos);
    EXPECT_NE(Reports::shown[0].find("100%s"), std::string::npos) << "a name is data, never a format";
    EXPECT_NE(N(Reports::buffer).find("nothing"), std::string::npos);
}

}  // namespace

namespace {

// The disk name field has room for 32 characters and a terminator; a name that fills all 33 bytes
// is cut at 32, never read past the field.
TEST(CorruptDiskName, UnterminatedNameIsBoundedTo32Characters) {
    Reports::Install();
    Damaged d;
    d.plan = BasePlan();
    d.layout = WriteSnapshot(d.dir.path, "n", d.plan);
    // Fills the whole field and leaves no terminator. The record's checksum must stay valid, or
    // the load would be refused before the name matters.
    d.EachVol([&](auto& v) {
        PatchRecord<zir::ZIR_DISK_RECORD>(v, d.layout.vols[0].disk_table_offset, zir::kDiskSumOffset,
                                          [](auto& r) { std::memset(r.name, 'N', sizeof r.name); });
    });
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(d.dir.Folder()).c_str(), u"n", 0), 0) << Reports::All();
    EXPECT_EQ(s->snaps[0]->FirstDisk()->name, std::u16string(32, u'N'));
    libzovimg_unload_image(s);
}

}  // namespace

namespace {

// A byte read that fails in a later piece gives the bytes delivered before it, and -1 when its very
// first piece fails.
TEST(CorruptLateFailure, PositionedReadGivesTheBytesDeliveredBeforeTheFailure) {
    Reports::Install();
    TempDir dir;
    SnapPlan plan = BasePlan();
    // With the stream CRC recorded, a change in the compressed bytes is caught as such and does
    // not depend on how the inflate reacts.
    plan.record_stream_crc = true;
    plan.max_data_per_volume = UINT64_MAX;
    SetLayout layout = WriteSnapshot(dir.path, "l", plan);
    PatchByte(layout.vols[0].path, layout.frames[1].offset + 40, 0x01);  // unit 1: sectors 256..511
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"l", 0), 0);
    IMAGE_PART* p = FindPart(s->snaps[0].get(), 7);
    ASSERT_NE(p, nullptr);
    // The read starts 7 bytes into sector 100 and ends 7 bytes into sector 400, so it begins in
    // good unit 0 and runs into bad unit 1.
    const uint64_t offset = 100 * 512 + 7;
    const uint32_t bytes = 300 * 512;
    std::vector<uint8_t> buf(bytes, 0xEE);
    int64_t got = p->ops->pos_read(p, offset, bytes, buf.data());
    // At least the rest of sector 100 must arrive, 512 - 7 = 505 bytes.
    EXPECT_GE(got, int64_t(512 - 7));
    EXPECT_LT(got, int64_t(bytes));
    // Unit 0 ends at byte 131072 and the read starts at 51207, so at most 79865 bytes can be good.
    EXPECT_LE(uint64_t(got), 256 * 512 - offset);  // nothing of the bad unit
    uint8_t want[512];
    // Stamp(1) rebuilds sector 100 as the plan wrote it, since the partition was made with tag 1.
    Stamp(1)(100, want);
    EXPECT_EQ(std::memcmp(buf.data(), want + 7, 512 - 7), 0);
    EXPECT_TRUE(Reports::Saw("nret != nCount")) << Reports::All();
    // Sector 300 lies in the bad unit, so nothing is delivered before the failure and the result
    // is -1 rather than a count of 0.
    EXPECT_EQ(p->ops->pos_read(p, 300 * 512 + 5, 1000, buf.data()), -1);
    libzovimg_unload_image(s);
}

}  // namespace
