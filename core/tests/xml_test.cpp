/*
 * Exercises the XML document class through its reader, its writer and its cursor. The fixture
 * supplies a temporary folder with one document path, and helpers that read and write raw bytes,
 * so that the exact file format is checked and not just a round trip. Expected files are built
 * from a common header plus UTF-16 text, and parsed trees are compared either as a compact dump or
 * node by node. In the results checked here 0 is success, 1 a bad buffer, 2 malformed or too
 * deeply nested text and 3 a file that could not be read or written.
 */
#include "zovpub/xml.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

// Writes the low byte first whatever the host's byte order: '<' becomes 3C 00.
std::string Utf16Bytes(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += char(c & 0xFF), out += char(c >> 8);
    return out;
}

const std::string kHeader =
    "\xFF\xFE" + Utf16Bytes(u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n");

class XmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zov_xml_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/doc.xml";
        wpath_ = FromUtf8(path_);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string ReadRaw() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteRaw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    // Load takes the length in bytes, hence two for every UTF-16 unit.
    static int LoadText(CZovXml& x, const std::u16string& text) {
        return x.Load(text.data(), DWORD(text.size() * 2));
    }

    std::string dir_, path_;
    WString wpath_;
};

TEST_F(XmlTest, SavesTheGoldenBytes) {
    CZovXml x;
    // TRUE moves the cursor into the new element, so the attribute added next lands on Task and
    // not on the root.
    ASSERT_TRUE(x.AddElement(u"Task", u"abc", TRUE));
    ASSERT_TRUE(x.AddAttr(u"id", 3));
    ASSERT_EQ(x.Save(wpath_.c_str()), 0);
    EXPECT_EQ(ReadRaw(), kHeader + Utf16Bytes(u"<Task id=\"3\">abc</Task>\r\n"));

    // Without its text, Task is laid out with children on lines of their own, one tab deeper. X is
    // added without entering it, so the cursor stays on Task.
    x.SetElementData(u"");
    ASSERT_TRUE(x.AddElement(u"X", u"1"));
    ASSERT_EQ(x.Save(wpath_.c_str()), 0);
    EXPECT_EQ(ReadRaw(), kHeader + Utf16Bytes(u"<Task id=\"3\">\r\n\t<X>1</X>\r\n</Task>\r\n"));
}

// The reader is looser than XML in some places and stricter in others. A slash directly after a
// name joins it, so "<a/>" opens an element called "a/" and the following "</a>" does not match,
// while "<a />" closes itself. Missing end tags are accepted and names are case-sensitive. Tabs
// and line breaks in text are dropped, but spaces stay. Numeric references are decoded even in
// names, while "&amp;", "&#;" and a number beyond Unicode stay as written.
TEST_F(XmlTest, ReaderRules) {
    struct Case {
        const char16_t* text;
        BOOL escape;
        int ret;
        // What the root holds afterwards: "name(text)[attr=value]{children}" per child.
        const char* tree;
    } cases[] = {
        {u"<?xml version=\"1.0\"?>\r\n<a b=\"1\"/><c>x</c>", FALSE, 0, "a[b=1]c(x)"},
        {u"<a /><c>x</c>", FALSE, 0, "ac(x)"},
        {u"<a/></a>", FALSE, 2, "a/"},
        {u"<A>x</a>", FALSE, 2, "A(x)"},
        {u"<a> x\ty\r\nz </a>", FALSE, 0, "a( xyz )"},
        {u"<a>a\\nb</a>", TRUE, 0, "a(a\nb)"},
        {u"<a>a\\nb</a>", FALSE, 0, "a(a\\nb)"},
        {u"<a>\\q\\\\\\\"</a>", TRUE, 0, "a(\\q\\\")"},
        {u"<a><b>1</b>", FALSE, 0, "a{b(1)}"},
        {u"</Root>", FALSE, 2, ""},
        {u"<a k='v\" x=\"2\">", FALSE, 0, "a[k=v][x=2]"},
        {u"<a>&#60;&#x26;&#38;&amp;&#;&#99999999;</a>", FALSE, 0, "a(<&&&amp;&#;&#99999999;)"},
        {u"<a&#32;b n&#61;=\"&#34;\"></a&#32;b>", FALSE, 0, "a b[n==\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text));
        CZovXml x(c.escape);
        EXPECT_EQ(LoadText(x, c.text), c.ret);
        // The cursor must be back at the root after a failed load as well as after a good one.
        EXPECT_EQ(x.GetCurElem(), x.GetRoot());
        // A std::function because the lambda calls itself. Empty text and missing attributes or
        // children print nothing, so "ac(x)" is an empty a followed by c holding x.
        std::function<std::string(CXMLElement*)> dump = [&](CXMLElement* e) {
            std::string s;
            for (auto& k : e->m_children) {
                s += ToUtf8(k->m_strName);
                if (!k->m_strText.empty())
                    s += "(" + ToUtf8(k->m_strText) + ")";
                for (auto& a : k->m_attrs) s += "[" + ToUtf8(a->name) + "=" + ToUtf8(a->value) + "]";
                if (!k->m_children.empty())
                    s += "{" + dump(k.get()) + "}";
            }
            return s;
        };
        EXPECT_EQ(dump(x.GetRoot()), c.tree);
    }
}

TEST_F(XmlTest, LoadResultsForFilesAndBuffers) {
    CZovXml x;
    EXPECT_EQ(x.Load(u"/nonexistent/doc.xml"), 3);
    WriteRaw("");
    EXPECT_EQ(x.Load(wpath_.c_str()), 3);
    // One byte is too short to be a UTF-16 file and gives 3, while the two-byte mark alone is a
    // valid empty document.
    WriteRaw("\xFF");
    EXPECT_EQ(x.Load(wpath_.c_str()), 3);
    WriteRaw("\xFF\xFE");
    EXPECT_EQ(x.Load(wpath_.c_str()), 0);
    EXPECT_EQ(x.GeElementCount(), 0);
    // The byte order mark is optional in a file; without it the text is still read low byte first.
    WriteRaw(Utf16Bytes(u"<a>no mark</a>"));
    EXPECT_EQ(x.Load(wpath_.c_str()), 0);
    EXPECT_EQ(WString(x.GetChildElemData(u"a")), u"no mark");
    EXPECT_EQ(x.Load(FromUtf8(dir_).c_str()), 3);  // a folder cannot be read
    EXPECT_EQ(x.Load(nullptr, 10), 1);
    // One byte is half a UTF-16 unit, so the buffer is refused before any parsing.
    EXPECT_EQ(x.Load(u"<", 1), 1);
    std::u16string withMark = u"\uFEFF<a>1</a>";
    EXPECT_EQ(LoadText(x, withMark), 0);
    EXPECT_EQ(WString(x.GetChildElemData(u"a")), u"1");
}

TEST_F(XmlTest, CursorOperations) {
    CZovXml x;
    ASSERT_TRUE(x.AddElement(u"Tasks", u"", TRUE));
    ASSERT_TRUE(x.AddElement(u"Count", 7));
    // 2 to the power of 40 does not fit into 32 bits, so a value cut short on the way in or out
    // would show.
    ASSERT_TRUE(x.AddElement(u"Big", int64_t(1) << 40));
    // Doubles are stored as text with six decimals, so 0.1234567 becomes "0.123457" and the lost
    // digit does not come back when it is read as a number.
    ASSERT_TRUE(x.AddElement(u"Ratio", 0.1234567));
    ASSERT_TRUE(x.AddAttr(u"v", 2.5));
    ASSERT_TRUE(x.AddAttr(u"n", -12));
    CXMLElement* tasks = x.GetCurElem();

    int32_t i = 0;
    int64_t l = 0;
    double d = 0;
    EXPECT_TRUE(x.GetChildElemData(u"Count", i));
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(x.GetChildElemData(u"Big", l));
    EXPECT_EQ(l, int64_t(1) << 40);
    EXPECT_EQ(WString(x.GetChildElemData(u"Ratio")), u"0.123457");
    EXPECT_FALSE(x.GetChildElemData(u"None", d));
    EXPECT_EQ(x.GetCurElem(), tasks);  // lookups by name never move the cursor
    EXPECT_TRUE(x.GetAttrValue(u"v", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_TRUE(x.GetAttrValue(u"n", i));
    EXPECT_EQ(i, -12);
    EXPECT_FALSE(x.GetAttrValue(u"none", i));
    EXPECT_EQ(WString(x.GetAttrValue(u"v")), u"2.500000");
    EXPECT_EQ(x.GetAttrValue(u"none"), nullptr);

    // Indexes start at 0 in the order of adding: Count is 0, Big is 1 and Ratio is 2.
    ASSERT_NE(x.EnterElement(1), nullptr);
    EXPECT_EQ(WString(x.GetElementName()), u"Big");
    EXPECT_EQ(x.GetElementDataInt64(), int64_t(1) << 40);
    EXPECT_TRUE(x.LeaveElement());
    // A failed enter returns null and leaves the cursor where it was, so it must not be paired
    // with LeaveElement.
    EXPECT_EQ(x.EnterElement(9), nullptr);
    EXPECT_EQ(x.EnterElement(u"None"), nullptr);
    EXPECT_EQ(x.GetCurElem(), tasks);
    ASSERT_NE(x.EnterElement(u"Ratio"), nullptr);
    EXPECT_DOUBLE_EQ(x.GetElementDataDouble(), 0.123457);
    EXPECT_TRUE(x.LeaveElement());
    // The first leave went from Ratio to Tasks and this one goes on to the root.
    EXPECT_TRUE(x.LeaveElement());
    EXPECT_FALSE(x.LeaveElement());  // the root has no parent

    x.EnterElement(u"Tasks");
    EXPECT_TRUE(x.DelElement(u"Big"));
    EXPECT_FALSE(x.DelElement(u"Big"));
    EXPECT_EQ(x.GeElementCount(), 2);
    EXPECT_TRUE(x.DelAttr(u"v"));
    EXPECT_FALSE(x.DelAttr(u"v"));
    // The sum is "v" and "2.500000" plus "n" and "-12", 13 characters, and it still counts the
    // attribute v that was just deleted.
    EXPECT_EQ(tasks->m_dwAttrLen, 1u + 8u + 1u + 3u);  // never decreased
    // A null name deletes all children of the current element, here the remaining Count and Ratio.
    EXPECT_TRUE(x.DelElement(nullptr));
    EXPECT_EQ(x.GeElementCount(), 0);
    x.Clear();
    EXPECT_EQ(x.GetCurElem(), x.GetRoot());
    EXPECT_EQ(x.GeElementCount(), 0);
}

// Names, texts and values holding the characters the subset cannot carry come back unchanged.
TEST_F(XmlTest, SpecialCharactersRoundTrip) {
    const std::u16string alphabet = u"ab <>\"&#;=/\t\r\n\\'\u00E9\u4E2D";
    // The fixed seed gives the same documents on every run, so a failing round can be repeated.
    std::mt19937 rng(20261218);
    auto randomText = [&](size_t maxLen) {
        std::u16string s;
        size_t n = rng() % (maxLen + 1);
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 50; ++round) {
        CZovXml out;
        std::function<void(int)> build = [&](int depth) {
            // Only depths 0 to 2 add children, up to three each, so a tree is at most three levels
            // deep and always finite.
            int kids = depth < 3 ? int(rng() % 4) : 0;
            for (int k = 0; k < kids; ++k) {
                // The leading "n" keeps a name from being empty when the random part has length 0;
                // the "a" does the same for attributes.
                WString name = u"n" + randomText(6);
                out.AddElement(name.c_str(), randomText(12).c_str(), TRUE);
                int attrs = int(rng() % 3);
                for (int a = 0; a < attrs; ++a)
                    out.AddAttr((u"a" + randomText(4)).c_str(), randomText(10).c_str());
                // An element with children carries text only as the writer lays it out.
                build(depth + 1);
                out.LeaveElement();
            }
        };
        build(0);
        ASSERT_EQ(out.Save(wpath_.c_str()), 0);
        CZovXml in;
        ASSERT_EQ(in.Load(wpath_.c_str()), 0);
        // ASSERT returns only from the current call of this lambda, so a mismatch is recorded
        // while the callers go on comparing siblings. The size checks come first because the loops
        // index both sides with the same counter.
        std::function<void(CXMLElement*, CXMLElement*)> same = [&](CXMLElement* a, CXMLElement* b) {
            ASSERT_EQ(a->m_strName, b->m_strName);
            ASSERT_EQ(a->m_strText, b->m_strText) << ToUtf8(a->m_strName);
            ASSERT_EQ(a->m_attrs.size(), b->m_attrs.size());
            for (size_t i = 0; i < a->m_attrs.size(); ++i) {
                ASSERT_EQ(a->m_attrs[i]->name, b->m_attrs[i]->name);
                ASSERT_EQ(a->m_attrs[i]->value, b->m_attrs[i]->value);
            }
            ASSERT_EQ(a->m_children.size(), b->m_children.size());
            for (size_t i = 0; i < a->m_children.size(); ++i)
                same(a->m_children[i].get(), b->m_children[i].get());
        };
        same(out.GetRoot(), in.GetRoot());
    }
}

TEST_F(XmlTest, PlainTextIsWrittenAsBeforeAndOtherToolsAcceptIt) {
    CZovXml x;
    x.AddElement(u"Task", u"", TRUE);
    x.AddAttr(u"name", u"Tom & Jerry say \"hi\" <now>");
    x.AddElement(u"Path", u"/home/a b/c.txt");
    x.AddElement(u"Note", u"line1\nline2");
    ASSERT_EQ(x.Save(wpath_.c_str()), 0);
    const std::string raw = ReadRaw();
    // Quotes and '<' are written as numeric references, but a bare '&' and '>' stay as they are.
    EXPECT_NE(raw.find(Utf16Bytes(u"name=\"Tom & Jerry say &#34;hi&#34; &#60;now>\"")), std::string::npos);
    // The line break has to be written as a reference, since the reader drops raw line breaks from
    // text.
    EXPECT_NE(raw.find(Utf16Bytes(u"\t<Note>line1&#10;line2</Note>\r\n")), std::string::npos);

    // A file without a bare '&' is well-formed XML for an outside parser.
    CZovXml y;
    y.AddElement(u"Task", u"", TRUE);
    y.AddAttr(u"name", u"say \"hi\" <now>");
    y.AddElement(u"Note", u"a<b\tc\r\nd");
    ASSERT_EQ(y.Save(wpath_.c_str()), 0);
    // After conversion the bytes are UTF-8, so the declaration is rewritten as well; otherwise it
    // would name an encoding the parser does not find.
    std::string cmd = "iconv -f UTF-16 -t UTF-8 '" + path_ +
                      "' | sed 's/encoding=\"utf-16\"/encoding=\"utf-8\"/' | " + "xmllint --noout - 2>&1";
    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint missing";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(XmlTest, NestingIsBounded) {
    auto nested = [](int depth) {
        std::u16string s;
        for (int i = 0; i < depth; ++i) s += u"<a>";
        return s;
    };
    CZovXml x;
    // The tags are never closed, which the reader accepts, so depth alone decides between 0 and 2.
    EXPECT_EQ(LoadText(x, nested(CZovXml::kMaxDepth)), 0);
    EXPECT_EQ(LoadText(x, nested(CZovXml::kMaxDepth + 1)), 2);
    EXPECT_EQ(LoadText(x, nested(200000)), 2);
    // A deep tree built by hand is refused by Save and freed without recursion.
    CZovXml deep;
    // Every call enters the element it adds, which makes one chain of 200000 nested elements.
    for (int i = 0; i < 200000; ++i) deep.AddElement(u"a", u"", TRUE);
    EXPECT_EQ(deep.Save(wpath_.c_str()), 3);
    // No earlier save in this test made the file, so its absence shows that the refused save
    // created nothing.
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(XmlTest, FailedSaveKeepsTheOldFile) {
    CZovXml x;
    x.AddElement(u"Old", u"1");
    ASSERT_EQ(x.Save(wpath_.c_str()), 0);
    // The mode is changed by hand so that the check below shows whether a save carries it over to
    // the file it puts in place.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    x.AddElement(u"New", u"2");
    ASSERT_EQ(x.Save(wpath_.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the mode of the file it replaces

    // The target is a folder: nothing can replace it, and nothing is left behind.
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(x.Save(FromUtf8(sub).c_str()), 3);
    EXPECT_EQ(x.Save(FromUtf8(dir_ + "/missing/doc.xml").c_str()), 3);
    // The two entries are doc.xml and sub, so neither failed save left a temporary file here.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 2").c_str()), 0);
}

}  // namespace
