/*
 * Translates the first command-line argument into a command id, and then picks the start action
 * from that id and the environment. Later arguments are not looked at, and an unknown keyword
 * gives the same id as no argument.
 */
#include "zovwin/cmdline.h"

#include "platform/win32/text.h"

namespace {

struct Keyword {
    const char16_t* name;
    int id;
};

constexpr Keyword kKeywords[] = {
    {u"cd_backup", ZOVWIN_CMD_CD_BACKUP},     {u"cd_restore", ZOVWIN_CMD_CD_RESTORE},
    {u"cd_validate", ZOVWIN_CMD_CD_VALIDATE}, {u"cd_clone", ZOVWIN_CMD_CD_CLONE},
    {u"scheduler", ZOVWIN_CMD_SCHEDULER},     {u"uninstallwpe", ZOVWIN_CMD_UNINSTALL_WPE},
};

}  // namespace

int ZovWinProcessCmdLine(const std::vector<WString>& args) {
    // The empty test has to come before arg[0] is read below.
    if (args.empty() || args[0].empty())
        return ZOVWIN_CMD_NONE;
    const WString& arg = args[0];
    if (arg[0] != u'/' && arg[0] != u'-')
        return ZOVWIN_CMD_NONE;
    WStringView rest = WStringView(arg).substr(1);
    for (const Keyword& k : kKeywords)
        if (platform::win32::EqualsNoCase(rest, k.name))
            return k.id;
    return ZOVWIN_CMD_NONE;
}

StartAction ZovWinStartAction(int cmdId, bool winpe, bool sysDiskKnown) {
    // Relies on the ids of the four cd commands being consecutive, with backup first and clone
    // last.
    const bool wizard = cmdId >= ZOVWIN_CMD_CD_BACKUP && cmdId <= ZOVWIN_CMD_CD_CLONE;
    if (winpe)
        return wizard ? StartAction::Wizard : StartAction::Exit;
    switch (cmdId) {
        case ZOVWIN_CMD_NONE:
            return StartAction::Normal;
        case ZOVWIN_CMD_SCHEDULER:
            return StartAction::TaskPanel;
        case ZOVWIN_CMD_UNINSTALL_WPE:
            return sysDiskKnown ? StartAction::UninstallWpe : StartAction::RefuseUninstall;
        // The cd commands land here as well: outside WinPE they end the program.
        default:
            return StartAction::Exit;
    }
}
