// Sector-run vectors and the run pool.
#include "zovpub/runs.h"

#include "platform/win32/error.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kRunsPerBlock = 4096;
// Vector arrays begin with 1024 slots and then grow by 512 at a time, in image and flat vectors
// alike.
constexpr uint32_t kFirstSlots = 1024;
constexpr uint32_t kGrowSlots = 512;
constexpr uint64_t kSectorLimit = 0xFFFFFFFFull;  // ends stay at or below this

// Failures are reported through the thread's last error, next to a 0 or null result.
void Fail(DWORD code) {
    platform::win32::SetLastError(code);
}
void NoMemory() {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
}
void Overflow() {
    Fail(ERROR_ARITHMETIC_OVERFLOW_CODE);
}

// The end is exclusive and computed in 64 bits: start 0xFFFFFFF0 with length 0x20 gives
// 0x100000010, where 32-bit arithmetic would wrap to 0x10 and pass the limit check.
uint64_t End(const IMAGE_RUN* r) {
    return uint64_t(r->start) + r->length;
}
// A flat run keeps its minus flag inside the length field, so the flag must be masked off before
// any arithmetic.
uint64_t FlatLen(const FLAT_RUN& r) {
    return r.length & FLAT_RUN_LENGTH_MASK;
}

// ---- Pool -------------------------------------------------------------------------------------------

struct Block {
    // Runs are handed out as pointers into a block, so a block is never moved, and memory goes
    // back to the system only when all blocks are freed together.
    Block* next;
    IMAGE_RUN runs[kRunsPerBlock];
};

// Guards the three lists and the runs' pool links, but not the sector fields of a run nor the
// vectors. It is not recursive: the functions ending in Locked expect it held, and the public pool
// functions must not be called while holding it.
pthread_mutex_t g_poolLock = PTHREAD_MUTEX_INITIALIZER;
Block* g_blocks = nullptr;
IMAGE_RUN* g_free = nullptr;  // singly linked through poolNext
// The back links let a single run be taken out of the middle without walking the list.
IMAGE_RUN* g_used = nullptr;  // doubly linked

struct PoolLock {
    PoolLock() { pthread_mutex_lock(&g_poolLock); }
    ~PoolLock() { pthread_mutex_unlock(&g_poolLock); }
};

// Pushes the runs from last to first, so the free list hands them out in address order. It sets no
// error itself; its callers report the failure.
bool AddBlockLocked() {
    Block* b = static_cast<Block*>(calloc(1, sizeof(Block)));
    if (!b)
        return false;
    b->next = g_blocks;
    g_blocks = b;
    for (uint32_t i = kRunsPerBlock; i-- > 0;) {
        b->runs[i].poolNext = g_free;
        g_free = &b->runs[i];
    }
    return true;
}

// Moves the used runs to the free list without looking at the vectors that hold them. Such vectors
// must not be used afterwards, as the next requests hand the same runs out again.
void ReleaseAllLocked() {
    while (g_used) {
        IMAGE_RUN* r = g_used;
        g_used = r->poolNext;
        r->poolPrev = nullptr;
        r->poolNext = g_free;
        g_free = r;
    }
}

// Both lists point into the blocks, so they are cleared along with them. Every run pointer still
// held elsewhere is dead after this.
void FreeBlocksLocked() {
    while (g_blocks) {
        Block* b = g_blocks;
        g_blocks = b->next;
        free(b);
    }
    g_free = g_used = nullptr;
}

// Takes the pool lock through libzovpub_get_image_run, which also sets the error on failure.
IMAGE_RUN* NewRun(uint32_t start, uint32_t length, int32_t type, int32_t snapshot) {
    IMAGE_RUN* r = libzovpub_get_image_run();
    if (!r)
        return nullptr;
    r->start = start;
    r->length = length;
    r->type = type;
    r->snapshot = snapshot;
    return r;
}

// ---- Vector helpers ---------------------------------------------------------------------------------

bool Reserve(IMAGE_RUN_VECTOR* v, uint32_t needed) {
    // Grows in steps until the request fits: asking for 1500 slots on an empty vector gives 1024 +
    // 512 = 1536.
    if (needed <= v->capacity)
        return true;
    uint64_t cap = v->capacity == 0 ? kFirstSlots : v->capacity;
    while (cap < needed) cap += kGrowSlots;
    if (cap > 0xFFFFFFFFull / 2) {
        NoMemory();
        return false;
    }
    // The new array is allocated and filled before the old one is freed, so a failure leaves the
    // vector as it was.
    IMAGE_RUN** items = static_cast<IMAGE_RUN**>(malloc(size_t(cap) * sizeof(IMAGE_RUN*)));
    if (!items) {
        NoMemory();
        return false;
    }
    if (v->count)
        memcpy(items, v->items, v->count * sizeof(IMAGE_RUN*));
    free(v->items);
    v->items = items;
    v->capacity = uint32_t(cap);
    return true;
}

// Keeping the end within 32 bits is what lets merged lengths be stored back as uint32_t: no span
// between two valid sectors can exceed the limit.
bool ValidRun(const IMAGE_RUN* r) {
    if (End(r) > kSectorLimit) {
        Overflow();
        return false;
    }
    return true;
}

// Appends a copy, merging with the last run as append does; the run is assumed valid.
bool AppendPiece(IMAGE_RUN_VECTOR* v, uint64_t start, uint64_t end, int32_t type, int32_t snapshot) {
    // An empty piece counts as success and adds nothing, so the sweeps need not test for it.
    if (end <= start)
        return true;
    if (v->count) {
        IMAGE_RUN* last = v->items[v->count - 1];
        // Merging needs the same type, the same snapshot and exact contact: [10, 20) followed by
        // [20, 25) becomes [10, 25), while a start of 21 opens a new run.
        if (last->type == type && last->snapshot == snapshot && End(last) == start) {
            last->length = uint32_t(end - last->start);
            return true;
        }
    }
    // The slot is secured before a run is taken, so a failed growth leaves no run stranded on the
    // used list.
    if (!Reserve(v, v->count + 1))
        return false;
    IMAGE_RUN* r = NewRun(uint32_t(start), uint32_t(end - start), type, snapshot);
    if (!r)
        return false;
    v->items[v->count++] = r;
    return true;
}

// Appends a new run [start, end) with the type and snapshot of like, without merging.
bool PushPiece(IMAGE_RUN_VECTOR* v, uint64_t start, uint64_t end, const IMAGE_RUN* like) {
    if (!Reserve(v, v->count + 1))
        return false;
    IMAGE_RUN* r = NewRun(uint32_t(start), uint32_t(end - start), like->type, like->snapshot);
    if (!r)
        return false;
    v->items[v->count++] = r;
    return true;
}

// A null vector counts as an empty one, which is how the set operations accept it.
bool Empty(const IMAGE_RUN_VECTOR* v) {
    return !v || v->count == 0;
}

// Sweep state over one sorted vector: the part of the current run at or after the cursor.
struct Cursor {
    const IMAGE_RUN_VECTOR* v;
    // Only moves forward, so the positions passed to Settle must not decrease. In return a whole
    // sweep passes over each vector once.
    uint32_t i = 0;
    explicit Cursor(const IMAGE_RUN_VECTOR* vec) : v(vec) {}
    // A null vector is done from the start.
    bool Done() const { return !v || i >= v->count; }
    const IMAGE_RUN* Run() const { return v->items[i]; }
    // Skips runs that end at or before pos; false when none is left.
    bool Settle(uint64_t pos) {
        while (!Done() && End(Run()) <= pos) ++i;
        return !Done();
    }
    // Clips the current run's start to the sweep position. Valid only after Settle has returned
    // true, since it reads the current run.
    uint64_t Start(uint64_t pos) const { return Run()->start > pos ? Run()->start : pos; }
};

}  // namespace

extern "C" {

// May be called repeatedly: the first block is added only if there is none. Further blocks come on
// demand from libzovpub_get_image_run.
int libzovpub_run_init(void) {
    PoolLock lock;
    if (!g_blocks && !AddBlockLocked()) {
        NoMemory();
        return 0;
    }
    return 1;
}

int libzovpub_run_uninit(void) {
    PoolLock lock;
    ReleaseAllLocked();
    FreeBlocksLocked();
    return 1;
}

// Release image vectors before calling this. Their item arrays are allocated apart from the pool
// and are not freed here, and releasing a vector later would write to pool links inside freed
// blocks.
void libzovpub_free_mem(void) {
    PoolLock lock;
    FreeBlocksLocked();
}

void libzovpub_release_all_image_runs(void) {
    PoolLock lock;
    ReleaseAllLocked();
}

// Adds a block even when free runs remain, so that a caller can stock up ahead of time.
int libzovpub_alloc_some_new_runs(void) {
    PoolLock lock;
    if (!AddBlockLocked()) {
        NoMemory();
        return 0;
    }
    return 1;
}

// The pool grows by one block when the free list is empty. The run is cleared here because a
// recycled one still carries the values of its last use.
IMAGE_RUN* libzovpub_get_image_run(void) {
    PoolLock lock;
    if (!g_free && !AddBlockLocked()) {
        NoMemory();
        return nullptr;
    }
    IMAGE_RUN* r = g_free;
    g_free = r->poolNext;
    r->start = r->length = 0;
    r->type = r->snapshot = 0;
    r->poolPrev = nullptr;
    r->poolNext = g_used;
    if (g_used)
        g_used->poolPrev = r;
    g_used = r;
    return r;
}

void libzovpub_release_image_run(IMAGE_RUN* r) {
    if (!r)
        return;
    PoolLock lock;
    // The back link is null both for the head of the used list and for a free run, and the
    // comparison with g_used tells them apart. Releasing a run twice therefore does nothing,
    // provided it was not handed out again in between.
    if (r->poolPrev)
        r->poolPrev->poolNext = r->poolNext;
    else if (g_used == r)
        g_used = r->poolNext;
    else
        return;  // not on the used list: already free
    if (r->poolNext)
        r->poolNext->poolPrev = r->poolPrev;
    r->poolPrev = nullptr;
    r->poolNext = g_free;
    g_free = r;
}

// The zeroed vector has no item array; Reserve allocates it on first need.
IMAGE_RUN_VECTOR* libzovpub_create_empty_image_run_vector(void) {
    auto* v = static_cast<IMAGE_RUN_VECTOR*>(calloc(1, sizeof(IMAGE_RUN_VECTOR)));
    if (!v)
        NoMemory();
    return v;
}

FLAT_RUN_VECTOR* libzovpub_create_empty_flat_run_vector(void) {
    auto* v = static_cast<FLAT_RUN_VECTOR*>(calloc(1, sizeof(FLAT_RUN_VECTOR)));
    if (!v)
        NoMemory();
    return v;
}

int libzovpub_expand_image_run_vector(IMAGE_RUN_VECTOR* v) {
    if (!v)
        return 0;
    return Reserve(v, v->count + 1) ? 1 : 0;
}

// Makes room for one entry and does nothing while a slot is free. Flat vectors hold their entries
// by value, so growing copies the runs themselves and the pool is not involved.
int libzovpub_expand_fat_run_vector(FLAT_RUN_VECTOR* v) {
    if (!v)
        return 0;
    if (v->count < v->capacity)
        return 1;
    uint64_t cap = v->capacity == 0 ? kFirstSlots : uint64_t(v->capacity) + kGrowSlots;
    if (cap > 0xFFFFFFFFull / 2) {
        NoMemory();
        return 0;
    }
    FLAT_RUN* items = static_cast<FLAT_RUN*>(malloc(size_t(cap) * sizeof(FLAT_RUN)));
    if (!items) {
        NoMemory();
        return 0;
    }
    if (v->count)
        memcpy(items, v->items, v->count * sizeof(FLAT_RUN));
    free(v->items);
    v->items = items;
    v->capacity = uint32_t(cap);
    return 1;
}

// The runs return to the pool for reuse, while the array and the vector are freed.
void libzovpub_release_image_run_vector(IMAGE_RUN_VECTOR* v) {
    if (!v)
        return;
    for (uint32_t i = 0; i < v->count; ++i) libzovpub_release_image_run(v->items[i]);
    free(v->items);
    free(v);
}

void libzovpub_release_flat_run_vector(FLAT_RUN_VECTOR* v) {
    if (!v)
        return;
    free(v->items);
    free(v);
}

// Makes one image run per flat run without merging, so the indexes of both vectors correspond. A
// null or empty input gives an empty vector; null is returned only on failure.
IMAGE_RUN_VECTOR* libzovpub_run_flat_to_image(const FLAT_RUN_VECTOR* flat, int32_t snapshot) {
    IMAGE_RUN_VECTOR* v = libzovpub_create_empty_image_run_vector();
    if (!v || !flat || flat->count == 0)
        return v;
    if (!Reserve(v, flat->count))
        goto fail;
    for (uint32_t i = 0; i < flat->count; ++i) {
        const FLAT_RUN& f = flat->items[i];
        if (f.start + FlatLen(f) > kSectorLimit) {
            Overflow();
            goto fail;
        }
        // The flag in the length becomes the type, and plain runs get type 0. All runs receive the
        // snapshot passed in.
        IMAGE_RUN* r = NewRun(f.start, uint32_t(FlatLen(f)),
                              (f.length & FLAT_RUN_MINUS_BIT) ? IMAGE_RUN_MINUS : 0, snapshot);
        if (!r)
            goto fail;
        v->items[v->count++] = r;
    }
    return v;
// count rises only after a run is stored, so the release returns exactly the runs made so far.
fail:
    libzovpub_release_image_run_vector(v);
    return nullptr;
}

// Of the types only IMAGE_RUN_MINUS survives, as the flag bit. Other types and the snapshots are
// lost, so converting there and back need not give the same vector.
FLAT_RUN_VECTOR* libzovpub_run_image_to_flat(const IMAGE_RUN_VECTOR* vec) {
    FLAT_RUN_VECTOR* f = libzovpub_create_empty_flat_run_vector();
    if (!f || Empty(vec))
        return f;
    f->items = static_cast<FLAT_RUN*>(malloc(size_t(vec->count) * sizeof(FLAT_RUN)));
    if (!f->items) {
        NoMemory();
        free(f);
        return nullptr;
    }
    f->capacity = vec->count;
    for (uint32_t i = 0; i < vec->count; ++i) {
        const IMAGE_RUN* r = vec->items[i];
        // A longer run would spill into the minus flag, so the conversion fails instead of
        // changing its meaning.
        if (r->length > FLAT_RUN_LENGTH_MASK) {
            Overflow();
            libzovpub_release_flat_run_vector(f);
            return nullptr;
        }
        f->items[i].start = r->start;
        f->items[i].length = r->length | (r->type == IMAGE_RUN_MINUS ? FLAT_RUN_MINUS_BIT : 0);
    }
    f->count = vec->count;
    return f;
}

// The copy goes through append, so touching runs of equal type and snapshot are joined: [0, 10)
// and [10, 20) arrive as [0, 20). The copy covers the same sectors but may have fewer entries and
// then does not compare equal to its source.
IMAGE_RUN_VECTOR* libzovpub_copy_image_run_vector(const IMAGE_RUN_VECTOR* vec) {
    IMAGE_RUN_VECTOR* v = libzovpub_create_empty_image_run_vector();
    if (!v || Empty(vec))
        return v;
    for (uint32_t i = 0; i < vec->count; ++i) {
        if (!libzovpub_append_image_run(v, vec->items[i])) {
            libzovpub_release_image_run_vector(v);
            return nullptr;
        }
    }
    return v;
}

// Stores a copy, so the caller keeps its own run. Only the last entry is looked at: order and
// overlap are not checked, and callers that need a sorted vector must append in ascending order.
int libzovpub_append_image_run(IMAGE_RUN_VECTOR* v, const IMAGE_RUN* run) {
    if (!v || !run) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!ValidRun(run))
        return 0;
    if (v->count) {
        IMAGE_RUN* last = v->items[v->count - 1];
        if (last->type == run->type && last->snapshot == run->snapshot && End(last) == run->start) {
            last->length += run->length;  // the end is at most the limit, so the length fits
            return 1;
        }
    }
    if (!Reserve(v, v->count + 1))
        return 0;
    IMAGE_RUN* r = NewRun(run->start, run->length, run->type, run->snapshot);
    if (!r)
        return 0;
    v->items[v->count++] = r;
    return 1;
}

// Stops at the first failure and leaves the runs appended before it in place. A null array is
// accepted with a count of zero.
int libzovpub_append_multi_image_run(IMAGE_RUN_VECTOR* v, IMAGE_RUN* const* runs, uint32_t count) {
    if (!runs && count)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!libzovpub_append_image_run(v, runs[i]))
            return 0;
    return 1;
}

// The index must name an existing entry, so this cannot append. It neither merges nor checks
// order; libzovpub_addrun_to_vector follows it with libzovpub_adjust_image_vector for that.
int libzovpub_insert_before_image_run(IMAGE_RUN_VECTOR* v, uint32_t index, const IMAGE_RUN* run) {
    if (!v || !run || index >= v->count) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!ValidRun(run) || !Reserve(v, v->count + 1))
        return 0;
    IMAGE_RUN* r = NewRun(run->start, run->length, run->type, run->snapshot);
    if (!r)
        return 0;
    memmove(v->items + index + 1, v->items + index, (v->count - index) * sizeof(IMAGE_RUN*));
    v->items[index] = r;
    ++v->count;
    return 1;
}

// Folds into the run at index the following runs that overlap or touch it. With [0, 10), [5, 20),
// [20, 30), [40, 50) and index 0, the end moves from 10 to 20 to 30, two runs are released, and
// [0, 30), [40, 50) remain. The type and snapshot of absorbed runs are dropped.
int libzovpub_adjust_image_vector(IMAGE_RUN_VECTOR* v, uint32_t index) {
    if (!v || index >= v->count) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    IMAGE_RUN* r = v->items[index];
    uint64_t end = End(r);
    uint32_t j = index + 1;
    while (j < v->count && v->items[j]->start <= end) {
        uint64_t e = End(v->items[j]);
        if (e > end) {
            end = e;
            r->length = uint32_t(end - r->start);
        }
        libzovpub_release_image_run(v->items[j]);
        ++j;
    }
    if (j > index + 1) {
        // The gap is closed once, after the loop, instead of shifting the array for each absorbed
        // run.
        memmove(v->items + index + 1, v->items + j, (v->count - j) * sizeof(IMAGE_RUN*));
        v->count -= j - index - 1;
    }
    return 1;
}

// Adds a run to a vector sorted by start and keeps it sorted, joining runs that overlap or touch
// whatever their type or snapshot. The hint receives the index where the run ended up, so a caller
// adding neighbouring runs can pass it back and skip the search.
int libzovpub_addrun_to_vector(IMAGE_RUN_VECTOR* v, const IMAGE_RUN* run, int32_t* hint) {
    if (!v || !run) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!ValidRun(run))
        return 0;
    int32_t dummy = -1;
    int32_t& h = hint ? *hint : dummy;
    auto append = [&]() {
        if (!Reserve(v, v->count + 1))
            return 0;
        IMAGE_RUN* r = NewRun(run->start, run->length, run->type, run->snapshot);
        if (!r)
            return 0;
        h = int32_t(v->count);
        v->items[v->count++] = r;
        return 1;
    };
    if (v->count == 0)
        return append();
    IMAGE_RUN* last = v->items[v->count - 1];
    // Strictly greater, so a run that only touches the last one goes on to extend it.
    if (run->start > End(last))
        return append();
    uint32_t at;
    if (run->start >= last->start) {
        at = v->count - 1;
        if (End(run) > End(last))
            last->length = uint32_t(End(run) - last->start);
    } else if (run->start <= v->items[0]->start) {
        // Inserted even if it overlaps the first run; the adjustment at the end then folds that
        // run into the new one. Adding [5, 12) to [10, 20) gives [5, 20) with the new run's type
        // and snapshot, whereas in the other merging branches the existing run keeps its own.
        if (!libzovpub_insert_before_image_run(v, 0, run))
            return 0;
        at = 0;
    } else {
        // The run that starts at or before the new one: the hint when it is that run, else a search.
        uint32_t i;
        if (h >= 0 && uint32_t(h) + 1 < v->count && v->items[h]->start <= run->start &&
            v->items[h + 1]->start > run->start) {
            i = uint32_t(h);
        } else {
            uint32_t lo = 0, hi = v->count - 1;  // items[lo].start <= start < items[hi].start
            // The branches above leave only starts after the first run's and before the last
            // run's, so both bounds hold on entry. When lo and hi are neighbours, lo is the last
            // run that starts at or before the new one.
            while (hi - lo > 1) {
                uint32_t mid = lo + (hi - lo) / 2;
                if (v->items[mid]->start <= run->start)
                    lo = mid;
                else
                    hi = mid;
            }
            i = lo;
        }
        IMAGE_RUN* r = v->items[i];
        if (run->start > End(r)) {
            // Inserting before index i + 1, which exists since run starts before the last run.
            if (!libzovpub_insert_before_image_run(v, i + 1, run))
                return 0;
            at = i + 1;
        } else {
            if (End(run) > End(r))
                r->length = uint32_t(End(run) - r->start);
            at = i;
        }
    }
    // The adjustment removes only runs after this index, so the hint stays right.
    h = int32_t(at);
    return libzovpub_adjust_image_vector(v, at);
}

// Stores the run by value. Minus runs stay separate entries even when they touch, and a merge
// whose length would not fit opens a new entry instead of failing.
int libzovpub_append_flat_run(FLAT_RUN_VECTOR* v, const FLAT_RUN* run) {
    if (!v || !run) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (run->start + FlatLen(*run) > kSectorLimit) {
        Overflow();
        return 0;
    }
    if (v->count) {
        FLAT_RUN& last = v->items[v->count - 1];
        // Only plain runs merge, and only while the length stays clear of the minus bit.
        bool plain = !(last.length & FLAT_RUN_MINUS_BIT) && !(run->length & FLAT_RUN_MINUS_BIT);
        if (plain && uint64_t(last.start) + last.length == run->start &&
            uint64_t(last.length) + run->length <= FLAT_RUN_LENGTH_MASK) {
            last.length += run->length;
            return 1;
        }
    }
    if (!libzovpub_expand_fat_run_vector(v))
        return 0;
    v->items[v->count++] = *run;
    return 1;
}

namespace {

// Copies of the runs whose field equals value, appended with merging; null on failure.
IMAGE_RUN_VECTOR* ExtractWhere(const IMAGE_RUN_VECTOR* vec, int32_t IMAGE_RUN::*field, int32_t value) {
    // Append merges only when type and snapshot both agree, so extracting by one field never blurs
    // differences in the other.
    IMAGE_RUN_VECTOR* v = libzovpub_create_empty_image_run_vector();
    if (!v || Empty(vec))
        return v;
    for (uint32_t i = 0; i < vec->count; ++i) {
        if (vec->items[i]->*field == value && !libzovpub_append_image_run(v, vec->items[i])) {
            libzovpub_release_image_run_vector(v);
            return nullptr;
        }
    }
    return v;
}

}  // namespace

IMAGE_RUN_VECTOR* libzovpub_extract_run_vec_with_type(const IMAGE_RUN_VECTOR* vec, int32_t type) {
    return ExtractWhere(vec, &IMAGE_RUN::type, type);
}

IMAGE_RUN_VECTOR* libzovpub_extract_run_vec_with_snapshot(const IMAGE_RUN_VECTOR* vec, int32_t snapshot) {
    return ExtractWhere(vec, &IMAGE_RUN::snapshot, snapshot);
}

// Changes the runs in place. Neighbours that become alike are not joined.
int libzovpub_set_multi_image_run_type(IMAGE_RUN* const* runs, uint32_t count, int32_t type) {
    if (!runs)
        return 0;
    for (uint32_t i = 0; i < count; ++i) runs[i]->type = type;
    return 1;
}

int libzovpub_set_multi_image_run_snapshot(IMAGE_RUN* const* runs, uint32_t count, int32_t snapshot) {
    if (!runs)
        return 0;
    for (uint32_t i = 0; i < count; ++i) runs[i]->snapshot = snapshot;
    return 1;
}

int libzovpub_include_minus_image_run(IMAGE_RUN* const* runs, uint32_t count) {
    if (!runs)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (runs[i]->type == IMAGE_RUN_MINUS)
            return 1;
    return 0;
}

// Adds up in 64 bits and leaves out minus runs. Sectors covered by two overlapping runs count
// twice.
uint64_t libzovpub_image_runs_total_sectors(const IMAGE_RUN_VECTOR* vec) {
    uint64_t total = 0;
    if (!vec)
        return 0;
    for (uint32_t i = 0; i < vec->count; ++i)
        if (vec->items[i]->type != IMAGE_RUN_MINUS)
            total += vec->items[i]->length;
    return total;
}

uint64_t libzovpub_flat_runs_total_sectors(const FLAT_RUN_VECTOR* vec) {
    uint64_t total = 0;
    if (!vec)
        return 0;
    for (uint32_t i = 0; i < vec->count; ++i)
        if (!(vec->items[i].length & FLAT_RUN_MINUS_BIT))
            total += vec->items[i].length;
    return total;
}

// Turns cluster runs into sector runs in place, with spc sectors per cluster and first as the
// sector where they begin. With first 100, spc 8 and fat set, cluster 5 of length 3 becomes start
// 100 + 3 * 8 = 124 and length 24.
int libzovpub_image_runs_clr_to_sec(IMAGE_RUN_VECTOR* vec, uint64_t first, uint32_t spc, int fat) {
    if (!vec)
        return -1;
    // Checked whole first, so that a refusal leaves every run as it was.
    for (uint32_t i = 0; i < vec->count; ++i) {
        const IMAGE_RUN* r = vec->items[i];
        uint64_t c = r->start;
        // FAT numbers its data clusters from 2, so a smaller number has no sector, and the
        // subtraction below would wrap.
        if (fat && c < 2) {
            Fail(ERROR_INVALID_PARAMETER);
            return -1;
        }
        if (fat)
            c -= 2;
        uint64_t start = first + c * spc, len = uint64_t(r->length) * spc;
        // The first two tests bound start to twice the limit, and with that even the largest
        // length times spc cannot wrap the 64-bit sum in the third.
        if (first > kSectorLimit || c * spc > kSectorLimit || start + len > kSectorLimit) {
            Overflow();
            return -1;
        }
    }
    for (uint32_t i = 0; i < vec->count; ++i) {
        IMAGE_RUN* r = vec->items[i];
        uint64_t c = fat ? uint64_t(r->start) - 2 : r->start;
        r->start = uint32_t(first + c * spc);
        r->length = uint32_t(uint64_t(r->length) * spc);
    }
    return 0;
}

// Works as the image version does, with the whole vector checked before anything is changed. The
// scaled length must also stay within the length mask.
int libzovpub_flat_runs_clr_to_sec(FLAT_RUN_VECTOR* vec, uint64_t first, uint32_t spc, int fat) {
    if (!vec)
        return -1;
    for (uint32_t i = 0; i < vec->count; ++i) {
        const FLAT_RUN& r = vec->items[i];
        uint64_t c = r.start;
        if (fat && c < 2) {
            Fail(ERROR_INVALID_PARAMETER);
            return -1;
        }
        if (fat)
            c -= 2;
        uint64_t start = first + c * spc, len = FlatLen(r) * spc;
        if (first > kSectorLimit || c * spc > kSectorLimit || len > FLAT_RUN_LENGTH_MASK ||
            start + len > kSectorLimit) {
            Overflow();
            return -1;
        }
    }
    for (uint32_t i = 0; i < vec->count; ++i) {
        FLAT_RUN& r = vec->items[i];
        uint64_t c = fat ? uint64_t(r.start) - 2 : r.start;
        r.start = uint32_t(first + c * spc);
        // The length is scaled without its flag, and the flag is then put back; multiplying the
        // raw field would corrupt both.
        r.length = uint32_t(FlatLen(r) * spc) | (r.length & FLAT_RUN_MINUS_BIT);
    }
    return 0;
}

// Compares entry by entry, so the same sectors split differently are unequal: [0, 20) against [0,
// 10), [10, 20) gives 0. Two null vectors are not equal either.
int libzovpub_equal_image_run_vector(const IMAGE_RUN_VECTOR* a, const IMAGE_RUN_VECTOR* b) {
    if (!a || !b || a->count != b->count)
        return 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        const IMAGE_RUN *x = a->items[i], *y = b->items[i];
        if (x->start != y->start || x->length != y->length || x->type != y->type ||
            x->snapshot != y->snapshot)
            return 0;
    }
    return 1;
}

int libzovpub_equal_flat_run_vector(const FLAT_RUN_VECTOR* a, const FLAT_RUN_VECTOR* b) {
    if (!a || !b || a->count != b->count)
        return 0;
    // The raw length is compared, so a minus run differs from a plain run over the same sectors.
    for (uint32_t i = 0; i < a->count; ++i)
        if (a->items[i].start != b->items[i].start || a->items[i].length != b->items[i].length)
            return 0;
    return 1;
}

}  // extern "C"

namespace {

// The lookup over any run array, given start and end of entry i.
template <typename StartOf, typename EndOf>
int32_t Find(uint32_t count, uint64_t s, int32_t hint, StartOf startOf, EndOf endOf) {
    // Returns an index, or -1 before the first run, count + 10 past the last end or for no runs,
    // and count + 9 where neighbours are out of order. For [10, 20), [30, 40): 5 gives -1, 35
    // gives 1 and 40 gives 12. A sector in a gap yields the run before it, so 25 gives 0, and the
    // caller must compare with that run's end.
    if (count == 0)
        return int32_t(count + 10);
    if ((s >> 32) != 0 || s >= endOf(count - 1))
        return int32_t(count + 10);
    if (s < startOf(0))
        return -1;
    // A hint is taken only if the sector lies between this run's start and the next one's, the
    // same condition the search ends on. A stale or out-of-range hint just costs the search.
    if (hint >= 0 && uint32_t(hint) < count && startOf(uint32_t(hint)) <= s &&
        (uint32_t(hint) == count - 1 || startOf(uint32_t(hint) + 1) > s))
        return hint;
    uint32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (startOf(mid) <= s) {
            if (mid == count - 1 || startOf(mid + 1) > s) {
                // Settled only where the neighbours are in order.
                bool ordered = (mid == 0 || endOf(mid - 1) <= startOf(mid)) &&
                               (mid == count - 1 || endOf(mid) <= startOf(mid + 1));
                return ordered ? int32_t(mid) : int32_t(count + 9);
            }
            lo = mid + 1;
        } else {
            // hi is unsigned, so it must not be lowered from 0.
            if (mid == 0)
                break;
            hi = mid - 1;
        }
    }
    return int32_t(count + 9);
}

}  // namespace

extern "C" {

// Null answers as an empty vector does, 0 + 10.
int32_t libzovpub_find_from_image_run_vector(const IMAGE_RUN_VECTOR* vec, uint64_t sector, int32_t hint) {
    if (!vec)
        return 10;
    return Find(
        vec->count, sector, hint, [&](uint32_t i) -> uint64_t { return vec->items[i]->start; },
        [&](uint32_t i) { return End(vec->items[i]); });
}

int32_t libzovpub_find_from_flat_run_vector(const FLAT_RUN* runs, uint32_t count, uint64_t sector,
                                            int32_t hint) {
    if (!runs)
        return int32_t(count + 10);
    return Find(
        count, sector, hint, [&](uint32_t i) -> uint64_t { return runs[i].start; },
        [&](uint32_t i) { return uint64_t(runs[i].start) + FlatLen(runs[i]); });
}

// Removes from a the sectors covered by b; both must be sorted. With a as [0, 100) and b as [10,
// 20), [50, 60), a becomes [0, 10), [20, 50), [60, 100). The pieces inherit the type and snapshot
// of their run in a, and the types in b play no part.
int libzovpub_minus_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b) {
    if (!a) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (a->count == 0 || Empty(b))
        return 1;
    // The pieces go to a new vector first, so that a failure leaves a as it was.
    IMAGE_RUN_VECTOR* out = libzovpub_create_empty_image_run_vector();
    if (!out)
        return 0;
    if (!Reserve(out, a->count)) {
        libzovpub_release_image_run_vector(out);
        return 0;
    }
    Cursor cb(b);
    for (uint32_t i = 0; i < a->count; ++i) {
        // The pieces keep a's run boundaries: they never merge with a neighbour.
        const IMAGE_RUN* r = a->items[i];
        uint64_t pos = r->start, end = End(r);
        cb.Settle(pos);
        // Walks with its own index and leaves the cursor alone, because a run of b that reaches
        // past this run of a must be seen again by the next one.
        for (uint32_t k = cb.i; k < b->count && b->items[k]->start < end && pos < end; ++k) {
            const IMAGE_RUN* m = b->items[k];
            if (m->start > pos && !PushPiece(out, pos, m->start, r))
                goto fail;
            if (End(m) > pos)
                pos = End(m);
        }
        if (pos < end && !PushPiece(out, pos, end, r))
            goto fail;
    }
    {
        // Swap the new pieces in; the old runs go back to the pool.
        IMAGE_RUN** oldItems = a->items;
        uint32_t oldCount = a->count;
        a->items = out->items;
        a->count = out->count;
        a->capacity = out->capacity;
        // The old array and its count are what the release needs to return a's former runs to the
        // pool.
        out->items = oldItems;
        out->count = oldCount;
        libzovpub_release_image_run_vector(out);
    }
    return 1;
fail:
    libzovpub_release_image_run_vector(out);
    return 0;
}

// Compares two sorted vectors: sectors only in a become MINUS, only in b SECOND, in both COMMON,
// each with snapshot 0. For a [0, 10) and b [5, 15) the result is MINUS [0, 5), COMMON [5, 10),
// SECOND [10, 15). The types already in a and b are ignored.
IMAGE_RUN_VECTOR* libzovpub_diff_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b) {
    IMAGE_RUN_VECTOR* out = libzovpub_create_empty_image_run_vector();
    if (!out)
        return nullptr;
    Cursor ca(a), cb(b);
    uint64_t pos = 0;
    for (;;) {
        // Each pass handles the stretch up to the next boundary in either vector, and pos then
        // moves there, so the runs are cut wherever a or b begins or ends.
        bool ha = ca.Settle(pos), hb = cb.Settle(pos);
        if (!ha && !hb)
            break;
        uint64_t as = ha ? ca.Start(pos) : 0, bs = hb ? cb.Start(pos) : 0;
        uint64_t ae = ha ? End(ca.Run()) : 0, be = hb ? End(cb.Run()) : 0;
        uint64_t s, e;
        int32_t type;
        if (ha && (!hb || as < bs)) {
            // Ends at the start of b's next run if that comes first, since the shared part has to
            // be classified separately.
            s = as, e = hb && bs < ae ? bs : ae, type = IMAGE_RUN_MINUS;
        } else if (hb && (!ha || bs < as)) {
            s = bs, e = ha && as < be ? as : be, type = IMAGE_RUN_SECOND;
        } else {
            s = as, e = ae < be ? ae : be, type = IMAGE_RUN_COMMON;
        }
        if (!AppendPiece(out, s, e, type, 0)) {
            libzovpub_release_image_run_vector(out);
            return nullptr;
        }
        pos = e;
    }
    return out;
}

// Lays b over a, both sorted: plain runs of b replace what a has there, minus runs cut sectors
// out, and the rest of a shows through. With a [0, 100) of snapshot 1 and b [20, 30) of snapshot 2
// plus a minus run [50, 60), the result is [0, 20), [30, 50) and [60, 100) of snapshot 1 and [20,
// 30) of snapshot 2.
IMAGE_RUN_VECTOR* libzovpub_overlap_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b) {
    // b's minus runs must lie inside a's runs.
    if (!Empty(b)) {
        Cursor ca(a);
        for (uint32_t k = 0; k < b->count; ++k) {
            const IMAGE_RUN* m = b->items[k];
            if (m->type != IMAGE_RUN_MINUS || m->length == 0)
                continue;
            uint64_t pos = m->start, end = End(m);
            // A minus run may span several runs of a as long as they leave no gap, so the position
            // advances run by run and fails at the first uncovered sector.
            while (pos < end) {
                if (!ca.Settle(pos) || ca.Run()->start > pos) {
                    Fail(ERROR_INVALID_DATA);
                    return nullptr;
                }
                pos = End(ca.Run());
            }
        }
    }
    IMAGE_RUN_VECTOR* out = libzovpub_create_empty_image_run_vector();
    if (!out)
        return nullptr;
    Cursor ca(a), cb(b);
    uint64_t pos = 0;
    for (;;) {
        bool ha = ca.Settle(pos), hb = cb.Settle(pos);
        if (!ha && !hb)
            break;
        uint64_t as = ha ? ca.Start(pos) : 0, bs = hb ? cb.Start(pos) : 0;
        uint64_t ae = ha ? End(ca.Run()) : 0, be = hb ? End(cb.Run()) : 0;
        bool ok = true;
        if (ha && !hb) {
            // b is used up: the rest of a keeps its own type.
            ok = AppendPiece(out, as, ae, ca.Run()->type, ca.Run()->snapshot);
            pos = ae;
        } else if (ha && as < bs) {
            uint64_t e = bs < ae ? bs : ae;
            // Pieces made while b still has runs get type 0, so a's own type is kept only in the
            // stretch after b has ended.
            ok = AppendPiece(out, as, e, 0, ca.Run()->snapshot);
            pos = e;
        } else {
            uint64_t e = be;  // b wins wherever it reaches
            if (cb.Run()->type != IMAGE_RUN_MINUS)
                ok = AppendPiece(out, bs, e, 0, cb.Run()->snapshot);
            // Moving on without having appended anything is what removes the sectors of a minus
            // run.
            pos = e;
        }
        if (!ok) {
            libzovpub_release_image_run_vector(out);
            return nullptr;
        }
    }
    return out;
}

void libzovpub_print_image_run_vector(const IMAGE_RUN_VECTOR*) {}
void libzovpub_print_flat_run_vector(const FLAT_RUN_VECTOR*) {}

}  // extern "C"
