// The backup pipeline of one partition: a reader fills units, one to four compressors compress them,
// and the job thread writes them in unit order through the writer.
#pragma once

#include "readahead.h"
#include "report.h"
#include "runs.h"
#include "writer.h"

#include "unit_codec.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zovbak {

struct PipelineOptions {
    int packages = 30;
    int compressors = 1;
    bool single = false;          // fill, compress and write in turn on the job thread
    bool debug = false;           // every compressed unit is decompressed and compared
    int level = 2;                // zlib level
    const void* token = nullptr;  // the task user's identity the reader reads under, or null
    bool corrupt_compression = false;
};

struct Package {
    uint32_t unit = 0;
    uint32_t length = 0;
    uint32_t crc32 = 0;
    int state = 3;  // 3 free, 1 filled, 2 compressed
    uint32_t chk_unit = 0;
    uint8_t* chk_buff_p = nullptr;
    Package* chk_pkg_p = nullptr;
    uint8_t* buff = nullptr;
};

struct PackageList {
    std::mutex lock;
    std::condition_variable event;
    std::deque<Package*> items;
};

class Pipeline {
public:
    Pipeline(const PipelineOptions& options, Reporter& report) : o_(options), rep_(report) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Allocates the package pool (worker_data_init); false when memory is short.
    bool Init();
    void Release();
    // Runs one partition's units through reader, compressors and the writer on this thread; the base
    // is read through `ahead` while it is active.
    bool Run(PartWork& w, Writer& writer, ReadAhead& ahead);

private:
    bool read_handle_func(Package* p);
    bool compress_handle_func(Package* p, std::vector<uint8_t>& copy, std::vector<uint8_t>& out,
                              std::vector<uint8_t>& check, int worker);
    void read_thread();
    void compress_thread(int worker);
    bool write_thread();
    void WakeAll();
    bool ReadBase(uint64_t sector, uint32_t count, uint8_t* out);
    void WriteCompressDebugInfo(const uint8_t* unit, const uint8_t* z, uint32_t zlen, uint32_t unit_no);

    PipelineOptions o_;
    Reporter& rep_;
    std::vector<uint8_t> pool_;
    std::vector<Package> descs_;
    std::vector<std::unique_ptr<uint8_t[]>> debug_bufs_;
    PackageList read_list_, compress_list_, write_list_;
    std::mutex state_lock_;
    uint32_t next_fill_unit_ = 0;
    bool last_unit_ = false;  // set by the filler once the partition's last unit is filled
    int64_t last_unit_no_ = -1;
    int reader_finished_ = 0;       // under compress_list_.lock
    int compressors_finished_ = 0;  // under write_list_.lock
    int writer_finished_ = 0;       // under read_list_.lock
    std::vector<uint8_t> base_buf_, disk_buf_;
    std::vector<zir::UnitCompressor> deflaters_;  // one per compressing thread
    PartWork* work_ = nullptr;
    Writer* writer_ = nullptr;
    ReadAhead* ahead_ = nullptr;
};

}  // namespace zovbak
