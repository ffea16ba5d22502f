// The program's message boxes: the UI library's boxes, with the product name as caption.
#pragma once

#include "platform/win32/types.h"
#include "zovwin/prompter.h"

// Kinds of the program's boxes (the library's kinds).
enum : UINT { APP_MB_ERROR = 0, APP_MB_WARNING = 1, APP_MB_INFO = 2, APP_MB_CONFIRM = 3 };

// IDOK or IDCANCEL (a confirmation), else IDOK.
int AppMsgBox(const WString& text, UINT kind, HWND owner = nullptr);

// The library box that answers a question of the progress record's kind and answer bits; -1 when
// the library has no box with those buttons (Yes and No), which the record's own box then asks.
int ZovWinLibraryBoxKind(int recordKind, int options);
// The record's answer bit for a library box result.
int ZovWinAnswerBits(int libraryKind, int result);

class CGuiPrompter : public IPrompter {
public:
    int MsgBox(const WString& text, int kind, int options) override;
    bool PromptList(const WString& text, const std::vector<WString>& items) override;
};
