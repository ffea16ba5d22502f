/*
 * Carries callbacks to the GUI thread: Report brings back an answer, while Progress and Finished
 * are posted without a result.
 */
#include "zovui/notify.h"

#include "platform/mfc/wnd.h"

using platform::mfc::PostToGuiThread;
using platform::mfc::RunOnGuiThread;

CZovGuiNotify::CZovGuiNotify() : alive_(std::make_shared<std::atomic<bool>>(true)) {}

CZovGuiNotify::~CZovGuiNotify() {
    Detach();
}

void CZovGuiNotify::Detach() {
    alive_->store(false);
}

UINT CZovGuiNotify::Report(UINT kind, const WCHAR* text) {
    const WString t = text ? text : u"";
    UINT answer = 0;
    auto alive = alive_;
    RunOnGuiThread([&] {
        if (*alive && onReport)
            answer = onReport(kind, t);
    });
    return answer;
}

void CZovGuiNotify::Progress(DWORD percents, DWORD remaining) {
    auto alive = alive_;
    // The queued call may outlive this object, so it holds its own reference to the flag and tests
    // it before reading a member.
    PostToGuiThread([this, alive, percents, remaining] {
        if (*alive && onProgress)
            onProgress(percents, remaining);
    });
}

void CZovGuiNotify::Finished(int result) {
    auto alive = alive_;
    PostToGuiThread([this, alive, result] {
        if (*alive && onFinished)
            onFinished(result);
    });
}
