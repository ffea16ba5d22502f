// ZovFatFs through a real FUSE mount: what the kernel shows equals mtools' view of the image, nothing
// can be written, the mount carries no set-id, device or program rights, and it ends with its unmount.
#include "fat_fixture.h"
#include "zovfat/fat_volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace fattest;

namespace {

// Starts the ZovFatFs program on a sample image and checks the mount with ordinary system calls.
// The fixture gives each test a fresh folder that holds both the image and the mount point, and
// detaches the mount before deleting them. Run returns once the started program has exited, so the
// mount is looked at only after its exit status is known. MountOptions reads the kernel's mount
// table, and Held tells whether a process still has the image open after the unmount.
std::string Program() {
    char self[4096];
    // readlink adds no terminator, so the length comes from n; a failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::filesystem::path p = std::filesystem::path(std::string(self, size_t(n > 0 ? n : 0)));
    // Two levels up, then bin: a test at /b/tests/x starts /b/bin/ZovFatFs.
    return (p.parent_path().parent_path() / "bin" / "ZovFatFs").string();
}

// The options field of the mount at folder in this process's mount table, "" when not mounted.
std::string MountOptions(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string id, parent, dev, root, point, opts;
        // The sixth field holds the mount's own options. A varying number of optional fields
        // follows, so the file system type is found by the " - " separator.
        w >> id >> parent >> dev >> root >> point >> opts;
        if (point == folder)
            return opts + " " + line.substr(line.find(" - ") + 3);
    }
    return "";
}

bool Held(const std::string& file) {
    std::error_code ec;
    for (auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        // The error codes turn entries without a readable fd folder, and processes that end during
        // the scan, into empty loops instead of exceptions.
        std::error_code ec2;
        for (auto& f : std::filesystem::directory_iterator(p.path() / "fd", ec2)) {
            std::error_code ec3;
            if (std::filesystem::read_symlink(f.path(), ec3).string() == file)
                return true;
        }
    }
    return false;
}

class FatFsRoot : public ::testing::Test {
protected:
    // A skip leaves dir_ empty, which tells TearDown that there is nothing to undo.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse";
        char t[] = "/tmp/zovfatfs-XXXXXX";
        dir_ = mkdtemp(t);
        mnt_ = dir_ + "/mnt";
        std::filesystem::create_directories(mnt_);
    }
    void TearDown() override {
        if (dir_.empty())
            return;
        // MNT_DETACH works even with files still open after a failed test; without a mount the
        // call fails harmlessly. It has to come before remove_all, which would otherwise walk into
        // the mount.
        umount2(mnt_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, mnt_;
};

TEST_F(FatFsRoot, ServesWhatMtoolsShowsReadOnly) {
    Sample s;
    ASSERT_TRUE(MakeSample(dir_, 32, s));
    std::map<std::string, std::string> mdir;
    ASSERT_TRUE(Mdir(s.image, mdir));
    // Qualified because testing::Test has a member Run that would hide the helper. The program
    // must exit with 0 while the mount stays served in the background.
    ASSERT_EQ(fattest::Run({Program(), "-o", "ro,nosuid,nodev,noexec", s.image, mnt_}), 0);

    const std::string opts = MountOptions(mnt_);
    // Commas on both sides make "ro" match a whole option, not a part of another.
    for (const char* o : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_NE(("," + opts.substr(0, opts.find(' ')) + ",").find(std::string(",") + o + ","),
                  std::string::npos)
            << o << " in " << opts;
    EXPECT_NE(opts.find("fuse.zovfat"), std::string::npos) << opts;

    EXPECT_EQ(Listing(mnt_), mdir);
    for (auto& [rel, bytes] : s.files) EXPECT_TRUE(Get(mnt_ + "/" + rel) == bytes) << rel;
    // A name is found as on Windows: in any case, and by its short name.
    EXPECT_EQ(Get(mnt_ + "/LOWER.TXT"), s.files["lower.txt"]);
    EXPECT_EQ(Get(mnt_ + "/MIXEDC~1.TXT"), s.files["MixedCase.Txt"]);
    struct stat st;
    ASSERT_EQ(stat((mnt_ + "/readonly.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(stat((mnt_ + "/lower.txt").c_str(), &st), 0);
    // The write bit follows the file's own attribute and stays set although the mount is
    // read-only.
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_EQ(st.st_mtime, s.times["lower.txt"]);

    // Cleared first so that the value checked comes from this open.
    errno = 0;
    EXPECT_LT(open((mnt_ + "/new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_LT(open((mnt_ + "/lower.txt").c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(mkdir((mnt_ + "/newdir").c_str(), 0755), 0);

    // An open file keeps the mount; once closed the unmount ends the server and frees the image.
    int busy = open((mnt_ + "/docs/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    // Without flags umount2 refuses a busy mount, here because of the open file.
    EXPECT_NE(umount2(mnt_.c_str(), 0), 0);
    close(busy);
    ASSERT_EQ(umount2(mnt_.c_str(), 0), 0);
    // The server may let go of the image shortly after the unmount returns, so this polls for up
    // to 200 * 20 ms = 4 s.
    for (int i = 0; i < 200 && Held(s.image); ++i) usleep(20000);
    EXPECT_FALSE(Held(s.image));
}

TEST_F(FatFsRoot, RefusesBadImagesAndOptions) {
    const std::string junk = dir_ + "/junk.img";
    Put(junk, std::string(1 << 20, 'x'));
    // Exit status 1 means the image could not be used, 2 that the arguments were refused; Run's
    // own failure would be -1.
    EXPECT_EQ(fattest::Run({Program(), "-o", "ro", junk, mnt_}), 1);
    EXPECT_EQ(fattest::Run({Program(), dir_ + "/missing.img", mnt_}), 1);
    Sample s;
    ASSERT_TRUE(MakeSample(dir_, 16, s));
    for (const char* o : {"rw", "ro,suid", "ro,dev", "exec", "allow_other"})
        EXPECT_EQ(fattest::Run({Program(), "-o", o, s.image, mnt_}), 2) << o;
    EXPECT_EQ(fattest::Run({Program(), s.image}), 2);
    // None of the refused calls may leave a mount behind.
    EXPECT_EQ(MountOptions(mnt_), "");
}

// A folder whose entry points back at the root is refused rather than shown as an endless tree.
TEST_F(FatFsRoot, FolderPointingAboveItselfIsRefused) {
    Sample s;
    ASSERT_TRUE(MakeSample(dir_, 32, s));
    uint64_t id = 0;
    uint32_t rootCluster = 0;
    {
        zovfat::FatVolume v;
        std::string error;
        ASSERT_TRUE(v.Open(::open(s.image.c_str(), O_RDONLY | O_CLOEXEC), error)) << error;
        rootCluster = v.Root().firstCluster;
        std::vector<zovfat::FatEntry> root;
        ASSERT_TRUE(v.ReadFolder(v.Root(), root));
        for (const auto& f : root)
            if (f.name == "docs")
                id = f.id;
    }
    // Still 0 when docs was not found; the subtraction below would then wrap.
    ASSERT_NE(id, 0u);
    std::string bytes = Get(s.image);
    // The id is the entry's 32-byte slot number within the image plus 2: id 65538 gives byte 65536
    // * 32 = 2097152.
    const size_t at = size_t(id - 2) * 32;
    // FAT32 splits the first cluster: high half at bytes 20 and 21, low half at 26 and 27. Root
    // cluster 2 is stored as 0, 0 and 2, 0.
    bytes[at + 20] = char(rootCluster >> 16 & 0xFF);
    bytes[at + 21] = char(rootCluster >> 24);
    bytes[at + 26] = char(rootCluster & 0xFF);
    bytes[at + 27] = char(rootCluster >> 8 & 0xFF);
    Put(s.image, bytes);
    // The mount itself succeeds; the bad folder is refused only when it is looked up, and its
    // neighbours stay readable.
    ASSERT_EQ(fattest::Run({Program(), s.image, mnt_}), 0);
    struct stat st;
    errno = 0;
    EXPECT_NE(stat((mnt_ + "/docs").c_str(), &st), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Get(mnt_ + "/lower.txt"), s.files["lower.txt"]);
    EXPECT_EQ(Get(mnt_ + "/Sub Folder/deeper/leaf.txt"), s.files["Sub Folder/deeper/leaf.txt"]);
    ASSERT_EQ(umount2(mnt_.c_str(), 0), 0);
}

}  // namespace
