/*
 * Reads XML-like text of nested selection nodes into a ZovSelNode tree and writes such a tree
 * back. Loading goes from raw bytes to UTF-16 text, then through Parser, whose methods move one
 * shared position forward, with Element calling itself for nested elements. Saving walks the tree
 * in Save and emits UTF-16 behind a byte order mark that the reader recognises. The file names of
 * a node share one text run separated by bars, so Encode and the splitting in Element must agree:
 * a bar inside a name travels as a numeric reference.
 */
#include "zovfile/selection.h"

#include "util.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using zovfile::Fail;

// Replaces character and entity references; unknown ones stay as they are.
WString Decode(WStringView s) {
    WString out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != u'&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(u';', i);
        // The semicolon may be at most 12 places after the ampersand, so a bare ampersand in a
        // name is not joined to a distant semicolon.
        if (semi == WStringView::npos || semi - i > 12) {
            out += s[i];
            continue;
        }
        WStringView ref = s.substr(i + 1, semi - i - 1);
        char32_t cp = 0;
        bool ok = true;
        if (ref == u"lt")
            cp = '<';
        else if (ref == u"gt")
            cp = '>';
        else if (ref == u"amp")
            cp = '&';
        else if (ref == u"quot")
            cp = '"';
        else if (ref == u"apos")
            cp = '\'';
        else if (ref.size() > 1 && ref[0] == u'#') {
            uint64_t v = 0;
            bool hex = ref[1] == u'x' || ref[1] == u'X';
            // The range is tested on the 64-bit value, before the narrowing below can drop high
            // bits. In "&#x41;" the digits start at index 2 of ref and give 65, an A. Zero is
            // refused and stays as text.
            ok = platform::win32::ParseUInt64(ref.substr(hex ? 2 : 1), v, hex ? 16 : 10) && v > 0 &&
                 v <= 0x10FFFF;
            cp = char32_t(v);
        } else {
            ok = false;
        }
        if (!ok) {
            // Only the ampersand is copied; the loop then takes the rest of the reference as plain
            // characters.
            out += s[i];
            continue;
        }
        zovfile::AppendCodePoint(out, cp);
        // Jumping to the semicolon keeps decoded output from being decoded again: "&amp;lt;" ends
        // as "&lt;".
        i = semi;
    }
    return out;
}

// Writes characters that mean something to the parser, and control characters, as decimal
// references: "a|b" becomes "a&#124;b".
WString Encode(WStringView s) {
    WString out;
    for (char16_t c : s) {
        if (c == u'<' || c == u'>' || c == u'&' || c == u'"' || c == u'\'' || c == u'|' || c < 0x20) {
            std::string n = "&#" + std::to_string(unsigned(c)) + ";";
            out += WString(n.begin(), n.end());
        } else {
            out += c;
        }
    }
    return out;
}

// Reads from a view, so the text passed in must outlive the parser. The strings put into the nodes
// are copies, so the tree does not depend on that text.
class Parser {
public:
    explicit Parser(WStringView s) : s_(s) {}

    // Succeeds only for a root tagged ZovFile, case included. Text after the root element is not
    // looked at.
    bool Parse(ZovSelNode& root) {
        SkipProlog();
        if (!Element(root, 0))
            return false;
        return root.tag == u"ZovFile";
    }

private:
    // An unclosed declaration or comment moves the position to the end, which makes Element fail.
    void SkipProlog() {
        for (;;) {
            while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
            if (s_.substr(pos_, 2) == u"<?") {
                size_t e = s_.find(u"?>", pos_);
                pos_ = e == WStringView::npos ? s_.size() : e + 2;
            } else if (s_.substr(pos_, 4) == u"<!--") {
                size_t e = s_.find(u"-->", pos_);
                pos_ = e == WStringView::npos ? s_.size() : e + 3;
            } else {
                return;
            }
        }
    }
    static bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
    static bool IsNameChar(char16_t c) {
        return !IsSpace(c) && c != u'/' && c != u'>' && c != u'=' && c != u'<' && c != u'"' && c != u'\'';
    }

    // Expects the position on the opening bracket and, on success, leaves it just past the
    // element. On failure node may be partly filled; ZovParseSelection then clears the tree. The
    // root has depth 0, and nesting beyond depth 512 is refused to bound the recursion.
    bool Element(ZovSelNode& node, int depth) {
        if (depth > 512 || pos_ >= s_.size() || s_[pos_] != u'<')
            return false;
        ++pos_;
        size_t start = pos_;
        while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
        node.tag = WString(s_.substr(start, pos_ - start));
        if (node.tag.empty())
            return false;
        // Attributes
        for (;;) {
            while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
            if (pos_ >= s_.size())
                return false;
            if (s_[pos_] == u'/') {
                if (s_.substr(pos_, 2) != u"/>")
                    return false;
                pos_ += 2;
                return true;
            }
            if (s_[pos_] == u'>') {
                ++pos_;
                break;
            }
            size_t an = pos_;
            while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
            WString attr(s_.substr(an, pos_ - an));
            while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
            if (attr.empty() || pos_ >= s_.size() || s_[pos_] != u'=')
                return false;
            ++pos_;
            while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
            if (pos_ >= s_.size() || (s_[pos_] != u'"' && s_[pos_] != u'\''))
                return false;
            // The value ends at the same kind of quote that opened it, so the other kind may stand
            // inside.
            char16_t q = s_[pos_++];
            size_t e = s_.find(q, pos_);
            if (e == WStringView::npos)
                return false;
            // Other attributes are checked for form and dropped; a repeated n overwrites the
            // earlier one.
            if (attr == u"n")
                node.name = Decode(s_.substr(pos_, e - pos_));
            pos_ = e + 1;
        }
        // Content: text pieces are split at '|' before references are decoded.
        WString text;
        for (;;) {
            if (pos_ >= s_.size())
                return false;
            if (s_[pos_] == u'<') {
                if (s_.substr(pos_, 4) == u"<!--") {
                    size_t e = s_.find(u"-->", pos_);
                    if (e == WStringView::npos)
                        return false;
                    pos_ = e + 3;
                    continue;
                }
                if (s_.substr(pos_, 2) == u"</") {
                    size_t e = s_.find(u'>', pos_);
                    if (e == WStringView::npos)
                        return false;
                    WString close = zovfile::Trim(s_.substr(pos_ + 2, e - pos_ - 2));
                    if (close != node.tag)
                        return false;
                    pos_ = e + 1;
                    break;
                }
                ZovSelNode child;
                if (!Element(child, depth + 1))
                    return false;
                node.children.push_back(std::move(child));
                continue;
            }
            size_t e = s_.find(u'<', pos_);
            if (e == WStringView::npos)
                return false;
            // Text on both sides of a child or comment is joined without a separator, so only bars
            // keep the names there apart.
            text += s_.substr(pos_, e - pos_);
            pos_ = e;
        }
        if (!zovfile::Trim(text).empty())
            node.hasText = true;
        size_t st = 0;
        // The test admits st equal to the size, so the piece after the last bar is seen as well.
        // "|a|b|" splits into four pieces, and the empty first and last ones are dropped.
        while (st <= text.size()) {
            size_t bar = text.find(u'|', st);
            if (bar == WString::npos)
                bar = text.size();
            WString piece = Decode(WStringView(text).substr(st, bar - st));
            // Names may hold blanks; only line layout between pieces is dropped.
            if (!piece.empty() && !zovfile::Trim(piece, u"\r\n\t").empty())
                node.files.push_back(piece);
            st = bar + 1;
        }
        return true;
    }

    WStringView s_;
    size_t pos_ = 0;
};

// Appends a node and its subtree, children before file names. A node x holding files a and b, with
// no tag, comes out as a d element with the text "|a|b|".
void Save(const ZovSelNode& n, WString& out) {
    out += u"<" + (n.tag.empty() ? WString(u"d") : n.tag);
    if (!n.name.empty())
        out += u" n=\"" + Encode(n.name) + u"\"";
    if (n.children.empty() && n.files.empty()) {
        out += u"/>";
        return;
    }
    out += u">";
    for (const ZovSelNode& c : n.children) Save(c, out);
    for (const WString& f : n.files) out += u"|" + Encode(f);
    if (!n.files.empty())
        out += u"|";
    out += u"</" + (n.tag.empty() ? WString(u"d") : n.tag) + u">";
}

}  // namespace

BOOL ZovParseSelection(const std::string& bytes, ZovSelNode& root) {
    root = ZovSelNode();
    WString text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // The low byte comes first. The casts keep bytes from 0x80 up from being sign-extended,
        // and an odd last byte is ignored.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    } else {
        size_t skip = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        text = platform::win32::FromUtf8(std::string_view(bytes).substr(skip));
    }
    Parser p(text);
    if (!p.Parse(root)) {
        root = ZovSelNode();
        return Fail(ERROR_INVALID_DATA);
    }
    return TRUE;
}

// A file that cannot be opened is reported as not found, whatever the cause; malformed content
// gives invalid data.
BOOL ZovLoadSelection(const std::string& path, ZovSelNode& root) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail(ERROR_FILE_NOT_FOUND);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ZovParseSelection(bytes, root);
}

// The root tag is written literally because Parse accepts no other.
std::string ZovSaveSelection(const ZovSelNode& root) {
    WString text = u"<ZovFile>";
    for (const ZovSelNode& c : root.children) Save(c, text);
    text += u"</ZovFile>";
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}
