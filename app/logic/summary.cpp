/*
 * Builds the heading and body text that sum up a wizard's choices. ZovBuildSummary switches on the
 * work type and joins the pieces made by the helpers: the backup header, partition lines and the
 * comment. It also writes to its input, because mode, level and overwrite values that are out of
 * range are corrected in the caller's own data. Work types without a case give an empty summary.
 */
#include "zovwin/summary.h"

#include "platform/win32/format.h"
#include "zovdisk/zovdisk.h"
#include "zovpub2/apputil.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"
#include "zovwin/wizflow.h"

using platform::win32::Format;

namespace {

// A key that is not in the table shows up as the text "Invalid Index".
WString S(const char16_t* key) {
    return GetUIString(ZovWinStringIndex(key));
}

// Corrects o in place before using it: a mode outside 1 to 3 becomes 1 and a level outside 0 to 2
// becomes 1. This keeps both table lookups below within their groups of texts.
WString BackupHeader(SummaryBackupOptions& o, const WString& folder, const WString& name) {
    if (o.mode > 3 || o.mode < 1)
        o.mode = 1;
    if (o.level > 2 || o.level < 0)
        o.level = 1;
    WString text = Format(u"%s:\t\t%s\n%s:\t\t%s\n", S(u"STR_BAK_PATH"), folder, S(u"STR_BAK_NAME"), name);
    const WString split = o.autoSplit ? S(u"STR_SPLIT_AUTO") : ZovFormatSize(o.splitSize);
    // Modes start at 1, so the first mode text sits at STR_IDX_APPEND + 1, while level 0 is
    // STR_IDX_COMPR_NONE itself.
    text +=
        Format(u"%s:\t\t%s\n%s:\t%s\n%s:\t\t%s\n", S(u"STR_BAK_MODE"), GetUIString(STR_IDX_APPEND + o.mode),
               S(u"STR_COMPRLEVEL"), GetUIString(STR_IDX_COMPR_NONE + o.level), S(u"STR_SPLITSIZE"), split);
    return text;
}

WString CommentLines(const WString& comment) {
    return Format(u"\n%s:\n%s\n", S(u"STR_COMMENT"), comment);
}

}  // namespace

// A null partition gives an empty line, so callers can pass an unset source or destination.
WString ZovSummaryPartLine(const BACKUP_PARTITION_INFO* p, bool winpe) {
    if (!p)
        return {};
    WString line;
    // Under WinPE the partition is named by its list number; elsewhere by its drive letter, or by
    // "?" when it has none.
    if (!winpe) {
        const char16_t letter = p->head.drive_letter ? char16_t(p->head.drive_letter) : u'?';
        line = Format(u"%8c:", letter);
    } else {
        line = Format(u"\t%s %u", S(u"STR_PARTITION"), p->list_index);
    }
    const WString fs = p->file_system ? WString(p->file_system->name) : WString(u"--");
    // Lengths are counted in sectors of 512 bytes: 2048 sectors are passed on as 1048576 bytes.
    line += Format(u"\t%s\t\t%s: %s\t\t%s: %s\n", fs, S(u"STR_SIZE"), ZovFormatSize(p->length * 512),
                   S(u"STR_USED"), ZovFormatSize(p->head.used_sectors * 512));
    return line;
}

// Takes the partitions that zov_partition_is_backup accepts, whether or not they are selected. The
// disk backup summary goes by the selected flag instead.
WString ZovSummaryDiskLines(_DISK_INFOMATION* disk, bool winpe) {
    WString text;
    if (!disk)
        return text;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p))
        if (zov_partition_is_backup(p))
            text += ZovSummaryPartLine(p, winpe);
    return text;
}

SummaryText ZovBuildSummary(const SummaryInput& in) {
    SummaryText out;
    SummaryBackupOptions none;
    // Without options from the caller a local default set stands in, and corrections made to it
    // are dropped on return.
    SummaryBackupOptions& opt = in.options ? *in.options : none;
    switch (in.workType) {
        case ZOV_WT_BAKDISK: {
            out.heading = S(u"STR_WIZTYPE_BAKDISK");
            out.body = BackupHeader(opt, in.folder, in.name);
            out.body += Format(u"\n%s\n", S(u"STR_DISKS_PARTS_TO_BAK"));
            for (_DISK_INFOMATION* d = in.diskList; d; d = d->next) {
                if (d->not_listed)
                    continue;
                // The partition lines are collected first, so that a disk with nothing selected
                // gets no heading.
                WString parts;
                for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
                     p = zov_disk_next_partition(d, p))
                    if (p->selected)
                        parts += ZovSummaryPartLine(p, in.winpe);
                if (parts.empty())
                    continue;
                const WString name = Format(u"%s %u", S(u"STR_DISK"), d->disk_number);
                out.body +=
                    d->whole_disk ? Format(u"%8s%s:\n", name, S(u"STR_WHOLE_DISK")) : Format(u"%8s:\n", name);
                out.body += parts;
            }
            out.body += CommentLines(opt.comment);
            break;
        }
        case ZOV_WT_BAKFILE:
            out.heading = S(u"STR_WIZTYPE_BAKFILE");
            out.body = BackupHeader(opt, in.folder, in.name) + CommentLines(opt.comment);
            break;
        case ZOV_WT_RESDISK: {
            out.heading = S(u"STR_WIZTYPE_RESDISK");
            const RESTORE_WIZARD_DATA* r = in.restore;
            out.body = Format(u"%-20s: %s\n%-20s: %s\n\n", S(u"STR_BAK_PATH"), in.folder, S(u"STR_BAK_NAME"),
                              in.name);
            // Without restore data the summary ends after the archive path and name.
            if (!r)
                break;
            // The boxes go with restoring a single partition and are turned off for a whole disk.
            out.showBoxes = !r->wholeDisk;
            if (r->wholeDisk) {
                // Only the first source disk and the first target disk are listed.
                out.body += Format(u"%s:\n", S(u"STR_DISK_IN_IMAGES")) +
                            ZovSummaryDiskLines(r->sourceDisks[0], in.winpe);
                out.body +=
                    Format(u"%s:\n", S(u"STR_DST_DISK")) + ZovSummaryDiskLines(r->restoreDisks[0], in.winpe);
            } else {
                out.body +=
                    Format(u"%s:\n", S(u"STR_PART_IN_IMAGES")) + ZovSummaryPartLine(r->sourcePart, in.winpe);
                out.body += Format(u"%s:\n", S(u"STR_DST_PART")) + ZovSummaryPartLine(r->destPart, in.winpe);
            }
            break;
        }
        case ZOV_WT_CLONE: {
            out.heading = S(u"STR_WIZTYPE_CLONEDISK");
            const RESTORE_WIZARD_DATA* r = in.restore;
            // A clone has no archive, so without restore data only the heading remains.
            if (!r)
                break;
            if (r->wholeDisk) {
                out.body =
                    Format(u"%s:\n", S(u"STR_SRC_DISK")) + ZovSummaryDiskLines(r->sourceDisks[0], in.winpe);
                out.body +=
                    Format(u"%s:\n", S(u"STR_DST_DISK")) + ZovSummaryDiskLines(r->restoreDisks[0], in.winpe);
            } else {
                out.body = Format(u"%s:\n", S(u"STR_SRC_PART")) + ZovSummaryPartLine(r->sourcePart, in.winpe);
                out.body += Format(u"%s:\n", S(u"STR_DST_PART")) + ZovSummaryPartLine(r->destPart, in.winpe);
            }
            break;
        }
        case ZOV_WT_RESFILE: {
            out.heading = S(u"STR_WIZTYPE_RESFILE");
            FILE_RESTORE_WIZARD_DATA* f = in.fileRestore;
            if (!f)
                break;
            // Has to happen before the lookup below, as kOverwrite has three entries; a value of 3
            // becomes 0, also in the caller's data.
            if (f->overwrite > 2)
                f->overwrite = 0;
            static const char16_t* const kOverwrite[] = {u"STR_OW_ALWAYS", u"STR_OW_OLDER", u"STR_OW_NONE"};
            // An empty destination means the files go back to where they came from.
            const WString to = f->destination.empty() ? S(u"STR_LOCATION_ORIGIN") : f->destination;
            out.body = Format(u"%-20s %s%s\n%-20s %s\n%-20s %s\n", S(u"STR_RES_FROM"), in.folder, in.file,
                              S(u"STR_RES_TO"), to, S(u"STR_RES_MODE"), S(kOverwrite[f->overwrite]));
            break;
        }
        default:
            break;
    }
    return out;
}
