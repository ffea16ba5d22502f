// Shared by the restore, clone and validation jobs: claiming the process's one job, the common end
// of a job, the Retry/Ignore/Abort question and the per-step results.
#pragma once

#include "report.h"
#include "runs.h"
#include "settings.h"
#include "zovbak/restore.h"

#include "zovimg/zovimg.h"
#include "zovpub/thread_gui.h"

#include "platform/win32/format.h"

namespace zovbak::rjob {

#define ZOVRES_FAIL(text) ::zovbak::rjob::Rep().Fail(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVRES_WARN(text) ::zovbak::rjob::Rep().Warn(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVVAL_FAIL(text) ::zovbak::rjob::Rep().Fail(".\\validate.cpp", __LINE__, __func__, (text))

// One restore, clone or validation: built by the entry point from the parameter record and the
// holder's reporting triple.
struct RestoreJob {
    RestoreJob(RESTORE_PARAM& p, const ReportTarget& target) : param(p), rep(target) {}
    RESTORE_PARAM& param;
    Reporter rep;
};

// The reporter of the job that runs.
Reporter& Rep();
RESTORE_PARAM* Param();
inline void Prompt(const WString& text) {
    Rep().Prompt(text);
}
inline void Info(const WString& text) {
    Rep().Info(text);
}
inline void PostProgress() {
    Rep().PostProgress();
}

// What one kind of job runs, and the texts of its frame.
struct JobKind {
    void (*body)(RestoreJob&);
    const char* finish_key;     // the finish text also shown when the body throws
    const char* source;         // the source file named in a failure report
    const char16_t* no_thread;  // reported when the worker thread cannot be started
};
// Claims the job for `param` and runs `kind` on a worker thread: 0 for a null record, while another
// job runs, or when the thread cannot be started.
int StartJob(RESTORE_PARAM* param, const JobKind& kind);
// The same job run to its end on the calling thread; 1 when it ran.
int RunJobHere(RESTORE_PARAM* param, const JobKind& kind);

// Threaded flag set, error count and stop flag cleared, the holder's first-error flag cleared.
void Begin();
// Finish text (or the failure text), remaining 0, progress posted; then the job state is released and,
// as the very last act, WM_THREAD_TASK_DONE (0, 0) is posted.
void End(bool ok, const char* finish_key);

// Appends "Done", "Failed" or "Canceled" and a line break, then posts progress.
void StepResult();
void SetTotals(uint64_t total, uint64_t remaining);
void DropTotals(uint64_t by);
void StartStep(uint64_t total, double weight = 1.0);
void StepUpdate(uint32_t sectors);

enum class Answer { kRetry, kIgnore, kAbort };
// Asks Retry/Ignore/Abort; anything but Retry or Ignore (a preset OK included) is Abort.
Answer AskRetry(const char* key);

WString WithLetter(const char* key, uint8_t letter);

// The source a restore partition receives (its image or real partition), null for none.
BACKUP_PARTITION_INFO* SourceOf(BACKUP_PARTITION_INFO* p);
// The real disk behind a restore disk; any other disk itself.
_DISK_INFOMATION* RealDisk(_DISK_INFOMATION* d);
// The kernel's view of the disk's table brought up to date; false after the warning (none for an
// image file, which has no table to reload).
bool ReloadTable(_DISK_INFOMATION* disk, const char16_t* warning = u"Reloading Partition Table failed!");

// Sleeps that tests shorten (milliseconds).
void Pause(unsigned ms);
void SetPauseScale(unsigned percent);

}  // namespace zovbak::rjob
