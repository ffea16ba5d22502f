/*
 * Tests the run functions in two ways: small examples with written-out results, and random run
 * sets compared with an array of 256 sector labels on which the same operation is done sector by
 * sector. Make turns plain R values into a library vector and Runs reads one back, so results
 * compare as ordinary lists. ToMap and FromMap lead from such lists to the array and back. Image
 * vectors are held in Vec, which releases them, while flat vectors obtained from the library are
 * released by hand.
 */
#include "zovpub/runs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// A run as a plain value, without the pool links, so that lists of them can be compared and
// printed. It covers start up to, but not including, start + length.
struct R {
    uint32_t start, length;
    int32_t type = 0, snapshot = 0;
    bool operator==(const R&) const = default;
};

std::ostream& operator<<(std::ostream& os, const R& r) {
    return os << "{" << r.start << "," << r.length << " t" << r.type << " s" << r.snapshot << "}";
}

// The links stay null because such a run lives on the caller's stack and does not belong to the
// pool.
IMAGE_RUN ToRun(const R& r) {
    return IMAGE_RUN{r.start, r.length, r.type, r.snapshot, nullptr, nullptr};
}

// A vector holding exactly these runs (no merging).
IMAGE_RUN_VECTOR* Make(const std::vector<R>& runs) {
    IMAGE_RUN_VECTOR* v = libzovpub_create_empty_image_run_vector();
    for (const auto& r : runs) {
        // Room is made first, since the slot at count is written directly below. Filling by hand
        // also lets a test build unsorted vectors.
        EXPECT_TRUE(libzovpub_expand_image_run_vector(v));
        // A pool run arrives with its links set. The assignment overwrites the whole struct, so
        // the two links are carried over; nulls there would cut the run off from its pool
        // neighbours.
        IMAGE_RUN* p = libzovpub_get_image_run();
        *p = IMAGE_RUN{r.start, r.length, r.type, r.snapshot, p->poolPrev, p->poolNext};
        v->items[v->count++] = p;
    }
    return v;
}

// A null vector reads as an empty list. Where the difference matters, the test has to check for
// null first.
std::vector<R> Runs(const IMAGE_RUN_VECTOR* v) {
    std::vector<R> out;
    for (uint32_t i = 0; v && i < v->count; ++i)
        out.push_back({v->items[i]->start, v->items[i]->length, v->items[i]->type, v->items[i]->snapshot});
    return out;
}

// unique_ptr does not call this for null, so a failed operation can be stored in a Vec as well.
struct VecDeleter {
    void operator()(IMAGE_RUN_VECTOR* v) const { libzovpub_release_image_run_vector(v); }
};
using Vec = std::unique_ptr<IMAGE_RUN_VECTOR, VecDeleter>;

// ---- Bitmap oracle over sectors 0..255 ----

constexpr uint32_t kSpace = 256;
using Label = std::optional<std::pair<int32_t, int32_t>>;  // type, snapshot
using Map = std::array<Label, kSpace>;

// There is no bounds check: a run must end at sector 256 or before. Where runs overlap, the later
// one in the list sets the label.
Map ToMap(const std::vector<R>& runs) {
    Map m;
    for (const auto& r : runs)
        for (uint32_t s = r.start; s < r.start + r.length; ++s) m[s] = std::make_pair(r.type, r.snapshot);
    return m;
}

// The canonical run list of a map: maximal stretches of one label.
std::vector<R> FromMap(const Map& m) {
    std::vector<R> out;
    for (uint32_t s = 0; s < kSpace; ++s) {
        if (!m[s])
            continue;
        // The last run grows only if it ends exactly at s and carries the same label. Sectors 5
        // and 6 with one label and 7 with another give {5,2} and {7,1}.
        if (!out.empty() && out.back().start + out.back().length == s && out.back().type == m[s]->first &&
            out.back().snapshot == m[s]->second)
            ++out.back().length;
        else
            out.push_back({s, 1, m[s]->first, m[s]->second});
    }
    return out;
}

// Sorted, non-overlapping runs with random labels; some touch.
std::vector<R> RandomSet(std::mt19937& rng, int maxType, int maxSnap) {
    std::vector<R> out;
    uint32_t pos = rng() % 16;
    // The count may be 0, so empty sets take part in the random rounds.
    int n = int(rng() % 9);
    for (int i = 0; i < n && pos < kSpace; ++i) {
        uint32_t len = 1 + rng() % 24;
        // Cuts the last run at the end of the space, because ToMap would write past its array
        // otherwise.
        if (pos + len > kSpace)
            len = kSpace - pos;
        // Values in braces are evaluated left to right, so type is drawn before snapshot and a
        // seed gives the same sets with any compiler.
        out.push_back({pos, len, int32_t(rng() % (maxType + 1)), int32_t(rng() % (maxSnap + 1))});
        // At least one time in three the gap is 0, which makes neighbours touch and puts the
        // merging rules to work.
        pos += len + (rng() % 3 == 0 ? 0 : rng() % 20);
    }
    return out;
}

TEST(RunsTest, WorkedExamples) {
    Vec v(libzovpub_create_empty_image_run_vector());
    // a ends at 110, where b starts, and the labels agree, so they join into {100,15}. c touches
    // that run at 115 but has snapshot 1 and stays separate.
    IMAGE_RUN a = ToRun({100, 10}), b = ToRun({110, 5}), c = ToRun({115, 5, 0, 1});
    ASSERT_TRUE(libzovpub_append_image_run(v.get(), &a));
    ASSERT_TRUE(libzovpub_append_image_run(v.get(), &b));
    EXPECT_EQ(Runs(v.get()), (std::vector<R>{{100, 15}}));
    ASSERT_TRUE(libzovpub_append_image_run(v.get(), &c));
    EXPECT_EQ(Runs(v.get()), (std::vector<R>{{100, 15}, {115, 5, 0, 1}}));
    EXPECT_EQ(v->capacity, 1024u);

    // A flat run keeps its minus mark in the top bit of the length; as an image run that becomes
    // type 2 with a plain length of 8. It has no place for a snapshot, so the 4 comes from the
    // argument and is lost on the way back. Minus runs add nothing to the totals.
    FLAT_RUN fr[1] = {{200, 8 | FLAT_RUN_MINUS_BIT}};
    FLAT_RUN_VECTOR fv{fr, 1, 1};
    Vec img(libzovpub_run_flat_to_image(&fv, 4));
    EXPECT_EQ(Runs(img.get()), (std::vector<R>{{200, 8, 2, 4}}));
    FLAT_RUN_VECTOR* back = libzovpub_run_image_to_flat(img.get());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(libzovpub_equal_flat_run_vector(back, &fv));
    EXPECT_EQ(libzovpub_flat_runs_total_sectors(back), 0u);
    EXPECT_EQ(libzovpub_image_runs_total_sectors(img.get()), 0u);
    libzovpub_release_flat_run_vector(back);

    Vec clu(Make({{5, 3}}));
    // The last argument 1 makes cluster 2 the first one: 63 + (5 - 2) * 8 = 87, and 3 clusters of
    // 8 are 24 sectors.
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(clu.get(), 63, 8, 1), 0);
    EXPECT_EQ(Runs(clu.get()), (std::vector<R>{{87, 24}}));

    // The lookup gives the last run starting at or before the sector, so 17, in the gap, still
    // gives 0. Before the first run it gives the -1, and from the end of the last run on the count
    // plus 10, here 12.
    Vec look(Make({{10, 5}, {20, 5}}));
    for (auto [s, want] :
         std::vector<std::pair<uint64_t, int32_t>>{{9, -1}, {12, 0}, {17, 0}, {22, 1}, {25, 12}})
        EXPECT_EQ(libzovpub_find_from_image_run_vector(look.get(), s, -1), want) << s;
    // Cut to 32 bits this sector would be 12 and would be found in run 0. The result 12 is again
    // the count plus 10, meaning past the end.
    EXPECT_EQ(libzovpub_find_from_image_run_vector(look.get(), (1ull << 32) + 12, -1), 12);

    // Types in a difference: 2 for sectors in a alone, 1 for sectors in both, 3 for sectors in b
    // alone.
    Vec da(Make({{0, 10}})), db(Make({{5, 10}}));
    Vec d(libzovpub_diff_vector(da.get(), db.get()));
    EXPECT_EQ(Runs(d.get()), (std::vector<R>{{0, 5, 2}, {5, 5, 1}, {10, 5, 3}}));

    Vec ma(Make({{0, 10}})), mb(Make({{4, 2}}));
    ASSERT_TRUE(libzovpub_minus_vector(ma.get(), mb.get()));
    EXPECT_EQ(Runs(ma.get()), (std::vector<R>{{0, 4}, {6, 4}}));

    Vec oa(Make({{0, 10, 0, 1}})), ob(Make({{5, 10, 0, 2}}));
    Vec o(libzovpub_overlap_vector(oa.get(), ob.get()));
    EXPECT_EQ(Runs(o.get()), (std::vector<R>{{0, 5, 0, 1}, {5, 10, 0, 2}}));
}

TEST(RunsTest, FlatRunIsTheStoredEightBytes) {
    // Both fields are little-endian. The last byte 0x88 is the minus bit 0x80 together with the
    // top byte 0x08 of the length.
    FLAT_RUN f{0x04030201u, 0x88070605u};
    uint8_t bytes[8];
    memcpy(bytes, &f, 8);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 0x88};
    EXPECT_EQ(0, memcmp(bytes, want, 8));
}

TEST(RunsTest, SetOperationsAgreeWithBitmapOracle) {
    // The seed is fixed, so a failing round, named by the trace below, fails again on the next
    // run.
    std::mt19937 rng(0x5EC7);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        std::vector<R> ra = RandomSet(rng, 3, 2), rb = RandomSet(rng, 3, 2);
        Map ma = ToMap(ra), mb = ToMap(rb);

        // Append: same sectors and labels, neighbours with one label merged.
        {
            Vec v(libzovpub_create_empty_image_run_vector());
            for (const auto& r : ra) {
                IMAGE_RUN x = ToRun(r);
                ASSERT_TRUE(libzovpub_append_image_run(v.get(), &x));
            }
            ASSERT_EQ(Runs(v.get()), FromMap(ma));
            Vec copy(libzovpub_copy_image_run_vector(v.get()));
            ASSERT_TRUE(libzovpub_equal_image_run_vector(copy.get(), v.get()));
        }
        // Difference.
        {
            Vec a(Make(ra)), b(Make(rb));
            Vec d(libzovpub_diff_vector(a.get(), b.get()));
            ASSERT_NE(d, nullptr);
            Map want;
            for (uint32_t s = 0; s < kSpace; ++s)
                if (ma[s] || mb[s])
                    want[s] = std::make_pair(ma[s] && mb[s] ? 1 : ma[s] ? 2 : 3, 0);
            ASSERT_EQ(Runs(d.get()), FromMap(want));
            ASSERT_EQ(Runs(a.get()), ra);
            ASSERT_EQ(Runs(b.get()), rb);
        }
        // Subtraction: a keeps its own run boundaries, b is left alone.
        {
            Vec a(Make(ra)), b(Make(rb));
            ASSERT_TRUE(libzovpub_minus_vector(a.get(), b.get()));
            Map want = ma;
            for (uint32_t s = 0; s < kSpace; ++s)
                if (mb[s])
                    want[s].reset();
            std::vector<R> got = Runs(a.get());
            ASSERT_EQ(ToMap(got), want);
            // The map comparison cannot see where runs are split. Hence the check that a result
            // run lies within a single run of a, which fails if two touching runs were joined.
            for (const auto& g : got) {
                ASSERT_GT(g.length, 0u);
                bool inside = false;
                for (const auto& r : ra)
                    inside |= g.start >= r.start && g.start + g.length <= r.start + r.length;
                ASSERT_TRUE(inside) << g;
            }
            ASSERT_EQ(Runs(b.get()), rb);
        }
        // Merge where b wins and b's minus runs remove sectors.
        {
            Vec a(Make(ra)), b(Make(rb));
            Vec o(libzovpub_overlap_vector(a.get(), b.get()));
            bool minusOutside = false;
            // Sectors of a from here on keep their type, and earlier ones become type 0. With b
            // empty this is 0, so the whole of a keeps its types.
            uint32_t lastEndB = rb.empty() ? 0 : rb.back().start + rb.back().length;
            Map want;
            for (uint32_t s = 0; s < kSpace; ++s) {
                if (mb[s] && mb[s]->first == IMAGE_RUN_MINUS) {
                    minusOutside |= !ma[s];
                } else if (mb[s]) {
                    want[s] = std::make_pair(0, mb[s]->second);
                } else if (ma[s]) {
                    want[s] = std::make_pair(s >= lastEndB ? ma[s]->first : 0, ma[s]->second);
                }
            }
            // A single minus sector that a does not have makes the whole merge fail; no partial
            // result comes back.
            if (minusOutside) {
                ASSERT_EQ(o, nullptr);
            } else {
                ASSERT_NE(o, nullptr);
                ASSERT_EQ(Runs(o.get()), FromMap(want));
            }
            ASSERT_EQ(Runs(a.get()), ra);
        }
        // Insertion in any order merges everything that overlaps or touches.
        {
            Vec v(libzovpub_create_empty_image_run_vector());
            std::vector<R> all = ra;
            all.insert(all.end(), rb.begin(), rb.end());
            std::shuffle(all.begin(), all.end(), rng);
            Map cover;
            int32_t hint = -1;
            for (const auto& r : all) {
                IMAGE_RUN x = ToRun(r);
                // About half the time the hint is replaced by a number from -1 to 6, often wrong;
                // otherwise it is the one left by the previous call. A wrong hint must not change
                // the outcome, and afterwards it has to be a valid index.
                if (rng() % 2)
                    hint = int32_t(rng() % 8) - 1;
                ASSERT_TRUE(libzovpub_addrun_to_vector(v.get(), &x, &hint));
                ASSERT_GE(hint, 0);
                ASSERT_LT(uint32_t(hint), v->count);
                for (uint32_t s = r.start; s < r.start + r.length; ++s) cover[s] = std::make_pair(0, 0);
            }
            std::vector<R> got = Runs(v.get());
            // Which label a merged run ends up with is not checked, so labels are zeroed here as
            // they are in cover, and coverage alone is compared.
            for (auto& g : got) g.type = g.snapshot = 0;
            ASSERT_EQ(got, FromMap(cover));
        }
        // Lookup with no, wrong and right hints, against a linear scan.
        if (!ra.empty()) {
            Vec v(Make(ra));
            uint32_t n = uint32_t(ra.size());
            for (int k = 0; k < 20; ++k) {
                // Sectors up to 299 lie beyond the 256 in use, so the past-the-end answer is
                // tested too. The hint below runs from -1 to n, one past the last index.
                uint64_t s = rng() % 300;
                int32_t hint = int32_t(rng() % (n + 2)) - 1;
                int32_t want;
                if (s >= uint64_t(ra.back().start) + ra.back().length)
                    want = int32_t(n + 10);
                else if (s < ra[0].start)
                    want = -1;
                else {
                    want = 0;
                    while (uint32_t(want) + 1 < n && ra[want + 1].start <= s) ++want;
                }
                ASSERT_EQ(libzovpub_find_from_image_run_vector(v.get(), s, hint), want)
                    << s << " hint " << hint;
                // The flat lookup must give the same answers for the same positions.
                std::vector<FLAT_RUN> flat;
                for (const auto& r : ra) flat.push_back({r.start, r.length});
                ASSERT_EQ(libzovpub_find_from_flat_run_vector(flat.data(), n, s, hint), want);
            }
        }
    }
}

TEST(RunsTest, LookupNoticesAnUnsortedVector) {
    Vec v(Make({{10, 5}, {20, 5}, {15, 20}}));
    // The third run starts at 15, before the second one's 20. The count plus 9 reports this and
    // differs from the count plus 10 for a sector past the end.
    EXPECT_EQ(libzovpub_find_from_image_run_vector(v.get(), 22, -1), 3 + 9);
    Vec empty(libzovpub_create_empty_image_run_vector());
    // Nothing precedes the end of an empty vector, so sector 0 already counts as past it: 0 + 10.
    EXPECT_EQ(libzovpub_find_from_image_run_vector(empty.get(), 0, -1), 10);
}

TEST(RunsTest, OverlapRules) {
    // want is not looked at when fails is set.
    struct Case {
        std::vector<R> a, b;
        bool fails;
        std::vector<R> want;
    } cases[] = {
        // b's minus run removes sectors of a.
        {{{0, 10, 0, 0}}, {{2, 3, 2, 1}}, false, {{0, 2, 0, 0}, {5, 5, 0, 0}}},
        // A minus run reaching past a's runs, or before them, fails.
        {{{0, 10}}, {{8, 4, 2, 1}}, true, {}},
        {{{10, 10}}, {{5, 2, 2, 1}}, true, {}},
        // Empty b: a as it is, own types kept.
        {{{0, 4, 3, 1}, {8, 2, 1, 0}}, {}, false, {{0, 4, 3, 1}, {8, 2, 1, 0}}},
        // After b is used up, a keeps its type; before, it becomes 0.
        {{{0, 4, 3, 1}, {20, 4, 3, 1}}, {{10, 2, 1, 2}}, false, {{0, 4, 0, 1}, {10, 2, 0, 2}, {20, 4, 3, 1}}},
    };
    for (const auto& c : cases) {
        Vec a(Make(c.a)), b(Make(c.b));
        Vec o(libzovpub_overlap_vector(a.get(), b.get()));
        if (c.fails) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(Runs(o.get()), c.want);
    }
    // An absent a gives b's runs, unless b removes something.
    Vec b(Make({{4, 4, 0, 3}}));
    Vec o(libzovpub_overlap_vector(nullptr, b.get()));
    EXPECT_EQ(Runs(o.get()), (std::vector<R>{{4, 4, 0, 3}}));
    Vec bm(Make({{4, 4, 2, 3}}));
    EXPECT_EQ(Vec(libzovpub_overlap_vector(nullptr, bm.get())), nullptr);
    // Two absent vectors give an empty vector and not null, so null remains the sign of failure.
    Vec d(libzovpub_diff_vector(nullptr, nullptr));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 0u);
}

// Large clusters and big disks: full cluster sizes, and a refusal instead of a wrapped number.
TEST(RunsTest, ClustersAndLimits) {
    Vec v(Make({{3, 2}}));
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(v.get(), 2048, 256, 0), 0);
    EXPECT_EQ(Runs(v.get()), (std::vector<R>{{2048 + 768, 512}}));
    Vec w(Make({{3, 2}}));
    // Cluster 3 is the second one when numbering starts at 2: (3 - 2) * 4096 = 4096, and two
    // clusters make 8192.
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(w.get(), 0, 4096, 1), 0);
    EXPECT_EQ(Runs(w.get()), (std::vector<R>{{4096, 8192}}));

    // 0x100000 * 0x10000 is 2^36, too big for a 32-bit start. The first run would fit, but it must
    // not be converted either, or the vector would mix clusters and sectors.
    Vec big(Make({{1, 1}, {0x100000, 0x10}}));
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(big.get(), 0, 0x10000, 0), -1);
    EXPECT_EQ(Runs(big.get()), (std::vector<R>{{1, 1}, {0x100000, 0x10}}));  // untouched
    // The base alone is already 2^32, so even a small run cannot be placed.
    Vec far(Make({{1, 1}}));
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(far.get(), 0x100000000ull, 1, 0), -1);
    Vec fat(Make({{1, 1}}));
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(fat.get(), 0, 8, 1), -1);  // no cluster below 2 in FAT
    EXPECT_EQ(libzovpub_image_runs_clr_to_sec(nullptr, 0, 8, 0), -1);

    FLAT_RUN fr[2] = {{2, 3}, {10, 1 | FLAT_RUN_MINUS_BIT}};
    FLAT_RUN_VECTOR fv{fr, 2, 2};
    // The length is scaled without its minus bit, which is put back afterwards: 1 cluster becomes
    // 512 with the bit still set. The starts are 100 + (2 - 2) * 512 and 100 + (10 - 2) * 512.
    EXPECT_EQ(libzovpub_flat_runs_clr_to_sec(&fv, 100, 512, 1), 0);
    EXPECT_EQ(fr[0].start, 100u);
    EXPECT_EQ(fr[0].length, 1536u);
    EXPECT_EQ(fr[1].start, 100u + 8 * 512);
    EXPECT_EQ(fr[1].length, 512u | FLAT_RUN_MINUS_BIT);

    Vec e(libzovpub_create_empty_image_run_vector());
    // The end would be 2^32 + 0x10, which wraps round to 0x10 in 32 bits. Both ways of adding must
    // refuse it.
    IMAGE_RUN over = ToRun({0xFFFFFFF0u, 0x20});
    EXPECT_FALSE(libzovpub_append_image_run(e.get(), &over));
    int32_t hint = -1;
    EXPECT_FALSE(libzovpub_addrun_to_vector(e.get(), &over, &hint));
    // This run ends at 0xFFFFFFFF, the highest end that still fits, and its last sector 0xFFFFFFFE
    // must be found.
    IMAGE_RUN top = ToRun({0xFFFFFFF0u, 0xF});
    EXPECT_TRUE(libzovpub_append_image_run(e.get(), &top));
    EXPECT_EQ(libzovpub_find_from_image_run_vector(e.get(), 0xFFFFFFFEull, -1), 0);

    // A run longer than 31 bits cannot become a flat run.
    Vec longRun(Make({{0, 0x80000000u}}));
    EXPECT_EQ(libzovpub_run_image_to_flat(longRun.get()), nullptr);
    // Flat runs merge only while the length stays clear of the minus bit.
    FLAT_RUN_VECTOR* f = libzovpub_create_empty_flat_run_vector();
    // x and y touch, but their joint length 0x80000010 would set the minus bit, so they stay
    // apart. m and m2 touch as well, and minus runs are not joined here, which makes four runs.
    FLAT_RUN x{0, 0x7FFFFFF0u}, y{0x7FFFFFF0u, 0x20}, m{0x80000010u, 4 | FLAT_RUN_MINUS_BIT},
        m2{0x80000014u, 4 | FLAT_RUN_MINUS_BIT};
    ASSERT_TRUE(libzovpub_append_flat_run(f, &x));
    ASSERT_TRUE(libzovpub_append_flat_run(f, &y));
    ASSERT_TRUE(libzovpub_append_flat_run(f, &m));
    ASSERT_TRUE(libzovpub_append_flat_run(f, &m2));
    EXPECT_EQ(f->count, 4u);
    EXPECT_EQ(libzovpub_flat_runs_total_sectors(f), 0x7FFFFFF0ull + 0x20);
    // z touches m2 but is no minus run, so it becomes the fifth. z2 has the same kind as z and is
    // joined to it: 2 + 2 = 4.
    FLAT_RUN z{0x80000018u, 2}, z2{0x8000001Au, 2};
    ASSERT_TRUE(libzovpub_append_flat_run(f, &z));
    ASSERT_TRUE(libzovpub_append_flat_run(f, &z2));
    EXPECT_EQ(f->count, 5u);
    EXPECT_EQ(f->items[4].length, 4u);
    libzovpub_release_flat_run_vector(f);
}

TEST(RunsTest, VectorsGrowAndThePoolGrowsPastOneBlock) {
    ASSERT_TRUE(libzovpub_run_init());
    Vec v(libzovpub_create_empty_image_run_vector());
    for (uint32_t i = 0; i < 10000; ++i) {
        // A free sector after each run prevents merging, so 10000 appends take 10000 runs from the
        // pool.
        IMAGE_RUN r = ToRun({i * 2, 1});
        ASSERT_TRUE(libzovpub_append_image_run(v.get(), &r));
    }
    EXPECT_EQ(v->count, 10000u);
    // The vector starts at 1024 and grows by 512: 17 steps give 9728, too few for 10000, and 18
    // give 10240.
    EXPECT_EQ(v->capacity, 1024u + 18 * 512u);
    EXPECT_EQ(libzovpub_image_runs_total_sectors(v.get()), 10000u);
    Vec odd(libzovpub_extract_run_vec_with_snapshot(v.get(), 0));
    EXPECT_EQ(odd->count, 10000u);
    Vec none(libzovpub_extract_run_vec_with_type(v.get(), 2));
    EXPECT_EQ(none->count, 0u);
    EXPECT_FALSE(libzovpub_include_minus_image_run(v->items, v->count));
    // One run of one sector becomes a minus run, so the total drops from 10000 to 9999.
    ASSERT_TRUE(libzovpub_set_multi_image_run_type(v->items + 5, 1, IMAGE_RUN_MINUS));
    EXPECT_TRUE(libzovpub_include_minus_image_run(v->items, v->count));
    EXPECT_EQ(libzovpub_image_runs_total_sectors(v.get()), 9999u);
    // The vectors are released before the pool is taken down. Left to the end of the test, their
    // deleters would run after their pool is gone.
    v.reset();
    odd.reset();
    none.reset();
    EXPECT_TRUE(libzovpub_run_uninit());
    EXPECT_TRUE(libzovpub_run_init());
    IMAGE_RUN* r = libzovpub_get_image_run();
    ASSERT_NE(r, nullptr);
    libzovpub_release_image_run(r);
    libzovpub_release_image_run(r);  // a second release is ignored
}

TEST(RunsTest, InsertAndAdjust) {
    Vec v(Make({{0, 5}, {10, 5}, {20, 5}, {40, 5}}));
    IMAGE_RUN r = ToRun({30, 2});
    // Inserting at 3 puts the new run before {40,5} and keeps the order. The vector then has five
    // runs, so index 5 is out of range and refused.
    ASSERT_TRUE(libzovpub_insert_before_image_run(v.get(), 3, &r));
    EXPECT_FALSE(libzovpub_insert_before_image_run(v.get(), 5, &r));
    v->items[1]->length = 21;  // now reaches to 31
    // The stretched run 10 to 31 covers {20,5} and touches {30,2}. Both are absorbed, and the end
    // moves to 32, which gives length 22. Three runs remain, so index 3 is refused afterwards.
    ASSERT_TRUE(libzovpub_adjust_image_vector(v.get(), 1));
    EXPECT_EQ(Runs(v.get()), (std::vector<R>{{0, 5}, {10, 22}, {40, 5}}));
    EXPECT_FALSE(libzovpub_adjust_image_vector(v.get(), 3));
}

}  // namespace
