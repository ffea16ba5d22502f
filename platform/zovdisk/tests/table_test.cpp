/*
 * Checks how MBR and GPT partition tables are read, written and repaired, with sfdisk and sgdisk
 * as the outside judges. A test builds an image file, opens it as a disk model and compares the
 * model with the layout it asked for, or changes the image through the model and compares the
 * tools' output before and after. Some tests wipe or damage the image directly, so that a good
 * table afterwards has to come from the model or the backup copy, and a bad one has to be refused.
 * The fixture gives every test a folder and an image path of its own.
 */
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace zovdisk::testfix;

namespace {

std::u16string W(const std::string& s) {
    return platform::win32::FromUtf8(s);
}

_DISK_INFOMATION* Open(const std::string& image) {
    return zov_open_disk_model(W(image).c_str(), 0);
}

// Runs a tool and returns its output. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value; a failed tool is recorded and the test goes on with what was printed.
std::string Tool(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(Run(argv, &out), 0) << out;
    return out;
}

// sfdisk -d names the image and its identifier; keep only the partition lines.
std::string SfdiskParts(const std::string& image) {
    std::string out = Tool({"sfdisk", "-d", image}), parts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(image, 0) == 0)
            parts += line + "\n";
    return parts;
}

// Overwrites sectors in place; without O_TRUNC the image keeps its length. A failed write leaves
// just this helper, but still marks the test as failed.
void ZeroSectors(const std::string& image, uint64_t sector, uint64_t count) {
    int fd = open(image.c_str(), O_WRONLY);
    std::vector<char> zero(count * 512, 0);
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(sector * 512)),
              static_cast<ssize_t>(zero.size()));
    close(fd);
}

void WriteBytes(const std::string& image, uint64_t offset, const void* data, size_t n) {
    int fd = open(image.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    close(fd);
}

class TableTest : public ::testing::Test {
protected:
    // Must stay ahead of image, whose initialiser uses it.
    TempDir dir;
    std::string image = dir.File("disk.img");
};

// Listed order gives the slots: the fourth line onwards are logical partitions 5, 6, 7.
const std::vector<Part> kMbrLayout = {
    {2048, 20480, "c"},         {22528, 100000, "5"},      {200000, 4096, "83"},
    {24576, 28672, "83", true}, {55296, 20480, "7", true}, {77824, 40960, "6", true},
};

TEST_F(TableTest, MbrWithLogicalsReadsExactly) {
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->table_kind, ZOV_TABLE_MBR);
    struct Want {
        uint64_t start, length;
        uint8_t type, flags;
        uint32_t number;
    };
    // The walk lists the logical partitions right after the extended one that holds them, so
    // number 3 comes last although it stands third in the layout.
    const Want want[] = {{2048, 20480, 0x0c, 0, 1},
                         {22528, 100000, 0x05, ZOV_PART_FLAG_EXTENDED, 2},
                         {24576, 28672, 0x83, ZOV_PART_FLAG_LOGICAL, 5},
                         {55296, 20480, 0x07, ZOV_PART_FLAG_LOGICAL, 6},
                         {77824, 40960, 0x06, ZOV_PART_FLAG_LOGICAL, 7},
                         {200000, 4096, 0x83, 0, 3}};
    size_t i = 0;
    for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p), ++i) {
        ASSERT_LT(i, std::size(want));
        EXPECT_EQ(p->start, want[i].start);
        EXPECT_EQ(p->length, want[i].length);
        // end is the last sector itself, not the one after it: 2048 + 20480 - 1 = 22527.
        EXPECT_EQ(p->end, want[i].start + want[i].length - 1);
        EXPECT_EQ(+p->head.start, want[i].start);
        EXPECT_EQ(p->head.type, want[i].type);
        EXPECT_EQ(p->head.flags, want[i].flags);
        EXPECT_EQ(p->part_number, want[i].number);
        // Unformatted partitions are of unknown kind and count every sector as used.
        if (zov_partition_is_backup(p)) {
            EXPECT_EQ(+p->head.used_sectors, p->length);
        }
    }
    // The loop alone would also pass on a list that ends early.
    EXPECT_EQ(i, std::size(want));
    // These are the sectors ahead of the first partition, which starts at 2048.
    EXPECT_EQ(d->boot_sector_count, 2048u);
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, MbrWrittenBackIsIdenticalForSfdisk) {
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
    std::string before = SfdiskParts(image);
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    // Wipe the table and every extended table, then write them from the model.
    ZeroSectors(image, 0, 1);
    // A logical partition's extended table lies 2048 sectors in front of it, so the wipes start at
    // 24576 - 2048 = 22528, 55296 - 2048 = 53248 and 77824 - 2048 = 75776. The model was read
    // before the wipe and is now the one place that still has the table.
    for (auto* p = zov_extended_partition(d)->logical; p; p = p->next)
        ZeroSectors(image, p->start - 2048, 2048);
    ASSERT_EQ(zov_table_write(d), 0);
    EXPECT_EQ(SfdiskParts(image), before);
    std::string out;
    EXPECT_EQ(zovdisk::testfix::Run({"sfdisk", "--verify", image}, &out), 0) << out;
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, GptWithNamesAndAttributesRoundTrips) {
    std::string error;
    std::vector<Part> parts = {{2048, 40960, "ef00"}, {43008, 60000, "0700"}, {103008, 50000, "8300"}};
    parts[0].name = "EFI system";
    parts[1].name = "Data ü";
    // Sets the highest and the lowest attribute bit, so a value cut to 32 bits would show up in
    // the checks below.
    parts[1].attributes = (1ull << 63) | 1;
    ASSERT_TRUE(MakeDisk(image, 204800, true, parts, error)) << error;
    std::string before = Tool({"sgdisk", "-p", image});
    std::string attrs_before = Tool({"sgdisk", "-A", "2:show", image});
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->table_kind, ZOV_TABLE_GPT);
    BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->head.type, 0xEF);
    p = zov_disk_next_partition(d, p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->head.type, 0xEE);
    EXPECT_EQ(p->start, 43008u);
    EXPECT_EQ(p->length, 60000u);
    const auto* tb = reinterpret_cast<const ZOV_PART_TABLE_BYTES*>(p->head.own2);
    EXPECT_EQ(+tb->attributes, (1ull << 63) | 1);
    EXPECT_EQ(platform::win32::FromField(reinterpret_cast<const WCHAR*>(tb->name), 36), u"Data ü");
    EXPECT_EQ(d->boot_sector_count, 2048u);  // protective MBR, header, entries and the gap

    // Wipe both GPT copies and the protective MBR, then write from the model.
    ZeroSectors(image, 0, 34);
    ZeroSectors(image, 204800 - 33, 33);
    ASSERT_EQ(zov_gpt_table_write(d), 0);
    EXPECT_EQ(Tool({"sgdisk", "-p", image}), before);
    EXPECT_EQ(Tool({"sgdisk", "-A", "2:show", image}), attrs_before);
    std::string verify = Tool({"sgdisk", "-v", image});
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, GptReadFromBackupWhenPrimaryIsDamaged) {
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 204800, true, {{2048, 40960, "0700"}}, error)) << error;
    // Sector 1 holds the primary header. The protective MBR in sector 0 stays, so the disk still
    // announces a GPT and the backup has to supply the entries.
    ZeroSectors(image, 1, 1);
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->part_list, nullptr);
    EXPECT_EQ(d->part_list->start, 2048u);
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, BadTablesGiveClearErrors) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& image);
    };
    const Case cases[] = {
        {"partition past the disk's end",
         [](const std::string& img) {
             uint8_t e[4];
             // Bytes 12 to 15 of an MBR entry hold its length. The first partition would then
             // reach to 2048 + 300000 = 302048, beyond the disk's 262144 sectors.
             uint32_t big = 300000;
             memcpy(e, &big, 4);
             WriteBytes(img, 446 + 12, e, 4);
         }},
        {"loop in the extended chain",
         [](const std::string& img) {
             // The last extended table points back at the first one's successor.
             uint8_t s[512];
             int fd = open(img.c_str(), O_RDWR);
             ASSERT_EQ(pread(fd, s, 512, 22528 * 512), 512);
             // The second entry of an extended table, at 446 + 16 = 462, links to the next table.
             // The link in its bytes 8 to 11 counts from the start of the extended partition: here
             // 53248 - 22528 = 30720, and in the next table 75776 - 22528 = 53248.
             uint32_t rel_second = 0;
             memcpy(&rel_second, s + 462 + 8, 4);
             uint64_t second = 22528 + rel_second;
             ASSERT_EQ(pread(fd, s, 512, static_cast<off_t>(second * 512)), 512);
             memcpy(&rel_second, s + 462 + 8, 4);
             uint64_t third = 22528 + rel_second;
             ASSERT_EQ(pread(fd, s, 512, static_cast<off_t>(third * 512)), 512);
             // The last table has no link yet, so a type and a nonzero length are filled in along
             // with the position; otherwise the entry could pass for an empty one and end the
             // chain.
             s[462 + 4] = 0x05;
             uint32_t back = static_cast<uint32_t>(second - 22528);
             memcpy(s + 462 + 8, &back, 4);
             uint32_t one = 1000;
             memcpy(s + 462 + 12, &one, 4);
             ASSERT_EQ(pwrite(fd, s, 512, static_cast<off_t>(third * 512)), 512);
             close(fd);
         }},
        {"overlapping primaries",
         [](const std::string& img) {
             uint32_t start = 3000;
             // The offset comes to 446 + 32 + 8 = 486, the start field of the third entry.
             // Partition 3 moves from 200000 to 3000 and, with 4096 sectors, lies inside the
             // first, which covers 2048 to 22527.
             WriteBytes(img, 446 + 16 * 5 - 16 * 5 + 446 - 446 + 16 * 2 + 8, &start, 4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The image is built anew for every case, so one case's damage does not reach the next.
        ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
        c.damage(image);
        int flag = 0;
        std::u16string buffer(5120, u'\0');
        // Without a record, the failure is seen through the flag and the buffer. Both are locals
        // of this loop, so the pointers are withdrawn before they go out of scope.
        libzovdisk_set_thread_gui(nullptr, buffer.data(), &flag);
        EXPECT_EQ(Open(image), nullptr);
        libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
        EXPECT_EQ(flag, 1);
        EXPECT_NE(buffer[0], u'\0');
    }
}

TEST_F(TableTest, GarbageOrTruncatedDisksNeverCrash) {
    // A sector 0 of noise with a signature: either no table or a clear refusal.
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 4096, false, {}, error));
    std::vector<uint8_t> noise(512);
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        // The fixed seed gives the same noise on every run. The byte is taken from bits 16 to 23,
        // as the low bits of such a generator repeat after short periods.
        for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
        noise[510] = 0x55;
        noise[511] = 0xAA;
        // Leaves the boot flag of the four entries at 0x00 or 0x80, the two valid values, so that
        // a reader cannot turn the sector down for that byte alone.
        for (int i = 0; i < 4; ++i) noise[446 + 16 * i] &= 0x80;
        WriteBytes(image, 0, noise.data(), 512);
        _DISK_INFOMATION* d = Open(image);
        if (d) {
            for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
                EXPECT_LE(p->start + p->length, 4096u);
            zov_destroy_all_disks(d);
        }
    }
    // A disk shorter than one sector.
    std::ofstream(dir.File("tiny.img")) << "abc";
    _DISK_INFOMATION* tiny = Open(dir.File("tiny.img"));
    EXPECT_EQ(tiny, nullptr);
}

TEST_F(TableTest, ClearedEntryComesBackFromTheHandedBackSector) {
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
    std::string before = SfdiskParts(image);
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    // One primary and one logical partition.
    for (uint32_t number : {3u, 6u}) {
        BACKUP_PARTITION_INFO* target = nullptr;
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            if (p->part_number == number)
                target = p;
        ASSERT_NE(target, nullptr);
        uint8_t sector[512];
        uint64_t at = 0;
        // Clears the entry on disk and hands back the sector as it was, with its position in at.
        // For partition 6 that sector is an extended table and not sector 0, so the write below
        // has to go to at.
        ASSERT_EQ(zov_clear_part_entry(target, sector, &at), 0);
        std::string cleared = SfdiskParts(image);
        // sfdisk pads the start to twelve characters, hence the different number of spaces.
        EXPECT_EQ(cleared.find("start=" + std::string(number == 3 ? "      200000" : "       55296")),
                  std::string::npos)
            << cleared;
        ASSERT_EQ(d->ops->open(d, ZOV_OPEN_WRITE), 0);
        ASSERT_EQ(d->ops->write_sectors(d, at, 1, sector), 1);
        d->ops->close(d);
        // The second round relies on this: the table must be whole again before partition 6 is
        // cleared.
        EXPECT_EQ(SfdiskParts(image), before);
    }
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, BootCodeAndActiveFlag) {
    std::string error;
    std::string other = dir.File("other.img");
    ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
    ASSERT_TRUE(MakeDisk(other, 65536, false, {{2048, 8192, "83"}}, error)) << error;
    // The first 440 bytes of an MBR are boot code; the disk identifier and the table come after
    // them and must stay as they are.
    uint8_t code[440];
    for (int i = 0; i < 440; ++i) code[i] = static_cast<uint8_t>(i * 7);
    WriteBytes(other, 0, code, sizeof code);
    _DISK_INFOMATION* src = Open(other);
    _DISK_INFOMATION* dst = Open(image);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    std::string before = SfdiskParts(image);
    ASSERT_EQ(zov_restore_mbr(dst, src), 0);
    EXPECT_EQ(SfdiskParts(image), before);  // the table stays
    uint8_t got[440];
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, got, 440, 0), 440);
    close(fd);
    EXPECT_EQ(memcmp(got, code, 440), 0);

    BACKUP_PARTITION_INFO* third = nullptr;
    for (auto* p = dst->part_list; p; p = p->next)
        if (p->part_number == 3)
            third = p;
    ASSERT_EQ(zov_restore_set_partition_bootable(third), 0);
    std::string parts = SfdiskParts(image);
    EXPECT_NE(parts.find("start=      200000, size=        4096, type=83, bootable"), std::string::npos)
        << parts;
    EXPECT_EQ(parts.find("2048, size=       20480, type=c, bootable"), std::string::npos) << parts;
    zov_destroy_all_disks(src);
    zov_destroy_all_disks(dst);
}

TEST_F(TableTest, DiskTableFileGivesTheModelItsDisks) {
    std::string error;
    std::string second = dir.File("second.img");
    ASSERT_TRUE(MakeDisk(image, 262144, false, kMbrLayout, error)) << error;
    ASSERT_TRUE(MakeDisk(second, 65536, true, {{2048, 8192, "8300"}}, error)) << error;
    std::string table = dir.File("disks");
    std::ofstream(table) << image << "\n" << second << "\n";
    setenv("ZOV_DISK_TABLE", table.c_str(), 1);
    ASSERT_EQ(zov_init_disk(), 0);
    _DISK_INFOMATION* list = libzovdisk_get_disk_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    // Disk numbers follow the order of the lines in the table file.
    EXPECT_EQ(list->disk_number, 0u);
    EXPECT_EQ(list->table_kind, ZOV_TABLE_MBR);
    EXPECT_EQ(list->next->disk_number, 1u);
    EXPECT_EQ(list->next->table_kind, ZOV_TABLE_GPT);
    EXPECT_EQ(list->next->next, nullptr);
    // A folder on no listed disk belongs to no partition.
    EXPECT_EQ(zov_path_to_part(u"/tmp"), nullptr);
    zov_uninit_disk();
    EXPECT_EQ(libzovdisk_get_disk_list(), nullptr);
    unsetenv("ZOV_DISK_TABLE");
}

TEST_F(TableTest, GptEntryClearedAndPutBackAndOntoALargerDisk) {
    std::string error;
    ASSERT_TRUE(MakeDisk(image, 204800, true, {{2048, 40960, "0700"}, {43008, 60000, "8300"}}, error))
        << error;
    std::string before = Tool({"sgdisk", "-p", image});
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* second = d->part_list->next;
    ASSERT_EQ(zov_clear_gpt_part_entry(second), 0);
    std::string cleared = Tool({"sgdisk", "-p", image});
    EXPECT_EQ(cleared.find("43008"), std::string::npos) << cleared;
    EXPECT_NE(Tool({"sgdisk", "-v", image}).find("No problems found"), std::string::npos);
    // Clearing changed the disk but left the entry in the model, so writing the whole table brings
    // it back.
    ASSERT_EQ(zov_gpt_table_write(d), 0);
    EXPECT_EQ(Tool({"sgdisk", "-p", image}), before);

    // The same table on a disk twice the size: the backup moves to the new end.
    std::filesystem::resize_file(image, 409600 * 512);
    // The model was opened at the old size, so the new one is set by hand; the place of the backup
    // depends on it.
    d->geometry.total_sectors = 409600;
    ASSERT_EQ(zov_gpt_table_write(d), 0);
    std::string verify = Tool({"sgdisk", "-v", image});
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    _DISK_INFOMATION* again = Open(image);
    ASSERT_NE(again, nullptr);
    // The backup takes the last 33 sectors, 409567 to 409599, which leaves 409566 as the last
    // usable one.
    EXPECT_EQ(again->gpt_last_usable, 409600u - 34);
    EXPECT_EQ(again->part_list->next->start, 43008u);
    zov_destroy_all_disks(again);
    zov_destroy_all_disks(d);
}

TEST_F(TableTest, PartitionsBeyond32BitSectorsNeedAGpt) {
    // A sparse 2.5 TiB disk: nothing but the tables is ever written.
    const uint64_t total = 5368709120ull;
    std::string error;
    ASSERT_TRUE(MakeDisk(image, total, false, {}, error)) << error;
    _DISK_INFOMATION* d = Open(image);
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = zov_alloc_partition();
    p->start = p->head.start = 2048;
    // 2^32 sectors, one more than the 32-bit length field of an MBR entry can hold.
    p->length = p->head.length = 0x100000000ull;
    p->end = p->start + p->length - 1;
    p->head.type = 0x07;
    ASSERT_EQ(zov_part_add(d, p), 0);
    int flag = 0;
    std::u16string buffer(5120, u'\0');
    libzovdisk_set_thread_gui(nullptr, buffer.data(), &flag);
    EXPECT_EQ(zov_table_write(d), -1);
    libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
    EXPECT_NE(platform::win32::ToUtf8(buffer.c_str()).find("2^32"), std::string::npos);
    // The same model that was refused as an MBR goes through as a GPT, whose sector numbers have
    // 64 bits.
    ASSERT_EQ(zov_gpt_table_write(d), 0);
    std::string printed = Tool({"sgdisk", "-p", image});
    EXPECT_NE(printed.find("4294969343"), std::string::npos) << printed;  // last sector 2048 + 2^32 - 1
    zov_destroy_all_disks(d);
}

}  // namespace
