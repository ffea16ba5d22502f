// The root mount tests' world: a private runtime and state folder, a program folder holding the host
// and the FAT server, a free drive letter, file-system images made by the real tools, a partition
// stored as an image set and mounted through the client; everything is unmounted and stopped after.
#pragma once

#include "fat_fixture.h"
#include "mount_fixture.h"
#include "zovpub2/mount_client.h"

#include "platform/win32/drives.h"
#include "zovmount/paths.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mounttest {

namespace fs = std::filesystem;

// Relative path -> contents of every file below root.
inline std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = fattest::Get(e.path().string());
    return out;
}

inline char FreeLetter() {
    DWORD used = platform::win32::GetLogicalDrives();
    for (char c = 'Y'; c > 'D'; --c)
        if (!(used & (1u << (c - 'A'))))
            return c;
    return 0;
}

inline std::string LoopOfUnit() {
    DIR* d = opendir("/sys/block");
    std::string found;
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        std::string b;
        std::ifstream in("/sys/block/" + n + "/loop/backing_file");
        if (std::getline(in, b) && b == zovmount::UnitFilePath(zovmount::kDiskUnit))
            found = "/dev/" + n;
    }
    if (d)
        closedir(d);
    return found;
}

class MountedDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse and loop devices";
        setenv("ZOV_RUNTIME_DIR", (work_.path + "/run").c_str(), 1);
        setenv("ZOV_STATE_DIR", (work_.path + "/state").c_str(), 1);
        // The host runs from a program folder of this test's own, beside its libraries.
        const char* prog = getenv("ZOV_PROGRAM_DIR");
        ASSERT_NE(prog, nullptr);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        fs::path bin = fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "bin";
        if (const char* b = getenv("ZOV_BIN_DIR"))
            bin = b;
        for (const char* f : {"Zovmount", "ZovFatFs", "libZovPub.so", "libZovWin32.so"})
            fs::copy_file(bin / f, fs::path(prog) / f, fs::copy_options::overwrite_existing);
        ZovMountSetProgramFolder(prog);
        letter_ = FreeLetter();
        ASSERT_NE(letter_, 0);
    }
    void TearDown() override {
        if (geteuid() != 0 || !letter_)
            return;
        std::string folder = platform::win32::VirtualDriveFolder(letter_);
        umount2(folder.c_str(), MNT_DETACH);
        ZovUnmountDrive(char16_t(letter_));
        ZovStopDriverForTesting();
        for (const std::string& m : fuse_mounts_) umount2(m.c_str(), MNT_DETACH);
    }

    // Makes a file-system image of `dir`'s files: "ext4", "vfat" (FAT16) or "ntfs".
    void MakeImage(const std::string& kind, const std::string& img, const std::string& dir) {
        { std::ofstream(img, std::ios::binary | std::ios::trunc); }
        ASSERT_EQ(truncate(img.c_str(), 48 << 20), 0);
        if (kind == "ext4") {
            ASSERT_EQ(fattest::Run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-U",
                                    "6b0f4a3e-0d1c-4b44-9a3e-1f2e3d4c5b6a", "-E", "root_owner=0:0", "-d", dir,
                                    img}),
                      0);
        } else if (kind == "vfat") {
            ASSERT_EQ(fattest::Run({"mkfs.vfat", "-F", "16", img}), 0);
            CopyIntoFat(img, dir);
        } else {
            ASSERT_EQ(fattest::Run({"mkntfs", "-q", "-F", "-f", img}), 0);
            CopyIntoNtfs(img, dir);
        }
    }
    // ntfs-3g writes its last bytes after umount returns: wait until its process lets go of the image.
    static bool Held(const std::string& file) {
        std::error_code ec;
        const std::string want = fs::canonical(file, ec).string();
        for (auto& p : fs::directory_iterator("/proc", ec)) {
            std::error_code ec2;
            for (auto& f : fs::directory_iterator(p.path() / "fd", ec2)) {
                std::error_code ec3;
                if (fs::read_symlink(f.path(), ec3).string() == want)
                    return true;
            }
        }
        return false;
    }
    static void WaitReleased(const std::string& img) {
        for (int i = 0; i < 200 && Held(img); ++i) usleep(50000);
    }
    // No FAT driver in this kernel: the files go in with mtools.
    static void CopyIntoFat(const std::string& img, const std::string& dir) {
        for (auto& e : fs::directory_iterator(dir))
            ASSERT_EQ(fattest::Run({"mcopy", "-o", "-s", "-i", img, e.path().string(), "::/"}), 0);
    }
    // The image's NTFS mounted read-write by ntfs-3g while `fill` runs on its folder.
    template <class Fill>
    void WithNtfs(const std::string& img, Fill fill) {
        std::string mnt = work_.path + "/ntfs-rw";
        fs::create_directories(mnt);
        ASSERT_EQ(fattest::Run({"ntfs-3g", img, mnt}), 0);
        fuse_mounts_.push_back(mnt);
        fill(mnt);
        ASSERT_EQ(umount2(mnt.c_str(), 0), 0);
        fuse_mounts_.pop_back();
        WaitReleased(img);
    }
    void CopyIntoNtfs(const std::string& img, const std::string& dir) {
        WithNtfs(img, [&](const std::string& mnt) {
            for (auto& [rel, bytes] : Files(dir)) fattest::Put(mnt + "/" + rel, bytes);
        });
    }

    // Stores the file-system image as a full backup of one partition of type `type`.
    Snap Store(const std::string& img, uint8_t type) {
        const uint64_t sectors = uint64_t(fs::file_size(img) / 512);
        const std::string set = work_.path + "/set";
        fs::create_directories(set);
        return WritePartSnap(set, "bk", sectors, ChangedRuns(img, ""), FileSectors(img), zir::kSnapFull,
                             nullptr, 1, type);
    }
    // Mounts the stored snapshot at the test's drive letter; its folder.
    std::string Mount(const Snap& s) {
        EXPECT_TRUE(ZovStartDriver());
        _MOUNT_INFORMATION mi = Record(work_.path + "/set/", "bk", s, kSignature, char16_t(letter_));
        EXPECT_TRUE(ZovMountDrive(&mi, sizeof mi)) << TextOf(mi);
        return platform::win32::VirtualDriveFolder(letter_);
    }

    TempDir work_;
    char letter_ = 0;
    std::vector<std::string> fuse_mounts_;
};

}  // namespace mounttest
