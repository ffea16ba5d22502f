// The image writer: the volumes of one backup laid down in the order of the volume format.
#pragma once

#include "report.h"
#include "runs.h"
#include "zir_format.h"

#include <cstdint>
#include <vector>

namespace zovbak {

struct WriterOptions {
    WString folder, base_name;
    WString comment;                     // only its first 512 characters are stored
    uint64_t volume_limit = UINT64_MAX;  // a volume is closed before it would reach this size
    bool replace = false;                // volumes may replace files of the same name
    uint32_t first_volume = 0;
    uint32_t kind = zir::kSnapFull;
    uint32_t compression = 1;
    bool debug = false;  // every frame is checked before it is written
    size_t buffer_bytes = zir::kMaxWrittenFrame;
    uint32_t signature = 0;  // storage signature of the set
    uint32_t inner_seq = 0;
    int64_t now = 0;  // seconds since the epoch: the snapshot's time
    _DISK_INFOMATION* disks = nullptr;
    const uint8_t* sibling_record = nullptr;  // the sibling product's protected-system record
    bool fail_reopen_first = false;
};

class Writer {
public:
    Writer(const WriterOptions& options, Reporter& report) : o_(options), rep_(report) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Begin();  // header, first volume; false after a reported failure
    bool WriteRunTable(PartWork& w, const std::vector<Run>& runs);
    void StartPartition(PartWork& w);
    bool write_handle_func(const uint8_t* frame, uint32_t length, uint32_t unit);
    bool EndPartition(PartWork& w);
    bool Finish();  // last volume ended, first volume completed
    void Abort();   // closes and deletes every volume of this backup
    uint32_t FirstVolume() const { return first_vol_; }
    uint32_t CurrentVolume() const { return vol_; }
    uint32_t next_write_unit = 0;

private:
    bool OpenVolume();
    bool Split(uint64_t n);
    bool EndVolume(bool last);
    // A failure is reported under the name of the step that wrote (the caller, unless given).
    bool FlushBuffer(const char* step = __builtin_FUNCTION());
    bool CheckFrame(const uint8_t* frame, uint32_t length);
    bool WriteAt(const void* data, size_t size, const char* step = __builtin_FUNCTION());
    bool WriteDiskArea(bool final_pass, uint64_t& disk_table_offset);
    void CloseEntry();
    WString VolumePath(uint32_t vol) const;

    const WriterOptions o_;
    Reporter& rep_;
    zir::ZIR_IMAGE_HEADER header_{};
    uint32_t first_vol_ = 0, vol_ = 0;
    int fd_ = -1;
    uint64_t pos_ = 0;  // file position where the write buffer lands
    uint64_t data_start_ = 0;
    uint64_t first_disks_pos_ = 0;
    uint64_t disk_bytes_ = 0;
    std::vector<uint64_t> locations_;
    std::vector<zir::ZIR_UNIT_INFO> infos_;
    bool entry_open_ = false;
    zir::ZIR_UNIT_INFO entry_{};
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    std::u16string comment_;
    std::vector<WString> created_;
    PartWork* current_ = nullptr;
};

}  // namespace zovbak
