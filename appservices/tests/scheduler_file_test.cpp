// The task file: every field through a save and a load against a golden file, the reading rules,
// the account pairs, texts that would break the file, a file that does not parse (set aside, never
// overwritten), a writer that dies in the middle of a save, and the file's rights.
#include "scheduler_test_util.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/des.h"
#include "zovpub/startup_testing.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace schedtest;
using platform::win32::FromUtf8;

namespace {

class SchedFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: on a scheduler that is still initialized, Initialize would do nothing
        // and the list of an earlier test would stay.
        g_Scheduler.Uninitialize();
        // The match is on the start of the name, so scheduler.xml.bad and scheduler.xml.bad1 go
        // too; the set-aside test relies on finding those names free. Without account.key the
        // default key applies.
        for (const auto& e : fs::directory_iterator(Prog()))
            if (e.path().filename().string().rfind("scheduler.xml", 0) == 0 ||
                e.path().filename() == "account.key")
                fs::remove(e.path());
        ASSERT_TRUE(g_Scheduler.Initialize());
    }
    void TearDown() override { g_Scheduler.Uninitialize(); }

    // Loads a hand-written document; returns the signatures loaded.
    std::vector<LONG> LoadText(const std::string& xml) {
        WriteAll(SchedulerFile(), Utf16File(xml));
        // The result is not looked at, since callers judge by the list. A load replaces the list,
        // so one case does not see the tasks of the case before it.
        g_Scheduler.LoadScheduler();
        std::vector<LONG> out;
        for (SCHEDULER_TASK* t : g_Scheduler.Tasks()) out.push_back(t->nSignature);
        return out;
    }
};

// ZOV_SOURCE_DIR names the source root; without it the path is relative to the current folder, so
// the test must then be started from the root.
std::string GoldenPath() {
    const char* src = std::getenv("ZOV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/appservices/tests/data/scheduler_golden.xml";
}

TEST_F(SchedFile, EveryFieldRoundTripsAndMatchesTheGoldenFile) {
    std::vector<SCHEDULER_TASK> tasks = {DiskTask(124), FileTask(125)};
    // One task of every other schedule kind and form.
    struct {
        // The four numbers go unchanged into schedule words 8 to 11, whose meaning depends on the
        // kind and form.
        LONG kind, w8, w9, w10, w11;
    } kinds[] = {{TASK_MANUAL, 0, 0, 0, 0},   {TASK_ONCE, 19, 12, 2026, 0}, {TASK_PERIODIC, 5, 1, 0, 0},
                 {TASK_PERIODIC, 3, 0, 0, 0}, {TASK_DAILY, 0, 0, 0, 0},     {TASK_DAILY, 0, 1, 0, 0},
                 {TASK_DAILY, 3, 2, 0, 0},    {TASK_MONTHLY, 31, 0, 0, 0}};
    // Signatures from 200 upwards stay clear of 124 and 125. They must be unique, because a load
    // drops a task whose signature is already taken.
    LONG sig = 200;
    for (const auto& k : kinds) {
        SCHEDULER_TASK t = FileTask(sig++);
        // Starts from zero so that nothing of FileTask's own schedule is left in a task of another
        // kind.
        std::fill(std::begin(t.schedule), std::end(t.schedule), 0);
        t.schedule[SCH_TASK_TYPE] = k.kind;
        // A manual task keeps every word at zero, and a periodic one gets the missed-run flag but
        // no hour or minute.
        if (k.kind != TASK_MANUAL) {
            t.schedule[SCH_RUN_MISSED] = 1;
            if (k.kind != TASK_PERIODIC) {
                t.schedule[SCH_HOUR] = 7;
                t.schedule[SCH_MINUTE] = 45;
            }
        }
        t.schedule[SCH_WORD8] = k.w8;
        t.schedule[SCH_WORD9] = k.w9;
        t.schedule[SCH_WORD10] = k.w10;
        t.schedule[SCH_WORD11] = k.w11;
        tasks.push_back(t);
    }
    for (const auto& t : tasks) g_Scheduler.AppendTask(t);
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    std::string written = ReadAll(SchedulerFile());
    // With this variable set the golden file is rewritten from the present run, so the comparison
    // below passes by construction. Look at the difference in the golden file before keeping it.
    if (std::getenv("ZOV_UPDATE_GOLDEN"))
        WriteAll(GoldenPath(), written);
    EXPECT_EQ(written, ReadAll(GoldenPath())) << "the file's bytes changed";
    // The byte order mark of little-endian UTF-16.
    EXPECT_EQ(written.substr(0, 2), "\xFF\xFE");

    ASSERT_TRUE(g_Scheduler.LoadScheduler());
    auto loaded = g_Scheduler.Tasks();
    ASSERT_EQ(loaded.size(), tasks.size());
    // Compares by position, so the save and the load must also keep the order of the tasks.
    for (size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameTask(*loaded[i], tasks[i]);
    }
}

TEST_F(SchedFile, AccountPairsAreEncipheredAsStored) {
    // Lengths: separator and terminator alone are 4 bytes, one block; 3 + 5 characters are 20 bytes.
    EXPECT_EQ(ZovEncryptAccountPair(u"", u"").size(), 16u);
    // 3 + 1 + 5 + 1 characters are 20 bytes, padded to 24 to fill three 8-byte blocks; two digits
    // per byte make 48.
    EXPECT_EQ(ZovEncryptAccountPair(u"abc", u"12345").size(), 48u);
    // Known answers under the default key, so the transform cannot drift.
    EXPECT_EQ(ZovEncryptAccountPair(u"", u""), u"6213A776606C1280");
    EXPECT_EQ(ZovEncryptAccountPair(u"abc", u"12345"), u"4AEB90255ABD0524DBA108BD0F88BE193079F255868055AA");
    WString a, b;
    ASSERT_TRUE(ZovDecryptAccountPair(u"4AEB90255ABD0524DBA108BD0F88BE193079F255868055AA", a, b));
    EXPECT_EQ(a, u"abc");
    EXPECT_EQ(b, u"12345");
    // The digits are the cipher's bytes, low four bits first: deciphered by the core cipher directly
    // they give U+0001 U+0000 and zero padding.
    {
        const std::string digits = "6213A776606C1280";
        uint8_t block[8];
        // The first digit of a pair is the low half: "62" becomes 6 | (2 << 4), which is 0x26.
        // Reading the pairs in the usual order would give 0x62 and a wrong block.
        for (int i = 0; i < 8; ++i)
            block[i] = uint8_t(std::stoi(digits.substr(2 * i, 1), nullptr, 16) |
                               (std::stoi(digits.substr(2 * i + 1, 1), nullptr, 16) << 4));
        zovpub::DesKeySchedule ks;
        zovpub::DesSetKey(ks, reinterpret_cast<const uint8_t*>("lamp sta"));
        // Works on the block in place, so the comparison below sees the deciphered bytes.
        zovpub::DesDecrypt(ks, block);
        const uint8_t plain[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(block, plain, 8), 0);
    }
    // Lower-case digits read the same.
    ASSERT_TRUE(ZovDecryptAccountPair(u"6213a776606c1280", a, b));
    // The variable held "abc" from the earlier call, so an empty text shows that it was really
    // written.
    EXPECT_EQ(a, u"");
    // Malformed texts are ignored.
    for (const char16_t* bad : {u"6213A776606C128", u"6213A776606C12800", u"G213A776606C1280", u""})
        EXPECT_FALSE(ZovDecryptAccountPair(bad, a, b)) << platform::win32::ToUtf8(bad);
    // A first text holding the separator cannot be carried.
    EXPECT_EQ(ZovEncryptAccountPair(u"a\u0001b", u"x"), u"");
    // Another installation key: what the default key wrote no longer reads.
    ASSERT_TRUE(ZovSetAccountKey("another key 123"));
    // The owner may write the key file, the group may only read it, and others have no access.
    EXPECT_EQ(ModeOf(Prog() + "account.key"), 0640u);
    EXPECT_EQ(ZovGetAccountKey(), "another key 123");
    // Text made under another key is reported as a failure, not returned as garbled names.
    EXPECT_FALSE(ZovDecryptAccountPair(u"4AEB90255ABD0524DBA108BD0F88BE193079F255868055AA", a, b));
    WString under = ZovEncryptAccountPair(u"abc", u"12345");
    EXPECT_NE(under, u"4AEB90255ABD0524DBA108BD0F88BE193079F255868055AA");
    ASSERT_TRUE(ZovDecryptAccountPair(under, a, b));
    EXPECT_EQ(b, u"12345");
    // Keeps the other key from being left behind for whatever uses this folder next.
    fs::remove(Prog() + "account.key");
}

// A valid disk task with placeholders for the reading-rule table.
std::string TaskXml(int index, int signature, const std::string& general = "", const std::string& backup = "",
                    const std::string& sched = "<TaskType>0</TaskType>",
                    const std::string& disks =
                        "<Disks count=\"1\"><Disk0><Partitions count=\"1\"><Partition0>"
                        "<Bootable>0</Bootable></Partition0></Partitions></Disk0></Disks>",
                    const std::string& data = "<Data>6213A776606C1280</Data>") {
    // The index names the element and the signature appears both in the name and in its own field.
    // An empty backup argument means the valid default, so a case that drops one of its two fields
    // must still pass the other. The Scheduler element is always written, even around an empty
    // text.
    return "<SchedulerBackData" + std::to_string(index) + " name=\"t" + std::to_string(signature) +
           "\"><GeneralInfo><Signature>" + std::to_string(signature) + "</Signature>" + data + general +
           "</GeneralInfo><EmailInfo></EmailInfo><BackupSettings><Path>D:\\b</Path><Basename>b</Basename>" +
           (backup.empty() ? "<BackType>1</BackType><CompressLevel>1</CompressLevel>" : backup) +
           "<OverWrite>0</OverWrite><MaxFileSize>0</MaxFileSize><bFileBak>0</bFileBak><bValidImage>0</"
           "bValidImage>" +
           disks + "</BackupSettings><Scheduler>" + sched + "</Scheduler></SchedulerBackData" +
           std::to_string(index) + ">";
}

// The count is written as given and not derived from the tasks, which lets a test announce three
// tasks and supply two. The declared encoding is true only once LoadText has converted the text to
// UTF-16.
std::string Doc(int count, const std::string& tasks) {
    return "<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n<Tarnwick><SchedulerBackDatas "
           "count=\"" +
           std::to_string(count) + "\">" + tasks + "</SchedulerBackDatas></Tarnwick>";
}

TEST_F(SchedFile, ReadingRules) {
    const std::string ok = "<BackType>1</BackType><CompressLevel>1</CompressLevel>";
    // Each case starts from the TaskXml template, and the flag says whether the task may load. A
    // gap in a nested list is fatal: a disk count of 2 with only Disk0 drops the whole task,
    // whereas a count of 0 is accepted. Damaged account data costs only the account pair. The last
    // case cuts the empty Scheduler element out of the finished text, because TaskXml cannot leave
    // it out.
    struct Case {
        const char* what;
        std::string task;
        bool loads;
    } cases[] = {
        {"valid", TaskXml(0, 130), true},
        {"BackType 0", TaskXml(0, 130, "", "<BackType>0</BackType><CompressLevel>1</CompressLevel>"), false},
        {"BackType 4", TaskXml(0, 130, "", "<BackType>4</BackType><CompressLevel>1</CompressLevel>"), false},
        {"BackType missing", TaskXml(0, 130, "", "<CompressLevel>1</CompressLevel>"), false},
        {"CompressLevel missing", TaskXml(0, 130, "", "<BackType>1</BackType>"), false},
        {"signature 0", TaskXml(0, 0), false},
        {"partitions missing",
         TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>", "<Disks count=\"1\"><Disk0></Disk0></Disks>"),
         false},
        {"disk missing",
         TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>",
                 "<Disks count=\"2\"><Disk0><Partitions/></Disk0></Disks>"),
         false},
        {"Bootable missing",
         TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>",
                 "<Disks count=\"1\"><Disk0><Partitions count=\"1\"><Partition0></Partition0>"
                 "</Partitions></Disk0></Disks>"),
         false},
        {"disks count 0", TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>", "<Disks count=\"0\"></Disks>"),
         true},
        {"Disks missing", TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>", ""), false},
        {"kind 6", TaskXml(0, 130, "", ok, "<TaskType>6</TaskType>"), false},
        {"missed flag missing",
         TaskXml(0, 130, "", ok, "<TaskType>3</TaskType><MinorType>DailyEvery</MinorType>"), false},
        {"daily form unknown",
         TaskXml(0, 130, "", ok,
                 "<TaskType>3</TaskType><RunMissedTask>0</RunMissedTask><MinorType>x</MinorType>"),
         false},
        {"periodic without unit",
         TaskXml(0, 130, "", ok, "<TaskType>2</TaskType><RunMissedTask>0</RunMissedTask>"), false},
        {"WeekdaySeq 5",
         TaskXml(0, 130, "", ok,
                 "<TaskType>5</TaskType><RunMissedTask>0</RunMissedTask><MinorType>MonthlyWeekDay"
                 "</MinorType><WeekdaySeq>5</WeekdaySeq><Weekday>1</Weekday>"),
         false},
        {"Weekday missing",
         TaskXml(0, 130, "", ok,
                 "<TaskType>5</TaskType><RunMissedTask>0</RunMissedTask><MinorType>MonthlyWeekDay"
                 "</MinorType><WeekdaySeq>4</WeekdaySeq>"),
         false},
        {"bad Data keeps the task",
         TaskXml(0, 130, "", ok, "<TaskType>0</TaskType>", "<Disks count=\"0\"></Disks>",
                 "<Data>6213A776606C12G0</Data>"),
         true},
        {"Scheduler missing",
         TaskXml(0, 130, "", ok, "")
             .replace(TaskXml(0, 130, "", ok, "").find("<Scheduler>"),
                      std::string("<Scheduler></Scheduler>").size(), ""),
         false},
    };
    for (const Case& c : cases) {
        auto sigs = LoadText(Doc(1, c.task));
        EXPECT_EQ(sigs.size(), c.loads ? 1u : 0u) << c.what;
    }
    // CompressLevel 7 loads as 1; a 17-digit Data leaves the pair empty.
    auto sigs = LoadText(Doc(1, TaskXml(0, 131, "", "<BackType>1</BackType><CompressLevel>7</CompressLevel>",
                                        "<TaskType>0</TaskType>", "<Disks count=\"0\"></Disks>",
                                        "<Data>6213A776606C1280A</Data>")));
    // Must be an ASSERT: FindTask is dereferenced below and would give no task to look at if the
    // load had dropped it.
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(g_Scheduler.FindTask(131)->nCompressLevel, 1);
    EXPECT_EQ(g_Scheduler.FindTask(131)->strNetUser, u"");
    // count 3 with elements 0 and 2: the gap ends the list.
    EXPECT_EQ(LoadText(Doc(3, TaskXml(0, 140) + TaskXml(2, 142))), std::vector<LONG>{140});
    // Duplicate signatures: the first stays.
    EXPECT_EQ(LoadText(Doc(2, TaskXml(0, 150) + TaskXml(1, 150))), std::vector<LONG>{150});
    // A dropped task leaves the others in place.
    EXPECT_EQ(LoadText(Doc(3, TaskXml(0, 160) + TaskXml(1, 0) + TaskXml(2, 162))),
              (std::vector<LONG>{160, 162}));
}

TEST_F(SchedFile, TextsThatLookLikeMarkupSurvive) {
    SCHEDULER_TASK t = DiskTask(124);
    // The name is stored as an attribute, where an XML reader turns raw line breaks and tabs into
    // spaces. They survive only if the writer escapes them, as it must the quotes and angle
    // brackets.
    t.strName = u"a<b>\"c\" & d\r\n\te";
    t.strPath = u"/srv/back<ups>/\"x\"";
    t.disks[0].strModel = u"Model </Model> \"q\"";
    g_Scheduler.AppendTask(t);
    // A second task after the awkward one shows that its texts did not end an element early and
    // swallow what follows.
    g_Scheduler.AppendTask(FileTask(125));
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    ASSERT_TRUE(g_Scheduler.LoadScheduler());
    ASSERT_EQ(g_Scheduler.Tasks().size(), 2u);
    ExpectSameTask(*g_Scheduler.FindTask(124), t);
    EXPECT_NE(g_Scheduler.FindTask(125), nullptr);
}

TEST_F(SchedFile, AFileThatDoesNotParseIsSetAsideNotOverwritten) {
    // The closing tag does not match the open element, so the document is not well-formed.
    const std::string broken = Utf16File("<Tarnwick><SchedulerBackDatas count=\"1\"></Wrong></Tarnwick>");
    WriteAll(SchedulerFile(), broken);
    EXPECT_FALSE(g_Scheduler.LoadScheduler());
    EXPECT_TRUE(g_Scheduler.Tasks().empty());
    // The bad file was renamed, not copied, which leaves the name free for the next save.
    EXPECT_FALSE(fs::exists(SchedulerFile()));
    EXPECT_EQ(ReadAll(SchedulerFile() + ".bad"), broken);
    // The next save writes a new file and keeps the bad one.
    g_Scheduler.AppendTask(DiskTask(124));
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    EXPECT_EQ(ReadAll(SchedulerFile() + ".bad"), broken);
    // A second bad file goes beside the first.
    WriteAll(SchedulerFile(), broken);
    g_Scheduler.RefreshForChange();  // a change finding the file bad keeps the list it has
    // Unlike LoadScheduler, which left the list empty above, this path keeps the one task in
    // memory.
    EXPECT_EQ(g_Scheduler.Tasks().size(), 1u);
    EXPECT_EQ(ReadAll(SchedulerFile() + ".bad1"), broken);
}

TEST_F(SchedFile, AWriterDyingInTheMiddleOfASaveLeavesTheOldFile) {
    g_Scheduler.AppendTask(DiskTask(124));
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    const std::string before = ReadAll(SchedulerFile());
    // Makes the document far larger than the 4096 bytes the child may write, so the save cannot
    // finish before the limit strikes.
    for (int i = 0; i < 200; ++i) g_Scheduler.AppendTask(FileTask(300 + i));
    // The child gets its own copy of the list, and the limit set there does not touch the test
    // process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Files may not grow beyond 4 KB: the save's write kills the process (SIGXFSZ) half-way.
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        g_Scheduler.SaveScheduler();
        // Reached only if the save survived the limit; the parent then sees a normal exit and
        // fails on WIFSIGNALED. _exit keeps the child from running the rest of the tests or the
        // parent's exit handlers.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // Holds only if the save leaves the real file alone until the new text is complete.
    EXPECT_EQ(ReadAll(SchedulerFile()), before);
    // The parent still has 201 tasks in memory. Dropping them makes Initialize read the file,
    // which holds one, and shows that whatever the dead writer left behind does not block a load.
    g_Scheduler.Uninitialize();
    ASSERT_TRUE(g_Scheduler.Initialize());
    EXPECT_EQ(g_Scheduler.Tasks().size(), 1u);
}

TEST_F(SchedFile, RightsAreSharedWithTheAdminGroupAndKept) {
    g_Scheduler.AppendTask(DiskTask(124));
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    // SetUp deleted the file, so this is the mode a newly created one gets.
    EXPECT_EQ(ModeOf(SchedulerFile()), 0660u);
    // Ownership is checked only as root, and the group only where a group named sudo exists.
    if (geteuid() == 0) {
        struct stat st {};
        stat(SchedulerFile().c_str(), &st);
        EXPECT_EQ(st.st_uid, 0u);
        if (group* g = getgrnam("sudo")) {
            EXPECT_EQ(st.st_gid, g->gr_gid);
        }
    }
    // 0640 differs from the 0660 of a new file, so finding it again after the save proves that the
    // existing mode was carried over.
    chmod(SchedulerFile().c_str(), 0640);
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    EXPECT_EQ(ModeOf(SchedulerFile()), 0640u);
}

TEST_F(SchedFile, InitializeIsPerProcess) {
    // A second Initialize in the same process does nothing; the named mutex existing elsewhere (here:
    // held open by another handle) does not stop a process from loading its list.
    g_Scheduler.AppendTask(DiskTask(124));
    ASSERT_TRUE(g_Scheduler.SaveScheduler());
    // Without this the Initialize below would return at once and the count of 1 would prove
    // nothing about loading.
    g_Scheduler.Uninitialize();
    auto other = platform::win32::NamedMutex::Create(u"Global\\Zov_Schedule_Data_Mutex");
    ASSERT_TRUE(other.IsValid());
    ASSERT_TRUE(g_Scheduler.Initialize());
    EXPECT_EQ(g_Scheduler.Tasks().size(), 1u);
    // No save follows, so the file should still hold task 124; a reload by the next Initialize
    // would bring it back into the list.
    g_Scheduler.RemoveTask(124);
    EXPECT_TRUE(g_Scheduler.Initialize());
    EXPECT_TRUE(g_Scheduler.Tasks().empty());  // not loaded again
}

}  // namespace
