/*
 * Builds the two-level trees of disks and partitions, one for an image and one for the machine.
 * Both walk the disk list, pass over disks marked not_listed and number the partitions they show
 * from 0. Building a tree also writes to the model: list_index is set, and the machine tree clears
 * earlier selections. The items point into that model, so it has to outlive them.
 */
#include "zovwin/disktree.h"

#include "zovdisk/zovdisk.h"
#include "zovwin/strtable.h"

namespace {

constexpr int kStrDrive = 4, kStrDisk = 365, kStrPartition = 366;

DiskTreeItem DiskItem(_DISK_INFOMATION* d) {
    DiskTreeItem item;
    item.text = platform::win32::Format(u"%s %u", GetUIString(kStrDisk), d->disk_number);
    item.disk = d;
    return item;
}

DiskTreeItem PartItem(_DISK_INFOMATION* d, BACKUP_PARTITION_INFO* p, WString text) {
    DiskTreeItem item;
    item.text = std::move(text);
    item.image = ZOV_IMAGE_PARTITION;
    item.disk = d;
    item.part = p;
    return item;
}

}  // namespace

std::vector<DiskTreeItem> ZovImageDiskTree(_DISK_INFOMATION* list) {
    // If the listed disks all carry number 0 the number cannot tell them apart, so three of them
    // become 0, 1 and 2. One number other than 0, as in 0, 0, 1, leaves the list as it is.
    bool allZero = true;
    for (_DISK_INFOMATION* d = list; d; d = d->next)
        if (!d->not_listed && d->disk_number != 0)
            allZero = false;
    if (allZero) {
        uint32_t n = 0;
        for (_DISK_INFOMATION* d = list; d; d = d->next)
            if (!d->not_listed)
                d->disk_number = n++;
    }
    std::vector<DiskTreeItem> tree;
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        DiskTreeItem disk = DiskItem(d);
        uint32_t index = 0;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            if (!zov_partition_is_backup(p))
                continue;
            // The index counts shown partitions only: if the second of three is skipped, the first
            // and third get 0 and 1.
            p->list_index = index++;
            disk.children.push_back(
                PartItem(d, p, platform::win32::Format(u"%s %u", GetUIString(kStrPartition), p->list_index)));
        }
        tree.push_back(std::move(disk));
    }
    return tree;
}

std::vector<DiskTreeItem> ZovMachineDiskTree(_DISK_INFOMATION* list, bool withTypeZero,
                                             bool partitionNumberMode) {
    std::vector<DiskTreeItem> tree;
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        if (d->not_listed)
            continue;
        // Rebuilding the tree drops an earlier whole-disk choice, and the loop below does the same
        // for the partitions it shows.
        d->whole_disk = 0;
        DiskTreeItem disk = DiskItem(d);
        uint32_t index = 0;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            if (!zov_partition_is_backup(p) || (p->head.type == 0 && !withTypeZero))
                continue;
            p->list_index = index++;
            p->selected = 0;
            // list_index is set in both modes, and ZovPartitionFill prints it in number mode, so
            // the tree and the details show the same number. A partition without a drive letter
            // shows a question mark.
            const WString text =
                partitionNumberMode
                    ? platform::win32::Format(u"%s %u", GetUIString(kStrPartition), p->list_index)
                    : platform::win32::Format(u"%s %c:", GetUIString(kStrDrive),
                                              WCHAR(p->head.drive_letter ? p->head.drive_letter : '?'));
            disk.children.push_back(PartItem(d, p, text));
        }
        tree.push_back(std::move(disk));
    }
    return tree;
}
