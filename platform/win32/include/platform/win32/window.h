// Window handles and messages.
//
// A window handle (HWND) names a receiver registered in a process-wide table. PostMessage queues a
// message for the receiver; SendMessage delivers it on the receiver's own thread while the caller
// waits (a call made on that thread runs directly). Hosts plug in through WindowTarget: the GUI
// registers its widgets, the daemon a MessageLoopWindow, tests a QueueWindow or a RecordingWindow.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

// Message numbers are the contract between senders and receivers.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;  // lParam: const WCHAR* (zero-terminated)
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT EM_SETSEL = 0x00B1;      // wParam start, lParam end; -1, -1 puts the caret at the end
constexpr UINT EM_REPLACESEL = 0x00C2;  // lParam: const WCHAR* replacing the selection
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;  // wParam: new position
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETPOS = WM_USER + 8;
// Appends text at the end of an edit or rich-edit box: lParam const WCHAR*. One message, so that a
// receiver need not keep a selection between EM_SETSEL and EM_REPLACESEL.
constexpr UINT WM_APPENDTEXT = WM_APP + 0x3F0;

namespace platform::win32 {

// One message. For WM_SETTEXT, EM_REPLACESEL and WM_APPENDTEXT the table copies the text from lParam
// into text when the message is posted or sent, so a queued copy never points at freed memory
// (lParam itself is passed on unchanged).
struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    WString text;
    bool sent = false;  // delivered by SendMessage (the sender waits for the result)
};

namespace detail {
struct SendState;
}

// One message on its way to a receiver. Move-only. A sent message releases its sender with the
// result given to Reply, or with 0 when the delivery is dropped unanswered (receiver closed).
class Delivery {
public:
    Delivery() = default;
    explicit Delivery(MSG msg);  // a posted message
    Delivery(MSG msg, std::shared_ptr<detail::SendState> reply);
    Delivery(Delivery&&) noexcept;
    Delivery& operator=(Delivery&&) noexcept;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery();

    const MSG& Msg() const { return msg_; }
    bool IsSent() const { return reply_ != nullptr; }
    void Reply(LRESULT result);

private:
    MSG msg_;
    std::shared_ptr<detail::SendState> reply_;
};

// What a host implements to receive messages. A GUI widget adaptor answers IsOwnerThread with "the
// calling thread is the widget's thread", moves the Delivery into a custom event posted to the widget
// in Accept, and on that event calls its handler and Reply; Handle calls the handler directly.
class WindowTarget {
public:
    virtual ~WindowTarget() = default;
    // True when the calling thread is the one that handles this receiver's messages; a SendMessage
    // from it calls Handle directly.
    virtual bool IsOwnerThread() const = 0;
    // Queues a delivery for the owner thread. False when the receiver no longer accepts messages
    // (the delivery is then dropped, which releases a waiting sender).
    virtual bool Accept(Delivery&& d) = 0;
    // Handles a message on the owner thread.
    virtual LRESULT Handle(const MSG& msg) = 0;
};

// Registers a receiver and returns its new handle (handles are never reused).
HWND RegisterWindow(std::shared_ptr<WindowTarget> target);
// Removes a handle from the table; later messages to it fail. Returns FALSE for an unknown handle.
BOOL UnregisterWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// True when the calling thread handles hwnd's messages (a SendMessage from it would run directly, a
// post-and-wait from it would wait for itself).
BOOL IsWindowOwnerThread(HWND hwnd);

// FALSE (last error ERROR_INVALID_WINDOW_HANDLE) for a dead handle or a receiver that refuses.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Returns the receiver's result; 0 with ERROR_INVALID_WINDOW_HANDLE for a dead handle, and 0 when
// the receiver goes away before answering.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessage, but gives up after timeoutMs: FALSE with ERROR_TIMEOUT (the message may still be
// handled later; its result is then discarded).
BOOL SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                        LRESULT* result);

// The window operations the system's own displays use, as messages any receiver can observe.
BOOL SetWindowText(HWND hwnd, WStringView text);     // WM_SETTEXT
BOOL SetProgressPos(HWND hwnd, int pos);             // PBM_SETPOS
BOOL AppendWindowText(HWND hwnd, WStringView text);  // WM_APPENDTEXT

// A plain message queue, pumped by whichever thread calls GetMessage/PeekMessage. The pumping thread
// is its owner (SendMessage from it runs directly). A sent message is answered by the handler (0 when
// there is none) on the pumping thread as it is taken, and is then returned as well.
class QueueWindow : public WindowTarget, public std::enable_shared_from_this<QueueWindow> {
public:
    using Handler = std::function<LRESULT(const MSG&)>;
    // Makes a queue window and registers it.
    static std::shared_ptr<QueueWindow> Create(Handler handler = {});
    ~QueueWindow() override;

    HWND Hwnd() const { return hwnd_; }
    // Waits up to timeoutMs for a message. False on timeout (and after Close, once empty).
    bool GetMessage(MSG& out, DWORD timeoutMs = INFINITE);
    // Takes a message if one is queued, without waiting.
    bool PeekMessage(MSG& out);
    // Number of queued messages.
    size_t Pending() const;
    // Makes the calling thread the owner before it first pumps.
    void BindToCurrentThread();
    // Unregisters and drops what is queued (releasing waiting senders); later posts fail.
    void Close();

    bool IsOwnerThread() const override;
    bool Accept(Delivery&& d) override;
    LRESULT Handle(const MSG& msg) override;

private:
    explicit QueueWindow(Handler handler);
    bool Take(MSG& out, DWORD timeoutMs);

    Handler handler_;
    HWND hwnd_ = nullptr;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Delivery> queue_;
    bool closed_ = false;
    DWORD owner_ = 0;
};

// A receiver with its own message-loop thread that hands every message to a handler (the daemon's
// hidden window). Destroying it stops the loop and waits for the thread.
class MessageLoopWindow {
public:
    using Handler = std::function<LRESULT(const MSG&)>;
    explicit MessageLoopWindow(Handler handler);
    ~MessageLoopWindow();
    MessageLoopWindow(const MessageLoopWindow&) = delete;
    MessageLoopWindow& operator=(const MessageLoopWindow&) = delete;

    HWND Hwnd() const { return queue_ ? queue_->Hwnd() : nullptr; }
    DWORD ThreadId() const { return thread_.Id(); }
    // Stops the loop after what is queued; safe from the loop thread itself.
    void Stop();

private:
    std::shared_ptr<QueueWindow> queue_;
    Thread thread_;
};

// A receiver that handles every message at once on the calling thread and records it: a stand-in
// for a control (label, progress bar, rich-edit box) in tests. Thread-safe.
class RecordingWindow : public WindowTarget {
public:
    static std::shared_ptr<RecordingWindow> Create();
    ~RecordingWindow() override;

    HWND Hwnd() const { return hwnd_; }
    // Unregisters it (the table holds a reference until then).
    void Close() { UnregisterWindow(hwnd_); }
    std::vector<MSG> Messages() const;
    // The effect of the messages so far: window text (WM_SETTEXT), progress position (PBM_SETPOS,
    // -1 before any), and text appended (WM_APPENDTEXT / EM_REPLACESEL).
    WString Text() const;
    int Position() const;
    WString Appended() const;

    bool IsOwnerThread() const override { return true; }
    bool Accept(Delivery&& d) override;
    LRESULT Handle(const MSG& msg) override;

private:
    RecordingWindow() = default;
    HWND hwnd_ = nullptr;
    mutable std::mutex m_;
    std::vector<MSG> messages_;
    WString text_;
    int pos_ = -1;
    WString appended_;
};

}  // namespace platform::win32
