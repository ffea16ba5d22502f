/*
 * Keeps a RunOnce registry value that starts the uninstaller of a sibling product, and carries the
 * partitions named in a binary protected-system record over to the backup selection of a disk
 * list. ZovReadProtectedSystem turns the record's bytes into a view. ZovSetBackupProtectPart then
 * clears the earlier selection, matches disks by id and partitions by start and disk number, and
 * accepts the result only when the number of selected partitions equals the record's total.
 */
#include "zovwin/sibling.h"

#include "sibling.h"
#include "platform/win32/registry.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/thread_gui.h"
#include "zovpub/trace.h"
#include "zovwin/prompter.h"

#include <cstring>

using platform::win32::RegKey;

namespace {

constexpr char16_t kRunOnceKey[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char16_t kKyvFix[] = u"CLR-KYV-FIX";

// Copying the bytes allows any address, aligned or not; the value is taken in the machine's own
// byte order.
uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

WString ZovKyvFixCommand(const WString& folder) {
    WString cmd = folder;
    if (cmd.find(u'"') == WString::npos)
        cmd.insert(cmd.begin(), u'"');
    size_t quotes = 0;
    for (char16_t c : cmd) quotes += c == u'"';
    cmd += u"\\uninstall.exe";
    if (quotes % 2)
        cmd += u'"';
    cmd += u"  -undri";
    return cmd;
}

BOOL ZovAddRunOnceKyvFix() {
    const WString folder = zovbak::FindSiblingProductFolder();
    // Without a sibling folder there is nothing to run, so the registry is not touched.
    if (folder.empty())
        return FALSE;
    RegKey key;
    if (RegKey::Create(kRunOnceKey, key) != 0) {
        ZOVTRACE(1, 0, u"CProgressPage::AddRunOnceKyvFix", u"Open key 'RunOnce' failed");
        return FALSE;
    }
    const WString cmd = ZovKyvFixCommand(folder);
    if (key.SetString(kKyvFix, cmd) != 0) {
        ZOVTRACE(1, 0, u"CProgressPage::AddRunOnceKyvFix", u"Set value '%s'='%s' failed", kKyvFix, cmd);
        return FALSE;
    }
    return TRUE;
}

BOOL ZovDelRunOnceKyvFix() {
    RegKey key;
    if (RegKey::Open(kRunOnceKey, key) != 0 || key.DeleteValue(kKyvFix) != 0) {
        ZOVTRACE(1, 0, u"CProgressPage::DelRunOnceKyvFix", u"Del value '%s' failed", kKyvFix);
        return FALSE;
    }
    return TRUE;
}

WString ZovRunOnceKyvFixValue() {
    RegKey key;
    WString text;
    if (RegKey::Open(kRunOnceKey, key) == 0)
        key.GetString(kKyvFix, text);
    return text;
}

uint8_t* ZovSiblingSystemRecord() {
    return zovbak::PyxSystemRecord();
}

// The view becomes valid only at the very end. A null or short record, or a count above its limit,
// returns early with valid not set, and callers have to test that flag before using the lists.
ProtectedSystemView ZovReadProtectedSystem(const uint8_t* r, size_t size) {
    ProtectedSystemView v;
    if (!r || size < 2048)
        return v;
    v.totalPartitions = r[kPsrPartCountAt];
    const size_t disks = r[kPsrDiskCountAt];
    if (v.totalPartitions > kPsrMaxParts || disks > kPsrMaxDisks)
        return v;
    for (size_t i = 0; i < v.totalPartitions; ++i) {
        // Partition entries lie 48 bytes apart, so entry 2 starts 96 bytes into the table.
        const uint8_t* e = r + kPsrPartsAt + 48 * i;
        v.parts.push_back({Get64(e), Get64(e + 16), e[43]});
    }
    for (size_t i = 0; i < disks; ++i) {
        const uint8_t* e = r + kPsrDisksAt + 16 * i;
        v.disks.push_back({e[0], Get32(e + 8)});
    }
    v.valid = true;
    return v;
}

void ZovResetBackupSelection(_DISK_INFOMATION* list) {
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        d->whole_disk = 0;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            p->selected = 0;
            p->head.protected_disk = 0;
            p->head.protected_part = 0;
        }
    }
}

// Adds to the selection without clearing it; a caller that wants exactly these partitions has to
// run ZovResetBackupSelection first. Null entries are skipped and do not count as marked.
BOOL ZovMarkBackupSelection(const std::vector<BACKUP_PARTITION_INFO*>& checked) {
    BOOL any = FALSE;
    for (BACKUP_PARTITION_INFO* p : checked) {
        if (!p)
            continue;
        p->selected = 1;
        any = TRUE;
    }
    return any;
}

BOOL ZovSetBackupProtectPart(_DISK_INFOMATION* list, const ProtectedSystemView& rec,
                             const std::function<bool(_DISK_INFOMATION*, uint32_t&)>& diskId,
                             IPrompter* prompter) {
    // Old marks have to go first, because the count at the end would include them.
    ZovResetBackupSelection(list);
    auto refuse = [&] {
        if (prompter)
            prompter->MsgBox(u"Protect part != Backup Part", 0, ZOV_ANSWER_OK);
        return FALSE;
    };
    if (!rec.valid)
        return refuse();
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        uint32_t id = 0;
        // A disk whose id cannot be read is passed over, so its partitions are missing from the
        // final count.
        if (!diskId || !diskId(d, id))
            continue;
        zovbak::SiblingDebug("current choice DiskId=%lx\r\n", (unsigned long)id);
        for (size_t k = 0; k < rec.disks.size(); ++k) {
            zovbak::SiblingDebug("g_pSysData->DiskVerifyInfo[%d].DiskId=%lx\r\n", int(k),
                                 (unsigned long)rec.disks[k].diskId);
            if (rec.disks[k].diskId != id)
                continue;
            // The record's own disk number ties its partitions to this disk; the match with the
            // list was made by id.
            const uint8_t w = rec.disks[k].number;
            for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
                 p = zov_disk_next_partition(d, p)) {
                // Set on all partitions of a matched disk, while protected_part marks only those
                // found in the record.
                p->head.protected_disk = 1;
                for (size_t i = 0; i < rec.parts.size(); ++i) {
                    if (rec.parts[i].bootBegin != p->start || rec.parts[i].diskNumber != w)
                        continue;
                    p->head.sibling_disk = w;
                    p->head.sibling_part = uint8_t(i);
                    p->selected = 1;
                    p->head.protected_part = 1;
                    p->length = rec.parts[i].length;
                    // The end is inclusive: start 2048 with length 100 gives 2147.
                    p->end = p->start + p->length - 1;
                    break;
                }
            }
        }
    }
    unsigned count = 0;
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p))
            count += p->selected != 0;
    }
    // A record of three partitions with one of its disks absent may yield only two marks and is
    // then refused.
    if (count != rec.totalPartitions) {
        zovbak::SiblingDebug("dwNumber=%ld != g_pSysData->TotalPartitions=%d \r\n", long(count),
                             int(rec.totalPartitions));
        return refuse();
    }
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            if (!zov_partition_is_backup(p))
                continue;
            if (p->head.protected_part)
                p->selected = 1;
        }
    }
    return TRUE;
}
