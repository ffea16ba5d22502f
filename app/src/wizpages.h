// The disk wizards' welcome, summary and progress pages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "zovbak/restore.h"
#include "zovui/base.h"
#include "zovui/flat.h"
#include "zovui/panel.h"
#include "zovui/resize.h"
#include "zovwin/jobplan.h"
#include "zovwin/wizflow.h"

class IZovWork;
struct WORK_PARAM;
class CProgressNotify;
struct FileJobParams;

enum : UINT {
    IDC_BEGIN_TITLE = 1052,
    IDC_BEGIN_TEXT = 1053,
    IDC_BEGIN_HINT = 1054,
    IDC_PROG_LOG = 1035,
    IDC_PROG_CUR = 1036,
    IDC_PROG_TOTAL = 1037,
    IDC_PROG_STATUS = 1134,
    IDC_PROG_CUR_LABEL = 1135,
    IDC_PROG_TOTAL_LABEL = 1136,
    IDC_PROG_REMAIN = 1267,
    IDC_SUM_TEXT = 1137,
    IDC_SUM_MBR = 1175,
    IDC_SUM_BOOTABLE = 1176,
    WM_JOB_DONE = WM_USER + 400,
};

// The library's message box (the file job's questions and the page's errors).
UINT ProgressMsgBox(const WCHAR* text, UINT kind, platform::mfc::CWnd* owner);

// Registers the pages' templates (once); called by the pages' constructors.
void ZovWinRegisterPageTemplates();

class CBeginPage : public CZovPage {
public:
    explicit CBeginPage(int descriptionIndex);
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;

    QPixmap m_bmpSide;
    WString m_strDescription;
};

class CSummaryPage : public CZovPage {
public:
    CSummaryPage();
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;

    CFlatRichEdit m_text;
    CCheckBox m_bootable, m_mbr;
    WString m_strSubtitle, m_strSummary;
};

class CProgressPage : public CZovPage {
public:
    CProgressPage();
    ~CProgressPage() override;
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    BOOL OnWizardFinish() override;

    // The file job's reports, from its own thread.
    UINT Report(UINT kind, const WCHAR* text);
    void Progress(DWORD percents, DWORD seconds);
    void Finished(int result);

    void UpdateTrayTip(int percent);
    void HideToTray();
    void RestoreFromTray();
    bool Running() const { return m_running; }

    CFlatRichEdit m_log;
    CProgressBar m_cur, m_total;
    CFlatCombo m_after;
    CZovTray m_tray;
    void* m_pData = nullptr;
    IZovWork* m_pWork = nullptr;
    DISK_BACKUP_PARAM m_bakParam;
    RESTORE_PARAM m_resParam;
    WString m_strSelFile;
    JobChoices m_choices;
    WORK_PARAM* m_workParam = nullptr;         // owned; freed with the notify object
    CProgressNotify* m_notify = nullptr;       // owned
    std::unique_ptr<FileJobParams> m_fileJob;  // the strings the file job's record points into
    // Test seam: the machine's restart or shut-down (ZovExitWindows).
    std::function<bool(bool reboot)> m_exitWindows;

private:
    void ShowProgress();
    void ThreadTaskDone();
    void OnJobDone(bool success);
    bool StartJob();
    bool StartDiskBackupJob();
    bool StartRestoreJob(bool clone);
    bool StartValidateJob();
    // The file job's work object (progress_work.cpp).
    bool RunWorkJob(DWORD type, const WCHAR* jobWord);
    bool StartFileValidateJob();
    bool StartFileBackupJob();
    bool StartFileRestoreJob();
    // The wizard's selection tree into a new private selection file (m_strSelFile).
    bool SaveSelection(void* tree);
    bool DestroyWork();
    void StopWork();
    void FreeNotify();
    bool ValidateAfterBackup();
    void SendJobMail();
    void CheckValid();
    void TakeChoices();
    void ApplyProgress(DWORD percents, DWORD seconds);
    UINT ShowReport(UINT kind, const WCHAR* text);
    friend INT ProgressPageDisplay(THREAD_GUI_DATA*);

    RemainTimeText m_remain;
    bool m_running = false;
    bool m_workEnded = true;  // the work object's end has reached this page
    std::atomic<int> m_inCallback{0};
    INT (*m_savedDisplay)(THREAD_GUI_DATA*) = nullptr;
};

// The page of a wizard's sequence: the pages above where they exist, else a holding page.
std::unique_ptr<CZovPage> ZovMakeWizardPage(int workType, WizPage page, int beginTextIndex);
