// Copy out of an image drive never follows a link out of it: chosen links, with or without a trailing
// separator, and paths through them are left out and fail the job; links met in a chosen folder are
// named and left out. Nothing outside the drive is opened (a watched canary). A failed read asks
// about the image's file and leaves its own error.
#include "fixture.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace zovtest;

namespace {

class ImageLinks : public World {
protected:
    void SetUp() override {
        World::SetUp();
        image = root + "/x";
        outside = root + "/outside";
        MakeDirs(image + "/docs/sub");
        MakeDirs(outside);
        WriteFile(image + "/docs/a.txt", "alpha");
        WriteFile(image + "/docs/sub/deep.txt", "deep");
        WriteFile(image + "/top.txt", "top");
        WriteFile(outside + "/canary.txt", "CANARY");
        ASSERT_EQ(::symlink("/etc", (image + "/sys").c_str()), 0);
        ASSERT_EQ(::symlink("..", (image + "/up").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/canary.txt").c_str(), (image + "/docs/esc.txt").c_str()), 0);
        ASSERT_EQ(::symlink("../..", (image + "/docs/updir").c_str()), 0);
        WriteFile(root + "/drives",
                  std::string("C: ").append(drive).append("\nX: ").append(image).append("\n"));
        dest = root + "/dest";
        MakeDirs(dest);
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS), 0);
        // The test folder holds the selection and the drive table: only its own opening counts.
        parentWatch = inotify_add_watch(watch, root.c_str(), IN_OPEN | IN_ACCESS | IN_ONLYDIR);
        ASSERT_GE(parentWatch, 0);
    }
    void TearDown() override {
        if (watch >= 0)
            ::close(watch);
        World::TearDown();
    }

    BOOL Copy(const ZovSelNode& sel, Sink* sink) {
        std::string s = Selection(sel, "img.xml");
        IZovWork* w = ZovCreateWork(ZOV_WORK_RESIMAGE);
        WString folder = W(image), selW = W(s), d = W(dest);
        WORK_PARAM p;
        p.folder = folder.c_str();
        p.name = u"image";
        p.selection = selW.c_str();
        p.overwrite = 0;
        p.destination = d.c_str();
        BOOL r = w->Start(&p, sink, FALSE);
        error = platform::win32::GetLastError();
        EXPECT_TRUE(ZovDestroyWork(w));
        return r;
    }

    // Names opened in the watched folders outside the drive since the last call.
    std::vector<std::string> Opened() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(watch, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->wd != parentWatch || e->len == 0)
                    out.push_back(e->len ? e->name : "(folder)");
                p += sizeof(inotify_event) + e->len;
            }
        return out;
    }

    // Every file below the destination.
    std::vector<std::string> Written() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(dest))
            if (!e.is_directory())
                out.push_back(std::filesystem::relative(e.path(), dest).string());
        return out;
    }

    std::string image, outside, dest;
    int watch = -1, parentWatch = -1;
    DWORD error = 0;
};

TEST_F(ImageLinks, ChosenLinksAreLeftOutAndFailTheJob) {
    struct Case {
        ZovSelNode sel;
        const char* reported;
    } cases[] = {
        {D(u"X:\\sys\\"), "Link 'X:\\sys\\' left out"},
        {D(u"X:\\sys"), "Link 'X:\\sys' left out"},
        {D(u"X:\\sys\\passwd"), "Link 'X:\\sys\\passwd' left out"},
        {D(u"X:\\up\\"), "Link 'X:\\up\\' left out"},
        {D(u"X:\\up"), "Link 'X:\\up' left out"},
        {D(u"X:\\up\\outside\\canary.txt"), "Link 'X:\\up\\outside\\canary.txt' left out"},
        {D(u"X:\\docs\\esc.txt"), "Link 'X:\\docs\\esc.txt' left out"},
        {D(u"X:\\docs\\", {}, {u"esc.txt", u"a.txt"}), "Link 'X:\\docs\\esc.txt' left out"},
        {D(u"X:\\docs\\", {D(u"updir", {D(u"outside")})}), "Link 'X:\\docs\\updir' left out"},
        {D(u"X:\\docs\\updir\\outside\\"), "Link 'X:\\docs\\updir\\outside\\' left out"},
    };
    for (const Case& c : cases) {
        const std::string label = U8(c.sel.name) + " " + c.reported;
        std::filesystem::remove_all(dest);
        MakeDirs(dest);
        Opened();
        Sink s;
        EXPECT_FALSE(Copy(ZovSelNode{u"ZovFile", {}, {c.sel}, {}}, &s)) << label;
        EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, c.reported)) << label;
        EXPECT_EQ(s.finished, 0) << label;
        EXPECT_NE(error, 0u) << label;
        EXPECT_EQ(Opened(), std::vector<std::string>()) << label;
        std::vector<std::string> written = Written();
        // Only the image's own file of the partial selection is written.
        if (c.sel.files.empty())
            EXPECT_EQ(written, std::vector<std::string>()) << label;
        else
            EXPECT_EQ(written, std::vector<std::string>{"docs/a.txt"}) << label;
    }
}

TEST_F(ImageLinks, WholeDriveNamesLinksAndCopiesOnlyTheImage) {
    Sink s;
    Opened();
    ASSERT_TRUE(Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\")}, {}}, &s));
    EXPECT_EQ(Opened(), std::vector<std::string>());
    for (const char* link : {"X:\\sys", "X:\\up", "X:\\docs\\esc.txt", "X:\\docs\\updir"})
        EXPECT_TRUE(s.Has(ZOV_REPORT_WARNING, std::string("Link '") + link + "' left out")) << link;
    std::vector<std::string> w = Written();
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w, (std::vector<std::string>{"docs/a.txt", "docs/sub/deep.txt", "top.txt"}));
}

TEST_F(ImageLinks, FailedReadAsksAboutTheImageFileAndKeepsItsError) {
    zovfile_fail_open_for(image + "/docs/a.txt");
    Sink s;
    BOOL r = Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\docs\\", {}, {u"a.txt"}), D(u"X:\\top.txt")}, {}}, &s);
    zovfile_fail_open_for("");
    EXPECT_FALSE(r);
    EXPECT_TRUE(s.Has(ZOV_MB_RETRY, "Failed to open file 'X:\\docs\\a.txt'."));
    EXPECT_FALSE(s.Has(ZOV_MB_RETRY, "Failed to create file"));
    // The file copied after the failure does not hide it.
    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top");
    EXPECT_EQ(error, 32u);  // ERROR_SHARING_VIOLATION

    // A target that cannot be written asks about the target, with the target's error.
    std::filesystem::remove_all(dest);
    MakeDirs(dest + "/docs/a.txt");  // a folder where the file goes
    Sink t;
    EXPECT_FALSE(
        Copy(ZovSelNode{u"ZovFile", {}, {D(u"X:\\docs\\", {}, {u"a.txt"}), D(u"X:\\top.txt")}, {}}, &t));
    EXPECT_TRUE(t.Has(ZOV_MB_RETRY, "Failed to create file"));
    EXPECT_EQ(error, platform::win32::ErrnoToWin32(EISDIR));
}

}  // namespace
