/*
 * Checks the CRC-32 functions against the standard check value, zlib and a second polynomial. The
 * reset call selects the polynomial for later calculations, so the test that changes it puts
 * 0xEDB88320 back.
 */
#include "zovpub/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Crc32Test, StandardCheckValueWithoutReset) {
    // Used before any reset: the standard table is there by itself.
    EXPECT_EQ(libzovpub_crc32_calc("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(libzovpub_crc32_calc(nullptr, 0), 0u);
}

TEST(Crc32Test, AgreesWithZlib) {
    libzovpub_crc32_reset(0xEDB88320u);
    std::mt19937 rng(42);
    for (size_t size : {0u, 1u, 3u, 512u, 4095u, 65536u, 100003u}) {
        std::vector<uint8_t> buf(size);
        for (auto& b : buf) b = uint8_t(rng());
        // For size 0 buf.data() may be null; zlib then returns its start value 0, and the library
        // must agree.
        EXPECT_EQ(libzovpub_crc32_calc(buf.data(), size), uint32_t(crc32(0, buf.data(), uInt(size)))) << size;
    }
}

TEST(Crc32Test, OtherPolynomialAndBack) {
    libzovpub_crc32_reset(0x82F63B78u);  // the Castagnoli polynomial
    EXPECT_EQ(libzovpub_crc32_calc("123456789", 9), 0xE3069283u);
    libzovpub_crc32_reset(0xEDB88320u);
    EXPECT_EQ(libzovpub_crc32_calc("123456789", 9), 0xCBF43926u);
}

}  // namespace
