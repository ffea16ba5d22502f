// Read-ahead of unit 1: while reads come in order, the chunks that follow them are read and inflated
// on worker threads, each over its own copy of the mounted set (its own storage, cache and files), so
// that several units inflate at once beside the driver's one reader. A chunk that cannot be read is
// never served: its read goes the driver's way and fails there with the driver's own report.
#pragma once

#include "platform/win32/sync.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zovmount {

// What a worker loads for its copy: the mount's set, snapshot and partition.
struct ReadAheadSource {
    std::u16string folder, base;  // folder as a local path with its separator
    uint32_t first_vol = 0, last_vol = 0;
    uint32_t inner_seq = 0;
    uint64_t snap_time = 0;
    uint32_t signature = 0;
    uint64_t bytes = 0;  // the partition's length
};

class ReadAhead {
public:
    static constexpr uint32_t kChunk = 1u << 20;
    static constexpr uint32_t kStreamStart = 64u << 10;  // a read out of order this large starts a stream
    // Chunks kept for small reads out of order (a file system's tables), beside the stream's window.
    static constexpr unsigned kTableChunks = 4;

    // workers 0 turns read-ahead off; window is the number of chunks kept ahead of the reads.
    explicit ReadAhead(unsigned workers = 4, unsigned window = 8);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts the workers for a new mount; nothing of an earlier one is kept.
    void Start(const ReadAheadSource& src);
    // Ends the workers, closes their copies and drops every chunk. Returns when no worker runs.
    void Stop();

    // Notes a read, so that the chunks following an in-order stream are fetched.
    void Note(uint64_t offset, uint32_t length);
    // Copies [offset, offset + length) when read-ahead has all of it (waiting for chunks being
    // read); false when any of it is missing or failed.
    bool Take(uint64_t offset, uint32_t length, uint8_t* out);

    struct Counts {
        uint64_t fetched = 0, failed = 0, hits = 0;
    };
    Counts Stats();

private:
    enum class State { Queued, Busy, Ready, Failed };
    struct Chunk {
        State state = State::Queued;
        std::shared_ptr<std::vector<uint8_t>> data;
        uint32_t length = 0;
        uint64_t taken = 0;  // bytes served; a chunk served whole is dropped
        uint64_t stamp = 0;  // last asked for
        bool table = false;  // fetched for a small read out of order: kept, least recently used first out
    };
    void Worker();
    // Makes room for one more table chunk: drops the least recently used one that no worker reads.
    bool MakeTableRoom();
    uint32_t ChunkLength(uint64_t index) const;

    const unsigned workers_, window_;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::map<uint64_t, Chunk> chunks_;
    std::vector<uint64_t> queue_;  // chunk indexes in the order they were asked for
    size_t queue_head_ = 0;
    ReadAheadSource src_;
    bool running_ = false, stopping_ = false;
    uint64_t last_ = UINT64_MAX;  // chunk of the end of the latest read
    uint64_t clock_ = 0;
    unsigned ahead_ = 1;  // chunks the stream reads ahead now
    Counts counts_;
    std::vector<platform::win32::Thread> threads_;
};

// The counts of the driver's read-ahead since it started.
ReadAhead::Counts ReadAheadStats();

}  // namespace zovmount
