// The record through which a worker thread reports progress to a window and asks the user questions.
//
// The worker never touches a window: it stores numbers and texts in the record, posts a message to
// the owner window and waits until the owner's thread has shown them (GUI-done event).
//
// Locking: the strings mutex guards the counters, pending texts and the dialog request and is only
// ever held for short exchanges, never across a wait for the owner. The post mutex admits one
// post-and-wait cycle at a time. Holding the post mutex (or the strings mutex) from another thread
// halts every worker at its next report. Both are recursive.
#pragma once

#include <atomic>
#include <deque>

#include "platform/win32/format.h"
#include "platform/win32/sync.h"
#include "platform/win32/types.h"
#include "platform/win32/window.h"

// Messages to the owner window (wParam and lParam 0, except WM_THREAD_TASK_DONE).
constexpr UINT WM_THREAD_GUI_PROGRESS = WM_USER + 1000;  // 2024
constexpr UINT WM_THREAD_GUI_DIALOG = WM_USER + 1001;    // 2025
constexpr UINT WM_THREAD_TASK_DONE = WM_USER + 1002;     // 2026, posted by the disk image engine
static_assert(WM_THREAD_GUI_PROGRESS == 2024 && WM_THREAD_GUI_DIALOG == 2025 && WM_THREAD_TASK_DONE == 2026);

// Answer bits, also combined into option sets.
constexpr DWORD ZOV_ANSWER_YES = 2;
constexpr DWORD ZOV_ANSWER_NO = 4;
constexpr DWORD ZOV_ANSWER_OK = 8;
constexpr DWORD ZOV_ANSWER_RETRY = 16;
constexpr DWORD ZOV_ANSWER_IGNORE = 32;
constexpr DWORD ZOV_ANSWER_CANCEL = 64;  // also Abort

// Option sets (any other value gives a single OK button).
constexpr DWORD ZOV_OPTIONS_YESNO = 6;
constexpr DWORD ZOV_OPTIONS_YESNOCANCEL = 70;
constexpr DWORD ZOV_OPTIONS_OKCANCEL = 72;
constexpr DWORD ZOV_OPTIONS_RETRYCANCEL = 80;
constexpr DWORD ZOV_OPTIONS_ABORTRETRYIGNORE = 112;

// Dialog kinds (any other value: information).
constexpr INT ZOV_DLG_WARNING = 2;
constexpr INT ZOV_DLG_ERROR = 3;  // 4 and 5 are errors too
constexpr INT ZOV_DLG_QUESTION = 6;
constexpr INT ZOV_DLG_INFORMATION = 0;

struct THREAD_GUI_DATA;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// The twelve operations, in slot order. One writable table per process, shared by every record;
// a holder may replace a slot (the progress page replaces idle_update_progress).
struct THREAD_GUI_OPS {
    void (*set_sub_progress_total)(THREAD_GUI_DATA* data, ULONGLONG subTotal, double weight);  // 0
    void (*set_progress_total)(THREAD_GUI_DATA* data, ULONGLONG total);                        // 1
    void (*sub_progress_update)(THREAD_GUI_DATA* data, INT amount);                            // 2
    INT (*idle_update_progress)(THREAD_GUI_DATA* data);                                        // 3
    void (*update_percentage)(THREAD_GUI_DATA* data);                                          // 4
    void (*append_message_to_info_box)(THREAD_GUI_DATA* data, const WCHAR* text);              // 5
    void (*set_prompt_message)(THREAD_GUI_DATA* data, const WCHAR* text);                      // 6
    void (*set_sub_prompt_message)(THREAD_GUI_DATA* data, const WCHAR* text);                  // 7
    DWORD(*popup_dialog_box)
    (THREAD_GUI_DATA* data, HWND owner, INT kind, DWORD options,
     const WCHAR* text);                              // 8
    INT (*idle_popup_dialog)(THREAD_GUI_DATA* data);  // 9
    void (*report_error)(THREAD_GUI_DATA* data);      // 10
    // The format's conversions have their Windows meanings; the arguments are a typed list (see
    // ZovThrowDlg for the usual call), so a mismatched argument prints a marker instead of reading
    // memory it was not given.
    DWORD(*throw_dlg)
    (THREAD_GUI_DATA* data, INT kind, DWORD options, const WCHAR* format,
     platform::win32::FormatArgs args);  // 11
};

// The record. In memory only; create it with THREAD_GUI_DATA data{} and libzovpub_init_thread_gui_data.
// Texts are heap blocks (libzovpub_strdup) owned by the record. Flags that workers poll while others
// set them are atomic.
struct THREAD_GUI_DATA {
    HWND hwndPrompt = nullptr;       // shows the prompt text
    HWND hwndSubPrompt = nullptr;    // shows the sub-prompt text
    HWND hwndSubProgress = nullptr;  // progress bar of the current step
    HWND hwndProgress = nullptr;     // progress bar of the whole job
    HWND hwndSubPercent = nullptr;   // text showing the step's percentage
    HWND hwndPercent = nullptr;      // text showing the job's percentage
    HWND hwndSpare1 = nullptr;       // kept for holders with their own display
    HWND hwndSpare2 = nullptr;
    HWND hwndOwner = nullptr;  // receives 2024, 2025 and 2026; null: nobody to post to
    HWND hwndInfo = nullptr;   // rich-edit box for informational lines

    ULONGLONG subTotal = 0;  // size of the current step
    ULONGLONG subDone = 0;   // never above subTotal
    double subWeight = 0;    // factor applied to every amount of the current step
    ULONGLONG total = 0;     // size of the whole job
    ULONGLONG remaining = 0;
    DWORD startTime = 0;         // seconds of the system clock (low 32 bits) at the job's start
    INT elapsedSeconds = 0;      // as of the last percentage change
    DWORD remainingSeconds = 0;  // estimate
    INT percent = 0;             // 0 to 100
    INT subPercent = 0;

    WCHAR* pendingInfo = nullptr;  // next line for the info box (more may wait behind it)
    WCHAR* pendingPrompt = nullptr;
    WCHAR* pendingSubPrompt = nullptr;

    INT dialogKind = 0;
    DWORD dialogOptions = 0;
    DWORD dialogAnswer = ZOV_ANSWER_OK;
    WCHAR* dialogText = nullptr;

    WCHAR* captions[5] = {};
    WCHAR* msgBoxCaption = nullptr;  // title of every message box

    std::atomic<INT> quiet{0};       // nonzero: nothing posted, no dialog shown
    std::atomic<INT> errorCount{0};  // failures counted during the current job
    std::atomic<INT> threaded{0};    // nonzero while the worker runs off the owner's thread
    std::atomic<INT> stop{0};        // nonzero: the worker is asked to stop

    platform::win32::Thread hThread;                                   // started by libzovpub_start_thread
    platform::win32::Event hGuiDone = platform::win32::Event::Null();  // auto-reset, initially clear
    platform::win32::Mutex hStringsMutex;
    platform::win32::Mutex hPostMutex;

    THREAD_GUI_OPS* ops = nullptr;

    // Info lines stored while pendingInfo still waits to be shown, oldest first.
    std::deque<WCHAR*> moreInfo;
    // Changes whenever the window handles are set: a worker waiting for a detached owner stops waiting.
    std::atomic<unsigned> windowGeneration{0};
};

// The process-wide operation table.
THREAD_GUI_OPS* libzovpub_thread_gui_ops();

BOOL libzovpub_init_thread_gui_data(THREAD_GUI_DATA* data);
void libzovpub_destory_thread_gui_data(THREAD_GUI_DATA* data);
void libzovpub_set_window_handle(THREAD_GUI_DATA* data, HWND prompt, HWND subPrompt, HWND subProgress,
                                 HWND progress, HWND subPercent, HWND percent, HWND spare1, HWND spare2,
                                 HWND owner, HWND info);
void libzovpub_set_strings(THREAD_GUI_DATA* data, const WCHAR* caption1, const WCHAR* caption2,
                           const WCHAR* caption3, const WCHAR* caption4, const WCHAR* caption5,
                           const WCHAR* msgBoxCaption);
BOOL libzovpub_start_thread(THREAD_GUI_DATA* data, LPTHREAD_START_ROUTINE proc);
BOOL libzovpub_stop_thread(THREAD_GUI_DATA* data, INT tries);

// For display operations installed by holders: take the pending texts out under the strings mutex
// (each null when none). Info lines come one at a time, oldest first. Free them with libzovpub_xfree.
WCHAR* libzovpub_take_pending_info(THREAD_GUI_DATA* data);
WCHAR* libzovpub_take_pending_prompt(THREAD_GUI_DATA* data);
WCHAR* libzovpub_take_pending_sub_prompt(THREAD_GUI_DATA* data);

// The twelve operations.
void libzovpub_set_sub_progress_total(THREAD_GUI_DATA* data, ULONGLONG subTotal, double weight);
void libzovpub_set_progress_total(THREAD_GUI_DATA* data, ULONGLONG total);
void libzovpub_sub_progress_update(THREAD_GUI_DATA* data, INT amount);
INT libzovpub_idle_update_progress(THREAD_GUI_DATA* data);
void libzovpub_update_percentage(THREAD_GUI_DATA* data);
void libzovpub_append_message_to_info_box(THREAD_GUI_DATA* data, const WCHAR* text);
void libzovpub_set_prompt_message(THREAD_GUI_DATA* data, const WCHAR* text);
void libzovpub_set_sub_prompt_message(THREAD_GUI_DATA* data, const WCHAR* text);
DWORD libzovpub_popup_dialog_box(THREAD_GUI_DATA* data, HWND owner, INT kind, DWORD options,
                                 const WCHAR* text);
INT libzovpub_idle_popup_dialog(THREAD_GUI_DATA* data);
void libzovpub_report_error(THREAD_GUI_DATA* data);
DWORD libzovpub_throw_dlg(THREAD_GUI_DATA* data, INT kind, DWORD options, const WCHAR* format,
                          platform::win32::FormatArgs args);

// Asks through slot 11 of the record's table: ZovThrowDlg(data, 3, 8, u"%s", message).
template <typename... A>
DWORD ZovThrowDlg(THREAD_GUI_DATA* data, INT kind, DWORD options, const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return data->ops->throw_dlg(data, kind, options, format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        return data->ops->throw_dlg(data, kind, options, format,
                                    platform::win32::FormatArgs(list, sizeof...(A)));
    }
}
