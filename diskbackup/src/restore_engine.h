// Shared by the restore, clone and validation jobs: claiming the process's one job, the common end
// of a job, the Retry/Ignore/Abort question and the per-step results.
#pragma once

#include "engine.h"
#include "zovbak/restore.h"

#include "platform/win32/format.h"

namespace zovbak::rjob {

#define ZOVRES_FAIL(text) ::zovbak::Report(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVRES_WARN(text) ::zovbak::Warn(".\\restore.cpp", __LINE__, __func__, (text))
#define ZOVVAL_FAIL(text) ::zovbak::Report(".\\validate.cpp", __LINE__, __func__, (text))

// Takes the process's one job for `param`; false while another job runs or without a record.
bool Claim(RESTORE_PARAM* param);
void Unclaim();
RESTORE_PARAM* Param();

// Threaded flag set, error count and stop flag cleared, the holder's first-error flag cleared.
void Begin();
// Finish text (or the failure text), remaining 0, progress posted; then the job state is released and,
// as the very last act, WM_THREAD_TASK_DONE (0, 0) is posted.
void End(bool ok, const char* finish_key);

// Appends "Done", "Failed" or "Canceled" and a line break, then posts progress.
void StepResult();
void SetTotals(uint64_t total, uint64_t remaining);
void DropTotals(uint64_t by);
void StartStep(uint64_t total);
void StepUpdate(uint32_t sectors);

enum class Answer { kRetry, kIgnore, kAbort };
// Asks Retry/Ignore/Abort; anything but Retry or Ignore (a preset OK included) is Abort.
Answer AskRetry(const char* key);

WString WithLetter(const char* key, uint8_t letter);

// Sleeps that tests shorten (milliseconds).
void Pause(unsigned ms);
void SetPauseScale(unsigned percent);

}  // namespace zovbak::rjob
