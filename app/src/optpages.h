// The backup mode and option pages with their five sub-pages and the test-mail dialog; the exclusion
// page; the restore destination and restore mode pages.
#pragma once

#include <QStackedWidget>

#include "platform/mfc/tree.h"
#include "platform/win32/process.h"
#include "zovui/base.h"
#include "zovui/buttons.h"
#include "zovui/flat.h"
#include "zovwin/bakopt.h"

enum : UINT {
    IDD_OPT_COMPRESS = 200,
    IDD_OPT_SPLIT = 201,
    IDD_OPT_COMMENT = 202,
    IDD_OPT_EMAIL = 203,
    IDD_OPT_ADDITION = 204,
    IDD_OVERWRITE = 169,
    IDD_NETACCOUNT = 172,
    IDD_TESTMAIL = 173,
    IDC_OPT_TREE = 59648,
    IDC_OPT_TITLE = 1126,
    IDC_OPT_TEXT = 1127,
    IDC_OPT_ICON = 1125,
};

// Registers the templates of these pages and dialogs (once; after the program's own).
void ZovWinRegisterFileTemplates();
// The pages' questions and messages as message boxes on the GUI thread.
IPrompter& ZovPagePrompter();
// A UI string by its key.
WString ZovUIText(WStringView key);
// The page's header from two UI string keys.
void ZovSetPageHeader(CZovPage& page, WStringView titleKey, WStringView subtitleKey);
// A pane at the left of a page (220 pixels wide) with an information pane beside it.
void ZovPlacePanes(CWnd* left, CWnd* info, int cx, int cy);
// Checked state of a skinned radio or check box.
bool IsChecked(CWnd& button);
void SetChecked(CWnd& button, bool on);

class CBakModePage : public CZovPage {
public:
    explicit CBakModePage(int showOverwrite);
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;
    void OnModeClicked();

    CCheckBox m_chkOverwrite;
    CRadioBox m_radio[3];
    int m_nShowOverwrite;
};

class CBakOptSubPage : public CZovBaseDlg {
public:
    explicit CBakOptSubPage(UINT templateId) : CZovBaseDlg(templateId) { ZovWinRegisterFileTemplates(); }
    // The group's picture (icons 340 to 344) top left.
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
};

class CBakOptCompress : public CBakOptSubPage {
public:
    CBakOptCompress() : CBakOptSubPage(IDD_OPT_COMPRESS) {}
    BOOL OnInitDialog() override;
    BYTE GetCompression();
    CRadioBox m_radio[3];
};

class CBakOptSplit : public CBakOptSubPage {
public:
    CBakOptSplit() : CBakOptSubPage(IDD_OPT_SPLIT) {}
    BOOL OnInitDialog() override;
    // TRUE for the automatic size; otherwise FALSE with the typed size.
    BOOL GetSplitSize(ULONGLONG& size);
    void OnRadio();
    CRadioBox m_radioAuto, m_radioFixed;
    CFlatCombo m_combo;
};

class CBakOptComment : public CBakOptSubPage {
public:
    CBakOptComment() : CBakOptSubPage(IDD_OPT_COMMENT) {}
    BOOL OnInitDialog() override;
    WString GetComment();
    CFlatRichEdit m_edit;
};

class CBakOptEmail : public CBakOptSubPage {
public:
    CBakOptEmail() : CBakOptSubPage(IDD_OPT_EMAIL) {}
    BOOL OnInitDialog() override;
    MailForm GetForm();
    void GetMailMsg(MAILMSG& mail);
    void OnChange();
    void OnSendTestMail();
    CFlatEdit m_address, m_server, m_account, m_password;
    CIntEdit m_port;
    CFlatCombo m_security;
    CZovBtn m_btnTest;
    // The test dialog's answer is shown through this (tests replace it).
    std::function<int(MAILMSG&)> m_runTest;
};

class CBakOptAddition : public CBakOptSubPage {
public:
    CBakOptAddition() : CBakOptSubPage(IDD_OPT_ADDITION) {}
    BOOL OnInitDialog() override;
    CCheckBox m_chkValidate;
};

// Shows one sub-page at a time; the others are only hidden, so their choices survive.
class CBakOptView : public platform::mfc::CGenericWnd {
public:
    BOOL CreateView(CWnd* parent, const CRect& rect);
    BOOL ShowOptPage(bool disk, int category);
    BOOL SaveOptions(bool disk);
    void OnSize(UINT type, int cx, int cy) override;
    int m_nShown = 0;
    CBakOptCompress m_compress;
    CBakOptSplit m_split;
    CBakOptComment m_comment;
    CBakOptEmail m_email;
    CBakOptAddition m_addition;
    CBakOptSubPage* Page(int category);
};

class CBakOptPage : public CZovPage {
public:
    CBakOptPage();
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;
    void OnSize(UINT type, int cx, int cy) override;
    platform::mfc::CTreeCtrl m_tree;
    CBakOptView m_view;
    int m_nShownItem = 0;
    bool m_bReverting = false;
};

class CTestMailDlg : public CZovDialog {
public:
    CTestMailDlg();
    ~CTestMailDlg() override;
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;
    void OnCancel() override;
    MAILMSG m_mail = {};
    platform::win32::Process m_process;
    bool m_hasProcess = false;
};

class CExcludePage : public CZovPage {
public:
    CExcludePage();
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;
    CFlatEdit m_edit;
    CCheckBox m_chkHidden, m_chkSystem, m_chkType;
};

class CResDestPage : public CZovPage {
public:
    CResDestPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    CRadioBox m_radioOrigin, m_radioNew;
};

class CResModePage : public CZovPage {
public:
    CResModePage();
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;
    LRESULT OnWizardBack() override;
    CRadioBox m_radio[3];
};
