// The sixteen DES rounds (FIPS PUB 46-3) without the initial and final permutations, over 8-byte
// blocks with a 56-bit key. Stored task credentials depend on this exact transform: it is not the
// standard DES, whose output differs for the same key and block.
//
// Every name lives in namespace zovpub, clear of the C library's setkey. The key schedule of the
// setkey/endes/dedes calls belongs to the calling thread, so threads never see each other's keys;
// DesKeySchedule carries one explicitly.
#pragma once

#include <cstdint>

namespace zovpub {

// K1..K16, each as eight 6-bit groups in the low bits of a byte (the group's first bit in bit 5).
struct DesKeySchedule {
    uint8_t k[16][8];
};

// Reads the 8 bytes at key (the parity bits 8, 16, ..., 64 are ignored).
void DesSetKey(DesKeySchedule& schedule, const uint8_t* key);
// In place on the 8 bytes at block.
void DesEncrypt(const DesKeySchedule& schedule, uint8_t* block);
void DesDecrypt(const DesKeySchedule& schedule, uint8_t* block);

// The same over the calling thread's schedule. setkey before the first endes or dedes.
void setkey(const uint8_t* key);
void endes(uint8_t* block);
void dedes(uint8_t* block);

// The combined S-and-P table is built at compile time, so these cannot fail: 0, and nothing to free.
int des_tables_create();
void des_tables_release();

}  // namespace zovpub
