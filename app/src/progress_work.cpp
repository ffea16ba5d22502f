// The progress page's file jobs: the work object of the file engine and its reports. Apart from the
// wizard pages, whose work-type names the engine's header uses for its work kinds.
#include <chrono>
#include <thread>

#include "wizpages.h"
#include "zovfile/zovfile.h"
#include "zovpub/util.h"
#include "zovui/msgbox.h"
#include "zovwin/filejob.h"
#include "zovwin/strtable.h"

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
    if (!m_notify)
        m_notify = new CProgressNotify(this);
    m_pWork = ZovCreateWork(type);
    if (!m_pWork) {
        ZovMsgBox(ZOV_MB_LASTERROR, GetUIString(ZovWinStringIndex(u"STR_FAIL_CREATE_WORKOBJ")).c_str(),
                  jobWord);
        return false;
    }
    m_workEnded = false;
    if (m_pWork->Start(m_workParam, m_notify, TRUE))
        return true;
    m_workEnded = true;
    ZovMsgBox(ZOV_MB_LASTERROR, GetUIString(ZovWinStringIndex(u"STR_FAIL_START")).c_str(), jobWord);
    if (!m_strSelFile.empty())
        ZovRemoveFile(m_strSelFile.c_str());
    ZovDestroyWork(m_pWork);
    m_pWork = nullptr;
    return false;
}

bool CProgressPage::StartFileValidateJob() {
    delete m_workParam;
    m_workParam = new WORK_PARAM(ZovFileValidateWork(m_choices));
    return RunWorkJob(ZOV_WORK_VALIDATE, GetUIString(ZovWinStringIndex(u"STR_VALIDATE")).c_str());
}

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

void CProgressPage::FreeNotify() {
    delete m_notify;
    m_notify = nullptr;
    delete m_workParam;
    m_workParam = nullptr;
}

UINT ProgressMsgBox(const WCHAR* text, UINT kind, platform::mfc::CWnd* owner) {
    return ZovMsgBox(text, kind, owner);
}
