// A backup of disks found by the ordinary disk scan, which leaves every disk closed: the engine
// opens what it sizes and reads, and the set it writes reads back whole.
#include "backup_fixture.h"

#include <fstream>

namespace {

using namespace bt;

const std::vector<File> kFiles = {{"/a.txt", "first partition's file\n"},
                                  {"/b.bin", std::string(70000, 'b')}};
const std::vector<File> kNtfsFiles = {{"/c.txt", "second partition\n"}};

TEST(ScannedDisks, BackupAfterTheScanSizesOpensAndReadsBack) {
    TempDir dir;
    std::string error, image = dir.File("disk0.img"), folder = dir.File("out");
    Part fat(2048, 120000, "c", false, Fs::Fat32);
    fat.files = kFiles;
    Part ntfs(124000, 60000, "7", false, Fs::Ntfs);
    ntfs.files = kNtfsFiles;
    Part raw(186000, 8000, "83");
    ASSERT_TRUE(MakeDisk(image, 200000, false, {fat, ntfs, raw}, error)) << error;
    ::mkdir(folder.c_str(), 0755);
    std::ofstream(dir.File("disks")) << image << "\n";
    std::ofstream(dir.File("drives")) << "C: " << dir.File("c") << "\n";
    ::mkdir(dir.File("c").c_str(), 0755);
    setenv("ZOV_DISK_TABLE", dir.File("disks").c_str(), 1);
    setenv("ZOV_DRIVE_TABLE", dir.File("drives").c_str(), 1);
    Gui gui;
    libzovdisk_set_thread_gui(&gui.data, gui.buffer, &gui.flag);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
    SmallPools(8, 2);
    ASSERT_EQ(zov_init_disk(), 0);
    _DISK_INFOMATION* disks = libzovdisk_get_disk_list();
    ASSERT_NE(disks, nullptr);
    ASSERT_LT(disks->handle, 0) << "the scan leaves its disks closed";
    std::vector<BACKUP_PARTITION_INFO*> chosen;
    for (auto* p = zov_disk_next_partition(disks, nullptr); p; p = zov_disk_next_partition(disks, p))
        if (zov_partition_is_backup(p)) {
            p->selected = 1;
            chosen.push_back(p);
        }
    ASSERT_EQ(chosen.size(), 3u);

    DISK_BACKUP_PARAM p = Param(folder, "scan");
    ASSERT_EQ(ZovStartBackup(&p, disks), 1);
    gui.data.hThread.Wait();
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(gui.Errors(), 0u) << gui.Shown();
    EXPECT_LT(disks->handle, 0) << "the job closes what it opened";
    for (auto* part : chosen) {
        const uint64_t used = part->head.used_sectors;  // a packed field: read by value
        EXPECT_GT(used, 0u) << "sized at " << part->start;
    }

    // Each partition read back by the independent reader equals the partition on the disk.
    std::vector<Snapshot> snaps = ListSet(folder, "scan");
    ASSERT_EQ(snaps.size(), 1u);
    ASSERT_EQ(snaps[0].parts.size(), chosen.size());
    const std::string disk = ReadFile(image);
    for (size_t i = 0; i < chosen.size(); ++i) {
        const StoredPart& sp = snaps[0].parts[i];
        std::string out = dir.File("part" + std::to_string(i)), log;
        ASSERT_TRUE(ExtractPart(folder, "scan", snaps[0].first_vol, sp.signature, out, &log)) << log;
        ASSERT_GT(sp.stored_sectors, 0u);
        const std::string got = ReadFile(out);
        ASSERT_EQ(got.size(), sp.length * 512);
        // Sectors the set stores match the disk; the boot sector is always among them.
        EXPECT_EQ(got.substr(0, 512), disk.substr(sp.start * 512, 512)) << "partition " << i;
    }
    // The file systems read back are whole and hold their files.
    const Fs kinds[] = {Fs::Fat32, Fs::Ntfs};
    const std::vector<File>* files[] = {&kFiles, &kNtfsFiles};
    for (size_t i = 0; i < 2; ++i) {
        std::string out, content;
        EXPECT_TRUE(CheckFs(dir.File("part" + std::to_string(i)), kinds[i], &out)) << out;
        for (const File& f : *files[i]) {
            ASSERT_TRUE(ReadFsFile(dir.File("part" + std::to_string(i)), kinds[i], f.path, content))
                << f.path;
            EXPECT_EQ(content, f.content) << f.path;
        }
    }
    EXPECT_EQ(snaps[0].parts[2].stored_sectors, 8000u) << "an unknown file system is stored whole";
    EXPECT_EQ(ReadFile(dir.File("part2")), disk.substr(186000 * 512, 8000 * 512));
    zov_uninit_disk();
    libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
    unsetenv("ZOV_DISK_TABLE");
    unsetenv("ZOV_DRIVE_TABLE");
}

}  // namespace
