// A store in the boot folder of a FAT file system, reached through its drive letter as the restore
// reaches a restored partition's store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

#include "../../../fsfix/tests/run_program.h"

namespace fs = std::filesystem;

namespace {

// Gives the folder of the built tools: ZOV_BIN_DIR when it is set and not empty, else the bin
// folder beside the one holding the test executable, so /b/tests/t leads to /b/bin.
std::string BinDir() {
    if (const char* d = std::getenv("ZOV_BIN_DIR"); d && *d)
        return d;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

class BcdeditRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to mount";
        std::string templ = (fs::temp_directory_path() / "bcdedit-root-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        image_ = dir_ + "/part.img";
        mount_ = dir_ + "/mnt";
        fs::create_directories(mount_);
        // resize_file needs an existing file, so an empty one is made first and then stretched to
        // 32 MiB (33,554,432 bytes) for mkfs.vfat to format.
        std::ofstream(image_).close();
        fs::resize_file(image_, 32ull << 20);
        ASSERT_EQ(RunProgram({"mkfs.vfat", image_}).exitCode, 0);
        if (RunProgram({"fusefat", "-o", "rw+", image_, mount_}, "/dev/null", false).exitCode != 0)
            GTEST_SKIP() << "no FUSE";
        // Set only once the mount has succeeded, so that a skipped or failed setup never leads
        // TearDown to unmount.
        mounted_ = true;
        fs::create_directories(mount_ + "/Boot");
        // The drive table sends S: to the mounted image. It and the variables below must be in
        // place before the first bcdedit run.
        std::ofstream(dir_ + "/drives") << "S: " << mount_ << "\n";
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
    }
    // Runs after a skipped setup too, hence the two guards. The unmount comes first: with the
    // image still mounted, remove_all would descend into its file system. MNT_DETACH detaches it
    // even when something still holds it open.
    void TearDown() override {
        if (mounted_)
            umount2(mount_.c_str(), MNT_DETACH);
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Puts the program and the store option before the arguments, so Bcd({"/v"}) runs bcdedit
    // /store S:\Boot\BCD /v. Creating the store bypasses this helper because /createstore takes
    // the path itself.
    ProgramResult Bcd(std::vector<std::string> args) {
        args.insert(args.begin(), {BinDir() + "/bcdedit", "/store", "S:\\Boot\\BCD"});
        return RunProgram(args);
    }

    std::string dir_, image_, mount_;
    bool mounted_ = false;
};

TEST_F(BcdeditRootTest, StoreOnAFatBootFolder) {
    ProgramResult r = RunProgram({BinDir() + "/bcdedit", "/createstore", "S:\\Boot\\BCD"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(Bcd({"/create", "{bootmgr}", "/d", "Windows Boot Manager"}).exitCode, 0);
    ASSERT_EQ(Bcd({"/set", "{bootmgr}", "device", "partition=S:"}).exitCode, 0);
    ASSERT_EQ(Bcd({"/set", "{bootmgr}", "timeout", "30"}).exitCode, 0);
    r = Bcd({"/v"});
    // The three literals join into one string, so the lines must be adjacent and in this order,
    // although the description was set before the device. Values start after 24 columns.
    EXPECT_NE(r.output.find("device                  partition=S:\n"
                            "description             Windows Boot Manager\n"
                            "timeout                 30\n"),
              std::string::npos)
        << r.output;
    // The folder must hold the store and nothing else; a temporary or lock file left behind by one
    // of the writes would show up here.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(mount_ + "/Boot")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"BCD"});

    // Unlike the detach in TearDown, a plain unmount fails while the file system is busy. It has
    // to succeed before fsck.fat reads the image, and clearing the flag keeps TearDown from
    // unmounting again.
    ASSERT_EQ(umount2(mount_.c_str(), 0), 0);
    mounted_ = false;
    // With -n the check changes nothing in the image; a nonzero exit code means that it found
    // errors or could not run.
    r = RunProgram({"fsck.fat", "-n", image_});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
