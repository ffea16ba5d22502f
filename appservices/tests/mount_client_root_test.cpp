// As root, through the real host: ext4, NTFS and FAT partitions backed up full and then incremental
// are mounted from the incremental snapshot through FUSE, a read-only loop device and the file
// system's own driver (ZovFatFs for FAT), read back, refused writes and a busy unmount, then
// remounted from the full snapshot.
#include "mount_client_fixture.h"

#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace mounttest;
using namespace platform::win32;
using fattest::Get;

namespace {

// Relative path -> size and digest of every file below root.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (rel == "lost+found" || rel.rfind("lost+found/", 0) == 0 || rel.find("$") != std::string::npos)
            continue;
        if (e.is_regular_file()) {
            const std::string bytes = Get(e.path().string());
            out[rel] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
        }
    }
    return out;
}

struct FsCase {
    const char* name;
    uint8_t type;
};

class MountClientRoot : public MountedDriveTest, public ::testing::WithParamInterface<FsCase> {};

TEST_P(MountClientRoot, IncrementalSnapshotMountsReadOnlyAndUnmountsCleanly) {
    const std::string kind = GetParam().name;
    const std::string a = work_.path + "/a", b = work_.path + "/b";
    fattest::Put(a + "/readme.txt", "first version\n");
    fattest::Put(a + "/data/big.bin", fattest::Noise(3 << 20, 1));
    fattest::Put(a + "/data/gone.txt", "deleted later\n");
    fattest::Put(a + "/deep/er/still/file.txt", std::string(10000, 'x'));
    fattest::Put(b + "/readme.txt", "second version, longer than the first\n");
    fattest::Put(b + "/data/big.bin",
                 fattest::Noise(3 << 20, 1).replace(1 << 20, 4096, fattest::Noise(4096, 2)));
    fattest::Put(b + "/data/new.bin", fattest::Noise(700000, 3));
    fattest::Put(b + "/deep/er/still/file.txt", std::string(10000, 'x'));
    const std::string imgA = work_.path + "/a.img", imgB = work_.path + "/b.img";
    MakeImage(kind, imgA, a);
    if (kind == "ext4") {
        MakeImage(kind, imgB, b);
    } else if (kind == "vfat") {
        fs::copy_file(imgA, imgB);
        ASSERT_EQ(fattest::Run({"mdel", "-i", imgB, "::/data/gone.txt"}), 0);
        CopyIntoFat(imgB, b);
    } else {
        // The incremental's partition is the full one's after changes, as on a live disk.
        fs::copy_file(imgA, imgB);
        WithNtfs(imgB, [&](const std::string& mnt) {
            fs::remove(mnt + "/data/gone.txt");
            for (auto& [rel, bytes] : Files(b)) fattest::Put(mnt + "/" + rel, bytes);
        });
    }
    if (HasFatalFailure())
        return;
    const uint64_t sectors = uint64_t(fs::file_size(imgA) / 512);
    const std::string set = work_.path + "/set";
    fs::create_directories(set);
    Snap full = WritePartSnap(set, "bk", sectors, ChangedRuns(imgA, ""), FileSectors(imgA), zir::kSnapFull,
                              nullptr, 1, GetParam().type);
    Snap inc = WritePartSnap(set, "bk", sectors, ChangedRuns(imgB, imgA), FileSectors(imgB),
                             zir::kSnapIncremental, &full, full.last_vol + 1, GetParam().type);
    full.last_vol = inc.last_vol;  // load every volume of the set

    ASSERT_TRUE(ZovStartDriver());
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    _MOUNT_INFORMATION mi = Record(set + "/", "bk", inc, kSignature, char16_t(letter_));
    ASSERT_TRUE(ZovMountDrive(&mi, sizeof mi)) << TextOf(mi);
    EXPECT_EQ(+mi.result, 0u);
    EXPECT_EQ(ZovGetMountedDrive(), char16_t(letter_));
    const std::string folder = VirtualDriveFolder(letter_);

    // FAT names too read as written: lower-case short names keep their case.
    EXPECT_EQ(Tree(folder), Tree(b));
    EXPECT_EQ(Tree(folder).count("data/gone.txt"), 0u);

    std::string loop = LoopOfUnit();
    ASSERT_FALSE(loop.empty());
    {
        int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint64_t size = 0;
        int ro = 0;
        EXPECT_EQ(ioctl(fd, BLKGETSIZE64, &size), 0);
        EXPECT_EQ(ioctl(fd, BLKROGET, &ro), 0);
        EXPECT_EQ(size, sectors * 512);
        EXPECT_EQ(ro, 1);
        close(fd);
    }
    errno = 0;
    EXPECT_LT(open((folder + "/written.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    // An open file keeps the drive: the unmount fails and the files stay readable.
    const std::string readme = folder + "/readme.txt";
    const std::string newbin = folder + "/data/new.bin";
    int busy = open(readme.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    EXPECT_FALSE(ZovUnmountDrive(char16_t(letter_)));
    EXPECT_TRUE(Get(newbin) == Get(b + "/data/new.bin"));
    EXPECT_EQ(ZovGetMountedDrive(), char16_t(letter_));
    close(busy);
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_TRUE(LoopOfUnit().empty());

    // The same partition from the full snapshot shows the full snapshot's files.
    mi = Record(set + "/", "bk", full, kSignature, char16_t(letter_));
    ASSERT_TRUE(ZovMountDrive(&mi, sizeof mi)) << TextOf(mi);
    EXPECT_EQ(Tree(folder), Tree(a));
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountClientRoot,
                         ::testing::Values(FsCase{"ext4", 0x83}, FsCase{"ntfs", 0x07}, FsCase{"vfat", 0x0E}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
