// The connection to the scheduler service: a proxy of its object on the system bus that answers
// IZovCtrl, and the sinks that turn its signals into window messages.
//
// Calls go over a connection of their own with no event loop, so each is a plain synchronous call
// on the caller's thread (one at a time). Signals arrive on a second connection, dispatched by a
// thread of this library; the sinks exist as long as the connection and send to whichever window is
// subscribed at that moment.
#include "zovpub2/servconn.h"

#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "zovpub/trace.h"
#include "zovpub2/apputil.h"
#include "zovpub2/scheduler.h"
#include "zovserv/ZovServ_proxy.h"
#include "zovserv/zovserv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace platform::win32;
namespace zs = zovserv;

namespace {

// Connects the process to the scheduler service and carries traffic both ways. ZovServInitialize
// obtains an attached CtrlProxy, starting the service program if the first attempt fails, then
// initializes g_Scheduler, starts the signal thread and publishes g_pCtrl. Calls through g_pCtrl
// go through CtrlProxy::Call, which turns exceptions into an HRESULT and a last error. Signals
// travel from EventThread through a sink to the window subscribed for that kind. g_connLock guards
// the connection objects and g_windowsLock the window handles; code that needs both takes
// g_connLock first. A window can be subscribed only while the connection exists.
const WCHAR kSrc[] = u"ZovServConn";
#define CTRACE(level, error, ...) ZovTrace((level), (error), __func__, kSrc, __LINE__, __VA_ARGS__)

// waitMs bounds the wait for the service program to end; tries and sleepMs govern the attempts
// made after it.
struct Timings {
    DWORD waitMs = 60000;
    int tries = 20;
    DWORD sleepMs = 6000;
};
// Guards g_timings and g_program. RegisterZovServ copies both and releases it, so the setters do
// not wait for a connection attempt.
std::mutex g_settingsLock;
Timings g_timings;
// Empty selects DefaultProgram().
std::string g_program;

std::string DefaultProgram() {
    return ZovPub2ProgramFolder() + zs::kServiceName;
}

// Maps a D-Bus error name to the code that callers of IZovCtrl see. A name not listed here becomes
// E_FAIL. Access denied must keep its own code, because RegisterZovServ gives up at once on it and
// goes on trying after other failures.
HRESULT HrOf(const sdbus::Error& e) {
    const std::string& n = e.getName();
    if (n == zs::kErrorAccessDenied)
        return zs::E_ACCESSDENIED;
    if (n == zs::kErrorNotSupported)
        return zs::E_NOTIMPL;
    if (n == zs::kErrorInvalidArgs)
        return zs::E_INVALIDARG;
    // These names share one meaning: no answer came from a running service. NoReply does not prove
    // that the request had no effect, since the service may have received it.
    if (n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        n == "org.freedesktop.DBus.Error.NameHasNoOwner" || n == "org.freedesktop.DBus.Error.NoReply" ||
        n == "org.freedesktop.DBus.Error.Disconnected" ||
        n == "org.freedesktop.DBus.Error.Spawn.ChildExited" || n == "org.freedesktop.DBus.Error.Spawn.Failed")
        return zs::ZOV_E_SERVER_UNAVAILABLE;
    return zs::E_FAIL;
}

// ---- the control interface over the bus ----

class CtrlProxy final : public IZovCtrl {
public:
    CtrlProxy() : conn_(sdbus::createSystemBusConnection()), proxy_(*conn_, zs::kBusName, zs::kObjectPath) {
        // A mount starts the file system's own programs: more than the bus's default 25 s.
        conn_->setMethodCallTimeout(uint64_t(180) * 1000 * 1000);
    }
    ~CtrlProxy() override = default;

    // Attach and Detach are not overrides; this code calls them through the concrete type. The
    // destructor does not detach, so whoever drops an attached proxy has to call Detach first.
    HRESULT Attach() {
        return Call([&] { return proxy_.Attach(); });
    }
    HRESULT Detach() {
        return Call([&] { return proxy_.Detach(); });
    }

    HRESULT Mount(LONG DeviceNumber, BYTE* pBuf, ULONG nBufSize, USHORT DriveLetter) override {
        // A null buffer is accepted only with size 0. This check runs before Call, so the refusal
        // leaves the last error unchanged.
        if (!pBuf && nBufSize)
            return zs::E_INVALIDARG;
        return Call([&] {
            auto [hr, out] = proxy_.Mount(DeviceNumber, std::vector<uint8_t>(pBuf, pBuf + nBufSize), nBufSize,
                                          DriveLetter);
            // The service gets a copy of the buffer, and the bytes it returns overwrite the
            // caller's even when hr is a failure.
            CopyBack(out, pBuf, nBufSize);
            return hr;
        });
    }
    HRESULT Umount(BYTE* pBuf, ULONG nBufSize, USHORT DriveLetter) override {
        if (!pBuf && nBufSize)
            return zs::E_INVALIDARG;
        return Call([&] {
            auto [hr, out] =
                proxy_.Umount(std::vector<uint8_t>(pBuf, pBuf + nBufSize), nBufSize, DriveLetter);
            CopyBack(out, pBuf, nBufSize);
            return hr;
        });
    }
    HRESULT MountStatus(BYTE* pBuf, ULONG nBufSize, ULONG* dwState) override {
        if ((!pBuf && nBufSize) || !dwState)
            return zs::E_INVALIDARG;
        return Call([&] {
            // Only the size is sent, so the buffer is pure output here. If the bus call throws,
            // neither the buffer nor *dwState is written.
            auto [hr, out, state] = proxy_.MountStatus(nBufSize);
            CopyBack(out, pBuf, nBufSize);
            *dwState = state;
            return hr;
        });
    }
    HRESULT TestThreadStart() override {
        return Call([&] { return proxy_.TestThreadStart(); });
    }
    HRESULT TestThreadStop() override {
        return Call([&] { return proxy_.TestThreadStop(); });
    }
    HRESULT TestThreadPause(LONG nValue) override {
        return Call([&] { return proxy_.TestThreadPause(nValue); });
    }
    HRESULT TestThreadResume(LONG nRet) override {
        return Call([&] { return proxy_.TestThreadResume(nRet); });
    }
    // The high half of the signature comes first here, while GetTaskStatus returns the low half
    // first. The error pointer may be null, and its target keeps its old value when the bus call
    // throws.
    HRESULT RunScheduleTask(LONG nSigHigh, LONG nSigLow, LONG* error) override {
        return Call([&] {
            auto [hr, err] = proxy_.RunScheduleTask(nSigHigh, nSigLow);
            if (error)
                *error = err;
            return hr;
        });
    }
    HRESULT ReloadScheduleSettings() override {
        return Call([&] { return proxy_.ReloadScheduleSettings(); });
    }
    HRESULT GetTaskStatus(LONG* nSigLow, LONG* nSigHigh, LONG* status) override {
        return Call([&] {
            auto [hr, low, high, st] = proxy_.GetTaskStatus();
            if (nSigLow)
                *nSigLow = low;
            if (nSigHigh)
                *nSigHigh = high;
            if (status)
                *status = st;
            return hr;
        });
    }
    HRESULT SetZovCtrlApp(LONG zovctrl_app) override {
        return Call([&] { return proxy_.SetZovCtrlApp(zovctrl_app); });
    }
    HRESULT HoldOneClickFiles() override {
        return Call([&] { return proxy_.HoldOneClickFiles(); });
    }
    HRESULT ReleaseOneClickFiles() override {
        return Call([&] { return proxy_.ReleaseOneClickFiles(); });
    }

private:
    // sdbus-c++ wants registerProxy in the constructor of the most derived class and
    // unregisterProxy in its destructor, so that nothing is dispatched to a half-built or
    // half-destroyed object.
    struct Proxy : sdbus::ProxyInterfaces<org::zov::ZovServ::IZovCtrl_proxy> {
        Proxy(sdbus::IConnection& c, std::string dest, std::string path)
            : ProxyInterfaces(c, std::move(dest), std::move(path)) {
            registerProxy();
        }
        ~Proxy() { unregisterProxy(); }
    };

    static void CopyBack(const std::vector<uint8_t>& out, BYTE* buf, ULONG size) {
        // The smaller size wins: a 10-byte reply to an 8-byte buffer copies 8 bytes, and a shorter
        // reply leaves the tail of the buffer as it was.
        if (buf && size)
            std::memcpy(buf, out.data(), std::min<size_t>(out.size(), size));
    }

    template <typename F>
    HRESULT Call(F&& f) {
        // Held for the whole call, so a slow Mount makes other callers wait. The mutex is not
        // recursive: f must not call another method of this object that uses Call.
        std::lock_guard<std::mutex> one(lock_);
        try {
            HRESULT hr = f();
            if (!zs::Succeeded(hr))
                SetLastError(DWORD(hr));
            return hr;
        } catch (const sdbus::Error& e) {
            HRESULT hr = HrOf(e);
            SetLastError(DWORD(hr));
            return hr;
        } catch (...) {
            SetLastError(DWORD(zs::E_FAIL));
            return zs::E_FAIL;
        }
    }

    std::mutex lock_;
    // Declared before proxy_, which is built on it and must be destroyed before it.
    std::unique_ptr<sdbus::IConnection> conn_;
    Proxy proxy_;
};

// ---- the sinks ----

std::mutex g_windowsLock;
HWND g_guiWnd = nullptr;
HWND g_taskWnd = nullptr;

// Returns a copy and releases the lock before the handle is used, so a window that handles a sent
// message may subscribe again without blocking on g_windowsLock.
HWND GuiWindow() {
    std::lock_guard<std::mutex> g(g_windowsLock);
    return g_guiWnd;
}
HWND TaskWindow() {
    std::lock_guard<std::mutex> g(g_windowsLock);
    return g_taskWnd;
}

// A text of `count` UTF-16 units including the terminator; null when there is none.
WString TextOf(const std::vector<uint16_t>& units, uint32_t count) {
    // The count comes with the signal, so it is limited to the units that arrived. The units a, b,
    // NUL, c with count 4 give "ab"; no units give an empty string.
    size_t n = std::min<size_t>(units.size(), count);
    WString t(units.begin(), units.begin() + long(n));
    size_t z = t.find(u'\0');
    if (z != WString::npos)
        t.resize(z);
    return t;
}

// The result points into t, so t must live until the window has handled the message. That requires
// SendMessage; a posted message would outlive the local text.
LPARAM TextParam(const WString& t) {
    return reinterpret_cast<LPARAM>(t.c_str());
}

class CSchEventSink final : public sdbus::ProxyInterfaces<org::zov::ZovServ::ISchEvent_proxy> {
public:
    explicit CSchEventSink(sdbus::IConnection& c) : ProxyInterfaces(c, zs::kBusName, zs::kObjectPath) {
        registerProxy();
    }
    ~CSchEventSink() { unregisterProxy(); }

private:
    void onStartRunTask(const int32_t& nSigLow, const int32_t&, const int32_t& status) override {
        // The window must see the new last-run time when it hears of the end.
        if (status == 1)
            g_Scheduler.LoadScheduler();
        // The reload above does not depend on a window, so g_Scheduler follows finished runs even
        // when nobody is subscribed.
        HWND wnd = TaskWindow();
        if (!wnd)
            return;
        PostMessage(wnd, WM_TASK_RUN_EVENT, WPARAM(nSigLow), LPARAM(status));
    }
};

// Texts go out with SendMessage, which holds the event thread until the window has handled them.
// Both sinks share that thread, so a slow window also delays the task signals.
class CGuiEventSink final : public sdbus::ProxyInterfaces<org::zov::ZovServ::IGuiEvent_proxy> {
public:
    explicit CGuiEventSink(sdbus::IConnection& c) : ProxyInterfaces(c, zs::kBusName, zs::kObjectPath) {
        registerProxy();
    }
    ~CGuiEventSink() { unregisterProxy(); }

private:
    void onIdle_update_progress(const int32_t& sub_percent, const int32_t& percent,
                                const int32_t& remaining_second, const std::vector<uint16_t>& info,
                                const uint32_t& nSize) override {
        HWND wnd = GuiWindow();
        if (!wnd)
            return;
        // Two 16-bit values share WPARAM, sub_percent in the low half: 30 with percent 5 gives 5 x
        // 65536 + 30 = 327710.
        SendMessage(wnd, WM_GUI_EVENT_UPDATE, WPARAM((sub_percent & 0xFFFF) | (uint32_t(percent) << 16)),
                    LPARAM(remaining_second));
        // nSize counts the terminator, so 1 means an empty text and no info message is sent.
        if (!info.empty() && nSize != 1) {
            const WString t = TextOf(info, nSize);
            SendMessage(wnd, WM_GUI_EVENT_INFO, 0, TextParam(t));
        }
    }
    // The service has answered already (it never waits for a client); the window is still shown the
    // question, as the event tells it.
    void onPop_diglog(const int32_t& type, const int32_t& opts, const int32_t&,
                      const std::vector<uint16_t>& msg, const uint32_t& nSize) override {
        HWND wnd = GuiWindow();
        if (!wnd || msg.empty() || nSize == 1)
            return;
        const WString t = TextOf(msg, nSize);
        // Packed like the progress values, with type in the low half: type 2 and opts 1 give
        // 65538.
        SendMessage(wnd, WM_GUI_EVENT_DIALOG, WPARAM((type & 0xFFFF) | (uint32_t(opts) << 16)), TextParam(t));
    }
    void onOnReportMessage(const int32_t& type, const std::vector<uint16_t>& msg, const uint32_t& length,
                           const int32_t&) override {
        HWND wnd = GuiWindow();
        // Unlike in the two handlers above, a length of 1 passes here.
        if (!wnd || msg.empty() || length == 0)
            return;
        const WString t = TextOf(msg, length);
        SendMessage(wnd, WM_GUI_EVENT_MESSAGE, WPARAM(type), TextParam(t));
    }
    void onOnReportProgress(const int32_t& percent, const int32_t& remaintime) override {
        if (HWND wnd = GuiWindow())
            PostMessage(wnd, WM_GUI_EVENT_PROGRESS, WPARAM(percent), LPARAM(remaintime));
    }
};

// The signal connection and the thread that dispatches it.
class EventThread {
public:
    // Throws when the bus cannot be reached.
    EventThread() : conn_(sdbus::createSystemBusConnection()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0)
            throw std::runtime_error("eventfd");
        // Both sinks are registered before the thread starts, so the connection is not being
        // dispatched while they are set up.
        sch_ = std::make_unique<CSchEventSink>(*conn_);
        gui_ = std::make_unique<CGuiEventSink>(*conn_);
        thread_ = std::thread([this] { Run(); });
    }
    // The flag is set before the wake-up so that the woken thread sees it. The join precedes the
    // release of the sinks, whose handlers run on that thread, and the closing of wake_, which it
    // polls. This must not run on the event thread, which cannot join itself.
    ~EventThread() {
        stop_ = true;
        // An eventfd takes an 8-byte integer. Nobody reads it back, so it stays readable and the
        // wake-up also works if the thread reaches poll only later.
        uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
        }
        thread_.join();
        sch_.reset();
        gui_.reset();
        close(wake_);
    }

private:
    void Run() {
        while (!stop_) {
            try {
                // Drain before polling: messages already read into the connection's queue need not
                // make the socket readable again.
                while (conn_->processPendingRequest()) {
                    // Checked between messages so that a steady stream of signals cannot hold up
                    // the shutdown.
                    if (stop_)
                        return;
                }
                // Fetched anew in each round, because the wanted events and the timeout change
                // with the state of the connection.
                auto pd = conn_->getEventLoopPollData();
                pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_, POLLIN, 0}};
                if (poll(fds, 2, pd.getPollTimeout()) < 0 && errno != EINTR)
                    return;
            } catch (...) {
                return;  // the bus is gone: no more events
            }
        }
    }

    // First member, so it outlives the sinks that refer to it, also when the constructor throws
    // halfway.
    std::unique_ptr<sdbus::IConnection> conn_;
    int wake_ = -1;
    std::unique_ptr<CSchEventSink> sch_;
    std::unique_ptr<CGuiEventSink> gui_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Guards g_proxy and g_events, which are set and cleared together. ZovServInitialize holds it
// during the whole connection attempt, so a second caller waits and then finds the finished
// connection.
std::mutex g_connLock;
CtrlProxy* g_proxy = nullptr;
EventThread* g_events = nullptr;

// One attempt: a proxy whose Attach the service answered.
std::unique_ptr<CtrlProxy> TryConnect(HRESULT& hr) {
    // The proxy's constructor throws when the bus cannot be reached, while Attach reports through
    // its result. Both reasons end up in hr, from which RegisterZovServ chooses its next step.
    try {
        auto p = std::make_unique<CtrlProxy>();
        hr = p->Attach();
        if (zs::Succeeded(hr))
            return p;
    } catch (const sdbus::Error& e) {
        hr = HrOf(e);
    } catch (...) {
        hr = zs::E_FAIL;
    }
    return nullptr;
}

std::unique_ptr<CtrlProxy> RegisterZovServ() {
    Timings t;
    std::string program;
    {
        std::lock_guard<std::mutex> g(g_settingsLock);
        t = g_timings;
        program = g_program.empty() ? DefaultProgram() : g_program;
    }
    HRESULT hr = zs::E_FAIL;
    if (auto p = TryConnect(hr))
        return p;
    CTRACE(ZOV_TRACE_ERROR, DWORD(hr), u"First get ICTRL from %s failed", u"ZovServ");
    if (hr == zs::E_ACCESSDENIED) {
        // The service runs and refuses this caller: registering or waiting changes nothing.
        SetLastError(DWORD(hr));
        return nullptr;
    }
    // The program registers itself as the service and ends; the bus then starts it on demand.
    Process reg;
    SpawnOptions opt;
    opt.stdOut = Stdio::Null;
    opt.stdErr = Stdio::Null;
    // A failed start is not final; the attempts below are still made.
    if (!reg.Spawn(program, {program, "-Service"}, opt)) {
        CTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create process %s.exe failed", u"ZovServ");
    } else {
        CTRACE(ZOV_TRACE_INFO, 0, u"%s.exe PID=%u", u"ZovServ", DWORD(reg.Pid()));
        // The outcome of the wait is not examined, as the attempts below show whether the service
        // can be reached.
        reg.Wait(t.waitMs);
    }
    for (int i = 0; i < t.tries; ++i) {
        if (auto p = TryConnect(hr))
            return p;
        // No sleep follows the last attempt: with the defaults, 20 tries sleep 19 times, 114 s in
        // all.
        if (i + 1 < t.tries)
            Sleep(t.sleepMs);
    }
    CTRACE(ZOV_TRACE_ERROR, DWORD(hr), u"Second get ICTRL from %s failed", u"ZovServ");
    SetLastError(DWORD(hr));
    return nullptr;
}

// Holding g_connLock keeps ZovServUninitialize from clearing the handles between the check and the
// assignment. A null wnd ends the subscription.
BOOL Subscribe(HWND& slot, HWND wnd) {
    std::lock_guard<std::mutex> c(g_connLock);
    if (!g_proxy || !g_events)
        return FALSE;
    std::lock_guard<std::mutex> g(g_windowsLock);
    slot = wnd;
    return TRUE;
}

}  // namespace

void ZovServSetConnectTimings(DWORD waitMs, int tries, DWORD sleepMs) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    // A count below 1 becomes 1, so at least one attempt follows the start of the program.
    g_timings = {waitMs, tries < 1 ? 1 : tries, sleepMs};
}

void ZovServSetProgram(const std::string& path) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_program = path;
}

// Calls are not counted: a repeated call returns TRUE at once, and a single ZovServUninitialize
// ends the connection. A step that fails undoes the ones before it.
extern "C" BOOL ZovServInitialize() {
    try {
        std::lock_guard<std::mutex> c(g_connLock);
        if (g_proxy)
            return TRUE;
        std::unique_ptr<CtrlProxy> p = RegisterZovServ();
        if (!p)
            return FALSE;
        if (!ZovScheduleInitClient()) {
            p->Detach();
            return FALSE;
        }
        std::unique_ptr<EventThread> events;
        try {
            events = std::make_unique<EventThread>();
        } catch (...) {
            ZovScheduleUninitClient();
            p->Detach();
            // Set after the undo steps, because a failing Detach would replace the last error.
            SetLastError(DWORD(zs::ZOV_E_SERVER_UNAVAILABLE));
            return FALSE;
        }
        // Ownership passes to the globals only here, after the last step that can fail.
        g_events = events.release();
        g_proxy = p.release();
        g_pCtrl = g_proxy;
        return TRUE;
    } catch (...) {
        // An exception must not leave a function with C linkage.
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// Returns TRUE even when nothing was connected or a step threw. Callers must have finished their
// own calls through g_pCtrl, as the proxy is destroyed here.
extern "C" BOOL ZovServUninitialize() {
    try {
        // Declared outside the locked block, so that joining the thread and detaching happen after
        // g_connLock is released.
        std::unique_ptr<CtrlProxy> p;
        std::unique_ptr<EventThread> events;
        {
            std::lock_guard<std::mutex> c(g_connLock);
            if (!g_proxy)
                return TRUE;
            {
                // With the handles cleared first, a handler that looks up its window from now on
                // finds none and sends nothing.
                std::lock_guard<std::mutex> g(g_windowsLock);
                g_guiWnd = g_taskWnd = nullptr;
            }
            events.reset(g_events);
            p.reset(g_proxy);
            g_events = nullptr;
            g_proxy = nullptr;
            g_pCtrl = nullptr;
        }
        // The sinks go first: no event is delivered once the connection is released.
        events.reset();
        // Must follow the end of the event thread, whose task sink calls
        // g_Scheduler.LoadScheduler.
        ZovScheduleUninitClient();
        p->Detach();
    } catch (...) {
    }
    return TRUE;
}

extern "C" BOOL ZovSetGuiNotifyWnd(HWND hwnd) {
    return Subscribe(g_guiWnd, hwnd);
}

extern "C" BOOL ZovSetTaskNotifyWnd(HWND hwnd) {
    return Subscribe(g_taskWnd, hwnd);
}
