// The library's one connection to the scheduler service (g_pCtrl) and the event sinks through
// which the service's events reach windows of the main program as messages 1127 to 1132.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/window.h"
#include "zovpub2/zovctrl.h"

#include <string>

// Messages to the subscribed windows. Texts in lParam are valid only while the message is handled.
constexpr UINT WM_TASK_RUN_EVENT = WM_USER + 103;      // posted: wParam signature, lParam 0 start / 1 end
constexpr UINT WM_GUI_EVENT_DIALOG = WM_USER + 104;    // sent: wParam kind | answers << 16, lParam text
constexpr UINT WM_GUI_EVENT_MESSAGE = WM_USER + 105;   // sent: wParam report kind, lParam text
constexpr UINT WM_GUI_EVENT_PROGRESS = WM_USER + 106;  // posted: wParam percent, lParam remaining time
constexpr UINT WM_GUI_EVENT_INFO = WM_USER + 107;      // sent: lParam info-box text
constexpr UINT WM_GUI_EVENT_UPDATE = WM_USER + 108;    // sent: wParam step | overall << 16, lParam seconds
static_assert(WM_TASK_RUN_EVENT == 1127 && WM_GUI_EVENT_UPDATE == 1132);

extern "C" {
// Connects (starting and registering the service program when the first attempt fails) and
// initialises the task store's client side. TRUE when connected.
BOOL ZovServInitialize();
// Unsubscribes the sinks and releases the connection. Always TRUE.
BOOL ZovServUninitialize();
// Subscribes a window to the progress events or to the task events; null unsubscribes.
BOOL ZovSetGuiNotifyWnd(HWND hwnd);
BOOL ZovSetTaskNotifyWnd(HWND hwnd);
}

// The waits of the connection: up to waitMs for the started service program, then `tries`
// attempts sleepMs apart (60000, 20, 6000). For tests.
void ZovServSetConnectTimings(DWORD waitMs, int tries, DWORD sleepMs);
// The service program started when the first attempt fails (default: ZovServ beside this library).
void ZovServSetProgram(const std::string& path);
