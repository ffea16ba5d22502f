// Shared by the restore, clone and validation jobs: the job each step is handed, claiming the
// process's one job, the common end of a job, the Retry/Ignore/Abort question and the per-step results.
#pragma once

#include "report.h"
#include "runs.h"
#include "settings.h"
#include "zovbak/restore.h"

#include "zovimg/zovimg.h"
#include "zovpub/thread_gui.h"

#include "platform/win32/format.h"

namespace zovbak::rjob {

#define ZOVRES_FAIL(job, text) (job).rep.Fail(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVRES_WARN(job, text) (job).rep.Warn(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVVAL_FAIL(job, text) (job).rep.Fail(".\\validate.cpp", __LINE__, __func__, (text))

enum class Answer { kRetry, kIgnore, kAbort };

// One restore, clone or validation: built by the entry point from the parameter record and the
// holder's reporting triple, and handed to every step of the job.
struct RestoreJob {
    RestoreJob(RESTORE_PARAM& p, const ReportTarget& target, const char* finish)
        : param(p), rep(target), finish_key(finish) {}
    RESTORE_PARAM& param;
    Reporter rep;
    const char* finish_key;  // the finish text of the job's end

    THREAD_GUI_DATA* gui() const { return rep.gui(); }
    // Errors counted or a stop asked for.
    bool Halted() const { return rep.Halted(); }
    bool Stopped() const { return rep.Stopped(); }
    bool Failed() const { return gui()->errorCount != 0; }
    void Prompt(const WString& text) { rep.Prompt(text); }
    void Info(const WString& text) { rep.Info(text); }
    void PostProgress() { rep.PostProgress(); }

    // Threaded flag set, error count and stop flag cleared, the holder's first-error flag cleared.
    void Begin();
    // Appends "Done", "Failed" or "Canceled" and a line break, then posts progress.
    void StepResult();
    void SetTotals(uint64_t total, uint64_t remaining);
    void DropTotals(uint64_t by);
    void StartStep(uint64_t total, double weight = 1.0);
    void StepUpdate(uint32_t sectors);
    // Asks Retry/Ignore/Abort; anything but Retry or Ignore (a preset OK included) is Abort.
    Answer AskRetry(const char* key);
};

// While it lives, the loaded image's units inflate on as many threads as a backup compresses on (one
// to four, by the machine); the image library keeps the order of reads, checks and reports.
class InflateThreads {
public:
    InflateThreads();
    ~InflateThreads();
    InflateThreads(const InflateThreads&) = delete;
    InflateThreads& operator=(const InflateThreads&) = delete;
};

// What one kind of job runs, and the texts of its frame.
struct JobKind {
    bool (*body)(RestoreJob&);  // true when the job succeeded
    const char* finish_key;     // the finish text, unless the body names another
    const char* source;         // the source file named in a failure report
    const char16_t* no_thread;  // reported when the worker thread cannot be started
};
// Claims the job for `param` and runs `kind` on a worker thread: 0 for a null record, while another
// job runs, or when the thread cannot be started.
int StartJob(RESTORE_PARAM* param, const JobKind& kind);
// The same job run to its end on the calling thread; 1 when it ran.
int RunJobHere(RESTORE_PARAM* param, const JobKind& kind);

WString WithLetter(const char* key, uint8_t letter);

// The source a restore partition receives (its image or real partition), null for none.
BACKUP_PARTITION_INFO* SourceOf(BACKUP_PARTITION_INFO* p);
// The real disk behind a restore disk; any other disk itself.
_DISK_INFOMATION* RealDisk(_DISK_INFOMATION* d);
// The kernel's view of the disk's table brought up to date; false after the warning (none for an
// image file, which has no table to reload).
bool ReloadTable(RestoreJob& job, _DISK_INFOMATION* disk,
                 const char16_t* warning = u"Reloading Partition Table failed!");

// Sleeps that tests shorten (milliseconds).
void Pause(unsigned ms);
void SetPauseScale(unsigned percent);

}  // namespace zovbak::rjob
