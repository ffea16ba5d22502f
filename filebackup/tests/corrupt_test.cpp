// Damaged and hostile archives: validation verdicts, restores that keep the original, crafted
// directories that must not write outside the destination or loop.
#include "fixture.h"

#include "../src/archive.h"

#include "platform/win32/error.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

using namespace zovtest;
using namespace zovfile;

namespace {

// WriteArea goes by the folder flag: data is written when it is false, and children are followed
// when it is true.
struct Node {
    WString name;
    std::string data;            // file content
    std::vector<Node> children;  // folder when non-empty or folder set
    bool folder = false;
};

Node F(const WString& name, const std::string& data) {
    return Node{name, data, {}, false};
}
Node Dir(const WString& name, std::vector<Node> children) {
    return Node{name, "", std::move(children), true};
}

// Writes an archive with our own writer classes but a directory taken from the test, so that names
// and links can be whatever a hostile archive holds. patch may alter the encoded root area.
class Crafted : public World {
protected:
    // Writes one folder's area and then, by recursion, the areas of its subfolders. An area is a
    // run of fixed-size entries followed by their names. The parent is appended before its
    // children, so its folder entries are saved a second time once the place of each child area is
    // known. File content goes to the volume during the first pass.
    uint64_t WriteArea(CVolFile& v, CDirFile& dir, const std::vector<Node>& nodes, Area& area,
                       const std::function<void(std::vector<DirEntry>&)>& patch = {}) {
        uint64_t count = nodes.size(), size = count * kEntrySize;
        // Each name takes two bytes per character plus a two-byte terminator. For "a.txt" and
        // "sub" that is 12 + 8 = 20 bytes after the two entries, with "sub" starting 12 bytes
        // after "a.txt".
        for (const Node& n : nodes) size += n.name.size() * 2 + 2;
        std::vector<DirEntry> entries(count);
        std::vector<uint8_t> raw(size);
        uint64_t nameOff = count * kEntrySize;
        for (size_t i = 0; i < count; ++i) {
            const Node& n = nodes[i];
            DirEntry& e = entries[i];
            e = DirEntry{};
            e.ref = -1;
            e.lastWrite = e.creation = 1;
            e.attributes = n.folder ? ATTR_DIRECTORY : ATTR_ARCHIVE;
            e.nameOffset = uint32_t(nameOff);
            // The length is in bytes and leaves out the terminator, which is already there because
            // raw starts zeroed.
            e.nameLength = uint16_t(n.name.size() * 2);
            for (size_t k = 0; k < n.name.size(); ++k) Put16(raw.data() + nameOff + 2 * k, n.name[k]);
            nameOff += n.name.size() * 2 + 2;
            if (!n.folder && !n.data.empty()) {
                // The offset must be taken before the Write below, while the volume's length still
                // marks where this content begins.
                e.offset = v.length;
                e.size = n.data.size();
                e.crc =
                    uint32_t(crc32(0, reinterpret_cast<const Bytef*>(n.data.data()), uInt(n.data.size())));
                EXPECT_TRUE(v.Write(n.data.data(), n.data.size()));
            }
        }
        if (patch)
            patch(entries);
        for (size_t i = 0; i < count; ++i) EncodeEntry(entries[i], raw.data() + i * kEntrySize);
        uint64_t off;
        EXPECT_TRUE(dir.Append(raw.data(), raw.size(), off));
        area = Area{off, size, count};
        for (size_t i = 0; i < count; ++i) {
            if (!nodes[i].folder || nodes[i].children.empty())
                continue;
            Area child;
            WriteArea(v, dir, nodes[i].children, child);
            // In a folder entry, offset and size locate the child area and stored holds its number
            // of entries. They are filled in while offset and stored are both still zero, so
            // values set earlier by a patch survive.
            if (entries[i].offset == 0 && entries[i].stored == 0) {
                entries[i].offset = child.offset;
                entries[i].size = child.size;
                entries[i].stored = child.count;
            }
            EXPECT_TRUE(dir.SaveEntry(area, uint32_t(i), entries[i]));
        }
        return size;
    }

    // Puts the nodes under a single "C:" folder and writes them as B0.zir. The patch runs after
    // the whole tree is laid out but before the directory goes into the archive, so it sees final
    // offsets and nothing recomputes what it changes. In the patch, e[0] is the first node of top.
    void Make(const std::vector<Node>& top, const std::function<void(std::vector<DirEntry>&)>& patch = {}) {
        CBakFile v;
        v.vh.time = 1234567;
        v.vh.kind = 1;
        v.vh.compression = 0;
        v.bh.volumeSize = 1 << 20;
        v.BeginWrite(archive + "/", u"B", 0);
        CDirFile dir;
        ASSERT_TRUE(dir.Create());
        std::vector<Node> roots{Node{u"C:", "", top, true}};
        Area root;
        WriteArea(v, dir, roots, root);
        if (patch) {
            // Patch the first folder area below the root.
            DirEntry c;
            // The root area has one entry, "C:", and its offset, size and stored lead to the area
            // that holds the top nodes.
            ASSERT_TRUE(dir.LoadEntry(root, 0, c));
            Area child{c.offset, c.size, c.stored};
            std::vector<DirEntry> entries(child.count);
            for (uint32_t i = 0; i < child.count; ++i) ASSERT_TRUE(dir.LoadEntry(child, i, entries[i]));
            patch(entries);
            for (uint32_t i = 0; i < child.count; ++i) ASSERT_TRUE(dir.SaveEntry(child, i, entries[i]));
        }
        ASSERT_TRUE(v.AddDirArea(dir, root.size, root.count));
        ASSERT_TRUE(v.AddBackupHdr());
    }

    // The destination sits one level below root/out, so a name that climbs out of it by one step
    // lands where a listing of root/out shows it. The outcome of the restore comes back through
    // result.
    std::string RestoreTo(Sink& s, BOOL& result) {
        std::string dest = root + "/out/dest";
        MakeDirs(dest);
        std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "all.xml");
        result = Restore(u"B0.zir", rs, dest, 0, &s);
        return dest;
    }
};

TEST_F(Crafted, EscapingNamesAreRefused) {
    Make({F(u"..", "up"), F(u"a\\..\\..\\escape.txt", "x"), F(u"sl/ash", "x"), F(u"D:", "x"),
          Dir(u"..", {F(u"escape.txt", "x")}), F(u"fine.txt", "fine")});
    Sink s;
    BOOL r;
    std::string dest = RestoreTo(s, r);
    // The restore as a whole must report failure, yet the refused names must not stop fine.txt,
    // which comes after them.
    EXPECT_FALSE(r);
    EXPECT_EQ(ReadFile(dest + "/[Drive C]/fine.txt"), "fine");
    // Nothing but the destination's own tree was written.
    std::string listing;
    Exec({"find", root + "/out"}, &listing);
    // Each folder in the expected tree has a single child, so the order in which find prints the
    // lines is fixed.
    EXPECT_EQ(listing, root + "/out\n" + root + "/out/dest\n" + root + "/out/dest/[Drive C]\n" + root +
                           "/out/dest/[Drive C]/fine.txt\n");
    EXPECT_FALSE(s.Lines(ZOV_REPORT_ERROR).empty());
    // The independent reader refuses the same names.
    std::string out;
    EXPECT_NE(
        Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B0.zir"}, &out), 0);
}

TEST_F(Crafted, CyclicAreaIsRefused) {
    // With this patch "loop" leads to the root area, which holds "C:", which holds "loop" again. A
    // walk that follows it unchecked would never end.
    Make({Dir(u"loop", {F(u"f.txt", "data")})}, [](std::vector<DirEntry>& e) {
        e[0].offset = 0;  // points back at the root area
        e[0].size = 1000;
        e[0].stored = 1;
    });
    Sink s;
    BOOL r;
    RestoreTo(s, r);
    EXPECT_FALSE(r);
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    ASSERT_NE(f, nullptr);
    tagZOVFINDDATA d;
    EXPECT_FALSE(ZovFindFirst(f, u"C:\\loop\\", &d));
    ZovFindClose(f);
    EXPECT_FALSE(Validate(u"B0.zir"));
}

// In each case e[0] is the file a.txt and e[1] the folder sub. One field is spoiled at a time, so
// a failure points at the check for that field.
TEST_F(Crafted, OutOfBoundsEntriesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(std::vector<DirEntry>&)> patch;
    } cases[] = {
        {"name beyond area", [](std::vector<DirEntry>& e) { e[0].nameOffset = 1u << 30; }},
        {"odd name length", [](std::vector<DirEntry>& e) { e[0].nameLength = 3; }},
        {"area beyond directory", [](std::vector<DirEntry>& e) { e[1].offset = 1u << 30; }},
        {"count larger than area", [](std::vector<DirEntry>& e) { e[1].stored = 1000; }},
        {"stored as is, longer than the archive", [](std::vector<DirEntry>& e) { e[0].size = 1ull << 40; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes B0.zir anew, so the archive and the restored files of the case before
        // must go first.
        Exec({"sh", "-c", "rm -rf " + archive + "/* " + root + "/out"});
        Make({F(u"a.txt", "alpha"), Dir(u"sub", {F(u"b.txt", "beta")})}, c.patch);
        Sink s;
        BOOL r;
        RestoreTo(s, r);
        EXPECT_FALSE(r);
        EXPECT_FALSE(Validate(u"B0.zir"));
        HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
        tagZOVFINDDATA d;
        // Opening may be refused or not. If it succeeds, the lookups have to return without
        // crashing, whatever they answer.
        if (f) {
            ZovFindFirst(f, u"C:\\", &d);
            ZovFindFirst(f, u"C:\\sub\\", &d);
            ZovFindClose(f);
        }
    }
}

// Starts each test with a file of at least 200000 bytes and a tiny one in the same folder, so that
// damage to one can be told from damage to the other.
class Damaged : public World {
protected:
    void SetUp() override {
        World::SetUp();
        MakeDirs(drive + "/d");
        // Each line carries the length of the text before it, "some text 0" and then "some text
        // 12", so no two lines are alike.
        std::string text;
        while (text.size() < 200000) text += "some text " + std::to_string(text.size()) + "\n";
        WriteFile(drive + "/d/big.txt", text);
        WriteFile(drive + "/d/small.txt", "small file\n");
        original = text;
        sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\d\\")}, {}});
    }
    std::string original, sel;
};

TEST_F(Damaged, ValidationVerdicts) {
    // Volumes of 4096 bytes spread big.txt over many files, which puts part of it in B3.zir.
    ASSERT_TRUE(Backup(1, sel, nullptr, 4096, 0));
    std::vector<WString> vols;
    ASSERT_TRUE(ZovGetOverWriteFiles(W(archive + "/").c_str(), u"B", vols));
    // Volumes are numbered from 0, so with 50 of them the last is B49.zir, the one handed to
    // Validate.
    std::string last = "B" + std::to_string(vols.size() - 1) + ".zir";
    Sink good;
    EXPECT_TRUE(Validate(W(last), &good));
    EXPECT_TRUE(good.Lines(ZOV_REPORT_ERROR).empty());
    EXPECT_TRUE(good.Lines(ZOV_REPORT_WARNING).empty());
    EXPECT_TRUE(good.Has(ZOV_REPORT_INFO, "There are 2 files needed to Validate..."));

    std::string vol3 = archive + "/B3.zir";
    std::string saved = ReadFile(vol3);
    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"flipped byte",
         [&] {
             std::string b = saved;
             // This changes one bit and leaves the volume's length as it was, so the damage shows
             // in the content alone.
             b[1000] ^= 0x40;
             WriteFile(vol3, b);
         }},
        {"truncated volume", [&] { ASSERT_EQ(::truncate(vol3.c_str(), 2000), 0); }},
        {"missing volume", [&] { ::unlink(vol3.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        Sink s;
        EXPECT_FALSE(Validate(W(last), &s));
        EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Failed to Validate file 'C:\\d\\big.txt'"));
        // The damaged volume holds no part of small.txt, so the verdict must name big.txt alone.
        EXPECT_FALSE(s.Has(ZOV_REPORT_ERROR, "small.txt"));
        // Putting the volume back keeps the cases independent, and it also recreates the file
        // after the case that removes it.
        WriteFile(vol3, saved);
    }
}

TEST_F(Damaged, FailedRestoreKeepsTheOriginal) {
    ASSERT_TRUE(Backup(1, sel, nullptr, 4096, 0));
    std::vector<WString> vols;
    ASSERT_TRUE(ZovGetOverWriteFiles(W(archive + "/").c_str(), u"B", vols));
    std::string last = "B" + std::to_string(vols.size() - 1) + ".zir";
    // The file on disk now differs from the one in the archive, so the check below can tell an
    // untouched file from a restored or half-written one.
    WriteFile(drive + "/d/big.txt", "my newer work");
    ::unlink((archive + "/B3.zir").c_str());
    Sink s;
    s.answer = 8;  // the retry question is answered with Skip
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml");
    // The empty destination sends the files back to where they came from, over the newer big.txt.
    EXPECT_FALSE(Restore(W(last), rs, "", 0, &s));
    EXPECT_EQ(s.finished, 0);
    EXPECT_TRUE(s.Has(ZOV_MB_RETRY, "Failed to open volume 'B3.zir'"));
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Failed to Restore file 'C:\\d\\big.txt'"));
    EXPECT_EQ(ReadFile(drive + "/d/big.txt"), "my newer work");
    EXPECT_EQ(ReadFile(drive + "/d/small.txt"), "small file\n");
    std::string listing;
    // The -a option makes ls show names that begin with a dot, so a leftover temporary file can't
    // hide from the search.
    Exec({"ls", "-a", drive + "/d"}, &listing);
    EXPECT_EQ(listing.find("zovtmp"), std::string::npos) << listing;
}

TEST_F(Damaged, MissingEarlierArchiveFailsThatFileOnly) {
    ASSERT_TRUE(Backup(1, sel));
    // Only small.txt changes between the two backups, so B1 holds its new content while big.txt
    // still depends on B0.
    WriteFile(drive + "/d/small.txt", "changed small file\n");
    ASSERT_TRUE(Backup(2, sel));
    ::unlink((archive + "/B0.zir").c_str());
    Sink s;
    std::string dest = root + "/dest";
    MakeDirs(dest);
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml");
    EXPECT_FALSE(Restore(u"B1.zir", rs, dest, 0, &s));
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Failed to Restore file 'C:\\d\\big.txt'"));
    EXPECT_EQ(ReadFile(dest + "/[Drive C]/d/small.txt"), "changed small file\n");
}

}  // namespace
