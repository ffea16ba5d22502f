// What a backup leaves out (paging files at a drive's root, hidden files and listed extensions when
// asked, the temporary folder) and what an incremental one carries over from the archive before it.
#include "fixture.h"

#include <cstdlib>

using namespace zovtest;

namespace {

class Exclusions : public World {
protected:
    void SetUp() override {
        World::SetUp();
        for (const char* d : {"/data", "/other", "/tmp"}) MakeDirs(drive + d);
        for (const char* f : {"/pagefile.sys", "/hiberfil.sys", "/data/pagefile.sys", "/data/.hidden.txt",
                              "/data/movie.AVI", "/data/keep.txt", "/other/x.txt", "/tmp/scratch.txt"})
            WriteFile(drive + f, std::string("content of ") + f);
        const char* t = std::getenv("TMPDIR");
        oldTmp = t ? t : "";
        ::setenv("TMPDIR", (drive + "/tmp").c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        World::TearDown();
    }
    BOOL Run(BYTE kind, const std::string& selection, DWORD flags, const WString& ext) {
        IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
        WString folder = W(archive), sel = W(selection);
        WORK_PARAM p;
        p.folder = folder.c_str();
        p.name = u"B";
        p.selection = sel.c_str();
        p.kind = kind;
        p.volumeSize = 1ull << 30;
        p.excludeFlags = flags;
        p.excludeExt = ext.c_str();
        BOOL r = w->Start(&p, nullptr, FALSE);
        EXPECT_TRUE(ZovDestroyWork(w));
        return r;
    }
    // Whether the archive whose last volume is given holds path, and the archive its data is in.
    bool Holds(const std::string& volume, const WString& path, DWORD* crc = nullptr) {
        HZOVFIND f = ZovFindOpen(W(archive + "/" + volume).c_str());
        EXPECT_NE(f, nullptr);
        tagZOVFINDDATA d;
        bool found = f && ZovFindFirst(f, path.c_str(), &d);
        if (found && crc)
            *crc = d.crc;
        ZovFindClose(f);
        return found;
    }
    std::string oldTmp;
};

TEST_F(Exclusions, FlagsExtensionsRootPagingFilesAndTheTemporaryFolder) {
    ASSERT_TRUE(Run(1, Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\")}, {}}), 2 | 4, u". avi.mkv ."));
    struct Case {
        const char16_t* path;
        bool kept;
    } cases[] = {
        {u"C:\\pagefile.sys", false},
        {u"C:\\hiberfil.sys", false},
        {u"C:\\data\\pagefile.sys", true},  // only a drive's root holds the paging file
        {u"C:\\data\\.hidden.txt", false},
        {u"C:\\data\\movie.AVI", false},
        {u"C:\\data\\keep.txt", true},
        {u"C:\\other\\x.txt", true},
        {u"C:\\tmp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Holds("B0.zir", c.path), c.kept) << U8(c.path);
    // Without the flags the same files are kept.
    ASSERT_TRUE(Run(1, Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}}), 0, u"avi"));
    EXPECT_TRUE(Holds("B1.zir", u"C:\\data\\.hidden.txt"));
    EXPECT_TRUE(Holds("B1.zir", u"C:\\data\\movie.AVI"));
}

TEST_F(Exclusions, IncrementalCarriesOverWhatStillExists) {
    ASSERT_TRUE(
        Run(1, Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\"), D(u"C:\\other\\")}, {}}), 0, u""));
    ::unlink((drive + "/data/pagefile.sys").c_str());
    // Only keep.txt is selected now; the rest of what B0 holds and still exists comes along.
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\", {}, {u"keep.txt"})}, {}});
    ASSERT_TRUE(Run(2, sel, 0, u""));
    EXPECT_TRUE(Holds("B1.zir", u"C:\\data\\keep.txt"));
    EXPECT_TRUE(Holds("B1.zir", u"C:\\other\\x.txt"));
    EXPECT_TRUE(Holds("B1.zir", u"C:\\data\\.hidden.txt"));
    EXPECT_FALSE(Holds("B1.zir", u"C:\\data\\pagefile.sys"));
    // The carried files come back from B0.
    std::string dest = root + "/out";
    MakeDirs(dest);
    ASSERT_TRUE(Restore(u"B1.zir", Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml"), dest, 0));
    EXPECT_EQ(ReadFile(dest + "/[Drive C]/other/x.txt"), "content of /other/x.txt");
    EXPECT_EQ(ReadFile(dest + "/[Drive C]/data/keep.txt"), "content of /data/keep.txt");
}

}  // namespace
