// The post-restore fixes' texts and the boot configuration listing: diskpart scripts, the single
// boot-time check exclusion, the listing parser (and its entry limit), identifiers that may reach
// bcdedit, and a real round trip through the bcdedit stand-in on a store of our own.
#include "postfix.h"

#include "zovdisk_testfix/fixture.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovbak::postfix;

namespace {

// The letter is written in the case it was given. Letter 0 and 'A' both count as no letter: the
// REMOVE LETTER line is left out, and the plain REMOVE stays.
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
    // Volumes are selected by letter, not by partition number, and each letter gets its own SELECT
    // and REMOVE pair.
    EXPECT_EQ(RemoveFreeLettersScript(1, "GH"),
              "SELECT DISK 1\r\nSELECT VOLUME G NOERR\r\nREMOVE NOERR\r\nSELECT VOLUME H NOERR\r\nREMOVE "
              "NOERR\r\nEXIT\r\n");
}

TEST(Scripts, WholeDiskSkipsTheContainerAndActivatesTheBootPartition) {
    _DISK_INFOMATION* d = zov_alloc_disk();
    d->disk_number = 1;
    // Fills the position both in the partition and in its head, which hold separate copies. The
    // end is the last sector, not one past it: start 2000 with length 5000 ends at 6999.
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
    // The container spans sectors 2000 to 6999 and so holds both logical partitions below. Number
    // 2 must appear in neither script.
    add(2000, 5000, 2, ZOV_PART_FLAG_EXTENDED, 0, 0);
    add(2063, 1000, 5, ZOV_PART_FLAG_LOGICAL, 'D', 0);
    // Having no letter, partition 6 is left out of the assigning script but still gets a plain
    // REMOVE in the removing one.
    add(4000, 1000, 6, ZOV_PART_FLAG_LOGICAL, 0, 0);
    // ACTIVE follows partition 1 alone, the one whose boot flag is 0x80.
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

// Letters are put in upper case and each becomes an argument of its own after a single /x. With no
// letters the /x still stands.
TEST(Scripts, OneExclusionCallNamesEveryLetter) {
    EXPECT_EQ(ExcludeArguments("CdE"), (std::vector<std::string>{"/x", "C:", "D:", "E:"}));
    EXPECT_EQ(ExcludeArguments(""), (std::vector<std::string>{"/x"}));
}

TEST(Scripts, ScriptFileIsPrivateAndGone) {
    zovdisk::testfix::TempDir tmp;
    // Temporary files go to a folder of the test's own that starts empty, so a script left behind
    // would be the one thing in it.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    RunDiskpartScript("REM nothing to do\r\nEXIT\r\n");
    unsetenv("TMPDIR");
    DIR* d = opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    // readdir also returns the folder's own "." and ".." entries, which must not count as
    // leftovers.
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
}

// Couples a parser with the listing it fills. The parser is built with the address of listing, so
// listing comes first, and a Listing is used in place rather than copied. The constructor switches
// parsing on before any line is fed.
struct Listing {
    BCD_LISTING listing;
    CParseBcdFile parser{&listing};
    Listing() { parser.parse = true; }
    void Feed(const std::vector<std::string>& lines) {
        for (const auto& l : lines) parser.FlushOutput(l.c_str());
    }
};

// A title is the line above a row of dashes, and it starts a new entry. Field names match in
// either case ("DEVICE", "Identifier"), and blanks after a value are dropped, so "partition=C:
// " is stored as "partition=C:".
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
    // The letter's pointer may be null when the caller just wants the yes or no.
    EXPECT_FALSE(NamesPartition(o.device, nullptr));  // "boot" is never changed
}

TEST(BcdParser, ThirtyEntriesAreUsableTheThirtyFirstIsAnError) {
    for (int count : {30, 31}) {
        Listing l;
        // Identifiers run from {e0}, so a count of 31 ends at {e30}. Each entry also carries a
        // timeout, a field the usability check looks at.
        for (int i = 0; i < count; ++i)
            l.Feed({"Entry", "-------", "identifier              {e" + std::to_string(i) + "}", "timeout 5"});
        // The limit is inclusive: 30 entries leave error unset, and the 31st sets it and makes the
        // whole listing unusable.
        EXPECT_EQ(l.listing.error, count == 31) << count;
        EXPECT_EQ(l.listing.Usable(), count == 30) << count;
    }
}

TEST(BcdIdentifiers, OnlyBracedNamesPass) {
    EXPECT_TRUE(IsBcdIdentifier("{bootmgr}"));
    EXPECT_TRUE(IsBcdIdentifier("{11111111-2222-4333-8444-555555555555}"));
    // These cover text after the brace, no braces, empty braces, a forbidden character inside, a
    // bare option and two groups in a row.
    for (const char* bad : {"{x} /delete", "bootmgr", "{}", "{a;b}", "/store", "{a}{b}"})
        EXPECT_FALSE(IsBcdIdentifier(bad)) << bad;
    // SetBcdDevice refuses the same malformed identifier itself, so a caller that skipped the
    // check can't add arguments to the command.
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
    // The timeout is needed for the listing to be Usable further down.
    zovdisk::testfix::Run({bcdedit, "/store", store, "/set", "{bootmgr}", "timeout", "30"}, &out);
    ASSERT_EQ(zovdisk::testfix::Run(
                  {bcdedit, "/store", store, "/create", "/d", "Windows 7", "/application", "osloader"}, &out),
              0)
        << out;
    BCD_LISTING listing;
    ASSERT_TRUE(ListBcd(store, listing));
    ASSERT_EQ(listing.entries.size(), 2u);
    ASSERT_TRUE(listing.Usable()) << listing.entries[0].identifier;
    // The tool picks the loader's identifier at creation, so it has to be read back from the
    // listing before it can be used.
    const std::string id = listing.entries[1].identifier;
    ASSERT_TRUE(IsBcdIdentifier(id)) << id;
    EXPECT_TRUE(SetBcdDevice(store, "{bootmgr}", "device", 'C'));
    // The stand-in accepts only letters of the drive table; C: is always there.
    EXPECT_TRUE(SetBcdDevice(store, id, "osdevice", 'C'));
    // The same listing object is filled again. ListBcd must replace the old entries: if it
    // appended, entries[0] would still show the device from before the change.
    ASSERT_TRUE(ListBcd(store, listing));
    EXPECT_EQ(listing.entries[0].device, "partition=C:");
    EXPECT_EQ(listing.entries[1].osdevice, "partition=C:");
}

// Drive letters over plain folders (the drive table), and a store on D: naming C:, as the image's
// machine had it: a boot manager, a loader whose system sits on another partition, and an entry on
// "boot" that no fix may touch.
class BcdFix : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"c", "d/Boot", "e/Windows/System32", "state"})
            zovdisk::testfix::Run({"mkdir", "-p", tmp.File(d)});
        // The stream is a temporary, closed at the end of this statement, so the table is complete
        // on disk before the tool first reads it.
        std::ofstream(tmp.File("drives.txt"))
            << "C: " << tmp.File("c") << "\nD: " << tmp.File("d") << "\nE: " << tmp.File("e") << "\n";
        setenv("ZOV_DRIVE_TABLE", tmp.File("drives.txt").c_str(), 1);
        setenv("ZOV_STATE_DIR", tmp.File("state").c_str(), 1);
        store = tmp.File("d/Boot/BCD");
        Tool({"/createstore", store});
        Tool({"/store", store, "/create", "{bootmgr}", "/d", "Windows Boot Manager"});
        Tool({"/store", store, "/set", "{bootmgr}", "timeout", "30"});
        Tool({"/store", store, "/set", "{bootmgr}", "device", "partition=C:"});
        // The two loaders become entries 1 and 2, after the boot manager at 0; the tests rely on
        // that order.
        for (const char* d : {"Windows 7", "Legacy"})
            Tool({"/store", store, "/create", "/d", d, "/application", "osloader"});
        BCD_LISTING l;
        ASSERT_TRUE(ListBcd(store, l));
        ASSERT_EQ(l.entries.size(), 3u);
        loader = l.entries[1].identifier;
        Tool({"/store", store, "/set", loader, "device", "partition=C:"});
        Tool({"/store", store, "/set", loader, "osdevice", "partition=C:"});
        Tool({"/store", store, "/set", loader, "path", "\\Windows\\system32\\winload.exe"});
        Tool({"/store", store, "/set", l.entries[2].identifier, "device", "boot"});
        // Entry 2 has the same loader path as entry 1, so its "boot" device is what must keep the
        // fixes away from it.
        Tool({"/store", store, "/set", l.entries[2].identifier, "path", "\\Windows\\system32\\winload.exe"});

        source = zov_alloc_disk();
        disk = zov_alloc_disk();
        Add(source, 2048, 'C', 0x80, nullptr);
        Add(source, 133120, 'F', 0, nullptr);
        // The restored disk has other starts and letters than the source: 2048 on C: became 4096
        // on D:, and 133120 on F: became 135168 on E:. The source pointer of each partition ties
        // the pairs together.
        Add(disk, 4096, 'D', 0x80, source->part_list);
        Add(disk, 135168, 'E', 0, source->part_list->next);
    }
    void TearDown() override {
        // The partitions of disk point into source, so disk is freed first and no partition
        // outlives what it points to.
        zov_destroy_all_disks(disk);
        zov_destroy_all_disks(source);
        unsetenv("ZOV_DRIVE_TABLE");
        unsetenv("ZOV_STATE_DIR");
    }
    // Takes the arguments by value because it puts the program's path in front of them. A nonzero
    // exit fails the test and shows the tool's output.
    void Tool(std::vector<std::string> args) {
        std::string out;
        args.insert(args.begin(), ProgramFolder() + "bcdedit");
        ASSERT_EQ(zovdisk::testfix::Run(args, &out), 0) << out;
    }
    // The length is fixed at 131072 sectors, so start 2048 ends at 133119 and the next partition
    // can begin at 133120.
    void Add(_DISK_INFOMATION* d, uint64_t start, char letter, uint8_t boot, BACKUP_PARTITION_INFO* src) {
        BACKUP_PARTITION_INFO* p = zov_alloc_partition();
        p->start = p->head.start = start;
        p->length = p->head.length = 131072;
        p->end = start + 131071;
        p->head.drive_letter = uint8_t(letter);
        p->head.boot_flag = boot;
        p->source = src;
        ASSERT_EQ(zov_part_add(d, p), 0);
    }
    // Reads the store afresh on each call, so the result shows what a fix wrote and not what the
    // test had listed before.
    BCD_LISTING Now() {
        BCD_LISTING l;
        EXPECT_TRUE(ListBcd(store, l));
        return l;
    }
    zovdisk::testfix::TempDir tmp;
    std::string store, loader;
    _DISK_INFOMATION* source = nullptr;
    _DISK_INFOMATION* disk = nullptr;
};

TEST_F(BcdFix, ByRecordFollowsTheImagesRecordToTheNewLetters) {
    source->boot_kind = 2;
    // The boot partition is named by its start on the source disk. Sector 2048 leads to the
    // restored partition on D:, which the boot manager's device then gets.
    source->boot_part_start = 2048;
    // Entry 1 was named by the first partition, its system on the second.
    BACKUP_PARTITION_INFO* first = source->part_list;
    first->head.bcd_named = 1;
    first->head.bcd_index[0] = 1;
    // Entry 1's system lay at source sector 133120, whose restored partition is E:. So its device
    // becomes D: and its osdevice E:.
    first->head.bcd_other_start[0] = 133120;
    EXPECT_EQ(FixBcdByRecord(disk, source), 0);
    BCD_LISTING l = Now();
    ASSERT_EQ(l.entries.size(), 3u);
    EXPECT_EQ(l.entries[0].device, "partition=D:");
    EXPECT_EQ(l.entries[1].device, "partition=D:");
    EXPECT_EQ(l.entries[1].osdevice, "partition=E:");
    EXPECT_EQ(l.entries[2].device, "boot");
}

TEST_F(BcdFix, ByLoaderFindsTheLoaderWhateverItsCase) {
    // The store spells the path system32\winload.exe, while the folder and file here differ in
    // case. E: is the one drive that holds the file, so both fields of entry 1 go there.
    std::ofstream(tmp.File("e/Windows/System32/WINLOAD.EXE")) << "loader";
    EXPECT_EQ(FixBcdByLoader(disk), 0);
    BCD_LISTING l = Now();
    ASSERT_EQ(l.entries.size(), 3u);
    EXPECT_EQ(l.entries[0].device, "partition=D:");
    EXPECT_EQ(l.entries[1].device, "partition=E:");
    EXPECT_EQ(l.entries[1].osdevice, "partition=E:");
    EXPECT_EQ(l.entries[2].device, "boot");
}

TEST_F(BcdFix, NothingChangesWithoutAUsableStore) {
    // A store whose boot manager has no timeout is not usable.
    Tool({"/store", store, "/deletevalue", "{bootmgr}", "timeout"});
    EXPECT_NE(FixBcdByLoader(disk), 0);
    // The store can still be listed here: ListBcd succeeds on it, and Usable is a separate answer.
    // The old letter shows that the failed fix wrote nothing.
    EXPECT_EQ(Now().entries[0].device, "partition=C:");
}

}  // namespace
