// A fault-injecting partition method table for the engine's tests: stacked over a partition's own
// table (a disk model partition or an image partition), it passes every call through except the
// faults asked for, and puts the partition's own table back when it goes.
#pragma once

#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"

#include <atomic>
#include <cstdint>

struct THREAD_GUI_DATA;

namespace zovbak::testing {

struct PartitionFaults {
    int64_t fail_read_at = -1;  // a sector read that covers this sector fails
    int64_t stop_at = -1;       // a sector read that covers this sector sets stop_record's stop flag
    THREAD_GUI_DATA* stop_record = nullptr;
    bool fail_open = false;  // opening (starting to read) fails
};

class FaultyPartition {
public:
    FaultyPartition(BACKUP_PARTITION_INFO* part, const PartitionFaults& faults);
    FaultyPartition(IMAGE_PART* part, const PartitionFaults& faults);
    ~FaultyPartition();
    FaultyPartition(const FaultyPartition&) = delete;
    FaultyPartition& operator=(const FaultyPartition&) = delete;

    // Calls that reached the faults: reads failed, opens refused.
    int failed_reads() const { return failed_reads_.load(); }
    int refused_opens() const { return refused_opens_.load(); }

    // For the tables' functions.
    static FaultyPartition* Of(const void* part);
    bool Read(uint64_t sector, uint32_t count);  // false: this read fails
    bool Open();                                 // false: this open fails
    const ZOV_PART_OPERATIONS* model_ops() const { return model_ops_; }
    const IMAGE_PART_OPS* image_ops() const { return image_ops_; }

private:
    BACKUP_PARTITION_INFO* model_ = nullptr;
    IMAGE_PART* image_ = nullptr;
    const ZOV_PART_OPERATIONS* model_ops_ = nullptr;
    const IMAGE_PART_OPS* image_ops_ = nullptr;
    PartitionFaults faults_;
    std::atomic<int> failed_reads_{0}, refused_opens_{0};
};

}  // namespace zovbak::testing
