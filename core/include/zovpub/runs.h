// Sector-run vectors: sorted sets of disk sectors as (start, length) runs.
//
// IMAGE_RUN is the pooled in-memory run with a type and a snapshot; FLAT_RUN is the 8-byte form stored
// in image volumes. Sector numbers are u32 and a run must end at or below 0xFFFFFFFF: anything that
// would not fit (a run, a cluster conversion, a merged length) is refused with
// ERROR_ARITHMETIC_OVERFLOW instead of wrapping. Failures return 0 / null and set the thread's last
// error; a null result is never "no runs". The run pool is process-wide and locked; a vector itself
// belongs to one thread at a time.
//
// Plain functions over libc only, so that the mount driver host can build this source again.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Run types.
constexpr int32_t IMAGE_RUN_NORMAL = 0;
constexpr int32_t IMAGE_RUN_COMMON = 1;  // in both operands of a difference
constexpr int32_t IMAGE_RUN_MINUS = 2;   // only in the first operand: removed, not stored
constexpr int32_t IMAGE_RUN_SECOND = 3;  // only in the second operand

constexpr uint32_t FLAT_RUN_MINUS_BIT = 0x80000000u;
constexpr uint32_t FLAT_RUN_LENGTH_MASK = 0x7FFFFFFFu;
constexpr uint32_t ERROR_ARITHMETIC_OVERFLOW_CODE = 534;  // Windows ERROR_ARITHMETIC_OVERFLOW

struct IMAGE_RUN {
    uint32_t start;
    uint32_t length;
    int32_t type;
    int32_t snapshot;
    // Membership in the pool's used or free list.
    IMAGE_RUN* poolPrev;
    IMAGE_RUN* poolNext;
};

struct IMAGE_RUN_VECTOR {
    IMAGE_RUN** items;
    uint32_t capacity;  // slots
    uint32_t count;
};

// Stored little-endian in image volumes: start, then the length with bit 31 marking a minus run.
#pragma pack(push, 1)
struct FLAT_RUN {
    uint32_t start;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(FLAT_RUN) == 8);
static_assert(std::endian::native == std::endian::little, "FLAT_RUN is used in place as its stored form");

struct FLAT_RUN_VECTOR {
    FLAT_RUN* items;
    uint32_t capacity;  // entries
    uint32_t count;
};

extern "C" {

// Pool.
int libzovpub_run_init(void);
int libzovpub_run_uninit(void);
void libzovpub_free_mem(void);
// Frees the runs of every live vector of the process: only for when no other vector lives.
void libzovpub_release_all_image_runs(void);
int libzovpub_alloc_some_new_runs(void);
IMAGE_RUN* libzovpub_get_image_run(void);
void libzovpub_release_image_run(IMAGE_RUN* run);

// Vectors.
IMAGE_RUN_VECTOR* libzovpub_create_empty_image_run_vector(void);
FLAT_RUN_VECTOR* libzovpub_create_empty_flat_run_vector(void);
int libzovpub_expand_image_run_vector(IMAGE_RUN_VECTOR* vec);
int libzovpub_expand_fat_run_vector(FLAT_RUN_VECTOR* vec);
void libzovpub_release_image_run_vector(IMAGE_RUN_VECTOR* vec);
void libzovpub_release_flat_run_vector(FLAT_RUN_VECTOR* vec);

// An absent or empty input gives an empty vector; null means failure (last error set).
IMAGE_RUN_VECTOR* libzovpub_run_flat_to_image(const FLAT_RUN_VECTOR* flat, int32_t snapshot);
// Null also when a run is longer than a flat length can hold (31 bits).
FLAT_RUN_VECTOR* libzovpub_run_image_to_flat(const IMAGE_RUN_VECTOR* vec);
IMAGE_RUN_VECTOR* libzovpub_copy_image_run_vector(const IMAGE_RUN_VECTOR* vec);

// Lengthens the last run when it has the same type and snapshot and ends where run starts.
int libzovpub_append_image_run(IMAGE_RUN_VECTOR* vec, const IMAGE_RUN* run);
int libzovpub_append_multi_image_run(IMAGE_RUN_VECTOR* vec, IMAGE_RUN* const* runs, uint32_t count);
int libzovpub_insert_before_image_run(IMAGE_RUN_VECTOR* vec, uint32_t index, const IMAGE_RUN* run);
int libzovpub_adjust_image_vector(IMAGE_RUN_VECTOR* vec, uint32_t index);
// Inserts keeping the order, merging overlapping and touching runs whatever their type.
int libzovpub_addrun_to_vector(IMAGE_RUN_VECTOR* vec, const IMAGE_RUN* run, int32_t* hint);
int libzovpub_append_flat_run(FLAT_RUN_VECTOR* vec, const FLAT_RUN* run);

IMAGE_RUN_VECTOR* libzovpub_extract_run_vec_with_type(const IMAGE_RUN_VECTOR* vec, int32_t type);
IMAGE_RUN_VECTOR* libzovpub_extract_run_vec_with_snapshot(const IMAGE_RUN_VECTOR* vec, int32_t snapshot);
int libzovpub_set_multi_image_run_type(IMAGE_RUN* const* runs, uint32_t count, int32_t type);
int libzovpub_set_multi_image_run_snapshot(IMAGE_RUN* const* runs, uint32_t count, int32_t snapshot);
int libzovpub_include_minus_image_run(IMAGE_RUN* const* runs, uint32_t count);
// Sectors of the runs that are not minus runs.
uint64_t libzovpub_image_runs_total_sectors(const IMAGE_RUN_VECTOR* vec);
// The same over flat runs: the minus bit is a mark, never part of a length, so minus entries count as
// they do in the image form (not at all).
uint64_t libzovpub_flat_runs_total_sectors(const FLAT_RUN_VECTOR* vec);

// Cluster runs to sector runs in place: with fat the start first loses 2; start = first + spc * start,
// length *= spc. 0, or -1 (nothing changed) for null or a result that does not fit.
int libzovpub_image_runs_clr_to_sec(IMAGE_RUN_VECTOR* vec, uint64_t firstSector, uint32_t sectorsPerCluster,
                                    int fat);
int libzovpub_flat_runs_clr_to_sec(FLAT_RUN_VECTOR* vec, uint64_t firstSector, uint32_t sectorsPerCluster,
                                   int fat);

int libzovpub_equal_image_run_vector(const IMAGE_RUN_VECTOR* a, const IMAGE_RUN_VECTOR* b);
int libzovpub_equal_flat_run_vector(const FLAT_RUN_VECTOR* a, const FLAT_RUN_VECTOR* b);

// Index of the last run starting at or before sector (it may lie in the gap after that run, except for
// the last run); -1 before the first run; count + 10 for an empty vector or a sector at or past the
// end; count + 9 when the vector is found out of order. hint, when right, saves the search.
int32_t libzovpub_find_from_image_run_vector(const IMAGE_RUN_VECTOR* vec, uint64_t sector, int32_t hint);
int32_t libzovpub_find_from_flat_run_vector(const FLAT_RUN* runs, uint32_t count, uint64_t sector,
                                            int32_t hint);

// Removes from a every sector that b covers (runs shortened, split or removed); b is left as it was.
// 1, or 0 with a unchanged.
int libzovpub_minus_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b);
// New vector of snapshot 0: type 1 in both, 2 only in a, 3 only in b. Inputs are not changed.
IMAGE_RUN_VECTOR* libzovpub_diff_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b);
// Union where b wins; b's minus runs remove sectors of a and must lie inside a's runs (else null).
IMAGE_RUN_VECTOR* libzovpub_overlap_vector(IMAGE_RUN_VECTOR* a, IMAGE_RUN_VECTOR* b);

void libzovpub_print_image_run_vector(const IMAGE_RUN_VECTOR* vec);
void libzovpub_print_flat_run_vector(const FLAT_RUN_VECTOR* vec);

}  // extern "C"
