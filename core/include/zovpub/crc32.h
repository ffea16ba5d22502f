// CRC-32 of buffers: the reflected CRC with the polynomial given to libzovpub_crc32_reset
// (0xEDB88320 gives the standard ISO 3309 / IEEE 802.3 checksum, zlib's crc32).
//
// Plain functions over libc only, so that the mount driver host can build this source again.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Builds the process-wide table for polynomial (reflected form). Safe to call from any thread, any
// number of times; the standard table is also built by itself on first use.
void libzovpub_crc32_reset(uint32_t polynomial);
// Start value 0xFFFFFFFF, one table step per byte, result inverted.
uint32_t libzovpub_crc32_calc(const void* buffer, size_t size);

}  // extern "C"
