// The progress page's job records, outcome, end-of-job order, tray tip and remaining-time rule.
#include "zovwin/jobplan.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/thread_gui.h"
#include "zovpub2/apputil.h"
#include "zovwin/filejob.h"
#include "zovwin/wizflow.h"

using platform::win32::ToUtf8;

namespace {

// The snapshot and sibling pointers are invented addresses. The tests compare them and never
// follow them, so the fill functions must copy them without reading through them. The split size
// of 700 << 20 is 734003200 bytes.
JobChoices Choices() {
    JobChoices c;
    c.folder = u"/srv/img/";
    c.name = u"set";
    c.file = u"set3.zir";
    c.snapshot = reinterpret_cast<zovimg::SNAP_DATA*>(0x1000);
    c.mode = 2;
    c.level = 2;
    c.splitSize = 700ull << 20;
    c.comment = u"note";
    c.siblingRecord = reinterpret_cast<void*>(0x2000);
    return c;
}

TEST(JobRecords, DiskJobsTakeEveryChoice) {
    JobChoices c = Choices();
    DISK_BACKUP_PARAM b;
    // Preset to a value that cannot be the expected one, so the later check for -1 shows that the
    // fill function writes this field itself.
    b.first_volume = 7;
    ZovFillBackupParam(b, c, 1);
    EXPECT_EQ(ToUtf8(b.folder), "/srv/img/");
    EXPECT_EQ(ToUtf8(b.base_name), "set");
    EXPECT_EQ(b.append, 1);
    EXPECT_EQ(b.kind, 2);
    EXPECT_EQ(b.compression, 2);
    EXPECT_EQ(ToUtf8(b.comment), "note");
    EXPECT_EQ(b.start_at_zero, 0);
    EXPECT_EQ(b.volume_limit, 700ull << 20);
    EXPECT_EQ(b.no_shadow_copy, 0);
    EXPECT_EQ(b.first_volume, -1);  // left to the engine
    EXPECT_EQ(b.sibling_record, c.siblingRecord);
    c.winpe = true;
    // A split size of 0 stands for one unlimited volume and must come out as UINT64_MAX, not as a
    // limit of zero bytes. The same record is filled again, so append also has to go back from 1
    // to 0.
    c.splitSize = 0;
    ZovFillBackupParam(b, c, 0);
    EXPECT_EQ(b.append, 0);
    EXPECT_EQ(b.no_shadow_copy, 1);
    EXPECT_EQ(b.volume_limit, UINT64_MAX);

    RESTORE_WIZARD_DATA w;
    // These pointers serve as distinct labels. Sources take d to d + 3, destinations d + 4 to d +
    // 7 and restore disks d + 8 to d + 11, so a swapped array or a wrong index shows up as a
    // mismatch.
    auto* d = reinterpret_cast<_DISK_INFOMATION*>(0x10);
    auto* p = reinterpret_cast<BACKUP_PARTITION_INFO*>(0x20);
    w.wholeDisk = 1;
    for (int i = 0; i < 4; ++i) {
        w.sourceDisks[i] = d + i;
        w.destDisks[i] = d + 4 + i;
        w.restoreDisks[i] = d + 8 + i;
    }
    w.sourcePart = p;
    w.destPart = p + 1;
    w.sectorBySector = 1;
    w.restoreMbr = 1;
    w.makeBootable = 1;
    RESTORE_PARAM r;
    // The choices still carry winpe from the second backup fill, and recovery_env is expected to
    // be 1 here. The final argument, true, goes with clone being 1.
    ZovFillRestoreParam(r, c, w, true);
    EXPECT_EQ(r.psnap, c.snapshot);
    EXPECT_EQ(r.clone, 1);
    EXPECT_EQ(r.whole_disk, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.source_disks[i], d + i);
        EXPECT_EQ(r.dest_disks[i], d + 4 + i);
        EXPECT_EQ(r.restore_disk[i], d + 8 + i);
    }
    EXPECT_EQ(r.image_part, p);
    EXPECT_EQ(r.dest_part, p + 1);
    EXPECT_EQ(r.sector_copy, 1);
    EXPECT_EQ(r.restore_mbr, 1);
    EXPECT_EQ(r.set_bootable, 1);
    EXPECT_EQ(r.recovery_env, 1);

    // The record still holds the whole-disk restore from above. Validation must reset what it does
    // not use, otherwise whole_disk and the restore disks would carry over into this job.
    ZovFillValidateParam(r, c);
    EXPECT_EQ(ToUtf8(r.folder), "/srv/img/");
    EXPECT_EQ(r.psnap, c.snapshot);
    EXPECT_EQ(r.whole_disk, 0);
    EXPECT_EQ(r.restore_disk[0], nullptr);
}

TEST(JobRecords, FileJobsPointAtTheChoices) {
    const JobChoices c = Choices();
    FILE_BACKUP_WIZARD_DATA fb;
    fb.exclusion = 5;
    fb.excludedTypes = u"tmp.bak";
    const WString sel = u"/tmp/zov1";
    WORK_PARAM p = ZovFileBackupWork(c, fb, sel);
    EXPECT_EQ(ToUtf8(p.folder), "/srv/img/");
    EXPECT_EQ(ToUtf8(p.name), "set");
    // This compares addresses, not text: the work record borrows the caller's buffer, so the
    // selection string has to outlive the record.
    EXPECT_EQ(p.selection, sel.c_str());
    EXPECT_EQ(p.excludeFlags, 5u);
    EXPECT_EQ(ToUtf8(p.excludeExt), "tmp.bak");
    EXPECT_EQ(p.volumeSize, 700ull << 20);
    EXPECT_EQ(p.kind, 2);
    EXPECT_EQ(p.compression, 2);
    FILE_RESTORE_WIZARD_DATA fr;
    fr.overwrite = 1;
    fr.destination = u"/out";
    p = ZovFileRestoreWork(c, fr, sel);
    // Restore and validation take their name from the chosen file, set3.zir, while the backup
    // above takes the bare set name.
    EXPECT_EQ(ToUtf8(p.name), "set3.zir");
    EXPECT_EQ(p.overwrite, 1);
    EXPECT_EQ(ToUtf8(p.destination), "/out");
    p = ZovFileValidateWork(c);
    EXPECT_EQ(ToUtf8(p.name), "set3.zir");
    EXPECT_EQ(p.selection, nullptr);
    EXPECT_EQ(ZovFileRestoreWorkType(3), ZOV_WORK_RESIMAGE);
    EXPECT_EQ(ZovFileRestoreWorkType(2), ZOV_WORK_RESTORE);
}

TEST(JobOutcome, SuccessNeedsNeitherStopNorErrors) {
    THREAD_GUI_DATA g;
    EXPECT_TRUE(ZovJobSucceeded(g));
    g.stop = 1;
    EXPECT_FALSE(ZovJobSucceeded(g));
    // Cleared again so that the error count alone decides the next result.
    g.stop = 0;
    g.errorCount = 1;
    EXPECT_FALSE(ZovJobSucceeded(g));
}

TEST(JobEnd, StepsRunInOrderAndStopWhereTheyTakeOver) {
    // A row holds the inputs, the answers its callbacks give and the expected trace. Validation is
    // tried first, then leaving Windows, then bars, mail and the final call. A step that takes
    // over ends the trace: a started validation leaves just V, while a refused shutdown goes on as
    // XBMD.
    struct Row {
        const char* name;
        bool success;
        int workType;
        bool validate;
        // An answer for the startValidation callback, not an input. It matters only in rows whose
        // trace contains V, as exitWorks does only in rows with X.
        bool validationStarts;
        // 1 asks for a reboot, 2 for a shutdown and 0 for neither.
        int afterJob;
        bool exitWorks;
        bool winpe, mail;
        JobEndResult result;
        const char* calls;  // V validate, X exit windows, B bars, M mail, D done, E exit
        // The option's value after the run. Trying the validation clears it even when it cannot
        // start; a failed backup or a restore leaves it set.
        bool validateLeft;
    };
    // A failed backup skips validation, restart and bars but still mails. A restore and a job in
    // the recovery environment send no mail although mail is configured.
    const Row rows[] = {
        {"backup validates first", true, 0, true, true, 1, true, false, true, JobEndResult::Validating, "V",
         false},
        {"validation cannot start", true, 0, true, false, 0, false, false, true, JobEndResult::Ended, "VBMD",
         false},
        {"reboot after success", true, 5, false, false, 1, true, false, true, JobEndResult::ExitingWindows,
         "X", false},
        {"shutdown refused", true, 0, false, false, 2, false, false, true, JobEndResult::Ended, "XBMD",
         false},
        {"failed backup still mails", false, 0, true, true, 1, true, false, true, JobEndResult::Ended, "ME",
         true},
        {"restore sends no mail", true, 1, true, true, 0, false, false, true, JobEndResult::Ended, "BD",
         true},
        {"no mail settings", true, 5, false, false, 0, false, false, false, JobEndResult::Ended, "BD", false},
        {"recovery environment", true, 0, false, false, 0, false, true, true, JobEndResult::Ended, "BD",
         false},
    };
    for (const Row& r : rows) {
        std::string calls;
        // ZovRunJobEnd writes through validateOption, so each run gets its own copy and the
        // constant row keeps the starting value.
        bool validate = r.validate;
        JobEndInput in;
        in.success = r.success;
        in.workType = r.workType;
        in.validateOption = &validate;
        in.afterJob = r.afterJob;
        in.winpe = r.winpe;
        in.mailConfigured = r.mail;
        JobEndActions a;
        a.startValidation = [&] {
            calls += 'V';
            return r.validationStarts;
        };
        a.exitWindows = [&](bool reboot) {
            calls += 'X';
            EXPECT_EQ(reboot, r.afterJob == 1) << r.name;
            return r.exitWorks;
        };
        a.fullBars = [&] { calls += 'B'; };
        a.sendMail = [&] { calls += 'M'; };
        // The letter depends on the flag passed in, so the trace proves both that the job finished
        // and which result it reported.
        a.finish = [&](bool ok) { calls += ok ? 'D' : 'E'; };
        EXPECT_EQ(ZovRunJobEnd(in, a), r.result) << r.name;
        EXPECT_EQ(calls, r.calls) << r.name;
        EXPECT_EQ(validate, r.validateLeft) << r.name;
    }
}

// Both runs share one input and therefore one option. The first run clears it through the pointer,
// which lets the second run go on to the end. The other actions stay unset, so a run must cope
// without them.
TEST(JobEnd, ASecondEndAfterTheValidationValidatesNoMore) {
    bool validate = true;
    int validations = 0;
    JobEndInput in;
    in.success = true;
    in.validateOption = &validate;
    JobEndActions a;
    // The comma operator counts the call and then returns true, which reports the validation as
    // started.
    a.startValidation = [&] { return ++validations, true; };
    EXPECT_EQ(ZovRunJobEnd(in, a), JobEndResult::Validating);
    EXPECT_EQ(ZovRunJobEnd(in, a), JobEndResult::Ended);
    EXPECT_EQ(validations, 1);
}

TEST(TrayTip, ByWorkType) {
    // Types 0 and 5 share the backup text and 1 and 6 the restore text. Types without a text, here
    // 4 and 9, give an empty tip.
    const std::pair<int, const char*> rows[] = {
        {0, "Backup in progress, 42% finished!"},
        {5, "Backup in progress, 42% finished!"},
        {1, "Restore in progress, 42% finished!"},
        {6, "Restore in progress, 42% finished!"},
        {2, "Cloning in progress, 42% finished!"},
        {3, "Validation in progress, 42% finished!"},
        {4, ""},
        {9, ""},
    };
    for (auto [w, text] : rows) EXPECT_EQ(ToUtf8(ZovTrayTip(w, 42)), text) << w;
}

TEST(RemainTime, ChangesOnlyWithTheSeconds) {
    // The object remembers the last seconds and starts at 0. Update writes the text and returns
    // true only when the value differs, so the marker texts below reveal an unwanted write. Going
    // from 125 back to 0 is a change and empties the text.
    RemainTimeText r;
    WString text = u"unchanged";
    EXPECT_FALSE(r.Update(0, &text));  // a first 0 leaves the text empty
    EXPECT_EQ(ToUtf8(text), "unchanged");
    EXPECT_TRUE(r.Update(125, &text));
    EXPECT_EQ(text, ZovFormatRemainTime(125));
    text = u"kept";
    EXPECT_FALSE(r.Update(125, &text));
    EXPECT_EQ(ToUtf8(text), "kept");
    EXPECT_TRUE(r.Update(0, &text));
    EXPECT_TRUE(text.empty());
}

TEST(ReportKinds, MapToTheirActions) {
    // Starts at a value no tested code yields. For the logged kinds the type is the code less 256,
    // so 256 gives 0 and 258 gives 2.
    DWORD type = 99;
    EXPECT_EQ(ZovReportAction(0x30, &type), ReportAction::MessageBox);
    EXPECT_EQ(ZovReportAction(259, &type), ReportAction::Status);
    EXPECT_EQ(ZovReportAction(256, &type), ReportAction::LogAndAppend);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(ZovReportAction(258, &type), ReportAction::LogAndAppend);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(ZovReportAction(260, &type), ReportAction::Append);
}

}  // namespace
