// Several workers, a cancel thread and a pause thread against one record and a real owner thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/msgbox.h"
#include "platform/win32/text.h"
#include "thread_gui_fixture.h"
#include "zovpub/thread_gui.h"

using namespace platform::win32;
using zovtest::FakeOwner;
using zovtest::Record;
using zovtest::WithWatchdog;

namespace {

// Four workers with 400 steps make 1600 reports. A line every 25 steps gives 16 lines per worker,
// 64 in all.
constexpr int kWorkers = 4;
constexpr int kSteps = 400;
constexpr int kLineEvery = 25;

// Searches again one character after each hit, so overlapping matches count too.
size_t Count(const WString& haystack, const WString& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != WString::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

TEST(ThreadGuiMt, FourWorkersAndACancelQuestionNeverDeadlock) {
    // Atomic because the hook runs on the owner's thread while the test body belongs to another.
    std::atomic<int> boxes{0};
    SetMessageBoxHook([&](HWND, WStringView, WStringView, UINT) {
        ++boxes;
        return IDNO;  // "do not cancel"
    });
    Record r;
    FakeOwner owner(&r.data);
    owner.Attach();
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, kWorkers * kSteps);
    r.data.ops->set_sub_progress_total(&r.data, kWorkers * kSteps, 1.0);

    std::atomic<int> questions{0};
    WithWatchdog(120000, [&] {
        std::vector<Thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.push_back(Thread::Start([&r, w]() -> DWORD {
                for (int i = 0; i < kSteps; ++i) {
                    if (i % kLineEvery == 0) {
                        // The closing semicolon keeps the lines distinct: without it, a search for
                        // "w0-25" would also find "w0-250".
                        const WString line =
                            FromUtf8("w" + std::to_string(w) + "-" + std::to_string(i) + ";");
                        r.data.ops->append_message_to_info_box(&r.data, line.c_str());
                        r.data.ops->set_prompt_message(&r.data, line.c_str());
                    }
                    r.data.ops->sub_progress_update(&r.data, 1);
                }
                return 0;
            }));
        // The cancel path: hold the post mutex, which halts every worker at its next report, and ask
        // through the same record meanwhile.
        Thread cancel = Thread::Start([&]() -> DWORD {
            for (int i = 0; i < 10; ++i) {
                // The lock lasts for the whole loop pass, including the Sleep, so workers stay
                // halted for the question and a moment after it. The owner answers while this
                // thread holds the mutex; serving a dialog must therefore not need that mutex, or
                // both threads would wait for each other.
                MutexLock halt(r.data.hPostMutex);
                const DWORD answer = ZovThrowDlg(&r.data, ZOV_DLG_QUESTION, ZOV_OPTIONS_YESNO, u"%s",
                                                 u"Do you want to cancel?");
                if (answer == ZOV_ANSWER_NO)
                    ++questions;
                Sleep(1);
            }
            return 0;
        });
        for (auto& t : workers) t.Wait();
        cancel.Wait();
        // Show what the last report left pending.
        r.data.ops->update_percentage(&r.data);
    });
    // The hook refers to the local counter boxes, so it must be removed before the test returns.
    SetMessageBoxHook({});

    EXPECT_EQ(questions.load(), 10);
    EXPECT_EQ(boxes.load(), 10);
    // No step may be lost between the workers: 4 * 400 single units must add up to exactly 1600.
    EXPECT_EQ(r.data.subDone, static_cast<ULONGLONG>(kWorkers * kSteps));
    EXPECT_EQ(r.data.remaining, 0u);
    EXPECT_EQ(r.data.percent, 100);
    EXPECT_EQ(owner.bar->Position(), 100);
    EXPECT_EQ(owner.subBar->Position(), 100);
    // Every info line reached the box exactly once.
    const WString shown = owner.info->Appended();
    for (int w = 0; w < kWorkers; ++w)
        for (int i = 0; i < kSteps; i += kLineEvery) {
            const WString line = FromUtf8("w" + std::to_string(w) + "-" + std::to_string(i) + ";");
            EXPECT_EQ(Count(shown, line), 1u) << ToUtf8(line);
        }
    // Workers overwrite each other's prompt and their order is not fixed, so the test can only
    // expect some text here, not a particular line.
    EXPECT_FALSE(owner.prompt->Text().empty());
}

TEST(ThreadGuiMt, PauseHoldingTheStringsMutexHaltsAndResumes) {
    // A pause takes the strings mutex from another thread until it is told to go on; workers halt at
    // their next report and continue afterwards.
    Record r;
    FakeOwner owner(&r.data);
    owner.Attach();
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, 1000);
    r.data.ops->set_sub_progress_total(&r.data, 1000, 1.0);
    std::atomic<int> reports{0};
    Event resume(false, false);
    Event paused(true, false);
    WithWatchdog(120000, [&] {
        Thread pause = Thread::Start([&]() -> DWORD {
            MutexLock hold(r.data.hStringsMutex);
            paused.Set();
            resume.Wait();
            return 0;
        });
        // The worker starts only after the mutex is known to be held; otherwise it could finish
        // some reports before the pause.
        paused.Wait();
        Thread worker = Thread::Start([&]() -> DWORD {
            for (int i = 0; i < 1000; ++i) {
                r.data.ops->sub_progress_update(&r.data, 1);
                ++reports;
            }
            return 0;
        });
        // The worker is expected to be stuck inside its very first report. The counter goes up
        // only after a report returns, so it must still be 0.
        EXPECT_EQ(worker.Wait(50), WAIT_TIMEOUT);
        EXPECT_EQ(reports.load(), 0);
        resume.Set();
        worker.Wait();
        pause.Wait();
    });
    EXPECT_EQ(reports.load(), 1000);
    EXPECT_EQ(r.data.percent, 100);
}

TEST(ThreadGuiMt, OwnerGoingAwayMidJobReleasesWorkers) {
    Record r;
    auto owner = std::make_unique<FakeOwner>(&r.data);
    owner->Attach();
    r.data.threaded = 1;
    // Matches the work below: 4 workers with 25000 single units each.
    r.data.ops->set_progress_total(&r.data, 100000);
    r.data.ops->set_sub_progress_total(&r.data, 100000, 1.0);
    WithWatchdog(120000, [&] {
        std::vector<Thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.push_back(Thread::Start([&r]() -> DWORD {
                for (int i = 0; i < 25000; ++i) r.data.ops->sub_progress_update(&r.data, 1);
                return 0;
            }));
        Sleep(20);
        // Stop ends the message loop, joins the owner thread and closes the queue window. A worker
        // waiting at that moment must be let go, and later posts go to a closed window.
        owner->Stop();  // window closed while workers wait for it
        for (auto& t : workers) t.Wait();
    });
    // Counting does not depend on the window, so the workers still finish all 100000 units after
    // the owner is gone.
    EXPECT_EQ(r.data.remaining, 0u);
}

}  // namespace
