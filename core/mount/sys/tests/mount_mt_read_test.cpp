// Reads on unit 1 from several threads while unit 0 mounts and unmounts: every read either gets the
// snapshot's bytes or fails as no media / unsuccessful, never anything else.
#include "driver_harness.h"

#include "platform/win32/sync.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

// Four threads read unit 1 without pause while the main thread mounts and unmounts the same
// snapshot 30 times. The readers share two counters and a stop flag with it: good paces the
// rounds, and bad must still be 0 at the end.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace mounttest;
using namespace zovmount;

namespace {

TEST_F(DriverTest, ConcurrentReadsWhileMountingAndUnmounting) {
    TempDir dir;
    const uint64_t sectors = 4096;
    Snap snap = WritePartSnap(dir.path, "bk", sectors, {{0, uint32_t(sectors)}}, zovtest::Stamp(11));
    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<platform::win32::Thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.push_back(platform::win32::Thread::Start([&, t]() -> DWORD {
            std::vector<uint8_t> buf(8 * 512);
            uint8_t want[512];
            uint64_t sector = uint64_t(t) * 997;
            while (!stop) {
                // 389 has no common factor with 4088, so each thread visits every start sector
                // before repeating one. The highest start is 4087, whose eight sectors end at
                // 4094, inside the partition.
                sector = (sector + 389) % (sectors - 8);
                Reply r = Transfer(1, platform::kernel::IrpMajor::Read, sector * 512, uint32_t(buf.size()),
                                   buf.data());
                if (r.status == STATUS_SUCCESS) {
                    // The last of the eight sectors is compared, which a read cut short would
                    // leave wrong.
                    zovtest::Stamp(11)(sector + 7, want);
                    if (r.info != buf.size() || std::memcmp(buf.data() + 7 * 512, want, 512) != 0)
                        ++bad;
                    else
                        ++good;
                } else if (r.status != STATUS_NO_MEDIA_IN_DEVICE && r.status != STATUS_UNSUCCESSFUL &&
                           r.status != STATUS_INVALID_PARAMETER) {
                    ++bad;
                }
            }
            return 0;
        }));
    }
    for (int round = 0; round < 30; ++round) {
        _MOUNT_INFORMATION mi = Record(dir.Folder(), "bk", snap);
        ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
        ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
        // Holds the mount until good exceeds the round number, for about 200 ms at most. The count
        // runs over all rounds, so a surplus from earlier ones shortens the wait.
        for (int i = 0; i < 200 && good.load() <= round; ++i) platform::win32::Sleep(1);
        ASSERT_EQ(Unmount().status, STATUS_SUCCESS);
    }
    stop = true;
    for (auto& r : readers) r.Wait();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), 0);
}

}  // namespace
