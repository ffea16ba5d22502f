// The job frame shared by restore, clone and validation.
#include "restore_engine.h"

#include "seams.h"
#include "single_job.h"

#include "platform/win32/window.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace zovbak::rjob {
namespace {

// Runs one job at a time on a new thread or on the caller's own. StartJob and RunJobHere both go
// through Claim, which takes the process's job flag and parks the built job in g_starting.
// JobThreadProc moves it out, runs the kind's body and passes the job to End, which reports the
// outcome, gives the flag back and posts the completion message. The RestoreJob methods report
// steps and progress through the job's THREAD_GUI_DATA, where the totals changed here are guarded
// by hStringsMutex.
std::atomic<unsigned> g_pause_percent{100};

// A claimed job on its way to the thread that runs it (one at a time: the job flag is held).
struct Frame {
    std::unique_ptr<RestoreJob> job;
    // Points at the caller's object, not a copy, so the JobKind must outlive the start of the
    // thread and its body.
    const JobKind* kind = nullptr;
};
Frame g_starting;

// Finish text (or the failure text), remaining 0, progress posted; then the job is released and, as
// the very last act, WM_THREAD_TASK_DONE (0, 0) is posted.
void End(std::unique_ptr<RestoreJob> job, bool ok) {
    THREAD_GUI_DATA* g = job->gui();
    if (ok) {
        job->Prompt(Text("STR_FINISHED"));
        job->Info(WString(u"\r\n") + Text(job->finish_key) + u"\r\n");
        {
            platform::win32::MutexLock lock(g->hStringsMutex);
            g->remaining = 0;
        }
    } else {
        job->Prompt(Text("STR_ERROR_OCCUR"));
        job->Info(WString(u"\r\n") + Text("STR_ERROR_OCCUR") + u"\r\n");
    }
    job->PostProgress();
    // Copied before the job goes, so the final post needs neither the job nor g.
    HWND owner;
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        owner = g->hwndOwner;
    }
    // Cleared while the flag is still held; after ReleaseJob() another job's Begin may already
    // have set it to 1.
    g->threaded = 0;
    job.reset();
    ReleaseJob();
    // Last act: the receiver may start the next job at once.
    if (owner)
        platform::win32::PostMessage(owner, WM_THREAD_TASK_DONE, 0, 0);
}

DWORD JobThreadProc(LPVOID) {
    // The slot is emptied first, so it is free again before End lets another Claim fill it.
    std::unique_ptr<RestoreJob> job = std::move(g_starting.job);
    const JobKind* kind = g_starting.kind;
    g_starting.kind = nullptr;
    bool ok = false;
    try {
        ok = kind->body(*job) && !job->Failed();
    } catch (...) {
        // The exception becomes a counted error, and End still runs; without it the job flag would
        // stay taken.
        ++job->gui()->errorCount;
        ok = false;
    }
    End(std::move(job), ok);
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
        g_starting.job = std::make_unique<RestoreJob>(*param, target, kind.finish_key);
    } catch (...) {
        // Nothing else would give the flag back here, and later jobs would be refused.
        ReleaseJob();
        return false;
    }
    g_starting.kind = &kind;
    target.gui->threaded = 0;
    target.gui->stop = 0;
    return true;
}

// Undoes Claim when no thread took the job; the flag goes last because its next holder writes
// g_starting.
void Unclaim() {
    g_starting.job.reset();
    g_starting.kind = nullptr;
    ReleaseJob();
}

}  // namespace

int StartJob(RESTORE_PARAM* param, const JobKind& kind) {
    try {
        if (!Claim(param, kind))
            return 0;
        if (!libzovpub_start_thread(g_starting.job->gui(), JobThreadProc)) {
            // Reported through the job's own reporter, so it has to come before Unclaim destroys
            // the job.
            g_starting.job->rep.Fail(kind.source, __LINE__, __func__, kind.no_thread);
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
    // The outcome reaches the user through End; the 1 returned below only says that the job ran.
    JobThreadProc(nullptr);
    return 1;
}

InflateThreads::InflateThreads() {
    const int n = TestHooks().compressors;
    libzovimg_set_inflate_threads(libzovimg_get_storage_data(),
                                  n ? n : CompressorsFor(std::thread::hardware_concurrency()));
}

InflateThreads::~InflateThreads() {
    // Goes back to 1, not to the count found at construction, so two of these objects should not
    // overlap.
    libzovimg_set_inflate_threads(libzovimg_get_storage_data(), 1);
}

void RestoreJob::Begin() {
    THREAD_GUI_DATA* g = gui();
    g->threaded = 1;
    g->errorCount = 0;
    g->stop = 0;
    rep.ClearFlag();  // every job shows its own first error
}

void RestoreJob::StepResult() {
    THREAD_GUI_DATA* g = gui();
    // An error outranks a stop: with both set, the step reads as failed.
    const char* key = g->errorCount != 0 ? "STR_FAILED" : g->stop != 0 ? "STR_CANCELED" : "STR_DONE";
    Info(WString(Text(key)) + u"\r\n");
    PostProgress();
}

void RestoreJob::SetTotals(uint64_t total, uint64_t remaining) {
    THREAD_GUI_DATA* g = gui();
    if (g->ops)
        g->ops->set_progress_total(g, total ? total : 1);
    platform::win32::MutexLock lock(g->hStringsMutex);
    g->remaining = remaining;
}

void RestoreJob::DropTotals(uint64_t by) {
    THREAD_GUI_DATA* g = gui();
    platform::win32::MutexLock lock(g->hStringsMutex);
    // The comparisons keep the unsigned values from wrapping: total 100 and remaining 30, dropped
    // by 40, become 60 and 0. A total used up entirely becomes 1.
    g->total = g->total > by ? g->total - by : 1;
    g->remaining = g->remaining > by ? g->remaining - by : 0;
}

void RestoreJob::StartStep(uint64_t total, double weight) {
    THREAD_GUI_DATA* g = gui();
    if (g->ops)
        g->ops->set_sub_progress_total(g, total, weight);
}

void RestoreJob::StepUpdate(uint32_t sectors) {
    THREAD_GUI_DATA* g = gui();
    if (g->ops)
        g->ops->sub_progress_update(g, INT(sectors));
}

Answer RestoreJob::AskRetry(const char* key) {
    DWORD a = ZovThrowDlg(gui(), ZOV_DLG_ERROR, ZOV_OPTIONS_ABORTRETRYIGNORE, u"%s", Text(key));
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
    // Widened before the multiplication so long pauses cannot overflow; 500 ms at 10 percent waits
    // 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(uint64_t(ms) * g_pause_percent / 100));
}

void SetPauseScale(unsigned percent) {
    g_pause_percent = percent;
}

}  // namespace zovbak::rjob
