// The summary text of every wizard over disk models of image files with real file systems.
#include "zovwin/summary.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub2/apputil.h"
#include "zovwin/mainstate.h"
#include "zovwin/wizflow.h"

using namespace zovdisk::testfix;
using platform::win32::ToUtf8;

namespace {

// The disk image is built once and its model shared by the tests of this suite. Changes to a
// partition, such as its letter or selection, therefore last into the next test, and each test
// sets the values it depends on.
class Summary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        // A failure here does not stop the tests from running, so each one first asserts that the
        // model was opened.
        EXPECT_TRUE(MakeDisk(dir_->File("a.img"), 200000, false,
                             {Part(2048, 80000, "c", false, Fs::Fat32), Part(90000, 20000, "83")}, error))
            << error;
        disk_ = zov_open_disk_model(platform::win32::FromUtf8(dir_->File("a.img")).c_str(), 0);
    }
    static void TearDownTestSuite() {
        // The model is destroyed before the temporary folder that holds its image.
        if (disk_)
            zov_destroy_all_disks(disk_);
        delete dir_;
    }
    static BACKUP_PARTITION_INFO* Nth(int n) {
        BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk_, nullptr);
        while (p && n--) p = zov_disk_next_partition(disk_, p);
        return p;
    }
    static inline TempDir* dir_ = nullptr;
    static inline _DISK_INFOMATION* disk_ = nullptr;
};

// Builds the expected row from the partition record itself, turning sectors into bytes at 512
// each. The caller supplies the indent along with the letter.
std::string Line(BACKUP_PARTITION_INFO* p, const char* letter) {
    return std::string(letter) + ":\t" + ToUtf8(p->file_system->name) +
           "\t\tSize: " + ToUtf8(ZovFormatSize(p->length * 512)) +
           "\t\tUsed: " + ToUtf8(ZovFormatSize(p->head.used_sectors * 512)) + "\n";
}

TEST_F(Summary, DiskBackupListsTheSelectedPartitionsAndKeepsPercentSignsOfUserTexts) {
    ASSERT_NE(disk_, nullptr);
    BACKUP_PARTITION_INFO* fat = Nth(0);
    BACKUP_PARTITION_INFO* other = Nth(1);
    fat->selected = 1;
    other->selected = 0;
    fat->head.drive_letter = 'E';
    SummaryBackupOptions o;
    // ZovBuildSummary writes through the options pointer: mode 4 and level 7 both come back as 1,
    // so what is shown and what is later used agree.
    o.mode = 4;  // out of range: shown, and kept, as a full backup
    o.level = 7;
    o.autoSplit = false;
    o.splitSize = 650ull << 20;
    // The folder, name and comment all hold conversion marks, which must appear exactly as typed.
    // Passing any of them through as a format would change the text or read arguments that were
    // not given.
    o.comment = u"100% %s %d";
    SummaryInput in;
    in.workType = ZOV_WT_BAKDISK;
    in.folder = u"/srv/%s images/";
    in.name = u"set%d";
    in.options = &o;
    in.diskList = disk_;
    const SummaryText t = ZovBuildSummary(in);
    EXPECT_EQ(o.mode, 1);
    EXPECT_EQ(o.level, 1);
    EXPECT_EQ(ToUtf8(t.heading), "Disk Backup");
    // Only the selected FAT partition is listed under its disk; the second one, with selected at
    // 0, must not appear.
    const std::string expected =
        "Backup Path:\t\t/srv/%s images/\nBackup Name:\t\tset%d\n"
        "Backup Mode:\t\tFull Backup\nCompression Level:\tNormal\nSplit size:\t\t" +
        ToUtf8(ZovFormatSize(650ull << 20)) + "\n\nDisks and Partitions to Backup:\n  Disk 0:\n" +
        Line(fat, "       E") + "\nComment:\n100% %s %d\n";
    EXPECT_EQ(ToUtf8(t.body), expected);
    EXPECT_FALSE(t.showBoxes);

    // A partition without a letter shows "?"; the recovery environment names it by its index.
    fat->head.drive_letter = 0;
    EXPECT_EQ(ToUtf8(ZovSummaryPartLine(fat, false)), Line(fat, "       ?"));
    // Finding the text at position 0 means that the line starts with it, so the rest of the line
    // is left unchecked.
    EXPECT_EQ(ToUtf8(ZovSummaryPartLine(fat, true))
                  .rfind("\tPartition " + std::to_string(fat->list_index) + "\t", 0),
              0u);
    // Undone because the next test works on the same partition.
    fat->selected = 0;
}

TEST_F(Summary, EachWizardHasItsHeadingAndLines) {
    ASSERT_NE(disk_, nullptr);
    BACKUP_PARTITION_INFO* fat = Nth(0);
    fat->head.drive_letter = 'F';
    RESTORE_WIZARD_DATA r;
    // Source and destination are the same partition, so one expected line serves for both.
    r.sourcePart = fat;
    r.destPart = fat;
    SummaryInput in;
    in.folder = u"/img/";
    in.name = u"b";
    // The input holds only a pointer, so later changes to r reach the next ZovBuildSummary call
    // without being set again.
    in.restore = &r;

    in.workType = ZOV_WT_RESDISK;
    SummaryText t = ZovBuildSummary(in);
    EXPECT_EQ(ToUtf8(t.heading), "Disk Restore");
    EXPECT_TRUE(t.showBoxes);
    EXPECT_EQ(ToUtf8(t.body),
              "Backup Path         : /img/\nBackup Name         : b\n\n"
              "Source Partitions(contained in the backup image files):\n" +
                  Line(fat, "       F") + "Destination Partition:\n" + Line(fat, "       F"));

    // Switching to whole disks makes the summary read the disk arrays instead of the two
    // partitions, and turns off showBoxes, which was on for the partition restore.
    r.wholeDisk = 1;
    r.sourceDisks[0] = disk_;
    r.restoreDisks[0] = disk_;
    t = ZovBuildSummary(in);
    EXPECT_FALSE(t.showBoxes);
    EXPECT_NE(
        ToUtf8(t.body).find("Source Disks(contained in the backup image files):\n" + Line(fat, "       F")),
        std::string::npos);
    EXPECT_NE(ToUtf8(t.body).find("Destination Disk:\n"), std::string::npos);

    in.workType = ZOV_WT_CLONE;
    t = ZovBuildSummary(in);
    EXPECT_EQ(ToUtf8(t.heading), "Disk Clone");
    EXPECT_FALSE(t.showBoxes);
    EXPECT_EQ(ToUtf8(t.body).rfind("Source Disk:\n" + Line(fat, "       F"), 0), 0u);
    // The partitions set at the start are still in r, so clearing this flag is enough to get the
    // partition form of the clone text.
    r.wholeDisk = 0;
    t = ZovBuildSummary(in);
    EXPECT_EQ(ToUtf8(t.body), "Source Partition:\n" + Line(fat, "       F") + "Destination Partition:\n" +
                                  Line(fat, "       F"));

    // Only the comment is filled in, so the mode, level and split size lines show the defaults.
    SummaryBackupOptions o;
    o.comment = u"c";
    in.workType = ZOV_WT_BAKFILE;
    in.options = &o;
    t = ZovBuildSummary(in);
    EXPECT_EQ(ToUtf8(t.heading), "File Backup");
    EXPECT_EQ(ToUtf8(t.body),
              "Backup Path:\t\t/img/\nBackup Name:\t\tb\nBackup Mode:\t\tFull Backup\n"
              "Compression Level:\tNormal\nSplit size:\t\tAutomatic\n\nComment:\nc\n");

    // These two wizards have no summary page, so both texts stay empty.
    for (int w : {ZOV_WT_VALIDATE, ZOV_WT_MOUNT}) {
        in.workType = w;
        t = ZovBuildSummary(in);
        EXPECT_TRUE(t.heading.empty() && t.body.empty());
    }
}

TEST(SummaryFileRestore, AnEmptyDestinationIsTheOriginalLocationAndAWrongModeOverwritesAlways) {
    FILE_RESTORE_WIZARD_DATA f;
    // 9 is no known mode; it is shown as overwriting and written back to the record as 0. The
    // destination is still empty here, which reads as the original location.
    f.overwrite = 9;
    SummaryInput in;
    in.workType = ZOV_WT_RESFILE;
    in.folder = u"/a/";
    in.file = u"f1.zir";
    in.fileRestore = &f;
    SummaryText t = ZovBuildSummary(in);
    EXPECT_EQ(f.overwrite, 0);
    EXPECT_EQ(ToUtf8(t.heading), "File Restore");
    EXPECT_EQ(ToUtf8(t.body),
              "Backup File:         /a/f1.zir\nRestore to:          Original location\n"
              "Restore Mode:        Overwrite existing file\n");
    f.destination = u"/tmp/x%n";
    f.overwrite = 2;
    t = ZovBuildSummary(in);
    EXPECT_NE(ToUtf8(t.body).find("Restore to:          /tmp/x%n\nRestore Mode:        Do not overwrite"),
              std::string::npos);
}

}  // namespace
