/*
 * Multiplexes the bus connection, a message queue, a timer and the stop signals over one poll
 * call, so that their handlers run one after another on the loop thread. Other threads only queue
 * deliveries or set the quit flag, and then write to an eventfd that wakes the poll. Dispatch
 * makes one pass; Run repeats it until quit_ is set, and Pump lends single passes to code that has
 * to wait on the loop thread.
 */
#include "servloop.h"

#include "platform/win32/sync.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

using namespace platform::win32;

namespace zovserv {

// The hidden window as a receiver of the platform's message table: deliveries queue here and the
// loop thread handles them; an eventfd wakes the loop.
class ServiceLoop::LoopWindow : public WindowTarget {
public:
    LoopWindow(int wake, Handler handler) : wake_(wake), handler_(std::move(handler)) {}

    void Bind() { owner_ = GetCurrentThreadId(); }
    bool IsOwnerThread() const override { return GetCurrentThreadId() == owner_.load(); }
    // Called from any thread. EAGAIN means the eventfd's counter is full, so a wake-up is already
    // pending and the queued delivery will still be seen.
    bool Accept(Delivery&& d) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_)
                return false;
            queue_.push_back(std::move(d));
        }
        uint64_t one = 1;
        return write(wake_, &one, sizeof one) == sizeof one || errno == EAGAIN;
    }
    LRESULT Handle(const MSG& msg) override { return handler_ ? handler_(msg) : 0; }

    // Handles what is queued now.
    void Drain() {
        // The lock covers only the removal from the queue. A handler that posts to this same
        // window enters Accept, which would deadlock if the mutex were still held.
        for (;;) {
            Delivery d;
            {
                std::lock_guard<std::mutex> g(m_);
                if (queue_.empty())
                    return;
                d = std::move(queue_.front());
                queue_.pop_front();
            }
            LRESULT r = Handle(d.Msg());
            d.Reply(r);
        }
    }
    // Later deliveries are refused; queued ones are dropped, which releases their senders.
    void Close() {
        // Declared before the guard and therefore destroyed after it: the deliveries are released
        // with the mutex already free.
        std::deque<Delivery> dropped;
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        dropped.swap(queue_);
    }

private:
    int wake_;
    Handler handler_;
    // Atomic because sending threads compare their own id with it.
    std::atomic<DWORD> owner_{0};
    std::mutex m_;
    std::deque<Delivery> queue_;
    bool closed_ = false;
};

void ServiceLoop::BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceLoop::ServiceLoop() : bus_(sdbus::createSystemBusConnection()) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // A signalfd only yields signals that are blocked; otherwise their default action would end
    // the process first.
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (wake_ < 0 || timer_ < 0 || signals_ < 0)
        throw std::runtime_error("loop descriptors");
}

ServiceLoop::~ServiceLoop() {
    // The window goes before the descriptors are closed, since Accept writes to wake_ and that
    // number could by then belong to another file.
    DestroyWindow();
    bus_.reset();
    for (int fd : {wake_, timer_, signals_})
        if (fd >= 0)
            close(fd);
}

HWND ServiceLoop::CreateWindow(Handler handler) {
    window_ = std::make_shared<LoopWindow>(wake_, std::move(handler));
    window_->Bind();
    hwnd_ = RegisterWindow(window_);
    return hwnd_;
}

void ServiceLoop::DestroyWindow() {
    if (!window_)
        return;
    UnregisterWindow(hwnd_);
    window_->Close();
    window_.reset();
    hwnd_ = nullptr;
}

// A period of 1500 ms becomes 1 s and 500000000 ns, and the first tick comes one full period from
// now. With 0 the spec stays zero, which disarms the timer.
void ServiceLoop::SetTimer(DWORD periodMs, std::function<void()> callback) {
    itimerspec spec{};
    if (periodMs) {
        spec.it_interval.tv_sec = periodMs / 1000;
        spec.it_interval.tv_nsec = long(periodMs % 1000) * 1000000L;
        spec.it_value = spec.it_interval;
    }
    tick_ = periodMs ? std::move(callback) : nullptr;
    timerfd_settime(timer_, 0, &spec, nullptr);
}

void ServiceLoop::Quit() {
    // Set before the wake-up is written, so the loop finds the flag when it wakes. The write's
    // result does not matter: a full counter wakes the poll as well.
    quit_ = true;
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
}

// Handles what the bus has; a connection that fails ends the loop (the window keeps working, so
// that a running job can still be waited for).
void ServiceLoop::ProcessBus() {
    if (!busOk_)
        return;
    try {
        while (bus_->processPendingRequest()) {
        }
    } catch (const std::exception&) {
        busOk_ = false;
        quit_ = true;
    }
}

void ServiceLoop::Dispatch(DWORD timeoutMs) {
    // Messages the library has already read into memory do not make the descriptor readable, so
    // they are handled before the poll can block.
    ProcessBus();
    sdbus::IConnection::PollData pd{-1, 0, 0};
    int wait = -1;
    if (busOk_) {
        try {
            pd = bus_->getEventLoopPollData();
            wait = pd.getPollTimeout();
        } catch (const std::exception&) {
            busOk_ = false;
            quit_ = true;
        }
    }
    if (!busOk_)
        pd.fd = -1;  // poll skips it
    // A bus timeout of -1 means no limit: with timeoutMs 200 it becomes 200, while a bus timeout
    // of 50 stays 50.
    if (timeoutMs != INFINITE && (wait < 0 || DWORD(wait) > timeoutMs))
        wait = int(timeoutMs);
    pollfd fds[4] = {{pd.fd, pd.events, 0}, {wake_, POLLIN, 0}, {timer_, POLLIN, 0}, {signals_, POLLIN, 0}};
    if (poll(fds, 4, wait) < 0) {
        if (errno == EINTR)
            return;
        throw std::runtime_error("poll");
    }
    // The counter is cleared before the queue is drained; a delivery that arrives in between wakes
    // the next pass instead of being lost.
    if (fds[1].revents & POLLIN) {
        uint64_t n;
        if (read(wake_, &n, sizeof n) < 0) {
        }
    }
    if (fds[3].revents & POLLIN) {
        signalfd_siginfo si;
        while (read(signals_, &si, sizeof si) == sizeof si) quit_ = true;
    }
    if (window_)
        window_->Drain();
    if (fds[2].revents & POLLIN) {
        uint64_t n;
        // The read returns how many periods have passed, but several missed ones still give a
        // single tick.
        if (read(timer_, &n, sizeof n) == sizeof n && tick_)
            tick_();
    }
    ProcessBus();
}

// Does not look at quit_, so messages keep moving after a stop has been requested.
void ServiceLoop::Pump(DWORD timeoutMs) {
    Dispatch(timeoutMs);
}

void ServiceLoop::Run() {
    while (!quit_) Dispatch(INFINITE);
}

}  // namespace zovserv
