// Whole-buffer zlib streams of one unit through libdeflate: the compressor and decompressor states
// that a thread keeps for its job, and the one-call forms the writer and the readers use. The
// streams are plain zlib streams that any inflater reads.
#pragma once

#include "zir_format.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <memory>

namespace zir {

struct DeflateStateFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using UnitCompressor = std::unique_ptr<libdeflate_compressor, DeflateStateFree>;
using UnitDecompressor = std::unique_ptr<libdeflate_decompressor, DeflateStateFree>;

// Null when memory is short.
inline UnitCompressor NewUnitCompressor(int level) {
    return UnitCompressor(libdeflate_alloc_compressor(level));
}
inline UnitDecompressor NewUnitDecompressor() {
    return UnitDecompressor(libdeflate_alloc_decompressor());
}

// Compresses `n` bytes into at most `cap` bytes; the stream's length, or 0 when it does not fit.
inline size_t DeflateBuffer(libdeflate_compressor* c, const void* in, size_t n, void* out, size_t cap) {
    return libdeflate_zlib_compress(c, in, n, out, cap);
}

// Inflates one zlib stream into at most `cap` bytes and answers as zlib's uncompress does: Z_OK with
// the length in `got` (possibly short), Z_BUF_ERROR when the output does not fit, Z_DATA_ERROR for a
// damaged stream, Z_MEM_ERROR without a decompressor.
inline int InflateBuffer(libdeflate_decompressor* d, const void* in, size_t in_len, void* out, size_t cap,
                         size_t* got) {
    *got = 0;
    if (!d)
        return Z_MEM_ERROR;
    switch (libdeflate_zlib_decompress(d, in, in_len, out, cap, got)) {
        case LIBDEFLATE_SUCCESS:
            return Z_OK;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return Z_BUF_ERROR;
        default:
            return Z_DATA_ERROR;
    }
}

// Inflates one unit's stream; anything but exactly one whole unit is a data error.
inline int InflateUnit(libdeflate_decompressor* d, const void* in, size_t in_len, void* out) {
    size_t got = 0;
    int rc = InflateBuffer(d, in, in_len, out, kUnitSize, &got);
    if (rc == Z_MEM_ERROR)
        return rc;
    return rc == Z_OK && got == kUnitSize ? Z_OK : Z_DATA_ERROR;
}

// The calling thread's own decompressor, made on first use and kept for the thread's life; null when
// memory is short.
inline libdeflate_decompressor* ThreadDecompressor() {
    thread_local UnitDecompressor d = NewUnitDecompressor();
    return d.get();
}

}  // namespace zir
