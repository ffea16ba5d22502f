// Text helpers of the image reader: UTF-8 at the file calls, UTF-16 everywhere else, and the
// locale-free lower-casing that volume names are compared with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zovimg::text {

// Converts between UTF-16 and UTF-8, widens Latin-1 bytes, and compares names without regard to
// case or locale. The two UTF converters do not fail on malformed input: they put U+FFFD in its
// place and carry on, so a damaged name does not survive a round trip. EqualNoCase folds both
// sides through Lower, one UTF-16 unit at a time.
inline std::string ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint8_t b = uint8_t(s[i]);
        uint32_t c = 0xFFFD;
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 1) {
            c = b;
        } else if (n > 1 && i + n <= s.size()) {
            // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for
            // four.
            c = b & (0x7F >> n);
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                uint8_t t = uint8_t(s[i + k]);
                if ((t & 0xC0) != 0x80)
                    ok = false;
                c = (c << 6) | (t & 0x3F);
            }
            if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
        }
        // Steps over one byte so that decoding can resume at the next: a final E2 82 yields two
        // U+FFFD. A complete sequence with a bad continuation byte is skipped whole and yields
        // one.
        if (n == 0 || i + n > s.size())
            n = 1;
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

// Latin-1 widening, byte for byte (8-bit comments and disk names).
inline std::u16string FromLatin1(std::string_view s) {
    std::u16string out;
    // Without the uint8_t cast, a signed char 0xE9 would widen to 0xFFE9.
    for (char c : s) out += char16_t(uint8_t(c));
    return out;
}

// Lower case of ASCII, Latin-1 and the Latin Extended-A pairs; the same on every locale.
inline char16_t Lower(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return char16_t(c + 32);
    // 0xD7 is the multiplication sign, which has no lower case.
    if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7)
        return char16_t(c + 32);
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Pairs normally start on an even code, 0x100 with 0x101, but in these two ranges on an
        // odd one, 0x139 with 0x13A.
        bool odd_is_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_is_lower ? (c % 2 == 1) : (c % 2 == 0))
            return char16_t(c + 1);
    }
    return c;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

inline bool IsSeparator(char16_t c) {
    return c == u'/';
}

}  // namespace zovimg::text
