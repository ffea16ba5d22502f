// End to end on a real tree: full, incremental and differential backups, restores under each overwrite
// mode, the independent reader, split volumes, info and find.
#include "fixture.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace zovtest;

namespace {

// The standard fixes mt19937's output, so a seed gives the same bytes on each run. Such data
// hardly compresses, which keeps its size in the archive predictable.
std::string Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// Lines carry their own offset, so a shorter text is a prefix of a longer one: going from
// Text(5000) to Text(7000) appends 2000 bytes. The last line is cut to hit the exact length.
std::string Text(size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size()) + " of a compressible text file\n";
    s.resize(n);
    return s;
}

// A name from the archive in its Linux form.
std::string Local(const WString& name) {
    WString n = name;
    // Archives hold '\' and ':' as these two code points because the plain characters would break
    // an archive path; undoing that lets names be compared with those on disk.
    for (char16_t& c : n) {
        if (c == 0xF05C)
            c = u'\\';
        if (c == 0xF03A)
            c = u':';
    }
    return U8(n);
}

class FileBackup : public World {
protected:
    void SetUp() override {
        World::SetUp();
        // The fixture's drive folder appears as C:, so this folder is C:\data in archives and
        // selections.
        src = drive + "/data";
        MakeDirs(src + "/a/b/c");
        MakeDirs(src + "/empty dir");
        WriteFile(src + "/a/b/c/deep.txt", Text(5000));
        WriteFile(src + "/name with spaces.txt", "spaces\n");
        WriteFile(src + "/\u00fcn\u00efc\u00f8de-\u540d\u524d.txt", "unicode\n");
        WriteFile(src + "/bad<>\"|?*\\:.txt", "forbidden on windows\n");
        WriteFile(src + "/empty.bin", "");
        WriteFile(src + "/random.bin", Random(300000, 1));
        WriteFile(src + "/big.txt", Text(1 << 20));
        // This file and the next lie on either side of the size from which files are compressed.
        WriteFile(src + "/s256.txt", Text(256));
        WriteFile(src + "/s257.txt", Text(257));
        WriteFile(src + "/photo.jpg", Text(10000));
        // Differs from the next name in case alone, so a purely case-insensitive name table would
        // lose one of the two.
        WriteFile(src + "/Makefile", "upper\n");
        WriteFile(src + "/makefile", "lower\n");
        WriteFile(src + "/.hidden", "hidden\n");
        ::symlink("/etc/passwd", (src + "/link-out").c_str());
        ::mkfifo((src + "/fifo").c_str(), 0644);
        // Naming the folder without listing children or files selects all of its contents.
        sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}});
    }

    // Restores everything of archive volume into a fresh folder and returns the restored data folder.
    std::string RestoreAll(const WString& volume, const std::string& tag, Sink* sink = nullptr) {
        std::string dest = root + "/" + tag;
        MakeDirs(dest);
        std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, tag + ".xml");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // need a void function.
        EXPECT_TRUE(Restore(volume, rs, dest, 0, sink)) << tag;
        // With a destination given, MapTarget puts drive C: under a folder named "[Drive C]".
        return dest + "/[Drive C]/data";
    }

    // Extracts with a separate Python implementation, so a format error made alike by the engine's
    // writer and reader still shows. This tool names the root folder "C:", not "[Drive C]".
    std::string ReaderExtract(const std::string& volume, const std::string& tag) {
        std::string out = root + "/" + tag;
        std::string tool = SourceDir() + "/tests/tools/zfa_reader.py";
        std::string text;
        EXPECT_EQ(Exec({"python3", tool, "extract", archive + "/" + volume, out}, &text), 0) << text;
        return out + "/C:/data";
    }

    std::string src, sel;
};

TEST_F(FileBackup, FullIncrementalDifferentialRoundTrip) {
    Sink s0;
    // Kinds are 1 full, 2 incremental, 3 differential. The 1 GiB limit keeps the small tree in a
    // single volume, so the three backups become B0, B1 and B2.
    ASSERT_TRUE(Backup(1, sel, &s0, 1ull << 30, 1, u"B", u"first backup")) << s0.lines.size();
    EXPECT_EQ(s0.finished, 1);
    std::string full = root + "/snap-full";
    // The snapshot must be taken before the tree changes again. Its link and FIFO are then
    // removed, since the backup skips both and the comparison would otherwise report them.
    ASSERT_EQ(Exec({"cp", "-a", src, full}), 0);
    ::unlink((full + "/link-out").c_str());
    ::unlink((full + "/fifo").c_str());

    // Change the tree: one file grows, one new, one removed; the mtime moves.
    WriteFile(src + "/a/b/c/deep.txt", Text(7000));
    WriteFile(src + "/new.txt", "new file\n");
    ::unlink((src + "/photo.jpg").c_str());
    Sink s1;
    ASSERT_TRUE(Backup(2, sel, &s1));
    std::string incr = root + "/snap-incr";
    ASSERT_EQ(Exec({"cp", "-a", src, incr}), 0);
    ::unlink((incr + "/link-out").c_str());
    ::unlink((incr + "/fifo").c_str());

    WriteFile(src + "/name with spaces.txt", "changed again\n");
    ASSERT_TRUE(Backup(3, sel));
    std::string diff = root + "/snap-diff";
    ASSERT_EQ(Exec({"cp", "-a", src, diff}), 0);
    ::unlink((diff + "/link-out").c_str());
    ::unlink((diff + "/fifo").c_str());

    // Every restore equals the tree at its backup's time; the independent reader agrees.
    EXPECT_EQ(DiffTrees(full, RestoreAll(u"B0.zir", "r0")), "");
    // B1 holds just what changed, so this restore must also fetch data from B0; it fails if the
    // reference to the earlier archive is broken.
    EXPECT_EQ(DiffTrees(incr, RestoreAll(u"B1.zir", "r1")), "");
    EXPECT_EQ(DiffTrees(diff, RestoreAll(u"B2.zir", "r2")), "");
    EXPECT_EQ(DiffTrees(full, ReaderExtract("B0.zir", "p0")), "");
    EXPECT_EQ(DiffTrees(incr, ReaderExtract("B1.zir", "p1")), "");
    EXPECT_EQ(DiffTrees(diff, ReaderExtract("B2.zir", "p2")), "");

    // Unchanged files of the incremental archive point at the full one; changed ones are stored.
    std::string listing;
    ASSERT_EQ(
        Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B1.zir"}, &listing),
        0);
    // The number before the path tells where the data lies: 0 is volume B0, and -1 is this archive
    // itself. So random.bin is a reference, while the grown deep.txt and the new file carry their
    // own data.
    EXPECT_NE(listing.find(" 0 C:\\data\\random.bin\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" -1 C:\\data\\a\\b\\c\\deep.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" -1 C:\\data\\new.txt\n"), std::string::npos) << listing;
    // The deleted file must have no entry at all, or restoring B1 would bring it back from B0.
    EXPECT_EQ(listing.find("photo.jpg"), std::string::npos) << listing;
    ASSERT_EQ(
        Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/B2.zir"}, &listing),
        0);
    // The differential archive also refers to volume 0, the full one, and not to the incremental
    // B1 made in between.
    EXPECT_NE(listing.find(" 0 C:\\data\\random.bin\n"), std::string::npos) << listing;

    std::vector<BAKFILE_INFO*> list;
    ASSERT_TRUE(ZovGetAllBakInfo(W(archive).c_str(), u"B", list));
    // ASSERT, because the lines below index the list. Its entries are in volume order and belong
    // to the caller until ZovFreeAllBakInfo.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->kind, 1);
    EXPECT_EQ(list[0]->comment, u"first backup");
    EXPECT_EQ(list[1]->kind, 2);
    EXPECT_EQ(list[2]->kind, 3);
    ZovFreeAllBakInfo(list);

    // Validation passes every archive of the chain.
    for (const char16_t* v : {u"B0.zir", u"B1.zir", u"B2.zir"}) {
        Sink sv;
        EXPECT_TRUE(Validate(v, &sv)) << U8(v);
        EXPECT_TRUE(sv.Lines(ZOV_REPORT_ERROR).empty());
    }
}

TEST_F(FileBackup, SkipsLinksAndFifosAndKeepsCaseTwins) {
    ASSERT_TRUE(Backup(1, sel));
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    ASSERT_NE(f, nullptr);
    tagZOVFINDDATA d;
    std::vector<std::string> names;
    // The trailing separator asks for the folder's contents; without it the search would find the
    // entry of the folder itself.
    for (BOOL ok = ZovFindFirst(f, u"C:\\data\\", &d); ok; ok = ZovFindNext(f, &d))
        names.push_back(U8(d.name));
    ZovFindClose(f);
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("Makefile"));
    EXPECT_TRUE(has("makefile"));
    EXPECT_TRUE(has("empty dir"));
    // The link is neither followed nor stored, and the FIFO is not opened, which could block the
    // backup waiting for a writer.
    EXPECT_FALSE(has("link-out"));
    EXPECT_FALSE(has("fifo"));
    EXPECT_TRUE(has(".hidden"));
}

TEST_F(FileBackup, CompressionThresholdAndListedTypes) {
    ASSERT_TRUE(Backup(1, sel));
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    ASSERT_NE(f, nullptr);
    tagZOVFINDDATA d;
    struct Case {
        const char16_t* path;
        bool compressed;
    } cases[] = {{u"C:\\data\\s256.txt", false},
                 {u"C:\\data\\s257.txt", true},
                 {u"C:\\data\\photo.jpg", false},
                 {u"C:\\data\\big.txt", true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(ZovFindFirst(f, c.path, &d)) << U8(c.path);
        EXPECT_EQ(d.stored != 0, c.compressed) << U8(c.path);
    }
    ZovFindClose(f);
}

TEST_F(FileBackup, OverwriteModes) {
    ASSERT_TRUE(Backup(1, sel));
    std::string file = src + "/name with spaces.txt";
    struct Case {
        BYTE mode;
        const char* existingTime;  // touch -d; null = no existing file
        bool restored;
    } cases[] = {
        {0, "2099-01-01", true},   // always
        {1, "2000-01-01", true},   // existing older
        {1, "2099-01-01", false},  // existing newer
        {1, nullptr, true},        // missing
        {2, "2000-01-01", false},  // never
        {2, nullptr, true},
    };
    // Spells out the way down to a single file, so the rest of the tree stays out of the restore.
    std::string rs = Selection(
        ZovSelNode{u"ZovFile", {}, {D(u"C:", {D(u"data", {}, {u"name with spaces.txt"})})}, {}}, "one.xml");
    for (const Case& c : cases) {
        if (c.existingTime) {
            WriteFile(file, "local edit\n");
            ASSERT_EQ(Exec({"touch", "-d", c.existingTime, file}), 0);
        } else {
            ::unlink(file.c_str());
        }
        Sink s;
        // With no destination the file goes back to its original place. Keeping an existing file
        // is a success too, so the result is true in all rows.
        EXPECT_TRUE(Restore(u"B0.zir", rs, "", c.mode, &s));
        // The content tells which file won: "spaces" comes from the archive, "local edit" was
        // there before. A missing file has to come back as "spaces" as well.
        EXPECT_EQ(ReadFile(file) == "spaces\n", c.restored)
            << int(c.mode) << " " << (c.existingTime ? c.existingTime : "-");
    }
    // Mode 1 with the same time keeps the existing file.
    WriteFile(file, "same time\n");
    // The time is set after writing, because the write itself would move it to now.
    ASSERT_EQ(Exec({"touch", "-d", "2099-01-01", file}), 0);
    // B0 exists already, so this second full backup becomes B1, with the 2099 time recorded in it.
    ASSERT_TRUE(Backup(1, sel));
    WriteFile(file, "edited, same mtime\n");
    ASSERT_EQ(Exec({"touch", "-d", "2099-01-01", file}), 0);
    EXPECT_TRUE(Restore(u"B1.zir", rs, "", 1));
    // Equal times do not count as older, so the edit survives although its content differs from
    // the archive.
    EXPECT_EQ(ReadFile(file), "edited, same mtime\n");
}

TEST_F(FileBackup, RestoreOverOriginalEqualsSource) {
    ASSERT_TRUE(Backup(1, sel));
    std::string saved = root + "/saved";
    // Copied before the damage below: one file gets other content and one is deleted, and the
    // restore has to mend both.
    ASSERT_EQ(Exec({"cp", "-a", src, saved}), 0);
    ::unlink((saved + "/link-out").c_str());
    ::unlink((saved + "/fifo").c_str());
    WriteFile(src + "/big.txt", "scribbled");
    ::unlink((src + "/a/b/c/deep.txt").c_str());
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}}, "r.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, "", 0));
    ::unlink((src + "/link-out").c_str());
    ::unlink((src + "/fifo").c_str());
    // The restore left the link and FIFO in the source folder alone, so they are removed there too
    // before comparing.
    EXPECT_EQ(DiffTrees(saved, src), "");
}

TEST_F(FileBackup, SplitVolumesReadBackWhole) {
    Sink s;
    ASSERT_TRUE(Backup(1, sel, &s, 1024, 1));
    std::vector<WString> names;
    ASSERT_TRUE(ZovGetOverWriteFiles(W(archive + "/").c_str(), u"B", names));
    // Sure to hold: the 300000 random bytes do not shrink and alone fill more than 292 volumes of
    // 1024 bytes.
    ASSERT_GT(names.size(), 100u);
    // Every volume but the last is exactly the limit.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        struct stat st;
        ASSERT_EQ(::stat((archive + "/B" + std::to_string(i) + ".zir").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1024) << i;
    }
    // Numbering starts at 0, so 300 volumes would end with B299.zir. The restore is given this
    // last volume and has to find the others from it.
    std::string last = "B" + std::to_string(names.size() - 1) + ".zir";
    std::string full = root + "/snap";
    ASSERT_EQ(Exec({"cp", "-a", src, full}), 0);
    ::unlink((full + "/link-out").c_str());
    ::unlink((full + "/fifo").c_str());
    EXPECT_EQ(DiffTrees(full, RestoreAll(W(last), "r")), "");
    EXPECT_EQ(DiffTrees(full, ReaderExtract(last, "p")), "");

    BAKFILE_INFO info;
    ASSERT_TRUE(ZovGetFileBakInfo(W(archive + "/B1.zir").c_str(), info));
    EXPECT_EQ(info.volume, 1);
    EXPECT_EQ(info.first, -1);
    // Even volume 1 of the set reports the number of the last one, for example 299 in a set of
    // 300.
    EXPECT_EQ(info.last, int(names.size() - 1));
}

// Both compression settings, for blocks compressed in one call and for a file too large for that
// (streamed): the engine and the plain-zlib reader read back the same tree, and validation passes.
TEST_F(FileBackup, BothCompressionsReadBackThroughPlainZlib) {
    // About 9 MiB of text followed by random bytes, so a single stream has to cope with data that
    // shrinks well and data that does not.
    WriteFile(src + "/large.txt", Text(9 << 20) + Random(100000, 7));
    std::string full = root + "/snap";
    ASSERT_EQ(Exec({"cp", "-a", src, full}), 0);
    ::unlink((full + "/link-out").c_str());
    ::unlink((full + "/fifo").c_str());
    for (BYTE compression : {BYTE(1), BYTE(2)}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        // A base name per setting keeps the two archives apart as N0.zir and H0.zir; under a
        // shared base the second would get number 1.
        const WString base = compression == 1 ? u"N" : u"H";
        Sink s;
        ASSERT_TRUE(Backup(1, sel, &s, 1ull << 30, compression, base));
        const std::string last = U8(base) + "0.zir", tag = "c" + std::to_string(compression);
        EXPECT_NE(ReaderList(last).find("large.txt"), std::string::npos);
        EXPECT_EQ(DiffTrees(full, RestoreAll(W(last), "r" + tag)), "");
        EXPECT_EQ(DiffTrees(full, ReaderExtract(last, "p" + tag)), "");
        Sink v;
        EXPECT_TRUE(Validate(W(last), &v));
    }
}

TEST_F(FileBackup, IncrementalWithoutEarlierArchiveFailsAndLeavesNothing) {
    Sink s;
    // An incremental backup needs an earlier archive to refer to, and none exists yet.
    EXPECT_FALSE(Backup(2, sel, &s));
    EXPECT_TRUE(s.Has(ZOV_REPORT_WARNING, "Cannot find the related volume"));
    ASSERT_TRUE(Backup(2 - 1, sel));
    ASSERT_TRUE(Backup(2, sel));
    Sink s3;
    // Differential needs a full archive; one exists, so it works; removing it makes it fail.
    ::unlink((archive + "/B0.zir").c_str());
    // B1 is still there, but a differential backup refers to a full archive and does not settle
    // for an incremental one.
    EXPECT_FALSE(Backup(3, sel, &s3));
    EXPECT_TRUE(s3.Has(ZOV_REPORT_WARNING, "Cannot find the related volume"));
    std::vector<WString> names;
    ZovGetOverWriteFiles(W(archive + "/").c_str(), u"B", names);
    // A volume left behind by the failed attempt would be counted here as well.
    EXPECT_EQ(names.size(), 1u);  // only B1 remains
}

TEST_F(FileBackup, UnreadableFileIsReportedAndLeftOut) {
    // Makes opening this one file fail. Permission bits would not do, since root reads past them.
    zovfile_fail_open_for(src + "/random.bin");
    Sink s;
    // One unreadable file does not fail the job: it is reported, gets no entry, and the rest of
    // the archive is complete and validates.
    ASSERT_TRUE(Backup(1, sel, &s));
    zovfile_fail_open_for("");
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Failed to backup file 'C:\\data\\random.bin'"));
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Volume Shadow Service is not supported for drive C:"));
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    tagZOVFINDDATA d;
    EXPECT_FALSE(ZovFindFirst(f, u"C:\\data\\random.bin", &d));
    EXPECT_TRUE(ZovFindFirst(f, u"C:\\data\\big.txt", &d));
    ZovFindClose(f);
    EXPECT_TRUE(Validate(u"B0.zir"));
}

TEST_F(FileBackup, UnwritableDestinationFailsTheRestore) {
    ASSERT_TRUE(Backup(1, sel));
    std::string dest = root + "/dest";
    MakeDirs(dest);
    // A file where the folder must go cannot be replaced by one.
    WriteFile(dest + "/[Drive C]", "in the way");
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml");
    Sink s;
    // The restore needs a folder of this name for the root C:, and must fail rather than remove
    // the file in its place.
    EXPECT_FALSE(Restore(u"B0.zir", rs, dest, 0, &s));
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "Failed to Restore directory 'C:\\'"));
    // Finished receives the job's result, so a failed run shows 0 here where a successful one
    // shows 1.
    EXPECT_EQ(s.finished, 0);
}

TEST_F(FileBackup, SymlinkPlantedAtTargetIsReplacedNotFollowed) {
    ASSERT_TRUE(Backup(1, sel));
    std::string victim = root + "/victim";
    WriteFile(victim, "keep me");
    std::string file = src + "/name with spaces.txt";
    ::unlink(file.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    std::string rs = Selection(
        ZovSelNode{u"ZovFile", {}, {D(u"C:", {D(u"data", {}, {u"name with spaces.txt"})})}, {}}, "one.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, "", 0));
    // Writing through the link would have put the restored text into this file.
    EXPECT_EQ(ReadFile(victim), "keep me");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report the
    // victim, also a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(file), "spaces\n");
}

TEST(Selection, HostileNamesRoundTrip) {
    // These names carry the selection format's own syntax: quotes, the '|' separator, tags and
    // entities, besides blanks and line breaks that XML parsers tend to normalize.
    const char16_t* names[] = {
        u"q\" n=\"C:\\secret\\", u"p|<d n=\"C:\\secret\\\">", u"a&amp;b",     u"tab\there",
        u"line\nbreak",          u" lead and trail ",         u"\u540d\u524d"};
    ZovSelNode root;
    root.tag = u"ZovFile";
    ZovSelNode top = World::D(u"C:\\data\\");
    for (const char16_t* n : names) {
        // Each name is tried both as a file and as a folder, since the two are written in
        // different places, between '|' marks and in an attribute.
        top.files.push_back(n);
        top.children.push_back(World::D(n));
    }
    root.children.push_back(top);
    ZovSelNode back;
    ASSERT_TRUE(ZovParseSelection(ZovSaveSelection(root), back));
    ASSERT_EQ(back.children.size(), 1u);
    EXPECT_EQ(back.children[0].files, top.files);
    ASSERT_EQ(back.children[0].children.size(), top.children.size());
    for (size_t i = 0; i < top.children.size(); ++i)
        EXPECT_EQ(back.children[0].children[i].name, top.children[i].name);
    // Unescaped text from elsewhere still parses, and pieces keep their blanks.
    std::string plain = "<ZovFile><d n=\"C:\\x\\\">|a b|c|</d></ZovFile>";
    ASSERT_TRUE(ZovParseSelection(plain, back));
    // '|' separates file names and empty pieces are dropped, so "|a b|c|" gives two names and the
    // inner blank stays.
    EXPECT_EQ(back.children[0].files, (std::vector<WString>{u"a b", u"c"}));
    // A wrong root element fails, and so does the unclosed one in the next line.
    EXPECT_FALSE(ZovParseSelection("<Other/>", back));
    EXPECT_FALSE(ZovParseSelection("<ZovFile><d n=\"x\">", back));
}

TEST_F(FileBackup, SelectionNameCannotAddRoots) {
    // Written unescaped, the folder name would end its attribute and add a second one naming
    // C:\secret\, and the file name would open a new folder element.
    std::string folder = "q\" n=\"C:\\secret\\", file = "p|<d n=\"C:\\secret\\\">";
    MakeDirs(drive + "/secret");
    // The folder really exists, so a selection that let it in would leave an entry for the search
    // below to find.
    WriteFile(drive + "/secret/s.txt", "secret");
    MakeDirs(src + "/" + folder);
    WriteFile(src + "/" + folder + "/inner.txt", "inner");
    WriteFile(src + "/" + file, "evil");
    std::string s =
        Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\", {D(W(folder))}, {W(file)})}, {}}, "evil.xml");
    ASSERT_TRUE(Backup(1, s));
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    tagZOVFINDDATA d;
    EXPECT_FALSE(ZovFindFirst(f, u"C:\\secret", &d));
    std::vector<std::string> got;
    // Both names contain '\' and ':', so they must go through Local before they equal the names on
    // disk.
    for (BOOL ok = ZovFindFirst(f, u"C:\\data\\", &d); ok; ok = ZovFindNext(f, &d))
        got.push_back(Local(d.name));
    // The expected list is in byte order, 'p' before 'q'; sorting makes the check independent of
    // the order of the search.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{file, folder}));
    ZovFindClose(f);
}

TEST_F(FileBackup, FindInterface) {
    ASSERT_TRUE(Backup(1, sel));
    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    ASSERT_NE(f, nullptr);
    tagZOVFINDDATA d;
    // An empty path lists the roots; this archive has one, so the next call finds nothing.
    ASSERT_TRUE(ZovFindFirst(f, u"", &d));
    EXPECT_EQ(d.name, u"C:");
    EXPECT_FALSE(ZovFindNext(f, &d));
    ASSERT_TRUE(ZovFindFirst(f, u"C:", &d));
    // Without a separator the root itself is found, while "C:\" below gives the first entry inside
    // it.
    EXPECT_EQ(d.name, u"C:");
    // 0x10 is the Windows directory attribute.
    EXPECT_TRUE(d.attributes & 0x10);
    ASSERT_TRUE(ZovFindFirst(f, u"C:\\", &d));
    EXPECT_EQ(d.name, u"data");
    // A folder with nothing in it has no area.
    EXPECT_TRUE(ZovFindFirst(f, u"C:\\data\\empty dir", &d));
    // The line above finds the folder's own entry; with the separator the search asks for its
    // contents and fails with 3, path not found.
    EXPECT_FALSE(ZovFindFirst(f, u"c:\\DATA\\empty dir\\", &d));
    EXPECT_EQ(platform_last_error(), 3u);
    // Lookup ignores case along the whole path, though the archive keeps the names as they were on
    // disk.
    ASSERT_TRUE(ZovFindFirst(f, u"c:\\DATA\\A\\b\\C\\DEEP.TXT", &d));
    EXPECT_EQ(d.size, 5000u);
    EXPECT_FALSE(ZovFindFirst(f, u"relative\\x", &d));
    EXPECT_FALSE(ZovFindFirst(nullptr, u"", &d));
    ZovFindClose(f);
    EXPECT_TRUE(ZovFindClose(nullptr));
}

TEST_F(FileBackup, OverwriteListConfirmsEachVolumeByItsHeader) {
    ASSERT_TRUE(Backup(1, sel, nullptr, 1ull << 30, 1, u"Backup"));
    // Its first volume is named Backup20.zir, which also reads as volume 20 of "Backup", so the
    // name alone cannot decide.
    ASSERT_TRUE(Backup(1, sel, nullptr, 1ull << 30, 1, u"Backup2"));
    // Backup20.zir, volume 0 of "Backup2", is not a volume of "Backup".
    WriteFile(archive + "/Bx.zir", "x");
    // Starts with the base name, but a letter follows the digit, so it has no valid volume number.
    WriteFile(archive + "/Backup1a.zir", "x");
    std::vector<WString> names;
    ASSERT_TRUE(ZovGetOverWriteFiles(W(archive + "/").c_str(), u"Backup", names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], u"Backup0.zir");
    std::vector<BAKFILE_INFO*> list;
    ASSERT_TRUE(ZovGetAllBakInfo(W(archive).c_str(), u"Backup", list));
    EXPECT_EQ(list.size(), 1u);
    ZovFreeAllBakInfo(list);
}

TEST_F(FileBackup, ExistingNamesAreNeverReplaced) {
    // A file of the base name is stepped over, never replaced; volumes are private to their owner.
    WriteFile(archive + "/B0.zir", "someone else's");
    ASSERT_TRUE(Backup(1, sel));
    // Number 0 is taken by a foreign file, so the backup moves on to B1 and leaves that content as
    // it was.
    EXPECT_EQ(ReadFile(archive + "/B0.zir"), "someone else's");
    struct stat st;
    ASSERT_EQ(::stat((archive + "/B1.zir").c_str(), &st), 0);
    // Archives hold copies of files whatever their own permissions, so a volume is readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CompressionTypes, GetAndSetLists) {
    EXPECT_EQ(ZovGetComprFileType(9, FALSE), u"chm.wim.gho");
    // Setting list 4 changes what index 9 returns, so both lead to the same list. Dots and blanks
    // at the ends go, and line breaks are dropped, so text shaped like a section or key line stays
    // inside the one value.
    ASSERT_TRUE(ZovSetComprFileType(4, u"..abc.def\r\n[x]\r\nFileType0=zzz. "));
    EXPECT_EQ(ZovGetComprFileType(9, FALSE), u"abc.def[x]FileType0=zzz");
    // TRUE asks for the built-in list, which the change above leaves as it was.
    EXPECT_EQ(ZovGetComprFileType(4, TRUE), u"chm.wim.gho");
    EXPECT_EQ(ZovGetComprFileType(0, FALSE), u"avi.asf.wmv.vob.rm.rmvb.qt.mov.mp4.mpe.mpg.mpeg.mkv.flv.3gp");
}

}  // namespace
