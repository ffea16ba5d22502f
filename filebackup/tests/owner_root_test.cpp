// Run as root, restore and image copy hand what they create to the owner of the place it lands in,
// and a file restored over an existing one keeps that file's owner.
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace zovtest;

namespace {

// Root may chown to a bare number, so neither id needs an account. The two differ so that a check
// can tell an owner taken from the destination folder from one kept on an existing file.
constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 4321;

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

// lstat reports the owner of a link itself, not of what it points to.
Owner OwnerOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

class RootOwner : public World {
protected:
    void SetUp() override {
        // Giving files to foreign ids needs root, so the skip comes before anything is created.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        World::SetUp();
        MakeDirs(drive + "/data/sub");
        WriteFile(drive + "/data/a.txt", "a\n");
        WriteFile(drive + "/data/sub/b.txt", "b\n");
        // Only this file gets kOther; b.txt stays with root. The sources thus have two owners,
        // neither of them the destination's, and an owner carried over from the source would show
        // up as a mismatch.
        ASSERT_EQ(::chown((drive + "/data/a.txt").c_str(), kOther, kOther), 0);
        sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}});
        dest = root + "/home";
        MakeDirs(dest);
        ASSERT_EQ(::chown(dest.c_str(), kUser, kUser), 0);
    }
    std::string sel, dest;
};

TEST_F(RootOwner, RestoredItemsBelongToTheDestinationsOwner) {
    ASSERT_TRUE(Backup(1, sel));
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "res.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, dest, 0));
    std::string top = dest + "/[Drive C]";
    // The folders made on the way down are checked too, not just the files.
    for (const std::string& p :
         {top, top + "/data", top + "/data/sub", top + "/data/a.txt", top + "/data/sub/b.txt"})
        EXPECT_EQ(OwnerOf(p), (Owner{kUser, kUser})) << p;
}

TEST_F(RootOwner, FileRestoredInPlaceKeepsItsOwner) {
    ASSERT_TRUE(Backup(1, sel));
    // The new content lets the later read prove that the restore really wrote the file; otherwise
    // an untouched file would pass the owner check.
    WriteFile(drive + "/data/a.txt", "changed\n");
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "res.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, "", 0));
    EXPECT_EQ(ReadFile(drive + "/data/a.txt"), "a\n");
    EXPECT_EQ(OwnerOf(drive + "/data/a.txt"), (Owner{kOther, kOther}));
}

TEST_F(RootOwner, ImageCopyBelongsToTheDestinationsOwner) {
    IZovWork* w = ZovCreateWork(ZOV_WORK_RESIMAGE);
    // WORK_PARAM holds bare pointers, so these strings must live until Start returns.
    WString folder = W(root), name = u"image", s = W(sel), d = W(dest);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = name.c_str();
    p.selection = s.c_str();
    p.destination = d.c_str();
    EXPECT_TRUE(w->Start(&p, nullptr, FALSE));
    EXPECT_TRUE(ZovDestroyWork(w));
    for (const std::string& p :
         {dest + "/data", dest + "/data/sub", dest + "/data/a.txt", dest + "/data/sub/b.txt"})
        EXPECT_EQ(OwnerOf(p), (Owner{kUser, kUser})) << p;
}

}  // namespace
