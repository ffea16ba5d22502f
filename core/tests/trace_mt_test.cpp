/*
 * Starts eight threads that each trace 10,000 numbered lines to one file, then decodes that file
 * and checks it line by line. Lines of different threads may mix in any order, but each line must
 * be whole and each thread's own counter must rise by one. The settings file has to exist before
 * the trace is configured, and the trace is closed before the file is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub/trace.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace {

TEST(TraceThreads, EightWritersNeverInterleaveALine) {
    std::string dir = zovtest::Scratch("mt");
    // Out=2 makes the Tid= part the only prefix, which the sscanf pattern below relies on.
    zovtest::WriteBytes(dir + "Settings.ini", "[Trace]\nOut=2\n");
    ZovTraceConfigure(platform::win32::FromUtf8(dir), u"mt");
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    std::vector<platform::win32::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(platform::win32::Thread::Start([t]() -> DWORD {
            for (int i = 0; i < kLines; ++i)
                ZovTrace(ZOV_TRACE_ERROR, 0, nullptr, nullptr, 0, u"writer %d line %d %s", t, i,
                         u"padding-padding-padding-padding-padding-padding");
            return 0;
        }));
    }
    for (auto& th : threads) th.Wait();
    ZovTraceClose();
    std::string bytes = zovtest::ReadBytes(dir + "Trace/mt.txt");
    ASSERT_GE(bytes.size(), 2u);
    WString text;
    // Starts at 2 to skip the byte-order mark. The unsigned char casts keep a byte of 0x80 or more
    // from sign-extending into the other half of the character.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    std::string all = platform::win32::ToUtf8(text);
    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    int lines = 0;
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        int tid = 0, t = -1, i = -1;
        char pad[64] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "Tid=%d writer %d line %d %63s", &tid, &t, &i, pad), 4) << line;
        // Must come before next[t] is used, since t is read from the file and indexes the vector.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each writer's lines arrive whole and in its own order.
        ASSERT_EQ(i, next[t]) << line;
        ASSERT_EQ(std::string(pad), "padding-padding-padding-padding-padding-padding") << line;
        ++next[t];
        ++lines;
    }
    // The order check alone would not notice lines lost at the end of a writer's run; the total of
    // 80000 does.
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
