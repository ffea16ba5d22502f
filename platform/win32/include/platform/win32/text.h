// UTF-16 text helpers: conversions at POSIX boundaries, case folding, fixed-size buffers.
#pragma once

#include "platform/win32/types.h"

#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string ToUtf8(WStringView text);
// UTF-8 -> UTF-16. Invalid sequences become U+FFFD.
WString FromUtf8(std::string_view text);
// Latin-1 / plain ASCII widening, byte for byte.
WString FromAscii(std::string_view text);

// Simple (one-to-one) case folding of one UTF-16 unit, as Windows compares names.
char16_t FoldCase(char16_t c);
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
WString ToUpper(WStringView text);
WString ToLower(WStringView text);
// Case-insensitive compare: <0, 0, >0.
int CompareNoCase(WStringView a, WStringView b);
inline bool EqualsNoCase(WStringView a, WStringView b) {
    return CompareNoCase(a, b) == 0;
}

// Length of a null-terminated UTF-16 string, bounded by max units.
size_t WLen(const WCHAR* s, size_t max = SIZE_MAX);
// Text of a fixed-size WCHAR field: up to the first null or the field's end.
WString FromField(const WCHAR* field, size_t units);
// Copies text into a fixed-size WCHAR field with a terminating null. Returns false (and leaves the
// field empty) when the text does not fit: callers refuse rather than cut.
bool ToField(WStringView text, WCHAR* field, size_t units);

// Parses a decimal or (base 16) hexadecimal number; false on anything but digits (leading/trailing
// blanks allowed) or overflow.
bool ParseUInt64(WStringView text, uint64_t& value, int base = 10);
bool ParseInt64(WStringView text, int64_t& value, int base = 10);

// "%f" of value (six decimals, '.' whatever the locale), as the stored files write numbers.
WString FormatFixed6(double value);

// Shorthand for UTF-16 literals from UTF-8 at run time.
inline WString W(std::string_view utf8) {
    return FromUtf8(utf8);
}

}  // namespace platform::win32
