// The service's one loop thread: it dispatches the bus connection, the hidden window's messages,
// the task timer and the stop signals, so that calls, timer ticks and window handlers never overlap.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/window.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zovserv {

class ServiceLoop {
public:
    using Handler = std::function<LRESULT(const platform::win32::MSG&)>;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Throws sdbus::Error when the bus
    // cannot be reached. SIGTERM, SIGINT and SIGHUP must be blocked in every thread beforehand
    // (BlockStopSignals); they end the loop.
    ServiceLoop();
    ~ServiceLoop();
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    static void BlockStopSignals();

    sdbus::IConnection& Bus() { return *bus_; }

    // The hidden window: messages posted or sent to it from any thread are handled on the loop thread.
    HWND CreateWindow(Handler handler);
    void DestroyWindow();
    HWND Window() const { return hwnd_; }

    // A repeating timer of periodMs (0 kills it); the callback runs on the loop thread.
    void SetTimer(DWORD periodMs, std::function<void()> callback);

    // Runs until Quit or a stop signal. The loop thread is the calling thread.
    void Run();
    // Asks the loop to end (any thread).
    void Quit();
    bool Quitting() const { return quit_; }
    // One pass without waiting longer than timeoutMs: bus, window, timer. For waits on the loop
    // thread that must keep the service's messages moving (the stop of a running job).
    void Pump(DWORD timeoutMs);

private:
    class LoopWindow;
    void Dispatch(DWORD timeoutMs);
    void ProcessBus();

    std::unique_ptr<sdbus::IConnection> bus_;
    int wake_ = -1, timer_ = -1, signals_ = -1;
    std::shared_ptr<LoopWindow> window_;
    HWND hwnd_ = nullptr;
    std::function<void()> tick_;
    std::atomic<bool> quit_{false};
    bool busOk_ = true;
};

}  // namespace zovserv
