// Read-ahead of unit 1 on its worker threads: a whole partition (full and incremental snapshot, stored
// and unstored sectors) read in order by several threads at once and then in random order gives
// every byte it stores; a unit that cannot be inflated fails the read that needs it, with the
// driver's own first error, however far ahead it was tried; a remount never serves the bytes of the
// earlier mount; a table's chunk outlives the streams read beside it; and no worker outlives the
// unmount.
#include "driver_harness.h"

#include "dummy_image.h"
#include "read_ahead.h"

#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace mounttest;
using namespace zovmount;

namespace {

constexpr uint64_t kSectors = 24 * 2048 + 300;  // 24 MiB and a partial chunk

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

bool In(const Runs& runs, uint64_t s) {
    for (auto [start, count] : runs)
        if (s >= start && s < uint64_t(start) + count)
            return true;
    return false;
}

size_t Threads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class ReadAheadTest : public DriverTest {
protected:
    // The partition's bytes as the chain stores them: the incremental's runs over the full one's.
    std::vector<uint8_t> Expected(const Runs& full, const Runs& inc, uint32_t tagFull, uint32_t tagInc) {
        std::vector<uint8_t> all(kSectors * 512, 0);
        for (uint64_t s = 0; s < kSectors; ++s) {
            if (In(inc, s))
                zovtest::Stamp(tagInc)(s, &all[s * 512]);
            else if (In(full, s))
                zovtest::Stamp(tagFull)(s, &all[s * 512]);
        }
        return all;
    }
    Snap WriteChain(const std::string& folder, const Runs& full, const Runs& inc, uint32_t tagFull,
                    uint32_t tagInc) {
        Snap f = WritePartSnap(folder, "bk", kSectors, full, zovtest::Stamp(tagFull));
        Snap i = WritePartSnap(folder, "bk", kSectors, inc, zovtest::Stamp(tagInc), zir::kSnapIncremental, &f,
                               f.last_vol + 1);
        return i;
    }
    void MountChain(const std::string& folder, const Snap& s) {
        _MOUNT_INFORMATION mi = Record(folder + "/", "bk", s);
        ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
        ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
    }
    // Reads [from, to) in requests of `step` bytes taken in order by `threads` threads, as the kernel
    // sends a stream of reads; returns the requests that failed.
    int ReadInOrder(uint64_t from, uint64_t to, uint32_t step, int threads, std::vector<uint8_t>& out) {
        std::atomic<uint64_t> next{from};
        std::atomic<int> failed{0};
        std::vector<platform::win32::Thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.push_back(platform::win32::Thread::Start([&]() -> DWORD {
                for (uint64_t at; (at = next.fetch_add(step)) < to;) {
                    const uint32_t n = uint32_t(std::min<uint64_t>(step, to - at));
                    Reply r = Transfer(1, IrpMajor::Read, at, n, out.data() + at);
                    if (r.status != STATUS_SUCCESS || r.info != n)
                        ++failed;
                }
                return 0;
            }));
        for (auto& t : ts) t.Wait();
        return failed;
    }
    TempDir dir_;
};

TEST_F(ReadAheadTest, WholePartitionInOrderAndAtRandomGivesEveryStoredByte) {
    const Runs full = {{0, 29000}, {33000, uint32_t(kSectors - 33000)}};  // a gap of zeros
    const Runs inc = {{100, 50}, {4000, 3000}, {30000, 5000}, {uint32_t(kSectors - 7), 7}};
    Snap s = WriteChain(dir_.path, full, inc, 21, 22);
    const std::vector<uint8_t> want = Expected(full, inc, 21, 22);
    const size_t threadsBefore = Threads();
    MountChain(dir_.path, s);

    std::vector<uint8_t> got(want.size(), 0xCC);
    EXPECT_EQ(ReadInOrder(0, want.size(), 128 << 10, 4, got), 0);
    EXPECT_TRUE(got == want) << "in-order reads";
    EXPECT_GT(ReadAheadStats().hits, 0u) << "the stream was served ahead";

    // Random spans, unaligned ones too, from several threads; each checked where it lands.
    std::atomic<int> wrong{0};
    std::vector<platform::win32::Thread> ts;
    for (int t = 0; t < 3; ++t)
        ts.push_back(platform::win32::Thread::Start([&, t]() -> DWORD {
            std::mt19937_64 g(uint64_t(t) + 5);
            std::vector<uint8_t> buf(1 << 20);
            for (int i = 0; i < 150; ++i) {
                const uint32_t n = uint32_t(1 + g() % buf.size());
                const uint64_t at = g() % (want.size() - n + 1);
                Reply r = Transfer(1, IrpMajor::Read, at, n, buf.data());
                if (r.status != STATUS_SUCCESS || r.info != n || std::memcmp(buf.data(), &want[at], n) != 0)
                    ++wrong;
            }
            return 0;
        }));
    for (auto& t : ts) t.Wait();
    EXPECT_EQ(wrong.load(), 0) << "random reads";
    EXPECT_EQ(drv::FirstErrorFlag(), 0) << platform::win32::ToUtf8(drv::FirstErrorText());

    ASSERT_EQ(Unmount().status, STATUS_SUCCESS);
    // An ended thread leaves the task list a moment after it signalled its end.
    for (int i = 0; i < 200 && Threads() > threadsBefore; ++i) platform::win32::Sleep(10);
    EXPECT_EQ(Threads(), threadsBefore) << "no read-ahead worker outlives the unmount";
}

TEST_F(ReadAheadTest, ACorruptUnitFailsTheReadThatNeedsItWithTheDriversOwnError) {
    const uint32_t badUnit = 40;  // sectors 10240..10495, in the sixth chunk
    Snap s = WriteDamagedSnap(dir_.path, "bad", kSectors, 31, badUnit);
    _MOUNT_INFORMATION mi = Record(dir_.Folder(), "bad", s);
    ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
    ASSERT_EQ(+mi.result, 0u) << TextOf(mi);

    const uint64_t badAt = uint64_t(badUnit) * 256 * 512;
    std::vector<uint8_t> got(kSectors * 512, 0);
    // Up to the bad unit: all good, while read-ahead has already tried the unit and failed.
    EXPECT_EQ(ReadInOrder(0, badAt, 64 << 10, 2, got), 0);
    for (int i = 0; i < 2000 && ReadAheadStats().failed == 0; ++i) platform::win32::Sleep(1);
    EXPECT_GT(ReadAheadStats().failed, 0u);
    EXPECT_EQ(drv::FirstErrorFlag(), 0) << "a failure read ahead is not the caller's";
    for (int attempt = 0; attempt < 2; ++attempt) {  // never served, never cached
        Reply r = Transfer(1, IrpMajor::Read, badAt, 64 << 10, got.data() + badAt);
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(drv::FirstErrorFlag(), 1);
    const std::string first = platform::win32::ToUtf8(drv::FirstErrorText());
    EXPECT_NE(first.find("inflate error or data corrupt"), std::string::npos) << first;
    EXPECT_NE(platform::win32::ToUtf8(drv::LastReport()).find("mount_read"), std::string::npos);
    // Past it, reading goes on.
    const uint64_t after = badAt + 128 * 1024;
    EXPECT_EQ(ReadInOrder(after, got.size(), 64 << 10, 2, got), 0);
    uint8_t want[512];
    for (uint64_t sector : {uint64_t(0), badAt / 512 - 1, after / 512, kSectors - 1}) {
        zovtest::Stamp(31)(sector, want);
        EXPECT_EQ(std::memcmp(&got[sector * 512], want, 512), 0) << sector;
    }
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
}

// A file system reads its tables in small pieces between the reads of its files: the chunk fetched for
// a table stays while files stream elsewhere, and its next small reads are served from it.
TEST_F(ReadAheadTest, ATablesChunkOutlivesAStreamElsewhere) {
    const Runs all = {{0, uint32_t(kSectors)}};
    Snap s = WriteChain(dir_.path, all, {{0, 8}}, 51, 52);
    const std::vector<uint8_t> want = Expected(all, {{0, 8}}, 51, 52);
    MountChain(dir_.path, s);
    std::vector<uint8_t> got(want.size(), 0);
    const uint64_t table = 3 * uint64_t(ReadAhead::kChunk);
    ASSERT_EQ(Transfer(1, IrpMajor::Read, table + 8192, 4096, got.data()).status, STATUS_SUCCESS);
    for (int i = 0; i < 2000 && ReadAheadStats().fetched == 0; ++i) platform::win32::Sleep(1);
    ASSERT_EQ(ReadAheadStats().fetched, 1u) << "the table's chunk alone";
    EXPECT_EQ(
        ReadInOrder(10 * uint64_t(ReadAhead::kChunk), 15 * uint64_t(ReadAhead::kChunk), 128 << 10, 1, got),
        0);
    for (uint64_t at : {table + 100 * 1024, table + 8192, table + ReadAhead::kChunk - 1024}) {
        const uint64_t hits = ReadAheadStats().hits;
        std::vector<uint8_t> buf(1024);
        ASSERT_EQ(Transfer(1, IrpMajor::Read, at, 1024, buf.data()).status, STATUS_SUCCESS);
        EXPECT_EQ(ReadAheadStats().hits, hits + 1) << at;
        EXPECT_EQ(std::memcmp(buf.data(), &want[at], buf.size()), 0) << at;
    }
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
}

TEST_F(ReadAheadTest, ARemountNeverServesTheEarlierMountsBytes) {
    TempDir other;
    const Runs all = {{0, uint32_t(kSectors)}};
    Snap a = WriteChain(dir_.path, all, {{0, 8}}, 41, 42);
    Snap b = WriteChain(other.path, all, {{0, 8}}, 43, 44);
    const std::vector<uint8_t> wantB = Expected(all, {{0, 8}}, 43, 44);
    MountChain(dir_.path, a);
    std::vector<uint8_t> got(wantB.size(), 0);
    EXPECT_EQ(ReadInOrder(0, 4 << 20, 128 << 10, 2, got), 0);  // read-ahead fills its window with a's
    ASSERT_EQ(Unmount().status, STATUS_SUCCESS);
    MountChain(other.path, b);
    EXPECT_EQ(ReadInOrder(0, got.size(), 128 << 10, 2, got), 0);
    EXPECT_TRUE(got == wantB);
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
}

}  // namespace
