/*
 * Checks UTF-8 and UTF-16 conversion, caseless comparison, fixed-size fields, number parsing and
 * the last-error store, mostly at the edges where input is damaged, too long or just out of range.
 */
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

using namespace platform::win32;

TEST(Text, Utf8RoundTripIncludingSurrogatePairs) {
    const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87",
                                   "\xF0\x9F\x98\x80 smile"};
    for (const auto& s : samples) EXPECT_EQ(ToUtf8(FromUtf8(s)), s);
    // A character beyond U+FFFF takes four bytes in UTF-8 and a surrogate pair, so two units, in
    // UTF-16.
    EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(Text, InvalidInputBecomesReplacementCharacter) {
    EXPECT_EQ(FromUtf8("\xC3"), WString(1, 0xFFFD));            // cut sequence
    // Each of the two bad bytes gives its own replacement character.
    EXPECT_EQ(FromUtf8("\xC0\xAF"), WString(u"\xFFFD\xFFFD"));  // overlong
    EXPECT_EQ(ToUtf8(WString(1, 0xD800)), "\xEF\xBF\xBD");      // lone surrogate
}

TEST(Text, CaseInsensitiveCompare) {
    EXPECT_TRUE(EqualsNoCase(u"Backup.ZIR", u"backup.zir"));
    EXPECT_TRUE(EqualsNoCase(u"\u00C9t\u00E9", u"\u00E9T\u00C9"));
    EXPECT_TRUE(EqualsNoCase(u"\u0414\u0430", u"\u0434\u0410"));
    // By plain code value "B" (0x42) comes before "a" (0x61), so this holds only if case is folded
    // before ordering.
    EXPECT_LT(CompareNoCase(u"a", u"B"), 0);
    EXPECT_LT(CompareNoCase(u"ab", u"ABC"), 0);
    EXPECT_FALSE(EqualsNoCase(u"a", u"b"));
}

TEST(Text, FixedFieldsRefuseRatherThanCut) {
    WCHAR field[4];
    EXPECT_TRUE(ToField(u"abc", field, 4));
    EXPECT_EQ(FromField(field, 4), u"abc");
    // Four characters and the NUL need five units.
    EXPECT_FALSE(ToField(u"abcd", field, 4));
    // A refused write leaves the field empty, so the earlier "abc" cannot be taken for the new
    // value.
    EXPECT_EQ(FromField(field, 4), u"");
    WCHAR unterminated[3] = {u'x', u'y', u'z'};
    // Without a NUL, the given size ends the read.
    EXPECT_EQ(FromField(unterminated, 3), u"xyz");
}

TEST(Text, NumberParsing) {
    uint64_t u = 0;
    int64_t i = 0;
    EXPECT_TRUE(ParseUInt64(u" 42 ", u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(ParseUInt64(u"0x1F", u, 16));
    EXPECT_EQ(u, 31u);
    // This is 2^64, one more than the largest value; it must be refused and not wrap to 0.
    EXPECT_FALSE(ParseUInt64(u"18446744073709551616", u));
    EXPECT_FALSE(ParseUInt64(u"12a", u));
    EXPECT_FALSE(ParseUInt64(u"", u));
    EXPECT_TRUE(ParseInt64(u"-9223372036854775808", i));
    EXPECT_EQ(i, INT64_MIN);
    // This is 2^63, one past the signed maximum, though its negative above is valid.
    EXPECT_FALSE(ParseInt64(u"9223372036854775808", i));
}

TEST(LastError, IsPerThreadAndMapsErrno) {
    SetLastError(ERROR_ACCESS_DENIED);
    // A new thread starts with no error, whatever its creator has set.
    std::thread([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(5);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The mapped code is both returned and stored as the last error.
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ErrnoToWin32(ENOSPC), ERROR_DISK_FULL);
}
