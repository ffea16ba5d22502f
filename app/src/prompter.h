// The program's message boxes: the library's boxes through the platform's message-box hook, with the
// product name as caption.
#pragma once

#include "platform/win32/types.h"
#include "zovwin/prompter.h"

// Kinds of the program's boxes.
enum : UINT { APP_MB_ERROR = 0, APP_MB_WARNING = 1, APP_MB_INFO = 2, APP_MB_CONFIRM = 3 };

// IDOK or IDCANCEL (a confirmation), else IDOK.
int AppMsgBox(const WString& text, UINT kind, HWND owner = nullptr);

class CGuiPrompter : public IPrompter {
public:
    int MsgBox(const WString& text, int kind, int options) override;
    bool PromptList(const WString& text, const std::vector<WString>& items) override;
};
