// The bytes the engine writes, against a golden set: a fixed disk image (a hand-made MBR, an empty
// FAT12 made with constant serial and times, a partition of patterned sectors) backed up in full and
// then incrementally with a fixed clock. The golden volumes are kept gzip-compressed beside this file;
// ZOV_UPDATE_GOLDEN=1 rewrites them.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

constexpr uint64_t kFatStart = 63, kFatSectors = 4096;
constexpr uint64_t kRawStart = 4159, kRawSectors = 600;
constexpr uint64_t kDiskSectors = 8192;

void Entry(uint8_t* mbr, int slot, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* e = mbr + 446 + 16 * slot;
    e[4] = type;
    zir::Put32(e + 8, start);
    zir::Put32(e + 12, count);
}

// Sector s of the patterned partition: its number, then a byte pattern; every fifth sector is zero.
std::string PatternSector(uint64_t s, uint8_t salt) {
    std::string sec(512, '\0');
    if (s % 5 == 4)
        return sec;
    for (size_t i = 0; i < 512; ++i) sec[i] = char((s * 7 + i / 16 + salt) & 0xFF);
    zir::Put32(reinterpret_cast<uint8_t*>(sec.data()), uint32_t(s));
    return sec;
}

bool MakeGoldenDisk(const std::string& image, std::string& why) {
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(kDiskSectors * 512)) != 0)
        return false;
    uint8_t mbr[512] = {};
    zir::Put32(mbr + 440, 0x474F4C44);
    Entry(mbr, 0, 0x01, uint32_t(kFatStart), uint32_t(kFatSectors));
    Entry(mbr, 1, 0x83, uint32_t(kRawStart), uint32_t(kRawSectors));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    bool ok = ::pwrite(fd, mbr, 512, 0) == 512;
    for (uint64_t s = 0; ok && s < kRawSectors; ++s)
        ok = ::pwrite(fd, PatternSector(s, 0).data(), 512, off_t((kRawStart + s) * 512)) == 512;
    ::close(fd);
    if (!ok)
        return false;
    return Run({"mkfs.fat", "--invariant", "-F", "12", "-i", "1234ABCD", "-n", "GOLDEN",
                "--offset=" + std::to_string(kFatStart), "-h", std::to_string(kFatStart), image,
                std::to_string(kFatSectors / 2)},
               &why) == 0;
}

void Gzip(const std::string& path, const std::string& data) {
    gzFile f = gzopen(path.c_str(), "wb9");
    ASSERT_NE(f, nullptr) << path;
    gzwrite(f, data.data(), unsigned(data.size()));
    gzclose(f);
}

// Offset of the first differing byte, or -1.
int64_t FirstDifference(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return int64_t(i);
    return a.size() == b.size() ? -1 : int64_t(n);
}

TEST(Golden, FullAndIncrementalVolumesEqualTheGoldenSet) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TempDir dir;
    std::string image = dir.File("golden.img"), folder = dir.File("out"), why;
    ASSERT_TRUE(MakeGoldenDisk(image, why)) << why;
    ::mkdir(folder.c_str(), 0755);
    SmallPools(6, 3);
    Gui gui;
    int64_t clock = 1700000000;
    zovbak::TestHooks().now = [&clock] { return clock; };

    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    DISK_BACKUP_PARAM full = Param(folder, "gold");
    full.comment = u"golden set";
    ASSERT_EQ(ZovBackupThread(&full, d, nullptr), 1);
    zov_destroy_all_disks(d);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();

    // Change sectors around a unit boundary and at the end, then store the changes.
    int fd = ::open(image.c_str(), O_WRONLY);
    for (uint64_t s : {10u, 255u, 256u, 257u, 599u})
        ASSERT_EQ(::pwrite(fd, PatternSector(s, 99).data(), 512, off_t((kRawStart + s) * 512)), 512);
    ::close(fd);
    clock += 3600;
    _STORAGE_DATA_* st = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(st, W(folder + "/").c_str(), u"gold", 0), 0);
    d = OpenModel(image);
    ASSERT_NE(d, nullptr);
    DISK_BACKUP_PARAM inc = Param(folder, "gold", ZOV_BACKUP_INCREMENTAL);
    ASSERT_EQ(ZovBackupThread(&inc, d, nullptr), 1);
    zov_destroy_all_disks(d);
    libzovimg_unload_image(st);
    zovbak::TestHooks().now = nullptr;
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();

    const std::string golden = SourceDir() + "/diskbackup/tests/golden/";
    const bool update = std::getenv("ZOV_UPDATE_GOLDEN") != nullptr;
    for (const char* name : {"gold0.zir", "gold1.zir"}) {
        std::string written = ReadFile(folder + "/" + name);
        ASSERT_FALSE(written.empty()) << name;
        if (update) {
            Gzip(golden + name + ".gz", written);
            continue;
        }
        std::string expected = Gunzip(golden + name + ".gz");
        ASSERT_FALSE(expected.empty()) << "no golden " << name;
        EXPECT_EQ(written.size(), expected.size()) << name;
        EXPECT_EQ(FirstDifference(written, expected), -1) << name;
    }
}

}  // namespace
