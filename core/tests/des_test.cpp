/*
 * These tests pin down a DES variant that leaves out the standard's initial and final
 * permutations. Endes and Dedes set the calling thread's key and run one block, while Ip and
 * IpInverse convert between this form and standard DES. StandardDes supplies the reference results
 * from libcrypto. Other tests build key schedules directly, to compare them or to check the
 * thread's key against them.
 */
#include "zovpub/des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <random>
#include <thread>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;

// The standard's initial permutation; IP^-1 is its inverse.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Positions count from 1 at the top bit of the first byte. Position 10 is in b[1], since 9 / 8 is
// 1, at shift 7 - 1 = 6.
int Bit(const Block& b, int pos) {
    return (b[(pos - 1) / 8] >> (7 - (pos - 1) % 8)) & 1;
}
// A zero is not written, so the block must start out all zero, as it does in both callers.
void SetBit(Block& b, int pos, int v) {
    if (v)
        b[(pos - 1) / 8] |= uint8_t(0x80 >> ((pos - 1) % 8));
}

// The table names the source of each output bit: output position 1 takes input bit 58.
Block Ip(const Block& in) {
    Block out{};
    for (int i = 0; i < 64; ++i) SetBit(out, i + 1, Bit(in, kIp[i]));
    return out;
}

// Reads the same table the other way round: input bit 1 goes to position 58, which undoes Ip.
Block IpInverse(const Block& in) {
    Block out{};
    for (int i = 0; i < 64; ++i) SetBit(out, kIp[i], Bit(in, i + 1));
    return out;
}

// The string must hold 16 hex digits, two for each byte.
Block Hex(const char* s) {
    Block b{};
    for (int i = 0; i < 8; ++i) sscanf(s + 2 * i, "%2hhx", &b[i]);
    return b;
}

// The standard DES of the system's libcrypto, reached at run time (a reference for tests only).
class StandardDes {
public:
    // If the library or a symbol is missing, a pointer stays null, so Ok() must be checked before
    // Run().
    StandardDes() {
        lib_ = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib_)
            return;
        // The unchecked form accepts keys with wrong parity, which the random keys below mostly
        // have.
        setKey_ = reinterpret_cast<SetKeyFn>(dlsym(lib_, "DES_set_key_unchecked"));
        ecb_ = reinterpret_cast<EcbFn>(dlsym(lib_, "DES_ecb_encrypt"));
    }
    ~StandardDes() {
        if (lib_)
            dlclose(lib_);
    }
    bool Ok() const { return setKey_ && ecb_; }
    Block Run(const Block& key, const Block& in, bool encrypt) {
        DES_key_schedule ks;
        DES_cblock k;
        memcpy(k, key.data(), 8);
        setKey_(&k, &ks);
        DES_cblock i, o;
        memcpy(i, in.data(), 8);
        ecb_(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        Block out;
        memcpy(out.data(), o, 8);
        return out;
    }

private:
    using SetKeyFn = void (*)(const_DES_cblock*, DES_key_schedule*);
    using EcbFn = void (*)(const_DES_cblock*, DES_cblock*, DES_key_schedule*, int);
    void* lib_ = nullptr;
    SetKeyFn setKey_ = nullptr;
    EcbFn ecb_ = nullptr;
};

// The block is passed by value, so the caller keeps its input for comparison.
Block Endes(const Block& key, Block b) {
    zovpub::setkey(key.data());
    zovpub::endes(b.data());
    return b;
}

Block Dedes(const Block& key, Block b) {
    zovpub::setkey(key.data());
    zovpub::dedes(b.data());
    return b;
}

TEST(DesTest, WorkedExample) {
    const Block key = Hex("133457799BBCDFF1"), plain = Hex("0123456789ABCDEF"),
                cipher = Hex("85E813540F0AB405");
    EXPECT_EQ(Endes(key, Ip(plain)), Ip(cipher));
    EXPECT_EQ(Dedes(key, Ip(cipher)), Ip(plain));
    // The stored form of existing files: this exact output must never change.
    EXPECT_EQ(Endes(key, plain), Hex("0C465F038E5907DC")) << "golden value";
    // Without the permutations around it, the output differs from the standard cipher text.
    EXPECT_NE(Endes(key, plain), cipher);
}

TEST(DesTest, AgreesWithStandardDesWrappedInIp) {
    StandardDes des;
    ASSERT_TRUE(des.Ok()) << "libcrypto.so.3 with DES_ecb_encrypt is needed (libssl-dev)";
    // The fixed seed gives the same keys and blocks on each run, so a failing index can be
    // repeated.
    std::mt19937_64 rng(1977);
    for (int i = 0; i < 500; ++i) {
        Block key, x;
        uint64_t a = rng(), b = rng();
        memcpy(key.data(), &a, 8);
        memcpy(x.data(), &b, 8);
        // Standard DES applies IP, the rounds, then IP^-1. Feeding it IpInverse(x) cancels the
        // first step and Ip on its result cancels the last, which leaves the bare rounds.
        ASSERT_EQ(Endes(key, x), Ip(des.Run(key, IpInverse(x), true))) << i;
        ASSERT_EQ(Dedes(key, x), Ip(des.Run(key, IpInverse(x), false))) << i;
        ASSERT_EQ(Dedes(key, Endes(key, x)), x);
    }
}

TEST(DesTest, ParityBitsAndBytesBeyondEightDoNotCount) {
    const uint8_t longKey[] = "secretkeyANDMORE";
    uint8_t parity[8];
    memcpy(parity, longKey, 8);
    // The lowest bit of each key byte is DES parity, so flipping all eight must leave the schedule
    // the same.
    for (auto& b : parity) b ^= 1;
    zovpub::DesKeySchedule a, b, c;
    zovpub::DesSetKey(a, longKey);
    zovpub::DesSetKey(b, parity);
    // Differs from longKey from the tenth character on, and a key ends after eight bytes.
    const uint8_t other[] = "secretkeyXYZ";
    zovpub::DesSetKey(c, other);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    EXPECT_EQ(0, memcmp(&a, &c, sizeof a));
    // A round key is stored as six-bit groups, hence the bound of 64.
    for (const auto& round : a.k)
        for (uint8_t g : round) EXPECT_LT(g, 64);
}

// Each thread's setkey stays its own: interleaved keys never encipher with another thread's key.
TEST(DesTest, ThreadsKeepTheirOwnKeys) {
    std::vector<std::thread> threads;
    // Each thread writes just its own element, so no lock is needed, and the main thread reads
    // them after the joins.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            Block key{};
            // Gives 0x10, 0x20, 0x30 and 0x40, which differ in more than the parity bit and so are
            // four different keys.
            key.fill(uint8_t(0x10 * (t + 1)));
            zovpub::DesKeySchedule own;
            zovpub::DesSetKey(own, key.data());
            for (int i = 0; i < 20000; ++i) {
                Block x{};
                x[0] = uint8_t(i), x[1] = uint8_t(i >> 8);
                Block want = x;
                zovpub::DesEncrypt(own, want.data());
                zovpub::setkey(key.data());
                // Gives the other threads a chance to call setkey between this thread's setkey and
                // endes. A shared key would then make x differ from the block enciphered with the
                // thread's own schedule.
                std::this_thread::yield();
                zovpub::endes(x.data());
                if (x != want)
                    ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_EQ(zovpub::des_tables_create(), 0);
}

}  // namespace
