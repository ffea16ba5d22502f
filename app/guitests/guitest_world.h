// The world of the main program's window tests: an X server, a private system bus with the service
// registered for activation, disk and drive tables of image files, private state and runtime folders,
// and helpers that find shown windows and save screenshots under the build's screenshots/zovwin.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../../service/tests/private_bus.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/text.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub2/servconn.h"

#include "shots.h"

namespace zovwin_test {

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;

using zovwin_shots::BuildDir;

inline void Shot(QWidget* w, const char* name) {
    zovwin_shots::SaveShot("zovwin", w, name);
}

// Runs fn on the first visible top-level widget that matches, polling while modal loops run.
inline void WhenShown(std::function<bool(QWidget*)> match, std::function<void(QWidget*)> fn) {
    // Arm it before the blocking call, whose event loop fires the timer. The timer is stopped
    // before fn runs, since fn may pump events and would otherwise be entered again for the same
    // window.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, match, fn] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && match(w)) {
                timer->stop();
                timer->deleteLater();
                fn(w);
                return;
            }
    });
    timer->start();
}

template <class T>
void WhenShownOf(std::function<void(T*)> fn) {
    // match has already proved the type, so the second cast cannot give null.
    WhenShown([](QWidget* w) { return dynamic_cast<T*>(w) != nullptr; },
              [fn](QWidget* w) { fn(dynamic_cast<T*>(w)); });
}

// An X server of the test's own when none is given.
class Display {
public:
    Display() {
        if (std::getenv("DISPLAY") && *std::getenv("DISPLAY"))
            return;
        const std::string xvfb = platform::win32::FindProgram("Xvfb");
        if (xvfb.empty())
            return;
        // The process id spreads the first number tried, so tests running side by side tend to
        // pick different ones: id 1234 tries 114, then 211, then 308. A number with a lock file is
        // passed over as taken.
        for (int n = 80 + getpid() % 100; n < 400 && !up_; n += 97) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (fs::exists(lock))
                continue;
            platform::win32::SpawnOptions opt;
            opt.stdOut = opt.stdErr = platform::win32::Stdio::Null;
            if (!x_.Spawn(xvfb,
                          {xvfb, ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                          opt))
                return;
            const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            // The socket appears once Xvfb listens; the wait is at most 300 * 10 ms, about 3
            // seconds. DISPLAY is set after that, so clients do not connect too early.
            for (int i = 0; i < 300 && !fs::exists(sock); ++i) usleep(10000);
            up_ = fs::exists(sock);
            if (up_)
                setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        }
    }
    ~Display() {
        // A display given from outside is left alone. Our own server is asked to end first and
        // killed if Wait(5000) does not see it go.
        if (up_) {
            x_.Signal(SIGTERM);
            if (x_.Wait(5000) != WAIT_OBJECT_0)
                x_.Kill();
        }
    }
    bool Ok() const { return up_ || std::getenv("DISPLAY"); }

private:
    platform::win32::Process x_;
    bool up_ = false;
};

struct World {
    // Declared first and so destroyed last, after the bus and the X server.
    TempDir dir;
    std::unique_ptr<Display> display;
    std::unique_ptr<servtest::PrivateBus> bus;
    std::string error;

    // A constructor cannot return a failure, so the caller has to check error, which names the
    // step that failed.
    explicit World(bool withBus = true) {
        const std::string disk0 = dir.File("disk0.img"), disk1 = dir.File("disk1.img");
        // Part takes a start and a length. The type 5 partition runs from 102400 to 302400 and
        // encloses the two marked true, 104448 to 164448 and 166912 to 266912.
        if (!MakeDisk(disk0, 400000, false,
                      {Part(2048, 100000, "c", false, Fs::Fat32), Part(102400, 200000, "5"),
                       Part(104448, 60000, "83", true), Part(166912, 100000, "7", true, Fs::Ntfs),
                       Part(350000, 40000, "83")},
                      error) ||
            !MakeDisk(disk1, 200000, true,
                      {Part(2048, 80000, "0700", false, Fs::Fat16), Part(90000, 60000, "8300")}, error))
            return;
        std::ofstream(dir.File("disks")) << disk0 << "\n" << disk1 << "\n";
        fs::create_directories(dir.File("c"));
        std::ofstream(dir.File("drives")) << "C: " << dir.File("c") << "\n";
        fs::create_directories(dir.File("state"));
        fs::create_directories(dir.File("run"));
        // Set before the bus is made, because a process started later inherits the environment as
        // it stands then.
        setenv("ZOV_DISK_TABLE", dir.File("disks").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", dir.File("drives").c_str(), 1);
        setenv("ZOV_STATE_DIR", dir.File("state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", dir.File("run").c_str(), 1);
        display = std::make_unique<Display>();
        if (!display->Ok()) {
            error = "no X server";
            return;
        }
        // Qt reads this when QApplication is built, so a World has to exist before the application
        // object.
        qputenv("QT_QPA_PLATFORM", "xcb");
        if (withBus) {
            bus = std::make_unique<servtest::PrivateBus>(false, "-Service");
            if (!bus->Up())
                error = "private bus not up";
        }
        ZovServSetConnectTimings(20000, 3, 500);
    }
};

}  // namespace zovwin_test
