// The sibling snapshot product in a backup, against its double: the replaced boot code put back into
// the stored master boot record, and protected partitions taken from its cluster map and driver.
#include "backup_fixture.h"
#include "sibling_double.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

// Two fixtures share this code. Sibling builds a one-partition image whose first sector starts
// with kOwn, runs the backup thread directly on the test's thread, and reads the written volume
// back to compare bytes. The product appears either as registry entries plus a data file, or as a
// double installed through a global pointer; in both forms a record passed in the backup
// parameters goes with it. PyxClient involves no backup: it drives the shared device object
// against a driver double, which has to be started before Open can succeed.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;
namespace sd = zovbak::testing;

namespace {

constexpr uint8_t kOwn[4] = {0xFA, 0xE9, 0xE8, 0x00};

std::string Sector(const std::string& image, uint64_t n) {
    std::string b = ReadFile(image);
    return b.substr(n * 512, 512);
}

void PutSector(const std::string& image, uint64_t n, const std::string& data) {
    int fd = ::open(image.c_str(), O_WRONLY);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(::pwrite(fd, data.data(), 512, off_t(n * 512)), 512);
    ::close(fd);
}

// The first saved sector as stored in the first volume.
std::string StoredMbr(const std::string& volume) {
    std::string v = ReadFile(volume);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(v.data());
    // Offset 102 of the volume holds the 64-bit position of the disk record. The record's
    // boot_offset also counts from the start of the volume, so it can index v directly.
    uint64_t disks = zir::Get64(b + 102);
    auto d = zir::ZIR_DISK_RECORD::Parse(b + disks);
    return v.substr(d.boot_offset, 512);
}

class Sibling : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZOV_STATE_DIR", state.path().c_str(), 1);
        SmallPools(4, 2);
        std::string error;
        ASSERT_TRUE(MakeDisk(image, 2048 + 16384 + 2048, false, {Part(2048, 16384, "83")}, error)) << error;
        ::mkdir(folder.c_str(), 0755);
        ::mkdir(product.c_str(), 0755);
        // Random content makes a cluster read from the wrong place show up as a difference, and
        // the fixed seed gives the same disk on every run.
        std::mt19937 rng(9);
        std::string data(16384 * 512, 0);
        for (auto& c : data) c = char(rng());
        int fd = ::open(image.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 2048 * 512), ssize_t(data.size()));
        ::close(fd);
        // From here on mbr mirrors sector 0: Candidate copies it and the tests compare the stored
        // sector with it. It is read after MakeDisk has written the partition table and patched
        // before it goes back to the image.
        mbr = Sector(image, 0);
        std::memcpy(mbr.data(), kOwn, 4);  // the product's boot code in place
        PutSector(image, 0, mbr);
    }
    void TearDown() override {
        // The double is a local of a test body while this pointer is global, so it is cleared
        // before another test can reach an object that no longer exists.
        zovbak::SetSiblingProduct(nullptr);
        sd::RemoveRegistry();
    }
    // A candidate sector: the disk's table, the given code byte and signature.
    std::string Candidate(char code, bool same_signature, bool own = false) {
        std::string s = mbr;
        // Only the 440 code bytes change; the disk signature at 440 and the table at 446 stay as
        // on the disk.
        std::memset(s.data(), code, 440);
        if (own)
            std::memcpy(s.data(), kOwn, 4);
        if (!same_signature)
            s[440] ^= 0x5A;
        return s;
    }
    int Backup(DISK_BACKUP_PARAM& p) {
        _DISK_INFOMATION* d = OpenModel(image);
        EXPECT_NE(d, nullptr);
        // The model is built anew from the image on each call, so changes to it must be made here,
        // between opening and the backup.
        if (tweak)
            tweak(d);
        int rc = ZovBackupThread(&p, d, nullptr);
        zov_destroy_all_disks(d);
        return rc;
    }
    TempDir state, dir;
    // These initializers call dir.File, so dir has to be declared before them.
    std::string image = dir.File("disk.img"), folder = dir.File("out"), product = dir.File("product"), mbr;
    std::function<void(_DISK_INFOMATION*)> tweak;
    Gui gui;
};

TEST_F(Sibling, ReplacedBootCodeIsPutBackFromTheDataFile) {
    std::string other_table = mbr;
    // Byte 8 of the first table entry is the low byte of its start sector: 2048 becomes 2049.
    other_table[446 + 8] ^= 1;  // not this disk's table
    std::memset(other_table.data(), 'x', 440);
    // The first two cases fix the choice: a sector with another table is passed over, a candidate
    // with the disk's signature beats an earlier one without it, and otherwise the first with the
    // right table is taken. Thus {other_table, a, b} stores b, and {other_table, a, c} stores a.
    struct Case {
        const char* name;
        bool registry, data;
        std::vector<std::string> sectors;
        char expect;            // first code byte stored; 0: unchanged
        std::string said = "";  // in the debug output
    } cases[] = {
        {"signature match wins", true, true, {other_table, Candidate('a', false), Candidate('b', true)}, 'b'},
        {"first candidate", true, true, {other_table, Candidate('a', false), Candidate('c', false)}, 'a'},
        {"candidate holds the product's code",
         true,
         true,
         {Candidate('d', true, true)},
         0,
         " IsOurMbr(pBackup) is ture\r\n"},
        {"no candidate", true, true, {other_table}, 0, "pBackup is NULL!\r\n"},
        {"first saved sector unsigned",
         true,
         true,
         {std::string(512, '\0'), Candidate('g', true)},
         0,
         "*(WORD*)(MbrBackup + 0x1fe)=0 !=0x55aa"},
        {"no product folder", false, true, {Candidate('e', true)}, 0},
        {"no data file", true, false, {Candidate('f', true)}, 0, "crete " + product + "/Dravin.dat error=2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registry and data file are reset for each case; otherwise the cases without a folder or
        // a file would find those of an earlier one.
        sd::RemoveRegistry();
        ::unlink((product + "/Dravin.dat").c_str());
        if (c.registry) {
            ASSERT_TRUE(sd::InstallRegistry(product));
        }
        std::string sectors;
        for (auto& s : c.sectors) sectors += s;
        // The longest list has three sectors, 1536 bytes, so this only pads with zeros and cuts
        // nothing off.
        sectors.resize(4096, 0);
        if (c.data) {
            ASSERT_TRUE(sd::WriteDataFile(product, 40, std::vector<uint8_t>(sectors.begin(), sectors.end())));
        }
        // The same 40 is given to WriteDataFile, so record and data file agree. The record must
        // outlive Backup, as the parameters hold only its address.
        auto record = sd::MakeRecord({}, 40);
        // The case's index goes into the base name, so each case writes and reads its own set: m0,
        // m1 and so on.
        DISK_BACKUP_PARAM p = Param(folder, "m" + std::to_string(&c - cases));
        p.sibling_record = record.data();
        ::setenv("ZOV_DEBUG_OUTPUT", "1", 1);
        ::testing::internal::CaptureStderr();
        int rc = Backup(p);
        // The capture ends before the first assertion that can leave the loop, so a failure does
        // not keep stderr redirected.
        std::string said = ::testing::internal::GetCapturedStderr();
        ::unsetenv("ZOV_DEBUG_OUTPUT");
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        std::string stored = StoredMbr(folder + "/" + platform::win32::ToUtf8(p.base_name) + "0.zir");
        EXPECT_EQ(stored.substr(440), mbr.substr(440));  // signature and table as on the disk
        if (c.expect) {
            EXPECT_EQ(stored.substr(0, 440), std::string(440, c.expect));
        } else {
            EXPECT_EQ(stored, mbr);
        }
    }
    // The last case installed the registry and nothing has removed it yet, so the lookup must
    // still find the folder.
    EXPECT_EQ(zovbak::FindSiblingProductFolder(), W(product));
}

TEST_F(Sibling, ProtectedPartitionIsStoredFromTheClusterMapThroughTheDriver) {
    sd::SiblingDouble product_double(image);
    // The protected partition is the second one: its clusters take indexes 2016 to 2527, across the
    // map's 2048-cluster block edge (stretch 31-33 straddles it).
    product_double.used.assign(2016 + 512, 0);
    // Cluster c is entry 2016 + c: 31 is entry 2047, the last of one block, 32 is entry 2048, the
    // first of the next, and 511 is entry 2527, the last in the vector.
    for (int c : {0, 1, 2, 31, 32, 33, 100, 511}) product_double.used[2016 + c] = 1;
    zovbak::SetSiblingProduct(&product_double);
    // The second length, 16384 sectors, is that of the image's partition: 512 clusters of 32
    // sectors. The sibling_part value 1 set below selects it, counting from zero.
    auto record = sd::MakeRecord({64000, 16384}, 0);
    tweak = [](_DISK_INFOMATION* d) {
        BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr);
        p->head.protected_disk = 1;
        p->head.protected_part = 1;
        p->head.sibling_part = 1;
    };
    DISK_BACKUP_PARAM p = Param(folder, "prot");
    p.sibling_record = record.data();
    ASSERT_EQ(Backup(p), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    auto snaps = ListSet(folder, "prot");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].parts[0].stored_sectors, 8u * 32);
    std::string out = dir.File("x.img"), disk = ReadFile(image);
    ASSERT_TRUE(ExtractPart(folder, "prot", 0, snaps[0].parts[0].signature, out));
    std::string got = ReadFile(out);
    // For c = 31 this compares sector 992 of the extracted partition with sector 3040 of the disk.
    for (int c : {0, 1, 2, 31, 32, 33, 100, 511})
        EXPECT_EQ(got.substr(size_t(c) * 32 * 512, 32 * 512),
                  disk.substr((2048 + size_t(c) * 32) * 512, 32 * 512))
            << c;
    // Cluster 3 holds random bytes on the disk, so zeros here prove that it was skipped.
    EXPECT_EQ(got.substr(3 * 32 * 512, 32 * 512), std::string(32 * 512, '\0'));  // not used, not stored

    // A map the product cannot answer fails the partition instead of dropping its clusters.
    product_double.fail_map = true;
    DISK_BACKUP_PARAM again = Param(folder, "fail");
    again.sibling_record = record.data();
    // The thread returns 1 for a failed job too; the failure shows in the error count and in the
    // set not being listed.
    ASSERT_EQ(Backup(again), 1);
    EXPECT_GE(gui.data.errorCount.load(), 1);
    EXPECT_TRUE(ListSet(folder, "fail").empty());
}

TEST_F(Sibling, AbsentProductLeavesTheBackupAsItIs) {
    EXPECT_TRUE(zovbak::FindSiblingProductFolder().empty());
    uint8_t query[12304] = {2};
    EXPECT_FALSE(zovbak::Sibling()->QueryMap(query));
    DISK_BACKUP_PARAM p = Param(folder, "plain");
    ASSERT_EQ(Backup(p), 1);
    ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(StoredMbr(folder + "/plain0.zir"), mbr);
}

}  // namespace

namespace {

// The driver client against a double of the product's driver behind the control device.
class PyxClient : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZOV_RUNTIME_DIR", dir_.File("run").c_str(), 1);
        image_ = dir_.File("disk.bin");
        disk_.resize(600 * 512);
        // Each sector n starts with the byte n modulo 256, so a read shifted by a sector is
        // noticed.
        for (size_t i = 0; i < disk_.size(); ++i) disk_[i] = char(i * 7 + i / 512);
        std::ofstream(image_, std::ios::binary).write(disk_.data(), std::streamsize(disk_.size()));
    }
    // The device object is shared between tests, so an open connection must not carry over to the
    // next.
    void TearDown() override { zovbak::PyxDevice().Close(); }
    zovdisk::testfix::TempDir dir_;
    std::string image_, disk_;
};

TEST_F(PyxClient, ReadsInPacketsThatFitTheControlRequest) {
    sd::PyxDriverDouble driver(image_);
    ASSERT_TRUE(driver.Start());
    zovbak::CPyxDevice& pyx = zovbak::PyxDevice();
    ASSERT_EQ(pyx.Open(), zovbak::S_OK);
    std::string got(300 * 512, '\0');
    ASSERT_EQ(pyx.ReadSectorA(0, 100, 300, got.data()), zovbak::S_OK);
    EXPECT_TRUE(got == disk_.substr(100 * 512, 300 * 512));
    EXPECT_EQ(driver.packets.load(), 3);  // 127 + 127 + 46
    EXPECT_EQ(driver.largest.load(), zovbak::CPyxDevice::kReadSectors);
    EXPECT_EQ(pyx.ReadSectorA(0, 0, 0, got.data()), zovbak::E_INVALIDARG);
    EXPECT_NE(pyx.ReadSectorA(0, 590, 20, got.data()), zovbak::S_OK);  // beyond the disk
    pyx.Release();
    EXPECT_FALSE(pyx.IsOpen());
}

TEST_F(PyxClient, OpenFailsWithoutTheDriverOrWithABadReply) {
    zovbak::CPyxDevice& pyx = zovbak::PyxDevice();
    // This must run before the driver double starts; the expected value is the Win32 error wrapped
    // as an HRESULT, 0x80070002.
    EXPECT_EQ(pyx.Open(), HRESULT(0x80070000u | ::ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(pyx.IsOpen());
    sd::PyxDriverDouble driver(image_);
    driver.bad_marker = true;
    ASSERT_TRUE(driver.Start());
    // The driver now answers but with a bad marker, and a refused reply must leave the device
    // closed.
    EXPECT_EQ(pyx.Open(), zovbak::E_FAIL);
    EXPECT_FALSE(pyx.IsOpen());
}

}  // namespace
