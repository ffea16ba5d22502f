// The stored partition record has one layout: the image format's reader defines it too, and the two
// must agree byte for byte (a record written from the model is read back by the image reader).
#include "zovdisk/zovdisk.h"

#include <gtest/gtest.h>

#if __has_include("../../../core/driver_code/zir_format.h")
#include "../../../core/driver_code/zir_format.h"
// Set only where the header of the reader is found. Without it a single skipped test takes the
// place of the checks, so the file still builds.
#define ZOV_HAVE_ZIR_FORMAT 1
#endif

namespace {

#ifdef ZOV_HAVE_ZIR_FORMAT
// Both checks run at compile time, so a field that moves or changes size stops the build and is
// named in the message. The last assert has no semicolon; the line that uses the macro supplies
// it.
#define SAME_FIELD(name)                                                                         \
    static_assert(offsetof(ZOV_PART_HEAD, name) == offsetof(zir::ZIR_PART_RECORD, name), #name); \
    static_assert(sizeof(ZOV_PART_HEAD::name) == sizeof(zir::ZIR_PART_RECORD::name), #name)

SAME_FIELD(tag);
SAME_FIELD(checksum);
SAME_FIELD(protected_disk);
SAME_FIELD(sibling_disk);
SAME_FIELD(protected_part);
SAME_FIELD(sibling_part);
SAME_FIELD(boot_flag);
SAME_FIELD(start);
SAME_FIELD(type);
SAME_FIELD(length);
SAME_FIELD(sectors_per_cluster);
SAME_FIELD(fs_bytes);
SAME_FIELD(drive_letter);
SAME_FIELD(part_number);
SAME_FIELD(own1);
SAME_FIELD(flags);
SAME_FIELD(own2);
SAME_FIELD(free_sectors);
SAME_FIELD(used_sectors);
SAME_FIELD(raw_bytes);
SAME_FIELD(stored_bytes);
SAME_FIELD(runs_vol);
SAME_FIELD(runs_offset);
SAME_FIELD(runs_length);
SAME_FIELD(first_unit_vol);
SAME_FIELD(last_unit_vol);
SAME_FIELD(unit_info_index);
SAME_FIELD(chain_start);
SAME_FIELD(signature);
SAME_FIELD(parent_seq);
SAME_FIELD(parent_time);
SAME_FIELD(parent_first_vol);
SAME_FIELD(parent_first_vol2);
SAME_FIELD(fs_float);
SAME_FIELD(excluded_sectors);
SAME_FIELD(float2);
SAME_FIELD(bcd_named);
SAME_FIELD(bcd_index);
SAME_FIELD(bcd_other_start);
SAME_FIELD(own3);
// Catches bytes added after the last field, which the checks by field would not notice.
static_assert(sizeof(ZOV_PART_HEAD) == zir::ZIR_PART_RECORD::kSize);

TEST(RecordLayout, ModelRecordParsesAsTheImageRecord) {
    BACKUP_PARTITION_INFO* p = zov_alloc_partition();
    // Eight different bytes, so a shifted or reversed read can't give the same value.
    p->head.start = 0x0102030405060708ull;
    p->head.length = 123456789;
    p->head.type = 0x07;
    p->head.flags = ZOV_PART_FLAG_LOGICAL;
    p->head.signature = 0xCAFEBABE;
    p->head.own2[5] = 0x5A;
    zir::ZIR_PART_RECORD r = zir::ZIR_PART_RECORD::Parse(reinterpret_cast<const uint8_t*>(&p->head));
    // The unary plus makes a copy. The EXPECT macros bind their arguments by reference, which does
    // not work for a field at an unaligned offset such as 17; for one-byte fields it also gives an
    // int, which prints as a number.
    EXPECT_EQ(+r.start, 0x0102030405060708ull);
    EXPECT_EQ(+r.length, 123456789u);
    EXPECT_EQ(+r.type, 0x07);
    EXPECT_EQ(+r.flags, ZOV_PART_FLAG_LOGICAL);
    EXPECT_EQ(+r.signature, 0xCAFEBABEu);
    EXPECT_EQ(+r.own2[5], 0x5A);
    // This partition was never added to a disk, so no zov_destroy_all_disks call would release it.
    free(p);
}
#else
TEST(RecordLayout, ImageFormatHeaderAbsent) {
    GTEST_SKIP() << "image format header not in this tree";
}
#endif

}  // namespace
