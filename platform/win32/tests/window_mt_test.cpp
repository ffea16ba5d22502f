/*
 * Checks message passing between threads, windows that record control operations, and message
 * boxes answered without a user. Posted messages wait in the receiver's queue, while a send blocks
 * its caller until the receiving thread pumps and the handler answers, the time runs out or the
 * window closes. The tests follow both paths and then check what happens once a handle is dead.
 * The message box hook is global state, so its test removes it again.
 */
#include "platform/win32/window.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/error.h"
#include "platform/win32/msgbox.h"

using namespace platform::win32;

namespace {

// WM_USER starts the range for a window's own messages, which keeps this clear of system ones such
// as WM_SETTEXT.
constexpr UINT kPing = WM_USER + 7;

TEST(Window, PostToQueueAndToDeadHandle) {
    auto q = QueueWindow::Create();
    ASSERT_TRUE(IsWindow(q->Hwnd()));
    EXPECT_TRUE(PostMessage(q->Hwnd(), kPing, 1, 2));
    EXPECT_TRUE(PostMessage(q->Hwnd(), kPing + 1, 3, 4));
    MSG m;
    ASSERT_TRUE(q->PeekMessage(m));
    EXPECT_EQ(m.message, kPing);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam, 2);
    EXPECT_FALSE(m.sent);
    // A timeout of 0 is enough, because the second message is already queued; messages come out in
    // posting order.
    ASSERT_TRUE(q->GetMessage(m, 0));
    EXPECT_EQ(m.message, kPing + 1);
    EXPECT_FALSE(q->GetMessage(m, 10));  // timeout, empty

    // The value is kept so that calls can be made with it after the window is gone.
    const HWND h = q->Hwnd();
    q->Close();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, kPing, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // 0 is also a valid answer from a handler, so the last error is what shows the failure.
    EXPECT_EQ(SendMessage(h, kPing, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessage(nullptr, kPing, 0, 0));
}

TEST(Window, SendRunsOnThePumpingThreadAndCopiesText) {
    std::atomic<DWORD> handledOn{0};
    // The answer depends on the message: the text length for WM_SETTEXT, 7 for others, so each
    // reply proves which one the handler saw.
    auto q = QueueWindow::Create([&](const MSG& m) -> LRESULT {
        handledOn = GetCurrentThreadId();
        return m.message == WM_SETTEXT ? static_cast<LRESULT>(m.text.size()) : 7;
    });
    // Manual reset lets the pump poll it with Wait(0) without using up the signal. The pump's 20
    // ms limit on GetMessage makes sure it looks again.
    Event stop(true, false);
    Thread pump = Thread::Start([&]() -> DWORD {
        MSG m;
        while (stop.Wait(0) != WAIT_OBJECT_0) q->GetMessage(m, 20);
        return 0;
    });
    EXPECT_EQ(SendMessage(q->Hwnd(), kPing, 0, 0), 7);
    EXPECT_EQ(handledOn.load(), pump.Id());
    EXPECT_TRUE(SetWindowText(q->Hwnd(), u"hello"));
    LRESULT r = 0;
    // The text travels as a pointer in LPARAM, and the handler finds it in m.text; "abc" gives 3.
    EXPECT_TRUE(SendMessageTimeout(q->Hwnd(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"abc"), 10000, &r));
    EXPECT_EQ(r, 3);
    // The order matters: the pump is stopped and joined before Close, so no thread is still using
    // the queue.
    stop.Set();
    pump.Wait();
    q->Close();
}

TEST(Window, SendFromTheOwnerThreadRunsDirectly) {
    auto q = QueueWindow::Create([](const MSG& m) -> LRESULT { return static_cast<LRESULT>(m.wParam) * 2; });
    // Nothing pumps this window, so a send that was queued would never return. For the owner
    // thread the handler is called directly, giving 21 * 2 = 42 and an empty queue.
    q->BindToCurrentThread();
    EXPECT_TRUE(IsWindowOwnerThread(q->Hwnd()));
    EXPECT_EQ(SendMessage(q->Hwnd(), kPing, 21, 0), 42);
    EXPECT_EQ(q->Pending(), 0u);
    q->Close();
}

TEST(Window, SenderReleasedWhenReceiverClosesOrTimesOut) {
    auto q = QueueWindow::Create([](const MSG&) -> LRESULT { return 5; });
    LRESULT r = -1;
    EXPECT_FALSE(SendMessageTimeout(q->Hwnd(), kPing, 0, 0, 20, &r));  // nobody pumps
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Starts at -1 so that the 0 expected later can only come from the released send.
    std::atomic<LRESULT> result{-1};
    // The timed-out send above is still counted in the queue, so a Pending of 2 means that this
    // thread's send has arrived.
    Thread sender = Thread::Start([&]() -> DWORD {
        result = SendMessage(q->Hwnd(), kPing, 0, 0);
        return 0;
    });
    while (q->Pending() < 2) Sleep(1);
    q->Close();  // drops both queued sends, answering the waiting sender with 0
    ASSERT_EQ(sender.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
}

TEST(Window, MessageLoopWindowHandlesPostedAndSent) {
    std::atomic<int> posted{0};
    std::atomic<DWORD> sentOn{0};
    // The handler runs on the window's own thread and uses the two atomics, which are declared
    // first so that they outlive the window.
    MessageLoopWindow loop([&](const MSG& m) -> LRESULT {
        if (m.sent) {
            sentOn = GetCurrentThreadId();
            return 99;
        }
        ++posted;
        return 0;
    });
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(PostMessage(loop.Hwnd(), kPing, 0, 0));
    EXPECT_EQ(SendMessage(loop.Hwnd(), kPing, 0, 0), 99);
    EXPECT_EQ(sentOn.load(), loop.ThreadId());
    // An answered send does not prove that the earlier posts were handled, so they are awaited
    // separately, for up to about 10 seconds.
    for (int i = 0; i < 2000 && posted < 10; ++i) Sleep(5);
    EXPECT_EQ(posted.load(), 10);
}

TEST(Window, RecordingWindowShowsTheControlOperations) {
    auto w = RecordingWindow::Create();
    // -1 means that no position has been set yet.
    EXPECT_EQ(w->Position(), -1);
    EXPECT_TRUE(SetWindowText(w->Hwnd(), u"Backing up"));
    EXPECT_TRUE(SetProgressPos(w->Hwnd(), 40));
    EXPECT_TRUE(AppendWindowText(w->Hwnd(), u"one\r\n"));
    EXPECT_TRUE(AppendWindowText(w->Hwnd(), u"two"));
    EXPECT_EQ(w->Text(), u"Backing up");
    EXPECT_EQ(w->Position(), 40);
    // Appended text is collected apart from the window text, which an append leaves unchanged.
    EXPECT_EQ(w->Appended(), u"one\r\ntwo");
    EXPECT_EQ(w->Messages().size(), 4u);
    w->Close();
    EXPECT_FALSE(SetProgressPos(w->Hwnd(), 50));
}

TEST(MsgBox, DefaultAnswersWithoutHookAndHookAnswersChecked) {
    struct Case {
        UINT type;
        int expected;
    };
    // Without a hook the answer is the default button, and icon bits do not affect the choice. For
    // example, MB_YESNO with MB_DEFBUTTON2 gives the second button, No.
    const Case cases[] = {
        {MB_OK, IDOK},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_OKCANCEL | MB_ICONERROR, IDOK},
        {MB_RETRYCANCEL | MB_DEFBUTTON4, IDRETRY},  // past the last button: the first
    };
    for (const Case& c : cases) EXPECT_EQ(MessageBox(nullptr, u"t", u"c", c.type), c.expected) << c.type;

    WString seenText, seenCaption;
    UINT seenType = 0;
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    // The views are copied into strings to be read after the call.
    SetMessageBoxHook([&](HWND, WStringView text, WStringView caption, UINT type) {
        seenText = text;
        seenCaption = caption;
        seenType = type;
        return type == MB_YESNO ? IDYES : IDRETRY;
    });
    EXPECT_EQ(MessageBox(nullptr, u"Delete?", u"Tandrel", MB_YESNO), IDYES);
    EXPECT_EQ(seenText, u"Delete?");
    EXPECT_EQ(seenCaption, u"Tandrel");
    EXPECT_EQ(seenType, MB_YESNO);
    // The hook is asked here too, but its answer does not fit the box and the default button is
    // used instead.
    EXPECT_EQ(MessageBox(nullptr, u"x", u"y", MB_OK), IDOK);  // IDRETRY is no button of an OK box
    SetMessageBoxHook({});
    // With the hook removed, the default is back: the first button, Yes.
    EXPECT_EQ(MessageBox(nullptr, u"x", u"y", MB_YESNO), IDYES);
}

}  // namespace
