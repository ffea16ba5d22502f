#include "taskrun.h"

#include "zovctrl_obj.h"

#include "zovpub/trace.h"
#include "zovserv/zovserv.h"

using namespace platform::win32;

namespace zovserv {

TaskRunner::TaskRunner(ServModule& module, CZovCtrl& ctrl) : m_(module), ctrl_(ctrl) {}

TaskRunner::~TaskRunner() = default;

void TaskRunner::OnTick() {}

HRESULT TaskRunner::RunNow(LONG, LONG* error) {
    if (Running()) {
        ZOVTRACE(ZOV_TRACE_WARN, 0, "RunScheduleTask", u"A task is running!");
        *error = 0;
        return S_FALSE;
    }
    *error = 1;
    return S_FALSE;
}

void TaskRunner::Reload() {}

bool TaskRunner::StartThread() {
    return false;
}

DWORD TaskRunner::ThreadMain() {
    return 0;
}

bool TaskRunner::StopAndWait(int tries) {
    if (!thread_ || !thread_.IsRunning())
        return true;
    // A disk job halts at its next progress report; a file job at its next file.
    m_.gui.stop = 1;
    ctrl_.StopWork();
    for (int i = 0; i < tries && thread_.IsRunning(); ++i) {
        // The job posts progress and waits for it to be shown: keep the window answering.
        m_.loop->Pump(200);
        thread_.Wait(0);
    }
    return !thread_.IsRunning();
}

}  // namespace zovserv
