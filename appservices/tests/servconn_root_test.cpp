// The library's connection to the service on a bus of the test's own: a registered service is
// reached at the first attempt, an unregistered one after the library has run the program's
// "-Service" registration, and a program that never serves fails after the (shortened) waits;
// subscriptions need the connection.
#include "private_bus.h"

#include "platform/win32/error.h"
#include "platform/win32/window.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/servconn.h"
#include "zovserv/zovserv.h"

#include <gtest/gtest.h>

#include <fstream>

#include <grp.h>
#include <sys/wait.h>

// Runs the client side of the service connection against real processes on a private bus. A test
// creates a PrivateBus, whose second argument says how the service is registered, may swap the
// program the library starts for a counting script, then calls ZovServInitialize and checks
// g_pCtrl, the last error or the number of starts. The connection is shared by the whole process,
// so TearDown ends it before the bus goes away. Tests that need another client process fork one.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace servtest;
using namespace platform::win32;

namespace {

class ServConn : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (the service runs as root)";
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zovconn-XXXXXX";
        work_ = mkdtemp(tmpl);
        setenv("ZOV_RUNTIME_DIR", (work_ + "/run").c_str(), 1);
        setenv("ZOV_STATE_DIR", (work_ + "/state").c_str(), 1);
        // Set again for every test, because one of them shortens the waits.
        ZovServSetConnectTimings(20000, 40, 250);
        ZovServSetProgram(BinDir() + "/ZovServ");
    }
    void TearDown() override {
        ZovServUninitialize();
        bus_.reset();
        std::error_code ec;
        // work_ is still empty when SetUp skipped the test, since TearDown runs even then.
        if (!work_.empty())
            std::filesystem::remove_all(work_, ec);
    }
    // A stand-in for the service program that counts its starts.
    std::string CountingProgram(const std::string& then) {
        const std::string p = work_ + "/starter";
        std::ofstream(p) << "#!/bin/sh\necho started >> " << work_ << "/starts\n" << then << "\n";
        // The stream creates the file without execute bits.
        chmod(p.c_str(), 0755);
        return p;
    }
    // One line per start. Without the file the first getline fails and the count is 0.
    int Starts() {
        std::ifstream in(work_ + "/starts");
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    std::string work_;
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(ServConn, ARegisteredServiceIsReachedAtOnceAndAnswersThroughGCtrl) {
    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    // A start of this script would be counted and would register nothing, so the 0 below shows
    // that the connection was made without it.
    ZovServSetProgram(CountingProgram("exit 1"));
    EXPECT_FALSE(ZovSetTaskNotifyWnd(nullptr));  // not connected yet
    ASSERT_TRUE(ZovServInitialize());
    EXPECT_EQ(Starts(), 0);
    ASSERT_NE(g_pCtrl, nullptr);
    EXPECT_TRUE(ZovServInitialize());  // connected already
    LONG low = -1, high = -1, status = -1;
    EXPECT_EQ(g_pCtrl->GetTaskStatus(&low, &high, &status), zovserv::S_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(g_pCtrl->TestThreadStart(), zovserv::E_NOTIMPL);
    EXPECT_EQ(g_pCtrl->SetZovCtrlApp(5), zovserv::S_OK);
    LONG error = -1;
    EXPECT_EQ(g_pCtrl->RunScheduleTask(0, 999, &error), zovserv::S_FALSE);  // no such task
    EXPECT_EQ(error, 1);

    auto wnd = QueueWindow::Create();
    EXPECT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    EXPECT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    EXPECT_TRUE(ZovSetTaskNotifyWnd(nullptr));
    EXPECT_TRUE(ZovSetGuiNotifyWnd(wnd->Hwnd()));
    EXPECT_TRUE(ZovServUninitialize());
    EXPECT_EQ(g_pCtrl, nullptr);
    EXPECT_FALSE(ZovSetGuiNotifyWnd(wnd->Hwnd()));
    wnd->Close();
}

TEST_F(ServConn, AnUnregisteredServiceIsRegisteredByTheProgramOnceThenReached) {
    bus_ = std::make_unique<PrivateBus>(true, "");
    ASSERT_TRUE(bus_->Up());
    // Passes the library's arguments on to the real program, so the registration takes place and
    // is counted as well.
    ZovServSetProgram(CountingProgram("exec " + BinDir() + "/ZovServ \"$@\""));
    ASSERT_TRUE(ZovServInitialize());
    EXPECT_EQ(Starts(), 1);
    EXPECT_TRUE(std::filesystem::exists(bus_->RegRoot() +
                                        "/usr/share/dbus-1/system-services/org.zov.ZovServ.service"));
    EXPECT_GT(bus_->ServicePid(), 0);
}

TEST_F(ServConn, AProgramThatNeverServesFailsAfterTheWaits) {
    bus_ = std::make_unique<PrivateBus>(true, "");
    ASSERT_TRUE(bus_->Up());
    ZovServSetProgram(CountingProgram("exit 0"));
    ZovServSetConnectTimings(2000, 3, 50);
    EXPECT_FALSE(ZovServInitialize());
    // Read straight after the failed call, before another call can replace the last error.
    EXPECT_EQ(GetLastError(), DWORD(zovserv::ZOV_E_SERVER_UNAVAILABLE));
    EXPECT_EQ(Starts(), 1);
    EXPECT_EQ(g_pCtrl, nullptr);
}

TEST_F(ServConn, APlainLocalServerEndsWithItsLastClientEvenOneThatWasKilled) {
    bus_ = std::make_unique<PrivateBus>(true, "-RegServer");
    ASSERT_TRUE(bus_->Up());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // The child reports its result through the pipe, then stays connected in pause() until it
        // is killed.
        char ok = ZovServInitialize() ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    const pid_t server = bus_->ServicePid();
    ASSERT_GT(server, 0);
    // The parent has to be a client before the child is killed, or the server would lose its last
    // client too soon.
    ASSERT_TRUE(ZovServInitialize());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    LONG low, high, status = -1;
    EXPECT_EQ(g_pCtrl->GetTaskStatus(&low, &high, &status), zovserv::S_OK);  // still serving the other
    EXPECT_EQ(bus_->ServicePid(), server);
    // Opened while the server is known to run. A pidfd becomes readable when its process ends,
    // also for a process that is not the caller's child, and cannot come to mean a later process
    // with the same number.
    int pfd = int(syscall(SYS_pidfd_open, server, 0));
    ASSERT_GE(pfd, 0);
    ZovServUninitialize();
    pollfd p{pfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60000), 1);  // ended with its last client
    close(pfd);
}

TEST_F(ServConn, ACallerTheServiceRefusesFailsAtOnce) {
    bus_ = std::make_unique<PrivateBus>(false, "-Service");  // only the service's own check
    ASSERT_TRUE(bus_->Up());
    ZovServSetProgram(CountingProgram("exit 1"));
    // mkdtemp makes the folder 0700. Without this the child could not reach the script, and the
    // count of 0 would prove nothing.
    chmod(work_.c_str(), 0777);  // the starter may count its start
    pid_t child = fork();
    if (child == 0) {
        // Groups go first, because a process that has given up root may no longer change them.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(90);
        if (ZovServInitialize())
            _exit(1);
        // Exit codes tell the outcomes apart: 0 the expected refusal, 1 connected after all, 2
        // another error, 90 the user change failed.
        _exit(GetLastError() == DWORD(zovserv::E_ACCESSDENIED) ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Starts(), 0);  // no registration was tried
}

}  // namespace
