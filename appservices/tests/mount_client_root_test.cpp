// As root, through the real host: ext4 and NTFS partitions backed up full and then incremental are
// mounted from the incremental snapshot through FUSE, a read-only loop device and the file system's
// own driver, read back, refused writes and a busy unmount, then remounted from the full snapshot.
#include "mount_fixture.h"
#include "zovpub2/mount_client.h"

#include "platform/win32/drives.h"
#include "platform/win32/process.h"
#include "zovmount/paths.h"
#include "zovpub/startup_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace mounttest;
using namespace platform::win32;

namespace {

int RunTool(const std::vector<std::string>& args) {
    std::string path = FindProgram(args[0], "/usr/bin:/bin:/usr/sbin:/sbin");
    if (path.empty())
        return -1;
    std::vector<std::string> argv = args;
    argv[0] = path;
    Process p;
    SpawnOptions opt;
    opt.stdOut = Stdio::Null;
    opt.stdErr = Stdio::Null;
    opt.extraEnv = {"MTOOLS_SKIP_CHECK=1"};
    if (!p.Spawn(path, argv, opt))
        return -1;
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spill(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Random(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

// Relative path -> contents of every file below root.
std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = Slurp(e.path().string());
    return out;
}

// Relative path -> size and digest of every file below root. FAT short names compare in lower case.
std::map<std::string, std::string> Tree(const std::string& root, bool fold = false) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (rel == "lost+found" || rel.rfind("lost+found/", 0) == 0 || rel.find("$") != std::string::npos)
            continue;
        if (fold)
            for (auto& c : rel) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (e.is_regular_file()) {
            const std::string bytes = Slurp(e.path().string());
            out[rel] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
        }
    }
    return out;
}

std::string LoopOfUnit() {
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

char FreeLetter() {
    DWORD used = GetLogicalDrives();
    for (char c = 'Y'; c > 'D'; --c)
        if (!(used & (1u << (c - 'A'))))
            return c;
    return 0;
}

struct FsCase {
    const char* name;
    uint8_t type;
};

class MountClientRoot : public ::testing::TestWithParam<FsCase> {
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
        for (const char* f : {"Zovmount", "libZovPub.so", "libZovWin32.so"})
            fs::copy_file(bin / f, fs::path(prog) / f, fs::copy_options::overwrite_existing);
        ZovMountSetProgramFolder(prog);
        letter_ = FreeLetter();
        ASSERT_NE(letter_, 0);
    }
    void TearDown() override {
        if (geteuid() != 0)
            return;
        std::string folder = VirtualDriveFolder(letter_);
        umount2(folder.c_str(), MNT_DETACH);
        ZovUnmountDrive(char16_t(letter_));
        ZovStopDriverForTesting();
        for (const std::string& m : fuse_mounts_) umount2(m.c_str(), MNT_DETACH);
    }

    // Makes a file-system image of `dir`'s files.
    void MakeImage(const std::string& kind, const std::string& img, const std::string& dir) {
        { std::ofstream(img, std::ios::binary | std::ios::trunc); }
        ASSERT_EQ(truncate(img.c_str(), 48 << 20), 0);
        if (kind == "ext4") {
            ASSERT_EQ(
                RunTool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-U", "6b0f4a3e-0d1c-4b44-9a3e-1f2e3d4c5b6a",
                         "-E", "root_owner=0:0", "-d", dir, img}),
                0);
        } else if (kind == "vfat") {
            ASSERT_EQ(RunTool({"mkfs.vfat", "-F", "16", img}), 0);
            CopyIntoFat(img, dir);
        } else {
            ASSERT_EQ(RunTool({"mkntfs", "-q", "-F", "-f", img}), 0);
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
            ASSERT_EQ(RunTool({"mcopy", "-o", "-s", "-i", img, e.path().string(), "::/"}), 0);
    }
    void CopyIntoNtfs(const std::string& img, const std::string& dir) {
        std::string mnt = work_.path + "/ntfs-rw";
        fs::create_directories(mnt);
        ASSERT_EQ(RunTool({"ntfs-3g", img, mnt}), 0);
        fuse_mounts_.push_back(mnt);
        for (auto& [rel, bytes] : Files(dir)) Spill(mnt + "/" + rel, bytes);
        ASSERT_EQ(umount2(mnt.c_str(), 0), 0);
        fuse_mounts_.pop_back();
        WaitReleased(img);
    }

    TempDir work_;
    char letter_ = 0;
    std::vector<std::string> fuse_mounts_;
};

TEST_P(MountClientRoot, IncrementalSnapshotMountsReadOnlyAndUnmountsCleanly) {
    const std::string kind = GetParam().name;
    const std::string a = work_.path + "/a", b = work_.path + "/b";
    Spill(a + "/readme.txt", "first version\n");
    Spill(a + "/data/big.bin", Random(3 << 20, 1));
    Spill(a + "/data/gone.txt", "deleted later\n");
    Spill(a + "/deep/er/still/file.txt", std::string(10000, 'x'));
    Spill(b + "/readme.txt", "second version, longer than the first\n");
    Spill(b + "/data/big.bin", Random(3 << 20, 1).replace(1 << 20, 4096, Random(4096, 2)));
    Spill(b + "/data/new.bin", Random(700000, 3));
    Spill(b + "/deep/er/still/file.txt", std::string(10000, 'x'));
    const std::string imgA = work_.path + "/a.img", imgB = work_.path + "/b.img";
    MakeImage(kind, imgA, a);
    if (kind == "ext4") {
        MakeImage(kind, imgB, b);
    } else if (kind == "vfat") {
        fs::copy_file(imgA, imgB);
        ASSERT_EQ(RunTool({"mdel", "-i", imgB, "::/data/gone.txt"}), 0);
        CopyIntoFat(imgB, b);
    } else {
        // The incremental's partition is the full one's after changes, as on a live disk.
        fs::copy_file(imgA, imgB);
        std::string mnt = work_.path + "/ntfs-rw";
        ASSERT_EQ(RunTool({"ntfs-3g", imgB, mnt}), 0);
        fuse_mounts_.push_back(mnt);
        fs::remove(mnt + "/data/gone.txt");
        for (auto& [rel, bytes] : Files(b)) Spill(mnt + "/" + rel, bytes);
        ASSERT_EQ(umount2(mnt.c_str(), 0), 0);
        fuse_mounts_.pop_back();
        WaitReleased(imgB);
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

    const bool fat = kind == "vfat";
    EXPECT_EQ(Tree(folder, fat), Tree(b, fat));
    EXPECT_EQ(Tree(folder, fat).count("data/gone.txt"), 0u);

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
    const std::string readme = folder + (fat ? "/README.TXT" : "/readme.txt");
    const std::string newbin = folder + (fat ? "/DATA/NEW.BIN" : "/data/new.bin");
    int busy = open(readme.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    EXPECT_FALSE(ZovUnmountDrive(char16_t(letter_)));
    EXPECT_TRUE(Slurp(newbin) == Slurp(b + "/data/new.bin"));
    EXPECT_EQ(ZovGetMountedDrive(), char16_t(letter_));
    close(busy);
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_TRUE(LoopOfUnit().empty());

    // The same partition from the full snapshot shows the full snapshot's files.
    mi = Record(set + "/", "bk", full, kSignature, char16_t(letter_));
    ASSERT_TRUE(ZovMountDrive(&mi, sizeof mi)) << TextOf(mi);
    EXPECT_EQ(Tree(folder, fat), Tree(a, fat));
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountClientRoot,
                         ::testing::Values(FsCase{"ext4", 0x83}, FsCase{"ntfs", 0x07}, FsCase{"vfat", 0x0E}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
