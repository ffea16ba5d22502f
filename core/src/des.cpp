// DES rounds with the S-boxes and P folded into one table of 8 x 64 words.
#include "zovpub/des.h"

#include <array>

namespace zovpub {
namespace {

// Key bit positions, counted from 1 at the top. The first 28 fill C, the rest D. Positions 8, 16
// and so on to 64 are absent, so the lowest bit of each key byte has no effect.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Positions in the 56 bits of C followed by D; each run of six makes the key group for one S-box.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotations of C and D for rounds 1 to 16.
constexpr uint8_t kRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Entry i names the input bit that becomes output bit i + 1: output bit 1 comes from input bit 16.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

// Word [s][x]: S(s+1) of the 6-bit input x in bit positions 4s+1..4s+4, then through P.
constexpr SpTable MakeSp() {
    // For s = 0 and x = 0 the S-box gives 14, placed as 0xE0000000, which is bits 1, 2 and 3. P
    // moves them to bits 9, 17 and 23, so the entry is 0x00808200.
    SpTable t{};
    for (int s = 0; s < 8; ++s) {
        for (int x = 0; x < 64; ++x) {
            // The outer two bits of x choose the row and the middle four the column: x = 33
            // (100001) gives row 3, column 0.
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            uint32_t in = uint32_t(kS[s][row][col]) << (28 - 4 * s);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                if (in & (0x80000000u >> (kP[i] - 1)))
                    out |= 0x80000000u >> i;
            t[s][x] = out;
        }
    }
    return t;
}

constexpr SpTable kSp = MakeSp();

// One schedule per thread: setkey must run on the same thread as the endes and dedes calls that
// rely on it.
thread_local DesKeySchedule t_schedule;

// n must be 1 to 31, as a shift by 32 is undefined.
uint32_t Ror(uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}
uint32_t Rol(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Each S-box takes six bits of r that overlap its neighbours by two. After the rotation, group 0
// is bits 32, 1, 2, 3, 4, 5. The boxes fill separate output bits, so OR joins them.
uint32_t F(uint32_t r, const uint8_t* k) {
    uint32_t t = Ror(r, 1);
    uint32_t f = 0;
    for (int g = 0; g < 7; ++g) f |= kSp[g][((t >> (26 - 4 * g)) ^ k[g]) & 63];
    // The last group wraps round to bit 1 and would need a shift of -2 in the loop, so it is taken
    // from r rotated the other way.
    f |= kSp[7][(Rol(r, 1) ^ k[7]) & 63];
    return f;
}

uint32_t LoadBe(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void StoreBe(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Works in place on 8 bytes. Decryption is the same walk with the round keys in reverse. Only the
// sixteen rounds are done here, without the initial and final permutations of DES.
void Rounds(const DesKeySchedule& ks, uint8_t* block, bool decrypt) {
    uint32_t l = LoadBe(block), r = LoadBe(block + 4);
    for (int i = 0; i < 16; ++i) {
        const uint8_t* k = ks.k[decrypt ? 15 - i : i];
        // The standard's swap of the halves is left out: odd rounds change L, even rounds R.
        if (i % 2 == 0)
            l ^= F(r, k);
        else
            r ^= F(l, k);
    }
    // The last round changed r, so r holds the newest half and is stored first, as the standard's
    // final exchange asks.
    StoreBe(block, r);
    StoreBe(block + 4, l);
}

}  // namespace

void DesSetKey(DesKeySchedule& ks, const uint8_t* key) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = k << 8 | key[i];
    auto bit = [](uint64_t v, int width, int pos) { return (v >> (width - pos)) & 1; };  // pos 1 = top bit
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) c = c << 1 | uint32_t(bit(k, 64, kPc1[i]));
    for (int i = 28; i < 56; ++i) d = d << 1 | uint32_t(bit(k, 64, kPc1[i]));
    for (int round = 0; round < 16; ++round) {
        // The last round's 28 is a full turn and becomes 0; c >> 28 is then 0 as well, because c
        // has only 28 bits.
        int n = kRotations[round] % 28;
        uint32_t cr = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        uint32_t dr = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        uint64_t cd = uint64_t(cr) << 28 | dr;
        for (int g = 0; g < 8; ++g) {
            uint8_t group = 0;
            for (int j = 0; j < 6; ++j) group = uint8_t(group << 1 | bit(cd, 56, kPc2[6 * g + j]));
            ks.k[round][g] = group;
        }
    }
}

void DesEncrypt(const DesKeySchedule& ks, uint8_t* block) {
    Rounds(ks, block, false);
}
void DesDecrypt(const DesKeySchedule& ks, uint8_t* block) {
    Rounds(ks, block, true);
}

void setkey(const uint8_t* key) {
    DesSetKey(t_schedule, key);
}
void endes(uint8_t* block) {
    DesEncrypt(t_schedule, block);
}
void dedes(uint8_t* block) {
    DesDecrypt(t_schedule, block);
}

// Nothing to build: kSp is computed at compile time.
int des_tables_create() {
    return 0;
}
void des_tables_release() {}

}  // namespace zovpub
