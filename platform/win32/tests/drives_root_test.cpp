// The real drive table over file systems this test makes, formats and mounts itself (root only).
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "test_shell.h"
#include <sys/mount.h>
#include <unistd.h>

using namespace platform::win32;

namespace {

// Keeps every loop device and mount a test makes in loops_ and mounts_, so TearDown can undo them
// even when an assertion ends the test early.
class DrivesRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(CreateTempDir("", "zov-drvroot-", dir_));
        unsetenv("ZOV_DRIVE_TABLE");
        // Saved letters land in the test's own folder, where the first test later looks for
        // state/drives.table.
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    }
    void TearDown() override {
        // Order matters: mounts go first, newest to oldest so nested ones come off before their
        // parents, then the loop devices under them, and last the folder with the images.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        for (auto& l : loops_) Shell("losetup -d " + l);
        // dir_ is still empty when SetUp skipped, because TearDown runs even then.
        if (!dir_.empty())
            RemoveTree(dir_);
    }
    // A formatted image on a loop device; "" when the machine has no loop device to give.
    std::string MakeFs(const std::string& name, const std::string& mkfs) {
        std::string img = dir_ + "/" + name + ".img";
        File f;
        // CREATE_NEW refuses an existing file, so each name can be used once per test.
        if (!f.Open(img, Access::ReadWrite, CREATE_NEW) || !f.Truncate(16u << 20))
            return "";
        f.Close();
        if (system((mkfs + " " + img + " >/dev/null 2>&1").c_str()) != 0)
            return "";
        std::string loop = Shell("losetup -f --show " + img + " 2>/dev/null");
        // Confirms that losetup printed a device name before it is recorded for detaching.
        if (loop.rfind("/dev/loop", 0) != 0)
            return "";
        loops_.push_back(loop);
        return loop;
    }
    // Accepts a folder that already exists, which lets a test mount onto the one AddVirtualDrive
    // returned.
    bool Mount(const std::string& dev, const std::string& folder, const char* type) {
        if (!IsDirectory(folder) && mkdir(folder.c_str(), 0755) != 0)
            return false;
        if (mount(dev.c_str(), folder.c_str(), type, 0, nullptr) != 0)
            return false;
        mounts_.push_back(folder);
        return true;
    }
    void Unmount(const std::string& folder) {
        umount2(folder.c_str(), 0);
        // Forgotten here so that TearDown doesn't unmount the folder again.
        mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), folder), mounts_.end());
    }
    // Reads the drive list anew on each call, so it reflects mounts made since the last one.
    // Returns 0 when no drive has that mount point.
    char LetterOf(const std::string& mountPoint) {
        std::vector<DriveInfo> drives;
        GetDrives(drives);
        for (auto& d : drives)
            if (d.mountPoint == mountPoint)
                return d.letter;
        return 0;
    }
    std::string dir_;
    std::vector<std::string> loops_, mounts_;
};

// Follows two volumes through letters, labels, serials, raw access and path conversion, then
// unmounts one and brings it back elsewhere.
TEST_F(DrivesRootTest, MountedFileSystemsGetStableLettersAndVolumeData) {
    std::string ext = MakeFs("ext", "mkfs.ext4 -q -L ZOVDATA -U 0a1b2c3d-1111-2222-3333-444455556666");
    // Formatted as ext2 despite the name, so the two volumes must report different file system
    // names.
    std::string fat = MakeFs("fat", "mkfs.ext2 -q -L ZOVTWO -U 99aabbcc-0000-0000-0000-000000000001");
    if (ext.empty() || fat.empty())
        GTEST_SKIP() << "no loop devices or mkfs";
    ASSERT_TRUE(Mount(ext, dir_ + "/ext", "ext4"));
    ASSERT_TRUE(Mount(fat, dir_ + "/fat", "ext2"));

    char e = LetterOf(dir_ + "/ext"), f = LetterOf(dir_ + "/fat");
    ASSERT_GE(e, 'D');
    ASSERT_GE(f, 'D');
    EXPECT_NE(e, f);
    EXPECT_EQ(GetDriveType(e), DRIVE_FIXED);

    WString label, fs;
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformation(e, label, serial, fs));
    EXPECT_EQ(label, u"ZOVDATA");
    // The serial is the first eight hex digits of the UUID given to mkfs: 0a1b2c3d.
    EXPECT_EQ(serial, 0x0a1b2c3du);
    EXPECT_EQ(fs, u"EXT4");
    ASSERT_TRUE(GetVolumeInformation(f, label, serial, fs));
    EXPECT_EQ(label, u"ZOVTWO");
    EXPECT_EQ(serial, 0x99aabbccu);
    EXPECT_EQ(fs, u"EXT2");

    File volume;
    ASSERT_TRUE(volume.Open(WString(u"\\\\.\\") + char16_t(e) + u":", Access::Read)) << GetLastError();
    uint64_t size = 0;
    ASSERT_TRUE(volume.Size(size));
    // Opening the volume by letter gives the whole device, so its size equals the 16 MiB image.
    EXPECT_EQ(size, 16u << 20);
    volume.Close();

    ASSERT_TRUE(WriteFileAtomic(dir_ + "/ext/file.txt", "x", 1, 0644));
    std::string posix;
    WString win = WString(1, char16_t(e)) + u":\\file.txt";
    ASSERT_TRUE(WindowsPathToPosix(win, posix));
    EXPECT_EQ(posix, dir_ + "/ext/file.txt");
    WString back;
    ASSERT_TRUE(PosixPathToWindows(posix, back));
    EXPECT_EQ(back, win);

    // The letter follows the file system, not the folder, and stays reserved while it is away.
    Unmount(dir_ + "/ext");
    EXPECT_EQ(LetterOf(dir_ + "/ext"), 0);
    EXPECT_EQ(GetDriveType(e), DRIVE_NO_ROOT_DIR);
    // A new file system arrives while the first is away. It must get a letter other than e, which
    // shows that e is held back rather than free.
    std::string other = MakeFs("other", "mkfs.ext4 -q");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(Mount(other, dir_ + "/other", "ext4"));
    char o = LetterOf(dir_ + "/other");
    EXPECT_NE(o, 0);
    EXPECT_NE(o, e);
    ASSERT_TRUE(Mount(ext, dir_ + "/elsewhere", "ext4"));
    // Same file system in a different folder: it gets its old letter back.
    EXPECT_EQ(LetterOf(dir_ + "/elsewhere"), e);
    EXPECT_EQ(LetterOf(dir_ + "/fat"), f);
    EXPECT_TRUE(IsRegularFile(dir_ + "/state/drives.table"));
}

TEST_F(DrivesRootTest, VirtualDriveFolderCarriesTheMount) {
    std::string ext = MakeFs("img", "mkfs.ext4 -q");
    if (ext.empty())
        GTEST_SKIP() << "no loop devices or mkfs";
    char letter = 0;
    std::string folder;
    ASSERT_TRUE(AddVirtualDrive(0, letter, folder));
    // The letter exists from the start but has no root until something is mounted on its folder.
    EXPECT_EQ(GetDriveType(letter), DRIVE_NO_ROOT_DIR);
    ASSERT_TRUE(Mount(ext, folder, "ext4"));
    EXPECT_EQ(GetDriveType(letter), DRIVE_FIXED);
    // The mounted image is the virtual drive only: it gets no second, ordinary letter.
    std::vector<DriveInfo> drives;
    ASSERT_TRUE(GetDrives(drives));
    int seen = 0;
    for (auto& d : drives)
        if (d.mountPoint == folder) {
            ++seen;
            EXPECT_TRUE(d.isVirtual);
            EXPECT_EQ(d.device, ext);
        }
    EXPECT_EQ(seen, 1);
    // Removal is refused while the image is mounted, and succeeds below once it is unmounted.
    EXPECT_FALSE(RemoveVirtualDrive(letter));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    Unmount(folder);
    EXPECT_TRUE(RemoveVirtualDrive(letter));
}

TEST_F(DrivesRootTest, MemoryFileSystemIsARamDisk) {
    std::string folder = dir_ + "/ram";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Mounted directly because the Mount helper passes no options and this needs a size limit; the
    // folder is therefore recorded by hand for TearDown.
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    mounts_.push_back(folder);
    EXPECT_EQ(GetDriveTypeOfPath(folder), DRIVE_RAMDISK);
}

}  // namespace
