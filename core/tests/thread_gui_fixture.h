// Test owner for progress records: a real thread pumping a queue window that serves the record the
// way a progress window does, with recording stand-ins for its controls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/win32/sync.h"
#include "platform/win32/window.h"
#include "zovpub/thread_gui.h"

namespace zovtest {

using namespace platform::win32;

class FakeOwner {
public:
    explicit FakeOwner(THREAD_GUI_DATA* data) : data_(data) {
        queue_ = QueueWindow::Create();
        Event bound(true, false);
        thread_ = Thread::Start([this, bound]() -> DWORD {
            queue_->BindToCurrentThread();
            bound.Set();
            MSG m;
            while (queue_->GetMessage(m)) {
                if (m.message == WM_QUIT)
                    break;
                if (m.message == WM_THREAD_GUI_PROGRESS) {
                    ++progressPosts;
                    data_->ops->idle_update_progress(data_);
                } else if (m.message == WM_THREAD_GUI_DIALOG) {
                    ++dialogPosts;
                    data_->ops->idle_popup_dialog(data_);
                } else if (m.message == kRunTask) {
                    auto* task = reinterpret_cast<std::function<void()>*>(m.lParam);
                    (*task)();
                    delete task;
                }
            }
            return 0;
        });
        bound.Wait();
        prompt = RecordingWindow::Create();
        subPrompt = RecordingWindow::Create();
        subBar = RecordingWindow::Create();
        bar = RecordingWindow::Create();
        subText = RecordingWindow::Create();
        text = RecordingWindow::Create();
        info = RecordingWindow::Create();
    }

    ~FakeOwner() {
        Stop();
        for (auto* w : {&prompt, &subPrompt, &subBar, &bar, &subText, &text, &info}) (*w)->Close();
    }

    // Points the record at this owner and its controls.
    void Attach() {
        libzovpub_set_window_handle(data_, prompt->Hwnd(), subPrompt->Hwnd(), subBar->Hwnd(), bar->Hwnd(),
                                    subText->Hwnd(), text->Hwnd(), nullptr, nullptr, queue_->Hwnd(),
                                    info->Hwnd());
    }

    // Runs f on the owner's thread and waits for it.
    void RunOnOwner(std::function<void()> f) {
        Event done(true, false);
        auto* task = new std::function<void()>([f, done] {
            f();
            done.Set();
        });
        ASSERT_TRUE(PostMessage(queue_->Hwnd(), kRunTask, 0, reinterpret_cast<LPARAM>(task)));
        ASSERT_EQ(done.Wait(60000), WAIT_OBJECT_0);
    }

    void Stop() {
        if (!thread_)
            return;
        PostMessage(queue_->Hwnd(), WM_QUIT, 0, 0);
        thread_.Wait();
        thread_ = Thread();
        queue_->Close();
    }

    HWND Hwnd() const { return queue_->Hwnd(); }
    DWORD ThreadId() const { return thread_.Id(); }
    std::shared_ptr<QueueWindow> Queue() const { return queue_; }

    std::atomic<int> progressPosts{0};
    std::atomic<int> dialogPosts{0};
    std::shared_ptr<RecordingWindow> prompt, subPrompt, subBar, bar, subText, text, info;

private:
    static constexpr UINT kRunTask = WM_APP + 1;
    THREAD_GUI_DATA* data_;
    std::shared_ptr<QueueWindow> queue_;
    Thread thread_;
};

// Runs body on a thread; a body that does not end in time fails the test and ends the program,
// since a hung thread cannot be cleaned up.
inline void WithWatchdog(DWORD ms, std::function<void()> body) {
    Thread t = Thread::Start([&]() -> DWORD {
        body();
        return 0;
    });
    if (t.Wait(ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "deadlock: still running after " << ms << " ms";
        std::fprintf(stderr, "watchdog: deadlock\n");
        std::_Exit(1);
    }
}

// A record made and released by the test.
struct Record {
    THREAD_GUI_DATA data{};
    Record() { EXPECT_TRUE(libzovpub_init_thread_gui_data(&data)); }
    ~Record() { libzovpub_destory_thread_gui_data(&data); }
};

}  // namespace zovtest
