// Message boxes asked for by libraries. The host installs a hook (the GUI shows a box; the service
// answers by default); without one the default button's answer is returned and nothing blocks.
#pragma once

#include <functional>
#include <vector>

#include "platform/win32/types.h"

// Buttons.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
// Default button.
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFBUTTON4 = 0x00000300;
constexpr UINT MB_DEFMASK = 0x00000F00;
// Modality and placement (passed on to the hook).
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

namespace platform::win32 {

using MessageBoxHook = std::function<int(HWND owner, WStringView text, WStringView caption, UINT type)>;

// Installs the process-wide hook (an empty one removes it) and returns the previous one.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// Asks through the hook. Without a hook returns DefaultMessageBoxAnswer(type). A hook's answer that
// is not one of the box's buttons is replaced by the default answer.
int MessageBox(HWND owner, WStringView text, WStringView caption, UINT type);

// The answer of the default button (MB_DEFBUTTONn) of the buttons in type; IDOK for unknown sets.
int DefaultMessageBoxAnswer(UINT type);

// The buttons of a box type, in order (empty for an unknown set).
std::vector<int> MessageBoxButtons(UINT type);

}  // namespace platform::win32
