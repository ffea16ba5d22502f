// The system's printf-style formats ("%s(%d)-%s.", "%I64u", "%c:", "%08X") with their Windows meanings,
// over a typed argument list instead of C varargs.
//
// Conversions: d i u o x X (32-bit; h = 16-bit, hh = 8-bit, l = 32-bit, ll/I64 = 64-bit, I/z/t = pointer
// size), c C (a character; C and hc narrow), s S (a string; h narrow, l/w wide), f F e E g G a A
// (double), p (pointer, 16 upper-case hex digits), %% (a percent sign). Flags "-+ #0", width and
// precision, '*' for either. Every integer argument fits every integer conversion (converted to the
// conversion's size, as the Windows function would read it); a string argument of either width fits
// every string conversion, and a null string prints "(null)".
// A wrong type prints "<?x>" in place of the conversion (x its letter); a missing argument prints
// "<!x>"; an unknown conversion, and %n, print "<?>" followed by the rest of the conversion text.
// Nothing is ever read beyond the given arguments.
#pragma once

#include "platform/win32/text.h"
#include "platform/win32/types.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::win32 {

// One argument of a format. Strings are referenced, not copied: an argument list lives for one call.
class FormatArg {
public:
    enum class Kind : uint8_t { Signed, Unsigned, Double, Wide, Narrow, WideChar, Pointer };

    FormatArg(char16_t c) : kind_(Kind::WideChar), u_(c) {}
    FormatArg(char c) : kind_(Kind::Signed), i_(c) {}
    FormatArg(bool b) : kind_(Kind::Signed), i_(b ? 1 : 0) {}
    FormatArg(float v) : kind_(Kind::Double), d_(v) {}
    FormatArg(double v) : kind_(Kind::Double), d_(v) {}
    FormatArg(long double v) : kind_(Kind::Double), d_(static_cast<double>(v)) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char16_t>) FormatArg(T v) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            i_ = static_cast<int64_t>(v);
        } else {
            kind_ = Kind::Unsigned;
            u_ = static_cast<uint64_t>(v);
        }
    }
    template <typename T>
    requires std::is_enum_v<T> FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
    FormatArg(const char16_t* s)
        : kind_(Kind::Wide), ws_(s), len_(s ? std::char_traits<char16_t>::length(s) : 0) {}
    FormatArg(char16_t* s) : FormatArg(static_cast<const char16_t*>(s)) {}
    FormatArg(const WString& s) : kind_(Kind::Wide), ws_(s.data()), len_(s.size()) {}
    FormatArg(WStringView s) : kind_(Kind::Wide), ws_(s.data() ? s.data() : u""), len_(s.size()) {}
    FormatArg(const char* s) : kind_(Kind::Narrow), ns_(s), len_(s ? std::char_traits<char>::length(s) : 0) {}
    FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
    FormatArg(const std::string& s) : kind_(Kind::Narrow), ns_(s.data()), len_(s.size()) {}
    FormatArg(std::string_view s) : kind_(Kind::Narrow), ns_(s.data() ? s.data() : ""), len_(s.size()) {}
    FormatArg(const void* p) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(p)) {}
    FormatArg(std::nullptr_t) : kind_(Kind::Pointer), u_(0) {}

    Kind kind() const { return kind_; }
    bool IsInteger() const {
        return kind_ == Kind::Signed || kind_ == Kind::Unsigned || kind_ == Kind::WideChar;
    }
    bool IsString() const { return kind_ == Kind::Wide || kind_ == Kind::Narrow; }
    // The integer value as 64 bits (sign-extended for signed arguments).
    uint64_t Bits() const { return kind_ == Kind::Signed ? static_cast<uint64_t>(i_) : u_; }
    double AsDouble() const { return d_; }
    // Null for a null string.
    const char16_t* WideData() const { return ws_; }
    const char* NarrowData() const { return ns_; }
    size_t Length() const { return len_; }

private:
    Kind kind_;
    union {
        int64_t i_;
        uint64_t u_;
        double d_;
    };
    const char16_t* ws_ = nullptr;
    const char* ns_ = nullptr;
    size_t len_ = 0;
};

using FormatArgs = std::span<const FormatArg>;

// Formats with an argument list. Never throws for bad formats or arguments (see the markers above).
WString FormatList(WStringView format, FormatArgs args);
// The same into an existing string (appended).
void FormatAppend(WString& out, WStringView format, FormatArgs args);

template <typename... A>
WString Format(WStringView format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatList(format, {});
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return FormatList(format, list);
    }
}

// What one conversion consumes, for comparing formats. '*' width and precision count as Int32.
enum class ConversionClass : uint8_t {
    Int32,
    Int64,
    Int16,
    Int8,
    IntPtr,
    Double,
    WideString,
    NarrowString,
    WideChar,
    NarrowChar,
    Pointer
};

// The conversions of a format in order; false when the format holds an unknown or unsafe (%n)
// conversion or ends inside one.
bool ParseConversions(WStringView format, std::vector<ConversionClass>& classes);
// True when a text (e.g. a translation) takes exactly the arguments of the reference format: the same
// conversion classes in the same order. Flags, width and precision may differ; literal text may differ.
bool SameConversions(WStringView reference, WStringView candidate);

// UTF-8 result of the same formatting, for console output and POSIX calls.
template <typename... A>
std::string FormatUtf8(WStringView format, const A&... args) {
    return ToUtf8(Format(format, args...));
}

}  // namespace platform::win32
