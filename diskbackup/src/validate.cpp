// Image validation: every stored sector of a snapshot is read back through the image library, which
// inflates each unit and tests its checksums. Nothing is written.
#include "restore_engine.h"

#include <vector>

namespace zovbak {
namespace {

using namespace rjob;

constexpr uint32_t kPiece = 256;  // sectors per read

bool Backed(BACKUP_PARTITION_INFO* p) {
    return zov_partition_is_backup(p) && libzovimg_model_part_image(p);
}

// Step total of a partition: used minus excluded, the job's totals dropping by the excluded count,
// unless the excluded count is above the used count.
uint64_t StepTotalOf(RestoreJob& job, BACKUP_PARTITION_INFO* p) {
    uint64_t used = p->head.used_sectors, excluded = p->head.excluded_sectors;
    if (excluded > used)
        return used;
    job.DropTotals(excluded);
    return used - excluded;
}

bool prepare_for_validate(RestoreJob& job, _DISK_INFOMATION*& disks) {
    RESTORE_PARAM* param = &job.param;
    THREAD_GUI_DATA* g = job.gui();
    g->errorCount = 0;
    g->stop = 0;
    if (!param->psnap) {
        ZOVVAL_FAIL(job, u"Error occur: s_pRestore->psnap is NULL!");
        return false;
    }
    disks = libzovimg_get_image_disks_list(param->psnap) ? libzovimg_get_model_disks(param->psnap) : nullptr;
    if (!disks) {
        ZOVVAL_FAIL(job, u"Error occur: disk_list is NULL!");
        return false;
    }
    job.Info(Text("STR_PREPARING_VALID"));
    job.SetTotals(10000, 9900);
    job.PostProgress();
    uint64_t total = 0;
    for (_DISK_INFOMATION* d = disks; d; d = d->next)
        for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
            if (Backed(p))
                total += p->head.used_sectors;
    job.SetTotals(total, total);
    job.StepResult();
    return true;
}

// Reads one partition's stored runs (merged over the snapshot chain); false when an error counted.
bool validate_copy(RestoreJob& job, BACKUP_PARTITION_INFO* part) {
    THREAD_GUI_DATA* g = job.gui();
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(kPiece) * ZOV_SECTOR_SIZE * 4);  // 1 MiB
    } catch (const std::bad_alloc&) {
        ZOVVAL_FAIL(job, u"validate partition: out of momery when allocating buffer");
        return false;
    }
    job.Info(WithLetter("STR_VALID_PART_PROMPT", part->head.drive_letter));
    job.PostProgress();
    IMAGE_PART* ip = libzovimg_model_part_image(part);
    if (!ip || part->ops->open(part) != 0) {
        ZOVVAL_FAIL(job, u"validate partition: opening the image partition failed");
        return false;
    }
    if (!ip->data) {
        part->ops->close(part);
        ZOVVAL_FAIL(job, u"validate partition: the partition has no image data");
        return false;
    }
    // A copy: reads may restart the partition and rebuild the merged vector.
    std::vector<zovimg::MERGED_RUN> runs = ip->data->merged;
    WString why;
    if (!StoredRunsMatchFileSystem(part, why)) {
        part->ops->close(part);
        ZOVVAL_FAIL(job, why);
        return false;
    }
    for (const auto& r : runs) {
        // A zero-length run is skipped: ending here would leave later runs unread yet pass.
        for (uint64_t s = r.start, end = uint64_t(r.start) + r.length; s < end;) {
            if (g->errorCount != 0 || g->stop != 0)
                break;
            uint32_t n = uint32_t(std::min<uint64_t>(kPiece, end - s));
            if (part->ops->read_sectors(part, s, n, buffer.data()) != int64_t(n)) {
                ZOVVAL_FAIL(job, platform::win32::Format(
                                     WStringView(u"validate partition: reading sectors %I64u+%u failed"),
                                     uint64_t(s), n));
                break;
            }
            job.StepUpdate(n);
            s += n;
        }
    }
    part->ops->close(part);
    return g->errorCount == 0;
}

bool validation_operation_thread(RestoreJob& job) {
    THREAD_GUI_DATA* g = job.gui();
    job.Begin();
    InflateThreads inflate;
    _DISK_INFOMATION* disks = nullptr;
    bool ok = prepare_for_validate(job, disks);
    for (_DISK_INFOMATION* d = disks; ok && d; d = d->next) {
        for (auto* p = zov_disk_next_partition(d, nullptr); ok && p; p = zov_disk_next_partition(d, p)) {
            if (!Backed(p))
                continue;
            job.StartStep(StepTotalOf(job, p));
            ok = validate_copy(job, p);
            job.StepResult();
            if (g->stop != 0)
                break;
        }
        if (g->stop != 0)
            break;
    }
    return ok;
}

const JobKind kValidationJob{validation_operation_thread, "STR_VALID_FINISH", ".\\validate.cpp",
                             u"Starting validation thread failed!"};

}  // namespace
}  // namespace zovbak

ZOVBAK_API int ZovStartValidation(RESTORE_PARAM* param) {
    return zovbak::rjob::StartJob(param, zovbak::kValidationJob);
}

ZOVBAK_API int ZovValidationThread(RESTORE_PARAM* param) {
    return zovbak::rjob::RunJobHere(param, zovbak::kValidationJob);
}
