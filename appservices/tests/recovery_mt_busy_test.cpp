// One operation of the recovery-console group at a time across threads: a verification that runs
// holds off a move started on another thread, which fails at once with ERROR_BUSY.
#include "console_sources.h"
#include "recovery_testing.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::GetLastError;

namespace {

// Holds the first status line until the other thread has tried its operation.
class HoldingNotify : public RecordingNotify {
public:
    UINT Report(UINT kind, const WCHAR* text) override {
        if (kind == 259 && !held) {
            held = true;
            started.set_value();
            release.get_future().wait();
        }
        return RecordingNotify::Report(kind, text);
    }
    bool held = false;
    std::promise<void> started, release;
};

TEST(RecoveryBusy, AnOperationOnAnotherThreadIsRefusedWhileOneRuns) {
    Sandbox box;
    ConsoleSources sources = MakeConsoleSources(box.File("src"));
    box.SetDrives({{'D', box.File("d")}, {'E', box.File("e")}});
    LayOutConsole(sources, box.File("d"));
    HoldingNotify holder;
    std::future<void> started = holder.started.get_future();
    BOOL first = FALSE;
    std::thread worker([&] { first = ZovVerifyFiles(&holder, u'D', TRUE, {}); });
    started.wait();
    RecordingNotify other;
    BOOL second = ZovChangeBakLocation(&other, u'D', u'E');
    DWORD error = GetLastError();
    holder.release.set_value();
    worker.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, ERROR_BUSY);
    EXPECT_TRUE(other.messages.empty());
    EXPECT_TRUE(ZovChangeBakLocation(&other, u'D', u'E')) << "free again once the first has ended";
}

}  // namespace
