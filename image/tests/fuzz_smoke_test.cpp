// Runs the fuzz target's entry over a fixed set of generated inputs, so the parsers' hardening is
// exercised in every build (the fuzz build explores further, for a bounded time).
#include "../fuzz/fuzz_image.cpp"

#include "test_util.h"

#include <gtest/gtest.h>

#include <random>

TEST(FuzzSmoke, PatchedVolumesNeverCrash) {
    zovtest::Reports::Install();
    std::mt19937 rng(12345);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> in(1 + 5 * (1 + rng() % 8));
        for (auto& b : in) b = uint8_t(rng());
        EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
    }
    // No patch at all: the seed itself loads and reads.
    uint8_t none = 0;
    LLVMFuzzerTestOneInput(&none, 1);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    EXPECT_EQ(libzovimg_load_image2(s, zovimg::text::FromUtf8(TheSeed().dir + "/").c_str(), u"f", 0), 0);
    libzovimg_unload_image(s);
}
