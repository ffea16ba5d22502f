// The post-restore fixes' texts and the boot configuration listing: diskpart scripts, the single
// boot-time check exclusion, the listing parser (and its entry limit), identifiers that may reach
// bcdedit, and a real round trip through the bcdedit stand-in on a store of our own.
#include "postfix.h"

#include "zovdisk_testfix/fixture.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <dirent.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovbak::postfix;

namespace {

TEST(Scripts, TextsAsDiskpartReadsThem) {
    EXPECT_EQ(RemoveLetterScript(1, 2, 'E'),
              "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(RemoveLetterScript(1, 2, 'e'),
              "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE LETTER=e NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(RemoveLetterScript(0, 3, 0), "SELECT DISK 0\r\nSELECT PARTITION 3\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(RemoveLetterScript(0, 3, 'A'),
              "SELECT DISK 0\r\nSELECT PARTITION 3\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(AssignLetterScript(2, 1, 'F'),
              "SELECT DISK 2\r\nSELECT PARTITION 1\r\nASSIGN LETTER=F NOERR\r\nEXIT\r\n");
    EXPECT_EQ(RecoverDiskScript(4), "SELECT DISK 4\r\nRECOVER NOERR\r\nEXIT\r\n");
    EXPECT_EQ(
        RemoveFreeLettersScript(1, "GH"),
        "SELECT DISK 1\r\nSELECT VOLUME G\r\nREMOVE NOERR\r\nSELECT VOLUME H\r\nREMOVE NOERR\r\nEXIT\r\n");
}

TEST(Scripts, WholeDiskSkipsTheContainerAndActivatesTheBootPartition) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    d->disk_number = 1;
    auto add = [&](uint64_t start, uint64_t length, uint32_t number, uint8_t flags, char letter,
                   uint8_t boot) {
        BACKUP_PARTITION_INFO* p = zov_alloc_partition();
        p->start = p->head.start = start;
        p->length = p->head.length = length;
        p->end = start + length - 1;
        p->head.part_number = number;
        p->head.flags = flags;
        p->head.drive_letter = uint8_t(letter);
        p->head.boot_flag = boot;
        ASSERT_EQ(zov_part_add(d, p), 0);
    };
    add(63, 1000, 1, 0, 'C', 0x80);
    add(2000, 5000, 2, ZOV_PART_FLAG_EXTENDED, 0, 0);
    add(2063, 1000, 5, ZOV_PART_FLAG_LOGICAL, 'D', 0);
    add(4000, 1000, 6, ZOV_PART_FLAG_LOGICAL, 0, 0);
    EXPECT_EQ(AssignDiskLettersScript(d),
              "SELECT DISK 1\r\nSELECT PARTITION 1\r\nASSIGN LETTER=C NOERR\r\nACTIVE\r\n"
              "SELECT PARTITION 5\r\nASSIGN LETTER=D NOERR\r\nEXIT\r\n");
    EXPECT_EQ(RemoveDiskLettersScript(d),
              "SELECT DISK 1\r\nSELECT PARTITION 1\r\nREMOVE LETTER=C NOERR\r\nREMOVE NOERR\r\n"
              "SELECT PARTITION 5\r\nREMOVE LETTER=D NOERR\r\nREMOVE NOERR\r\nSELECT PARTITION 6\r\nREMOVE "
              "NOERR\r\n"
              "EXIT\r\n");
    zov_destroy_all_disks(d);
}

TEST(Scripts, OneExclusionCallNamesEveryLetter) {
    EXPECT_EQ(ExcludeArguments("CdE"), (std::vector<std::string>{"/x", "C:", "D:", "E:"}));
    EXPECT_EQ(ExcludeArguments(""), (std::vector<std::string>{"/x"}));
}

TEST(Scripts, ScriptFileIsPrivateAndGone) {
    zovdisk::testfix::TempDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    RunDiskpartScript("REM nothing to do\r\nEXIT\r\n");
    unsetenv("TMPDIR");
    DIR* d = opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
}

struct Listing {
    BCD_LISTING listing;
    CParseBcdFile parser{&listing};
    Listing() { parser.parse = true; }
    void Feed(const std::vector<std::string>& lines) {
        for (const auto& l : lines) parser.FlushOutput(l.c_str());
    }
};

TEST(BcdParser, FieldsTitlesAndValues) {
    Listing l;
    l.Feed({"Windows Boot Manager", "--------------------", "identifier              {bootmgr}",
            "DEVICE                  partition=C:    ", "description             Windows Boot Manager",
            "timeout                 30", "Windows Boot Loader", "-------------------",
            "Identifier              {11111111-2222-4333-8444-555555555555}", "device                  boot",
            "path                    \\Windows\\system32\\winload.exe",
            "osdevice                partition=D:", "locale                  en-US"});
    ASSERT_EQ(l.listing.entries.size(), 2u);
    EXPECT_TRUE(l.listing.Usable());
    const BCD_ENTRY& m = l.listing.entries[0];
    EXPECT_EQ(m.title, "Windows Boot Manager");
    EXPECT_EQ(m.identifier, "{bootmgr}");
    EXPECT_EQ(m.device, "partition=C:");
    EXPECT_EQ(m.timeout, "30");
    const BCD_ENTRY& o = l.listing.entries[1];
    EXPECT_EQ(o.title, "Windows Boot Loader");
    EXPECT_EQ(o.device, "boot");
    EXPECT_EQ(o.osdevice, "partition=D:");
    EXPECT_EQ(o.path, "\\Windows\\system32\\winload.exe");
    char letter = 0;
    EXPECT_TRUE(NamesPartition(m.device, &letter));
    EXPECT_EQ(letter, 'C');
    EXPECT_FALSE(NamesPartition(o.device, nullptr));  // "boot" is never changed
}

TEST(BcdParser, ThirtyEntriesAreUsableTheThirtyFirstIsAnError) {
    for (int count : {30, 31}) {
        Listing l;
        for (int i = 0; i < count; ++i)
            l.Feed({"Entry", "-------", "identifier              {e" + std::to_string(i) + "}", "timeout 5"});
        EXPECT_EQ(l.listing.error, count == 31) << count;
        EXPECT_EQ(l.listing.Usable(), count == 30) << count;
    }
}

TEST(BcdIdentifiers, OnlyBracedNamesPass) {
    EXPECT_TRUE(IsBcdIdentifier("{bootmgr}"));
    EXPECT_TRUE(IsBcdIdentifier("{11111111-2222-4333-8444-555555555555}"));
    for (const char* bad : {"{x} /delete", "bootmgr", "{}", "{a;b}", "/store", "{a}{b}"})
        EXPECT_FALSE(IsBcdIdentifier(bad)) << bad;
    EXPECT_FALSE(SetBcdDevice("", "{x} /delete", "device", 'C'));
}

TEST(BcdStore, ListAndSetThroughTheTool) {
    zovdisk::testfix::TempDir tmp;
    std::string store = tmp.File("BCD"), bcdedit = ProgramFolder() + "bcdedit", out;
    ASSERT_EQ(zovdisk::testfix::Run({bcdedit, "/createstore", store}, &out), 0) << out;
    ASSERT_EQ(zovdisk::testfix::Run(
                  {bcdedit, "/store", store, "/create", "{bootmgr}", "/d", "Windows Boot Manager"}, &out),
              0)
        << out;
    zovdisk::testfix::Run({bcdedit, "/store", store, "/set", "{bootmgr}", "timeout", "30"}, &out);
    ASSERT_EQ(zovdisk::testfix::Run(
                  {bcdedit, "/store", store, "/create", "/d", "Windows 7", "/application", "osloader"}, &out),
              0)
        << out;
    BCD_LISTING listing;
    ASSERT_TRUE(ListBcd(store, listing));
    ASSERT_EQ(listing.entries.size(), 2u);
    ASSERT_TRUE(listing.Usable()) << listing.entries[0].identifier;
    const std::string id = listing.entries[1].identifier;
    ASSERT_TRUE(IsBcdIdentifier(id)) << id;
    EXPECT_TRUE(SetBcdDevice(store, "{bootmgr}", "device", 'C'));
    // The stand-in accepts only letters of the drive table; C: is always there.
    EXPECT_TRUE(SetBcdDevice(store, id, "osdevice", 'C'));
    ASSERT_TRUE(ListBcd(store, listing));
    EXPECT_EQ(listing.entries[0].device, "partition=C:");
    EXPECT_EQ(listing.entries[1].osdevice, "partition=C:");
}

}  // namespace
