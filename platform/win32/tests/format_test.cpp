/*
 * Exercises a type-aware, printf-style formatter on UTF-16 format strings and the helpers that
 * inspect such strings. The Format tests pass literal arguments and compare the result as UTF-8,
 * covering size truncation, mixed string widths, and the markers printed for wrong or missing
 * arguments. The FormatConversions tests cover the step before formatting: ParseConversions lists
 * the argument classes a string consumes, and SameConversions uses the same notion to decide
 * whether a translated string can stand in for the English one. No state is shared between the
 * tests.
 */
#include "platform/win32/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

using platform::win32::ConversionClass;
using platform::win32::Format;
using platform::win32::ParseConversions;
using platform::win32::SameConversions;
using platform::win32::ToUtf8;

namespace {

std::string F8(const WString& s) {
    return ToUtf8(s);
}

TEST(Format, SystemFormats) {
    const WString name = u"backup.cpp";
    EXPECT_EQ(F8(Format(u"%s(%d)-%s.", name, 42, "Open failed")), "backup.cpp(42)-Open failed.");
    EXPECT_EQ(F8(Format(u"%I64u", UINT64_C(18446744073709551615))), "18446744073709551615");
    // The magnitude of INT64_MIN does not fit in int64_t, so code that negates the value before
    // taking digits would overflow here.
    EXPECT_EQ(F8(Format(u"%I64d", INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(F8(Format(u"%I64x", UINT64_C(0xABCDEF0123))), "abcdef0123");
    EXPECT_EQ(F8(Format(u"%c:", u'D')), "D:");
    EXPECT_EQ(F8(Format(u"%c:", 'e')), "e:");
    EXPECT_EQ(F8(Format(u"%04d-%02d", 7, 3)), "0007-03");
    EXPECT_EQ(F8(Format(u"%x %08X %#x", 255, 0xBEEFu, 16)), "ff 0000BEEF 0x10");
    EXPECT_EQ(F8(Format(u"%u %ld %lu", 7u, -5L, 4000000000UL)), "7 -5 4000000000");
    EXPECT_EQ(F8(Format(u"100%%")), "100%");
    // Width pads and precision cuts: "ab" is filled on the right to 5, "cd" on the left to 5, and
    // .2 keeps two units of "xyz".
    EXPECT_EQ(F8(Format(u"%-5s|%5s|%.2s", u"ab", u"cd", u"xyz")), "ab   |   cd|xy");
    // Each * takes its own int ahead of the value: 4,1 gives "   1", then 3,2 with the minus flag
    // gives "2  ", then 1,"zz" keeps one character.
    EXPECT_EQ(F8(Format(u"%*d|%-*d|%.*s", 4, 1, 3, 2, 1, u"zz")), "   1|2  |z");
    EXPECT_EQ(F8(Format(u"%+d % d", 3, 4)), "+3  4");
    // 2.675 has no exact binary form and is stored slightly below, so two decimals round down to
    // 2.67.
    EXPECT_EQ(F8(Format(u"%.2f %e", 2.675, 1500.0)), "2.67 1.500000e+03");
}

TEST(Format, IntegersTakeTheConversionsSize) {
    // A 32-bit conversion reads 32 bits, as the Windows function does.
    EXPECT_EQ(F8(Format(u"%x", -1)), "ffffffff");
    // Only the low 32 bits, 0xFFFFFFFF, are read, and as a signed value they are -1.
    EXPECT_EQ(F8(Format(u"%d", UINT64_C(0x1FFFFFFFF))), "-1");
    EXPECT_EQ(F8(Format(u"%u", -1)), "4294967295");
    // The int is sign-extended to 64 bits before printing, hence sixteen digits rather than eight.
    EXPECT_EQ(F8(Format(u"%I64x", -1)), "ffffffffffffffff");
    // 16-bit conversions wrap: 70000 - 65536 = 4464, and -1 becomes 65535.
    EXPECT_EQ(F8(Format(u"%hd %hu", 70000, -1)), "4464 65535");
    EXPECT_EQ(F8(Format(u"%lld", INT64_C(-12))), "-12");
}

TEST(Format, StringWidths) {
    // %s is wide and %S narrow in the system's formats; either width of argument prints correctly.
    EXPECT_EQ(F8(Format(u"%s|%S|%hs|%ls|%ws", u"w", "n", "h", u"l", u"x")), "w|n|h|l|x");
    EXPECT_EQ(F8(Format(u"%s %S", "narrow", u"wide")), "narrow wide");
    EXPECT_EQ(F8(Format(u"%s", u"\u00e9t\u00e9")), "\u00e9t\u00e9");
    // Narrow arguments are read as UTF-8, so the bytes C3 A9 come out as one character.
    EXPECT_EQ(F8(Format(u"%s", "\xc3\xa9t\xc3\xa9")), "\u00e9t\u00e9");
    const char16_t* nul = nullptr;
    EXPECT_EQ(F8(Format(u"[%s]", nul)), "[(null)]");
    EXPECT_EQ(F8(Format(u"[%s]", nullptr)), "[(null)]");
    // Precision never cuts a character in half.
    EXPECT_EQ(F8(Format(u"%.1s", "\xc3\xa9z")), "");
    // This character needs two UTF-16 units; a precision of 1 would leave half a surrogate pair,
    // so the whole character is dropped.
    EXPECT_EQ(F8(Format(u"%.1s", u"\U0001F600")), "");
}

TEST(Format, PointerAndCharacters) {
    // A pointer prints as sixteen upper-case hex digits, zero-padded and without a 0x prefix.
    EXPECT_EQ(F8(Format(u"%p", reinterpret_cast<const void*>(0x12FF7C))), "000000000012FF7C");
    EXPECT_EQ(F8(Format(u"%C%hc%lc", 'a', 'b', u'\u00e9')), "ab\u00e9");
}

TEST(Format, WrongTypesAndMissingArgumentsShowMarkers) {
    // Each case would be undefined behaviour with C varargs.
    EXPECT_EQ(F8(Format(u"%s", 5)), "<?s>");
    EXPECT_EQ(F8(Format(u"%d", u"text")), "<?d>");
    EXPECT_EQ(F8(Format(u"%f", 3)), "<?f>");
    EXPECT_EQ(F8(Format(u"%d", 1.5)), "<?d>");
    EXPECT_EQ(F8(Format(u"%c", "x")), "<?c>");
    // A width of the wrong type spoils the conversion, yet both the width and its value 3 are
    // consumed, so the next %d still gets 4.
    EXPECT_EQ(F8(Format(u"%*d|%d", u"w", 3, 4)), "<?d>|4");
    EXPECT_EQ(F8(Format(u"%s(%d)-%s.", u"f")), "f(<!d>)-<!s>.");
    EXPECT_EQ(F8(Format(u"%d %d", 1)), "1 <!d>");
    // Unknown and unsafe conversions print their text after a marker and consume nothing.
    EXPECT_EQ(F8(Format(u"%n%d", 9)), "<?>%n9");
    EXPECT_EQ(F8(Format(u"%k%d", 9)), "<?>%k9");
    EXPECT_EQ(F8(Format(u"end %", 9)), "end <?>%");
    EXPECT_EQ(F8(Format(u"end %08", 9)), "end <?>%08");
    // Extra arguments are ignored.
    EXPECT_EQ(F8(Format(u"%d", 1, 2, 3)), "1");
}

TEST(Format, HugeWidthIsBounded) {
    WString s = Format(u"%999999999d", 1);
    // The padding is what gets cut: the result stays within 4096 units and still ends with the
    // digit.
    EXPECT_LE(s.size(), 4096u);
    EXPECT_EQ(s.back(), u'1');
}

TEST(FormatConversions, Classes) {
    std::vector<ConversionClass> c;
    // Each * counts as an Int32 of its own, so %*.*f yields Int32, Int32, Double, while %%
    // consumes no argument and yields nothing.
    ASSERT_TRUE(ParseConversions(u"%s(%d)-%S %I64u %c %*.*f %p %hs %%", c));
    std::vector<ConversionClass> want = {
        ConversionClass::WideString,   ConversionClass::Int32,    ConversionClass::NarrowString,
        ConversionClass::Int64,        ConversionClass::WideChar, ConversionClass::Int32,
        ConversionClass::Int32,        ConversionClass::Double,   ConversionClass::Pointer,
        ConversionClass::NarrowString,
    };
    EXPECT_EQ(c, want);
    EXPECT_FALSE(ParseConversions(u"%n", c));
    EXPECT_FALSE(ParseConversions(u"abc %", c));
}

// The caller's arguments stay the same whichever language is shown, so the classes must match in
// number, type and order; only text, flags and widths are free.
TEST(FormatConversions, TranslationsMustTakeTheSameArguments) {
    struct Case {
        const char16_t* english;
        const char16_t* translated;
        bool accepted;
    } cases[] = {
        {u"Open file '%s' failed", u"Ouverture du fichier '%s' impossible", true},
        {u"%d of %d", u"%5d sur %-3d", true},  // flags and width may differ
        {u"100%% done", u"fini a 100 %%", true},
        {u"No arguments", u"Aucun argument", true},
        {u"Open file '%s' failed", u"Ouverture impossible", false},  // an argument dropped
        {u"%s(%d)", u"%d(%s)", false},                               // reordered
        {u"%d files", u"%s fichiers", false},                        // type changed
        {u"%d", u"%I64d", false},                                    // size changed
        {u"%s", u"%s %s", false},                                    // an argument added
        {u"%s", u"%s %n", false},                                    // unsafe
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameConversions(c.english, c.translated), c.accepted) << ToUtf8(c.translated);
}

}  // namespace
