// The fault-injecting partition method tables.
#include "faulty_partition.h"

#include "zovpub/thread_gui.h"

#include <map>
#include <mutex>

namespace zovbak::testing {
namespace {

// Guards g_wrapped alone. The lock is held while the map is searched or changed and is released
// before a call goes on to the partition's own table, so slow reads on different threads do not
// wait for each other here.
std::mutex g_lock;
std::map<const void*, FaultyPartition*> g_wrapped;

// True when `at` lies in the half-open range from sector to sector + count: for sector 512 and
// count 256, 767 is covered and 768 is not. The sign is tested first because -1, the value for no
// fault, would become a huge number in the unsigned comparison.
bool Covers(int64_t at, uint64_t sector, uint32_t count) {
    return at >= 0 && uint64_t(at) >= sector && uint64_t(at) < sector + count;
}

// The partition's own table, by the kind of partition.
const ZOV_PART_OPERATIONS* Own(FaultyPartition* f, BACKUP_PARTITION_INFO*) {
    // The unnamed pointer only selects the overload, which lets one template below serve both
    // kinds of partition.
    return f->model_ops();
}
const IMAGE_PART_OPS* Own(FaultyPartition* f, IMAGE_PART*) {
    return f->image_ops();
}

// Turns the byte range into sectors for the fault test, rounding the length up: offset 1024 with
// 100 bytes is tested as sector 2, count 1. The own table still gets the caller's byte values.
template <class P>
int64_t PosRead(P* p, uint64_t offset, uint32_t bytes, void* buffer) {
    FaultyPartition* f = FaultyPartition::Of(p);
    if (!f->Read(offset / 512, (bytes + 511) / 512))
        return -1;
    return Own(f, p)->pos_read(p, offset, bytes, buffer);
}
// Writes carry no faults and go straight through. R is the result type of the table slot being
// filled, int64_t for the model table and int for the image table.
template <class P, class R>
R PosWrite(P* p, uint64_t offset, uint32_t bytes, const void* buffer) {
    return R(Own(FaultyPartition::Of(p), p)->pos_write(p, offset, bytes, buffer));
}
template <class P>
int64_t ReadSectors(P* p, uint64_t sector, uint32_t count, void* buffer) {
    FaultyPartition* f = FaultyPartition::Of(p);
    if (!f->Read(sector, count))
        return -1;
    return Own(f, p)->read_sectors(p, sector, count, buffer);
}
template <class P, class R>
R WriteSectors(P* p, uint64_t sector, uint32_t count, const void* buffer) {
    return R(Own(FaultyPartition::Of(p), p)->write_sectors(p, sector, count, buffer));
}

int ModelFlush(BACKUP_PARTITION_INFO* p) {
    return FaultyPartition::Of(p)->model_ops()->flush(p);
}
// A refused open returns -1 without reaching the partition's own open.
int ModelOpen(BACKUP_PARTITION_INFO* p) {
    FaultyPartition* f = FaultyPartition::Of(p);
    return f->Open() ? f->model_ops()->open(p) : -1;
}
int ModelClose(BACKUP_PARTITION_INFO* p) {
    return FaultyPartition::Of(p)->model_ops()->close(p);
}
// The entries are matched to the struct's members by position, so their order must follow its
// declaration.
const ZOV_PART_OPERATIONS kModelOps = {PosRead<BACKUP_PARTITION_INFO>,
                                       PosWrite<BACKUP_PARTITION_INFO, int64_t>,
                                       ReadSectors<BACKUP_PARTITION_INFO>,
                                       WriteSectors<BACKUP_PARTITION_INFO, int64_t>,
                                       ModelFlush,
                                       ModelOpen,
                                       ModelClose};

int ImageNoop(IMAGE_PART* p) {
    return FaultyPartition::Of(p)->image_ops()->noop(p);
}
// For an image partition, starting to read is the step that fail_open refuses.
int ImageStart(IMAGE_PART* p) {
    FaultyPartition* f = FaultyPartition::Of(p);
    return f->Open() ? f->image_ops()->start_read(p) : -1;
}
int ImageStop(IMAGE_PART* p) {
    return FaultyPartition::Of(p)->image_ops()->stop_read(p);
}
const IMAGE_PART_OPS kImageOps = {PosRead<IMAGE_PART>,
                                  PosWrite<IMAGE_PART, int>,
                                  ReadSectors<IMAGE_PART>,
                                  WriteSectors<IMAGE_PART, int>,
                                  ImageNoop,
                                  ImageStart,
                                  ImageStop};

}  // namespace

// A partition without a table gets the default one, which also stays in place after the wrapper
// goes. Wrap a partition once at a time: a second wrapper would save kModelOps as the own table
// and forward calls to itself.
FaultyPartition::FaultyPartition(BACKUP_PARTITION_INFO* part, const PartitionFaults& faults)
    : model_(part), model_ops_(part->ops ? part->ops : zov_get_part_operation()), faults_(faults) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The map entry is made before the table is swapped, so a call that comes in through kModelOps
    // finds its wrapper.
    g_wrapped[part] = this;
    part->ops = &kModelOps;
}

FaultyPartition::FaultyPartition(IMAGE_PART* part, const PartitionFaults& faults)
    : image_(part), image_ops_(part->ops), faults_(faults) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_wrapped[part] = this;
    part->ops = &kImageOps;
}

// Exactly one of model_ and image_ is set, depending on the constructor used. The partition must
// outlive the wrapper because its ops field is written here.
FaultyPartition::~FaultyPartition() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (model_) {
        model_->ops = model_ops_;
        g_wrapped.erase(model_);
    } else {
        image_->ops = image_ops_;
        g_wrapped.erase(image_);
    }
}

// The lookup throws std::out_of_range for a partition that is not wrapped.
FaultyPartition* FaultyPartition::Of(const void* part) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_wrapped.at(part);
}

// The stop fault sets the flag but lets the read go on, so a cancel arrives with good data. It is
// tested before the read fault, so one read can trigger both.
bool FaultyPartition::Read(uint64_t sector, uint32_t count) {
    if (Covers(faults_.stop_at, sector, count) && faults_.stop_record)
        faults_.stop_record->stop = 1;
    if (Covers(faults_.fail_read_at, sector, count)) {
        ++failed_reads_;
        return false;
    }
    return true;
}

bool FaultyPartition::Open() {
    if (faults_.fail_open) {
        ++refused_opens_;
        return false;
    }
    return true;
}

}  // namespace zovbak::testing
