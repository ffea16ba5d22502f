/*
 * Turns the wizard's choices into the records for backup, restore and validation jobs, and decides
 * what happens while a job reports and when it ends. The fill functions reset the whole record
 * first, so a reused one carries nothing over from an earlier job. The end of a job runs through
 * callbacks, and a step whose callback is absent is skipped.
 */
#include "zovwin/jobplan.h"

#include "zovpub/thread_gui.h"
#include "zovpub2/apputil.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"
#include "zovwin/wizflow.h"

void ZovFillBackupParam(DISK_BACKUP_PARAM& p, const JobChoices& c, DWORD append) {
    p = DISK_BACKUP_PARAM();
    p.folder = c.folder;
    p.base_name = c.name;
    p.append = append ? 1 : 0;
    p.kind = c.mode;
    p.compression = c.level;
    p.comment = c.comment;
    p.start_at_zero = 0;
    // No split size means volumes without a limit.
    p.volume_limit = c.splitSize ? c.splitSize : UINT64_MAX;
    p.no_shadow_copy = c.winpe ? 1 : 0;
    p.sibling_record = c.siblingRecord;
}

void ZovFillRestoreParam(RESTORE_PARAM& p, const JobChoices& c, const RESTORE_WIZARD_DATA& w, bool clone) {
    // Fields not assigned below keep the values of a fresh record.
    p = RESTORE_PARAM();
    p.folder = c.folder;
    p.base_name = c.name;
    p.psnap = c.snapshot;
    p.clone = clone ? 1 : 0;
    p.whole_disk = w.wholeDisk ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
        p.source_disks[i] = w.sourceDisks[i];
        p.dest_disks[i] = w.destDisks[i];
        p.restore_disk[i] = w.restoreDisks[i];
    }
    p.image_part = w.sourcePart;
    p.dest_part = w.destPart;
    p.sector_copy = w.sectorBySector ? 1 : 0;
    p.reserved = w.reserved0;
    p.restore_mbr = w.restoreMbr ? 1 : 0;
    p.set_bootable = w.makeBootable ? 1 : 0;
    p.recovery_env = c.winpe ? 1 : 0;
}

// Validation borrows the restore record but needs just the archive's place and snapshot, so the
// disk and partition fields stay at their defaults.
void ZovFillValidateParam(RESTORE_PARAM& p, const JobChoices& c) {
    p = RESTORE_PARAM();
    p.folder = c.folder;
    p.base_name = c.name;
    p.psnap = c.snapshot;
}

// A stopped job does not count as a success even if it logged no error.
bool ZovJobSucceeded(const THREAD_GUI_DATA& gui) {
    return gui.stop.load() == 0 && gui.errorCount.load() == 0;
}

WString ZovTrayTip(int workType, int percent) {
    const char16_t* key = nullptr;
    switch (workType) {
        case ZOV_WT_BAKDISK:
        case ZOV_WT_BAKFILE:
            key = u"STR_TRAY_BAK_INFO";
            break;
        case ZOV_WT_RESDISK:
        case ZOV_WT_RESFILE:
            key = u"STR_TRAY_RES_INFO";
            break;
        case ZOV_WT_CLONE:
            key = u"STR_TRAY_CLONE_INFO";
            break;
        case ZOV_WT_VALIDATE:
            key = u"STR_TRAY_VALID_INFO";
            break;
        default:
            // Returning here keeps the null key from reaching the string lookup.
            return {};
    }
    return FormatUIString(ZovWinStringIndex(key), percent);
}

// The seconds are remembered even when text is null, so a second call with the same value returns
// false and writes no text.
bool RemainTimeText::Update(DWORD seconds, WString* text) {
    if (seconds == last_)
        return false;
    last_ = seconds;
    if (text)
        *text = ZovFormatRemainTime(seconds);
    return true;
}

ReportAction ZovReportAction(UINT kind, DWORD* logType) {
    if (kind < 256)
        return ReportAction::MessageBox;
    // Must come before the range test's fall-through, or 259 would end up as Append.
    if (kind == 259)
        return ReportAction::Status;
    if (kind <= 258) {
        // Kinds 256 to 258 become log types 0 to 2, so 257 gives 1. For other kinds logType is
        // left untouched.
        if (logType)
            *logType = kind - 256;
        return ReportAction::LogAndAppend;
    }
    return ReportAction::Append;
}

// Validation and leaving Windows return early, so neither mail nor finish runs in that call. If
// the callback for either reports false, the sequence carries on as if it had not been asked for.
JobEndResult ZovRunJobEnd(const JobEndInput& in, const JobEndActions& act) {
    if (in.success) {
        bool validate = false;
        if ((in.workType == ZOV_WT_BAKDISK || in.workType == ZOV_WT_BAKFILE) && in.validateOption &&
            *in.validateOption) {
            *in.validateOption = false;
            validate = true;
        }
        if (validate && act.startValidation && act.startValidation())
            return JobEndResult::Validating;
        // An afterJob of 1 passes true, a larger value passes false, and zero or less skips the
        // step.
        if (in.afterJob > 0 && act.exitWindows && act.exitWindows(in.afterJob == 1))
            return JobEndResult::ExitingWindows;
        if (act.fullBars)
            act.fullBars();
    }
    // This stands outside the success branch, so a failed backup is mailed too.
    if (!in.winpe && (in.workType == ZOV_WT_BAKDISK || in.workType == ZOV_WT_BAKFILE) &&
        in.mailConfigured && act.sendMail)
        act.sendMail();
    if (act.finish)
        act.finish(in.success);
    return JobEndResult::Ended;
}
