// One backup: built by the entry point from the parameter record and the holder's reporting triple,
// and handed down to every step of the job.
#pragma once

#include "pipeline.h"
#include "readahead.h"
#include "report.h"
#include "runs.h"
#include "settings.h"
#include "writer.h"

#include "zovbak/zovbak.h"
#include "zovimg/zovimg.h"

#include <functional>
#include <memory>
#include <vector>

namespace zovbak {

struct BackupJob {
    BackupJob(DISK_BACKUP_PARAM& p, _DISK_INFOMATION* d, const void* user, const ReportTarget& target);

    // The job run to its end on this thread; the outcome is in the record.
    void Run();
    int64_t Now() const;

    Reporter rep;
    DISK_BACKUP_PARAM& param;
    _DISK_INFOMATION* const disks;
    const void* const token;  // const platform::kernel::ClientIdentity*: the task's user, or null
    std::function<int64_t()> clock;
    Settings settings;
    int compressors = 1;
    int packages = 30;
    int compression = 1;
    INT kind = ZOV_BACKUP_FULL;
    _STORAGE_DATA_* storage = nullptr;  // the loaded image set (bases, signature)
    std::vector<PartWork> parts;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<Writer> writer;
    ReadAhead readahead;

private:
    bool init_backup();
    bool zov_backup_data_init();
    bool prepare_for_backup();
    void EndJob(bool ok);
};

// Partition work (parts.cpp).
bool MatchPartitions(BackupJob& job);
bool backup_one_part(BackupJob& job, PartWork& w);
// First volume number for a base name in a folder; -1 with the reason in `why`.
int64_t FirstVolumeNumber(const WString& folder, const WString& base, WString* why = nullptr);

}  // namespace zovbak
