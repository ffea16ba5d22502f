// The main frame: menu bar, side panel of topics and one panel dialog per topic; every command of
// the program arrives here and starts its wizard, dialog or outside program.
#pragma once

#include <memory>

#include "zovui/base.h"
#include "zovui/menu.h"
#include "zovwin/frame.h"
#include "zovui/panel.h"

class CMainFrame : public CZovFrame {
public:
    explicit CMainFrame(UINT firstPanel);
    ~CMainFrame() override;

    int OnCreate() override;
    BOOL CreateMainWnd();
    BOOL CreateMenuBar();
    BOOL AddMainDlg(CZovBaseDlg* dlg, UINT templateId, int image, int captionIndex);
    BOOL CreatePanels();
    LRESULT OnSelectPanel(WPARAM index, LPARAM);
    void OnSize(UINT type, int cx, int cy) override;
    void OnDestroy();
    void CenterWindow();

    // Launchers.
    void OnBackupDisk();
    void OnRestoreDisk();
    void OnClone();
    void OnValidate();
    void OnMount();
    void OnUnmount();
    void OnBackupFile();
    void OnRestoreFile();
    // The other commands.
    void OnSettings();
    void OnHelpSite();
    void OnHelpSupport();
    void OnHelpUpdate();
    void OnHelp();
    void OnAbout();
    void OnMedia(UINT id);

    UINT m_nCurPanel;
    CZovMenuBar m_menuBar;
    CZovPanel m_panel;
    int m_nPanelWidth = 240;
    std::vector<std::unique_ptr<CZovBaseDlg>> m_dlgs;
    bool m_bConnected = false;
    // Starts an outside program with its arguments (tests replace it); its result is not examined.
    static std::function<void(const std::string& program, const std::vector<std::string>& args)>& Starter();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    // Runs a wizard of pages for a work type; in command mode the frame closes afterwards.
    void RunWizard(int workType, bool protectedMode, void* data);
    void EndLauncher();
    bool m_bDestroyed = false;
};
