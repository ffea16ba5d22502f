// CRC-32 with a table built once per polynomial.
#include "zovpub/crc32.h"

#include <new>
#include <pthread.h>

namespace {

constexpr uint32_t kStandardPolynomial = 0xEDB88320u;

struct Table {
    uint32_t polynomial;
    uint32_t entries[256];
};

// Entry n is n after eight single-bit steps. For n = 128, seven shifts bring it to 1 and the
// eighth gives the polynomial itself.
void Build(Table& t, uint32_t polynomial) {
    t.polynomial = polynomial;
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? polynomial ^ (c >> 1) : c >> 1;
        t.entries[n] = c;
    }
}

Table g_standard;
pthread_once_t g_standardOnce = PTHREAD_ONCE_INIT;
void BuildStandard() {
    Build(g_standard, kStandardPolynomial);
}

// Tables for other polynomials are made once each and never freed, so a reader never sees one change
// under it.
struct Custom {
    Table table;
    Custom* next;
};
pthread_mutex_t g_customLock = PTHREAD_MUTEX_INITIALIZER;
Custom* g_custom = nullptr;

// Null until the first reset, which makes Current fall back to the standard table. The choice is
// shared by all threads.
const Table* g_current = nullptr;  // accessed atomically

const Table* Current() {
    const Table* t = __atomic_load_n(&g_current, __ATOMIC_ACQUIRE);
    if (t)
        return t;
    pthread_once(&g_standardOnce, BuildStandard);
    return &g_standard;
}

}  // namespace

extern "C" {

void libzovpub_crc32_reset(uint32_t polynomial) {
    if (polynomial == kStandardPolynomial) {
        pthread_once(&g_standardOnce, BuildStandard);
        __atomic_store_n(&g_current, &g_standard, __ATOMIC_RELEASE);
        return;
    }
    pthread_mutex_lock(&g_customLock);
    Custom* c = g_custom;
    while (c && c->table.polynomial != polynomial) c = c->next;
    if (!c) {
        // If memory runs out, the table in use before stays current.
        c = new (std::nothrow) Custom;
        if (c) {
            // The table is filled before the release store below publishes it, so a reader that
            // loads the pointer sees finished entries.
            Build(c->table, polynomial);
            c->next = g_custom;
            g_custom = c;
        }
    }
    if (c)
        __atomic_store_n(&g_current, &c->table, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_customLock);
}

uint32_t libzovpub_crc32_calc(const void* buffer, size_t size) {
    // Loaded once, so a reset during the loop cannot mix two tables in one sum.
    const Table* t = Current();
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // A null buffer counts as empty, and the result is then 0.
    if (!p)
        size = 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = t->entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // extern "C"
