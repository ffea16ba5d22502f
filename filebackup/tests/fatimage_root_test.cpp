// Copy out of a real FAT file system, loop-mounted read-only at the image drive's folder.
#include "fixture.h"

#include <sys/mount.h>
#include <unistd.h>

using namespace zovtest;

namespace {

class FatImage : public World {};

TEST_F(FatImage, CopiesChosenFilesOutOfAMountedImage) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string img = root + "/fat.img", mnt = root + "/x", stage = root + "/stage";
    MakeDirs(mnt);
    MakeDirs(stage + "/DOCS/SUB");
    WriteFile(stage + "/DOCS/A.TXT", "alpha");
    WriteFile(stage + "/DOCS/SUB/DEEP.TXT", "deep");
    WriteFile(stage + "/TOP.TXT", "top");
    ASSERT_EQ(Exec({"truncate", "-s", "16M", img}), 0);
    ASSERT_EQ(Exec({"mkfs.vfat", "-n", "ZOVTEST", img}), 0);
    // mtools fills the image without mounting it read-write.
    ASSERT_EQ(Exec({"mcopy", "-s", "-i", img, stage + "/DOCS", stage + "/TOP.TXT", "::"}), 0);
    // The kernel's FAT driver when there is one, else the FUSE one, as the mount client does.
    bool fuse = false;
    if (Exec({"mount", "-o", "loop,ro,nosuid,nodev,noexec", img, mnt}) != 0) {
        if (Exec({"fusefat", "-o", "ro", img, mnt}) != 0)
            GTEST_SKIP() << "no FAT driver";
        fuse = true;
    }
    WriteFile(root + "/drives", std::string("C: ").append(drive).append("\nX: ").append(mnt).append("\n"));
    std::string dest = root + "/dest";
    MakeDirs(dest);
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"X:\\")}, {}}, "img.xml");
    IZovWork* w = ZovCreateWork(ZOV_WORK_RESIMAGE);
    WString folder = W(root), selW = W(sel), d = W(dest);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = u"fat";
    p.selection = selW.c_str();
    p.destination = d.c_str();
    BOOL r = w->Start(&p, nullptr, FALSE);
    ZovDestroyWork(w);
    std::string diff = DiffTrees(mnt, dest);
    if (fuse)
        Exec({"fusermount", "-u", mnt});
    else
        Exec({"umount", mnt});
    EXPECT_TRUE(r);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(ReadFile(dest + "/DOCS/SUB/DEEP.TXT"), "deep");
}

}  // namespace
