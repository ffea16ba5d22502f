// After a restore the system sees the new partitions: the job gives them drive letters through
// diskpart, excludes them from the boot-time check in one chkntfs call, and points the boot
// configuration store on the restored boot partition at them. The destination is a loop device listed
// in a private disk table, so the stand-ins act on it alone; state and drive folders are private too.
#include "restore_fixture.h"

#include "postfix.h"
#include "restore_engine.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "zovpub/startup_testing.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

namespace w32 = platform::win32;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The id of the mount on a folder, from the kernel's mount table; empty when none.
std::string MountId(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, point;
        ls >> id >> parent >> majmin >> root >> point;
        if (point == folder)
            found = id;
    }
    return found;
}

// Counts progress reports made while a folder was a mount point.
std::string g_watched;
std::atomic<int> g_mounted{0};
void (*g_update)(THREAD_GUI_DATA*, INT) = nullptr;
void WatchingUpdate(THREAD_GUI_DATA* data, INT amount) {
    if (!MountId(g_watched).empty())
        ++g_mounted;
    g_update(data, amount);
}

// The drive folders the letters mounted go before the loop device under them does.
struct DriveMounts {
    std::string run;
    ~DriveMounts() {
        std::string drives = run + "/drives";
        if (DIR* d = ::opendir(drives.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    ::umount2((drives + "/" + e->d_name).c_str(), MNT_DETACH);
            ::closedir(d);
        }
    }
};

class Fixes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsRoot() || ::access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "needs root and loop devices";
        SmallPools(8, 4);
        zovbak::rjob::SetPauseScale(0);
        for (const char* d : {"state", "run", "c"}) ASSERT_TRUE(w32::MakeDirs(dir.File(d)));
        setenv("ZOV_STATE_DIR", dir.File("state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", dir.File("run").c_str(), 1);
        std::ofstream(dir.File("drives.txt")) << "C: " << dir.File("c") << "\n";
        setenv("ZOV_DRIVE_TABLE", dir.File("drives.txt").c_str(), 1);
        // Until the destination exists the disk table lists nothing.
        std::ofstream(dir.File("disks.txt")) << "# none yet\n";
        setenv("ZOV_DISK_TABLE", dir.File("disks.txt").c_str(), 1);
    }
    void TearDown() override {
        Unload();
        for (const char* v : {"ZOV_STATE_DIR", "ZOV_RUNTIME_DIR", "ZOV_DRIVE_TABLE", "ZOV_DISK_TABLE"})
            unsetenv(v);
    }
    // A boot configuration store naming C:, as it stood on the machine the image was taken of.
    std::string MakeStore() {
        std::string store = dir.File("BCD"), tool = zovbak::postfix::ProgramFolder() + "bcdedit", out;
        EXPECT_EQ(zovdisk::testfix::Run({tool, "/createstore", store}, &out), 0) << out;
        EXPECT_EQ(zovdisk::testfix::Run(
                      {tool, "/store", store, "/create", "{bootmgr}", "/d", "Windows Boot Manager"}, &out),
                  0)
            << out;
        EXPECT_EQ(zovdisk::testfix::Run({tool, "/store", store, "/set", "{bootmgr}", "timeout", "30"}, &out),
                  0)
            << out;
        EXPECT_EQ(zovdisk::testfix::Run(
                      {tool, "/store", store, "/set", "{bootmgr}", "device", "partition=C:"}, &out),
                  0)
            << out;
        EXPECT_EQ(
            zovdisk::testfix::Run(
                {tool, "/store", store, "/create", "/d", "Windows 7", "/application", "osloader"}, &out),
            0)
            << out;
        zovbak::postfix::BCD_LISTING listing;
        EXPECT_TRUE(zovbak::postfix::ListBcd(store, listing));
        EXPECT_EQ(listing.entries.size(), 2u);
        if (listing.entries.size() == 2) {
            const std::string id = listing.entries[1].identifier;
            for (auto [element, value] :
                 {std::pair{"device", "partition=C:"}, std::pair{"osdevice", "partition=C:"},
                  std::pair{"path", "\\Windows\\system32\\winload.exe"}})
                EXPECT_EQ(zovdisk::testfix::Run({tool, "/store", store, "/set", id, element, value}, &out), 0)
                    << out;
        }
        return ReadAll(store);
    }

    // A set of a disk with a boot partition (its loader and store) and a data partition.
    void MakeBootSet() {
        src.image = dir.File("source.img");
        src.parts.push_back(Part(2048, 131072, "c", false, Fs::Fat32));
        src.parts.push_back(Part(2048 + 131072, 65536, "6", false, Fs::Fat16));
        src.parts[0].files = {{"/Boot/BCD", MakeStore()},
                              {"/Windows/win.ini", "[windows]"},
                              {"/Windows/System32/winload.exe", "loader"}};
        src.parts[1].files = SampleFiles(3, 20000, 3);
        src.sectors = 2048 + 131072 + 65536 + 2048;
        std::string error, out;
        ASSERT_TRUE(Make(src, error)) << error;
        ASSERT_EQ(zovdisk::testfix::Run({"sfdisk", "--activate", src.image, "1"}, &out), 0) << out;
        folder = dir.File("set");
        ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
        snaps = Load(folder, "disk");
        ASSERT_FALSE(snaps.empty());
    }

    // The boot-execute line chkntfs leaves, and the store on `letter` as bcdedit lists it.
    void ExpectExcludedAndStore(const char* line, char letter) {
        w32::RegKey session;
        ASSERT_EQ(w32::RegKey::Open(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", session),
                  LONG(ERROR_SUCCESS));
        std::vector<WString> lines;
        ASSERT_EQ(session.GetMultiString(u"BootExecute", lines), LONG(ERROR_SUCCESS));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(w32::ToUtf8(lines[0]), line);
        std::string store = zovbak::postfix::FindOnDrive(letter, "Boot/BCD");
        ASSERT_FALSE(store.empty());
        zovbak::postfix::BCD_LISTING listing;
        ASSERT_TRUE(zovbak::postfix::ListBcd(store, listing));
        ASSERT_EQ(listing.entries.size(), 2u);
        const std::string named = std::string("partition=") + letter + ":";
        EXPECT_EQ(listing.entries[0].device, named);
        EXPECT_EQ(listing.entries[1].device, named);
        EXPECT_EQ(listing.entries[1].osdevice, named);
    }

    TempDir dir;
    Gui gui;
    Source src;
    std::string folder;
    std::vector<SNAP_DATA*> snaps;
};

TEST_F(Fixes, WholeDiskGetsLettersOneExclusionAndARepairedStore) {
    MakeBootSet();
    _DISK_INFOMATION* image_disk = libzovimg_get_model_disks(snaps.back());
    ASSERT_NE(image_disk, nullptr);

    const std::string dest_image = dir.File("dest.img");
    ASSERT_EQ(zovdisk::testfix::Run({"truncate", "-s", std::to_string(src.sectors * 512), dest_image}), 0);
    LoopDevice dest(dest_image);
    ASSERT_TRUE(dest.ok());
    DriveMounts mounts{dir.File("run")};
    std::ofstream(dir.File("disks.txt")) << dest.device() << "\n";
    auto restore = [&] {
        _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 0);
        ASSERT_NE(dd, nullptr);
        _DISK_INFOMATION* rd = zov_construct_restore_disk(dd, image_disk);
        ASSERT_NE(rd, nullptr) << gui.Shown();
        RESTORE_PARAM param;
        param.folder = W(folder);
        param.base_name = u"disk";
        param.psnap = snaps.back();
        param.whole_disk = 1;
        param.restore_disk[0] = rd;
        EXPECT_EQ(ZovRestorationThread(&param), 1);
        EXPECT_EQ(gui.data.errorCount.load(), 0u) << gui.Shown();
        EXPECT_EQ(gui.Shown().find("drive letter"), std::string::npos) << gui.Shown();
        zov_destroy_all_disks(rd);
        zov_destroy_all_disks(dd);
    };
    restore();
    ASSERT_FALSE(MountId(dir.File("run") + "/drives/D").empty());
    // Restored again: the mounted letters leave the disk before it is written (nothing is written
    // beneath a mounted file system), and the same letters come back.
    g_watched = dir.File("run") + "/drives/D";
    g_update = gui.data.ops->sub_progress_update;
    gui.data.ops->sub_progress_update = WatchingUpdate;
    restore();
    gui.data.ops->sub_progress_update = g_update;
    EXPECT_EQ(g_mounted.load(), 0);
    EXPECT_FALSE(MountId(dir.File("run") + "/drives/D").empty());

    // C: is taken: the partitions get D: and E:, recorded as the system records letters.
    w32::RegKey devices;
    ASSERT_EQ(w32::RegKey::Open(u"HKLM\\SYSTEM\\MountedDevices", devices), LONG(ERROR_SUCCESS));
    for (const char16_t* name : {u"\\DosDevices\\D:", u"\\DosDevices\\E:"}) {
        DWORD type = 0;
        std::vector<BYTE> id;
        EXPECT_EQ(devices.QueryValue(name, &type, &id), LONG(ERROR_SUCCESS)) << w32::ToUtf8(name);
    }
    w32::DriveInfo data;
    ASSERT_TRUE(w32::GetDrive('E', data));
    EXPECT_EQ(ReadAll(data.mountPoint + src.parts[1].files[0].path), src.parts[1].files[0].content);

    // One chkntfs call names both letters (each call replaces the list); the store on the restored
    // boot partition names it now.
    ExpectExcludedAndStore("autocheck autochk /k:D /k:E *", 'D');
}

// A disk table whose entry is another disk: no script touches it, and the job says why.
TEST_F(Fixes, ADiskTableEntryThatIsNotTheDestinationIsLeftAlone) {
    src.image = dir.File("source.img");
    src.parts.push_back(Part(2048, 65536, "6", false, Fs::Fat16));
    src.parts[0].files = SampleFiles(2, 10000, 4);
    src.sectors = 2048 + 65536 + 2048;
    std::string error;
    ASSERT_TRUE(Make(src, error)) << error;
    folder = dir.File("set");
    ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
    snaps = Load(folder, "disk");
    ASSERT_FALSE(snaps.empty());
    const std::string dest_image = dir.File("dest.img"), other = dir.File("other.img");
    ASSERT_EQ(zovdisk::testfix::Run({"truncate", "-s", std::to_string(src.sectors * 512), dest_image}), 0);
    ASSERT_EQ(zovdisk::testfix::Run({"truncate", "-s", std::to_string(src.sectors * 512), other}), 0);
    LoopDevice dest(dest_image);
    ASSERT_TRUE(dest.ok());
    DriveMounts mounts{dir.File("run")};
    std::ofstream(dir.File("disks.txt")) << other << "\n" << dest.device() << "\n";
    // The model says disk 0; the table's disk 0 is another image.
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 0);
    ASSERT_NE(dd, nullptr);
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dd, libzovimg_get_model_disks(snaps.back()));
    ASSERT_NE(rd, nullptr) << gui.Shown();
    std::vector<std::pair<uint64_t, uint64_t>> where;
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        where.push_back({p->start, p->length});
    RESTORE_PARAM param;
    param.folder = W(folder);
    param.base_name = u"disk";
    param.psnap = snaps.back();
    param.whole_disk = 1;
    param.restore_disk[0] = rd;
    EXPECT_EQ(ZovRestorationThread(&param), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0u) << gui.Shown();
    EXPECT_NE(gui.Shown().find("is not the destination"), std::string::npos) << gui.Shown();
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dd);
    w32::RegKey devices;
    EXPECT_NE(w32::RegKey::Open(u"HKLM\\SYSTEM\\MountedDevices", devices), LONG(ERROR_SUCCESS));
    w32::DriveInfo drive;
    EXPECT_FALSE(w32::GetDrive('D', drive));
    // The other image stays all zeros.
    std::string bytes = ReadAll(other);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    // The restore itself is whole.
    ExpectFiles(dest_image, src.parts, where, dir);
}

// One partition onto a bootable partition of another disk: it gets the first free letter, its own
// exclusion, and its store names it.
TEST_F(Fixes, OnePartitionGetsItsLetterAndItsStoreNamesIt) {
    MakeBootSet();
    _DISK_INFOMATION* image_disk = libzovimg_get_model_disks(snaps.back());
    ASSERT_NE(image_disk, nullptr);
    BACKUP_PARTITION_INFO* boot = zov_disk_next_partition(image_disk, nullptr);
    ASSERT_NE(boot, nullptr);
    const std::string dest_image = dir.File("dest.img");
    std::string error, out;
    ASSERT_TRUE(MakeDisk(dest_image, 4096 + 131072 + 2048, false, {Part(4096, 131072, "c")}, error)) << error;
    ASSERT_EQ(zovdisk::testfix::Run({"sfdisk", "--activate", dest_image, "1"}, &out), 0) << out;
    LoopDevice dest(dest_image);
    ASSERT_TRUE(dest.ok());
    DriveMounts mounts{dir.File("run")};
    std::ofstream(dir.File("disks.txt")) << dest.device() << "\n";
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 0);
    ASSERT_NE(dd, nullptr);
    RESTORE_PARAM param;
    param.folder = W(folder);
    param.base_name = u"disk";
    param.psnap = snaps.back();
    param.image_part = boot;
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    param.set_bootable = 1;
    EXPECT_EQ(ZovRestorationThread(&param), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0u) << gui.Shown();
    EXPECT_EQ(gui.Shown().find("drive letter"), std::string::npos) << gui.Shown();
    zov_destroy_all_disks(dd);
    ExpectExcludedAndStore("autocheck autochk /k:D *", 'D');
}

}  // namespace
