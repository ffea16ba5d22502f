// A file job's notifications brought to the GUI thread: the engine calls Report, Progress and Finished
// on its own thread; the window's handlers run on the GUI thread in the order of the calls. Report
// waits for its answer (a message box's result); the others do not wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "zovfile/zovfile.h"

class CZovGuiNotify : public IZovNotify {
public:
    std::function<UINT(UINT kind, const WString& text)> onReport;
    std::function<void(DWORD percents, DWORD remaining)> onProgress;
    std::function<void(int result)> onFinished;

    CZovGuiNotify();
    ~CZovGuiNotify();
    UINT Report(UINT kind, const WCHAR* text) override;
    void Progress(DWORD percents, DWORD remaining) override;
    void Finished(int result) override;
    // Calls still queued after the window is gone are dropped.
    void Detach();

private:
    std::shared_ptr<std::atomic<bool>> alive_;
};
