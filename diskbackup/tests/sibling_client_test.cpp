// The main program's client of the sibling product against its doubles: the protected-system record
// found through the driver, the service object and its product type, the disk identifier.
#include "sibling_double.h"

#include "seams.h"
#include "sibling.h"
#include "platform/win32/text.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs the client against doubles of the sibling's driver and service. PyxRecord builds two disk
// images, the second posing as the system disk, and follows the lookup from the drive letter
// through the driver's disk list and the first sector to the copies of the record. PyxService
// swaps in a service object and counts how often it is created and what type is remembered. The
// open device, the record, the service and the remembered type outlive a single call, so the
// fixtures reset them around each test.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace sd = zovbak::testing;
using zovdisk::testfix::Part;
using zovdisk::testfix::TempDir;

namespace {

// The first four bytes of the system disk's sector 0. With other bytes there the lookup gives 0,
// even if a record sector follows them.
constexpr uint8_t kOwn[4] = {0xFA, 0xE9, 0xE8, 0x00};
constexpr uint32_t kRecordSector = 100;  // copies at 228 and 356, in the gap before the partition

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites just the given bytes at the start of a sector: sector 228 begins at byte 116736. The
// image must exist already, as the file is opened without creating it.
void Put(const std::string& image, uint64_t sector, const void* data, size_t bytes) {
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, bytes, off_t(sector * 512)), ssize_t(bytes));
    ::close(fd);
}

// The caller owns the model and frees it with zov_destroy_all_disks.
_DISK_INFOMATION* Model(const std::string& image) {
    return zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
}

class PyxRecord : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZOV_RUNTIME_DIR", dir.File("run").c_str(), 1);
        ::unsetenv("ZOV_DEBUG_OUTPUT");
        std::string error;
        for (const auto& image : {other, system})
            ASSERT_TRUE(zovdisk::testfix::MakeDisk(image, 4096, false, {Part(2048, 2048, "83")}, error))
                << error;
        uint8_t s0[512];
        int fd = ::open(system.c_str(), O_RDONLY);
        ASSERT_EQ(::pread(fd, s0, 512, 0), 512);
        ::close(fd);
        // Only bytes 0 to 7 of the sector read back are changed: the boot code, then the record's
        // sector number. The partition table that MakeDisk wrote stays as it was.
        std::memcpy(s0, kOwn, 4);
        zir::Put32(s0 + 4, kRecordSector);
        Put(system, 0, s0, 512);
    }
    void TearDown() override {
        zovbak::PyxDevice().Close();
        zovbak::PyxFreeSystemRecord();
        ::unsetenv("ZOV_DEBUG_OUTPUT");
    }
    // The model of both disks, the system drive on the second; the product numbers them the same.
    void OpenModel(bool lettered = true) {
        // Builds a chain of two disks. Giving C to the partition on the second makes that one the
        // system disk, which is why the tests expect disk number 1.
        model = Model(other);
        ASSERT_NE(model, nullptr);
        model->next = Model(system);
        ASSERT_NE(model->next, nullptr);
        if (lettered)
            zov_disk_next_partition(model->next, nullptr)->head.drive_letter = 'C';
    }
    bool StartDriver() {
        // Same order as the model's chain, and filled in before Start.
        driver.disks = {other, system};
        return driver.Start();
    }
    ~PyxRecord() override {
        // Runs after TearDown, so the device is closed before the model goes. The model stays null
        // if a test stopped before OpenModel.
        if (model)
            zov_destroy_all_disks(model);
    }
    TempDir dir;
    std::string other = dir.File("disk0.img"), system = dir.File("disk1.img");
    sd::PyxDriverDouble driver{other};
    _DISK_INFOMATION* model = nullptr;
};

TEST_F(PyxRecord, RecordIsTakenFromTheFirstCopyThatPassesItsTest) {
    // The two valid records differ in content, so comparing the buffer tells which copy was taken.
    auto good = sd::MakeRecord({64000, 16384}, 0), second = sd::MakeRecord({777}, 5);
    auto bad_marker = good, bad_sum = good, too_big = good;
    // Each broken record fails one test: byte 8 belongs to the marker, while byte 600 is outside
    // it and upsets just the sum.
    bad_marker[8] ^= 1;
    bad_sum[600] ^= 1;
    zir::Put32(too_big.data(), 0x10000);  // a size beyond the record must not drive the sum
    std::vector<uint64_t> many(35, 32);
    auto too_many = sd::MakeRecord(many, 0);  // 35 entries do not fit the record
    const std::vector<uint8_t> none;
    // The cases hold references and pointers to the vectors above, which must outlive the loop.
    struct Case {
        const char* name;
        const std::vector<uint8_t>& first;
        const std::vector<uint8_t>& next;
        const std::vector<uint8_t>* expect;  // null: refused, buffer zero
    } cases[] = {
        {"first copy", good, second, &good},
        {"marker broken", bad_marker, second, &second},
        {"sum broken", bad_sum, second, &second},
        {"both broken", bad_sum, bad_marker, nullptr},
        {"size beyond the record", too_big, too_big, nullptr},
        {"too many entries", too_many, too_many, nullptr},
    };
    OpenModel();
    ASSERT_TRUE(StartDriver());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies are written again for each case, so nothing is left from the case before. At
        // 2048 bytes a copy fills four sectors, here 228 to 231.
        Put(system, kRecordSector + 128, c.first.data(), 2048);
        Put(system, kRecordSector + 256, c.next.data(), 2048);
        BOOL got = zovbak::GetProtectedDiskPartInfo(model, u'C');
        EXPECT_EQ(got, c.expect ? 1 : 0);
        // The buffer is there even when no copy passes. A refusal leaves 2048 zero bytes in it,
        // not the record of the case before.
        const uint8_t* record = zovbak::PyxSystemRecord();
        ASSERT_NE(record, nullptr);
        std::vector<uint8_t> have(record, record + 2048);
        EXPECT_EQ(have, c.expect ? *c.expect : std::vector<uint8_t>(2048, 0));
        EXPECT_EQ(int(zovbak::PyxSystemDiskNumber()), 1);
    }
}

TEST_F(PyxRecord, DebugOutputTellsEachStep) {
    auto good = sd::MakeRecord({64000}, 0), bad = good;
    bad[8] ^= 1;
    // The first copy has a broken marker, so the lookup has to read on and both positions show up:
    // 100 + 128 = 228 and 100 + 256 = 356.
    Put(system, kRecordSector + 128, bad.data(), 2048);
    Put(system, kRecordSector + 256, good.data(), 2048);
    OpenModel();
    ASSERT_TRUE(StartDriver());
    ::setenv("ZOV_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zovbak::GetProtectedDiskPartInfo(model, u'C'), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "begin  Sector = GetProtectSystemData()\r\n"
              "Sector = GetProtectSystemData()=100 \r\n"
              "ReadSectorA readsector times 1  pos=228\r\n"
              "ReadSectorA readsector times 2  pos=356\r\n"
              "GetProtectedDiskPartInfo() return 1  \r\n");
}

TEST_F(PyxRecord, NoRecordWithoutTheProductsBootCodeDriverOrSystemDisk) {
    // Without the driver.
    OpenModel();
    ::setenv("ZOV_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zovbak::GetProtectSystemData(model, u'C'), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pyx.Open() failure in GetProtectSystemData()\r\n");
    ::unsetenv("ZOV_DEBUG_OUTPUT");
    ASSERT_TRUE(StartDriver());
    EXPECT_EQ(zovbak::GetProtectSystemData(model, u'C'), kRecordSector);
    EXPECT_EQ(zovbak::GetProtectSystemData(model, u'D'), 0u);  // no disk holds the system drive
    // The system disk's first sector with its own boot code: no record.
    const uint8_t plain[4] = {0x33, 0xC0, 0x8E, 0xD0};
    // Just four bytes are replaced. The sector number after them still says 100, so it is the boot
    // code that decides.
    Put(system, 0, plain, 4);
    EXPECT_EQ(zovbak::GetProtectSystemData(model, u'C'), 0u);
    EXPECT_EQ(zovbak::GetProtectedDiskPartInfo(model, u'C'), 0);
}

TEST_F(PyxRecord, SystemDiskNotAmongTheProductsDisks) {
    OpenModel();
    // The driver reports two disks, as many as the model has, but neither is the system disk's
    // image.
    driver.disks = {other, other};
    ASSERT_TRUE(driver.Start());
    EXPECT_EQ(zovbak::GetProtectSystemData(model, u'C'), 0u);
}

class PyxService : public ::testing::Test {
protected:
    void SetUp() override {
        // With no delay the failed tries follow each other at once; TearDown sets 1000 again.
        zovbak::SetPyxRetryDelay(0);
        zovbak::PyxRelease();
        zovbak::PyxForgetProductType();
    }
    void TearDown() override {
        // The service object is released while the double still stands behind it, before the
        // product is taken away.
        zovbak::PyxRelease();
        zovbak::PyxForgetProductType();
        zovbak::SetSiblingProduct(nullptr);
        zovbak::SetPyxRetryDelay(1000);
    }
    TempDir dir;
    sd::SiblingDouble product{dir.File("none")};
};

TEST_F(PyxService, AbsentServiceGivesTypeOneAfterItsRetries) {
    EXPECT_EQ(zovbak::PyxOpen(), zovbak::REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(zovbak::PyxIsOpen());
    EXPECT_EQ(zovbak::PyxGetProductType(), 1u);

    // The type 1 found above is remembered, so it must be forgotten before the double can be
    // asked.
    zovbak::PyxForgetProductType();
    zovbak::SetSiblingProduct(&product);
    product.failing_creates = 6;
    EXPECT_EQ(zovbak::PyxOpen(), zovbak::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(product.creates, 6);  // the first try and five more
    EXPECT_EQ(zovbak::PyxGetProductType(), 1u);
}

TEST_F(PyxService, TypeIsBitsEightToFifteenAskedOnce) {
    zovbak::SetSiblingProduct(&product);
    // The first five creations fail and the sixth succeeds, the last try PyxOpen makes.
    product.failing_creates = 5;
    // Bits 8 to 15 of 0x12340200 are 0x02, so the type is 2; the bits above and below must not
    // leak in.
    product.type_word = 0x12340200;
    ASSERT_EQ(zovbak::PyxOpen(), zovbak::S_OK);
    EXPECT_EQ(product.creates, 6);
    EXPECT_EQ(zovbak::PyxOpen(), zovbak::S_OK);  // already made
    EXPECT_EQ(product.creates, 6);
    EXPECT_EQ(zovbak::PyxGetProductType(), 2u);
    // This word would give 3. Still getting 2 shows that the answer was remembered and the service
    // not asked again.
    product.type_word = 0x0300;
    EXPECT_EQ(zovbak::PyxGetProductType(), 2u);  // once per process

    zovbak::PyxForgetProductType();
    // A service that is open but fails the question gives type 1, the same as an absent one.
    product.fail_type = true;
    EXPECT_EQ(zovbak::PyxGetProductType(), 1u);
}

TEST(PyxRegister, ProxyLibraryIsNeverRegisteredHere) {
    TempDir dir;
    ::setenv("ZOV_STATE_DIR", dir.path().c_str(), 1);
    ::setenv("ZOV_DEBUG_OUTPUT", "1", 1);
    // The system's bitness decides the expected text: on a 32-bit system this message comes both
    // times, on a 64-bit one the first call is silent.
    const std::string not_applicable = ZovOsIsWin64() ? "" : "is 32 OS!\r\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zovbak::RegisterPyxServPsDll(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), not_applicable);
    // With the registry in place a 64-bit system gets further and reports the missing
    // regsvr32.exe. The call returns 0 either way.
    ASSERT_TRUE(sd::InstallRegistry(dir.path()));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zovbak::RegisterPyxServPsDll(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              ZovOsIsWin64() ? "PyxServPS32.dll: no regsvr32.exe on this system\r\n" : not_applicable);
    sd::RemoveRegistry();
    ::unsetenv("ZOV_DEBUG_OUTPUT");
}

TEST(PyxReport, OsFieldsGoToTheDebugOutput) {
    ::setenv("ZOV_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zovbak::PyxReportOs(), 1);
    std::string said = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZOV_DEBUG_OUTPUT");
    // rfind with position 0 matches at the very start or not at all, so this tests a prefix. The
    // version after it depends on the system and is left open.
    EXPECT_EQ(said.rfind("OS: platform=4 product type=1 version=", 0), 0u) << said;
    EXPECT_EQ(said.substr(said.size() - 2), "\r\n");
}

TEST(DiskIdentifier, GptDiskGuidChecksumElseMbrSignature) {
    TempDir dir;
    for (bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        std::string image = dir.File(gpt ? "gpt.img" : "mbr.img"), error;
        ASSERT_TRUE(
            zovdisk::testfix::MakeDisk(image, 8192, gpt, {Part(2048, 2048, gpt ? "8300" : "83")}, error))
            << error;
        std::string bytes = ReadAll(image);
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        // On GPT the header is in sector 1 and the disk GUID is 56 bytes into it, so the checksum
        // covers bytes 568 to 583. On MBR the signature is the four bytes at 440 of sector 0.
        const uint32_t expect = gpt ? uint32_t(crc32(0, b + 512 + 56, 16)) : zir::Get32(b + 440);
        _DISK_INFOMATION* d = Model(image);
        ASSERT_NE(d, nullptr);
        uint32_t id = 0;
        EXPECT_TRUE(zovbak::GetDiskIdentifier(d, id));
        EXPECT_EQ(id, expect);
        // The id starts at 0, so an expected value of 0 would match even if the function had never
        // written one.
        EXPECT_NE(expect, 0u);
        zov_destroy_all_disks(d);
    }
}

}  // namespace
