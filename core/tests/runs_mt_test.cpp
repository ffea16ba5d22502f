/*
 * Uses the run vectors and the checksum from eight threads at once, to show that the state they
 * share in the process stays correct. A thread works on its own vectors and writes its own result
 * slot, so the results need no lock, and the main thread reads them after joining.
 */
#include "zovpub/crc32.h"
#include "zovpub/runs.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

// Several jobs doing run work at once share the process's pool.
TEST(RunsMtTest, ThreadsShareThePool) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937 rng(t);
            for (int round = 0; round < 200; ++round) {
                IMAGE_RUN_VECTOR* a = libzovpub_create_empty_image_run_vector();
                IMAGE_RUN_VECTOR* b = libzovpub_create_empty_image_run_vector();
                uint64_t sa = 0;
                for (uint32_t i = 0; i < 300; ++i) {
                    // Lengths run from 1 to 8, so a's run cannot reach b's sector: for i = 3 it
                    // covers at most 30 to 37, while b holds 39. The difference must then count
                    // b's 300 sectors, and subtracting b must leave a's total at sa.
                    IMAGE_RUN r{i * 10, 1 + uint32_t(rng() % 8), 0, t, nullptr, nullptr};
                    sa += r.length;
                    if (!libzovpub_append_image_run(a, &r))
                        ++failures[t];
                    IMAGE_RUN s{i * 10 + 9, 1, 0, t, nullptr, nullptr};
                    if (!libzovpub_append_image_run(b, &s))
                        ++failures[t];
                }
                // Disjoint: a comes out as minus runs (not counted), b as type 3.
                IMAGE_RUN_VECTOR* d = libzovpub_diff_vector(a, b);
                if (!d || libzovpub_image_runs_total_sectors(d) != 300)
                    ++failures[t];
                if (!libzovpub_minus_vector(a, b) || libzovpub_image_runs_total_sectors(a) != sa)
                    ++failures[t];
                libzovpub_release_image_run_vector(d);
                libzovpub_release_image_run_vector(a);
                libzovpub_release_image_run_vector(b);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// The first use of the checksum may come from several threads at once.
TEST(RunsMtTest, ChecksumTableBuiltOnceOnFirstUse) {
    std::vector<std::thread> threads;
    std::vector<uint32_t> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &results] { results[t] = libzovpub_crc32_calc("123456789", 9); });
    for (auto& th : threads) th.join();
    // This is the published CRC-32 check value for the digits 1 to 9.
    for (uint32_t r : results) EXPECT_EQ(r, 0xCBF43926u);
}

}  // namespace
