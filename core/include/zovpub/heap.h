// Heap blocks that one module allocates and another frees, all from the one process heap.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

// A zero-filled block of size bytes (a size of 0 gives a distinct minimal block); null when the heap
// cannot give it.
void* libzovpub_xmalloc(size_t size);
// Frees a block from any function here (recorded ones are dropped from the leak list); null is allowed.
void libzovpub_xfree(void* block);
// Copies with the terminating NUL; a null text gives an empty string. Null when out of memory.
WCHAR* libzovpub_strdup(const WCHAR* text);
char* libzovpub_strdupA(const char* text);

// Recorded variants: each block is listed with its source position until it is freed.
void* libzovpub_debug_xmalloc(size_t size, const char* file, int line);
BOOL libzovpub_debug_xfree(void* block);
WCHAR* libzovpub_debug_strdup(const WCHAR* text, const char* file, int line);
char* libzovpub_debug_strdupA(const char* text, const char* file, int line);

// Report of the blocks still listed, newest first, in a new block of 20480 wide characters; null
// when nothing is listed or out of memory. Free it with libzovpub_xfree.
WCHAR* libzovpub_print_tracemem();
// Frees every listed block and empties the list.
void libzovpub_free_tracemem();

// Size of the report block, in characters, and the fill level after which no record is added.
constexpr size_t ZOV_TRACEMEM_CHARS = 20480;
constexpr size_t ZOV_TRACEMEM_LIMIT = 19455;
