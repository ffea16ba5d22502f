#include "prompter.h"

#include "platform/win32/msgbox.h"
#include "resource.h"
#include "winapp.h"
#include "zovpub/thread_gui.h"

int AppMsgBox(const WString& text, UINT kind, HWND owner) {
    UINT type = MB_OK | MB_ICONINFORMATION;
    if (kind == APP_MB_ERROR)
        type = MB_OK | MB_ICONERROR;
    else if (kind == APP_MB_WARNING)
        type = MB_OK | MB_ICONWARNING;
    else if (kind == APP_MB_CONFIRM)
        type = MB_OKCANCEL | MB_ICONQUESTION;
    return platform::win32::MessageBox(owner, text, kZovWinTitle, type);
}

int CGuiPrompter::MsgBox(const WString& text, int kind, int options) {
    return int(libzovpub_popup_dialog_box(&g_threadGui, nullptr, kind, DWORD(options), text.c_str()));
}

bool CGuiPrompter::PromptList(const WString& text, const std::vector<WString>& items) {
    WString body = text + u"\n";
    for (const WString& item : items) body += u"\n" + item;
    return platform::win32::MessageBox(nullptr, body, kZovWinTitle, MB_OKCANCEL | MB_ICONWARNING) == IDOK;
}
