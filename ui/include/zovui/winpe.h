// The copy-progress dialog and the recovery-console drive dialog, and the entries that put them
// together. The recovery-console operations are reached through IZovWinpeOps, which the program
// installs (the application services library's functions; a fake in tests).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zovfile/zovfile.h"
#include "zovui/msgbox.h"
#include "zovui/resize.h"

#if __has_include("zovpub2/recovery.h")
#include "zovpub2/recovery.h"
#else
// IZovNotify plus the cancel question (the application services library's interface).
class IZovNotify2 : public IZovNotify {
public:
    virtual BOOL IsCancelled() = 0;

protected:
    ~IZovNotify2() = default;
};
#endif

constexpr UINT WM_COPY_FINISHED = WM_USER + 1;

class IZovWinpeOps {
public:
    virtual ~IZovWinpeOps() = default;
    struct Drive {
        WCHAR letter = 0;
        bool fixedType = false;  // a fixed-type drive
        bool fixedTest = false;  // passes the fixed-drive test: not on USB, no removable media
        long disk = -1;          // -1 when its disk number cannot be found
        ULONGLONG freeBytes = 0;
    };
    virtual std::vector<Drive> EnumDrives() = 0;
    virtual BOOL InstallWinpe(IZovNotify2* notify, WCHAR drive, int mode) = 0;
    virtual WString RemoveWinpeFiles(WCHAR drive) = 0;
    virtual ULONGLONG WpeFilesExist(WString& missing) = 0;
    virtual BOOL IsNeedFixWinpe(WCHAR drive) = 0;
    virtual long GetDiskType(long disk) = 0;
    virtual BOOL IsGrubMbrInstall(long disk) = 0;
    virtual BOOL UninstallGrubMbr(long disk, WCHAR drive) = 0;
    virtual BOOL ChangeBakLocation(IZovNotify2* notify, WCHAR from, WCHAR to) = 0;
    virtual WCHAR GetSysDrive() = 0;
    virtual WCHAR FindWinpeDrive() = 0;
};

void ZovSetWinpeOps(IZovWinpeOps* ops);
IZovWinpeOps* ZovGetWinpeOps();

// The automatic choice among candidates (disk << 16 | letter), 0 for none: a drive on an MBR disk
// with the space needed; first one of the system disk other than the system drive, then one of
// another disk, then the system drive.
DWORD ZovAutoWinpeDrive(const std::vector<DWORD>& candidates, long sysDisk, WCHAR sysDrive, ULONGLONG needed,
                        IZovWinpeOps* ops);

class CCopyProgDlg : public CZovDialog, public IZovNotify2 {
public:
    CCopyProgDlg(int mode, WCHAR source, WCHAR target);
    ~CCopyProgDlg() override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    // Called on the worker thread; every window change happens on the GUI thread, in order.
    UINT Report(UINT kind, const WCHAR* text) override;
    void Progress(DWORD value, DWORD remaining) override;
    void Finished(int result) override;
    BOOL IsCancelled() override { return m_bCancel.load(); }

    CProgressBar m_progress;
    WCHAR m_chSource, m_chTarget;
    int m_nMode;
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bRunning{false};
    std::thread m_worker;
    // Window touches that happened off the GUI thread (always 0; tests check it).
    std::atomic<int> m_nOffThread{0};
    bool m_bFailThreadStart = false;  // tests: behave as if the thread could not start

private:
    void Work();
    void Touch();
};

class CSelWpeDriveDlg : public CZovDialog {
public:
    CSelWpeDriveDlg(BOOL showActivate, long sysDisk, WCHAR sysDrive, ULONGLONG needed);
    BOOL OnInitDialog() override;
    void OnOK() override;
    void UpdateState();
    void ApplyAuto();
    CFlatCombo m_list;
    CCheckBox m_chkAuto, m_chkActivate;
    BOOL m_bShowActivate;
    long m_nSysDisk;
    WCHAR m_chSysDrive;
    std::vector<DWORD> m_candidates;
    ULONGLONG m_nNeeded;
    DWORD m_dwChosen = 0;
};

// The fixed-drive test of a drive letter: its file system's block device is neither on a USB bus nor
// removable (nor a partition of a removable disk). sysRoot moves /sys (tests); a drive that cannot be
// resolved is not fixed.
BOOL ZovIsFixedDrive(WCHAR letter, const std::string& sysRoot = "/sys");
// The same for a block device number.
BOOL ZovIsFixedDevice(unsigned major, unsigned minor, const std::string& sysRoot = "/sys");

// Fills the candidates: fixed drives passing the fixed-drive test with a known disk number.
std::vector<DWORD> ZovWinpeCandidates(IZovWinpeOps* ops);

BOOL ZovActivateWinpe(long sysDisk, UINT mode);
void ZovInactivateWinpe(long sysDisk, BOOL quiet);
BOOL ZovChangeBakLocDlg(WCHAR from, WCHAR to);
