/*
 * Formats image files with the real mkfs tools, repairs them through the buffer functions or
 * FixPartition, and checks the outcome in two ways. ExpectPosition parses the sector again to
 * compare the three position fields, and fsck.fat or ntfsfix judges the volume as a whole. Further
 * tests give the repair damaged, mismatched or foreign data and expect a particular last error
 * with the bytes unchanged. Each test works in its own temporary directory, so the mkfs, fsck and
 * ntfsfix programs are needed but root is not.
 */
#include "zovfsfix/fsfix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "platform/win32/error.h"
#include "run_program.h"

namespace fs = std::filesystem;
using platform::fsfix::BootSectorInfo;
using platform::fsfix::FixPartition;
using platform::fsfix::FixResult;
using platform::fsfix::FsKind;
using platform::fsfix::Geometry;
using platform::fsfix::ParseBootSector;

namespace {

class FsFixTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "fsfix-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so templ holds the real directory name only
        // after this call.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Growing an empty file gives an image that reads as zeros and takes little disk space until
    // it is written.
    std::string Image(const std::string& name, uint64_t bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path).close();
        fs::resize_file(path, bytes);
        return path;
    }
    // mib << 20 turns MiB into bytes, so 64 becomes 67108864. The -h 0 option sets hidden sectors
    // to 0, which makes a later change to 2048 visible.
    std::string MakeFat(const std::string& fatBits, uint64_t mib) {
        std::string path = Image("fat" + fatBits + ".img", mib << 20);
        ProgramResult r = RunProgram({"mkfs.vfat", "-F", fatBits, "-h", "0", "-n", "RESTORED", path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return path;
    }
    // -p 0 sets the partition start to 0, while -H 16 and -S 32 set heads and sectors per track to
    // values other than those in kMoved.
    std::string MakeNtfs(uint64_t mib) {
        std::string path = Image("ntfs.img", mib << 20);
        ProgramResult r = RunProgram({"mkntfs", "-F", "-Q", "-p", "0", "-H", "16", "-S", "32", path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return path;
    }

    // The vector starts zeroed and the read is not checked, so bytes past the end of the file come
    // back as zeros.
    static std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t size) {
        std::vector<uint8_t> data(size);
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
        return data;
    }
    static void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
        // Opening for both input and output keeps the existing contents; output alone would
        // truncate the image.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Expects 512 readable bytes. The ASSERT leaves only this helper, so the calling test
    // continues after a failed parse.
    static void ExpectPosition(const uint8_t* sector, const Geometry& g) {
        BootSectorInfo info;
        ASSERT_TRUE(ParseBootSector(sector, 512, info));
        EXPECT_EQ(info.sectorsPerTrack, g.sectorsPerTrack);
        EXPECT_EQ(info.heads, g.heads);
        EXPECT_EQ(info.hiddenSectors, g.startSector);
    }
    static void ExpectFatClean(const std::string& path) {
        ProgramResult r = RunProgram({"fsck.fat", "-n", path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // fsck.fat only warns (exit 0) about a backup boot sector that disagrees.
        EXPECT_EQ(r.output.find("differences"), std::string::npos) << r.output;
    }

    std::string dir_;
};

// In the order sectors per track, heads, start sector; 2048 sectors of 512 bytes put the partition
// at 1 MiB.
const Geometry kMoved{63, 255, 2048};

struct FatCase {
    const char* bits;
    uint64_t mib;
    FsKind kind;
};

TEST_F(FsFixTest, FixPartitionMovesEveryFatKindAndFsckAgrees) {
    // The sizes suit the FAT width passed to mkfs.vfat, and ParseBootSector must work out the same
    // kind from the sector alone.
    for (const FatCase& c : {FatCase{"12", 4, FsKind::kFat12}, FatCase{"16", 32, FsKind::kFat16},
                             FatCase{"32", 64, FsKind::kFat32}}) {
        SCOPED_TRACE(c.bits);
        std::string img = MakeFat(c.bits, c.mib);
        BootSectorInfo before;
        // The temporary vector lives until the end of the full expression, so the pointer stays
        // valid during the call.
        ASSERT_TRUE(ParseBootSector(ReadBytes(img, 0, 512).data(), 512, before));
        EXPECT_EQ(before.kind, c.kind);
        EXPECT_EQ(before.hiddenSectors, 0u);

        FixResult result;
        ASSERT_TRUE(FixPartition(img, 0, 0, kMoved, &result)) << platform::win32::GetLastError();
        EXPECT_EQ(result.kind, c.kind);
        // Only FAT32 has a backup boot sector, so the flag must stay false for the other two
        // kinds.
        EXPECT_EQ(result.backupFixed, c.kind == FsKind::kFat32);
        ExpectPosition(ReadBytes(img, 0, 512).data(), kMoved);
        if (c.kind == FsKind::kFat32)
            ExpectPosition(ReadBytes(img, before.backupBootSector * 512ull, 512).data(), kMoved);
        ExpectFatClean(img);
    }
}

TEST_F(FsFixTest, FatBufferFixReachesTheBackupOnlyWhenTheBufferHoldsIt) {
    std::string img = MakeFat("32", 64);
    // 256 * 512 = 131072 bytes, far more than the 3584 needed to include a backup in sector 6.
    std::vector<uint8_t> piece = ReadBytes(img, 0, 256 * 512);  // a restore's first piece
    ASSERT_EQ(libzovfat_fix_fat_bootsector(piece.data(), 63, 255, 2048, piece.size()), 0);
    WriteBytes(img, 0, piece);
    ExpectPosition(piece.data(), kMoved);
    ExpectFatClean(img);

    // A caller that hands over one sector gets only that sector repaired; the backup is not guessed at.
    std::vector<uint8_t> one = ReadBytes(img, 0, 512);
    std::vector<uint8_t> backupBefore = ReadBytes(img, 6 * 512, 512);
    // Uses values other than kMoved, because the sector already carries those from the first
    // repair.
    ASSERT_EQ(libzovfat_fix_fat_bootsector(one.data(), 32, 64, 4096), 0);
    ExpectPosition(one.data(), {32, 64, 4096});
    EXPECT_EQ(ReadBytes(img, 6 * 512, 512), backupBefore);
}

TEST_F(FsFixTest, NtfsFixRepairsTheBackupAtTheEndAndNtfsfixAgrees) {
    const uint64_t bytes = 64ull << 20;
    std::string img = MakeNtfs(64);
    BootSectorInfo info;
    ASSERT_TRUE(ParseBootSector(ReadBytes(img, 0, 512).data(), 512, info));
    ASSERT_EQ(info.kind, FsKind::kNtfs);
    EXPECT_EQ(info.hiddenSectors, 0u);

    // The buffer form repairs the first sector alone, which leaves the copy at the end disagreeing.
    std::vector<uint8_t> first = ReadBytes(img, 0, 512);
    ASSERT_EQ(libzovntfs_fix_ntfs_bootsector(first.data(), 63, 255, 2048), 0);
    ExpectPosition(first.data(), kMoved);
    WriteBytes(img, 0, first);
    // ntfsfix compares the boot sector with its copy and objects, which shows that the
    // disagreement is real before FixPartition removes it.
    EXPECT_NE(RunProgram({"ntfsfix", "-n", img}).exitCode, 0);

    FixResult result;
    ASSERT_TRUE(FixPartition(img, 0, bytes, kMoved, &result));
    EXPECT_EQ(result.kind, FsKind::kNtfs);
    EXPECT_TRUE(result.backupFixed);
    // totalSectors does not count the sector holding the copy, so the copy begins at exactly
    // totalSectors * 512.
    ExpectPosition(ReadBytes(img, info.totalSectors * 512, 512).data(), kMoved);
    ProgramResult r = RunProgram({"ntfsfix", "-n", img});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The volume sits 1 MiB into a 70 MiB disk and ends at 65 MiB. Sector 0 of the disk must not
// change, which would happen if the offset were dropped from a write.
TEST_F(FsFixTest, PartitionInsideADiskImageIsRepairedAtItsOffset) {
    std::string fat = MakeFat("32", 64);
    std::string disk = Image("disk.img", 70ull << 20);
    const uint64_t start = 2048;
    WriteBytes(disk, start * 512, ReadBytes(fat, 0, 64ull << 20));
    std::vector<uint8_t> mbrBefore = ReadBytes(disk, 0, 512);

    // Leaves out the result argument, so this also covers a repair with no FixResult to fill.
    ASSERT_TRUE(FixPartition(disk, start * 512, 64ull << 20, {63, 255, static_cast<uint32_t>(start)}));
    ExpectPosition(ReadBytes(disk, start * 512, 512).data(), {63, 255, 2048});
    EXPECT_EQ(ReadBytes(disk, 0, 512), mbrBefore);
    // fsck.fat expects the volume at the start of the file, so the repaired partition is copied
    // back out of the disk image.
    WriteBytes(fat, 0, ReadBytes(disk, start * 512, 64ull << 20));
    ExpectFatClean(fat);
}

TEST_F(FsFixTest, BootSectorsThatAreNotWhatTheyClaimAreRefusedUntouched) {
    std::vector<uint8_t> fat32 = ReadBytes(MakeFat("32", 64), 0, 512);
    std::vector<uint8_t> ntfs = ReadBytes(MakeNtfs(16), 0, 512);
    // Takes the sector by value, so each case changes its own copy and fat32 and ntfs stay intact.
    // The patch must fit within the sector, as nothing checks its length.
    auto with = [](std::vector<uint8_t> s, size_t at, std::vector<uint8_t> bytes) {
        memcpy(s.data() + at, bytes.data(), bytes.size());
        return s;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        bool fat;  // which repair is asked for
    };
    // Offsets and bytes are as stored, low byte first: {0x01, 0x02} at 11 is 0x0201 = 513, and
    // {0xFE, 0x00} at 0x32 puts the backup in sector 254. Each patch breaks one field, so the
    // refusal can be traced to a single check.
    const std::vector<Case> cases = {
        {"NTFS handed to the FAT repair", ntfs, true},
        {"FAT handed to the NTFS repair", fat32, false},
        {"all zeros", std::vector<uint8_t>(512, 0), true},
        {"no 55AA signature", with(fat32, 510, {0, 0}), true},
        {"sector size 513", with(fat32, 11, {0x01, 0x02}), true},
        {"three sectors per cluster", with(fat32, 13, {3}), true},
        {"no reserved sectors", with(fat32, 14, {0, 0}), true},
        {"backup beyond the reserved area", with(fat32, 0x32, {0xFE, 0x00}), true},
        {"FAT area larger than the volume", with(fat32, 0x24, {0xFF, 0xFF, 0xFF, 0x0F}), true},
        {"NTFS without a size", with(ntfs, 0x28, {0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"NTFS MFT beyond the volume", with(ntfs, 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), false},
        {"NTFS with a FAT count", with(ntfs, 16, {2}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer = c.sector;
        int rc = c.fat ? libzovfat_fix_fat_bootsector(buffer.data(), 63, 255, 2048)
                       : libzovntfs_fix_ntfs_bootsector(buffer.data(), 63, 255, 2048);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(platform::win32::GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
        // The sector is compared whole, so a repair that wrote first and refused afterwards would
        // fail here.
        EXPECT_EQ(buffer, c.sector);
    }
    EXPECT_EQ(libzovfat_fix_fat_bootsector(nullptr, 63, 255, 2048), -1);
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_INVALID_PARAMETER);
    // 511 is one byte short of the minimum. A bad argument gives a different error from a sector
    // that was read and not recognised.
    EXPECT_EQ(libzovfat_fix_fat_bootsector(fat32.data(), 63, 255, 2048, 511), -1);
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_INVALID_PARAMETER);
}

// The first 8192 bytes cover more than the 4096 that FixOnDisk reads at the start.
TEST_F(FsFixTest, FixPartitionWritesNothingOnAnUnknownFileSystem) {
    std::string img = Image("ext.img", 8ull << 20);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", img}).exitCode, 0);
    std::vector<uint8_t> before = ReadBytes(img, 0, 8192);
    EXPECT_FALSE(FixPartition(img, 0, 0, kMoved));
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(ReadBytes(img, 0, 8192), before);

    // 9 MiB lies past the end of the 8 MiB image, so the offset is refused before the image is
    // read.
    EXPECT_FALSE(FixPartition(img, 9ull << 20, 0, kMoved));
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FixPartition(dir_ + "/missing.img", 0, 0, kMoved));
    EXPECT_EQ(platform::win32::GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Filling sector 6 with 0xA5 leaves it without a jump byte, OEM name or signature, so neither
// parser accepts it. The repair must still succeed on the main sector and report through
// backupFixed that the backup was skipped.
TEST_F(FsFixTest, ABackupThatIsNotABootSectorIsLeftAlone) {
    std::string img = MakeFat("32", 64);
    std::vector<uint8_t> junk(512, 0xA5);
    WriteBytes(img, 6 * 512, junk);
    FixResult result;
    ASSERT_TRUE(FixPartition(img, 0, 0, kMoved, &result));
    EXPECT_FALSE(result.backupFixed);
    EXPECT_EQ(ReadBytes(img, 6 * 512, 512), junk);
    ExpectPosition(ReadBytes(img, 0, 512).data(), kMoved);
}

}  // namespace
