// The task runner: the 30-second tick, the one task thread, and what the interface asks of it.
#pragma once

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

#include <atomic>

namespace zovserv {

struct ServModule;
class CZovCtrl;

// The tick: Settings.ini [Service] TimerMs, 30000 by default (100 to 30000).
constexpr DWORD kTickMs = 30000;
DWORD TickMs();

class TaskRunner {
public:
    TaskRunner(ServModule& module, CZovCtrl& ctrl);
    ~TaskRunner();

    bool Running() const { return running_.load(std::memory_order_acquire); }
    LONG RunningSignature() const { return signature_.load(); }

    // Timer callback (loop thread): starts the first due task when none runs.
    void OnTick();
    // RunScheduleTask: S_OK and error 0 when started; S_FALSE with error 0 (a task runs), 1 (no
    // such task) or 2 (the thread could not be started).
    HRESULT RunNow(LONG signature, LONG* error);
    // ReloadScheduleSettings.
    void Reload();
    // At the service's stop (loop thread): asks a running job to stop and waits for its thread,
    // keeping the loop's messages moving, at most tries x 200 ms. True when no task thread runs.
    bool StopAndWait(int tries);

private:
    bool StartThread();
    DWORD ThreadMain();
    // The run of the task copy: destination check, the job, the stamp. True when it succeeded.
    bool RunTask();
    bool StartDiskBak();
    bool StartFileBak();

    ServModule& m_;
    CZovCtrl& ctrl_;
    std::atomic<bool> running_{false};
    std::atomic<LONG> signature_{0};
    platform::win32::Thread thread_;
};

}  // namespace zovserv
