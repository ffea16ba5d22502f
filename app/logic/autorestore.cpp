/*
 * Matches the listed disks of an image with disks of the machine for a whole-disk restore and then
 * loads the matches into the wizard data. Planning goes by list order: the k-th listed image disk
 * is given the k-th usable machine disk, and a plan that fails hands back no pairs. The pairs of a
 * Ready plan are the input for both the text lines and the apply step, which builds one restore
 * layout per pair. The last two functions stand apart from this path: one measures the protected
 * partitions of an image, the other tests a chosen destination against that measure.
 */
#include "zovwin/autorestore.h"

#include "platform/win32/format.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovwin/strtable.h"
#include "zovwin/wizflow.h"

#include <algorithm>

namespace {

bool Protected(const BACKUP_PARTITION_INFO* p) {
    return zov_partition_is_backup(p) && p->head.protected_part;
}

}  // namespace

AutoRestoreResult ZovPlanAutoRestore(_DISK_INFOMATION* imageDisks, _DISK_INFOMATION* machineDisks,
                                     _DISK_INFOMATION* systemDisk, _DISK_INFOMATION* imageOnDisk, bool winpe,
                                     std::vector<AutoRestorePair>& pairs, int* failing) {
    pairs.clear();
    std::vector<_DISK_INFOMATION*> images;
    for (_DISK_INFOMATION* d = imageDisks; d; d = d->next)
        if (!d->not_listed)
            images.push_back(d);
    // One listed disk ends the planning here with pairs left empty. With no listed disk the checks
    // below find nothing to object to, and the result is Ready with no pairs.
    if (images.size() == 1)
        return AutoRestoreResult::Single;
    // ZovApplyAutoRestore uses the disk number as an array index and takes 0 to 3, so a higher
    // number is turned down before any pairing.
    for (_DISK_INFOMATION* d : images)
        if (d->disk_number >= 4)
            return AutoRestoreResult::DiskNumberTooHigh;
    std::vector<_DISK_INFOMATION*> dests;
    for (_DISK_INFOMATION* d = machineDisks; d; d = d->next) {
        if (d->not_listed || d->disk_number >= 4)
            continue;
        // The system disk is left out unless running under WinPE; imageOnDisk is left out in both
        // cases.
        if ((!winpe && d == systemDisk) || d == imageOnDisk)
            continue;
        dests.push_back(d);
    }
    if (images.size() > dests.size())
        return AutoRestoreResult::TooFewDestinations;
    for (size_t k = 0; k < images.size(); ++k) {
        // need becomes the highest end sector among the protected partitions. Starts and lengths
        // of 100 + 900 and 5000 + 2000 give 7000, so a destination of 7000 sectors passes and one
        // of 6999 does not. Without a protected partition need stays 0 and the size check passes.
        AutoRestorePair pair{images[k], dests[k], 0};
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(images[k], nullptr); p;
             p = zov_disk_next_partition(images[k], p))
            if (Protected(p))
                pair.need = std::max<ULONGLONG>(pair.need, p->start + p->length);
        if (pair.need > dests[k]->geometry.total_sectors) {
            // The index counts listed image disks, not disk numbers. The pairs found so far are
            // dropped so that a caller cannot apply half a plan.
            if (failing)
                *failing = int(k);
            pairs.clear();
            return AutoRestoreResult::TooSmall;
        }
        pairs.push_back(pair);
    }
    return AutoRestoreResult::Ready;
}

std::vector<WString> ZovAutoRestoreLines(const std::vector<AutoRestorePair>& pairs) {
    const WString disk = GetUIString(ZovWinStringIndex(u"STR_DISK"));
    std::vector<WString> lines;
    for (const AutoRestorePair& p : pairs)
        lines.push_back(platform::win32::Format(u"%s %u -> %s %u (%s)", disk, p.image->disk_number, disk,
                                                p.dest->disk_number, WString(p.dest->device_path)));
    return lines;
}

BOOL ZovApplyAutoRestore(const std::vector<AutoRestorePair>& pairs, RESTORE_WIZARD_DATA& w) {
    w.wholeDisk = 1;
    w.sectorBySector = 1;
    w.restoreMbr = 1;
    w.sourcePart = nullptr;
    w.destPart = nullptr;
    for (const AutoRestorePair& p : pairs) {
        if (p.image->disk_number >= 4 || p.dest->disk_number >= 4)
            return FALSE;
        p.image->whole_disk = 1;
        p.dest->whole_disk = 1;
        // Sources are filed under the image disk's number and destinations under the machine
        // disk's number. Image disk 0 going to machine disk 2 fills sourceDisks[0] and
        // destDisks[2], and its layout later goes to restoreDisks[0].
        w.sourceDisks[p.image->disk_number] = p.image;
        w.destDisks[p.dest->disk_number] = p.dest;
    }
    for (const AutoRestorePair& p : pairs) {
        _DISK_INFOMATION* layout = zov_construct_restore_disk(p.dest, p.image);
        if (!layout) {
            // One failed layout discards the whole set, including those made for earlier pairs;
            // the slots are nulled so that a destroyed list is not used or freed again.
            for (auto*& r : w.restoreDisks) {
                if (r)
                    zov_destroy_all_disks(r);
                r = nullptr;
            }
            return FALSE;
        }
        w.restoreDisks[p.image->disk_number] = layout;
    }
    return TRUE;
}

// maxEnd and maxStart are raised separately and may come from different partitions.
// ZovCheckProtectedDest therefore turns down a count above 1 before it compares maxStart.
ProtectedExtent ZovProtectedExtent(_DISK_INFOMATION* imageDisks) {
    ProtectedExtent e;
    for (_DISK_INFOMATION* d = imageDisks; d; d = d->next) {
        if (d->not_listed)
            continue;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            if (!Protected(p))
                continue;
            e.maxEnd = std::max<ULONGLONG>(e.maxEnd, p->start + p->length);
            e.maxStart = std::max<ULONGLONG>(e.maxStart, p->start);
            ++e.count;
        }
    }
    return e;
}

const char16_t* ZovCheckProtectedDest(const ProtectedExtent& e, _DISK_INFOMATION* destDisk,
                                      BACKUP_PARTITION_INFO* destPart) {
    // Null means no objection. A chosen disk is judged by size alone and destPart is then ignored;
    // with neither chosen the answer is null too.
    if (destDisk)
        return destDisk->geometry.total_sectors < e.maxEnd ? u"Destination disk is smaller!" : nullptr;
    if (!destPart)
        return nullptr;
    if (e.count > 1)
        return u"Please choice disk to restore!";
    if (destPart->start != e.maxStart)
        return u"Part bootbegin is not same!";
    // The starts are equal by now, so comparing the ends compares the lengths: a larger
    // destination partition is accepted, a shorter one is not.
    if (e.maxEnd > destPart->start + destPart->length)
        return u"Please choice part size is not same!";
    return nullptr;
}
