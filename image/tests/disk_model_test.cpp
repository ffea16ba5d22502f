// The image's partition record and the disk model's record prefix describe the same 507 bytes.
#include "zir_format.h"

#include <gtest/gtest.h>

#if __has_include("zovdisk/zovdisk.h")
#include "zovdisk/zovdisk.h"
#define HAVE_DISK_MODEL 1
#endif

// Both structs are compared through offsetof under the same field names, so a field that moves in
// either one fails here. Without the disk model's header only the skip is compiled.
TEST(DiskModel, PartitionRecordMatchesTheDiskModelsPrefix) {
#ifdef HAVE_DISK_MODEL
    // A difference in size stops the build, before any offset is compared at run time.
    static_assert(sizeof(ZOV_PART_HEAD) == zir::ZIR_PART_RECORD::kSize);
// The field's name goes into the failure text, since two bare offsets would not say which field
// moved.
#define SAME(f) EXPECT_EQ(offsetof(ZOV_PART_HEAD, f), offsetof(zir::ZIR_PART_RECORD, f)) << #f
    SAME(checksum);
    SAME(boot_flag);
    SAME(start);
    SAME(type);
    SAME(length);
    SAME(drive_letter);
    SAME(part_number);
    SAME(flags);
    SAME(own2);
    SAME(free_sectors);
    SAME(runs_vol);
    SAME(runs_offset);
    SAME(first_unit_vol);
    SAME(unit_info_index);
    SAME(chain_start);
    SAME(signature);
    SAME(parent_first_vol2);
    SAME(bcd_index);
    SAME(bcd_other_start);
    SAME(own3);
    SAME(fs_bytes);
#undef SAME
    EXPECT_EQ(zir::kFsBytesKind, offsetof(ZOV_FS_BYTES, fs_kind));
    EXPECT_EQ(zir::kPartLogical, ZOV_PART_FLAG_LOGICAL);
    EXPECT_EQ(zir::kPartContainer, ZOV_PART_FLAG_EXTENDED);
#else
    GTEST_SKIP() << "disk model header not in this build";
#endif
}
