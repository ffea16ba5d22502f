// The INI engine behind CZovCfg: private-profile reading rules, locked atomic rewrites.
#include "zovpub/ini.h"

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::win32::EqualsNoCase;
using platform::win32::FromAscii;
using platform::win32::FromUtf8;
using platform::win32::SetLastError;
using platform::win32::SetLastErrorFromErrno;
using platform::win32::ToUtf8;

namespace {

constexpr size_t kMaxStringChars = 4096;
// Counted in characters, with the NUL of each entry and the one that ends the list.
constexpr DWORD kMaxListChars = 32768;
constexpr uint64_t kMaxFileBytes = 64ull << 20;

enum class Encoding { Utf8, Utf8Bom, Utf16Le, Latin1 };

// The file as lines without their line ends; the encoding and line-end style are kept on rewrite.
struct IniDoc {
    Encoding encoding = Encoding::Utf8;
    bool crlf = false;
    std::vector<WString> lines;
};

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// The result is a view into s, so the caller's string must outlive it. A string of blanks gives an
// empty view.
WStringView Trim(WStringView s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Picks the encoding from the leading bytes, then splits the text into lines. FF FE means
// UTF-16LE, where an odd last byte is dropped; EF BB BF means UTF-8 with a mark, which is kept out
// of the text. Without a mark the bytes must survive a round trip through UTF-8, or they are taken
// as 8-bit text.
void Decode(const std::string& bytes, IniDoc& doc) {
    WString text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        doc.encoding = Encoding::Utf16Le;
        text.reserve((bytes.size() - 2) / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        doc.encoding = Encoding::Utf8Bom;
        text = FromUtf8(std::string_view(bytes).substr(3));
    } else {
        text = FromUtf8(bytes);
        // Not UTF-8: an 8-bit file written by hand; keep its bytes as they are on rewrite.
        if (ToUtf8(text) != bytes) {
            doc.encoding = Encoding::Latin1;
            text = FromAscii(bytes);
        } else {
            doc.encoding = Encoding::Utf8;
        }
    }
    size_t pos = 0;
    bool first = true;
    // Text that ends with a line end yields no extra empty line, since pos then equals the size
    // and the loop stops.
    while (pos < text.size()) {
        size_t nl = text.find(u'\n', pos);
        size_t end = nl == WString::npos ? text.size() : nl;
        size_t cut = end;
        if (cut > pos && text[cut - 1] == u'\r')
            --cut;
        // Only the first line end sets the style, so a file with mixed ends comes out uniform
        // after a rewrite. For example, "a\r\nb\n" gives the lines a and b with crlf true, and
        // Encode ends both with "\r\n".
        if (first && nl != WString::npos)
            doc.crlf = cut != end, first = false;
        doc.lines.emplace_back(text, pos, cut - pos);
        if (nl == WString::npos)
            break;
        pos = nl + 1;
    }
}

// Each line gets a line end here, also a last one that had none in the file.
std::string Encode(const IniDoc& doc) {
    WString text;
    for (const auto& l : doc.lines) {
        text += l;
        text += doc.crlf ? u"\r\n" : u"\n";
    }
    Encoding enc = doc.encoding;
    // Latin1 holds one byte per character, so a single new character above 0xFF turns the whole
    // file into UTF-8 without a mark. Narrowing that character would lose its high byte.
    if (enc == Encoding::Latin1) {
        for (char16_t c : text)
            if (c > 0xFF) {
                enc = Encoding::Utf8;
                break;
            }
    }
    std::string out;
    switch (enc) {
        case Encoding::Utf16Le:
            out.reserve(2 + text.size() * 2);
            out += "\xFF\xFE";
            for (char16_t c : text) {
                out.push_back(char(c & 0xFF));
                out.push_back(char(c >> 8));
            }
            break;
        case Encoding::Latin1:
            for (char16_t c : text) out.push_back(char(c));
            break;
        case Encoding::Utf8Bom:
            out = "\xEF\xBB\xBF" + ToUtf8(text);
            break;
        case Encoding::Utf8:
            out = ToUtf8(text);
            break;
    }
    return out;
}

// Section header: "[name]" (a missing ']' takes the rest of the line).
bool SectionName(WStringView line, WStringView& name) {
    WStringView t = Trim(line);
    if (t.empty() || t[0] != u'[')
        return false;
    t.remove_prefix(1);
    // Text after the ']' is ignored, so " [ Main ] x" gives Main. The name is a view into line.
    size_t close = t.find(u']');
    name = Trim(close == WStringView::npos ? t : t.substr(0, close));
    return true;
}

// Entry: "key=value" or a bare "key". Comments (';') and blank lines are no entries.
bool ParseEntry(WStringView line, WStringView& key, WStringView& value, bool& hasValue) {
    WStringView t = Trim(line);
    if (t.empty() || t[0] == u';' || t[0] == u'[')
        return false;
    // The first '=' splits, so later ones belong to the value: "path = a=b" gives the key path and
    // the value a=b. A line such as "=x" counts as an entry with an empty key.
    size_t eq = t.find(u'=');
    hasValue = eq != WStringView::npos;
    key = Trim(hasValue ? t.substr(0, eq) : t);
    value = hasValue ? Trim(t.substr(eq + 1)) : WStringView();
    // One pair of matching quotes around the value is not part of it.
    if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return true;
}

// Returns the index of the first header whose name matches without regard to case, or npos. A
// second section of the same name is therefore not reached by lookups or edits.
size_t FindSection(const IniDoc& doc, WStringView section) {
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        WStringView name;
        if (SectionName(doc.lines[i], name) && EqualsNoCase(name, section))
            return i;
    }
    return WString::npos;
}

// Index one past the section's last line: that of the next header, or the line count for the last
// section.
size_t SectionEnd(const IniDoc& doc, size_t header) {
    WStringView name;
    size_t i = header + 1;
    while (i < doc.lines.size() && !SectionName(doc.lines[i], name)) ++i;
    return i;
}

// The first match wins, so a duplicate key further down the section is neither read by ReadValue
// nor changed by WriteValue.
size_t FindKey(const IniDoc& doc, size_t header, size_t end, WStringView key) {
    for (size_t i = header + 1; i < end; ++i) {
        WStringView k, v;
        bool hasValue;
        if (ParseEntry(doc.lines[i], k, v, hasValue) && EqualsNoCase(k, key))
            return i;
    }
    return WString::npos;
}

// After the last non-blank line of a section: where a new entry goes.
size_t SectionInsertPoint(const IniDoc& doc, size_t header, size_t end) {
    // The scan stops at header + 1, so a section of blank lines alone takes the entry right under
    // its header. With the header at 0, an entry at 1 and blanks at 2 and 3, end is 4 and the
    // result is 2.
    size_t at = end;
    while (at > header + 1 && Trim(doc.lines[at - 1]).empty()) --at;
    return at;
}

// Sets the new section off with a blank line unless the file is empty or already ends in one.
// Returns the index of the header itself.
size_t AppendSection(IniDoc& doc, WStringView section) {
    if (!doc.lines.empty() && !Trim(doc.lines.back()).empty())
        doc.lines.emplace_back();
    doc.lines.push_back(u"[" + WString(section) + u"]");
    return doc.lines.size() - 1;
}

// Takes no lock: Modify swaps in a finished file by rename, so a file that is open here is not
// rewritten under the reader.
bool ReadDoc(const WString& file, IniDoc& doc) {
    if (file.empty())
        return false;
    std::string bytes;
    if (!platform::win32::ReadWholeFile(ToUtf8(file), bytes, kMaxFileBytes))
        return false;
    Decode(bytes, doc);
    return true;
}

// Reads from the locked descriptor rather than by path, so the content is that of the inode the
// lock is on. The limit is checked after each chunk, which keeps the excess in memory below or at
// one buffer.
bool ReadFd(int fd, std::string& bytes) {
    bytes.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            return true;
        bytes.append(buf, size_t(n));
        if (bytes.size() > kMaxFileBytes) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }
}

// Outcome of an edit: Fail keeps the file, Same needs no rewrite.
enum class Edit { Fail, Same, Changed };

// One read-modify-write under an exclusive flock on the file. The file is replaced by rename, so a
// waiter that locked the old inode sees the path now names another one and starts again.
BOOL Modify(const WString& file, const std::function<Edit(IniDoc&)>& edit) {
    // The callback gets a freshly decoded document and runs at most once, since each retry happens
    // before it. Only a lack of memory is turned into an error code; another exception would reach
    // the caller.
    try {
        if (file.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return FALSE;
        }
        const std::string path = ToUtf8(file);
        for (;;) {
            bool created = false;
            // Read access is enough: the descriptor serves for the lock and the read, while new
            // content goes to another file. An flock belongs to the open file, so threads of one
            // process that each open the path also wait for one another.
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                // O_EXCL settles who made the file. Whoever loses the race gets EEXIST and goes
                // back to open the winner's file, so created is true only for the call that may
                // remove it again.
                fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0 && errno == EEXIST)
                    continue;
                created = fd >= 0;
            }
            if (fd < 0) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            // Closing the descriptor also drops the lock, and the destructor does so on return, on
            // retry and when an exception passes.
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    SetLastErrorFromErrno();
                    return FALSE;
                }
            }
            struct stat held, now;
            if (::fstat(fd, &held) != 0) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            // A failing stat means the path went away while this call waited, for instance because
            // its creator had nothing to change. Device and inode are compared together because
            // inode numbers are unique only within one file system.
            if (::stat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
                continue;
            // A directory can be opened read-only and locked, so it gets as far as this check.
            if (!S_ISREG(held.st_mode)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            std::string bytes;
            if (!ReadFd(fd, bytes))
                return FALSE;
            IniDoc doc;
            Decode(bytes, doc);
            Edit result = edit(doc);
            if (result != Edit::Changed) {
                // The empty file was made only to have something to lock. It is removed while the
                // lock is still held, so a waiter on it fails the path check and starts again.
                if (created)
                    ::unlink(path.c_str());
                if (result == Edit::Fail)
                    return FALSE;
                SetLastError(ERROR_SUCCESS);
                return TRUE;
            }
            std::string out = Encode(doc);
            // The rewrite makes a new inode, so the permission bits of the old one are handed on;
            // the mask strips the file type from st_mode.
            unsigned mode = created ? 0644u : unsigned(held.st_mode & 07777);
            if (!platform::win32::WriteFileAtomic(path, out.data(), out.size(), mode)) {
                // Saved first, so that the clean-up cannot replace the error of the write.
                DWORD code = platform::win32::GetLastError();
                if (created)
                    ::unlink(path.c_str());
                SetLastError(code);
                return FALSE;
            }
            return TRUE;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

bool ValidName(const WCHAR* name) {
    return name != nullptr && name[0] != 0;
}

// A CR or LF inside a name or value would become an extra line on the next read, where it could
// pass for another entry or header.
bool HasLineBreak(WStringView s) {
    return s.find_first_of(u"\r\n") != WStringView::npos;
}

// A null key is accepted for calls that deal with a whole section. A ']' in a section name would
// end it early on reading, and a '=' in a key would move the split: key "a=b" with value 1 would
// be stored as "a=b=1" and read back as key a, value "b=1".
bool CheckNames(const WCHAR* section, const WCHAR* key) {
    if (!ValidName(section) || (key != nullptr && !ValidName(key)))
        return false;
    WStringView s(section);
    if (HasLineBreak(s) || s.find(u']') != WStringView::npos)
        return false;
    if (key) {
        WStringView k(key);
        if (HasLineBreak(k) || k.find(u'=') != WStringView::npos || Trim(k).empty())
            return false;
    }
    return true;
}

BOOL Invalid() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Writes key=value (value null removes the key).
BOOL WriteValue(const WString& file, const WCHAR* section, const WCHAR* key, const WCHAR* value) {
    // CheckNames lets a null key pass, so it is refused separately here.
    if (!CheckNames(section, key) || key == nullptr)
        return Invalid();
    if (value && HasLineBreak(value))
        return Invalid();
    WString v = value ? WString(value) : WString();
    return Modify(file, [&](IniDoc& doc) {
        size_t hdr = FindSection(doc, section);
        if (hdr == WString::npos) {
            if (!value)
                return Edit::Same;
            AppendSection(doc, section);
            doc.lines.push_back(WString(key) + u"=" + v);
            return Edit::Changed;
        }
        size_t end = SectionEnd(doc, hdr);
        size_t at = FindKey(doc, hdr, end, key);
        // Removing a key that is not there, like one whose section is missing, counts as success
        // and causes no rewrite.
        if (!value) {
            if (at == WString::npos)
                return Edit::Same;
            doc.lines.erase(doc.lines.begin() + at);
            return Edit::Changed;
        }
        if (at != WString::npos) {
            WStringView k, old;
            bool hasValue;
            ParseEntry(doc.lines[at], k, old, hasValue);
            // Keeps the key as it is spelled in the file, but drops blanks around the '='. Since k
            // is a view into this very line, the new text is built in full before it is assigned.
            doc.lines[at] = WString(k) + u"=" + v;
        } else {
            doc.lines.insert(doc.lines.begin() + SectionInsertPoint(doc, hdr, end), WString(key) + u"=" + v);
        }
        return Edit::Changed;
    });
}

// The stored value as read (trimmed, one pair of quotes removed); false when absent.
bool ReadValue(const WString& file, const WCHAR* section, const WCHAR* key, WString& value) {
    if (!ValidName(section) || !ValidName(key))
        return false;
    // The whole file is read and parsed for each call; nothing is cached, so a change made by
    // another process shows at the next read.
    IniDoc doc;
    if (!ReadDoc(file, doc))
        return false;
    size_t hdr = FindSection(doc, section);
    if (hdr == WString::npos)
        return false;
    size_t at = FindKey(doc, hdr, SectionEnd(doc, hdr), key);
    if (at == WString::npos)
        return false;
    WStringView k, v;
    bool hasValue;
    ParseEntry(doc.lines[at], k, v, hasValue);
    value = v;
    return true;
}

// Rebuilds each entry from its parsed parts, so outer blanks and quotes are gone and comments are
// left out: Name = "x y" becomes Name=x y. A bare key stays without '=', which keeps it apart from
// a key with an empty value.
std::vector<WString> SectionEntries(const IniDoc& doc, WStringView section) {
    std::vector<WString> out;
    size_t hdr = FindSection(doc, section);
    if (hdr == WString::npos)
        return out;
    size_t end = SectionEnd(doc, hdr);
    for (size_t i = hdr + 1; i < end; ++i) {
        WStringView k, v;
        bool hasValue;
        if (!ParseEntry(doc.lines[i], k, v, hasValue))
            continue;
        out.push_back(hasValue ? WString(k) + u"=" + WString(v) : WString(k));
    }
    return out;
}

// Copies strings as a NUL list into buffer; the Windows rule for a short buffer (cut, size - 2).
DWORD CopyList(const std::vector<WString>& items, WCHAR* buffer, DWORD size) {
    if (!buffer || size == 0)
        return 0;
    // One character has room for a single NUL, not for the two that end an empty list.
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    DWORD pos = 0;
    for (const auto& s : items) {
        if (pos + s.size() + 2 > size) {
            // Cut inside the entry, as the platform does, and end the list.
            DWORD room = size - 2 - pos;
            std::memcpy(buffer + pos, s.data(), room * sizeof(WCHAR));
            buffer[size - 2] = 0;
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buffer + pos, s.data(), s.size() * sizeof(WCHAR));
        pos += DWORD(s.size());
        buffer[pos++] = 0;
    }
    buffer[pos] = 0;
    // An empty list also ends in two NULs, for readers that look for the pair.
    if (pos == 0 && size > 1)
        buffer[1] = 0;
    // The count covers the NUL of each entry but not the final one: "a=1" alone returns 4 with
    // five characters written.
    return pos;
}

// Appends the strings that fit in the limit of characters (each with its NUL), as a list buffer would.
void AppendLimited(const std::vector<WString>& items, std::vector<WString>& out) {
    size_t used = 0;
    for (const auto& s : items) {
        // Takes whole strings: the first that does not fit ends the list, even if a shorter one
        // follows. The 2 covers the string's own NUL and the one that would end the list.
        if (used + s.size() + 2 > kMaxListChars)
            break;
        used += s.size() + 1;
        out.push_back(s);
    }
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

template <typename T>
bool ParseInteger(WStringView text, int base, T& out) {
    using U = std::make_unsigned_t<T>;
    // Accepts leading blanks, one sign and then digits up to the first other character, so "12abc"
    // gives 12. False means that no digit was found, and out is then left unset.
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        neg = text[i++] == u'-';
    if (base == 16 && i + 1 < text.size() && text[i] == u'0' &&
        (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        // "0x" without a hex digit after it is the number 0.
        size_t j = i + 2;
        if (j < text.size() && HexDigit(text[j]) >= 0)
            i = j;
        else {
            out = 0;
            return true;
        }
    }
    U value = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        char16_t c = text[i];
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // A number that is too large wraps instead of failing: with 32 bits "4294967296" gives 0.
        value = U(value * U(base) + U(d));
    }
    if (digits == 0)
        return false;
    // Negating in the unsigned type means the lowest value needs no special case. With 32 bits
    // "-5" becomes 4294967291, which converts to -5.
    out = T(neg ? U(U(0) - value) : value);
    return true;
}

template <typename T>
WString FormatInteger(T value, bool hex, bool sign) {
    char buf[32];
    // The hex flag wins over sign, and its width follows the type, 8 or 16 digits. A 32-bit -1
    // gives 0xFFFFFFFF in hex, -1 with sign and 4294967295 without; GetInteger reads each of them
    // back as -1 when given the same flags.
    if constexpr (sizeof(T) == 4) {
        if (hex)
            std::snprintf(buf, sizeof buf, "0x%08X", unsigned(uint32_t(value)));
        else if (sign)
            std::snprintf(buf, sizeof buf, "%d", int(value));
        else
            std::snprintf(buf, sizeof buf, "%u", unsigned(uint32_t(value)));
    } else {
        if (hex)
            std::snprintf(buf, sizeof buf, "0x%016llX", (unsigned long long)uint64_t(value));
        else if (sign)
            std::snprintf(buf, sizeof buf, "%lld", (long long)value);
        else
            std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)uint64_t(value));
    }
    return FromAscii(buf);
}

template <typename T>
T GetInteger(const CZovCfg& cfg, const WCHAR* section, const WCHAR* key, T def, BOOL hex, BOOL sign) {
    // The empty default makes an absent key and an empty value look alike, and both give def. So
    // does text that holds no number.
    WString text = cfg.GetStringValue(section, key, u"");
    if (text.empty())
        return def;
    T value;
    int base = hex ? 16 : 10;
    if (hex || sign) {
        if (!ParseInteger<T>(text, base, value))
            return def;
        return value;
    }
    std::make_unsigned_t<T> u;
    if (!ParseInteger(text, 10, u))
        return def;
    return T(u);
}

double ParseDouble(WStringView text) {
    std::string s = ToUtf8(Trim(text));
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars takes a minus but no plus sign. It also ignores the locale, so the decimal point
    // is always '.', and it stops at the first character that does not fit: "1.5x" gives 1.5.
    if (b != e && *b == '+')
        ++b;
    double value = 0;
    auto r = std::from_chars(b, e, value, std::chars_format::general);
    return r.ec == std::errc() ? value : 0.0;
}

bool ParseHex(WStringView s, uint64_t& v) {
    // Sets no limit on the length: v holds 16 digits, and the longest group GetGuidValue passes
    // has 12.
    v = 0;
    for (char16_t c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        v = v << 4 | uint64_t(d);
    }
    return true;
}

}  // namespace

BOOL CZovCfg::SetInt32Value(const WCHAR* section, const WCHAR* key, int32_t value, BOOL hex, BOOL sign) {
    return WriteValue(m_strFile, section, key, FormatInteger(value, hex, sign).c_str());
}

int32_t CZovCfg::GetInt32Value(const WCHAR* section, const WCHAR* key, int32_t def, BOOL hex,
                               BOOL sign) const {
    return GetInteger<int32_t>(*this, section, key, def, hex, sign);
}

BOOL CZovCfg::SetInt64Value(const WCHAR* section, const WCHAR* key, int64_t value, BOOL hex, BOOL sign) {
    return WriteValue(m_strFile, section, key, FormatInteger(value, hex, sign).c_str());
}

int64_t CZovCfg::GetInt64Value(const WCHAR* section, const WCHAR* key, int64_t def, BOOL hex,
                               BOOL sign) const {
    return GetInteger<int64_t>(*this, section, key, def, hex, sign);
}

BOOL CZovCfg::SetDoubleValue(const WCHAR* section, const WCHAR* key, double value) {
    return WriteValue(m_strFile, section, key, platform::win32::FormatFixed6(value).c_str());
}

double CZovCfg::GetDoubleValue(const WCHAR* section, const WCHAR* key, double def) const {
    // The default takes the same path as stored text and stands in only for an absent key. A value
    // that is present but empty or unreadable gives 0.0, not def.
    WString defText = platform::win32::FormatFixed6(def);
    return ParseDouble(GetStringValue(section, key, defText.c_str()));
}

BOOL CZovCfg::SetGuidValue(const WCHAR* section, const WCHAR* key, const GUID& g) {
    // The text takes 38 characters and a NUL, in the form GetGuidValue demands.
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return WriteValue(m_strFile, section, key, FromAscii(buf).c_str());
}

BOOL CZovCfg::GetGuidValue(const WCHAR* section, const WCHAR* key, GUID& guid) const {
    // Cleared first, so a FALSE return leaves a zero GUID. An absent key gives the same zeros but
    // TRUE, since the default text is well formed.
    std::memset(&guid, 0, sizeof guid);
    WString t = GetStringValue(section, key, u"{00000000-0000-0000-0000-000000000000}");
    // Registry form only: "{8-4-4-4-12}".
    if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
        t[24] != u'-')
        return FALSE;
    WStringView v(t);
    // The groups start at 1, 10, 15, 20 and 25, each just past the brace or a dash. They are all
    // parsed before guid is filled, so a bad digit in the last one leaves no half-written result.
    uint64_t a, b, c, d, e;
    if (!ParseHex(v.substr(1, 8), a) || !ParseHex(v.substr(10, 4), b) || !ParseHex(v.substr(15, 4), c) ||
        !ParseHex(v.substr(20, 4), d) || !ParseHex(v.substr(25, 12), e))
        return FALSE;
    guid.Data1 = uint32_t(a);
    guid.Data2 = uint16_t(b);
    guid.Data3 = uint16_t(c);
    guid.Data4[0] = uint8_t(d >> 8);
    guid.Data4[1] = uint8_t(d);
    // The last group holds 48 bits, highest byte first: 010203040506 is shifted by 40 for the
    // first byte, giving 01, and by 0 for the last, giving 06.
    for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = uint8_t(e >> (40 - 8 * i));
    return TRUE;
}

BOOL CZovCfg::SetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* text) {
    // Null becomes an empty text here, because WriteValue takes null as a request to remove the
    // key.
    return WriteValue(m_strFile, section, key, text ? text : u"");
}

void CZovCfg::GetStringValue(const WCHAR* section, const WCHAR* key, WString& out, const WCHAR* def) const {
    try {
        WString value;
        if (!ReadValue(m_strFile, section, key, value))
            value = def ? def : u"";
        if (value.size() > kMaxStringChars)
            value.resize(kMaxStringChars);
        // Trimming after the cut also drops blanks that the cut has left at the end. It applies to
        // the default as well, and to blanks that stood inside quotes.
        out = WString(Trim(value));
    } catch (const std::bad_alloc&) {
        out.clear();
    }
}

WString CZovCfg::GetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* def) const {
    WString out;
    GetStringValue(section, key, out, def);
    return out;
}

BOOL CZovCfg::SetBinaryValue(const WCHAR* section, const WCHAR* key, const void* data, UINT size) {
    if (!data || size == 0)
        return Invalid();
    static const char16_t kHex[] = u"0123456789ABCDEF";
    WString text;
    text.reserve(size_t(size) * 2 + 2);
    // The checksum is the sum of the bytes modulo 256, appended as one more byte: FF 02 adds up to
    // 101 hex, so the text is FF0201.
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    };
    for (UINT i = 0; i < size; ++i) {
        uint8_t b = static_cast<const uint8_t*>(data)[i];
        sum = uint8_t(sum + b);
        put(b);
    }
    put(sum);
    return WriteValue(m_strFile, section, key, text.c_str());
}

BOOL CZovCfg::GetBinaryValue(const WCHAR* section, const WCHAR* key, void* buffer, UINT size) const {
    if (!buffer || size == 0)
        return FALSE;
    WString text;
    // Goes to ReadValue directly, because GetStringValue would cut the text at kMaxStringChars:
    // 2048 bytes already need 4098 digits.
    if (!ReadValue(m_strFile, section, key, text))
        return FALSE;
    // The size must match the stored length exactly; a smaller buffer is not filled in part. For 2
    // bytes the text has 6 digits, the last two being the checksum.
    if (text.size() != size_t(size) * 2 + 2)
        return FALSE;
    // Decoding goes to a scratch vector, so the caller's buffer changes only when all digits and
    // the checksum hold.
    std::vector<uint8_t> bytes(size);
    uint8_t sum = 0;
    for (UINT i = 0; i < size; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return FALSE;
        bytes[i] = uint8_t(hi << 4 | lo);
        sum = uint8_t(sum + bytes[i]);
    }
    int hi = HexDigit(text[2 * size]), lo = HexDigit(text[2 * size + 1]);
    if (hi < 0 || lo < 0 || uint8_t(hi << 4 | lo) != sum)
        return FALSE;
    std::memcpy(buffer, bytes.data(), size);
    return TRUE;
}

BOOL CZovCfg::SetSection(const WCHAR* section, const WCHAR* list) {
    if (!list)
        return Invalid();
    if (!CheckNames(section, nullptr))
        return Invalid();
    std::vector<WString> entries;
    // The list is a run of strings, each with its NUL, closed by an empty one: for "a=1\0b=2\0\0"
    // p moves on by 4 twice and then meets the final NUL. Entries are checked before Modify
    // starts, so a line break in one leaves the file alone.
    for (const WCHAR* p = list; *p; p += entries.back().size() + 1) {
        entries.emplace_back(p);
        if (HasLineBreak(entries.back()))
            return Invalid();
    }
    return Modify(m_strFile, [&](IniDoc& doc) {
        size_t hdr = FindSection(doc, section);
        if (hdr == WString::npos) {
            hdr = AppendSection(doc, section);
        } else {
            // Replaces all lines under the header, comments included, but keeps the trailing blank
            // ones as the gap to the next section.
            size_t end = SectionInsertPoint(doc, hdr, SectionEnd(doc, hdr));
            doc.lines.erase(doc.lines.begin() + hdr + 1, doc.lines.begin() + end);
        }
        doc.lines.insert(doc.lines.begin() + hdr + 1, entries.begin(), entries.end());
        return Edit::Changed;
    });
}

DWORD CZovCfg::GetSection(const WCHAR* section, WCHAR* buffer, DWORD size) const {
    if (!buffer || size == 0)
        return 0;
    try {
        IniDoc doc;
        std::vector<WString> entries;
        // An invalid name, an unreadable file and a missing section are not told apart: each gives
        // an empty list and the result 0.
        if (ValidName(section) && ReadDoc(m_strFile, doc))
            entries = SectionEntries(doc, section);
        return CopyList(entries, buffer, size);
    } catch (const std::bad_alloc&) {
        buffer[0] = 0;
        return 0;
    }
}

void CZovCfg::GetSection(const WCHAR* section, std::map<WString, WString>& entries) const {
    // The map is added to, not cleared. A later duplicate key overwrites an earlier one, while
    // GetStringValue returns the first.
    std::vector<WCHAR> buf(kMaxListChars);
    DWORD n = GetSection(section, buf.data(), kMaxListChars);
    for (DWORD pos = 0; pos < n;) {
        WStringView entry(buf.data() + pos);
        pos += DWORD(entry.size()) + 1;
        if (entry.empty() || entry[0] == u'=')
            continue;
        size_t eq = entry.find(u'=');
        if (eq == WStringView::npos)
            entries[WString(entry)] = WString();
        else
            entries[WString(entry.substr(0, eq))] = WString(entry.substr(eq + 1));
    }
}

void CZovCfg::GetSectionNames(std::vector<WString>& names) const {
    IniDoc doc;
    if (!ReadDoc(m_strFile, doc))
        return;
    // A section that occurs twice is listed twice. The names are appended to the caller's vector,
    // which stays as it was when the file cannot be read.
    std::vector<WString> found;
    for (const auto& l : doc.lines) {
        WStringView name;
        if (SectionName(l, name))
            found.emplace_back(name);
    }
    AppendLimited(found, names);
}

void CZovCfg::GetKeyNames(const WCHAR* section, std::vector<WString>& names) const {
    if (!ValidName(section))
        return;
    IniDoc doc;
    if (!ReadDoc(m_strFile, doc))
        return;
    size_t hdr = FindSection(doc, section);
    if (hdr == WString::npos)
        return;
    // Holds copies, since k is only a view into doc. Bare keys are listed too.
    std::vector<WString> found;
    size_t end = SectionEnd(doc, hdr);
    for (size_t i = hdr + 1; i < end; ++i) {
        WStringView k, v;
        bool hasValue;
        if (ParseEntry(doc.lines[i], k, v, hasValue))
            found.emplace_back(k);
    }
    AppendLimited(found, names);
}

BOOL CZovCfg::RemoveSection(const WCHAR* section) {
    if (!ValidName(section))
        return Invalid();
    return Modify(m_strFile, [&](IniDoc& doc) {
        size_t hdr = FindSection(doc, section);
        if (hdr == WString::npos)
            return Edit::Same;
        // The range runs up to the next header, so comments and trailing blank lines of the
        // section go with it.
        doc.lines.erase(doc.lines.begin() + hdr, doc.lines.begin() + SectionEnd(doc, hdr));
        return Edit::Changed;
    });
}

BOOL CZovCfg::RemoveAllKeys(const WCHAR* section) {
    // The first NUL already ends the list, so SetSection gets no entries. The header stays, and a
    // section that did not exist is created.
    static const WCHAR kEmpty[2] = {0, 0};
    return SetSection(section, kEmpty);
}

BOOL CZovCfg::RemoveKey(const WCHAR* section, const WCHAR* key) {
    if (!ValidName(section) || !ValidName(key))
        return Invalid();
    return WriteValue(m_strFile, section, key, nullptr);
}
