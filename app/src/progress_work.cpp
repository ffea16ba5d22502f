// The progress page's file jobs: the work object of the file engine and its reports. Apart from the
// wizard pages, whose work-type names the engine's header uses for its work kinds.
#include <chrono>
#include <thread>

#include "optpages.h"
#include "prompter.h"
#include "wizpages.h"
#include "zovfile/zovfile.h"
#include "zovui/checktree.h"
#include "zovwin/archsel.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "zovpub/util.h"
#include "zovui/msgbox.h"
#include "zovwin/filejob.h"
#include "zovwin/strtable.h"

// Passes the file engine's reports on to the progress page unchanged. It borrows the page pointer,
// so the page must outlive it; the page creates it in RunWorkJob and deletes it in FreeNotify.
class CProgressNotify final : public IZovNotify {
public:
    explicit CProgressNotify(CProgressPage* page) : page_(page) {}
    UINT Report(UINT kind, const WCHAR* text) override { return page_->Report(kind, text); }
    void Progress(DWORD percents, DWORD seconds) override { page_->Progress(percents, seconds); }
    void Finished(int result) override { page_->Finished(result); }

private:
    CProgressPage* page_;
};

bool CProgressPage::RunWorkJob(DWORD type, const WCHAR* jobWord) {
    // One notifier serves every job of the page: it is made on the first run and kept until
    // FreeNotify, after which the next run makes a new one.
    if (!m_notify)
        m_notify = new CProgressNotify(this);
    m_pWork = ZovCreateWork(type);
    if (!m_pWork) {
        ZovMsgBox(ZOV_MB_LASTERROR, GetUIString(ZovWinStringIndex(u"STR_FAIL_CREATE_WORKOBJ")).c_str(),
                  jobWord);
        return false;
    }
    // Cleared before Start and not after it, so that nothing a report writes to the flag while
    // Start is running gets overwritten here.
    m_workEnded = false;
    if (m_pWork->Start(m_workParam, m_notify, TRUE))
        return true;
    m_workEnded = true;
    // The box comes before the clean-up below, because removing the file or destroying the work
    // could change the last error it shows.
    ZovMsgBox(ZOV_MB_LASTERROR, GetUIString(ZovWinStringIndex(u"STR_FAIL_START")).c_str(), jobWord);
    if (!m_strSelFile.empty())
        ZovRemoveFile(m_strSelFile.c_str());
    ZovDestroyWork(m_pWork);
    m_pWork = nullptr;
    return false;
}

bool CProgressPage::StartFileValidateJob() {
    // The page owns this heap copy of the parameters and replaces it at each start; Start is
    // handed the raw pointer.
    delete m_workParam;
    m_workParam = new WORK_PARAM(ZovFileValidateWork(m_choices));
    return RunWorkJob(ZOV_WORK_VALIDATE, GetUIString(ZovWinStringIndex(u"STR_VALIDATE")).c_str());
}

// The pointer must really be a CCheckTree. m_strSelFile is set only once the tree is fully
// written, so a non-empty path stands for a finished selection file.
bool CProgressPage::SaveSelection(void* tree) {
    m_strSelFile.clear();
    WString path;
    auto* check = static_cast<CCheckTree*>(tree);
    if (!check || !ZovCreateSelectionFile(path) || !check->SaveToXml(path.c_str())) {
        // A path here means that the file was created but not written; a null tree stops the test
        // before any file exists.
        if (!path.empty())
            ZovRemoveFile(path.c_str());
        ProgressMsgBox(u"Save tree to xml failed", 5, this);
        return false;
    }
    m_strSelFile = path;
    return true;
}

bool CProgressPage::StartFileBackupJob() {
    auto* data = static_cast<FILE_BACKUP_WIZARD_DATA*>(m_pData);
    if (!data || m_choices.folder.empty() || m_choices.name.empty())
        return false;
    // An overwrite chosen in the wizard is carried out now, before the new archive is written.
    if (!ZovRunPendingOverwrite(ZovPagePrompter()) || !SaveSelection(data->tree))
        return false;
    // Automatic splitting: as much as the destination's file system holds in one file.
    BAKOPT opt = g_bakOpt;
    // The size goes into the local copy, so the global options keep the value they had.
    if (opt.autoSplit)
        opt.splitSize = ZovMaxFileSizeForFolder(m_choices.folder);
    // Held as a member, not a local, so that whatever the copied param may refer to inside it
    // lives on until the next job or FreeNotify.
    m_fileJob = std::make_unique<FileJobParams>();
    ZovFileBackupParams(opt, m_choices.folder, m_choices.name, *data, m_strSelFile, *m_fileJob);
    delete m_workParam;
    m_workParam = new WORK_PARAM(m_fileJob->param);
    return RunWorkJob(ZOV_WORK_BACKUP, GetUIString(ZovWinStringIndex(u"STR_BACKUP")).c_str());
}

bool CProgressPage::StartFileRestoreJob() {
    auto* data = static_cast<FILE_RESTORE_WIZARD_DATA*>(m_pData);
    if (!data || m_choices.folder.empty() || m_choices.file.empty() || !SaveSelection(data->tree))
        return false;
    m_fileJob = std::make_unique<FileJobParams>();
    ZovFileRestoreParams(m_choices.folder, m_choices.file, *data, m_strSelFile, *m_fileJob);
    delete m_workParam;
    m_workParam = new WORK_PARAM(m_fileJob->param);
    return RunWorkJob(ZovFileRestoreWorkType(m_choices.archiveKind),
                      GetUIString(ZovWinStringIndex(u"STR_RESTORE")).c_str());
}

// Returns true when there is no work left. If the engine refuses to destroy it, the pointer is
// kept, so the caller can try again later.
bool CProgressPage::DestroyWork() {
    if (m_pWork && !ZovDestroyWork(m_pWork))
        return false;
    m_pWork = nullptr;
    return true;
}

void CProgressPage::StopWork() {
    if (m_pWork)
        m_pWork->Stop();
}

// Start was given both the notifier and the parameters, so call this only when DestroyWork has
// succeeded.
void CProgressPage::FreeNotify() {
    delete m_notify;
    m_notify = nullptr;
    delete m_workParam;
    m_workParam = nullptr;
    m_fileJob.reset();
}

UINT ProgressMsgBox(const WCHAR* text, UINT kind, platform::mfc::CWnd* owner) {
    return ZovMsgBox(text, kind, owner);
}
