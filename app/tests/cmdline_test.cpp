/*
 * Checks the two steps that turn a command line into a start action: ZovWinProcessCmdLine maps the
 * argument list to an id, and ZovWinStartAction maps that id and two environment flags to an
 * action. Each test is a table run through one loop, so a new case is a new row. The ids tie the
 * two tables together.
 */
#include "zovwin/cmdline.h"

#include <gtest/gtest.h>

namespace {

TEST(CmdLine, KeywordsAfterSlashOrDashWholeAndWithoutCase) {
    struct Row {
        std::vector<WString> args;
        int id;
    } rows[] = {
        {{}, ZOVWIN_CMD_NONE},
        {{u""}, ZOVWIN_CMD_NONE},
        {{u"/CD_BACKUP"}, ZOVWIN_CMD_CD_BACKUP},
        {{u"-cd_restore"}, ZOVWIN_CMD_CD_RESTORE},
        {{u"/Cd_Validate", u"/scheduler"}, ZOVWIN_CMD_CD_VALIDATE},
        {{u"/cd_clone"}, ZOVWIN_CMD_CD_CLONE},
        {{u"-scheduler"}, ZOVWIN_CMD_SCHEDULER},
        {{u"/UninstallWpe"}, ZOVWIN_CMD_UNINSTALL_WPE},
        {{u"/cd_backupX"}, ZOVWIN_CMD_NONE},
        {{u"cd_backup"}, ZOVWIN_CMD_NONE},
        {{u"//cd_backup"}, ZOVWIN_CMD_NONE},
        {{u"/"}, ZOVWIN_CMD_NONE},
        {{u"/other", u"/cd_backup"}, ZOVWIN_CMD_NONE},
    };
    // The first argument decides: "/other" before "/cd_backup" gives ZOVWIN_CMD_NONE. One slash or
    // dash must precede the exact keyword, so "//cd_backup" and "/cd_backupX" do not match.
    for (const Row& r : rows) EXPECT_EQ(ZovWinProcessCmdLine(r.args), r.id);
}

TEST(CmdLine, StartActionForEachEnvironment) {
    using A = StartAction;
    struct Row {
        int id;
        bool winpe;
        bool sysDisk;
        A action;
    } rows[] = {
        {ZOVWIN_CMD_NONE, false, true, A::Normal},
        {ZOVWIN_CMD_SCHEDULER, false, true, A::TaskPanel},
        {ZOVWIN_CMD_UNINSTALL_WPE, false, true, A::UninstallWpe},
        {ZOVWIN_CMD_UNINSTALL_WPE, false, false, A::RefuseUninstall},
        {ZOVWIN_CMD_CD_BACKUP, false, true, A::Exit},
        {ZOVWIN_CMD_CD_CLONE, false, true, A::Exit},
        {ZOVWIN_CMD_CD_BACKUP, true, true, A::Wizard},
        {ZOVWIN_CMD_CD_RESTORE, true, false, A::Wizard},
        {ZOVWIN_CMD_CD_VALIDATE, true, true, A::Wizard},
        {ZOVWIN_CMD_CD_CLONE, true, true, A::Wizard},
        {ZOVWIN_CMD_NONE, true, true, A::Exit},
        {ZOVWIN_CMD_SCHEDULER, true, true, A::Exit},
        {ZOVWIN_CMD_UNINSTALL_WPE, true, true, A::Exit},
    };
    // In these rows sysDisk changes the result for one id, uninstall outside winpe.
    for (const Row& r : rows)
        EXPECT_EQ(ZovWinStartAction(r.id, r.winpe, r.sysDisk), r.action) << r.id << " " << r.winpe;
}

}  // namespace
