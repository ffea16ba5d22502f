// Copy of files out of a folder standing for a mounted image drive.
#include "fixture.h"

#include "platform/win32/error.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace zovtest;

namespace {

class ImageCopy : public World {
protected:
    void SetUp() override {
        World::SetUp();
        image = root + "/x";
        MakeDirs(image + "/docs/sub");
        MakeDirs(image + "/other");
        WriteFile(image + "/docs/a.txt", "alpha");
        WriteFile(image + "/docs/with space.txt", "beta");
        WriteFile(image + "/docs/sub/deep.txt", "deep");
        WriteFile(image + "/other/o.txt", "other");
        WriteFile(image + "/top.txt", "top");
        // Links inside an image point into the live system; a FIFO would block a reader.
        ::symlink("/etc", (image + "/docs/etc-link").c_str());
        ::symlink("..", (image + "/docs/sub/loop").c_str());
        ::mkfifo((image + "/docs/fifo").c_str(), 0644);
        WriteFile(root + "/drives",
                  std::string("C: ").append(drive).append("\nX: ").append(image).append("\n"));
        dest = root + "/dest";
        MakeDirs(dest);
    }

    // An empty destination argument stands for the fixture's dest, so a test of a bad destination
    // has to pass some other text, such as a single space.
    BOOL Copy(const ZovSelNode& sel, BYTE mode, Sink* sink = nullptr, const std::string& to = "") {
        std::string s = Selection(sel, "img.xml");
        IZovWork* w = ZovCreateWork(ZOV_WORK_RESIMAGE);
        WString folder = W(root), selW = W(s), d = W(to.empty() ? dest : to);
        WORK_PARAM p;
        p.folder = folder.c_str();
        p.name = u"image";
        p.selection = selW.c_str();
        p.overwrite = mode;
        p.destination = d.c_str();
        // FALSE runs the job within the call, so the result is final and the sink holds its
        // reports once Start returns.
        BOOL r = w->Start(&p, sink, FALSE);
        EXPECT_TRUE(ZovDestroyWork(w));
        return r;
    }

    std::string image, dest;
};

TEST_F(ImageCopy, WholeDriveCopiesEverythingButLinksAndFifos) {
    Sink s;
    ASSERT_TRUE(Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\")}, {}}, 0, &s));
    std::string expect = root + "/expect";
    // cp -a recreates links and the FIFO as such without reading through them. They are then
    // removed, which leaves the tree that the copy should produce.
    ASSERT_EQ(Exec({"cp", "-a", image, expect}), 0);
    ::unlink((expect + "/docs/etc-link").c_str());
    ::unlink((expect + "/docs/sub/loop").c_str());
    ::unlink((expect + "/docs/fifo").c_str());
    EXPECT_EQ(DiffTrees(expect, dest), "");
    // The five are a.txt, with space.txt, deep.txt, o.txt and top.txt; the two links and the FIFO
    // are not counted.
    EXPECT_TRUE(s.Has(ZOV_REPORT_INFO, "There are 5 files needed to Restore..."));
}

TEST_F(ImageCopy, PartialSelectionAndFileRoot) {
    // Naming a file and a subfolder under docs narrows that folder to them: a.txt beside them must
    // stay behind, while sub comes with its content. The drive letter is dropped, so X:\docs\sub
    // lands in dest/docs/sub.
    ZovSelNode sel{
        u"ZovFile", {}, {D(u"X:\\docs\\", {D(u"sub")}, {u"with space.txt"}), D(u"X:\\top.txt")}, {}};
    ASSERT_TRUE(Copy(sel, 0));
    EXPECT_EQ(ReadFile(dest + "/docs/with space.txt"), "beta");
    EXPECT_EQ(ReadFile(dest + "/docs/sub/deep.txt"), "deep");
    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top");
    struct stat st;
    EXPECT_NE(::stat((dest + "/docs/a.txt").c_str(), &st), 0);
    EXPECT_NE(::stat((dest + "/other").c_str(), &st), 0);
}

TEST_F(ImageCopy, OverwriteModes) {
    ZovSelNode sel{u"ZovFile", {}, {D(u"X:\\top.txt")}, {}};
    // The source was written moments ago, so its time lies between the two dates. Mode 0 replaces
    // even the file from 2099, mode 1 replaces the one from 2000 but keeps the one from 2099, and
    // mode 2 keeps even the older one.
    struct Case {
        BYTE mode;
        const char* existing;
        bool copied;
    } cases[] = {
        {0, "2099-01-01", true}, {1, "2000-01-01", true}, {1, "2099-01-01", false}, {2, "2000-01-01", false}};
    for (const Case& c : cases) {
        WriteFile(dest + "/top.txt", "mine");
        // The date is set after the write, because writing would move it to the present.
        ASSERT_EQ(Exec({"touch", "-d", c.existing, dest + "/top.txt"}), 0);
        // A file left alone because of the mode does not fail the job.
        EXPECT_TRUE(Copy(sel, c.mode));
        EXPECT_EQ(ReadFile(dest + "/top.txt") == "top", c.copied) << int(c.mode) << " " << c.existing;
    }
}

TEST_F(ImageCopy, BadParametersAndInput) {
    Sink s;
    // Clearing the error first ensures that the 87 (ERROR_INVALID_PARAMETER) read below comes from
    // this attempt.
    platform::win32::SetLastError(0);
    EXPECT_FALSE(Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\")}, {}}, 0, &s, " "));
    EXPECT_EQ(platform::win32::GetLastError(), 87u);
    ZovSelNode bad{u"ZovFile", {}, {ZovSelNode{u"e", u"X:\\docs\\", {}, {}}}, {}};
    Sink s2;
    EXPECT_FALSE(Copy(bad, 0, &s2));
    EXPECT_TRUE(s2.Has(ZOV_REPORT_ERROR, "Invalid xml"));
    // Missing items are reported as errors, yet the job succeeds. a.txt is listed after gone.txt
    // to show that the copy carries on.
    Sink s3;
    EXPECT_TRUE(Copy(
        ZovSelNode{u"ZovFile", {}, {D(u"X:\\missing\\"), D(u"X:\\docs\\", {}, {u"gone.txt", u"a.txt"})}, {}},
        0, &s3));
    EXPECT_TRUE(s3.Has(ZOV_REPORT_ERROR, "Path 'X:\\missing\\' not found"));
    EXPECT_TRUE(s3.Has(ZOV_REPORT_ERROR, "File 'X:\\docs\\gone.txt' not found"));
    EXPECT_EQ(ReadFile(dest + "/docs/a.txt"), "alpha");
}

TEST_F(ImageCopy, UnwritableTargetIsReportedAndFailsTheJob) {
    MakeDirs(dest + "/docs");
    // A folder in the way stops the write even for root, which permission bits would not.
    ASSERT_EQ(::mkdir((dest + "/docs/a.txt").c_str(), 0755), 0);  // a folder where the file goes
    Sink s;
    EXPECT_FALSE(
        Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\docs\\", {}, {u"a.txt", u"with space.txt"})}, {}}, 0, &s));
    EXPECT_TRUE(s.Has(ZOV_MB_RETRY, "Failed to create file"));
    // The file after the failed one is still copied; the failure shows only in the result and in
    // finished.
    EXPECT_EQ(ReadFile(dest + "/docs/with space.txt"), "beta");
    EXPECT_EQ(s.finished, 0);
}

}  // namespace
