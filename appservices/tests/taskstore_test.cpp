// The task store's exported functions through a recording service connection: signatures, file and
// disk tasks made from a real disk model of an image file, matching a task to the disks present,
// starting, listing, renaming, deleting and stamping, the summaries' texts, and changes made by
// another process surviving this one's.
#include "scheduler_test_util.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovdisk_testfix/fixture.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/errors.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/apputil.h"

#include <gtest/gtest.h>

#include <filesystem>

// Drives the exported task functions inside one process, with FakeCtrl standing behind g_pCtrl and
// a fixed test clock. The fixture starts each test from an empty store, and the tests check
// results in three places: the returned values, the files in the program folder and the calls
// FakeCtrl has counted. TaskStoreDisk adds a disk model opened from an image file. Many tests call
// LoadScheduler before they look, so that they see what was saved and not just what is in memory.
// The text tests at the end need neither store nor connection.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace schedtest;
using platform::win32::FromUtf8;
using platform::win32::GetLastError;

namespace {

class TaskStore : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // The list in memory is dropped before the files are removed, so nothing of an earlier
        // test is carried over.
        g_Scheduler.Uninitialize();
        fs::remove(SchedulerFile());
        fs::remove_all(Prog() + "Task");
        // A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(ZovScheduleInitClient());
        // Points into the fixture, so TearDown clears it before the fixture is destroyed. The
        // counters start at 0 because every test has a new fixture.
        g_pCtrl = &ctrl;
        ZovPub2SetTestClock(1797000000);
        selection = Prog() + "selection.xml";
        WriteAll(selection, Utf16File("<Selection/>"));
    }
    void TearDown() override {
        g_pCtrl = nullptr;
        ZovPub2SetTestClock(0);
        ZovScheduleUninitClient();
    }
    // Returns the new signature, or 0 when the task could not be made. The record is passed with
    // signature 0 because the store picks the number.
    LONG NewFileTask() {
        SCHEDULER_TASK t = FileTask(0);
        WString sel = FromUtf8(selection);
        return ZovCreateTask(t, sel.c_str());
    }
    FakeCtrl ctrl;
    std::string selection;
};

TEST_F(TaskStore, NothingWithoutTheServiceConnection) {
    g_pCtrl = nullptr;
    SCHEDULER_TASK t = FileTask(0);
    WString sel = FromUtf8(selection);
    EXPECT_EQ(ZovCreateTask(t, sel.c_str()), 0);
    EXPECT_FALSE(fs::exists(SchedulerFile()));
    // -1 means that the running task is unknown, unlike 0, which is what the service reports when
    // idle.
    EXPECT_EQ(ZovGetRunningTask(), -1);
    EXPECT_EQ(ZovGetSchTask(124), nullptr);
    EXPECT_FALSE(ZovStartTask(124));
    std::vector<ZOVTASK> all;
    EXPECT_FALSE(ZovGetAllTasks(all));
}

TEST_F(TaskStore, SignaturesAndTheSelectionCopy) {
    // An empty list starts at 124.
    EXPECT_EQ(NewFileTask(), 124);
    std::string copy = Prog() + "Task/FileTask124.xml";
    EXPECT_EQ(ReadAll(copy), ReadAll(selection));
    EXPECT_EQ(ModeOf(copy), 0660u);
    // ModeOf also returns setuid, setgid and sticky; the mask leaves them out of the comparison.
    EXPECT_EQ(ModeOf(Prog() + "Task") & 0777, 0770u);
    SCHEDULER_TASK* t = ZovGetSchTask(124);
    ASSERT_NE(t, nullptr);
    // The record handed in was named Documents and created at 1797000001. Creation replaces the
    // name and takes the time from the test clock.
    EXPECT_EQ(t->strName, u"New Task");
    EXPECT_EQ(t->nStatus, 1);
    EXPECT_EQ(t->tmCreateTime, 1797000000);
    EXPECT_EQ(ctrl.reloads, 1);
    // With 124 and 300 present the next is 301; deleting 301 gives 301 again.
    g_Scheduler.AppendTask(DiskTask(300));
    g_Scheduler.SaveScheduler();
    EXPECT_EQ(NewFileTask(), 301);
    EXPECT_TRUE(ZovDeleteTask(301));
    EXPECT_FALSE(fs::exists(Prog() + "Task/FileTask301.xml"));
    EXPECT_EQ(NewFileTask(), 301);
    // A missing selection file fails the task, and the list is still saved and reloaded.
    int reloads = ctrl.reloads;
    SCHEDULER_TASK bad = FileTask(0);
    EXPECT_EQ(ZovCreateTask(bad, u"/nonexistent/selection.xml"), 0);
    EXPECT_EQ(ctrl.reloads, reloads + 1);
    // Tasks 124, 300 and 301; the failed one left no record behind.
    EXPECT_EQ(g_Scheduler.Tasks().size(), 3u);
}

TEST_F(TaskStore, TextsTheFileCannotCarryAreRefused) {
    SCHEDULER_TASK t = FileTask(0);
    // XML 1.0 has no way to write U+0001, not even as a character reference.
    t.strNetUser = u"user\u0001name";
    WString sel = FromUtf8(selection);
    EXPECT_EQ(ZovCreateTask(t, sel.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    t = FileTask(0);
    // The explicit length keeps the zero inside the text; without it the string would end after
    // the a.
    t.strComment = WString(u"a\0b", 3);
    EXPECT_EQ(ZovCreateTask(t, sel.c_str()), 0);
    EXPECT_TRUE(g_Scheduler.Tasks().empty());
}

class TaskStoreDisk : public TaskStore {
protected:
    void SetUp() override {
        TaskStore::SetUp();
        using namespace zovdisk::testfix;
        std::string error;
        image = dir.File("disk.img");
        // Two partitions with a gap: the first ends at 2048 + 16384 = 18432 and the second runs
        // from 20480 to 40960, inside the disk's 65536.
        ASSERT_TRUE(MakeDisk(image, 65536, false, {Part(2048, 16384, "c"), Part(20480, 20480, "83")}, error))
            << error;
        model = zov_open_disk_model(FromUtf8(image).c_str(), 0);
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override {
        // Null when SetUp failed before the model was opened.
        if (model)
            zov_destroy_all_disks(model);
        TaskStore::TearDown();
    }
    // Finds a partition by its first sector and gives null when none starts there. The tests use
    // the result unchecked, so they pass only 2048 or 20480, the two starts made in SetUp.
    BACKUP_PARTITION_INFO* PartAt(_DISK_INFOMATION* d, uint64_t start) {
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            if (p->start == start)
                return p;
        return nullptr;
    }
    zovdisk::testfix::TempDir dir;
    std::string image;
    _DISK_INFOMATION* model = nullptr;
};

TEST_F(TaskStoreDisk, ADiskTaskRecordsTheSelectedPartitions) {
    // Nothing selected: no task, the file rewritten as it was, the service asked to reload.
    g_Scheduler.AppendTask(FileTask(130));
    g_Scheduler.SaveScheduler();
    const std::string before = ReadAll(SchedulerFile());
    SCHEDULER_TASK t = DiskTask(0);
    // Drops the sample disks, so what is recorded below can only come from the model.
    t.disks.clear();
    EXPECT_EQ(ZovCreateTask(t, model), 0);
    EXPECT_EQ(ReadAll(SchedulerFile()), before);
    EXPECT_EQ(ctrl.reloads, 1);

    PartAt(model, 20480)->selected = 1;
    LONG sig = ZovCreateTask(t, model);
    // One above the 130 appended at the start; the attempt that selected nothing used up no
    // number.
    ASSERT_EQ(sig, 131);
    SCHEDULER_TASK* rec = ZovGetSchTask(sig);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->disks.size(), 1u);
    EXPECT_EQ(rec->disks[0].strDevice, FromUtf8(image));
    EXPECT_EQ(rec->disks[0].ullLength, 65536u);
    ASSERT_EQ(rec->disks[0].parts.size(), 1u);
    EXPECT_EQ(rec->disks[0].parts[0].ullStart, 20480u);
    EXPECT_EQ(rec->disks[0].parts[0].ullLength, 20480u);
    EXPECT_FALSE(rec->disks[0].parts[0].strFileSys.empty());
    // The whole disk selected takes every backup-capable partition.
    PartAt(model, 20480)->selected = 0;
    model->whole_disk = 1;
    sig = ZovCreateTask(t, model);
    ASSERT_EQ(ZovGetSchTask(sig)->disks[0].parts.size(), 2u);
}

TEST_F(TaskStoreDisk, MatchingATaskToTheDisksPresent) {
    PartAt(model, 20480)->selected = 1;
    SCHEDULER_TASK t = DiskTask(0);
    LONG sig = ZovCreateTask(t, model);
    ASSERT_GT(sig, 0);
    // A copy, so that the cases below can change it without touching the stored record.
    SCHEDULER_TASK task = *ZovGetSchTask(sig);

    // Matching writes the selected marks into the model it is given, so each attempt opens an
    // unmarked one.
    _DISK_INFOMATION* fresh = zov_open_disk_model(FromUtf8(image).c_str(), 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(ZovSelectDisksParts(fresh, task));
    EXPECT_EQ(PartAt(fresh, 20480)->selected, 1u);
    EXPECT_EQ(PartAt(fresh, 2048)->selected, 0u);
    zov_destroy_all_disks(fresh);

    struct {
        const char* what;
        void (*change)(SCHEDULER_TASK&);
    } cases[] = {
        {"disk size changed", [](SCHEDULER_TASK& x) { x.disks[0].ullLength += 1; }},
        {"partition moved", [](SCHEDULER_TASK& x) { x.disks[0].parts[0].ullStart += 2048; }},
        {"partition resized", [](SCHEDULER_TASK& x) { x.disks[0].parts[0].ullLength -= 1; }},
        {"device missing", [](SCHEDULER_TASK& x) { x.disks[0].strDevice = u"/dev/disk/by-id/none"; }},
    };
    for (const auto& c : cases) {
        SCHEDULER_TASK changed = task;
        // A first partition that matches stays marked when a later one fails.
        changed.disks[0].parts.insert(changed.disks[0].parts.begin(), {u"FAT", 0, 2048, 16384, 0, 0});
        // The inserted partition is now parts[0], so a case that changes parts[0] changes that
        // one: moved, it starts at 2048 + 2048 = 4096, where the image has no partition, and
        // resized, it is 16383 long instead of 16384.
        c.change(changed);
        fresh = zov_open_disk_model(FromUtf8(image).c_str(), 0);
        EXPECT_FALSE(ZovSelectDisksParts(fresh, changed)) << c.what;
        zov_destroy_all_disks(fresh);
    }
    SCHEDULER_TASK two = task;
    two.disks[0].parts.insert(two.disks[0].parts.begin(), {u"FAT", 0, 2048, 16384, 0, 0});
    // Here parts[0] still fits the image and only the second entry, recorded at 20480, is spoiled.
    // The first is therefore marked before the match fails, and the mark stays in the model.
    two.disks[0].parts[1].ullStart = 1;
    fresh = zov_open_disk_model(FromUtf8(image).c_str(), 0);
    EXPECT_FALSE(ZovSelectDisksParts(fresh, two));
    EXPECT_EQ(PartAt(fresh, 2048)->selected, 1u);
    zov_destroy_all_disks(fresh);
}

TEST_F(TaskStore, StartingListingAndRunningTasks) {
    // Declared in this order, a gets 124 and b gets 125, which is also their order in the list
    // below.
    LONG a = NewFileTask(), b = NewFileTask();
    EXPECT_TRUE(ZovStartTask(a));
    EXPECT_EQ(ctrl.started, std::vector<LONG>{a});
    struct {
        HRESULT hr;
        LONG error;
        DWORD code;
    } refusals[] = {{1, 0, ZOV_ERR_TASK_RUNNING},
                    {1, 1, ZOV_ERR_TASK_NOT_FOUND},
                    {1, 2, ZOV_ERR_TASK_COPY},
                    {1, 7, ZOV_ERR_TASK_UNKNOW},
                    {HRESULT(0x80004005), 0, ZOV_ERR_TASK_RUNNING}};
    for (const auto& r : refusals) {
        ctrl.runResult = r.hr;
        ctrl.runError = r.error;
        EXPECT_FALSE(ZovStartTask(b)) << r.error;  // S_FALSE is a refusal, not a start
        EXPECT_EQ(GetLastError(), r.code);
    }
    // From here the service names b as running, which shows up as status 0 in the list, while a
    // keeps its 1.
    ctrl.running = b;
    EXPECT_EQ(ZovGetRunningTask(), b);
    std::vector<ZOVTASK> all;
    ASSERT_TRUE(ZovGetAllTasks(all));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].nSignature, a);
    EXPECT_EQ(all[0].nStatus, 1);
    EXPECT_EQ(all[1].nStatus, 0);
    // The fake still fills in b as the running task, so the -1 shows that the result of the call
    // decides.
    ctrl.statusResult = HRESULT(0x80004005);
    EXPECT_EQ(ZovGetRunningTask(), -1);
    EXPECT_FALSE(ZovGetAllTasks(all));
    ZOVTASK one;
    // The signature is the input, and the call fills in the rest. It works here although the
    // status call is still failing.
    one.nSignature = a;
    ASSERT_TRUE(ZovGetTask(one));
    EXPECT_EQ(one.strName, u"New Task");
    EXPECT_EQ(one.nTaskType, TASK_MONTHLY);
    // From FileTask: hour 0 and minute 0 give Midnight, and words 9, 10 and 11 with 4, 5 and 1
    // give the last Friday.
    EXPECT_EQ(one.strSchedule, u"Monthly at 12:0:0 Midnight on the Last Friday of the month");
    one.nSignature = 999;
    EXPECT_FALSE(ZovGetTask(one));
    EXPECT_EQ(GetLastError(), ZOV_ERR_TASK_NOT_FOUND);
    EXPECT_FALSE(ZovDeleteTask(999));
    EXPECT_EQ(GetLastError(), ZOV_ERR_TASK_NOT_FOUND);
}

TEST_F(TaskStore, RenameDeleteAndStamp) {
    LONG a = NewFileTask();
    ASSERT_TRUE(ZovRenameTask(a, u"Photos"));
    // Read back from the file, so the new name must have been saved and not just changed in
    // memory.
    g_Scheduler.LoadScheduler();
    EXPECT_EQ(ZovGetSchTask(a)->strName, u"Photos");
    EXPECT_FALSE(ZovRenameTask(999, u"x"));
    // Stamping: LastTime after a clean run, CancelTime after a stopped or failed one.
    ZovPub2SetTestClock(1797001000);
    EXPECT_TRUE(ZovUpdateTaskLastTime(a, FALSE, FALSE));
    ZovPub2SetTestClock(1797002000);
    // The clock moves before each stamp, so a time tells which call wrote it. Either flag keeps
    // the time out of tmLastTime, which is still 1797001000 at the end, while tmCancelTime holds
    // the later 1797003000.
    EXPECT_TRUE(ZovUpdateTaskLastTime(a, FALSE, TRUE));
    ZovPub2SetTestClock(1797003000);
    EXPECT_TRUE(ZovUpdateTaskLastTime(a, TRUE, FALSE));
    g_Scheduler.LoadScheduler();
    EXPECT_EQ(ZovGetSchTask(a)->tmLastTime, 1797001000);
    EXPECT_EQ(ZovGetSchTask(a)->tmCancelTime, 1797003000);
    // A stray selection copy of a disk task goes with it; stamping a deleted task leaves the file.
    g_Scheduler.AppendTask(DiskTask(400));
    g_Scheduler.SaveScheduler();
    // A disk task has no selection copy of its own, so one is put there by hand for the delete to
    // find.
    WriteAll(Prog() + "Task/FileTask400.xml", "stray");
    EXPECT_TRUE(ZovDeleteTask(400));
    EXPECT_FALSE(fs::exists(Prog() + "Task/FileTask400.xml"));
    // Compared as bytes, so even a rewrite that changed a single character would show.
    const std::string before = ReadAll(SchedulerFile());
    EXPECT_FALSE(ZovUpdateTaskLastTime(400, FALSE, FALSE));
    EXPECT_EQ(ReadAll(SchedulerFile()), before);
    // The service fetches tasks by signature.
    SCHEDULER_TASK copy;
    LONG error = 0;
    EXPECT_TRUE(ZovRunTaskFromServ(copy, a, &error));
    EXPECT_EQ(copy.strName, u"Photos");
    EXPECT_FALSE(ZovRunTaskFromServ(copy, 400, &error));
    // The same number that makes ZovStartTask report ZOV_ERR_TASK_NOT_FOUND.
    EXPECT_EQ(error, 1);
}

TEST_F(TaskStore, AChangeOfAnotherProcessSurvivesOurs) {
    LONG a = NewFileTask();
    // The other process (here: the file written behind our back) adds a task and stamps ours.
    {
        // A second list that starts empty and replaces the file when saved, so it needs a copy of
        // task a as well; without it that task would be gone from the file.
        CScheduler other;
        SCHEDULER_TASK mine = *ZovGetSchTask(a);
        mine.tmLastTime = 1797005000;
        other.AppendTask(mine);
        other.AppendTask(DiskTask(500));
        other.SaveScheduler();
    }
    SCHEDULER_TASK* held = ZovGetSchTask(a);
    // g_Scheduler has to take up the file's state before it saves. Writing its older list would
    // lose task 500 and set the stamp of task a back.
    ASSERT_TRUE(ZovRenameTask(a, u"Renamed"));
    g_Scheduler.LoadScheduler();
    ASSERT_NE(ZovGetSchTask(500), nullptr);
    EXPECT_EQ(ZovGetSchTask(a)->strName, u"Renamed");
    EXPECT_EQ(ZovGetSchTask(a)->tmLastTime, 1797005000);
    // A record handed out earlier is still the task's record after reloads.
    EXPECT_EQ(held, ZovGetSchTask(a));
    // The service finds due tasks in list order and stamps them.
    SCHEDULER_TASK due;
    // 40 days are 3456000 seconds, so the clock stands at 1800456000.
    ZovPub2SetTestClock(1797000000 + 40 * 86400);
    SCHEDULER_TASK* t500 = ZovGetSchTask(500);
    // Periodic with 1 in word 8 and 0 in word 9 means every hour, and the last run was 40 days
    // ago, so the task is long due.
    t500->schedule[SCH_TASK_TYPE] = TASK_PERIODIC;
    t500->schedule[SCH_WORD8] = 1;
    t500->schedule[SCH_WORD9] = 0;
    t500->tmLastTime = 1797000000;
    ASSERT_TRUE(ZovIsTaskTimeOut(due));
    EXPECT_EQ(due.nSignature, 500);
}

TEST(TaskStoreText, TimeOfDayAndDescriptions) {
    struct {
        int h, m;
        const char16_t* text;
    } times[] = {
        {0, 0, u"12:0:0 Midnight"}, {0, 5, u"12:5:0 AM"},   {9, 30, u"9:30:0 AM"}, {12, 0, u"12:0:0 Noon"},
        {12, 1, u"12:1:0 PM"},      {18, 30, u"6:30:0 PM"}, {24, 0, u""}};
    // Numbers are not padded, so 0:05 reads 12:5:0 AM. Midnight and Noon stand only for the exact
    // hour, 12:01 is already PM, 18 becomes 18 - 12 = 6 PM, and hour 24 is out of range and gives
    // an empty text.
    for (const auto& t : times) EXPECT_EQ(ZovTaskTimeText(t.h, t.m, 0), t.text) << t.h << ":" << t.m;

    // What words 8 to 11 mean depends on the kind. A one-time task holds day, month and year, a
    // periodic one a count and its unit (1 minutes, 0 hours), a weekly one the week interval and a
    // bit for each weekday.
    auto make = [](LONG kind, int h, int m, LONG w8, LONG w9, LONG w10, LONG w11) {
        SCHEDULER_TASK t;
        t.schedule[SCH_TASK_TYPE] = kind;
        t.schedule[SCH_HOUR] = h;
        t.schedule[SCH_MINUTE] = m;
        t.schedule[SCH_WORD8] = w8;
        t.schedule[SCH_WORD9] = w9;
        t.schedule[SCH_WORD10] = w10;
        t.schedule[SCH_WORD11] = w11;
        return t;
    };
    // Monthly tasks use word 8 as the day of the month when it is set; with 0 there, words 9 and
    // 10 count from zero through weeks and weekdays, so 1 and 2 give the Second Tuesday. An
    // impossible date such as month 13 gets a message, while a selector out of range or an unknown
    // kind gives an empty text.
    struct {
        SCHEDULER_TASK task;
        const char16_t* text;
    } cases[] = {
        {make(TASK_MANUAL, 0, 0, 0, 0, 0, 0), u"Manual start"},
        {make(TASK_ONCE, 9, 5, 24, 12, 2026, 0), u"One time at 9:5:0 AM Thursday December 24,2026"},
        {make(TASK_ONCE, 9, 5, 24, 13, 2026, 0), u"Invalid schedule time: 2026, 13, 24"},
        {make(TASK_ONCE, 9, 5, 24, 12, 2040, 0), u"Invalid schedule time: 2040, 12, 24"},
        {make(TASK_PERIODIC, 0, 0, 5, 1, 0, 0), u"Every 5 minute(s) since previous backup"},
        {make(TASK_PERIODIC, 0, 0, 2, 0, 0, 0), u"Every 2 hour(s) since previous backup"},
        {make(TASK_PERIODIC, 0, 0, 2, 3, 0, 0), u""},
        {make(TASK_DAILY, 7, 0, 0, 0, 0, 0), u"Daily at 7:0:0 AM every day"},
        {make(TASK_DAILY, 7, 0, 0, 1, 0, 0), u"Daily at 7:0:0 AM every week on weekdays"},
        {make(TASK_DAILY, 7, 0, 3, 2, 0, 0), u"Daily at 7:0:0 AM every 3 days"},
        {make(TASK_DAILY, 7, 0, 3, 5, 0, 0), u""},
        {make(TASK_WEEKLY, 18, 30, 2, (1 << 1) | (1 << 5), 0, 0),
         u"Weekly at 6:30:0 PM every 2 week(s) on Monday Friday "},
        {make(TASK_MONTHLY, 12, 0, 15, 0, 0, 0), u"Monthly at 12:0:0 Noon on the day 15 of the month"},
        {make(TASK_MONTHLY, 23, 59, 0, 1, 2, 1), u"Monthly at 11:59:0 PM on the Second Tuesday of the month"},
        {make(TASK_MONTHLY, 23, 59, 0, 1, 2, 4), u""},
        {make(8, 0, 0, 0, 0, 0, 0), u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZovTaskScheduleText(c.task), c.text) << platform::win32::ToUtf8(c.text);

    // This test has no fixture to set the zone, and the last-run text is in local time.
    setenv("TZ", "UTC", 1);
    tzset();
    SCHEDULER_TASK t;
    // A task that has never run has no time to show.
    EXPECT_EQ(ZovTaskLastRunText(t), u"");
    t.tmLastTime = 1797662700;  // 2026-12-19 06:45 UTC
    // The time is 24300 seconds into its UTC day, which is 6 hours and 45 minutes.
    EXPECT_EQ(ZovTaskLastRunText(t), u"6:45:0 AM Saturday, December 19, 2026");
}

}  // namespace
