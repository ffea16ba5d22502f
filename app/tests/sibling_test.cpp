// The sibling product's RunOnce entry in a private registry store, its protected-system record read
// within bounds, and the protected-mode marking over a disk model of an image file.
#include "zovwin/sibling.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/text.h"
#include "sibling_double.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovwin/prompter.h"

using namespace zovdisk::testfix;
using platform::win32::ToUtf8;

namespace {

// Keeps each message as UTF-8, so the tests can compare against plain literals and count how many
// boxes one call raised.
struct Recorder : IPrompter {
    int MsgBox(const WString& text, int, int) override {
        boxes.push_back(ToUtf8(text));
        return 8;
    }
    bool PromptList(const WString&, const std::vector<WString>&) override { return true; }
    std::vector<std::string> boxes;
};

// Where the closing quote goes depends on the folder text. A bare folder, or one with only an
// opening quote, is closed after uninstall.exe; a folder already quoted at both ends keeps its
// quotes, and the file name follows outside them. The two spaces before -undri are part of the
// expected command.
TEST(KyvFix, CommandQuotedAsOneCommand) {
    const std::pair<const char16_t*, const char*> rows[] = {
        {u"C:\\Program Files\\Vantorel", "\"C:\\Program Files\\Vantorel\\uninstall.exe\"  -undri"},
        {u"\"C:\\Vantorel", "\"C:\\Vantorel\\uninstall.exe\"  -undri"},
        {u"\"C:\\Vantorel\"", "\"C:\\Vantorel\"\\uninstall.exe  -undri"},
    };
    for (auto [folder, cmd] : rows) EXPECT_EQ(ToUtf8(ZovKyvFixCommand(folder)), cmd) << ToUtf8(folder);
}

TEST(KyvFix, SetWhileTheProductIsThereAndDeletedAgain) {
    TempDir dir;
    ::setenv("ZOV_STATE_DIR", dir.path().c_str(), 1);
    // The order matters: the add must fail while no product is registered and succeed only after
    // InstallRegistry. A failed add leaves no value behind, and deleting succeeds once, then
    // reports false because nothing is left to delete.
    EXPECT_FALSE(ZovAddRunOnceKyvFix());  // no product
    EXPECT_TRUE(ZovRunOnceKyvFixValue().empty());
    ASSERT_TRUE(zovbak::testing::InstallRegistry(dir.path()));
    ASSERT_TRUE(ZovAddRunOnceKyvFix());
    const std::string value = ToUtf8(ZovRunOnceKyvFixValue());
    EXPECT_EQ(value.front(), '"');
    EXPECT_NE(value.find("uninstall.exe\"  -undri"), std::string::npos) << value;
    EXPECT_TRUE(ZovDelRunOnceKyvFix());
    EXPECT_TRUE(ZovRunOnceKyvFixValue().empty());
    EXPECT_FALSE(ZovDelRunOnceKyvFix());
    zovbak::testing::RemoveRegistry();
    ::unsetenv("ZOV_STATE_DIR");
}

// Builds a record by hand, zero wherever nothing is written. A partition entry takes 48 bytes,
// with its start at 0, length at 16 and disk number at 43; a disk entry takes 16, with its number
// at 0 and id at 8. Entries beyond the room are not copied, but the counts are stored as given.
std::vector<uint8_t> Record(std::vector<ProtectedSystemView::Part> parts,
                            std::vector<ProtectedSystemView::Disk> disks) {
    std::vector<uint8_t> r(2048, 0);
    r[kPsrPartCountAt] = uint8_t(parts.size());
    r[kPsrDiskCountAt] = uint8_t(disks.size());
    for (size_t i = 0; i < parts.size() && i < kPsrMaxParts; ++i) {
        uint8_t* e = r.data() + kPsrPartsAt + 48 * i;
        std::memcpy(e, &parts[i].bootBegin, 8);
        std::memcpy(e + 16, &parts[i].length, 8);
        e[43] = parts[i].diskNumber;
    }
    for (size_t i = 0; i < disks.size() && i < kPsrMaxDisks; ++i) {
        uint8_t* e = r.data() + kPsrDisksAt + 16 * i;
        e[0] = disks[i].number;
        std::memcpy(e + 8, &disks[i].diskId, 4);
    }
    return r;
}

TEST(ProtectedRecord, CountsBeyondTheRoomAreRefused) {
    auto r = Record({{2048, 100, 1}}, {{1, 0xABCD}});
    ProtectedSystemView v = ZovReadProtectedSystem(r.data(), r.size());
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.parts[0].bootBegin, 2048u);
    EXPECT_EQ(v.parts[0].length, 100u);
    EXPECT_EQ(v.parts[0].diskNumber, 1);
    EXPECT_EQ(v.disks[0].diskId, 0xABCDu);
    r[kPsrPartCountAt] = 200;
    EXPECT_FALSE(ZovReadProtectedSystem(r.data(), r.size()).valid);
    // 34 partitions are still accepted although only the first entry is filled in, since the rest
    // are zero. Putting the count back in range also leaves the disk count of 5 as the reason for
    // the next refusal.
    r[kPsrPartCountAt] = 34;
    EXPECT_TRUE(ZovReadProtectedSystem(r.data(), r.size()).valid);
    r[kPsrDiskCountAt] = 5;
    EXPECT_FALSE(ZovReadProtectedSystem(r.data(), r.size()).valid);
    EXPECT_FALSE(ZovReadProtectedSystem(r.data(), 1000).valid);
}

class ProtectMark : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeDisk(
            dir_.File("d.img"), 200000, false,
            {Part(2048, 60000, "c", false, Fs::Fat32), Part(70000, 20000, "83"), Part(100000, 20000, "83")},
            error))
            << error;
        disk_ = zov_open_disk_model(platform::win32::FromUtf8(dir_.File("d.img")).c_str(), 0);
        ASSERT_NE(disk_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the model may never have been
        // opened.
        if (disk_)
            zov_destroy_all_disks(disk_);
    }
    // Counts from zero in the model's own order and gives nullptr when the disk has fewer
    // partitions.
    BACKUP_PARTITION_INFO* Nth(int n) {
        BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk_, nullptr);
        while (p && n--) p = zov_disk_next_partition(disk_, p);
        return p;
    }
    bool Mark(const std::vector<uint8_t>& r, Recorder& rec) {
        // Every disk identifies itself as 0x1234, so a record matches only if its disk entry
        // carries that id.
        auto id = [](_DISK_INFOMATION*, uint32_t& v) {
            v = 0x1234;
            return true;
        };
        return ZovSetBackupProtectPart(disk_, ZovReadProtectedSystem(r.data(), r.size()), id, &rec);
    }
    TempDir dir_;
    _DISK_INFOMATION* disk_ = nullptr;
};

// A reset clears the choices of a backup, whole_disk and protected_part, but must leave the
// sibling numbers. Marking an empty list reports false, and marking partitions 0 and 2 leaves
// partition 1 unselected.
TEST_F(ProtectMark, CollectAndResetKeepTheSiblingNumbers) {
    Nth(0)->head.sibling_disk = 3;
    Nth(0)->head.sibling_part = 2;
    Nth(0)->head.protected_part = 1;
    disk_->whole_disk = 1;
    ZovResetBackupSelection(disk_);
    EXPECT_EQ(disk_->whole_disk, 0u);
    EXPECT_EQ(Nth(0)->head.protected_part, 0);
    EXPECT_EQ(Nth(0)->head.sibling_disk, 3);
    EXPECT_EQ(Nth(0)->head.sibling_part, 2);
    EXPECT_FALSE(ZovMarkBackupSelection({}));
    EXPECT_TRUE(ZovMarkBackupSelection({Nth(0), Nth(2)}));
    EXPECT_EQ(Nth(0)->selected, 1u);
    EXPECT_EQ(Nth(1)->selected, 0u);
    EXPECT_EQ(Nth(2)->selected, 1u);
    EXPECT_EQ(disk_->whole_disk, 0u);
}

TEST_F(ProtectMark, MarksExactlyTheProtectedPartitions) {
    Recorder rec;
    // The starts 70000 and 100000 are those of partitions 1 and 2, and sibling_part is their
    // position in the record, 0 and 1. Partition 0 stays unselected but still gets protected_disk,
    // as it lies on the same disk.
    ASSERT_TRUE(Mark(Record({{70000, 19000, 1}, {100000, 20000, 1}}, {{1, 0x1234}}), rec));
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_EQ(Nth(0)->selected, 0u);
    EXPECT_EQ(Nth(0)->head.protected_disk, 1);
    EXPECT_EQ(Nth(1)->selected, 1u);
    EXPECT_EQ(Nth(1)->head.protected_part, 1);
    EXPECT_EQ(Nth(1)->head.sibling_disk, 1);
    EXPECT_EQ(Nth(1)->head.sibling_part, 0);
    EXPECT_EQ(Nth(1)->length, 19000u);  // the product's length
    EXPECT_EQ(Nth(2)->head.sibling_part, 1);
}

TEST_F(ProtectMark, MismatchesAreRefused) {
    // Each row spoils one thing in an otherwise matching record, such as a start of 70001 instead
    // of 70000. A fresh Recorder per row shows that each refusal raises exactly one box.
    const struct {
        const char* name;
        std::vector<uint8_t> record;
    } rows[] = {
        {"start sector of no partition", Record({{70001, 100, 1}}, {{1, 0x1234}})},
        {"other disk number", Record({{70000, 100, 2}}, {{1, 0x1234}})},
        {"disk not identified", Record({{70000, 100, 1}}, {{1, 0x9999}})},
        {"count above the room",
         [] {
             auto r = Record({{70000, 100, 1}}, {{1, 0x1234}});
             r[kPsrPartCountAt] = 200;
             return r;
         }()},
    };
    for (const auto& row : rows) {
        Recorder rec;
        EXPECT_FALSE(Mark(row.record, rec)) << row.name;
        ASSERT_EQ(rec.boxes.size(), 1u) << row.name;
        EXPECT_EQ(rec.boxes[0], "Protect part != Backup Part");
    }
}

}  // namespace
