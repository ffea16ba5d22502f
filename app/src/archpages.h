// The archive selection page with its overwrite and network-account dialogs, the backup date page and
// the file selection pages.
#pragma once

#include <QLabel>

class QCompleter;
class QStringListModel;

#include "optpages.h"
#include "panels.h"
#include "views.h"
#include "zovui/shelltree.h"
#include "zovui/splitter.h"
#include "zovwin/archsel.h"

enum : UINT {
    IDC_ARCH_PATH = 1128,
    IDC_ARCH_LABEL = 1139,
    IDC_PANE = 59648,
    IDC_INFO = 1055,
    ID_ARCH_CREATE = 32840,
    ID_ARCH_REFRESH = 32841,
    IDM_ARCH_MENU = 274,
};

// What the path field offers while a path is typed: the drives' roots, then the folders and files of
// the typed folder whose names start with the typed rest (folders end with a separator).
std::vector<WString> ZovPathCompletions(const WString& typed);

// Disk backup into an existing set, incremental or differential: every partition chosen in disks that
// continues a stored one needs that partition's snapshot read from its first volume and every file of
// its chain present in folder (ends with a separator). FALSE after telling the user what is missing.
BOOL ZovCheckIncrementalBase(IPrompter& ui, _DISK_INFOMATION* disks, const WString& folder,
                             const WString& base, DWORD backupMode);

class CSelArchivePage : public CZovPage {
public:
    CSelArchivePage(WStringView titleKey, WStringView subtitleKey, int mode, BOOL task);
    ~CSelArchivePage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnCreateFolder();
    void OnRefresh();
    void OnPathTyped();
    void OnTreeSelChanged();
    void FillTree();
    void ShowResult();
    void Validate(const WString& text);
    void UpdateCompletions();

    WString m_strNetAccount, m_strNetPassword;
    CZovMenuBar m_menuBar;
    bool m_bMenu = false;
    bool m_bCreateEnabled = false;
    CFlatSplitter m_splitter;
    CShellTree m_tree;
    CInfoView m_info;
    CFlatEdit m_path;
    QCompleter* m_pCompleter = nullptr;
    QStringListModel* m_pCompletions = nullptr;
    WString m_strCompletedFolder;
    platform::mfc::CStatic m_label;
    BOOL m_bTask;
    int m_nMode;
    BAKFILE_INFO m_info_;
    bool m_bValid = false;
    WString m_strValidated;
    ArchiveVerdict m_verdict;
    ArchivePathProbe m_probe = ArchivePathProbe::Real();
    // Answers of the overwrite and account dialogs (tests replace them).
    std::function<int(int prompt, const std::vector<WString>& names)> m_askOverwrite;
    std::function<int(const WString& share)> m_askAccount;
    bool m_bSettingPath = false;
    HWND m_hwndOwnerSet = nullptr;
};

class COverWriteDlg : public CZovDialog {
public:
    COverWriteDlg(BOOL fileBackup, const WString& folder);
    BOOL OnInitDialog() override;
    int m_nPrompt = -1;
    CFlatListBox m_list;
    CZovBtn m_btnOverwrite;
    BOOL m_bFileBackup;
    WString m_strFolder;
    std::vector<WString> m_names;
};

class CNetAccountDlg : public CZovDialog {
public:
    CNetAccountDlg(const WString& share, WString& account, WString& password);
    BOOL OnInitDialog() override;
    void OnOK() override;
    void UpdateOK();
    CFlatEdit m_account, m_password;
    WString m_share;
    WString& m_rAccount;
    WString& m_rPassword;
};

class CSelBakDatePage : public CZovPage {
public:
    CSelBakDatePage();
    ~CSelBakDatePage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    void OnSize(UINT type, int cx, int cy) override;
    void Refill();
    void ShowSelected();

    BOOL m_bMountMode = FALSE;
    CFlatSplitter m_splitter;
    CReportList m_list;
    CInfoView m_info;
    std::vector<BAKFILE_INFO*> m_infos;
    std::vector<void*> m_snaps;
    WString m_strShown;
};

class CSelFilePage : public CZovPage {
public:
    CSelFilePage();
    BOOL OnInitDialog() override;
    BOOL OnEnableNext() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnTreeSelChanged();
    CFlatSplitter m_splitter;
    CShellTree m_tree;
    CInfoView m_info;
};

class CSelResFilePage : public CZovPage {
public:
    CSelResFilePage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    LRESULT OnWizardBack() override;
    void OnSize(UINT type, int cx, int cy) override;
    void ShowArchiveTree();
    void ShowMountedDrive();
    void OnTreeSelChanged();
    CCheckTree* Tree() const { return m_pTree.get(); }

    CFlatSplitter m_splitter;
    std::unique_ptr<CCheckTree> m_pTree;
    CInfoView m_info;
    WCHAR m_cLetter = 0;
    WORD m_nKind = 0;
};
