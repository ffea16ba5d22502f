// The boot configuration of a backed-up disk: the first volume's final disk records name the boot
// manager's partition and, in each partition record, the loader entries that boot from it.
#include "backup_fixture.h"

#include "postfix.h"
#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

struct Records {
    zir::ZIR_DISK_RECORD disk{};
    std::vector<ZOV_PART_HEAD> parts;
};

// The disk records a volume's header (or, with tail, its tailer) points at; one disk.
Records ReadRecords(const std::string& volume, bool tail) {
    std::string v = ReadFile(volume);
    Records out;
    uint64_t table;
    if (tail) {
        auto t = zir::ZIR_IMAGE_TAILER::Parse(
            reinterpret_cast<const uint8_t*>(v.data() + v.size() - zir::ZIR_IMAGE_TAILER::kSize));
        table = t.disk_table_offset;
    } else {
        table = zir::ZIR_IMAGE_HEADER::Parse(reinterpret_cast<const uint8_t*>(v.data())).disk_table_offset;
    }
    out.disk = zir::ZIR_DISK_RECORD::Parse(reinterpret_cast<const uint8_t*>(v.data() + table));
    for (uint32_t i = 0, n = out.disk.num_parts; i < n; ++i) {
        ZOV_PART_HEAD h{};
        std::memcpy(&h, v.data() + out.disk.parts_offset + i * zir::ZIR_PART_RECORD::kSize,
                    zir::ZIR_PART_RECORD::kSize);
        out.parts.push_back(h);
    }
    return out;
}

TEST(BootConfiguration, FinalRecordsNameTheBootManagerAndTheLoaders) {
    TempDir dir;
    std::string image = dir.File("disk.img"), folder = dir.File("out"), error;
    const uint64_t s_start = 2048, t_start = 2048 + 40960;
    ASSERT_TRUE(MakeDisk(
        image, t_start + 40960 + 2048, false,
        {Part(s_start, 40960, "6", false, Fs::Fat16), Part(t_start, 40960, "6", false, Fs::Fat16)}, error))
        << error;
    ::mkdir(folder.c_str(), 0755);
    ::mkdir(dir.File("s").c_str(), 0755);
    ::mkdir(dir.File("t").c_str(), 0755);
    ::mkdir(dir.File("s/Boot").c_str(), 0755);
    WriteFile(dir.File("drives"), "S: " + dir.File("s") + "\nT: " + dir.File("t") + "\n");
    ::setenv("ZOV_DRIVE_TABLE", dir.File("drives").c_str(), 1);
    // Boot manager on S:, one loader booting from S: into the system on T:, one that stays on S:.
    const std::string bcdedit = zovbak::postfix::ProgramFolder() + "bcdedit", store = "S:\\Boot\\BCD";
    std::string out;
    ASSERT_EQ(zovdisk::testfix::Run({bcdedit, "/createstore", store}, &out), 0) << out;
    auto bcd = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {bcdedit, "/store", store});
        ASSERT_EQ(zovdisk::testfix::Run(args, &out), 0) << out;
    };
    bcd({"/create", "{bootmgr}", "/d", "Windows Boot Manager"});
    bcd({"/set", "{bootmgr}", "device", "partition=S:"});
    bcd({"/set", "{bootmgr}", "timeout", "30"});
    for (const char* os : {"T", "S"}) {
        bcd({"/create", "/d", std::string("Windows on ") + os, "/application", "osloader"});
        zovbak::postfix::BCD_LISTING listing;
        ASSERT_TRUE(zovbak::postfix::ListBcd(store, listing));
        const std::string id = listing.entries.back().identifier;
        bcd({"/set", id, "device", "partition=S:"});
        bcd({"/set", id, "osdevice", std::string("partition=") + os + ":"});
    }

    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* s = zov_disk_next_partition(d, nullptr);
    BACKUP_PARTITION_INFO* t = zov_disk_next_partition(d, s);
    ASSERT_TRUE(s && t);
    s->head.drive_letter = 'S';
    s->head.boot_flag = 0x80;
    t->head.drive_letter = 'T';
    Gui gui;
    SmallPools(4, 2);
    DISK_BACKUP_PARAM p = Param(folder, "img");
    ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
    zov_destroy_all_disks(d);
    ::unsetenv("ZOV_DRIVE_TABLE");
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();

    Records first = ReadRecords(folder + "/img0.zir", false);
    EXPECT_EQ(uint32_t(first.disk.boot_kind), 2u);
    EXPECT_EQ(uint64_t(first.disk.boot_part_start), s_start);
    std::string mbr = ReadFile(image).substr(0, 512);
    EXPECT_EQ(uint32_t(first.disk.disk_signature),
              zir::Get32(reinterpret_cast<const uint8_t*>(mbr.data()) + 440));
    ASSERT_EQ(first.parts.size(), 2u);
    EXPECT_EQ(uint32_t(first.parts[0].bcd_named), 1u);
    EXPECT_EQ(uint32_t(first.parts[0].bcd_index[0]), 1u);
    EXPECT_EQ(uint64_t(first.parts[0].bcd_other_start[0]), t_start);
    EXPECT_EQ(uint32_t(first.parts[0].bcd_index[1]), 2u);
    EXPECT_EQ(uint64_t(first.parts[0].bcd_other_start[1]), 0u);  // its own partition
    EXPECT_EQ(uint32_t(first.parts[0].bcd_index[2]), 0u);
    EXPECT_EQ(uint32_t(first.parts[1].bcd_named), 0u);
    // The copy at the volume's end was written before: no boot information there.
    Records end = ReadRecords(folder + "/img0.zir", true);
    EXPECT_EQ(uint32_t(end.disk.boot_kind), 0u);
    EXPECT_EQ(uint32_t(end.disk.disk_signature), 0u);
    // The set still reads back: every checksum of the rewritten records holds.
    EXPECT_EQ(ListSet(folder, "img").size(), 1u);
}

}  // namespace
