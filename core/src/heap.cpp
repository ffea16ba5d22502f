/*
 * Hands out zero-filled memory and string copies, and keeps a leak list of the blocks obtained
 * through the debug calls. The plain allocators do the real work; the debug variants pass their
 * result through Record, which links a record into the list. Both free calls take the record off
 * before they release the block. The list and its mutex are the state that threads share. A report
 * has to be printed before libzovpub_free_tracemem runs, since that empties the list and frees the
 * blocks still on it.
 */
#include "zovpub/heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace {

// One record of the leak list. The list is guarded: the backup pipeline allocates from several
// threads at once.
struct LeakRecord {
    void* block;
    size_t size;
    char* file;
    long line;
    LeakRecord* next;
};

std::mutex g_leakLock;
LeakRecord* g_leaks = nullptr;  // newest first

// Drops every record of block; returns whether there was one.
bool Forget(void* block) {
    bool found = false;
    std::lock_guard lock(g_leakLock);
    for (LeakRecord** p = &g_leaks; *p;) {
        if ((*p)->block == block) {
            LeakRecord* r = *p;
            *p = r->next;
            std::free(r->file);
            std::free(r);
            found = true;
        } else {
            p = &(*p)->next;
        }
    }
    return found;
}

// Takes ownership of block: if the record or the copy of the file name cannot be had, the block is
// freed and the result is null, so no caller holds a block that is missing from the list. A null
// block passes through with the last error that libzovpub_xmalloc set.
void* Record(void* block, size_t size, const char* file, int line) {
    if (!block)
        return nullptr;
    auto* r = static_cast<LeakRecord*>(std::calloc(1, sizeof(LeakRecord)));
    char* name = r ? strdup(file ? file : "") : nullptr;
    if (!r || !name) {
        std::free(r);
        std::free(block);
        platform::win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    r->block = block;
    r->size = size;
    r->file = name;
    r->line = line;
    std::lock_guard lock(g_leakLock);
    r->next = g_leaks;
    g_leaks = r;
    return block;
}

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

void* libzovpub_xmalloc(size_t size) {
    // Asks for one byte when size is 0, since calloc(1, 0) may return null and look like a
    // failure. The zero fill also ends the string copies below, which copy n characters into room
    // for n + 1.
    void* p = std::calloc(1, size ? size : 1);
    if (!p)
        platform::win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

void libzovpub_xfree(void* block) {
    if (!block)
        return;
    // A recorded block freed here must not stay listed, or the clean-up would free it again.
    Forget(block);
    std::free(block);
}

WCHAR* libzovpub_strdup(const WCHAR* text) {
    const size_t n = text ? WideLength(text) : 0;
    auto* copy = static_cast<WCHAR*>(libzovpub_xmalloc((n + 1) * sizeof(WCHAR)));
    if (copy && n)
        std::memcpy(copy, text, n * sizeof(WCHAR));
    return copy;
}

char* libzovpub_strdupA(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    auto* copy = static_cast<char*>(libzovpub_xmalloc(n + 1));
    if (copy && n)
        std::memcpy(copy, text, n);
    return copy;
}

void* libzovpub_debug_xmalloc(size_t size, const char* file, int line) {
    return Record(libzovpub_xmalloc(size), size, file, line);
}

BOOL libzovpub_debug_xfree(void* block) {
    if (!block)
        return FALSE;
    Forget(block);
    std::free(block);
    return TRUE;
}

WCHAR* libzovpub_debug_strdup(const WCHAR* text, const char* file, int line) {
    const size_t n = text ? WideLength(text) : 0;
    return static_cast<WCHAR*>(Record(libzovpub_strdup(text), (n + 1) * sizeof(WCHAR), file, line));
}

char* libzovpub_debug_strdupA(const char* text, const char* file, int line) {
    const size_t n = text ? std::strlen(text) : 0;
    return static_cast<char*>(Record(libzovpub_strdupA(text), n + 1, file, line));
}

WCHAR* libzovpub_print_tracemem() {
    std::lock_guard lock(g_leakLock);
    if (!g_leaks)
        return nullptr;
    // Uses the plain allocator because the lock is held; the debug variant would lock g_leakLock
    // again in Record. The caller owns the text, which is not on the leak list.
    auto* text = static_cast<WCHAR*>(libzovpub_xmalloc(ZOV_TRACEMEM_CHARS * sizeof(WCHAR)));
    if (!text)
        return nullptr;
    size_t used = 0;
    for (LeakRecord* r = g_leaks; r && used <= ZOV_TRACEMEM_LIMIT; r = r->next) {
        char head[96];
        std::snprintf(head, sizeof head, "\nMemory Leakage:  File:");
        char tail[96];
        std::snprintf(tail, sizeof tail, ", Line:%ld, Size:%ld", r->line, static_cast<long>(r->size));
        const std::string line = std::string(head) + r->file + tail;
        const WString wide = platform::win32::FromUtf8(line);
        // Bounded: a long file name is cut rather than run past the block (one NUL stays).
        const size_t room = ZOV_TRACEMEM_CHARS - 1 - used;
        const size_t n = wide.size() < room ? wide.size() : room;
        std::memcpy(text + used, wide.data(), n * sizeof(WCHAR));
        used += n;
    }
    return text;
}

void libzovpub_free_tracemem() {
    LeakRecord* list;
    {
        // Detaches the list in one step, so records added meanwhile start a new list and the frees
        // run without the lock.
        std::lock_guard lock(g_leakLock);
        list = g_leaks;
        g_leaks = nullptr;
    }
    while (list) {
        LeakRecord* next = list->next;
        std::free(list->block);
        std::free(list->file);
        std::free(list);
        list = next;
    }
}
