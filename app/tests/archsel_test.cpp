// The archive page's checks over a private drive table: a folder holding a real file archive made by
// the file engine, a real disk image set, a stray file; CD-ROM, read-only and network drives stood in
// by the probe. Every mode, work type, backup mode and task flag against every kind of path.
#include "zovwin/archsel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "chain_set.h"
#include "platform/win32/drives.h"
#include "test_util.h"
#include "zovfile/selection.h"
#include "scripted_prompter.h"
#include "zovpub/startup_testing.h"
#include "zovwin/workstate.h"
#include "zovwin/strtable.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovtest;

namespace {

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next line runs. An existing file is replaced; the parent folder must already exist.
void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

class ArchivePage : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = dir_.path + "/c";
        for (const char* d : {"/c/arc", "/c/src/docs", "/c/ro", "/cd", "/net"})
            fs::create_directories(dir_.path + d);
        Put(dir_.path + "/drives", "C: " + c_ + "\nE: " + dir_.path + "/cd\nN: " + dir_.path + "/net\n");
        // The variable belongs to the whole process, so TearDown has to remove it again.
        setenv("ZOV_DRIVE_TABLE", (dir_.path + "/drives").c_str(), 1);
        Put(c_ + "/src/docs/a.txt", "alpha");
        Put(c_ + "/arc/stray.zir", "not an archive");
        Put(c_ + "/arc/notes.txt", "text");
        cs_ = WriteChainSet(c_ + "/arc", "img");
        MakeFileArchive();
        // Starts from the real probe and replaces two answers; the other callbacks keep their real
        // behaviour unless a test overrides them.
        probe_ = ArchivePathProbe::Real();
        probe_.driveType = [](WStringView p) -> UINT {
            const char l = platform::win32::DriveLetterOf(p);
            return l == 'E' ? DRIVE_CDROM : l == 'N' ? DRIVE_REMOTE : l == 'C' ? DRIVE_FIXED : DRIVE_UNKNOWN;
        };
        // C:\ro is an ordinary folder on the host. Refusing it here makes the read-only rows
        // independent of file permissions and of the account running the tests.
        probe_.writable = [](WStringView folder) {
            return !platform::win32::PathIsUnderNoCase(folder, u"C:\\ro");
        };
    }
    void TearDown() override {
        unsetenv("ZOV_DRIVE_TABLE");
        // The pending overwrite is shared by the whole process. Without this, a test that stopped
        // halfway could leave a deletion armed for the next one.
        ZovWinPendingOverwrite().Clear();
    }

    // Produces fb0.zir with the real file engine: a selection tree with one folder is saved to
    // sel.xml, and a backup work object reads it and writes the volume.
    void MakeFileArchive() {
        ZovSelNode root;
        ZovSelNode d;
        d.tag = u"d";
        d.name = u"C:\\src\\";
        root.children.push_back(d);
        Put(dir_.path + "/sel.xml", ZovSaveSelection(root));
        // The record takes bare pointers into these strings, so they must live until the work
        // object is done.
        const WString folder = u"C:\\arc\\", base = u"fb",
                      sel = platform::win32::FromUtf8(dir_.path + "/sel.xml");
        WORK_PARAM p;
        p.folder = folder.c_str();
        p.name = base.c_str();
        p.selection = sel.c_str();
        p.volumeSize = 1 << 20;
        IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
        ASSERT_NE(w, nullptr);
        // No notify object is passed. The volume is expected on disk once Start has returned and
        // the object is destroyed, without waiting in between.
        ASSERT_TRUE(w->Start(&p, nullptr, FALSE));
        ZovDestroyWork(w);
        ASSERT_TRUE(fs::exists(c_ + "/arc/fb0.zir"));
    }

    TempDir dir_;
    ChainSet cs_;
    std::string c_;
    ArchivePathProbe probe_;
};

// Lets the tables name a message by its key and compare string indexes, so a changed wording does
// not break the rows.
int K(const char16_t* key) {
    return ZovWinStringIndex(key);
}

TEST_F(ArchivePage, ParsesFolderNameAndKind) {
    // A name with no file behind it is NEW. Blanks around it are cut, and .zir is added unless
    // already there in either case: notes.txt becomes notes.txt.zir, Set2.ZIR stays. For a
    // recognised volume the number leaves the base name, so fb0.zir gives fb. Text without a
    // drive, with a missing folder or with no name does not parse.
    struct Row {
        const char16_t* text;
        bool parsed;
        // Checked for refused rows too: a text that fails to parse leaves the type at NEW.
        WORD type;
        const char16_t* base;
        const char16_t* file;
    } rows[] = {
        {u"C:\\arc\\set1", true, ARCH_TYPE_NEW, u"set1", u"set1.zir"},
        {u"C:\\arc\\ set1 ", true, ARCH_TYPE_NEW, u"set1", u"set1.zir"},
        {u"C:\\arc\\Set2.ZIR", true, ARCH_TYPE_NEW, u"Set2", u"Set2.ZIR"},
        {u"C:\\arc\\fb0.zir", true, ARCH_TYPE_FILE, u"fb", u"fb0.zir"},
        {u"C:\\arc\\img1.zir", true, ARCH_TYPE_IMAGE, u"img", u"img1.zir"},
        {u"C:\\arc\\stray.zir", true, ARCH_TYPE_OTHER, u"stray", u"stray.zir"},
        {u"C:\\arc\\notes.txt", true, ARCH_TYPE_OTHER, u"notes.txt", u"notes.txt.zir"},
        {u"set1", false, ARCH_TYPE_NEW, u"", u""},
        {u"\\set1", false, ARCH_TYPE_NEW, u"", u""},
        {u"C:\\missing\\set1", false, ARCH_TYPE_NEW, u"", u""},
        {u"C:\\arc\\", false, ARCH_TYPE_NEW, u"", u""},
    };
    for (const Row& r : rows) {
        BAKFILE_INFO info;
        EXPECT_EQ(bool(ZovParseArchiveText(r.text, info)), r.parsed) << platform::win32::ToUtf8(r.text);
        EXPECT_EQ(info.type, r.type) << platform::win32::ToUtf8(r.text);
        // The names and the folder are compared only after a successful parse; a refused row
        // states nothing about them.
        if (r.parsed) {
            EXPECT_EQ(info.baseName, r.base);
            EXPECT_EQ(info.volumeName, r.file);
            EXPECT_EQ(info.folder, u"C:\\arc\\");
        }
    }
}

// The archive page describes an image volume with the date its snapshot was taken (the packed
// time converted), for the information view to show.
TEST_F(ArchivePage, AnImageVolumeCarriesItsSnapshotDate) {
    // The volume number is taken from the generated set, so the test follows the set's own
    // numbering.
    const WString text = u"C:\\arc\\img" + platform::win32::FromUtf8(std::to_string(cs_.first[0])) + u".zir";
    BAKFILE_INFO info;
    ASSERT_TRUE(ZovParseArchiveText(text, info));
    ASSERT_EQ(info.type, ARCH_TYPE_IMAGE);
    EXPECT_EQ(info.folder, u"C:\\arc\\");
    // 1970-01-01 as a Win32 file time, which counts steps of 100 ns from 1601.
    const ULONGLONG unixEpoch = 116444736000000000ull;
    // Must hold before the subtraction below: the values are unsigned, and an earlier time would
    // wrap to a huge number.
    ASSERT_GT(info.time, unixEpoch);
    // Ten million steps of 100 ns make one second; a fraction of a second is dropped.
    const time_t secs = time_t((info.time - unixEpoch) / 10000000ull);
    struct tm tm {};
    // Converts in UTC, so the expected hour does not depend on the machine's time zone. tm_year
    // counts from 1900 and tm_mon from 0, hence the corrections below.
    ASSERT_NE(::gmtime_r(&secs, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, 2024);
    EXPECT_EQ(tm.tm_mon + 1, 5);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_min, 0);
}

TEST_F(ArchivePage, ValidityForEveryModeAndKind) {
    const WString longName(250, u'n');
    struct Row {
        int mode, work;
        // 1 is full, 2 incremental, 3 differential. The mode also picks the message for an
        // unusable target: a missing folder gives STR_FILE_SEL_FULL in mode 1 but
        // STR_FILE_SEL_INCR in mode 2.
        DWORD backupMode;
        // Inside a task an incremental backup may name a set that does not exist yet; run
        // directly, the same path is refused.
        BOOL task;
        WString text;
        bool valid;
        // The message does not tell valid from invalid: the folder and source rows show the same
        // tip either way. -1 stands for a refusal without a string table entry.
        int message;
    } rows[] = {
        // Folder page.
        {ARCH_MODE_FOLDER, ZOV_WT_RESFILE, 1, 0, u"C:\\arc", true, K(u"STR_TIP_SEL_FOLDER")},
        {ARCH_MODE_FOLDER, ZOV_WT_RESFILE, 1, 0, u"C:\\nowhere", false, K(u"STR_TIP_SEL_FOLDER")},
        {ARCH_MODE_FOLDER, ZOV_WT_RESFILE, 1, 0, u"E:\\", false, K(u"STR_TIP_SEL_FOLDER")},
        // Existing archive to read.
        {ARCH_MODE_SOURCE, ZOV_WT_RESDISK, 1, 0, u"C:\\arc\\img1.zir", true, K(u"STR_TIP_SEL_DISKARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_RESDISK, 1, 0, u"C:\\arc\\fb0.zir", false, K(u"STR_TIP_SEL_DISKARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_MOUNT, 1, 0, u"C:\\arc\\fb0.zir", false, K(u"STR_TIP_SEL_DISKARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_VALIDATE, 1, 0, u"C:\\arc\\fb0.zir", true, K(u"STR_TIP_SEL_VALIDARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_RESFILE, 1, 0, u"C:\\arc\\img1.zir", true, K(u"STR_TIP_SEL_VALIDARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_RESFILE, 1, 0, u"C:\\arc\\stray.zir", false, K(u"STR_TIP_SEL_VALIDARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_RESFILE, 1, 0, u"C:\\arc\\new", false, K(u"STR_TIP_SEL_VALIDARCH")},
        {ARCH_MODE_SOURCE, ZOV_WT_CLONE, 1, 0, u"C:\\arc\\img1.zir", false, K(u"STR_TIP_SEL_VALIDARCH")},
        // Backup target: a new full backup.
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\set1", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 1, 0, u"C:\\arc\\set1", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\se?t", false, K(u"STR_HAS_INVAL_CHAR")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\nowhere\\set1", false, K(u"STR_FILE_SEL_FULL")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"E:\\set1", false, K(u"STR_FILE_SEL_READONLY_PART")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\ro\\set1", false, K(u"STR_FILE_SEL_READONLY_PART")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\" + longName, false, -1},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"N:\\set1", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        // Existing sets of either kind.
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\fb0.zir", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\img1.zir", false, K(u"STR_TIP_SEL_FILEARCH")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 1, 0, u"C:\\arc\\stray.zir", false, K(u"STR_TIP_SEL_FILEARCH")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 1, 0, u"C:\\arc\\fb0.zir", false, K(u"STR_TIP_SEL_DISKARCH")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 1, 0, u"C:\\arc\\img1.zir", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        // Incremental and differential need an existing set run now, not in a task.
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 2, 0, u"C:\\arc\\set1", false, K(u"STR_FILE_SEL_INCR")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 2, 1, u"C:\\arc\\set1", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 2, 0, u"C:\\arc\\fb0.zir", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 3, 0, u"C:\\arc\\fb0.zir", false, K(u"STR_TIP_SEL_DISKARCH")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 3, 0, u"C:\\arc\\set1", false, K(u"STR_FILE_SEL_DIFF")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKDISK, 3, 0, u"C:\\arc\\img1.zir", true, K(u"STR_CLICK_NEXT_CONTINUE")},
        {ARCH_MODE_TARGET, ZOV_WT_BAKFILE, 2, 0, u"C:\\missing\\x", false, K(u"STR_FILE_SEL_INCR")},
        // Not a backup wizard.
        {ARCH_MODE_TARGET, ZOV_WT_RESFILE, 1, 0, u"C:\\arc\\set1", false, K(u"STR_TIP_SEL_VALIDARCH")},
    };
    for (const Row& r : rows) {
        BAKFILE_INFO info;
        // The request takes the task flag second, unlike the Row, where it comes after the backup
        // mode.
        const ArchiveVerdict v =
            ZovValidateArchiveText(r.text, {r.mode, r.task, r.work, r.backupMode}, probe_, info);
        const std::string what = platform::win32::ToUtf8(r.text) + " mode " + std::to_string(r.mode) +
                                 " work " + std::to_string(r.work) + " bm " + std::to_string(r.backupMode);
        EXPECT_EQ(v.valid, r.valid) << what;
        EXPECT_EQ(v.message, r.message) << what;
        // A text is required even when the message is -1, so the page has something to show in all
        // these cases.
        EXPECT_FALSE(v.text.empty()) << what;
    }
}

TEST_F(ArchivePage, BackedUpPartitionRefusedForDiskBackupOnly) {
    // Treats C:\arc as lying on a partition that is being backed up. The two calls below differ
    // only in the work type, so that alone decides the refusal.
    probe_.onBackedUpPartition = [](WStringView p) {
        return platform::win32::PathIsUnderNoCase(p, u"C:\\arc");
    };
    BAKFILE_INFO info;
    EXPECT_EQ(ZovValidateArchiveText(u"C:\\arc\\set1", {0, 0, ZOV_WT_BAKDISK, 1}, probe_, info).message,
              K(u"STR_FILE_SEL_BACK_PART"));
    EXPECT_TRUE(ZovValidateArchiveText(u"C:\\arc\\set1", {0, 0, ZOV_WT_BAKFILE, 1}, probe_, info).valid);
}

TEST_F(ArchivePage, OverwritePromptByKindOfTheExistingSet) {
    const WString folder = platform::win32::FromUtf8(c_ + "/arc/");
    // stray.zir comes first in the list and is no archive, so the search has to go on to the next
    // name to learn the kind of the set.
    EXPECT_EQ(ZovOverwritePrompt(true, folder, {u"stray.zir", u"img1.zir"}), K(u"STR_OW_PROMPT_DISK"));
    EXPECT_EQ(ZovOverwritePrompt(false, folder, {u"stray.zir", u"fb0.zir"}), K(u"STR_OW_PROMPT_FILE"));
    // When the only set found is of the other kind, the general prompt is used.
    EXPECT_EQ(ZovOverwritePrompt(true, folder, {u"fb0.zir"}), K(u"STR_OW_PROMPT"));
    EXPECT_EQ(ZovOverwritePrompt(false, folder, {u"img1.zir"}), K(u"STR_OW_PROMPT"));
    EXPECT_TRUE(ZovOverwriteAllowsAppend(K(u"STR_OW_PROMPT")));
    EXPECT_FALSE(ZovOverwriteAllowsAppend(K(u"STR_OW_PROMPT_DISK")));
}

TEST_F(ArchivePage, PendingOverwriteRemovesTheSetOnlyWhenTheJobStarts) {
    const std::string arc = c_ + "/arc";
    // Both decoys start with the base name fb, but what follows is not purely a number, so a plain
    // prefix match would wrongly delete them.
    Put(arc + "/fbx.zir", "x");
    Put(arc + "/fb1a.zir", "x");
    RecordingPrompter ui;
    // Nothing pending: nothing is removed.
    EXPECT_TRUE(ZovRunPendingOverwrite(ui));
    EXPECT_TRUE(fs::exists(arc + "/fb0.zir"));
    PendingOverwrite& p = ZovWinPendingOverwrite();
    p.active = true;
    p.folder = u"C:\\arc\\";
    p.baseName = u"fb";
    bool unloaded = false;
    // The callback is optional, as the call above shows. It gives the caller a chance to release
    // the set before its files go.
    EXPECT_TRUE(ZovRunPendingOverwrite(ui, [&] { unloaded = true; }));
    EXPECT_TRUE(unloaded);
    EXPECT_FALSE(fs::exists(arc + "/fb0.zir"));
    // Only the set's own volumes go: other names, and files that only look like volumes, stay.
    EXPECT_TRUE(fs::exists(arc + "/fbx.zir"));
    EXPECT_TRUE(fs::exists(arc + "/fb1a.zir"));
    EXPECT_TRUE(fs::exists(arc + "/img1.zir"));
    // The request is used up by the run, so a later job start does not delete the set again.
    EXPECT_FALSE(p.active);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ArchivePage, NetworkShares) {
    WString share, universal;
    EXPECT_FALSE(ZovNetworkShareOf(u"C:\\arc\\", share, universal, probe_));
    // N: is a network drive only through the probe's answer. The universal name comes back as the
    // folder itself, and the share is merely required to be filled.
    EXPECT_TRUE(ZovNetworkShareOf(u"N:\\backups\\", share, universal, probe_));
    EXPECT_FALSE(share.empty());
    EXPECT_EQ(universal, u"N:\\backups\\");
    // A UNC path needs no drive lookup: the share is the server and share name with the rest cut
    // off. A server name alone is not a share.
    EXPECT_TRUE(ZovNetworkShareOf(u"\\\\server\\share\\dir\\", share, universal, probe_));
    EXPECT_EQ(share, u"\\\\server\\share");
    EXPECT_FALSE(ZovNetworkShareOf(u"\\\\server", share, universal, probe_));
}

TEST_F(ArchivePage, AMissingFirstVolumeIsAskedForUntilSuppliedOrCancelled) {
    const std::string folder = c_ + "/arc/";
    // The first volume of the third snapshot, so the set still loads from its other files.
    const std::string missing = VolumePath(folder, "img", cs_.first[2]);
    const std::string kept = dir_.path + "/kept.zir";
    // Moved aside instead of deleted, because the second half of the test puts it back.
    fs::rename(missing, kept);
    // The library's shared storage. ZovCheckSnapshotFiles is not handed s, yet its reload shows up
    // in s->snaps at the end.
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    const WString wfolder = platform::win32::FromUtf8(folder);
    ASSERT_GE(libzovimg_load_image2(s, wfolder.c_str(), u"img", 0), 0);
    // Replays scripted answers. Only boxes whose options contain 64 count as questions and use up
    // an answer; other boxes, and questions after the script has run out, get 8, which is OK.
    struct Answers : IPrompter {
        std::vector<WString> texts;
        std::vector<int> answers;
        // Runs while a question is open, before its answer is returned, and so plays what the user
        // does in the meantime.
        std::function<void()> before;
        int MsgBox(const WString& text, int, int options) override {
            texts.push_back(text);
            if (before && (options & 64))
                before();
            if (!(options & 64) || answers.empty())
                return 8;
            const int a = answers.front();
            answers.erase(answers.begin());
            return a;
        }
        bool PromptList(const WString&, const std::vector<WString>&) override { return false; }
    } ui;
    // 64 as an answer is Cancel: the check asks once, reports the failure in a second box and
    // returns false.
    ui.answers = {64};
    EXPECT_FALSE(ZovCheckSnapshotFiles(ui, wfolder, u"img"));
    ASSERT_EQ(ui.texts.size(), 2u);
    EXPECT_EQ(ui.texts[0],
              u"Backup image file " + platform::win32::FromUtf8(missing) + u" doesn't exist, Retry?");
    EXPECT_EQ(ui.texts[1], u"is all snaps metafile exist failed!");
    // The user puts the volume back and answers OK: it is loaded and the set passes.
    ui.texts.clear();
    ui.answers = {8};
    // The move can succeed only once, so a second question would make fs::rename throw. The single
    // recorded text below confirms that one retry was enough.
    ui.before = [&] { fs::rename(kept, missing); };
    EXPECT_TRUE(ZovCheckSnapshotFiles(ui, wfolder, u"img"));
    EXPECT_EQ(ui.texts.size(), 1u);
    // The check has to reload the returned volume, not just find it on disk: each snapshot must
    // now be present and read from its first volume.
    for (auto& snap : s->snaps) EXPECT_TRUE(snap && snap->from_first);
    // The storage outlives the test, so the image must be unloaded or it would still be there for
    // the next user of the library.
    libzovimg_unload_image(s);
}

}  // namespace
