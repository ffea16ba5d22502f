// One operation of the disc group at a time, cancelled from another thread: the cancel ends only the
// operation's own tool and never reports success; a second operation is refused while one runs.
#include "cdrecord_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace cdtest;
using platform::win32::GetLastError;

namespace {

class Sleeper : public CConsolePipe {
public:
    ~Sleeper() override { StopListener(); }
    void ProcessEnded() override { ended.Set(); }
    platform::win32::Event ended{true, false};
};

}  // namespace

TEST(CdOps, CancelEndsOnlyTheOperationsToolAndFailsIt) {
    char tmpl[] = "/tmp/zovcdt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    FakeBackend backend;
    zovcd::SetMmcBackend(&backend);
    FakeWodim fake(dir + "/fake");
    SetTool(u"Cdrecord", fake.Path());
    fake.Reply("scanbus", "form_scanbus_devices.txt");
    fake.Reply("prcap", "form_prcap_writer.txt");
    Notify2 n;
    ASSERT_TRUE(ZovProbeRecorder(&n));
    WCHAR letter = 0;
    ASSERT_TRUE(ZovSelectRecorder(0, letter));
    EXPECT_FALSE(ZovStopImage());  // nothing runs

    // The tool prints a whole successful burn, then keeps running until it is ended.
    fake.Reply("burn", "form_burn_cdr_700.txt");
    fake.Sleep("burn", 300);
    const std::string image = dir + "/a.iso";
    { std::ofstream(image) << "x"; }
    fs::resize_file(image, 700ull << 20);
    const WString wimage = platform::win32::FromUtf8(image);

    Sleeper other;  // a tool of another part of the process
    ASSERT_TRUE(other.Launch("/bin/sleep", {"sleep", "300"}, FALSE));

    CdSink sink;
    BOOL result = TRUE;
    DWORD error = 0;
    std::thread burn([&] {
        BURNISOPARAMS p;
        result = ZovBurnImage(p, &sink, wimage.c_str());
        error = GetLastError();
    });
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        started = fs::exists(dir + "/fake/burn.args");
        if (!started)
            usleep(10000);
    }
    ASSERT_TRUE(started);

    // Refused while the burn runs; the table can still be read.
    ERASEPARAMS e;
    EXPECT_FALSE(ZovEraseDisc(e, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_FALSE(ZovProbeRecorder(&n));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_FALSE(ZovGetRecorderInfo(&n));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    CREATEISOPARAMS iso;
    EXPECT_FALSE(ZovCreateImage(iso, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(ZovGetDeviceCount(), 4u);

    EXPECT_TRUE(ZovStopImage());
    burn.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_CANCELLED);
    EXPECT_TRUE(sink.reports.empty());  // a cancel is no tool failure

    // The other tool still runs.
    EXPECT_FALSE(other.ended.IsSet());
    EXPECT_TRUE(other.Kill());
    EXPECT_EQ(other.ended.Wait(20000), WAIT_OBJECT_0);

    // The group is free again at once: the burn returned after its tool had ended.
    fs::remove(dir + "/fake/burn.sleep");
    EXPECT_TRUE(ZovEjectDisc());

    zovcd::SetMmcBackend(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
