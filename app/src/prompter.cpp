/*
 * Shows the program's messages in the UI library's boxes and turns their results into the answers
 * callers expect. For a prompt, the answer bits and the record kind first choose a box, and its
 * result is then mapped back to one answer bit. Questions with Yes or No go to the progress
 * record's own dialog instead.
 */
#include "prompter.h"

#include "platform/mfc/wnd.h"
#include "platform/win32/msgbox.h"
#include "winapp.h"
#include "zovpub/thread_gui.h"
#include "zovui/msgbox.h"

int AppMsgBox(const WString& text, UINT kind, HWND owner) {
    const UINT result =
        ZovMsgBox(text.c_str(), kind, owner ? platform::mfc::CWnd::FromHandle(owner) : nullptr);
    return kind == APP_MB_CONFIRM && result != ZOV_ID_OK ? IDCANCEL : IDOK;
}

// The buttons decide before the record kind does: Retry with Cancel gives box 4, not the
// confirmation.
int ZovWinLibraryBoxKind(int recordKind, int options) {
    const DWORD o = DWORD(options);
    if (o & (ZOV_ANSWER_YES | ZOV_ANSWER_NO))
        return -1;
    if (o & (ZOV_ANSWER_RETRY | ZOV_ANSWER_IGNORE))
        return 4;
    if (o & ZOV_ANSWER_CANCEL)
        return int(ZOV_MB_CONFIRM);
    if (recordKind >= ZOV_DLG_ERROR && recordKind <= 5)
        return int(ZOV_MB_ERROR);
    if (recordKind == ZOV_DLG_WARNING)
        return int(ZOV_MB_WARNING);
    return int(ZOV_MB_INFO);
}

int ZovWinAnswerBits(int libraryKind, int result) {
    switch (result) {
        case IDRETRY:
            return int(ZOV_ANSWER_RETRY);
        case IDIGNORE:
            return int(ZOV_ANSWER_IGNORE);
        case IDCANCEL:
            // Boxes of the other kinds ask nothing, so a Cancel result from them counts as OK.
            return libraryKind == 4 || libraryKind == int(ZOV_MB_CONFIRM) ? int(ZOV_ANSWER_CANCEL)
                                                                          : int(ZOV_ANSWER_OK);
        default:
            return int(ZOV_ANSWER_OK);
    }
}

int CGuiPrompter::MsgBox(const WString& text, int kind, int options) {
    const int box = ZovWinLibraryBoxKind(kind, options);
    if (box < 0)
        return int(libzovpub_popup_dialog_box(&g_threadGui, nullptr, kind, DWORD(options), text.c_str()));
    return ZovWinAnswerBits(box, int(ZovMsgBox(text.c_str(), UINT(box), nullptr)));
}

bool CGuiPrompter::PromptList(const WString& text, const std::vector<WString>& items) {
    return ZovPromptDlg(text.c_str(), items) != FALSE;
}
