#include "zovpub/thread_gui.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/msgbox.h"
#include "platform/win32/text.h"
#include "zovpub/errors.h"
#include "zovpub/heap.h"

using namespace platform::win32;

namespace {

// How often a worker waiting for the owner checks that the owner still exists.
constexpr DWORD kOwnerCheckMs = 250;

const WCHAR kNoText[] = u"????????????";

// ---- Locking helpers

struct Hold {
    explicit Hold(const Mutex& m) : m_(m) { m_.Lock(); }
    ~Hold() { m_.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    const Mutex& m_;
};

void FreeText(WCHAR*& text) {
    libzovpub_xfree(text);
    text = nullptr;
}

// Replaces a pending text with a copy of text (under the strings mutex).
void StoreText(THREAD_GUI_DATA* data, WCHAR* THREAD_GUI_DATA::*field, const WCHAR* text) {
    WCHAR* copy = libzovpub_strdup(text);
    WCHAR* old;
    {
        Hold lock(data->hStringsMutex);
        old = data->*field;
        data->*field = copy;
    }
    libzovpub_xfree(old);
}

WCHAR* TakeText(THREAD_GUI_DATA* data, WCHAR* THREAD_GUI_DATA::*field) {
    Hold lock(data->hStringsMutex);
    WCHAR* text = data->*field;
    data->*field = nullptr;
    return text;
}

// Waits for the owner to signal that it has handled what was posted. Stops waiting when the owner
// window goes away or the record is pointed at other windows: nobody would ever answer then.
void WaitForOwner(THREAD_GUI_DATA* data, HWND owner, unsigned generation) {
    for (;;) {
        if (data->hGuiDone.Wait(kOwnerCheckMs) == WAIT_OBJECT_0)
            return;
        if (!IsWindow(owner) || data->windowGeneration.load() != generation)
            return;
    }
}

HWND OwnerWindow(THREAD_GUI_DATA* data, unsigned* generation = nullptr) {
    Hold lock(data->hStringsMutex);
    if (generation)
        *generation = data->windowGeneration.load();
    return data->hwndOwner;
}

// True when the caller is the owner window's own thread: a post-and-wait from it would wait for
// itself, so it does the owner's work in place instead.
bool OnOwnerThread(THREAD_GUI_DATA* data) {
    const HWND owner = OwnerWindow(data);
    return owner && IsWindowOwnerThread(owner);
}

// One post-and-wait cycle; the caller holds the post mutex. Waits only for a message that was posted.
void PostAndWait(THREAD_GUI_DATA* data, UINT message) {
    unsigned generation;
    const HWND owner = OwnerWindow(data, &generation);
    if (!owner)
        return;
    // A signal left over from a cycle whose worker stopped waiting (owner detached or gone) must not
    // release this one before its own message has been handled.
    data->hGuiDone.Reset();
    if (!PostMessage(owner, message, 0, 0))
        return;  // not posted: nobody will answer
    WaitForOwner(data, owner, generation);
}

void SetWindowTextIf(HWND hwnd, const WCHAR* text) {
    if (hwnd)
        SetWindowText(hwnd, text ? WStringView(text) : WStringView());
}

WString PercentText(INT percent) {
    WString s = FromUtf8(std::to_string(percent));
    s += u" %";
    if (s.size() > 32)
        s.resize(32);
    return s;
}

UINT BoxIcon(INT kind) {
    switch (kind) {
        case 2:
            return MB_ICONWARNING;
        case 3:
        case 4:
        case 5:
            return MB_ICONERROR;
        case 6:
            return MB_ICONQUESTION;
        default:
            return MB_ICONINFORMATION;
    }
}

UINT BoxButtons(DWORD options) {
    switch (options) {
        case ZOV_OPTIONS_YESNO:
            return MB_YESNO | MB_DEFBUTTON2;
        case ZOV_OPTIONS_YESNOCANCEL:
            return MB_YESNOCANCEL | MB_DEFBUTTON3;
        case ZOV_OPTIONS_OKCANCEL:
            return MB_OKCANCEL | MB_DEFBUTTON2;
        case ZOV_OPTIONS_RETRYCANCEL:
            return MB_RETRYCANCEL | MB_DEFBUTTON2;
        case ZOV_OPTIONS_ABORTRETRYIGNORE:
            return MB_ABORTRETRYIGNORE | MB_DEFBUTTON2;
        default:
            return MB_OK;
    }
}

DWORD AnswerBit(int result) {
    switch (result) {
        case IDOK:
            return ZOV_ANSWER_OK;
        case IDYES:
            return ZOV_ANSWER_YES;
        case IDNO:
            return ZOV_ANSWER_NO;
        case IDRETRY:
            return ZOV_ANSWER_RETRY;
        case IDIGNORE:
            return ZOV_ANSWER_IGNORE;
        case IDCANCEL:
        case IDABORT:
            return ZOV_ANSWER_CANCEL;
        default:
            return static_cast<DWORD>(result);
    }
}

// Asks a ready text: directly without the threaded flag, else through the owner window.
DWORD Ask(THREAD_GUI_DATA* data, INT kind, DWORD options, WCHAR* text) {
    if (!data->threaded || OnOwnerThread(data))
        return data->ops->popup_dialog_box(data, OwnerWindow(data), kind, options, text);
    // The whole request, post and answer is one cycle: a second questioner waits its turn instead of
    // overwriting the request. The strings mutex is taken only for the exchanges, never across the wait.
    Hold post(data->hPostMutex);
    WCHAR* old;
    {
        Hold lock(data->hStringsMutex);
        old = data->dialogText;
        data->dialogText = libzovpub_strdup(text);
        data->dialogKind = kind;
        data->dialogOptions = options;
        data->dialogAnswer = ZOV_ANSWER_OK;
    }
    libzovpub_xfree(old);
    PostAndWait(data, WM_THREAD_GUI_DIALOG);
    Hold lock(data->hStringsMutex);
    FreeText(data->dialogText);
    return data->dialogAnswer;
}

DWORD Throw(THREAD_GUI_DATA* data, INT kind, DWORD options, const WCHAR* format, FormatArgs args) {
    if (!data || data->quiet || !format)
        return 0;
    WString text;
    try {
        text = FormatList(format, args);
    } catch (...) {
        return ZOV_ANSWER_OK;  // out of memory: nothing shown
    }
    if (text.empty())
        return 0;
    auto* block = static_cast<WCHAR*>(libzovpub_xmalloc((text.size() + 2) * sizeof(WCHAR)));
    if (!block)
        return ZOV_ANSWER_OK;
    std::memcpy(block, text.data(), text.size() * sizeof(WCHAR));
    DWORD answer = ZOV_ANSWER_OK;
    try {
        answer = Ask(data, kind, options, block);
    } catch (...) {
    }
    libzovpub_xfree(block);
    return answer;
}

THREAD_GUI_OPS g_ops = {
    libzovpub_set_sub_progress_total, libzovpub_set_progress_total,     libzovpub_sub_progress_update,
    libzovpub_idle_update_progress,   libzovpub_update_percentage,      libzovpub_append_message_to_info_box,
    libzovpub_set_prompt_message,     libzovpub_set_sub_prompt_message, libzovpub_popup_dialog_box,
    libzovpub_idle_popup_dialog,      libzovpub_report_error,           libzovpub_throw_dlg,
};

void FreeAll(THREAD_GUI_DATA* data) {
    FreeText(data->pendingInfo);
    for (WCHAR* t : data->moreInfo) libzovpub_xfree(t);
    data->moreInfo.clear();
    FreeText(data->pendingPrompt);
    FreeText(data->pendingSubPrompt);
    FreeText(data->dialogText);
    for (WCHAR*& c : data->captions) FreeText(c);
    FreeText(data->msgBoxCaption);
}

// Windows, counters, dialog request and flags to zero; the answer to its preset.
void ZeroFields(THREAD_GUI_DATA* data, DWORD answer) {
    data->hwndPrompt = data->hwndSubPrompt = data->hwndSubProgress = data->hwndProgress = nullptr;
    data->hwndSubPercent = data->hwndPercent = data->hwndSpare1 = data->hwndSpare2 = nullptr;
    data->hwndOwner = data->hwndInfo = nullptr;
    data->subTotal = data->subDone = data->total = data->remaining = 0;
    data->subWeight = 0;
    data->startTime = 0;
    data->elapsedSeconds = 0;
    data->remainingSeconds = 0;
    data->percent = data->subPercent = 0;
    data->dialogKind = 0;
    data->dialogOptions = 0;
    data->dialogAnswer = answer;
    data->quiet = data->errorCount = data->threaded = data->stop = 0;
}

}  // namespace

THREAD_GUI_OPS* libzovpub_thread_gui_ops() {
    return &g_ops;
}

// ---- Record lifecycle

BOOL libzovpub_init_thread_gui_data(THREAD_GUI_DATA* data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FreeAll(data);
    ZeroFields(data, ZOV_ANSWER_OK);
    data->hThread = Thread();
    try {
        data->hGuiDone = Event(false, false);
        data->hStringsMutex = Mutex(false);
        data->hPostMutex = Mutex(false);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    data->ops = &g_ops;
    return TRUE;
}

void libzovpub_destory_thread_gui_data(THREAD_GUI_DATA* data) {
    if (!data)
        return;
    FreeAll(data);
    data->hThread = Thread();
    data->hGuiDone = Event::Null();
    ZeroFields(data, 0);
    data->ops = nullptr;
}

void libzovpub_set_window_handle(THREAD_GUI_DATA* data, HWND prompt, HWND subPrompt, HWND subProgress,
                                 HWND progress, HWND subPercent, HWND percent, HWND spare1, HWND spare2,
                                 HWND owner, HWND info) {
    if (!data)
        return;
    {
        Hold lock(data->hStringsMutex);
        data->hwndPrompt = prompt;
        data->hwndSubPrompt = subPrompt;
        data->hwndSubProgress = subProgress;
        data->hwndProgress = progress;
        data->hwndSubPercent = subPercent;
        data->hwndPercent = percent;
        data->hwndSpare1 = spare1;
        data->hwndSpare2 = spare2;
        data->hwndOwner = owner;
        data->hwndInfo = info;
        data->percent = 0;
        data->subPercent = 0;
        data->windowGeneration.fetch_add(1);
    }
}

void libzovpub_set_strings(THREAD_GUI_DATA* data, const WCHAR* caption1, const WCHAR* caption2,
                           const WCHAR* caption3, const WCHAR* caption4, const WCHAR* caption5,
                           const WCHAR* msgBoxCaption) {
    if (!data)
        return;
    const WCHAR* texts[5] = {caption1, caption2, caption3, caption4, caption5};
    Hold lock(data->hStringsMutex);
    // Earlier copies are freed: holders set the strings again when a new window takes over.
    for (int i = 0; i < 5; ++i) {
        FreeText(data->captions[i]);
        data->captions[i] = texts[i] ? libzovpub_strdup(texts[i]) : nullptr;
    }
    FreeText(data->msgBoxCaption);
    data->msgBoxCaption = msgBoxCaption ? libzovpub_strdup(msgBoxCaption) : nullptr;
}

BOOL libzovpub_start_thread(THREAD_GUI_DATA* data, LPTHREAD_START_ROUTINE proc) {
    if (!data || !proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    data->stop = 0;
    Thread t = Thread::Start([data, proc]() -> DWORD { return proc(data); });
    if (!t)
        return FALSE;
    data->hThread = t;
    return TRUE;
}

BOOL libzovpub_stop_thread(THREAD_GUI_DATA* data, INT tries) {
    if (!data)
        return FALSE;
    data->stop = 1;
    if (tries == 0)
        return TRUE;
    const Thread worker = data->hThread;
    for (INT i = 0; i < tries; ++i) {
        if (!worker)
            return FALSE;
        if (!worker.IsRunning())
            return TRUE;
        worker.Wait(200);
    }
    return FALSE;
}

WCHAR* libzovpub_take_pending_info(THREAD_GUI_DATA* data) {
    if (!data)
        return nullptr;
    Hold lock(data->hStringsMutex);
    WCHAR* text = data->pendingInfo;
    data->pendingInfo = nullptr;
    if (!data->moreInfo.empty()) {
        data->pendingInfo = data->moreInfo.front();
        data->moreInfo.pop_front();
    }
    return text;
}

WCHAR* libzovpub_take_pending_prompt(THREAD_GUI_DATA* data) {
    return data ? TakeText(data, &THREAD_GUI_DATA::pendingPrompt) : nullptr;
}

WCHAR* libzovpub_take_pending_sub_prompt(THREAD_GUI_DATA* data) {
    return data ? TakeText(data, &THREAD_GUI_DATA::pendingSubPrompt) : nullptr;
}

// ---- The operations

void libzovpub_set_sub_progress_total(THREAD_GUI_DATA* data, ULONGLONG subTotal, double weight) {
    Hold lock(data->hStringsMutex);
    data->subTotal = subTotal;
    data->subWeight = weight;
    data->subDone = 0;
}

void libzovpub_set_progress_total(THREAD_GUI_DATA* data, ULONGLONG total) {
    Hold lock(data->hStringsMutex);
    data->total = total;
    data->remaining = total;
}

void libzovpub_sub_progress_update(THREAD_GUI_DATA* data, INT amount) {
    bool changed = false;
    {
        Hold lock(data->hStringsMutex);
        if (data->total == 0 || data->subTotal == 0)
            return;
        // Saturating: a huge or negative weight must not make the conversion undefined.
        const double product = static_cast<double>(static_cast<DWORD>(amount)) * data->subWeight;
        ULONGLONG w;
        if (!(product > 0))
            w = 0;
        else if (product >= 18446744073709551616.0)
            w = ~0ULL;
        else
            w = static_cast<ULONGLONG>(product);
        data->remaining = w < data->remaining ? data->remaining - w : 0;
        data->subDone = (data->subTotal - data->subDone > w) ? data->subDone + w : data->subTotal;
        const INT subPercent = static_cast<INT>(data->subDone * 100 / data->subTotal);
        if (subPercent != data->subPercent) {
            data->subPercent = subPercent;
            changed = true;
        }
    }
    // Reported after letting go of the strings mutex: the report waits for the owner, and whoever
    // holds the post mutex meanwhile (a cancel question) needs the strings mutex.
    if (changed)
        data->ops->update_percentage(data);
}

void libzovpub_update_percentage(THREAD_GUI_DATA* data) {
    if (data->quiet)
        return;
    {
        Hold lock(data->hStringsMutex);
        if (data->total != 0 && !data->stop) {
            const ULONGLONG done = data->total - data->remaining;
            const INT percent =
                static_cast<INT>(static_cast<double>(done) / static_cast<double>(data->total) * 100.0);
            if (percent != data->percent) {
                const DWORD now = static_cast<DWORD>(std::time(nullptr));
                const INT elapsed = static_cast<INT>(now - data->startTime);
                data->elapsedSeconds = elapsed;
                ULONGLONG rate = 0;
                if (elapsed != 0)
                    rate = done / static_cast<ULONGLONG>(static_cast<DWORD>(elapsed));
                if (static_cast<DWORD>(rate) != 0)
                    data->remainingSeconds = static_cast<DWORD>(data->remaining / rate);
                data->percent = percent;
            }
        }
    }
    if (OnOwnerThread(data)) {
        data->ops->idle_update_progress(data);
        data->hGuiDone.Wait(0);  // the signal it gave is for nobody else
        return;
    }
    Hold post(data->hPostMutex);
    PostAndWait(data, WM_THREAD_GUI_PROGRESS);
}

INT libzovpub_idle_update_progress(THREAD_GUI_DATA* data) {
    HWND subBar, bar, subText, text, info, prompt, subPrompt;
    INT subPercent, percent;
    WCHAR *promptText, *subPromptText, *firstLine;
    std::deque<WCHAR*> lines;
    {
        // Everything is taken out under the lock and shown afterwards, so workers storing new texts
        // never race the display.
        Hold lock(data->hStringsMutex);
        subBar = data->hwndSubProgress;
        bar = data->hwndProgress;
        subText = data->hwndSubPercent;
        text = data->hwndPercent;
        info = data->hwndInfo;
        prompt = data->hwndPrompt;
        subPrompt = data->hwndSubPrompt;
        subPercent = data->subPercent;
        percent = data->percent;
        firstLine = data->pendingInfo;
        data->pendingInfo = nullptr;
        lines.swap(data->moreInfo);
        promptText = data->pendingPrompt;
        subPromptText = data->pendingSubPrompt;
        data->pendingPrompt = data->pendingSubPrompt = nullptr;
    }
    try {
        if (subBar)
            SetProgressPos(subBar, subPercent);
        if (subText)
            SetWindowText(subText, PercentText(subPercent));
        if (bar)
            SetProgressPos(bar, percent);
        if (text)
            SetWindowText(text, PercentText(percent));
        if (firstLine && info)
            AppendWindowText(info, firstLine);
        for (WCHAR* line : lines)
            if (info)
                AppendWindowText(info, line);
        if (promptText)
            SetWindowTextIf(prompt, promptText);
        if (subPromptText)
            SetWindowTextIf(subPrompt, subPromptText);
    } catch (...) {
        // Out of memory while showing: the texts are still freed and the worker released.
    }
    libzovpub_xfree(firstLine);
    for (WCHAR* line : lines) libzovpub_xfree(line);
    libzovpub_xfree(promptText);
    libzovpub_xfree(subPromptText);
    data->hGuiDone.Set();
    return 0;
}

void libzovpub_append_message_to_info_box(THREAD_GUI_DATA* data, const WCHAR* text) {
    WCHAR* copy = libzovpub_strdup(text);
    if (!copy)
        return;
    Hold lock(data->hStringsMutex);
    // A line stored before the last one was shown waits behind it instead of replacing it.
    if (!data->pendingInfo) {
        data->pendingInfo = copy;
        return;
    }
    try {
        data->moreInfo.push_back(copy);
    } catch (...) {
        libzovpub_xfree(copy);
    }
}

void libzovpub_set_prompt_message(THREAD_GUI_DATA* data, const WCHAR* text) {
    StoreText(data, &THREAD_GUI_DATA::pendingPrompt, text);
}

void libzovpub_set_sub_prompt_message(THREAD_GUI_DATA* data, const WCHAR* text) {
    StoreText(data, &THREAD_GUI_DATA::pendingSubPrompt, text);
}

DWORD libzovpub_popup_dialog_box(THREAD_GUI_DATA* data, HWND owner, INT kind, DWORD options,
                                 const WCHAR* text) {
    try {
        WString caption;
        if (data) {
            Hold lock(data->hStringsMutex);
            if (data->msgBoxCaption)
                caption = data->msgBoxCaption;
        }
        const WStringView body = (text && *text) ? WStringView(text) : WStringView(kNoText);
        const int result = MessageBox(owner, body, caption, BoxButtons(options) | BoxIcon(kind));
        return AnswerBit(result);
    } catch (...) {
        return ZOV_ANSWER_OK;  // nothing could be shown
    }
}

INT libzovpub_idle_popup_dialog(THREAD_GUI_DATA* data) {
    try {
        WString text;
        INT kind;
        DWORD options;
        HWND owner;
        {
            Hold lock(data->hStringsMutex);
            if (data->dialogText)
                text = data->dialogText;
            kind = data->dialogKind;
            options = data->dialogOptions;
            owner = data->hwndOwner;
        }
        const DWORD answer = data->ops->popup_dialog_box(data, owner, kind, options, text.c_str());
        Hold lock(data->hStringsMutex);
        data->dialogAnswer = answer;
    } catch (...) {
        // The preset answer stays; the worker is released all the same.
    }
    data->hGuiDone.Set();
    return 0;
}

void libzovpub_report_error(THREAD_GUI_DATA* data) {
    if (!data || data->quiet)
        return;
    const DWORD code = GetLastError();
    WCHAR* block = nullptr;
    try {
        // The code's own text; for a code without one (the system's own codes have none in the
        // system table) the full "Error code=..." text, never an empty box.
        WString text = ZovErrorText(code);
        if (text.empty())
            text = ZovFormatMessage(static_cast<int32_t>(code));
        if (text.empty())
            text = kNoText;
        block = libzovpub_strdup(text.c_str());
        if (block)
            Ask(data, ZOV_DLG_ERROR, ZOV_ANSWER_OK, block);
    } catch (...) {
    }
    libzovpub_xfree(block);
}

DWORD libzovpub_throw_dlg(THREAD_GUI_DATA* data, INT kind, DWORD options, const WCHAR* format,
                          FormatArgs args) {
    return Throw(data, kind, options, format, args);
}
