// The settings dialog: a tree of four groups (language, log, automatic update, compressed file
// types) beside the chosen group's page; OK stores every page, Cancel nothing.
#pragma once

#include <QListWidget>

#include <array>
#include <memory>

#include "optpages.h"
#include "panels.h"
#include "platform/mfc/tree.h"
#include "zovui/base.h"
#include "zovui/buttons.h"
#include "zovui/flat.h"
#include "zovwin/appopt.h"

enum : UINT {
    IDD_APPOPT = 163,
    IDD_EDITEXT = 171,
    IDD_APPOPT_PAGE = 220,  // .. 223
    IDC_OPT_NOTE = 1127,    // icon, title and tree ids shared with the backup option pages
};

class CAppOptLang : public CZovBaseDlg {
public:
    CAppOptLang() : CZovBaseDlg(IDD_APPOPT_PAGE) {}
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL SelectLang(const WString& id);
    void OnSelChange();
    // The selected entry's language id, if any.
    std::optional<WString> Chosen() const;
    std::vector<LANGINFO> m_infos;
    WString m_strOpening;
    CFlatListBox m_list;
    CFlatEdit m_translators;
};

class CAppOptLog : public CZovBaseDlg {
public:
    CAppOptLog() : CZovBaseDlg(IDD_APPOPT_PAGE + 1) {}
    BOOL OnInitDialog() override;
    CIntEdit m_size, m_days;
    CCheckBox m_load;
};

class CAppOptUpdate : public CZovBaseDlg {
public:
    CAppOptUpdate();
    BOOL OnInitDialog() override;
    void OnRadio();
    CHyperLink m_link;
    CRadioBox m_auto, m_off;
    CIntEdit m_interval;
};

class CAppOptType : public CZovBaseDlg {
public:
    CAppOptType();
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnEdit();
    void OnDefault();
    CZovBtn m_btnDefault, m_btnEdit;
    CReportList m_list;
};

class CAppOptView : public platform::mfc::CGenericWnd {
public:
    ~CAppOptView() override;
    int OnCreate(CWnd* parent);
    void OnSize(UINT type, int cx, int cy) override;
    void ShowPage(int group);
    AppOptForm Form() const;
    int m_nCurrent = 0;
    std::unique_ptr<CAppOptLang> m_lang;
    std::unique_ptr<CAppOptLog> m_log;
    std::unique_ptr<CAppOptUpdate> m_update;
    std::unique_ptr<CAppOptType> m_type;
    CZovBaseDlg* Page(int group) const;
};

class CAppOptDlg : public CZovDialog {
public:
    explicit CAppOptDlg(int group);
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnSelChanged();
    platform::mfc::CTreeCtrl m_tree;
    CAppOptView m_view;
    int m_nGroup;
    bool m_bViews = false;
};

class CEditExtNameDlg : public CZovDialog {
public:
    explicit CEditExtNameDlg(int type);
    BOOL OnInitDialog() override;
    void OnOK() override;
    CFlatEdit m_edit;
    WString m_strText;
    int m_nType;
};

// The stores OK writes to (tests put their own in place; null restores the library's).
IAppOptStore& ZovWinAppOptStore();
void ZovWinSetAppOptStore(IAppOptStore* store);

void ZovWinRegisterAppOptTemplates();
