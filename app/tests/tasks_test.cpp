/*
 * Checks the rules around scheduled tasks: which menu items are open, how a wizard's choices
 * become a SCHEDULER_TASK, and how a stored task is shown in its properties. The record tests
 * share one set of choices and vary only the file flag. One of them passes the built task on to
 * ZovIsTaskDue, covering the path from the schedule form to the moment a task starts.
 */
#include "zovwin/tasks.h"
#include "zovwin/bakopt.h"
#include "zovwin/strtable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(TaskMenu, EnablingFollowsSelectionAndRunningTask) {
    struct Row {
        bool selected;
        // A running value of 0 means that no task runs. Without a selection the menu stays closed
        // either way.
        LONG sig, running;
        TaskMenuEnable want;
    };
    const Row rows[] = {
        {false, 0, 0, {false, false, false, false}},
        {false, 0, 130, {false, false, false, false}},
        // The running task itself: everything closed.
        {true, 130, 130, {false, false, false, false}},
        // Another task while one runs: all but Start now.
        {true, 124, 130, {false, true, true, true}},
        {true, 124, 0, {true, true, true, true}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ZovTaskMenuEnable(r.selected, r.sig, r.running), r.want) << r.sig << " " << r.running;
}

// Fills in the append flag and the exclusions for both kinds of task, so the tests can see which
// of them ZovBuildTask drops.
TaskWizardChoices Choices(bool file) {
    TaskWizardChoices c;
    c.fileTask = file;
    c.archiveFolder = u"C:\\backups";
    c.archiveName = u"nightly";
    // As the option pages leave them in the wizards' options record.
    BAKOPT opt;
    opt.backupMode = 2;
    opt.compression = 2;
    opt.validate = TRUE;
    opt.overwrite = TRUE;
    opt.autoSplit = TRUE;
    opt.splitSize = 650ull << 20;
    opt.comment = u"weekly set";
    std::strcpy(opt.mail.szSmtpServer, "smtp.example");
    std::strcpy(opt.mail.szMailAddr, "ops@example");
    opt.mail.nSmtpPort = 587;
    c.options = ZovTaskOptionsFrom(opt);
    // Weekly at 18:30, every 2 weeks, on the days of bits 1 and 5 (0x22).
    c.schedule = {SCH_WEEKLY, 0, 0, 0, 18, 30, 1, 0, 2, 0x22, 0, 0};
    c.netUser = u"backup";
    c.netPassword = u"s3cret";
    c.append = 1;
    c.excludeFlags = 6;
    c.excludeTypes = u"tmp.bak";
    return c;
}

TEST(TaskRecord, DiskTaskCarriesOptionsScheduleAccountAndAppendFlag) {
    const SCHEDULER_TASK t = ZovBuildTask(Choices(false));
    EXPECT_EQ(t.strPath, u"C:\\backups");
    EXPECT_EQ(t.strBasename, u"nightly");
    EXPECT_EQ(t.nBackType, 2);
    EXPECT_EQ(t.nCompressLevel, 2);
    EXPECT_EQ(t.bValidate, 1);
    EXPECT_EQ(t.bOverWrite, 1);
    // The size goes in as 650 MiB with automatic splitting on, and the task still carries those
    // 681574400 bytes.
    EXPECT_EQ(t.nMaxFileSize, 650ll << 20);
    EXPECT_EQ(t.strComment, u"weekly set");
    EXPECT_STREQ(t.mailMsg.szSmtpServer, "smtp.example");
    EXPECT_STREQ(t.mailMsg.szMailAddr, "ops@example");
    EXPECT_EQ(t.mailMsg.nSmtpPort, 587);
    const LONG words[12] = {SCH_WEEKLY, 0, 0, 0, 18, 30, 1, 0, 2, 0x22, 0, 0};
    // Compares the twelve words in one go, so a value that slipped into a neighbouring word fails
    // too.
    EXPECT_EQ(0, std::memcmp(t.schedule, words, sizeof words));
    EXPECT_EQ(t.strNetUser, u"backup");
    EXPECT_EQ(t.strNetPassword, u"s3cret");
    EXPECT_EQ(t.bFileBak, 0);
    EXPECT_EQ(t.bValidImage, 1);
    // Exclusions belong to file tasks; the store names, stamps and signs the task itself.
    EXPECT_EQ(t.nExcludeFlag, 0);
    EXPECT_TRUE(t.strExcludeType.empty());
    EXPECT_EQ(t.nSignature, 0);
    EXPECT_EQ(t.tmCreateTime, 0);
}

TEST(TaskRecord, FileTaskCarriesExclusionsAndNoAppendFlag) {
    const SCHEDULER_TASK t = ZovBuildTask(Choices(true));
    EXPECT_EQ(t.bFileBak, 1);
    EXPECT_EQ(t.nExcludeFlag, 6);
    EXPECT_EQ(t.strExcludeType, u"tmp.bak");
    // The choices ask for appending here as well, but a file task does not take the flag over.
    EXPECT_EQ(t.bValidImage, 0);
    EXPECT_TRUE(t.disks.empty());
}

TEST(TaskRecord, CollectedScheduleIsDueForTheStore) {
    // A daily task at the current minute, as the schedule page collects it, is due now.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    ScheduleForm f;
    f.kind = SCH_DAILY;
    // The hour and minute come from the same instant that is later passed to ZovIsTaskDue, so a
    // minute ticking over during the test cannot make it fail.
    f.hour = local.tm_hour;
    f.minute = local.tm_min;
    TaskWizardChoices c = Choices(false);
    c.schedule = ZovCollectSchedule(f);
    SCHEDULER_TASK t = ZovBuildTask(c);
    // ZovBuildTask leaves the creation time at 0, so the test sets it, here an hour back.
    t.tmCreateTime = now - 3600;
    EXPECT_TRUE(ZovIsTaskDue(t, now));
    // An emptied periodic count is brought to 1 hour, so a new task is not due at every poll.
    f = ScheduleForm();
    f.kind = SCH_PERIOD;
    f.periodCount = u"";
    c.schedule = ZovCollectSchedule(f);
    t = ZovBuildTask(c);
    // Created one minute ago with a period of one hour, the task still has 59 minutes to wait.
    t.tmCreateTime = now - 60;
    EXPECT_EQ(t.schedule[8], 1);
    EXPECT_FALSE(ZovIsTaskDue(t, now));
}

TEST(TaskProperties, ModeAndLevelTexts) {
    struct Row {
        LONG value;
        int mode, level;
    };
    // Mode: 195 full, 196 incremental, 197 differential; level: 37 none, 38 normal, 39 high.
    const Row rows[] = {{0, 195, 37}, {1, 195, 38}, {2, 196, 39}, {3, 197, 38},
                        {5, 195, 38}, {7, 195, 38}, {-1, 195, 38}};
    for (const Row& r : rows) {
        EXPECT_EQ(ZovTaskModeTextIndex(r.value), r.mode) << r.value;
        EXPECT_EQ(ZovTaskLevelTextIndex(r.value), r.level) << r.value;
    }
}

TEST(TaskProperties, RenameOnlyWhenNameReallyDiffers) {
    // Names that differ only in case count as the same.
    EXPECT_FALSE(ZovTaskRenameApplies(u"Nightly", u"NIGHTLY"));
    EXPECT_FALSE(ZovTaskRenameApplies(u"Nightly", u"Nightly"));
    EXPECT_TRUE(ZovTaskRenameApplies(u"Nightly", u"Nightly 2"));
}

// Stands in for the real size formatter with "S" and the last digit of the whole MiB, so the rows
// can be checked without its exact wording.
WString Size(ULONGLONG bytes) {
    return WString(u"S") + WString(std::u16string(1, char16_t(u'0' + bytes / (1 << 20) % 10)));
}

TEST(TaskProperties, DiskRowsListPartitionsUnderTheirDisk) {
    SCHEDULER_TASK t;
    SCHEDULER_DISK d;
    d.nDiskNumber = 1;
    // Of these sector counts, 4096 is shown as the size and the last 2048 as the used space: 2 MiB
    // and 1 MiB, or "S2" and "S1".
    d.parts.push_back({u"NTFS", 1, 2048, 4096, 2048, u'C'});
    d.parts.push_back({u"ext4", 0, 8192, 2048, 1024, 0});
    t.disks.push_back(d);
    // One disk gives a heading row followed by a row for each of its partitions, in their stored
    // order.
    const auto rows = ZovTaskDiskRows(t, u"Disk", Size);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, u"Disk 1");
    EXPECT_EQ(rows[0].image, 19);
    EXPECT_EQ(rows[1].text, u"C:");
    EXPECT_EQ(rows[1].indent, 1);
    EXPECT_EQ(rows[1].image, 20);
    EXPECT_EQ(rows[1].fileSys, u"NTFS");
    EXPECT_EQ(rows[1].size, u"S2");  // 4096 sectors = 2 MiB
    EXPECT_EQ(rows[1].used, u"S1");
    // A partition without a letter shows no stray character.
    EXPECT_EQ(rows[2].text, u"-");
}

}  // namespace

namespace {
// The weekday boxes and lists carry their own day's name.
TEST(TaskTexts, WeekdayNamesAreDistinct) {
    const char16_t* keys[7] = {u"STR_SUNDAY",   u"STR_MONDAY", u"STR_TUESDAY", u"STR_WEDNESDAY",
                               u"STR_THURSDAY", u"STR_FRIDAY", u"STR_SATURDAY"};
    const char16_t* names[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                u"Thursday", u"Friday", u"Saturday"};
    // Looks each day up by key and then by index, so a key that carries another day's text is
    // caught.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(GetUIString(ZovWinStringIndex(keys[i])), names[i]);
}
}  // namespace
