/*
 * Gives windows handles in a process-wide table and delivers posted and sent messages to the
 * targets behind them. Find resolves the handle, Make builds the MSG, and a Delivery carries it
 * into the target's Accept. A message sent from another thread also carries a SendState on which
 * the sender blocks; a Delivery dropped without a reply answers 0, so closing a window releases
 * its senders. QueueWindow holds deliveries until a thread takes them, MessageLoopWindow supplies
 * such a thread, and RecordingWindow handles each one at once on the calling thread.
 */
#include "platform/win32/window.h"

#include <chrono>
#include <unordered_map>

#include "platform/win32/error.h"

namespace platform::win32 {

namespace detail {

// The sender's side of a sent message: the result and an event the sender waits on.
struct SendState {
    Event done{true, false};
    std::mutex m;
    LRESULT result = 0;
    bool answered = false;

    // The first answer wins and later ones are ignored. The result is stored before the event is
    // set, so a woken sender finds it ready.
    void Answer(LRESULT r) {
        {
            std::lock_guard lock(m);
            if (answered)
                return;
            answered = true;
            result = r;
        }
        done.Set();
    }
};

}  // namespace detail

// ---- Delivery

Delivery::Delivery(MSG msg) : msg_(std::move(msg)) {}

Delivery::Delivery(MSG msg, std::shared_ptr<detail::SendState> reply)
    : msg_(std::move(msg)), reply_(std::move(reply)) {
    msg_.sent = reply_ != nullptr;
}

// Moving leaves o.reply_ null, so the moved-from object's destructor does not answer the sender.
Delivery::Delivery(Delivery&& o) noexcept : msg_(std::move(o.msg_)), reply_(std::move(o.reply_)) {}

Delivery& Delivery::operator=(Delivery&& o) noexcept {
    if (this != &o) {
        // The delivery being overwritten will never be handled, so its sender is released first.
        if (reply_)
            reply_->Answer(0);
        msg_ = std::move(o.msg_);
        reply_ = std::move(o.reply_);
    }
    return *this;
}

Delivery::~Delivery() {
    if (reply_)
        reply_->Answer(0);
}

void Delivery::Reply(LRESULT result) {
    if (reply_) {
        // Dropping the reference afterwards keeps the destructor from answering a second time.
        reply_->Answer(result);
        reply_.reset();
    }
}

// ---- Table

namespace {

// Handles count up from 0x10000 in steps of 4 and are not reused, so a stale handle cannot reach a
// newer window.
struct Table {
    std::mutex m;
    std::unordered_map<uintptr_t, std::shared_ptr<WindowTarget>> targets;
    uintptr_t next = 0x10000;
};

Table& Windows() {
    static Table* t = new Table;  // outlives every static receiver
    return *t;
}

// Returns a shared reference, so the target stays alive after the lock is released even if another
// thread unregisters it meanwhile.
std::shared_ptr<WindowTarget> Find(HWND hwnd) {
    Table& t = Windows();
    std::lock_guard lock(t.m);
    auto it = t.targets.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == t.targets.end() ? nullptr : it->second;
}

bool CarriesText(UINT message) {
    return message == WM_SETTEXT || message == EM_REPLACESEL || message == WM_APPENDTEXT;
}

MSG Make(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    if (CarriesText(message) && lParam)
        msg.text = reinterpret_cast<const WCHAR*>(lParam);
    return msg;
}

// Delivers a sent message; returns false on timeout or a dead receiver.
bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) {
    *result = 0;
    std::shared_ptr<WindowTarget> target = Find(hwnd);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    MSG msg = Make(hwnd, message, wParam, lParam);
    // The owner thread calls the handler directly. Queueing and waiting would deadlock, because
    // the thread meant to drain the queue would be the one blocked.
    if (target->IsOwnerThread()) {
        msg.sent = true;
        *result = target->Handle(msg);
        return true;
    }
    // Shared by both sides, so an answer arriving after the sender timed out still writes to live
    // memory.
    auto state = std::make_shared<detail::SendState>();
    if (!target->Accept(Delivery(std::move(msg), state))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    target.reset();  // a receiver closing while we wait answers through the dropped delivery
    // A timeout does not withdraw the message; the receiver may still handle it later.
    if (state->done.Wait(timeoutMs) != WAIT_OBJECT_0) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    std::lock_guard lock(state->m);
    *result = state->result;
    return true;
}

}  // namespace

// The table's reference keeps the target alive until UnregisterWindow is called, even if the
// creator lets go of its own.
HWND RegisterWindow(std::shared_ptr<WindowTarget> target) {
    if (!target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = Windows();
    std::lock_guard lock(t.m);
    const uintptr_t id = t.next;
    t.next += 4;
    t.targets.emplace(id, std::move(target));
    return reinterpret_cast<HWND>(id);
}

BOOL UnregisterWindow(HWND hwnd) {
    std::shared_ptr<WindowTarget> gone;  // released outside the table lock
    Table& t = Windows();
    std::lock_guard lock(t.m);
    auto it = t.targets.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == t.targets.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Locals are destroyed in reverse order, so gone outlives the lock. A target destructor that
    // called back into the table would otherwise deadlock on the mutex.
    gone = std::move(it->second);
    t.targets.erase(it);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    return Find(hwnd) != nullptr;
}

BOOL IsWindowOwnerThread(HWND hwnd) {
    std::shared_ptr<WindowTarget> target = Find(hwnd);
    return target && target->IsOwnerThread() ? TRUE : FALSE;
}

// Success means the target accepted the message, not that a handler has processed it.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<WindowTarget> target = Find(hwnd);
    if (!target || !target->Accept(Delivery(Make(hwnd, message, wParam, lParam)))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// A return of 0 is ambiguous: the handler may have returned it or delivery may have failed.
// Callers that must know should use SendMessageTimeout.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    Send(hwnd, message, wParam, lParam, INFINITE, &result);
    return result;
}

BOOL SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                        LRESULT* result) {
    LRESULT r = 0;
    const bool ok = Send(hwnd, message, wParam, lParam, timeoutMs, &r);
    if (result)
        *result = r;
    return ok ? TRUE : FALSE;
}

namespace {

BOOL SendText(HWND hwnd, UINT message, WStringView text) {
    // Must stay in scope until Send returns, since lParam points into it.
    const WString copy(text);  // zero-terminated for the receiver
    LRESULT r = 0;
    return Send(hwnd, message, 0, reinterpret_cast<LPARAM>(copy.c_str()), INFINITE, &r) ? TRUE : FALSE;
}

}  // namespace

BOOL SetWindowText(HWND hwnd, WStringView text) {
    return SendText(hwnd, WM_SETTEXT, text);
}

BOOL SetProgressPos(HWND hwnd, int pos) {
    LRESULT r = 0;
    return Send(hwnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0, INFINITE, &r) ? TRUE : FALSE;
}

BOOL AppendWindowText(HWND hwnd, WStringView text) {
    return SendText(hwnd, WM_APPENDTEXT, text);
}

// ---- QueueWindow

QueueWindow::QueueWindow(Handler handler) : handler_(std::move(handler)) {}

// Registration needs a shared_ptr to the window, so it cannot happen in the constructor. The table
// then holds a reference too, and Close is what removes it.
std::shared_ptr<QueueWindow> QueueWindow::Create(Handler handler) {
    std::shared_ptr<QueueWindow> w(new QueueWindow(std::move(handler)));
    w->hwnd_ = RegisterWindow(w);
    return w;
}

QueueWindow::~QueueWindow() = default;

void QueueWindow::Close() {
    std::deque<Delivery> dropped;
    {
        std::lock_guard lock(m_);
        if (closed_)
            return;
        // Closing and emptying the queue under one lock means no delivery can slip in between and
        // be stranded.
        closed_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    UnregisterWindow(hwnd_);
    // dropped goes here, answering any waiting senders with 0.
}

// False for every thread until Take or BindToCurrentThread has recorded an owner.
bool QueueWindow::IsOwnerThread() const {
    std::lock_guard lock(m_);
    return owner_ != 0 && owner_ == GetCurrentThreadId();
}

// On refusal d is not moved from, so the caller still holds it and its destructor answers the
// sender.
bool QueueWindow::Accept(Delivery&& d) {
    {
        std::lock_guard lock(m_);
        if (closed_)
            return false;
        queue_.push_back(std::move(d));
    }
    cv_.notify_one();
    return true;
}

LRESULT QueueWindow::Handle(const MSG& msg) {
    return handler_ ? handler_(msg) : 0;
}

// Returns false on timeout, or when the window is closed and nothing is queued. Posted messages
// are just handed to the caller; sent ones are also run through the handler and answered here.
bool QueueWindow::Take(MSG& out, DWORD timeoutMs) {
    Delivery d;
    {
        std::unique_lock lock(m_);
        // Whichever thread took most recently counts as the owner.
        owner_ = GetCurrentThreadId();
        auto ready = [&] { return !queue_.empty() || closed_; };
        // INFINITE is a marker, so it must not reach wait_for as a count of milliseconds.
        if (timeoutMs == INFINITE) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
            return false;
        }
        if (queue_.empty())
            return false;
        d = std::move(queue_.front());
        queue_.pop_front();
    }
    // The lock is released by now, so the handler may post to this window or call Pending without
    // deadlocking on m_.
    out = d.Msg();
    if (d.IsSent())
        d.Reply(Handle(out));
    return true;
}

bool QueueWindow::GetMessage(MSG& out, DWORD timeoutMs) {
    return Take(out, timeoutMs);
}

// Removes the message it finds, so a second call sees the next one.
bool QueueWindow::PeekMessage(MSG& out) {
    return Take(out, 0);
}

void QueueWindow::BindToCurrentThread() {
    std::lock_guard lock(m_);
    owner_ = GetCurrentThreadId();
}

size_t QueueWindow::Pending() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

// ---- MessageLoopWindow

MessageLoopWindow::MessageLoopWindow(Handler handler) : queue_(QueueWindow::Create(handler)) {
    // The thread captures the queue, not this object, and so keeps the queue alive by itself.
    std::shared_ptr<QueueWindow> q = queue_;
    Event ready(true, false);
    thread_ = Thread::Start([q, handler, ready]() -> DWORD {
        // Bound before ready is set, so once the constructor returns, the loop thread is already
        // known as the owner.
        q->BindToCurrentThread();
        ready.Set();
        MSG msg;
        while (q->GetMessage(msg)) {
            if (msg.message == WM_QUIT)
                break;
            if (!msg.sent && handler)
                handler(msg);  // sent ones were answered by the queue's handler
        }
        return 0;
    });
    ready.Wait();
}

MessageLoopWindow::~MessageLoopWindow() {
    Stop();
    // When the loop thread itself destroys the window, waiting would mean waiting for itself.
    if (thread_.Id() != GetCurrentThreadId())
        thread_.Wait();
    // Comes after the wait, so the loop can finish what was queued ahead of WM_QUIT; senders
    // queued behind it are answered with 0.
    queue_->Close();
}

// WM_QUIT joins the end of the queue, so earlier messages are still handled. Does not wait for the
// thread to end.
void MessageLoopWindow::Stop() {
    PostMessage(queue_->Hwnd(), WM_QUIT, 0, 0);
}

// ---- RecordingWindow

std::shared_ptr<RecordingWindow> RecordingWindow::Create() {
    std::shared_ptr<RecordingWindow> w(new RecordingWindow());
    w->hwnd_ = RegisterWindow(w);
    return w;
}

RecordingWindow::~RecordingWindow() = default;

// Runs in the caller's thread with no queue, so the effect is visible as soon as the post or send
// returns. For posted messages Reply does nothing.
bool RecordingWindow::Accept(Delivery&& d) {
    const LRESULT r = Handle(d.Msg());
    d.Reply(r);
    return true;
}

LRESULT RecordingWindow::Handle(const MSG& msg) {
    std::lock_guard lock(m_);
    messages_.push_back(msg);
    switch (msg.message) {
        case WM_SETTEXT:
            text_ = msg.text;
            return TRUE;
        case PBM_SETPOS: {
            // The sender gets the previous position: after 30, setting 50 returns 30.
            const int old = pos_;
            pos_ = static_cast<int>(msg.wParam);
            return old;
        }
        case WM_APPENDTEXT:
        case EM_REPLACESEL:
            appended_ += msg.text;
            return 0;
        default:
            return 0;
    }
}

// Returns a copy made under the lock, so a test can examine it while other threads keep
// delivering.
std::vector<MSG> RecordingWindow::Messages() const {
    std::lock_guard lock(m_);
    return messages_;
}

WString RecordingWindow::Text() const {
    std::lock_guard lock(m_);
    return text_;
}

int RecordingWindow::Position() const {
    std::lock_guard lock(m_);
    return pos_;
}

WString RecordingWindow::Appended() const {
    std::lock_guard lock(m_);
    return appended_;
}

}  // namespace platform::win32
