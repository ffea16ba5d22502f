// The job frame shared by restore, clone and validation.
#include "restore_engine.h"

#include "platform/win32/window.h"

#include <chrono>
#include <thread>

namespace zovbak::rjob {
namespace {

RESTORE_PARAM* g_param = nullptr;
std::atomic<unsigned> g_pause_percent{100};

const JobKind* g_kind = nullptr;  // set with the claim, read by the one job thread

THREAD_GUI_DATA* Gui() {
    return TheJob().gui;
}

DWORD JobThreadProc(LPVOID) {
    const JobKind* kind = g_kind;
    try {
        kind->body(Param());
    } catch (...) {
        ++Gui()->errorCount;
        End(false, kind->finish_key);
    }
    return 0;
}

}  // namespace

int StartJob(RESTORE_PARAM* param, const JobKind& kind) {
    try {
        if (!Claim(param))
            return 0;
        g_kind = &kind;
        if (!libzovpub_start_thread(TheJob().gui, JobThreadProc)) {
            ::zovbak::Report(kind.source, __LINE__, __func__, kind.no_thread);
            Unclaim();
            return 0;
        }
        return 1;
    } catch (...) {
        Unclaim();
        return 0;
    }
}

int RunJobHere(RESTORE_PARAM* param, const JobKind& kind) {
    try {
        if (!Claim(param))
            return 0;
    } catch (...) {
        return 0;
    }
    g_kind = &kind;
    JobThreadProc(nullptr);
    return 1;
}

bool Claim(RESTORE_PARAM* param) {
    Job& j = TheJob();
    if (!param || !j.gui)
        return false;
    int expected = 0;
    if (!j.busy.compare_exchange_strong(expected, 1))
        return false;
    g_param = param;
    j.gui->threaded = 0;
    j.gui->stop = 0;
    return true;
}

void Unclaim() {
    g_param = nullptr;
    TheJob().busy = 0;
}

RESTORE_PARAM* Param() {
    return g_param;
}

void Begin() {
    Job& j = TheJob();
    THREAD_GUI_DATA* g = j.gui;
    g->threaded = 1;
    g->errorCount = 0;
    g->stop = 0;
    std::lock_guard<std::mutex> lock(j.report_lock);
    if (j.flag)
        *j.flag = 0;  // every job shows its own first error
}

void End(bool ok, const char* finish_key) {
    THREAD_GUI_DATA* g = Gui();
    if (ok) {
        Prompt(Text("STR_FINISHED"));
        Info(WString(u"\r\n") + Text(finish_key) + u"\r\n");
        {
            platform::win32::MutexLock lock(g->hStringsMutex);
            g->remaining = 0;
        }
    } else {
        Prompt(Text("STR_ERROR_OCCUR"));
        Info(WString(u"\r\n") + Text("STR_ERROR_OCCUR") + u"\r\n");
    }
    PostProgress();
    HWND owner;
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        owner = g->hwndOwner;
    }
    g->threaded = 0;
    Unclaim();
    // Last act: the receiver may start the next job at once.
    if (owner)
        platform::win32::PostMessage(owner, WM_THREAD_TASK_DONE, 0, 0);
}

void StepResult() {
    THREAD_GUI_DATA* g = Gui();
    const char* key = g->errorCount != 0 ? "STR_FAILED" : g->stop != 0 ? "STR_CANCELED" : "STR_DONE";
    Info(WString(Text(key)) + u"\r\n");
    PostProgress();
}

void SetTotals(uint64_t total, uint64_t remaining) {
    THREAD_GUI_DATA* g = Gui();
    if (g->ops)
        g->ops->set_progress_total(g, total ? total : 1);
    platform::win32::MutexLock lock(g->hStringsMutex);
    g->remaining = remaining;
}

void DropTotals(uint64_t by) {
    THREAD_GUI_DATA* g = Gui();
    platform::win32::MutexLock lock(g->hStringsMutex);
    g->total = g->total > by ? g->total - by : 1;
    g->remaining = g->remaining > by ? g->remaining - by : 0;
}

void StartStep(uint64_t total, double weight) {
    THREAD_GUI_DATA* g = Gui();
    if (g->ops)
        g->ops->set_sub_progress_total(g, total, weight);
}

void StepUpdate(uint32_t sectors) {
    THREAD_GUI_DATA* g = Gui();
    if (g->ops)
        g->ops->sub_progress_update(g, INT(sectors));
}

Answer AskRetry(const char* key) {
    THREAD_GUI_DATA* g = Gui();
    DWORD a = ZovThrowDlg(g, ZOV_DLG_ERROR, ZOV_OPTIONS_ABORTRETRYIGNORE, u"%s", Text(key));
    if (a == ZOV_ANSWER_RETRY)
        return Answer::kRetry;
    if (a == ZOV_ANSWER_IGNORE)
        return Answer::kIgnore;
    return Answer::kAbort;
}

WString WithLetter(const char* key, uint8_t letter) {
    return platform::win32::Format(WStringView(Text(key)), char16_t(letter ? letter : u'?'));
}

void Pause(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(uint64_t(ms) * g_pause_percent / 100));
}

void SetPauseScale(unsigned percent) {
    g_pause_percent = percent;
}

}  // namespace zovbak::rjob
