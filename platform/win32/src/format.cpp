/*
 * Renders printf-style UTF-16 formats with typed arguments, and can also list the argument classes
 * a format needs without rendering it. Both paths parse with ParseConvSpec and sort with ClassOf,
 * so they agree on what a format means. When rendering, Formatter walks the text once, takes
 * arguments in order and checks each one's kind before using it. A missing or mismatched argument
 * leaves a visible marker instead of stopping the run.
 */
#include "platform/win32/format.h"

#include <cstdio>
#include <string>

namespace platform::win32 {
namespace {

// Widths and precisions beyond this come only from broken or hostile formats.
constexpr int kMaxWidth = 4096;

// Length prefix before it is combined with the conversion letter. Several spellings share a value:
// ll, j and I64 give LongLong, while I, z and t give Ptr.
enum class Size { Default, Char, Short, Long, LongLong, Ptr, LongDouble, Wide };

struct ConvSpec {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    bool starWidth = false, starPrecision = false;
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
    char16_t conv = 0;
};

// Parses one conversion starting after '%'. On success pos is past the conversion letter.
bool ParseConvSpec(WStringView f, size_t& pos, ConvSpec& s) {
    size_t i = pos;
    for (; i < f.size(); ++i) {
        char16_t c = f[i];
        if (c == u'-')
            s.minus = true;
        else if (c == u'+')
            s.plus = true;
        else if (c == u' ')
            s.space = true;
        else if (c == u'#')
            s.hash = true;
        else if (c == u'0')
            s.zero = true;
        else
            break;
    }
    auto digits = [&](int& out) {
        int v = 0;
        bool any = false;
        while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
            // Keeps v from overflowing: a digit counts only while v is below 1000000, and the rest
            // are consumed but dropped, so 12345678 yields 1234567.
            if (v < 1000000)
                v = v * 10 + (f[i] - u'0');
            ++i;
            any = true;
        }
        if (any)
            out = v;
        return any;
    };
    if (i < f.size() && f[i] == u'*') {
        s.starWidth = true;
        ++i;
    } else {
        digits(s.width);
    }
    if (i < f.size() && f[i] == u'.') {
        ++i;
        if (i < f.size() && f[i] == u'*') {
            s.starPrecision = true;
            ++i;
        } else if (!digits(s.precision)) {
            s.precision = 0;
        }
    }
    auto at = [&](std::u16string_view t) { return f.substr(i, t.size()) == t; };
    if (at(u"I64")) {
        s.size = Size::LongLong;
        i += 3;
    } else if (at(u"I32")) {
        s.size = Size::Long;
        i += 3;
    } else if (at(u"hh")) {
        s.size = Size::Char;
        i += 2;
    } else if (at(u"ll")) {
        s.size = Size::LongLong;
        i += 2;
    } else if (i < f.size()) {
        switch (f[i]) {
            case u'h':
                s.size = Size::Short;
                ++i;
                break;
            case u'l':
                s.size = Size::Long;
                ++i;
                break;
            case u'w':
                s.size = Size::Wide;
                ++i;
                break;
            case u'L':
                s.size = Size::LongDouble;
                ++i;
                break;
            case u'j':
                s.size = Size::LongLong;
                ++i;
                break;
            case u'I':
            case u'z':
            case u't':
                s.size = Size::Ptr;
                ++i;
                break;
            default:
                break;
        }
    }
    // Only running out of text fails here, with pos unchanged. An unknown letter is accepted and
    // left for ClassOf to reject.
    if (i >= f.size())
        return false;
    s.conv = f[i++];
    pos = i;
    return true;
}

bool IsIntConv(char16_t c) {
    return c == u'd' || c == u'i' || c == u'u' || c == u'o' || c == u'x' || c == u'X';
}
bool IsDoubleConv(char16_t c) {
    return c == u'f' || c == u'F' || c == u'e' || c == u'E' || c == u'g' || c == u'G' || c == u'a' ||
           c == u'A';
}

// The class of a parsed conversion; false for unknown and unsafe ones.
bool ClassOf(const ConvSpec& s, ConversionClass& cls) {
    char16_t c = s.conv;
    if (IsIntConv(c)) {
        // Long falls to the default and means 32 bits, as on Windows. L on an integer counts as 64
        // bits.
        switch (s.size) {
            case Size::Char:
                cls = ConversionClass::Int8;
                break;
            case Size::Short:
                cls = ConversionClass::Int16;
                break;
            case Size::LongLong:
            case Size::LongDouble:
                cls = ConversionClass::Int64;
                break;
            case Size::Ptr:
                cls = ConversionClass::IntPtr;
                break;
            default:
                cls = ConversionClass::Int32;
                break;
        }
        return true;
    }
    if (IsDoubleConv(c)) {
        cls = ConversionClass::Double;
        return true;
    }
    // c and s are wide unless h or hh is given; C and S are narrow unless l or w is given. So %s
    // and %ls take a wide string, %hs and %S a narrow one.
    bool narrowSize = s.size == Size::Short || s.size == Size::Char;
    bool wideSize = s.size == Size::Long || s.size == Size::Wide;
    switch (c) {
        case u'c':
            cls = narrowSize ? ConversionClass::NarrowChar : ConversionClass::WideChar;
            return true;
        case u'C':
            cls = wideSize ? ConversionClass::WideChar : ConversionClass::NarrowChar;
            return true;
        case u's':
            cls = narrowSize ? ConversionClass::NarrowString : ConversionClass::WideString;
            return true;
        case u'S':
            cls = wideSize ? ConversionClass::WideString : ConversionClass::NarrowString;
            return true;
        case u'p':
            cls = ConversionClass::Pointer;
            return true;
        default:
            return false;
    }
}

void AppendAscii(WString& out, const char* s, size_t n) {
    for (size_t k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(s[k]));
}

// Pads to a minimum width and never cuts. With width 6 and body abc the fill is 3, placed after
// the text if minus is set and before it otherwise. Length is counted in UTF-16 units.
void Pad(WString& out, const WString& body, const ConvSpec& s, bool zeroAllowed) {
    int width = s.width;
    size_t len = body.size();
    if (width < 0 || static_cast<size_t>(width) <= len) {
        out += body;
        return;
    }
    size_t fill = static_cast<size_t>(width) - len;
    if (s.minus) {
        out += body;
        out.append(fill, u' ');
    } else {
        out.append(fill, zeroAllowed && s.zero ? u'0' : u' ');
        out += body;
    }
}

// Renders through snprintf with a format we build ourselves, so the argument type always matches.
template <typename T>
void AppendNumber(WString& out, const ConvSpec& s, const char* lengthMod, char conv, T value) {
    // Rebuilds the conversion from the parsed fields: width 8, the zero flag, lengthMod ll and
    // conv x give %08llx. Star values are plain numbers by now, so value is the only argument
    // snprintf has to read.
    std::string printfFormat = "%";
    if (s.minus)
        printfFormat += '-';
    if (s.plus)
        printfFormat += '+';
    if (s.space)
        printfFormat += ' ';
    if (s.hash)
        printfFormat += '#';
    if (s.zero)
        printfFormat += '0';
    if (s.width >= 0)
        printfFormat += std::to_string(s.width);
    if (s.precision >= 0)
        printfFormat += '.' + std::to_string(s.precision);
    printfFormat += lengthMod;
    printfFormat += conv;
    char small[128];
    // snprintf returns the length of the full text even when it had to cut it. At 128 or more the
    // text and its terminator did not fit, so a second pass writes into n + 1 bytes.
    int n = std::snprintf(small, sizeof small, printfFormat.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        AppendAscii(out, small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), printfFormat.c_str(), value);
    AppendAscii(out, big.data(), static_cast<size_t>(n));
}

// Stands in for a conversion that could not be rendered: its letter in angle brackets, after !
// when the arguments ran out or ? when an argument's kind did not fit.
void Marker(WString& out, char16_t sign, char16_t conv) {
    out.push_back(u'<');
    out.push_back(sign);
    out.push_back(conv);
    out.push_back(u'>');
}

// Cuts UTF-8 at most max bytes, never inside a sequence.
size_t Utf8Cut(const char* s, size_t len, size_t max) {
    if (len <= max)
        return len;
    // s[n] is the first byte dropped. While it is a continuation byte, the cut lies inside a
    // sequence and n moves back. For a single 3-byte character and max 2, n goes 2, 1, 0 and
    // nothing is kept.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Cuts UTF-16 at most max units, never between the halves of a pair.
size_t Utf16Cut(const char16_t* s, size_t len, size_t max) {
    if (len <= max)
        return len;
    // If the first dropped unit is a low surrogate and the last kept one a high surrogate, the
    // high half is dropped too.
    size_t n = max;
    if (n > 0 && s[n] >= 0xDC00 && s[n] <= 0xDFFF && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF)
        --n;
    return n;
}

// Holds the state of one run: the output, the arguments and the index of the next one. Run copies
// text and parses; One consumes arguments and renders.
class Formatter {
public:
    Formatter(WString& out, FormatArgs args) : out_(out), args_(args) {}

    void Run(WStringView f) {
        size_t i = 0;
        while (i < f.size()) {
            size_t pct = f.find(u'%', i);
            if (pct == WStringView::npos) {
                out_.append(f.substr(i));
                return;
            }
            out_.append(f.substr(i, pct - i));
            i = pct + 1;
            if (i < f.size() && f[i] == u'%') {
                out_.push_back(u'%');
                ++i;
                continue;
            }
            ConvSpec s;
            size_t pos = i;
            ConversionClass cls;
            if (!ParseConvSpec(f, pos, s)) {
                // The format broke off inside a conversion, so the rest is copied from the percent
                // sign on and the run ends.
                out_ += u"<?>";
                out_.append(f.substr(pct));
                return;
            }
            if (!ClassOf(s, cls)) {
                // An unknown conversion is shown as written and takes no argument, so the ones
                // after it start from the next unused argument.
                out_ += u"<?>";
                out_.append(f.substr(pct, pos - pct));
                i = pos;
                continue;
            }
            i = pos;
            One(s, cls);
        }
    }

private:
    const FormatArg* Next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

    void One(ConvSpec& s, ConversionClass cls) {
        // A bad '*' argument still lets the conversion take its own, so later ones stay in step.
        bool bad = false;
        // Arguments are taken in the order width, precision, value, the same order that
        // ParseConversions reports.
        if (s.starWidth) {
            const FormatArg* a = Next();
            if (!a)
                return Marker(out_, u'!', s.conv);
            if (!a->IsInteger())
                bad = true;
            int32_t w = bad ? 0 : static_cast<int32_t>(a->Bits());
            // A negative star width means left-aligned: -8 sets minus and width 8. INT32_MIN has
            // no positive counterpart, so it becomes INT32_MAX, which the clamp below cuts to
            // kMaxWidth.
            if (w < 0) {
                s.minus = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            s.width = w;
        }
        if (s.starPrecision) {
            const FormatArg* a = Next();
            if (!a)
                return Marker(out_, u'!', s.conv);
            if (!a->IsInteger())
                bad = true;
            int32_t p = bad ? 0 : static_cast<int32_t>(a->Bits());
            s.precision = p < 0 ? -1 : p;
        }
        if (s.width > kMaxWidth)
            s.width = kMaxWidth;
        if (s.precision > kMaxWidth)
            s.precision = kMaxWidth;
        const FormatArg* a = Next();
        if (!a)
            return Marker(out_, u'!', s.conv);
        if (bad)
            return Marker(out_, u'?', s.conv);
        using K = FormatArg::Kind;
        switch (cls) {
            case ConversionClass::Int8:
            case ConversionClass::Int16:
            case ConversionClass::Int32:
            case ConversionClass::Int64:
            case ConversionClass::IntPtr: {
                if (!a->IsInteger() && a->kind() != K::Pointer)
                    return Marker(out_, u'?', s.conv);
                uint64_t bits = a->Bits();
                // Shifting up drops the bits above the target size; shifting back fills them with
                // the sign for d and i, with zeros otherwise. For Int8 and bits 0x1FF, 0xFF
                // remains: %hhd prints -1 and %hhu prints 255. The value is now 64 bits wide,
                // hence the ll.
                int shift = cls == ConversionClass::Int8    ? 56
                            : cls == ConversionClass::Int16 ? 48
                            : cls == ConversionClass::Int32 ? 32
                                                            : 0;
                char conv = static_cast<char>(s.conv);
                if (conv == 'd' || conv == 'i') {
                    long long v = static_cast<long long>(bits << shift) >> shift;
                    AppendNumber(out_, s, "ll", 'd', v);
                } else {
                    unsigned long long v = (bits << shift) >> shift;
                    AppendNumber(out_, s, "ll", conv, v);
                }
                return;
            }
            case ConversionClass::Double:
                if (a->kind() != K::Double)
                    return Marker(out_, u'?', s.conv);
                AppendNumber(out_, s, "", static_cast<char>(s.conv), a->AsDouble());
                return;
            case ConversionClass::WideChar:
            case ConversionClass::NarrowChar: {
                if (!a->IsInteger())
                    return Marker(out_, u'?', s.conv);
                WString body;
                uint64_t bits = a->Bits();
                if (cls == ConversionClass::NarrowChar)
                    body.push_back(static_cast<char16_t>(bits & 0xFF));
                else
                    body.push_back(static_cast<char16_t>(bits & 0xFFFF));
                Pad(out_, body, s, false);
                return;
            }
            case ConversionClass::WideString:
            case ConversionClass::NarrowString: {
                WString body;
                // Precision limits the source units: UTF-16 units for wide text, bytes for narrow
                // text, which is cut before it is converted.
                size_t max = s.precision >= 0 ? static_cast<size_t>(s.precision) : SIZE_MAX;
                if (a->kind() == K::Wide && a->WideData()) {
                    body.assign(a->WideData(), Utf16Cut(a->WideData(), a->Length(), max));
                } else if (a->kind() == K::Narrow && a->NarrowData()) {
                    body = FromUtf8(
                        std::string_view(a->NarrowData(), Utf8Cut(a->NarrowData(), a->Length(), max)));
                } else if (a->IsString() || (a->kind() == K::Pointer && a->Bits() == 0)) {
                    // Null string data or a null pointer prints this text, and precision cuts it
                    // too: %.3s gives (nu.
                    body = WString(u"(null)").substr(0, max);
                } else {
                    return Marker(out_, u'?', s.conv);
                }
                Pad(out_, body, s, false);
                return;
            }
            case ConversionClass::Pointer: {
                if (a->kind() != K::Pointer && !a->IsInteger())
                    return Marker(out_, u'?', s.conv);
                char buf[32];
                // Pointers print as 16 uppercase hex digits without 0x, so 255 gives
                // 00000000000000FF. Precision and the other flags except minus have no effect.
                int n = std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(a->Bits()));
                WString body;
                AppendAscii(body, buf, static_cast<size_t>(n));
                Pad(out_, body, s, false);
                return;
            }
        }
    }

    WString& out_;
    FormatArgs args_;
    size_t next_ = 0;
};

}  // namespace

void FormatAppend(WString& out, WStringView format, FormatArgs args) {
    try {
        // The index of the next argument lives in this temporary, so each call starts again at the
        // first argument.
        Formatter(out, args).Run(format);
    } catch (...) {
        // Out of memory: keep what was written.
    }
}

WString FormatList(WStringView format, FormatArgs args) {
    WString out;
    FormatAppend(out, format, args);
    return out;
}

// Lists the arguments a format needs, in the order they are taken: %*.*f gives Int32, Int32,
// Double, and %% gives nothing. On false, classes may still hold the entries found before the bad
// conversion.
bool ParseConversions(WStringView f, std::vector<ConversionClass>& classes) {
    classes.clear();
    size_t i = 0;
    while (i < f.size()) {
        size_t pct = f.find(u'%', i);
        if (pct == WStringView::npos)
            break;
        i = pct + 1;
        if (i < f.size() && f[i] == u'%') {
            ++i;
            continue;
        }
        ConvSpec s;
        ConversionClass cls;
        if (!ParseConvSpec(f, i, s) || !ClassOf(s, cls))
            return false;
        if (s.starWidth)
            classes.push_back(ConversionClass::Int32);
        if (s.starPrecision)
            classes.push_back(ConversionClass::Int32);
        classes.push_back(cls);
    }
    return true;
}

// Tells whether both formats take the same argument classes in the same order. Text, flags and
// literal widths do not count: %5d matches %i, but %d %s does not match %s %d. A format that fails
// to parse matches nothing, not even itself.
bool SameConversions(WStringView reference, WStringView candidate) {
    std::vector<ConversionClass> a, b;
    if (!ParseConversions(reference, a) || !ParseConversions(candidate, b))
        return false;
    return a == b;
}

}  // namespace platform::win32
