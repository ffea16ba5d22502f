// The bytes the engine writes, against a golden set: a fixed disk image (a hand-made MBR, an empty
// FAT12 made with constant serial and times, a partition of patterned sectors) backed up in full and
// then incrementally with a fixed clock. The golden volumes are kept gzip-compressed beside this file:
// golden/deflate/ holds what the engine writes now (ZOV_UPDATE_GOLDEN=1 rewrites it), golden/ the set
// the zlib-compressing engine wrote before, which must still restore and validate to the same disk.
// Every set is also read back by the independent reader, whose inflater is plain zlib.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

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

// The golden disk before and after the incremental's changes, and the two snapshots written of it.
struct GoldenRun {
    std::string before, after;  // whole-disk bytes
};

void ChangeDisk(const std::string& image) {
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t s : {10u, 255u, 256u, 257u, 599u})
        ASSERT_EQ(::pwrite(fd, PatternSector(s, 99).data(), 512, off_t((kRawStart + s) * 512)), 512);
    ::close(fd);
}

// Backs the golden disk up in full, changes sectors around a unit boundary and at the end, and
// stores the changes incrementally, with a fixed clock.
void WriteGoldenSets(const std::string& image, const std::string& folder, GoldenRun& run) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string why;
    ASSERT_TRUE(MakeGoldenDisk(image, why)) << why;
    run.before = ReadFile(image);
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

    ChangeDisk(image);
    run.after = ReadFile(image);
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
}

// Puts the set written before the change into `folder`.
void UnpackOldSet(const std::string& folder) {
    ::mkdir(folder.c_str(), 0755);
    for (const char* name : {"gold0.zir", "gold1.zir"}) {
        std::string bytes = Gunzip(SourceDir() + "/diskbackup/tests/golden/" + name + ".gz");
        ASSERT_FALSE(bytes.empty()) << name;
        WriteFile(folder + "/" + name, bytes);
    }
}

// The independent reader's view of a set's records, without the places that depend on how long the
// compressed units came out (the run table of an incremental follows its units).
std::string RecordsOf(const std::string& folder) {
    std::string script =
        "import sys,json; sys.path.insert(0, sys.argv[1]); import zir_reader as z\n"
        "s = z.ImageSet(sys.argv[2], 'gold')\n"
        "for n in s.snapshots:\n"
        "  for d in n['disks']:\n"
        "    for p in d['partitions']:\n"
        "      p['runs'] = s.runs_of(p); p.pop('runs_offset')\n"
        "print(json.dumps(s.snapshots, sort_keys=True))\n";
    std::string out;
    EXPECT_EQ(Run({"python3", "-c", script, SourceDir() + "/tests/tools", folder}, &out), 0) << out;
    return out;
}

// Both partitions of the golden disk: start sector and count.
const std::pair<uint64_t, uint64_t> kParts[] = {{kFatStart, kFatSectors}, {kRawStart, kRawSectors}};

std::string PartBytes(const std::string& disk, uint64_t start, uint64_t count) {
    return disk.substr(size_t(start * 512), size_t(count * 512));
}

TEST(Golden, FullAndIncrementalVolumesEqualTheGoldenSet) {
    TempDir dir;
    std::string image = dir.File("golden.img"), folder = dir.File("out");
    GoldenRun run;
    ASSERT_NO_FATAL_FAILURE(WriteGoldenSets(image, folder, run));

    const std::string golden = SourceDir() + "/diskbackup/tests/golden/deflate/";
    const bool update = std::getenv("ZOV_UPDATE_GOLDEN") != nullptr;
    for (const char* name : {"gold0.zir", "gold1.zir"}) {
        std::string written = ReadFile(folder + "/" + name);
        ASSERT_FALSE(written.empty()) << name;
        if (update) {
            ::mkdir(golden.c_str(), 0755);
            Gzip(golden + name + ".gz", written);
            continue;
        }
        std::string expected = Gunzip(golden + name + ".gz");
        ASSERT_FALSE(expected.empty()) << "no golden " << name;
        EXPECT_EQ(written.size(), expected.size()) << name;
        EXPECT_EQ(FirstDifference(written, expected), -1) << name;
    }
    // What the compressor does not decide is the same as in the set written before it changed.
    std::string old_folder = dir.File("old");
    ASSERT_NO_FATAL_FAILURE(UnpackOldSet(old_folder));
    std::string now = RecordsOf(folder), before = RecordsOf(old_folder);
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(now, before);
}

// Each snapshot of a set, as the plain-zlib reader extracts it, is the disk it was taken of.
void ExpectReadBackByZlib(const std::string& folder, const GoldenRun& run, const TempDir& dir) {
    auto snaps = ListSet(folder, "gold");
    ASSERT_EQ(snaps.size(), 2u);
    for (size_t i = 0; i < snaps.size(); ++i) {
        const std::string& disk = i == 0 ? run.before : run.after;
        ASSERT_EQ(snaps[i].parts.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE("snapshot " + std::to_string(i) + " partition " + std::to_string(k));
            std::string out = dir.File("x.bin"), log;
            ASSERT_TRUE(
                ExtractPart(folder, "gold", snaps[i].first_vol, snaps[i].parts[k].signature, out, &log))
                << log;
            EXPECT_TRUE(ReadFile(out) == PartBytes(disk, kParts[k].first, kParts[k].second));
        }
    }
}

TEST(Golden, SetsReadBackThroughPlainZlib) {
    TempDir dir;
    std::string image = dir.File("golden.img"), folder = dir.File("out");
    GoldenRun run;
    ASSERT_NO_FATAL_FAILURE(WriteGoldenSets(image, folder, run));
    ExpectReadBackByZlib(folder, run, dir);
    std::string old_folder = dir.File("old");
    ASSERT_NO_FATAL_FAILURE(UnpackOldSet(old_folder));
    ExpectReadBackByZlib(old_folder, run, dir);
}

// The set the zlib-compressing engine wrote validates, and each snapshot restores to its disk.
TEST(Golden, SetWrittenBeforeRestoresAndValidatesUnchanged) {
    TempDir dir;
    std::string image = dir.File("golden.img"), why;
    ASSERT_TRUE(MakeGoldenDisk(image, why)) << why;
    GoldenRun run;
    run.before = ReadFile(image);
    ASSERT_NO_FATAL_FAILURE(ChangeDisk(image));
    run.after = ReadFile(image);
    std::string folder = dir.File("old");
    ASSERT_NO_FATAL_FAILURE(UnpackOldSet(folder));
    SmallPools(6, 3);
    Gui gui;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("snapshot " + std::to_string(i));
        auto snaps = Load(folder, "gold");
        ASSERT_EQ(snaps.size(), 2u);
        RESTORE_PARAM v;
        v.folder = W(folder);
        v.base_name = u"gold";
        v.psnap = snaps[i];
        ASSERT_EQ(ZovValidationThread(&v), 1);
        std::string info = InfoText(gui.data);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        EXPECT_NE(info.find("Validation finished successfully"), std::string::npos) << info;

        snaps = Load(folder, "gold");
        std::string dest = dir.File("dest" + std::to_string(i) + ".img");
        zovdisk::testfix::Run({"truncate", "-s", std::to_string(kDiskSectors * 512), dest});
        _DISK_INFOMATION* target = zov_open_disk_model(W(dest).c_str(), 1);
        ASSERT_NE(target, nullptr);
        _DISK_INFOMATION* rd = zov_construct_restore_disk(target, libzovimg_get_model_disks(snaps[i]));
        ASSERT_NE(rd, nullptr) << gui.Shown();
        RESTORE_PARAM r;
        r.folder = W(folder);
        r.base_name = u"gold";
        r.psnap = snaps[i];
        r.whole_disk = 1;
        r.restore_disk[0] = rd;
        ASSERT_EQ(ZovRestorationThread(&r), 1);
        info = InfoText(gui.data);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        EXPECT_NE(info.find("Restore finished successfully"), std::string::npos) << info;
        zov_destroy_all_disks(rd);
        zov_destroy_all_disks(target);
        Unload();
        const std::string& disk = i == 0 ? run.before : run.after;
        std::string restored = ReadFile(dest);
        for (const auto& [start, count] : kParts) {
            std::string got = PartBytes(restored, start, count), want = PartBytes(disk, start, count);
            // The restore's boot-sector fix gives the FAT the destination's geometry (63 sectors a
            // track, 255 heads).
            if (start == kFatStart) {
                zir::Put16(reinterpret_cast<uint8_t*>(want.data()) + 24, 63);
                zir::Put16(reinterpret_cast<uint8_t*>(want.data()) + 26, 255);
            }
            EXPECT_EQ(FirstDifference(got, want), -1) << "partition at " << start;
        }
    }
}

}  // namespace
