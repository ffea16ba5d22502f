/*
 * Answers message boxes without drawing one. MessageBox hands the request to a replaceable,
 * process-wide hook and falls back on the default button's answer when no hook is set, the hook
 * throws, or it returns an id that the box type has no button for. One table of buttons per type
 * serves both the fallback and that check. The lock covers only swapping or copying the hook.
 */
#include "platform/win32/msgbox.h"

#include <algorithm>
#include <mutex>

namespace platform::win32 {

namespace {

std::mutex& HookLock() {
    static std::mutex m;
    return m;
}

MessageBoxHook& Hook() {
    static MessageBoxHook h;
    return h;
}

}  // namespace

std::vector<int> MessageBoxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return {IDOK};
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        case MB_CANCELTRYCONTINUE:
            return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
        default:
            return {};
    }
}

int DefaultMessageBoxAnswer(UINT type) {
    const std::vector<int> buttons = MessageBoxButtons(type);
    if (buttons.empty())
        return IDOK;
    // MB_DEFBUTTON2 is 0x100, so the shift makes it index 1: MB_YESNO | MB_DEFBUTTON2 answers
    // IDNO.
    const size_t index = (type & MB_DEFMASK) >> 8;
    // A default past the last button falls back to the first, as a box shows it.
    return index < buttons.size() ? buttons[index] : buttons[0];
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard lock(HookLock());
    MessageBoxHook old = std::move(Hook());
    Hook() = std::move(hook);
    return old;
}

int MessageBox(HWND owner, WStringView text, WStringView caption, UINT type) {
    MessageBoxHook hook;
    {
        // Called outside the lock: the hook may block on a user, or ask another box.
        std::lock_guard lock(HookLock());
        hook = Hook();
    }
    if (!hook)
        return DefaultMessageBoxAnswer(type);
    int answer;
    try {
        answer = hook(owner, text, caption, type);
    } catch (...) {
        return DefaultMessageBoxAnswer(type);
    }
    const std::vector<int> buttons = MessageBoxButtons(type);
    // An unknown type has no button list to check against, so the hook's answer passes through.
    if (!buttons.empty() && std::find(buttons.begin(), buttons.end(), answer) == buttons.end())
        return DefaultMessageBoxAnswer(type);
    return answer;
}

}  // namespace platform::win32
