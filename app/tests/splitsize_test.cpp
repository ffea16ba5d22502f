/*
 * Checks how split-size texts, picked or typed, turn into bytes, and pins the smallest and largest
 * sizes allowed.
 */
#include "zovwin/splitsize.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitSize, TextsOfTheComboAndTypedSizes) {
    constexpr ULONGLONG MiB = 1048576, GiB = 1073741824;
    // Case, a leading sign and words after the unit do not matter. An unknown unit counts as
    // bytes, so "12 TB" is 12. Huge numbers stop at ZOV_MAX_FILE_NTFS, while "nan" and "inf" give
    // 0.
    struct Row {
        const char16_t* text;
        ULONGLONG bytes;
    } rows[] = {
        {u"256MB", 256 * MiB},
        {u"2GB", 2 * GiB},
        {u"650MB CD Drive", 650 * MiB},
        {u"700MB CD Drive", 700 * MiB},
        {u"4.0GB DVD Drive", 4 * GiB},
        {u"1.5 gb", GiB + GiB / 2},
        {u"10kb", 10240},
        {u"-2GB", 2 * GiB},
        {u"\t +3 MB", 3 * MiB},
        {u"3000", 3000},
        {u"", 0},
        {u"many", 0},
        {u"12 TB", 12},
        {u"1e300 GB", ZOV_MAX_FILE_NTFS},
        {u"99999999999999999999GB", ZOV_MAX_FILE_NTFS},
        {u"nan GB", 0},
        {u"inf", 0},
    };
    for (const Row& r : rows) EXPECT_EQ(ZovParseSplitSize(r.text), r.bytes);
}

TEST(SplitSize, MinimumsAndTheAutomaticSize) {
    EXPECT_EQ(ZovMinSplitSize(true), 10485760u);
    EXPECT_EQ(ZovMinSplitSize(false), 1024u);
    EXPECT_EQ(ZovMaxFileSizeForFileSystem(u"ntfs"), 0xFFFFFFF0000ull);
    EXPECT_EQ(ZovMaxFileSizeForFileSystem(u"vfat"), 0xFFFFFFFFull);
    EXPECT_EQ(ZovMaxFileSizeForFileSystem(u""), 0xFFFFFFFFull);
}

}  // namespace
