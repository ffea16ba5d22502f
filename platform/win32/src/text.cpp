/*
 * Converts between UTF-16 strings and UTF-8, ASCII or fixed-size zero-terminated fields, folds
 * case, and parses and prints numbers. The UTF converters do not fail: malformed input turns into
 * U+FFFD in the result. ToField and the parsers report failure through their bool instead. The
 * single-character case functions carry the mapping rules, and the string versions and
 * CompareNoCase apply them unit by unit, so changing case never changes a string's length.
 */
#include "platform/win32/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform::win32 {

std::string ToUtf8(WStringView text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                // The low surrogate is consumed here; otherwise the next pass would take it for a
                // lone one and add a U+FFFD.
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

WString FromUtf8(std::string_view text) {
    WString out;
    // Enough for any input: no sequence yields more units than it has bytes, four bytes giving two
    // units.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Keeps the continuation reads below inside the buffer.
        if (i + len > n) {
            out.push_back(0xFFFD);
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, which is
        // below 0x80, so the overlong form is rejected.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Advances by one byte, not len, so bytes after a bad lead are decoded afresh: E2 41
            // 42 gives U+FFFD, A, B.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // 0x1F600 leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

WString FromAscii(std::string_view text) {
    WString out(text.size(), u'\0');
    // Going through unsigned char keeps bytes from 0x80 up at U+0080 to U+00FF; a signed char
    // would be sign-extended to 0xFFxx.
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

// Maps one unit to one unit; whatever the ranges below don't cover comes back unchanged.
char16_t ToUpper(char16_t c) {
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? c - 32 : c;
    // 0xF7 is the division sign, which sits among the letters but has no case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs (with the odd ranges shifted).
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : c - 1;
        // Must come before the parity rule, which would turn 0x131 into 0x130 and 0x149 into
        // 0x148.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c & 1) ? c - 1 : c;
    }
    // 0x3C2, the final sigma, is left out because 0x3A2 is not an assigned letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return c - 0x20;  // Greek
    if (c >= 0x430 && c <= 0x44F)
        return c - 0x20;  // Cyrillic
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    if (c >= 0xFF41 && c <= 0xFF5A)
        return c - 0x20;  // full-width Latin
    return c;
}

char16_t ToLower(char16_t c) {
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    // Tested ahead of the block below, where the parity rule would make it 0x179.
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17F) {
        // In these two runs the capital is odd, so 0x139 becomes 0x13A; elsewhere in the block it
        // is even, as in 0x100 and 0x101.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c + 1 : c;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
        return c + 0x20;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 0x20;
    return c;
}

char16_t FoldCase(char16_t c) {
    return ToUpper(c);
}

WString ToUpper(WStringView text) {
    WString out(text);
    for (auto& c : out) c = ToUpper(c);
    return out;
}

WString ToLower(WStringView text) {
    WString out(text);
    for (auto& c : out) c = ToLower(c);
    return out;
}

// Orders by upper-cased unit values, so "a" sorts before "_" (0x41 against 0x5F). When one string
// is a prefix of the other, the shorter comes first.
int CompareNoCase(WStringView a, WStringView b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = FoldCase(a[i]);
        char16_t y = FoldCase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Tests n against max before reading, so a field with no terminator is never read past its end.
// Null counts as length 0.
size_t WLen(const WCHAR* s, size_t max) {
    if (!s)
        return 0;
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

WString FromField(const WCHAR* field, size_t units) {
    return WString(field, WLen(field, units));
}

// Units includes the terminator, so a field of 4 holds at most 3 characters. Text that doesn't fit
// is not truncated: the field is emptied and false returned.
bool ToField(WStringView text, WCHAR* field, size_t units) {
    if (units == 0)
        return false;
    if (text.size() >= units) {
        field[0] = 0;
        return false;
    }
    std::copy(text.begin(), text.end(), field);
    // Writes the terminator and also clears leftovers of a longer earlier value.
    std::fill(field + text.size(), field + units, u'\0');
    return true;
}

namespace {
WStringView Trim(WStringView t) {
    while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
    return t;
}
}  // namespace

// Leaves value untouched on failure. Signs are not accepted here; ParseInt64 strips them first.
bool ParseUInt64(WStringView text, uint64_t& value, int base) {
    text = Trim(text);
    // The size test leaves a bare "0x" in place, which then fails on the x.
    if (base == 16 && text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
        text.remove_prefix(2);
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        if (d >= base)
            return false;
        // Checks before multiplying, since unsigned overflow would wrap silently. In base 10,
        // 1844674407370955161 may still take a final 5 (giving UINT64_MAX) but not a 6.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

bool ParseInt64(WStringView text, int64_t& value, int base) {
    text = Trim(text);
    bool neg = false;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
        neg = text[0] == u'-';
        text.remove_prefix(1);
    }
    uint64_t u;
    if (!ParseUInt64(text, u, base))
        return false;
    if (neg) {
        if (u > static_cast<uint64_t>(INT64_MAX) + 1)
            return false;
        // The magnitude 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is chosen
        // directly.
        value = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
    } else {
        if (u > static_cast<uint64_t>(INT64_MAX))
            return false;
        value = static_cast<int64_t>(u);
    }
    return true;
}

WString FormatFixed6(double value) {
    // The largest double needs 309 integer digits; sign, point and six decimals bring that to 317.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return u"0.000000";
    return FromAscii(std::string_view(buf, size_t(r.ptr - buf)));
}

}  // namespace platform::win32
