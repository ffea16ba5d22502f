// The wizard launchers of the main frame.
#include <memory>

#include "filewizards.h"
#include "mainfrm.h"
#include "pages.h"
#include "parsedisk.h"
#include "prompter.h"
#include "resource.h"
#include "wizpages.h"
#include "winapp.h"
#include "zovpub2/mount_client.h"
#include "zovui/msgbox.h"
#include "zovwin/frame.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

// Keys of the wizard captions and welcome texts.
constexpr int kCaption[] = {132, 134, 135, 137, 138, 133, 136};
// Both tables are indexed by work type and must stay in step: work type 2 takes caption 135 and
// welcome text 418.
constexpr int kBegin[] = {140, 142, 418, 144, 145, 141, 143};

}  // namespace

// workType indexes the tables unchecked, so it must lie between 0 and 6. The call blocks until the
// wizard closes, which is why launchers can pass the address of a local record as data.
void CMainFrame::RunWizard(int workType, bool protectedMode, void* data) {
    MainState& state = ZovWinState();
    state.workType = workType;
    const WString caption = GetUIString(kCaption[workType]);
    CZovWizard wizard(theApp.m_bCmdMode, caption.c_str(), IDB_WIZ_HEADER, data);
    std::vector<std::unique_ptr<CZovPage>> pages;
    for (WizPage p : ZovWizardPages(workType, protectedMode)) {
        std::unique_ptr<CZovPage> page = ZovWinMakeArchivePage(workType, p);
        // Only pages the archive factory declines are made here, and only this factory receives
        // the welcome text key.
        pages.push_back(page ? std::move(page) : ZovMakeWizardPage(workType, p, kBegin[workType]));
        // The wizard gets a plain pointer; the vector keeps ownership and must hold the pages
        // until DoModal has returned.
        wizard.AddPage(pages.back().get());
    }
    wizard.DoModal();
    // The pages' windows go first, then the pages.
    for (auto& p : pages) p->hide();
    // The wizard object still exists here but its page pointers are now stale, so it must not be
    // run again.
    pages.clear();
}

// In command mode the frame lives for one launcher only. Every launcher ends with this call, also
// after a refusal or a cancelled dialog, or the frame would stay open. SendMessage handles the
// close before it returns, so nothing should follow the call.
void CMainFrame::EndLauncher() {
    if (theApp.m_bCmdMode)
        SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

namespace {
// Every launcher starts without the sibling product's state of an earlier run.
void ReleaseSiblingState() {
    ZovReleaseSiblingState();
}
}  // namespace

void CMainFrame::OnBackupDisk() {
    ReleaseSiblingState();
    ZovWinReportOs();
    if (ParseDisk()) {
        CGuiPrompter prompter;
        // Planning may open the selection dialog through the callback. End skips the wizard,
        // Protected runs it with the protected page sequence, and any other road runs the ordinary
        // one.
        const SiblingBackupPlan plan =
            ZovSiblingBackupSteps(ZovWinState().diskList, prompter, [] { return ZovBackupSelDlg(); });
        if (plan.road != SiblingBackupPlan::End) {
            DWORD append = 0;
            RunWizard(ZOV_WT_BAKDISK, plan.road == SiblingBackupPlan::Protected, &append);
        }
    }
    EndLauncher();
}

void CMainFrame::OnRestoreDisk() {
    ReleaseSiblingState();
    if (ParseDisk()) {
        // A fresh record for each run keeps choices of an earlier wizard from carrying over.
        RESTORE_WIZARD_DATA data;
        RunWizard(ZOV_WT_RESDISK, false, &data);
    }
    EndLauncher();
}

void CMainFrame::OnClone() {
    ReleaseSiblingState();
    if (ParseDisk()) {
        // Cloning shares the restore wizard's record type; the work type tells the two apart.
        RESTORE_WIZARD_DATA data;
        RunWizard(ZOV_WT_CLONE, false, &data);
    }
    EndLauncher();
}

void CMainFrame::OnValidate() {
    ReleaseSiblingState();
    RunWizard(ZOV_WT_VALIDATE, false, nullptr);
    EndLauncher();
}

void CMainFrame::OnMount() {
    ReleaseSiblingState();
    // The driver has to be started before the mounted drive is queried. A drive that is already
    // mounted blocks the wizard, so a second mount cannot be started from here.
    if (!ZovStartDriver()) {
        AppMsgBox(FormatUIString(335, kZovWinTitle), APP_MB_INFO, GetSafeHwnd());
    } else if (ZovGetMountedDrive()) {
        AppMsgBox(GetUIString(24), APP_MB_INFO, GetSafeHwnd());
    } else {
        RunWizard(ZOV_WT_MOUNT, false, nullptr);
    }
    EndLauncher();
}

void CMainFrame::OnUnmount() {
    ReleaseSiblingState();
    if (!ZovStartDriver()) {
        // The letter declared in the next condition stays in scope for the branches after it, so
        // the question, the unmount and the result message all name the same drive. A zero letter
        // means nothing is mounted, and any answer but IDOK leaves the drive as it is.
        AppMsgBox(FormatUIString(335, kZovWinTitle), APP_MB_INFO, GetSafeHwnd());
    } else if (const WCHAR letter = ZovGetMountedDrive(); !letter) {
        AppMsgBox(GetUIString(25), APP_MB_INFO, GetSafeHwnd());
    } else if (AppMsgBox(FormatUIString(271, letter), APP_MB_CONFIRM, GetSafeHwnd()) == IDOK) {
        if (ZovUnmountDrive(letter))
            AppMsgBox(FormatUIString(230, letter), APP_MB_INFO, GetSafeHwnd());
        else
            AppMsgBox(FormatUIString(231, letter), APP_MB_ERROR, GetSafeHwnd());
    }
    EndLauncher();
}

// File backup and file restore start without ParseDisk, so unlike the disk launchers they have no
// early way out before the wizard.
void CMainFrame::OnBackupFile() {
    ReleaseSiblingState();
    FILE_BACKUP_WIZARD_DATA data;
    RunWizard(ZOV_WT_BAKFILE, false, &data);
    EndLauncher();
}

void CMainFrame::OnRestoreFile() {
    ReleaseSiblingState();
    FILE_RESTORE_WIZARD_DATA data;
    RunWizard(ZOV_WT_RESFILE, false, &data);
    EndLauncher();
}
