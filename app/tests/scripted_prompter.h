// A prompter for tests: records every message and answers OK.
#pragma once

#include "zovwin/prompter.h"

#include <vector>

struct RecordingPrompter : IPrompter {
    std::vector<WString> messages;
    int MsgBox(const WString& text, int, int) override {
        messages.push_back(text);
        return 8;
    }
    bool PromptList(const WString&, const std::vector<WString>&) override { return false; }
};
