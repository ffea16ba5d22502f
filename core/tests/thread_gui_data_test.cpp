/*
 * Drives a progress record through its ops table and checks the counters, the posts to the owner
 * window, the message boxes and the worker thread control. Reports made on a watchdog thread stand
 * for a worker: with threaded set and an owner attached, they post to the owner's queue and wait
 * until it has served the record. Without threaded, boxes appear on the calling thread. A
 * message-box hook records each box and supplies its answer, so questions need no user.
 */
#include "zovpub/thread_gui.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/msgbox.h"
#include "thread_gui_fixture.h"
#include "zovpub/heap.h"

using namespace platform::win32;
using zovtest::FakeOwner;
using zovtest::Record;
using zovtest::WithWatchdog;

namespace {

// What the message-box hook saw.
struct BoxLog {
    struct Box {
        WString text, caption;
        UINT type;
        DWORD thread;
    };
    std::vector<Box> boxes;
    int answer = IDOK;
};

// Keeps a reference to the log, so the BoxLog must be declared before the scope and outlive it.
// The destructor installs an empty hook rather than the previous one, so scopes must not be
// nested.
class HookScope {
public:
    explicit HookScope(BoxLog& log) {
        SetMessageBoxHook([&log](HWND, WStringView text, WStringView caption, UINT type) {
            // The thread id is taken inside the hook, which lets tests tell a box shown by the
            // owner thread from one shown by the caller.
            log.boxes.push_back({WString(text), WString(caption), type, GetCurrentThreadId()});
            return log.answer;
        });
    }
    ~HookScope() { SetMessageBoxHook({}); }
};

TEST(ThreadGui, ProgressCases) {
    struct Case {
        const char* name;
        ULONGLONG total, subTotal;
        double weight;
        std::vector<INT> amounts;
        ULONGLONG subDone, remaining;
        INT subPercent, percent, posts;
    };
    // Amounts are multiplied by the weight before they count. For "weight 2", 100 becomes 200: 200
    // of 500 is 40 percent of the sub task, 200 of 1000 is 20 percent of the total, and 800
    // remain. For "overshoot caps", 30 + 30 + 50 would be 110 but stops at 100. In "below one
    // percent", 2 of 1000 rounds down to 0, so no percentage changes and nothing is posted.
    const Case cases[] = {
        {"no total", 0, 100, 1.0, {50}, 0, 0, 0, 0, 0},
        {"no sub total", 100, 0, 1.0, {50}, 0, 100, 0, 0, 0},
        {"overshoot caps", 100, 100, 1.0, {30, 30, 50}, 100, 0, 100, 100, 3},
        {"weight 2", 1000, 500, 2.0, {100}, 200, 800, 40, 20, 1},
        {"below one percent posts nothing", 1000, 1000, 1.0, {1, 1}, 2, 998, 0, 0, 0},
        {"negative is a huge unsigned amount", 100, 100, 1.0, {-1}, 100, 0, 100, 100, 1},
        {"huge weight saturates", 100, 100, 1e300, {1}, 100, 0, 100, 100, 1},
        {"negative weight adds nothing", 100, 100, -1.0, {10}, 0, 100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        FakeOwner owner(&r.data);
        // Attach before the first report: setting the window handles resets both percentages to
        // zero.
        owner.Attach();
        r.data.threaded = 1;
        r.data.ops->set_progress_total(&r.data, c.total);
        r.data.ops->set_sub_progress_total(&r.data, c.subTotal, c.weight);
        // The reports run on a separate thread because each post waits for the owner. If that wait
        // never ended, the watchdog would end the program after a minute instead of letting the
        // test hang.
        WithWatchdog(60000, [&] {
            for (INT a : c.amounts) r.data.ops->sub_progress_update(&r.data, a);
        });
        EXPECT_EQ(r.data.subDone, c.subDone);
        EXPECT_EQ(r.data.remaining, c.remaining);
        EXPECT_EQ(r.data.subPercent, c.subPercent);
        EXPECT_EQ(r.data.percent, c.percent);
        EXPECT_EQ(owner.progressPosts.load(), c.posts);
    }
}

TEST(ThreadGui, PercentagePostsOnEveryCallAndDisplayShowsEverything) {
    Record r;
    FakeOwner owner(&r.data);
    owner.Attach();
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, 200);
    r.data.ops->set_sub_progress_total(&r.data, 100, 1.0);
    WithWatchdog(60000, [&] {
        // Prompts and info lines are only stored here. They reach the controls with the next
        // progress post, which is why the five calls before update_percentage give a single post.
        r.data.ops->set_prompt_message(&r.data, u"Backing up disk 1");
        r.data.ops->set_sub_prompt_message(&r.data, u"Partition C:");
        r.data.ops->append_message_to_info_box(&r.data, u"first\r\n");
        r.data.ops->append_message_to_info_box(&r.data, u"second\r\n");  // must not replace the first
        r.data.ops->sub_progress_update(&r.data, 50);
        r.data.ops->update_percentage(&r.data);  // no change, still posts
    });
    // One post comes from the step to 50 percent and one from update_percentage. The total bar
    // shows 25 because 50 of 200 units are done.
    EXPECT_EQ(owner.progressPosts.load(), 2);
    EXPECT_EQ(owner.subBar->Position(), 50);
    EXPECT_EQ(owner.bar->Position(), 25);
    EXPECT_EQ(owner.subText->Text(), u"50 %");
    EXPECT_EQ(owner.text->Text(), u"25 %");
    EXPECT_EQ(owner.prompt->Text(), u"Backing up disk 1");
    EXPECT_EQ(owner.subPrompt->Text(), u"Partition C:");
    EXPECT_EQ(owner.info->Appended(), u"first\r\nsecond\r\n");
    // Serving a post takes the pending texts out of the record, so a later post cannot show the
    // same info line twice.
    EXPECT_EQ(r.data.pendingInfo, nullptr);
    EXPECT_EQ(r.data.pendingPrompt, nullptr);
    EXPECT_TRUE(r.data.moreInfo.empty());
}

TEST(ThreadGui, ElapsedAndRemainingSecondsFromTheStartTime) {
    Record r;
    r.data.ops->set_progress_total(&r.data, 1000000000);
    r.data.ops->set_sub_progress_total(&r.data, 1000000000, 1.0);
    // With 100 seconds gone and half of the units done, the other half is estimated at 100 seconds
    // too. The tolerance of 1 allows for the clock ticking over between this line and the report.
    r.data.startTime = static_cast<DWORD>(std::time(nullptr)) - 100;
    r.data.ops->sub_progress_update(&r.data, 500000000);  // no owner: computed, nothing posted
    EXPECT_EQ(r.data.percent, 50);
    EXPECT_NEAR(r.data.elapsedSeconds, 100, 1);
    EXPECT_NEAR(static_cast<double>(r.data.remainingSeconds), 100, 1);
    // Started this very second: no rate yet, the estimate stays.
    r.data.startTime = static_cast<DWORD>(std::time(nullptr)) + 5;  // clock stepped back: no crash
    r.data.ops->sub_progress_update(&r.data, 100000000);
    // 500000000 + 100000000 of 1000000000 units gives 60 percent; the count goes on whatever the
    // start time says.
    EXPECT_EQ(r.data.percent, 60);
    // A new window takes over: percentages start again.
    libzovpub_set_window_handle(&r.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    EXPECT_EQ(r.data.percent, 0);
    EXPECT_EQ(r.data.subPercent, 0);
}

TEST(ThreadGui, QuietPostsNothingAndAsksNothing) {
    BoxLog log;
    HookScope hook(log);
    Record r;
    FakeOwner owner(&r.data);
    // The owner is attached and threaded is set, so posting would be possible. The zero counts
    // below therefore come from quiet alone.
    owner.Attach();
    r.data.quiet = 1;
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, 100);
    r.data.ops->set_sub_progress_total(&r.data, 100, 1.0);
    WithWatchdog(60000, [&] {
        r.data.ops->sub_progress_update(&r.data, 50);
        r.data.ops->update_percentage(&r.data);
        EXPECT_EQ(ZovThrowDlg(&r.data, ZOV_DLG_QUESTION, ZOV_OPTIONS_YESNO, u"%s", u"Go?"), 0u);
        // The last error is kept per thread, so it must be set on the same thread that calls
        // report_error, inside the body.
        SetLastError(ERROR_ACCESS_DENIED);
        r.data.ops->report_error(&r.data);
    });
    EXPECT_EQ(owner.progressPosts.load(), 0);
    EXPECT_EQ(owner.dialogPosts.load(), 0);
    EXPECT_TRUE(log.boxes.empty());
}

TEST(ThreadGui, AnswersByOptionsAndBoxResult) {
    struct Case {
        DWORD options;
        int boxResult;
        DWORD answer;
        UINT buttons;
    };
    // The default button is the one that does least: No, Cancel, or Retry in the middle of
    // abort/retry/ignore. IDABORT comes back as ZOV_ANSWER_CANCEL, and an options value that
    // matches no known set, such as 12345, falls back to a plain OK box.
    const Case cases[] = {
        {ZOV_OPTIONS_YESNO, IDNO, ZOV_ANSWER_NO, MB_YESNO | MB_DEFBUTTON2},
        {ZOV_OPTIONS_YESNO, IDYES, ZOV_ANSWER_YES, MB_YESNO | MB_DEFBUTTON2},
        {ZOV_OPTIONS_YESNOCANCEL, IDNO, ZOV_ANSWER_NO, MB_YESNOCANCEL | MB_DEFBUTTON3},
        {ZOV_OPTIONS_OKCANCEL, IDCANCEL, ZOV_ANSWER_CANCEL, MB_OKCANCEL | MB_DEFBUTTON2},
        {ZOV_OPTIONS_RETRYCANCEL, IDRETRY, ZOV_ANSWER_RETRY, MB_RETRYCANCEL | MB_DEFBUTTON2},
        {ZOV_OPTIONS_ABORTRETRYIGNORE, IDABORT, ZOV_ANSWER_CANCEL, MB_ABORTRETRYIGNORE | MB_DEFBUTTON2},
        {ZOV_OPTIONS_ABORTRETRYIGNORE, IDIGNORE, ZOV_ANSWER_IGNORE, MB_ABORTRETRYIGNORE | MB_DEFBUTTON2},
        {ZOV_ANSWER_OK, IDOK, ZOV_ANSWER_OK, MB_OK},
        {12345, IDOK, ZOV_ANSWER_OK, MB_OK},
    };
    BoxLog log;
    HookScope hook(log);
    Record r;
    libzovpub_set_strings(&r.data, nullptr, nullptr, nullptr, nullptr, nullptr, u"Tandrel");
    for (const Case& c : cases) {
        // Cleared for each case, so that a size of 1 proves this question showed exactly one box
        // and index 0 belongs to it.
        log.boxes.clear();
        log.answer = c.boxResult;
        EXPECT_EQ(ZovThrowDlg(&r.data, ZOV_DLG_QUESTION, c.options, u"%s", u"Sure?"), c.answer) << c.options;
        ASSERT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(log.boxes[0].type, c.buttons | MB_ICONQUESTION);
        EXPECT_EQ(log.boxes[0].caption, u"Tandrel");
        EXPECT_EQ(log.boxes[0].thread, GetCurrentThreadId());  // not threaded: shown on the caller
    }
}

// With no hook installed, a question gets the answer of its default button. Yes/no has
// MB_DEFBUTTON2, hence No; yes/no/cancel has MB_DEFBUTTON3, hence Cancel.
TEST(ThreadGui, DefaultAnswersWithoutAHook) {
    Record r;
    EXPECT_EQ(ZovThrowDlg(&r.data, 6, ZOV_OPTIONS_YESNO, u"%s", u"q"), ZOV_ANSWER_NO);
    EXPECT_EQ(ZovThrowDlg(&r.data, 6, ZOV_OPTIONS_YESNOCANCEL, u"%s", u"q"), ZOV_ANSWER_CANCEL);
    EXPECT_EQ(ZovThrowDlg(&r.data, 6, ZOV_OPTIONS_ABORTRETRYIGNORE, u"%s", u"q"), ZOV_ANSWER_RETRY);
    EXPECT_EQ(ZovThrowDlg(&r.data, 3, ZOV_ANSWER_OK, u"%s", u"q"), ZOV_ANSWER_OK);
}

TEST(ThreadGui, KindsGiveIcons) {
    BoxLog log;
    HookScope hook(log);
    Record r;
    // Kinds 0 and 9 stand for the fallback: a kind without an icon of its own gets the information
    // icon.
    const std::pair<INT, UINT> kinds[] = {
        {2, MB_ICONWARNING},  {3, MB_ICONERROR},       {4, MB_ICONERROR},      {5, MB_ICONERROR},
        {6, MB_ICONQUESTION}, {0, MB_ICONINFORMATION}, {9, MB_ICONINFORMATION}};
    for (auto [kind, icon] : kinds) {
        r.data.ops->popup_dialog_box(&r.data, nullptr, kind, ZOV_ANSWER_OK, u"x");
        // The type also carries the button bits, so the mask leaves just the icon for the
        // comparison.
        EXPECT_EQ(log.boxes.back().type & MB_ICONMASK, icon) << kind;
    }
    r.data.ops->popup_dialog_box(&r.data, nullptr, 0, ZOV_ANSWER_OK, nullptr);
    // A null text still shows a box, with this row of question marks as its placeholder.
    EXPECT_EQ(log.boxes.back().text, u"????????????");
}

TEST(ThreadGui, QuestionTextFormatting) {
    BoxLog log;
    HookScope hook(log);
    Record r;
    // Percent signs inside an argument are plain text. Only the format string itself is scanned
    // for conversions.
    ZovThrowDlg(&r.data, 3, 8, u"%s", u"100% done, %d %s");
    EXPECT_EQ(log.boxes.back().text, u"100% done, %d %s");
    // Here %S takes a narrow string while %s takes a wide one. 1 << 40 is 1099511627776, which
    // needs the 64-bit conversion. 99.25 lies exactly halfway and rounds to the even digit, 99.2,
    // and the width of 5 pads it with one space, hence two spaces after the colon.
    ZovThrowDlg(&r.data, 3, 8, u"%s(%d)-%S. %I64u bytes, %c: %5.1f%%", u"Copy", 42, "writer",
                static_cast<ULONGLONG>(1) << 40, u'C', 99.25);
    EXPECT_EQ(log.boxes.back().text, u"Copy(42)-writer. 1099511627776 bytes, C:  99.2%");
    const size_t shown = log.boxes.size();
    // An empty or null format result returns 0 without a box, so callers must be ready for a value
    // that no button produced.
    EXPECT_EQ(ZovThrowDlg(&r.data, 3, 8, u"%s", u""), 0u);  // nothing to show
    EXPECT_EQ(ZovThrowDlg(&r.data, 3, 8, nullptr), 0u);
    EXPECT_EQ(log.boxes.size(), shown);
    // Missing or mismatched arguments show a marker instead of reading what was never passed.
    ZovThrowDlg(&r.data, 3, 8, u"%s and %d", 5);
    // The integer 5 does not fit %s and gives <?s>; nothing is left for %d, which gives <!d>.
    EXPECT_EQ(log.boxes.back().text, u"<?s> and <!d>");
}

TEST(ThreadGui, ThreadedQuestionGoesThroughTheOwnerThread) {
    BoxLog log;
    log.answer = IDYES;
    HookScope hook(log);
    Record r;
    FakeOwner owner(&r.data);
    r.data.threaded = 1;
    // No owner window yet: the preset OK at once, nothing shown.
    WithWatchdog(60000, [&] { EXPECT_EQ(ZovThrowDlg(&r.data, 6, 6, u"%s", u"Go?"), ZOV_ANSWER_OK); });
    EXPECT_TRUE(log.boxes.empty());
    owner.Attach();
    WithWatchdog(60000, [&] { EXPECT_EQ(ZovThrowDlg(&r.data, 6, 6, u"%s", u"Go?"), ZOV_ANSWER_YES); });
    ASSERT_EQ(log.boxes.size(), 1u);
    // The worker only posts the question and waits. The owner's message loop picks it up and shows
    // the box, so the hook runs on the owner's thread.
    EXPECT_EQ(log.boxes[0].thread, owner.ThreadId());
    EXPECT_EQ(log.boxes[0].text, u"Go?");
    EXPECT_EQ(owner.dialogPosts.load(), 1);
    // The question text is dropped from the record once the answer is in.
    EXPECT_EQ(r.data.dialogText, nullptr);
}

TEST(ThreadGui, ReportErrorShowsAnErrorBox) {
    BoxLog log;
    HookScope hook(log);
    Record r;
    SetLastError(ERROR_ACCESS_DENIED);
    r.data.ops->report_error(&r.data);
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_EQ(log.boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(log.boxes[0].text.empty());
    // The placeholder would mean that no message text was found for the error code.
    EXPECT_NE(log.boxes[0].text, u"????????????");
}

TEST(ThreadGui, WorkerNeverWaitsForAnOwnerThatCannotAnswer) {
    Record r;
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, 100);
    r.data.ops->set_sub_progress_total(&r.data, 100, 1.0);

    // A dead owner handle: the post fails and nobody is waited for.
    {
        // Leaving this block destroys the owner, but the record keeps its window handle. The calls
        // after it therefore work with a handle whose window is closed.
        FakeOwner owner(&r.data);
        owner.Attach();
        owner.Stop();
    }
    WithWatchdog(60000, [&] {
        r.data.ops->update_percentage(&r.data);
        EXPECT_EQ(ZovThrowDlg(&r.data, 6, 6, u"%s", u"q"), ZOV_ANSWER_OK);
    });

    // An owner that takes the post but goes away without answering.
    auto silent = QueueWindow::Create();
    libzovpub_set_window_handle(&r.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, silent->Hwnd(), nullptr);
    // Waiting for a pending message makes sure that the post has gone through before the window
    // closes. Closing earlier would only repeat the dead handle case above.
    Thread closer = Thread::Start([&]() -> DWORD {
        while (silent->Pending() == 0) Sleep(1);
        silent->Close();
        return 0;
    });
    WithWatchdog(60000, [&] { r.data.ops->update_percentage(&r.data); });
    closer.Wait();

    // An owner that is detached (ten zero handles) while a worker waits.
    auto busy = QueueWindow::Create();
    libzovpub_set_window_handle(&r.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, busy->Hwnd(), nullptr);
    Thread detacher = Thread::Start([&]() -> DWORD {
        while (busy->Pending() == 0) Sleep(1);
        // Here the window stays open and only the record lets go of it, so the waiting worker must
        // be released by the change of handles, not by a closed window.
        libzovpub_set_window_handle(&r.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
        return 0;
    });
    WithWatchdog(60000, [&] { r.data.ops->update_percentage(&r.data); });
    detacher.Wait();
    busy->Close();
}

TEST(ThreadGui, OwnerThreadReportingDoesItsOwnWork) {
    BoxLog log;
    log.answer = IDNO;
    HookScope hook(log);
    Record r;
    FakeOwner owner(&r.data);
    owner.Attach();
    r.data.threaded = 1;
    r.data.ops->set_progress_total(&r.data, 100);
    r.data.ops->set_sub_progress_total(&r.data, 100, 1.0);
    DWORD answer = 0;
    WithWatchdog(60000, [&] {
        // The calls inside run on the owner's own thread. If they posted and waited as a worker
        // does, the thread would wait for a message that only it can serve.
        owner.RunOnOwner([&] {
            r.data.ops->append_message_to_info_box(&r.data, u"from the owner");
            r.data.ops->sub_progress_update(&r.data, 30);
            answer = ZovThrowDlg(&r.data, 6, 6, u"%s", u"Stop?");
        });
    });
    EXPECT_EQ(answer, ZOV_ANSWER_NO);
    EXPECT_EQ(owner.subBar->Position(), 30);
    EXPECT_EQ(owner.info->Appended(), u"from the owner");
    EXPECT_EQ(owner.progressPosts.load(), 0);  // done in place, not posted to itself
    EXPECT_FALSE(r.data.hGuiDone.IsSet());     // no stale signal left for the next worker
}

DWORD PollingWorker(LPVOID p) {
    auto* data = static_cast<THREAD_GUI_DATA*>(p);
    while (!data->stop) Sleep(1);
    // A distinctive exit code, so the test can tell that the worker saw stop and returned by
    // itself.
    return 7;
}

TEST(ThreadGui, StartAndStopThread) {
    EXPECT_FALSE(libzovpub_stop_thread(nullptr, 1));
    Record r;
    EXPECT_FALSE(libzovpub_stop_thread(&r.data, 1));  // no worker: its state cannot be read
    // With a count of 0 the call only raises the stop flag and does not look at the worker, so it
    // succeeds even though none was started.
    EXPECT_TRUE(libzovpub_stop_thread(&r.data, 0));
    EXPECT_EQ(r.data.stop.load(), 1);

    ASSERT_TRUE(libzovpub_start_thread(&r.data, PollingWorker));
    // Starting clears the flag left by the stop above; otherwise PollingWorker would return at
    // once.
    EXPECT_EQ(r.data.stop.load(), 0);
    EXPECT_TRUE(libzovpub_stop_thread(&r.data, 50));
    EXPECT_EQ(r.data.hThread.ExitCode(), 7u);
    EXPECT_TRUE(libzovpub_stop_thread(&r.data, 1));  // ended worker, one look

    Event release(true, false);
    // The worker's only parameter carries the record, and its lambda captures nothing, so the
    // event is reached through a static pointer.
    static Event* s_release;
    s_release = &release;
    ASSERT_TRUE(libzovpub_start_thread(&r.data, [](LPVOID) -> DWORD {
        s_release->Wait();
        return 0;
    }));
    EXPECT_FALSE(libzovpub_stop_thread(&r.data, 1));  // still running after its one look
    release.Set();
    // The worker must have ended before the event and the record go out of scope.
    EXPECT_EQ(r.data.hThread.Wait(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(libzovpub_start_thread(&r.data, nullptr));
}

TEST(ThreadGui, InitSetStringsAndDestroyFreeEverything) {
    // A bare structure instead of Record, since the fields are inspected after the explicit
    // destroy call and no destructor should destroy it again.
    THREAD_GUI_DATA data{};
    ASSERT_TRUE(libzovpub_init_thread_gui_data(&data));
    EXPECT_EQ(data.ops, libzovpub_thread_gui_ops());
    EXPECT_EQ(data.dialogAnswer, ZOV_ANSWER_OK);
    EXPECT_EQ(data.hGuiDone.Wait(0), WAIT_TIMEOUT);  // auto-reset, clear
    data.hGuiDone.Set();
    EXPECT_EQ(data.hGuiDone.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(data.hGuiDone.Wait(0), WAIT_TIMEOUT);
    libzovpub_set_strings(&data, u"a", nullptr, u"c", nullptr, nullptr, u"Tandrel");
    // Each call replaces the whole set: a null clears the earlier string instead of keeping it, so
    // "c" and the caption are gone afterwards.
    libzovpub_set_strings(&data, u"a2", u"b2", nullptr, nullptr, u"e2", nullptr);  // old copies freed
    EXPECT_EQ(WString(data.captions[0]), u"a2");
    EXPECT_EQ(data.captions[2], nullptr);
    EXPECT_EQ(data.msgBoxCaption, nullptr);
    data.ops->append_message_to_info_box(&data, u"1");
    data.ops->append_message_to_info_box(&data, u"2");
    data.ops->set_prompt_message(&data, u"p");
    data.ops->set_prompt_message(&data, u"p2");
    EXPECT_EQ(WString(data.pendingPrompt), u"p2");
    // Info lines queue up, while a new prompt replaces the old one. Taking the first line moves
    // "2" into pendingInfo and hands "1" to the caller, who must release it with libzovpub_xfree.
    WCHAR* first = libzovpub_take_pending_info(&data);
    EXPECT_EQ(WString(first), u"1");
    libzovpub_xfree(first);
    EXPECT_EQ(WString(data.pendingInfo), u"2");
    libzovpub_destory_thread_gui_data(&data);  // frees the rest (leak checkers see it)
    EXPECT_EQ(data.pendingInfo, nullptr);
    EXPECT_EQ(data.captions[0], nullptr);
    EXPECT_EQ(data.ops, nullptr);
    EXPECT_FALSE(data.hGuiDone.IsValid());
}

}  // namespace
