// The questions and messages that the main program's logic puts to the user. The windows answer them
// with the library's message boxes; tests answer them from a script.
#pragma once

#include "platform/win32/types.h"

#include <vector>

class IPrompter {
public:
    // A message box of the given kind (dialog kinds and answer bits of the progress record); returns
    // the answer.
    virtual int MsgBox(const WString& text, int kind, int options) = 0;
    // A list of items under a text, with OK and Cancel; true for OK.
    virtual bool PromptList(const WString& text, const std::vector<WString>& items) = 0;

protected:
    virtual ~IPrompter() = default;
};
