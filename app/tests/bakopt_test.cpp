// The backup options record and what the option, exclusion, mode and restore pages hand the wizards
// and the file engine.
#include "zovwin/bakopt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/text.h"
#include "scripted_prompter.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"
#include "zovwin/strtable.h"
#include "zovwin/workstate.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace {

TEST(BakOpt, DefaultsOfTheRecord) {
    BAKOPT o;
    EXPECT_EQ(o.backupMode, 1u);
    EXPECT_FALSE(o.overwrite);
    EXPECT_FALSE(o.validate);
    EXPECT_EQ(o.compression, 1);
    EXPECT_TRUE(o.autoSplit);
    EXPECT_EQ(o.splitSize, 0u);
    EXPECT_TRUE(o.comment.empty());
    EXPECT_EQ(o.mail.szSmtpServer[0], 0);
}

// The limits are inclusive: 10485760 bytes (10 MB) for a disk backup and 1024 for a file backup
// pass, one byte less is refused. 4000 is refused only because its row is a disk backup.
TEST(BakOpt, SplitSizeMinimumsWithTheirMessage) {
    struct Row {
        bool disk;
        ULONGLONG size;
        bool ok;
    } rows[] = {
        {true, 10485760, true}, {true, 10485759, false}, {false, 1024, true},
        {false, 1023, false},   {false, 0, false},       {true, 4000, false},
    };
    for (const Row& r : rows) {
        RecordingPrompter ui;
        EXPECT_EQ(bool(ZovCheckSplitSize(ui, r.disk, r.size)), r.ok) << r.size;
        // A refusal shows exactly one message and an accepted size shows none.
        ASSERT_EQ(ui.messages.size(), r.ok ? 0u : 1u);
        if (!r.ok) {
            const WString prefix =
                r.disk ? u"Minimum disk backup file size is " : u"Minimum file backup volume size is ";
            EXPECT_EQ(ui.messages[0].rfind(prefix, 0), 0u);
        }
    }
}

TEST(BakOpt, SaveOptionsStopsAtARefusedSplitSize) {
    RecordingPrompter ui;
    // The record is reused by the calls below, so fields left alone by one call keep their values
    // from the one before.
    BAKOPT o;
    OptionForm f;
    f.autoSplit = false;
    f.splitText = u"5MB";
    f.compression = 2;
    f.comment = u"kept out";
    // 5 MB is 5242880 bytes, under the disk minimum. The split fields are written before that
    // check, compression and comment after it, so a refusal leaves the record partly updated.
    EXPECT_FALSE(ZovSaveOptions(ui, true, f, u"/tmp/", o));
    EXPECT_FALSE(o.autoSplit);
    EXPECT_EQ(o.splitSize, 5u * 1048576);
    EXPECT_EQ(o.compression, 1);  // not written
    EXPECT_TRUE(o.comment.empty());
    // The same size passes for a file backup; everything is written.
    EXPECT_TRUE(ZovSaveOptions(ui, false, f, u"/tmp/", o));
    EXPECT_EQ(o.compression, 2);
    EXPECT_EQ(o.comment, u"kept out");
    // A huge or silly size is clamped, never undefined.
    f.splitText = u"1e40GB";
    EXPECT_TRUE(ZovSaveOptions(ui, true, f, u"/tmp/", o));
    EXPECT_EQ(o.splitSize, 0xFFFFFFF0000ull);
    // The minus sign and the words after the unit are ignored, which leaves 650 MB.
    f.splitText = u"-650MB CD Drive";
    EXPECT_TRUE(ZovSaveOptions(ui, true, f, u"/tmp/", o));
    EXPECT_EQ(o.splitSize, 650ull * 1048576);
    // Text without a number fails even against the lower minimum for file backups.
    f.splitText = u"nothing";
    EXPECT_FALSE(ZovSaveOptions(ui, false, f, u"/tmp/", o));
    // Automatic: the destination's file system decides; no minimum check.
    f.autoSplit = true;
    f.compression = -1;
    f.comment = WString(600, u'c');
    f.validate = true;
    // Drops the messages of the refusals above, so that the empty check below speaks for this call
    // alone.
    ui.messages.clear();
    EXPECT_TRUE(ZovSaveOptions(ui, true, f, u"/nonexistent/", o));
    EXPECT_TRUE(ui.messages.empty());
    // One byte less than 4 GB, chosen here for a folder that does not exist.
    EXPECT_EQ(o.splitSize, 0xFFFFFFFFull);
    // A compression of -1, no choice in the list, is stored as 1, and the comment is cut from 600
    // to 512 characters.
    EXPECT_EQ(o.compression, 1);
    EXPECT_EQ(o.comment.size(), 512u);
    EXPECT_TRUE(o.validate);
}

TEST(BakOpt, MailRecordTrimsAllButThePasswordAndCutsAtACharacter) {
    MailForm f;
    f.address = u"  user@example.org ";
    f.server = u"\tsmtp.example.org ";
    f.account = u" acc ";
    // Spaces can be part of a password, so it is kept exactly as typed.
    f.password = u" p w ";
    f.port = 587;
    f.security = 2;
    MAILMSG m;
    ZovMailFromForm(f, m);
    EXPECT_STREQ(m.szMailAddr, "user@example.org");
    EXPECT_STREQ(m.szSmtpServer, "smtp.example.org");
    EXPECT_STREQ(m.szAccount, "acc");
    EXPECT_STREQ(m.szPassword, " p w ");
    EXPECT_EQ(m.nSmtpPort, 587);
    EXPECT_EQ(m.nSecType, 2);
    // 300 two-byte characters: cut to 129 of them (258 bytes), never half a character.
    f.address = WString(300, u'\u00e9');
    ZovMailFromForm(f, m);
    // The field holds up to 259 bytes, as the next case shows. A 130th two-byte character would
    // need 260, so the cut falls after 129.
    EXPECT_EQ(std::string(m.szMailAddr).size(), 258u);
    f.address = WString(300, u'a');
    ZovMailFromForm(f, m);
    EXPECT_EQ(std::string(m.szMailAddr).size(), 259u);
    // The address must hold more than blanks, and a true third argument disables the test mail
    // even with both fields filled.
    EXPECT_TRUE(ZovTestMailEnabled(u" a ", u"s", false));
    EXPECT_FALSE(ZovTestMailEnabled(u" ", u"s", false));
    EXPECT_FALSE(ZovTestMailEnabled(u"a", u"s", true));
}

TEST(BakOpt, ExclusionFlags) {
    // System files are 1, hidden files 2 and exclusion by type 4; the flags are added, so all
    // three give 7.
    struct Row {
        bool hidden, system, byType;
        DWORD flags;
        const char16_t* types;
    } rows[] = {
        {false, false, false, 0, u""},         {true, false, false, 2, u""},
        {false, true, false, 1, u""},          {false, false, true, 4, u"tmp.bak.zir"},
        {true, true, true, 7, u"tmp.bak.zir"},
    };
    for (const Row& r : rows) {
        FILE_BACKUP_WIZARD_DATA d;
        // Old text that has to disappear when exclusion by type is off, or a previous list would
        // stay in the record.
        d.excludedTypes = u"left over";
        EXPECT_EQ(ZovExcludeNext(ZOV_WT_BAKFILE, r.hidden, r.system, r.byType, u"tmp.bak.zir", d), 0);
        EXPECT_EQ(d.exclusion, r.flags);
        EXPECT_EQ(d.excludedTypes, r.types);
    }
    FILE_BACKUP_WIZARD_DATA d;
    // For another work type the page refuses with -1 and leaves the record untouched.
    EXPECT_EQ(ZovExcludeNext(ZOV_WT_BAKDISK, true, true, true, u"x", d), -1);
    EXPECT_EQ(d.exclusion, 0u);
}

TEST(BakOpt, ModePageWritesOverwriteThenMode) {
    BAKOPT o;
    // The selection counts from 0 and the stored mode from 1, so 1 becomes 2. A selection of -1 is
    // no choice.
    EXPECT_EQ(ZovBakModeNext(ZOV_WT_BAKFILE, true, 1, o), 0);
    EXPECT_TRUE(o.overwrite);
    EXPECT_EQ(o.backupMode, 2u);
    EXPECT_EQ(ZovBakModeNext(ZOV_WT_BAKDISK, false, -1, o), -1);
    EXPECT_FALSE(o.overwrite);  // written before the mode is looked at
    EXPECT_EQ(o.backupMode, 2u);
    // The work type is checked before anything is written, so overwrite stays false here.
    EXPECT_EQ(ZovBakModeNext(ZOV_WT_RESFILE, true, 0, o), -1);
    EXPECT_FALSE(o.overwrite);
}

TEST(BakOpt, RestorePagesNavigation) {
    struct Row {
        int kind;
        bool newFolder;
        // In the property sheet convention 0 moves to the neighbouring page, -1 stays, and a
        // dialog id jumps to that page.
        LRESULT destNext;  // from the destination page
        LRESULT modeBack;  // from the mode page, destination as the folder page left it
    } rows[] = {
        {2, false, IDD_RESMODE, IDD_RESDEST},
        {2, true, 0, 0},
        {3, true, 0, 0},
    };
    for (const Row& r : rows) {
        FILE_RESTORE_WIZARD_DATA d;
        d.destination = u"C:\\old\\";
        EXPECT_EQ(ZovOriginAllowed(r.kind), r.kind == 2);
        // Clears the old destination in both cases. An empty one later tells ZovResModeBack that
        // no new folder was chosen, so it can return to the destination page.
        EXPECT_EQ(ZovResDestNext(ZOV_WT_RESFILE, r.newFolder, d), r.destNext);
        EXPECT_TRUE(d.destination.empty());
        if (r.newFolder)
            d.destination = u"C:\\new\\";  // the folder page
        EXPECT_EQ(ZovResModeBack(ZOV_WT_RESFILE, d), r.modeBack);
        EXPECT_EQ(ZovSelResFileBack(ZOV_WT_RESFILE, r.kind), r.kind == 2 ? LRESULT(IDD_PAGE_COMMON) : 0);
        EXPECT_EQ(ZovBakDateNext(ZOV_WT_RESFILE, r.kind), r.kind == 2 ? LRESULT(IDD_SELRESFILE) : 0);
    }
    FILE_RESTORE_WIZARD_DATA d;
    for (int mode : {0, 1, 2}) {
        EXPECT_EQ(ZovResModeNext(ZOV_WT_RESFILE, mode, d), 0);
        EXPECT_EQ(d.overwrite, mode);
    }
    EXPECT_EQ(ZovResModeNext(ZOV_WT_RESFILE, -1, d), -1);
    EXPECT_EQ(ZovResModeNext(ZOV_WT_BAKFILE, 0, d), -1);
    EXPECT_EQ(ZovResDestNext(ZOV_WT_BAKFILE, true, d), -1);
    EXPECT_EQ(ZovResModeBack(ZOV_WT_BAKFILE, d), -1);
    EXPECT_EQ(ZovSelResFileBack(ZOV_WT_RESDISK, 2), -1);
    // Unlike its neighbours, this one lets other work types go on with 0 instead of refusing.
    EXPECT_EQ(ZovBakDateNext(ZOV_WT_VALIDATE, 2), 0);
}

TEST(BakOpt, EngineRecordsFromTheWizardsChoices) {
    BAKOPT o;
    o.backupMode = 2;
    o.compression = 5;
    o.splitSize = 650ull << 20;
    o.comment = u"nightly";
    FILE_BACKUP_WIZARD_DATA d;
    d.exclusion = 6;
    d.excludedTypes = u"tmp.bak";
    // Owns the strings that param points into, so it must outlive the use of the record.
    FileJobParams p;
    ZovFileBackupParams(o, u"C:\\arc\\", u"set1", d, u"/tmp/sel", p);
    EXPECT_EQ(WString(p.param.folder), u"C:\\arc\\");
    EXPECT_EQ(WString(p.param.name), u"set1");
    EXPECT_EQ(WString(p.param.selection), u"/tmp/sel");
    EXPECT_EQ(p.param.excludeFlags, 6u);
    EXPECT_EQ(WString(p.param.excludeExt), u"tmp.bak");
    EXPECT_EQ(p.param.volumeSize, 650ull << 20);
    EXPECT_EQ(p.param.kind, 2);
    // A compression of 5 is out of range and becomes 1; in the same way a backup mode of 9 becomes
    // kind 1 below.
    EXPECT_EQ(p.param.compression, 1);
    EXPECT_EQ(WString(p.param.comment), u"nightly");
    o.backupMode = 9;
    ZovFileBackupParams(o, u"C:\\arc\\", u"set1", d, u"/tmp/sel", p);
    EXPECT_EQ(p.param.kind, 1);

    FILE_RESTORE_WIZARD_DATA r;
    r.overwrite = 1;
    r.destination = u"C:\\new\\";
    // Reuses the record of the backup above. A restore passes the full volume name, a backup only
    // the base name.
    ZovFileRestoreParams(u"C:\\arc\\", u"set13.zir", r, u"/tmp/sel", p);
    EXPECT_EQ(WString(p.param.name), u"set13.zir");
    EXPECT_EQ(p.param.overwrite, 1);
    EXPECT_EQ(WString(p.param.destination), u"C:\\new\\");
}

TEST(BakOpt, SelectionFileIsPrivate) {
    WString path;
    ASSERT_TRUE(ZovCreateSelectionFile(path));
    std::string posix;
    ASSERT_TRUE(ZovPosixPath(path, posix));
    struct stat st {};
    ASSERT_EQ(stat(posix.c_str(), &st), 0);
    // Only the owner may read and write the file; the mask leaves out the file type bits that
    // st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    WString second;
    ASSERT_TRUE(ZovCreateSelectionFile(second));
    // Each call makes a new file, so two jobs cannot overwrite each other's selection. Both files
    // stay until the caller removes them.
    EXPECT_NE(second, path);
    std::string p2;
    ZovPosixPath(second, p2);
    unlink(posix.c_str());
    unlink(p2.c_str());
}

}  // namespace
