// CZovXml: reader and writer of the system's UTF-16 XML subset.
#include "zovpub/xml.h"

#include "zovpub/trace.h"

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using platform::win32::FromAscii;
using platform::win32::SetLastError;
using platform::win32::SetLastErrorFromErrno;
using platform::win32::ToUtf8;

namespace {

// Unit of one refill: at most 1024 UTF-16 units, so 2048 bytes, are fetched at a time.
constexpr size_t kReadChars = 1024;
constexpr DWORD kTraceFromLastError = ZOV_TRACE_LAST_ERROR;

// Diagnostic lines of this module, under the source name "ZovXml".
void XmlTrace(DWORD level, DWORD error, const char* function, const WString& message) {
    // Callers have built their message by this point, so a disabled level saves the output but not
    // the string building.
    if (!ZovTraceEnabled(level))
        return;
    // The message goes in as an argument of "%s" and not as the format, so a percent sign in an
    // element name or path is printed as it is.
    ZovTrace(level, error, function, "ZovXml", 0, u"%s", message);
}

// A null pointer becomes an empty string, because constructing a WString from null is undefined. A
// null name therefore compares and is stored as "".
WString Str(const WCHAR* s) {
    return s ? WString(s) : WString();
}
WString Num(long long v) {
    return FromAscii(std::to_string(v));
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// Decimal conversion as the C library's: leading white space, a sign, digits up to the first other
// character; 0 when there is no digit.
int64_t ToInt64(const WCHAR* s) {
    if (!s)
        return 0;
    while (IsSpace(*s)) ++s;
    // The value is gathered unsigned so that too many digits wrap instead of overflowing a signed
    // type. For "-5", v is 5 and 0 - v wraps to 2^64 - 5, which converts to -5.
    bool neg = false;
    if (*s == u'+' || *s == u'-')
        neg = *s++ == u'-';
    uint64_t v = 0;
    for (; *s >= u'0' && *s <= u'9'; ++s) v = v * 10 + uint64_t(*s - u'0');
    return int64_t(neg ? 0 - v : v);
}

// Copies the ASCII run up to the first white space or wider character, then converts it without
// regard to the locale, so the decimal point is '.' on each system. "1.5abc" gives 1.5; text with
// no number, or one out of range, gives 0.
double ToDouble(const WCHAR* s) {
    if (!s)
        return 0;
    while (IsSpace(*s)) ++s;
    std::string a;
    for (; *s && *s < 128 && !IsSpace(*s); ++s) a.push_back(char(*s));
    const char* b = a.data();
    const char* e = b + a.size();
    // std::from_chars takes a leading '-' but not a '+', so the plus has to be stepped over here.
    if (b != e && *b == '+')
        ++b;
    double v = 0;
    auto r = std::from_chars(b, e, v, std::chars_format::general);
    return r.ec == std::errc() ? v : 0.0;
}

// Writes the decimal form, for example "&#60;" for '<', which Parser::Reference turns back into
// the character.
void AppendRef(WString& out, char16_t c) {
    out += u"&#";
    out += Num(c);
    out += u';';
}

// Escapes the characters in `special`, and '&' where "&#" would follow.
WString Escape(WStringView s, WStringView special) {
    WString out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        // A lone '&' stays as it is, since the reader takes '&' literally unless a complete
        // reference follows. Text that already looks like one needs the escape: "&#65;" is written
        // as "&#38;#65;" and so reads back as "&#65;" and not as "A".
        if (special.find(c) != WStringView::npos || (c == u'&' && i + 1 < s.size() && s[i + 1] == u'#'))
            AppendRef(out, c);
        else
            out.push_back(c);
    }
    return out;
}

// Parse drops raw tabs and line breaks from text, so those that belong to the data must be written
// as references to survive a reload.
const WStringView kTextSpecial = u"<\t\r\n";
// A value ends at the next double quote, so a quote inside it has to be a reference.
const WStringView kValueSpecial = u"\"<\t\r\n";
// These include the characters at which the reader ends an element or attribute name, or gives a
// tag another meaning.
const WStringView kNameSpecial = u"<>\"= /?\t\r\n";

}  // namespace

// Takes the tree apart with a list instead of recursion. Each element hands its children to the
// list before it is destroyed, so its own destructor finds none and the stack stays flat however
// deep the tree is.
CXMLElement::~CXMLElement() {
    std::vector<std::unique_ptr<CXMLElement>> pending = std::move(m_children);
    while (!pending.empty()) {
        std::unique_ptr<CXMLElement> e = std::move(pending.back());
        pending.pop_back();
        for (auto& c : e->m_children) pending.push_back(std::move(c));
        e->m_children.clear();
    }
}

// Characters from a file (1024 at a time) or from memory, with push-back for the tag rules.
struct CZovXml::Parser {
    int fd = -1;
    // Borrowed, not owned: the caller's buffer must stay valid until Parse returns. When this is
    // null, Fill reads from fd.
    const uint8_t* mem = nullptr;
    uint64_t left = 0;  // bytes still to parse
    char16_t buf[kReadChars];
    size_t count = 0, pos = 0;
    // Used as a stack: the last character pushed back is the first one Get returns, ahead of buf.
    std::vector<char16_t> back;
    // Get returns false both at the end of input and on a failed read; this flag lets Parse tell
    // the two apart afterwards.
    bool readError = false;

    // Loads the next block into buf and returns false when no whole character is left. An odd last
    // byte is ignored: with left at 5, want is 4, and the next call sees 1 and stops.
    bool Fill() {
        pos = count = 0;
        if (left < 2)
            return false;
        size_t want = size_t(std::min<uint64_t>(left / 2, kReadChars)) * 2;
        uint8_t raw[kReadChars * 2];
        size_t got = 0;
        if (mem) {
            std::memcpy(raw, mem, want);
            mem += want;
            got = want;
        } else {
            // read may deliver less than asked, even an odd number of bytes, so it is repeated
            // until the block is full or the file ends; otherwise a character could be split
            // between two blocks.
            while (got < want) {
                ssize_t n = ::read(fd, raw + got, want - got);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    SetLastErrorFromErrno();
                    readError = true;
                    return false;
                }
                if (n == 0)
                    break;
                got += size_t(n);
            }
        }
        // A short block means the file ended before its reported size, so nothing more is expected
        // and the next Fill stops at once.
        left = got < want ? 0 : left - got;
        count = got / 2;
        // Joins the bytes low byte first whatever the machine's own byte order: 0x3C, 0x00 becomes
        // '<'.
        for (size_t i = 0; i < count; ++i) buf[i] = char16_t(raw[2 * i] | (raw[2 * i + 1] << 8));
        return count > 0;
    }
    bool Get(char16_t& c) {
        if (!back.empty()) {
            c = back.back();
            back.pop_back();
            return true;
        }
        if (pos == count && !Fill())
            return false;
        c = buf[pos++];
        return true;
    }
    void Unget(char16_t c) { back.push_back(c); }

    // After a '&': the character of a reference "&#N;" or "&#xH;", or '&' itself with what followed
    // pushed back.
    char32_t Reference() {
        // Room enough: '#', 'x' and at most eight characters after them are stored, ten in all,
        // before the digit limit ends the loop.
        char16_t seen[12];
        int n = 0;
        // Pushes the characters back last one first, so that Get returns them in their original
        // order. Named entities take this way too: "&amp;" fails at 'a' and stays in the data as
        // those five characters.
        auto undo = [&]() -> char32_t {
            while (n > 0) Unget(seen[--n]);
            return U'&';
        };
        char16_t c;
        if (!Get(c))
            return U'&';
        seen[n++] = c;
        if (c != u'#')
            return undo();
        int base = 10;
        if (!Get(c))
            return undo();
        seen[n++] = c;
        if (c == u'x' || c == u'X') {
            base = 16;
            if (!Get(c))
                return undo();
            seen[n++] = c;
        }
        char32_t v = 0;
        int digits = 0;
        for (;;) {
            int d = -1;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            if (base == 16 && c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            if (base == 16 && c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            if (d < 0)
                break;
            // Seven digits reach 9999999 or 0xFFFFFFF, enough for any code point with leading
            // zeros to spare, and they cannot overflow the 32-bit v.
            if (++digits > 7)
                return undo();
            v = v * char32_t(base) + char32_t(d);
            if (!Get(c))
                return undo();
            seen[n++] = c;
        }
        // Zero, values beyond Unicode and surrogate halves are not characters a reference may
        // give, so such a sequence is kept as literal text.
        if (c != u';' || digits == 0 || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return undo();
        return v;
    }
    // Appends one code point as UTF-16. 0x1F600 becomes 0xF600 after the subtraction, which gives
    // the pair 0xD83D, 0xDE00.
    static void Put(WString& out, char32_t v) {
        if (v > 0xFFFF) {
            v -= 0x10000;
            out.push_back(char16_t(0xD800 + (v >> 10)));
            out.push_back(char16_t(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(char16_t(v));
        }
    }
};

// Members are initialised in the order of their declaration, so the class must declare m_pRoot
// before m_pCurElem. The root is a hidden holder: the document's top-level elements are its
// children, and Save does not write the root itself.
CZovXml::CZovXml(BOOL bEscape) : m_bEscape(bEscape), m_pRoot(new CXMLElement), m_pCurElem(m_pRoot.get()) {
    m_pRoot->m_strName = u"Root";
}

CZovXml::~CZovXml() = default;

// Empties the root but keeps the object, so m_pCurElem has a valid target again. Element pointers
// and strings handed out earlier for the old tree dangle after this.
void CZovXml::Clear() {
    m_pRoot->m_children.clear();
    m_pRoot->m_attrs.clear();
    m_pRoot->m_strText.clear();
    m_pCurElem = m_pRoot.get();
}

// Builds the tree in one pass, with cur as the open element and depth as the number of open ones.
// Returns 0 on success, 2 for a wrong closing tag or too deep nesting, and 3 for a read error. On
// 2 and 3 the part read so far stays in the tree, and m_pCurElem stays at the root.
int CZovXml::Parse(Parser& p) {
    Clear();
    CXMLElement* cur = m_pRoot.get();
    int depth = 0;
    char16_t c;
    // Reads a name up to one of the stop characters, decoding references; false at the input's end.
    auto readName = [&](WString& name, WStringView stops, char16_t& stop) {
        for (;;) {
            if (!p.Get(stop))
                return false;
            if (stops.find(stop) != WStringView::npos)
                return true;
            if (stop == u'&')
                Parser::Put(name, p.Reference());
            else
                name.push_back(stop);
        }
    };
    while (p.Get(c)) {
        if (c != u'<') {
            // Text before, between and after child elements is joined into this one string, so its
            // position relative to the children is lost.
            WString& text = cur->m_strText;
            // Raw tabs and line breaks count as layout, which is why the indentation WriteElement
            // adds does not come back as data. Spaces are kept.
            if (c == u'\t' || c == u'\r' || c == u'\n')
                continue;
            if (c == u'&') {
                Parser::Put(text, p.Reference());
                continue;
            }
            if (c == u'\\' && m_bEscape) {
                char16_t n;
                if (!p.Get(n)) {
                    // The input ends right after the backslash, so it is kept as an ordinary
                    // character.
                    text.push_back(c);
                    break;
                }
                switch (n) {
                    case u't':
                        text.push_back(u'\t');
                        break;
                    case u'n':
                        text.push_back(u'\n');
                        break;
                    case u'r':
                        text.push_back(u'\r');
                        break;
                    case u'"':
                        text.push_back(u'"');
                        break;
                    case u'\\':
                        text.push_back(u'\\');
                        break;
                    default:
                        // An unknown escape keeps its backslash, and the next character is pushed
                        // back because it may be a '<' or '&' with a meaning of its own.
                        text.push_back(c);
                        p.Unget(n);
                }
                continue;
            }
            text.push_back(c);
            continue;
        }
        char16_t n;
        if (!p.Get(n))
            break;
        if (n == u'?') {
            // Declarations such as the <?xml ...?> line that Save writes are skipped up to the
            // first '>'; nothing from them is stored.
            while (p.Get(n) && n != u'>') {
            }
            continue;
        }
        if (n == u'/') {
            WString name;
            char16_t stop;
            if (!readName(name, u">", stop))
                break;
            // The hidden root has no closing tag in a file.
            if (cur == m_pRoot.get() || name != cur->m_strName) {
                XmlTrace(0, 0, "CZovXml::Parse",
                         u"Element name <" + (cur == m_pRoot.get() ? WString() : cur->m_strName) + u"></" +
                             name + u"> not match");
                return 2;
            }
            cur = cur->m_pParent;
            --depth;
            continue;
        }
        // The character belongs to the element's name, so it goes back for readName.
        p.Unget(n);
        // Elements may be nested kMaxDepth levels deep, the same limit WriteElement applies, so a
        // tree that loads also passes the depth test in Save.
        if (depth + 1 > kMaxDepth) {
            XmlTrace(0, 0, "CZovXml::Parse", u"Elements nested deeper than " + Num(kMaxDepth));
            return 2;
        }
        // The element joins the tree before its tag is complete, so input that ends inside the tag
        // still leaves what was read of it.
        cur->m_children.push_back(std::make_unique<CXMLElement>());
        CXMLElement* e = cur->m_children.back().get();
        e->m_pParent = cur;
        char16_t stop;
        if (!readName(e->m_strName, u"> ", stop))
            break;
        bool enter = stop == u'>';
        bool ended = false;
        // stop does not change inside this loop; it is left through the breaks at '>', at "/>" or
        // at the end of input.
        while (stop == u' ') {
            if (!p.Get(c)) {
                ended = true;
                break;
            }
            if (c == u' ')
                continue;
            if (c == u'>') {
                enter = true;
                break;
            }
            WString name;
            if (c == u'/') {
                char16_t after;
                if (!p.Get(after)) {
                    ended = true;
                    break;
                }
                if (after == u'>')
                    break;  // empty element, not entered
                // A '/' without '>' behind it is taken as the first character of an attribute
                // name.
                p.Unget(after);
                name.push_back(u'/');
            } else {
                p.Unget(c);
            }
            char16_t end;
            if (!readName(name, u" =/>", end)) {
                ended = true;
                break;
            }
            WString value;
            if (end == u'=') {
                char16_t quote;
                if (!p.Get(quote) || !readName(value, u"\"", end))
                    ended = true;
            } else {
                // An attribute without '=' gets an empty value. Its end character goes back so
                // that the next round sees it: in <a b/> the '/' after b must still close the
                // element.
                p.Unget(end);
            }
            // Counts the decoded characters of name and value, and must come before the next line,
            // which moves both strings away.
            e->m_dwAttrLen += DWORD(name.size() + value.size());
            e->m_attrs.push_back(std::make_unique<CXMLAttr>(CXMLAttr{std::move(name), std::move(value)}));
            if (ended)
                break;
        }
        if (ended)
            break;
        // After '>' the following content belongs to the new element; after "/>" cur stays at the
        // parent and no closing tag is expected.
        if (enter) {
            cur = e;
            ++depth;
        }
    }
    if (p.readError)
        return 3;
    // Elements still open at the end of the input are reported but do not fail the load.
    if (cur != m_pRoot.get())
        XmlTrace(1, 0, "CZovXml::Parse", u"Input ended inside element <" + cur->m_strName + u">");
    return 0;
}

// Returns 0, or Parse's 2 or 3; trouble before parsing gives 3 as well and leaves the previous
// tree in place, as Parse is what clears it.
int CZovXml::Load(const WCHAR* path) {
    WString wpath = Str(path);
    try {
        int fd = ::open(ToUtf8(wpath).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorFromErrno();
            XmlTrace(0, kTraceFromLastError, "CZovXml::Load", u"Open file '" + wpath + u"' failed");
            return 3;
        }
        // Closes the descriptor on each way out, including an exception from the parser or from
        // building a trace message.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        uint8_t bom[2];
        ssize_t n;
        do n = ::read(fd, bom, 2);
        while (n < 0 && errno == EINTR);
        // Files of zero or one byte end here, as they hold no complete character.
        if (n != 2) {
            if (n < 0)
                SetLastErrorFromErrno();
            XmlTrace(0, 0, "CZovXml::Load", u"Read bom failed");
            return 3;
        }
        off_t start = 2;
        // Without the mark FF FE the two bytes are already content, so reading starts over at the
        // beginning.
        if (!(bom[0] == 0xFF && bom[1] == 0xFE)) {
            if (::lseek(fd, 0, SEEK_SET) != 0) {
                SetLastErrorFromErrno();
                XmlTrace(0, kTraceFromLastError, "CZovXml::Load", u"Seek file failed");
                return 3;
            }
            start = 0;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            SetLastErrorFromErrno();
            XmlTrace(0, kTraceFromLastError, "CZovXml::Load", u"Get size of file failed");
            return 3;
        }
        // Ordinary empty files were turned away above; this catches one that yields data but
        // reports no size, which would otherwise leave a negative length.
        if (st.st_size == 0) {
            XmlTrace(0, 0, "CZovXml::Load", u"file size is 0");
            return 3;
        }
        auto p = std::make_unique<Parser>();
        p->fd = fd;
        p->left = uint64_t(st.st_size) - uint64_t(start);
        int ret = Parse(*p);
        XmlTrace(ret == 0 ? 3 : 0, 0, "CZovXml::Load", u"Parse xml '" + wpath + u"', Ret=" + Num(ret));
        return ret;
    } catch (const std::bad_alloc&) {
        // Drops the half-built tree so that running out of memory leaves an empty document.
        Clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 3;
    }
}

// Parses UTF-16 from memory, with or without the FF FE mark. A missing or too short buffer returns
// 1 and keeps the current tree; a buffer with just the mark gives an empty tree and 0.
int CZovXml::Load(const void* buffer, DWORD size) {
    if (!buffer || size < 2) {
        XmlTrace(0, 0, "CZovXml::Load",
                 u"Invalid buffer, pBuf=" + Num((long long)(uintptr_t)buffer) + u", BufSize=" + Num(size));
        return 1;
    }
    try {
        auto p = std::make_unique<Parser>();
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        p->mem = b;
        p->left = size;
        if (b[0] == 0xFF && b[1] == 0xFE) {
            p->mem += 2;
            p->left -= 2;
        }
        return Parse(*p);
    } catch (const std::bad_alloc&) {
        Clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 3;
    }
}

namespace {

// Appends the element and its subtree to out, indented by one tab per level. False means the tree
// is too deep; out then holds an unfinished piece that the caller must discard.
bool WriteElement(const CXMLElement& e, int depth, WString& out) {
    if (depth >= CZovXml::kMaxDepth)
        return false;
    const bool hasChildren = !e.m_children.empty();
    out.append(size_t(depth), u'\t');
    out += u'<';
    out += CZovXml::EscapeName(e.m_strName);
    for (const auto& a : e.m_attrs) {
        out += u' ';
        out += CZovXml::EscapeName(a->name);
        out += u"=\"";
        out += CZovXml::EscapeAttrValue(a->value);
        out += u'"';
    }
    WString text = CZovXml::EscapeText(e.m_strText);
    // The line break follows the start tag when there are just children. An element with text x
    // and child b becomes <a>x, then the indented <b></b>, then </a>; an element with neither is
    // written as <a></a>.
    out += hasChildren && text.empty() ? u">\r\n" : u">";
    if (!text.empty()) {
        out += text;
        if (hasChildren)
            out += u"\r\n";
    }
    for (const auto& c : e.m_children)
        if (!WriteElement(*c, depth + 1, out))
            return false;
    if (hasChildren)
        out.append(size_t(depth), u'\t');
    out += u"</";
    out += CZovXml::EscapeName(e.m_strName);
    out += u">\r\n";
    return true;
}

}  // namespace

// Builds the whole document in memory before touching the file, so a tree that is too deep leaves
// an existing file as it was. Returns 0, or 3 with the last error set.
int CZovXml::Save(const WCHAR* path, unsigned newFileMode) {
    WString wpath = Str(path);
    try {
        // The leading U+FEFF comes out as the bytes FF FE, the mark both Load methods look for.
        WString text = u"\uFEFF<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n";
        for (const auto& c : m_pRoot->m_children) {
            if (!WriteElement(*c, 0, text)) {
                SetLastError(ERROR_INVALID_DATA);
                XmlTrace(0, 0, "CZovXml::Save", u"Elements nested deeper than " + Num(kMaxDepth));
                return 3;
            }
        }
        std::string bytes;
        bytes.resize(text.size() * 2);
        // Low byte first, to match Parser::Fill on a machine of either byte order.
        for (size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = char(text[i] & 0xFF);
            bytes[2 * i + 1] = char(text[i] >> 8);
        }
        const std::string upath = ToUtf8(wpath);
        struct stat st;
        // An existing file's permission bits are passed on for the new content; newFileMode counts
        // when stat finds no file.
        unsigned mode = ::stat(upath.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : newFileMode;
        if (upath.empty() || !platform::win32::WriteFileAtomic(upath, bytes.data(), bytes.size(), mode)) {
            if (upath.empty())
                SetLastError(ERROR_INVALID_NAME);
            XmlTrace(0, kTraceFromLastError, "CZovXml::Save", u"Create file '" + wpath + u"' failed");
            return 3;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 3;
    }
}

// Returns null without a trace for an index out of range; callers that treat this as a failure
// write their own. The tree keeps ownership of the result.
CXMLElement* CZovXml::GetChildElem(int index, CXMLElement* elem) const {
    CXMLElement* e = Elem(elem);
    if (index < 0 || size_t(index) >= e->m_children.size())
        return nullptr;
    return e->m_children[size_t(index)].get();
}

int CZovXml::GeElementCount(CXMLElement* elem) const {
    return int(Elem(elem)->m_children.size());
}

// Moves the current position to the first child with this exact name. The search starts at elem,
// so the position can jump to another branch; when nothing matches it stays where it was.
CXMLElement* CZovXml::EnterElement(const WCHAR* name, CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    WString n = Str(name);
    for (const auto& c : e->m_children) {
        if (c->m_strName == n) {
            m_pCurElem = c.get();
            return m_pCurElem;
        }
    }
    XmlTrace(0, 0, "CZovXml::EnterElement",
             u"Enter subelement <" + n + u"> from element <" + e->m_strName + u"> failed");
    return nullptr;
}

CXMLElement* CZovXml::EnterElement(int index, CXMLElement* elem) {
    CXMLElement* c = GetChildElem(index, elem);
    if (!c) {
        XmlTrace(
            0, 0, "CZovXml::EnterElement",
            u"Enter " + Num(index) + u" subelement from element <" + Elem(elem)->m_strName + u"> failed");
        return nullptr;
    }
    m_pCurElem = c;
    return c;
}

BOOL CZovXml::LeaveElement() {
    // Parse and AddElement give each element a parent, so a missing one marks the hidden root,
    // which cannot be left.
    if (!m_pCurElem->m_pParent) {
        XmlTrace(0, 0, "CZovXml::LeaveElement", u"Leave element <" + m_pCurElem->m_strName + u"> failed");
        return FALSE;
    }
    m_pCurElem = m_pCurElem->m_pParent;
    return TRUE;
}

// Null means the attribute is missing, while an empty one gives "" and a trace. The pointer refers
// to the stored string and is valid until that attribute is deleted or the tree is cleared.
const WCHAR* CZovXml::GetAttrValue(const WCHAR* name, CXMLElement* elem) const {
    CXMLElement* e = Elem(elem);
    WString n = Str(name);
    for (const auto& a : e->m_attrs) {
        if (a->name == n) {
            if (a->value.empty())
                XmlTrace(2, 0, "CZovXml::GetAttrValue",
                         u"Value of attribute '" + n + u"' is null in element <" + e->m_strName + u">");
            return a->value.c_str();
        }
    }
    XmlTrace(0, 0, "CZovXml::GetAttrValue",
             u"Not found attribute '" + n + u"' in element <" + e->m_strName + u">");
    return nullptr;
}

// False means the attribute is missing, and value is then untouched. Text without digits still
// succeeds and gives 0. Larger numbers keep their low 32 bits: "4294967301" gives 5.
BOOL CZovXml::GetAttrValue(const WCHAR* name, int32_t& value) const {
    const WCHAR* v = GetAttrValue(name, nullptr);
    if (!v)
        return FALSE;
    value = int32_t(ToInt64(v));
    return TRUE;
}

BOOL CZovXml::GetAttrValue(const WCHAR* name, int64_t& value) const {
    const WCHAR* v = GetAttrValue(name, nullptr);
    if (!v)
        return FALSE;
    value = ToInt64(v);
    return TRUE;
}

BOOL CZovXml::GetAttrValue(const WCHAR* name, double& value) const {
    const WCHAR* v = GetAttrValue(name, nullptr);
    if (!v)
        return FALSE;
    value = ToDouble(v);
    return TRUE;
}

const WCHAR* CZovXml::GetElementName(CXMLElement* elem) const {
    CXMLElement* e = Elem(elem);
    if (e->m_strName.empty())
        XmlTrace(0, 0, "CZovXml::GetElementName", u"Element name is null");
    return e->m_strName.c_str();
}

void CZovXml::SetElementData(const WCHAR* text, CXMLElement* elem) {
    try {
        // Str makes the copy first, so when memory runs out the old text stays and the last error
        // is the sole sign of failure.
        Elem(elem)->m_strText = Str(text);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
}

const WCHAR* CZovXml::GetElementData(CXMLElement* elem) const {
    CXMLElement* e = Elem(elem);
    if (e->m_strText.empty())
        XmlTrace(2, 0, "CZovXml::GetElementData", u"Data of element <" + e->m_strName + u"> is null");
    return e->m_strText.c_str();
}

// Gives 0 for empty or non-numeric text, so the caller cannot tell these from a real 0.
int32_t CZovXml::GetElementDataInt() const {
    return int32_t(ToInt64(m_pCurElem->m_strText.c_str()));
}
int64_t CZovXml::GetElementDataInt64() const {
    return ToInt64(m_pCurElem->m_strText.c_str());
}
double CZovXml::GetElementDataDouble() const {
    return ToDouble(m_pCurElem->m_strText.c_str());
}

const WCHAR* CZovXml::GetChildElemData(int index) const {
    CXMLElement* c = GetChildElem(index, nullptr);
    if (!c) {
        XmlTrace(
            0, 0, "CZovXml::GetChildElemData",
            u"Enter " + Num(index) + u" subelement from element <" + m_pCurElem->m_strName + u"> failed");
        return nullptr;
    }
    return c->m_strText.c_str();
}

// Looks at direct children of the current element and takes the first match, without moving the
// current position.
const WCHAR* CZovXml::GetChildElemData(const WCHAR* name) const {
    WString n = Str(name);
    for (const auto& c : m_pCurElem->m_children)
        if (c->m_strName == n)
            return c->m_strText.c_str();
    XmlTrace(0, 0, "CZovXml::GetChildElemData",
             u"Enter subelement <" + n + u"> from element <" + m_pCurElem->m_strName + u"> failed");
    return nullptr;
}

BOOL CZovXml::GetChildElemData(const WCHAR* name, int32_t& value) const {
    const WCHAR* v = GetChildElemData(name);
    if (!v)
        return FALSE;
    value = int32_t(ToInt64(v));
    return TRUE;
}

BOOL CZovXml::GetChildElemData(const WCHAR* name, int64_t& value) const {
    const WCHAR* v = GetChildElemData(name);
    if (!v)
        return FALSE;
    value = ToInt64(v);
    return TRUE;
}

BOOL CZovXml::GetChildElemData(const WCHAR* name, double& value) const {
    const WCHAR* v = GetChildElemData(name);
    if (!v)
        return FALSE;
    value = ToDouble(v);
    return TRUE;
}

// Appends a child to the current element, even if one of that name exists. Depth is not checked
// here but in Save.
BOOL CZovXml::AddElement(const WCHAR* name, const WCHAR* text, BOOL bEnter) {
    try {
        auto e = std::make_unique<CXMLElement>();
        e->m_strName = Str(name);
        e->m_strText = Str(text);
        e->m_pParent = m_pCurElem;
        // Taken before the move, which empties e. The address stays valid when the vector grows,
        // as it holds pointers and not the elements themselves.
        CXMLElement* raw = e.get();
        m_pCurElem->m_children.push_back(std::move(e));
        if (bEnter)
            m_pCurElem = raw;
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL CZovXml::AddElement(const WCHAR* name, int32_t value, BOOL bEnter) {
    return AddElement(name, Num(value).c_str(), bEnter);
}

BOOL CZovXml::AddElement(const WCHAR* name, int64_t value, BOOL bEnter) {
    return AddElement(name, Num(value).c_str(), bEnter);
}

BOOL CZovXml::AddElement(const WCHAR* name, double value, BOOL bEnter) {
    return AddElement(name, platform::win32::FormatFixed6(value).c_str(), bEnter);
}

// Null deletes all children and succeeds even if there are none; a name deletes just the first
// match. The current element is not affected, but pointers into a deleted subtree become invalid.
BOOL CZovXml::DelElement(const WCHAR* name) {
    auto& kids = m_pCurElem->m_children;
    if (!name) {
        kids.clear();
        return TRUE;
    }
    WString n(name);
    for (auto it = kids.begin(); it != kids.end(); ++it) {
        if ((*it)->m_strName == n) {
            kids.erase(it);
            return TRUE;
        }
    }
    XmlTrace(0, 0, "CZovXml::DelElement",
             u"Delete subelement <" + n + u"> from element <" + m_pCurElem->m_strName + u"> failed");
    return FALSE;
}

// Does not look for an existing attribute of that name: a second one is stored and saved too, but
// GetAttrValue finds the first.
BOOL CZovXml::AddAttr(const WCHAR* name, const WCHAR* value) {
    try {
        auto a = std::make_unique<CXMLAttr>(CXMLAttr{Str(name), Str(value)});
        m_pCurElem->m_dwAttrLen += DWORD(a->name.size() + a->value.size());
        m_pCurElem->m_attrs.push_back(std::move(a));
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL CZovXml::AddAttr(const WCHAR* name, int32_t value) {
    return AddAttr(name, Num(value).c_str());
}
BOOL CZovXml::AddAttr(const WCHAR* name, int64_t value) {
    return AddAttr(name, Num(value).c_str());
}
BOOL CZovXml::AddAttr(const WCHAR* name, double value) {
    return AddAttr(name, platform::win32::FormatFixed6(value).c_str());
}

// Null removes all attributes. A name removes the first match, after which a later duplicate is
// the one GetAttrValue finds.
BOOL CZovXml::DelAttr(const WCHAR* name) {
    auto& attrs = m_pCurElem->m_attrs;
    if (!name) {
        attrs.clear();
        return TRUE;
    }
    WString n(name);
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        if ((*it)->name == n) {
            attrs.erase(it);
            return TRUE;
        }
    }
    XmlTrace(0, 0, "CZovXml::DelAttr",
             u"Delete attribute '" + n + u"' in element <" + m_pCurElem->m_strName + u">");
    return FALSE;
}

WString CZovXml::EscapeText(WStringView text) {
    return Escape(text, kTextSpecial);
}
WString CZovXml::EscapeAttrValue(WStringView value) {
    return Escape(value, kValueSpecial);
}
// For example "a b" becomes "a&#32;b", which readName decodes back to "a b" instead of ending the
// name at the space.
WString CZovXml::EscapeName(WStringView name) {
    return Escape(name, kNameSpecial);
}
