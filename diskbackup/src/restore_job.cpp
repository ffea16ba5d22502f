// The job frame shared by restore, clone and validation.
#include "restore_engine.h"

#include "single_job.h"

#include "platform/win32/window.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace zovbak::rjob {
namespace {

std::atomic<unsigned> g_pause_percent{100};

// The job that runs and the frame it runs in (one at a time: the job flag is held). The job is
// handed to its thread through g_starting.
std::unique_ptr<RestoreJob> g_job;
const JobKind* g_kind = nullptr;

THREAD_GUI_DATA* Gui() {
    return g_job->rep.gui();
}

DWORD JobThreadProc(LPVOID) {
    const JobKind* kind = g_kind;
    try {
        kind->body(*g_job);
    } catch (...) {
        ++Gui()->errorCount;
        End(false, kind->finish_key);
    }
    return 0;
}

// Builds the job for `param` and takes the process's one job; false while another job runs or
// without a record.
bool Claim(RESTORE_PARAM* param, const JobKind& kind) {
    ReportTarget target = CurrentReportTarget();
    if (!param || !target.gui)
        return false;
    if (!ClaimJob())
        return false;
    try {
        g_job = std::make_unique<RestoreJob>(*param, target);
    } catch (...) {
        ReleaseJob();
        return false;
    }
    g_kind = &kind;
    target.gui->threaded = 0;
    target.gui->stop = 0;
    return true;
}

void Unclaim() {
    g_job.reset();
    g_kind = nullptr;
    ReleaseJob();
}

}  // namespace

int StartJob(RESTORE_PARAM* param, const JobKind& kind) {
    try {
        if (!Claim(param, kind))
            return 0;
        if (!libzovpub_start_thread(Gui(), JobThreadProc)) {
            Rep().Fail(kind.source, __LINE__, __func__, kind.no_thread);
            Unclaim();
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int RunJobHere(RESTORE_PARAM* param, const JobKind& kind) {
    try {
        if (!Claim(param, kind))
            return 0;
    } catch (...) {
        return 0;
    }
    JobThreadProc(nullptr);
    return 1;
}

Reporter& Rep() {
    return g_job->rep;
}

RESTORE_PARAM* Param() {
    return g_job ? &g_job->param : nullptr;
}

void Begin() {
    THREAD_GUI_DATA* g = Gui();
    g->threaded = 1;
    g->errorCount = 0;
    g->stop = 0;
    Rep().ClearFlag();  // every job shows its own first error
}

void End(bool ok, const char* finish_key) {
    THREAD_GUI_DATA* g = Gui();
    if (ok) {
        Rep().Prompt(Text("STR_FINISHED"));
        Rep().Info(WString(u"\r\n") + Text(finish_key) + u"\r\n");
        {
            platform::win32::MutexLock lock(g->hStringsMutex);
            g->remaining = 0;
        }
    } else {
        Rep().Prompt(Text("STR_ERROR_OCCUR"));
        Rep().Info(WString(u"\r\n") + Text("STR_ERROR_OCCUR") + u"\r\n");
    }
    Rep().PostProgress();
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
    Rep().Info(WString(Text(key)) + u"\r\n");
    Rep().PostProgress();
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
