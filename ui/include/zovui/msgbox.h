// The library's message box and small dialogs.
#pragma once

#include <vector>

#include "platform/win32/format.h"
#include "zovfile/zovfile.h"
#include "zovui/base.h"
#include "zovui/flat.h"

// Message-box kinds and results (the retry kind 4 and the results Cancel 2 and Retry 4 are those the
// file backup engine's notifications use).
constexpr UINT ZOV_MB_ERROR = 0, ZOV_MB_WARNING = 1, ZOV_MB_INFO = 2, ZOV_MB_CONFIRM = 3,
               ZOV_MB_LASTERROR = 5;
constexpr UINT ZOV_ID_OK = 1, ZOV_ID_IGNORE = 5;

// Product name and version of the About box.
inline constexpr WCHAR kZovProductName[] = u"Tandrel";
inline constexpr WCHAR kZovProductVersion[] = u"6.0";
inline constexpr WCHAR kZovWebAddress[] = u"https://www.tandrel.example/";

class CMsgBoxDlg : public CZovDialog {
public:
    CMsgBoxDlg(const WCHAR* text, UINT kind, CWnd* parent);
    BOOL OnInitDialog() override;
    UINT m_nKind;
    WString m_strText;
    CZovBtn m_btnRetry;
};

class CPromptDlg : public CZovDialog {
public:
    CPromptDlg(const WCHAR* text, const std::vector<WString>& items);
    BOOL OnInitDialog() override;
    WString m_strText;
    CFlatListBox m_list;
    std::vector<WString> m_items;
};

class CGetNameDlg : public CZovDialog {
public:
    CGetNameDlg(const WCHAR* title, const WString& name);
    BOOL OnInitDialog() override;
    void OnOK() override;
    WString m_strTitle;
    CFlatEdit m_edit;
    WString m_strName;
};

class CAboutDlg : public CZovDialog {
public:
    explicit CAboutDlg(UINT templateId = 102);
    BOOL OnInitDialog() override;
    CHyperLink m_link;
};

class CAbout2Dlg : public CAboutDlg {
public:
    CAbout2Dlg() : CAboutDlg(103) {}
};

class CBakSelectDlg : public CZovDialog {
public:
    CBakSelectDlg();
    BOOL OnInitDialog() override;
    void OnOK() override;
    CRadioBox m_radioNo, m_radioYes;
    BOOL m_bAll = FALSE;
};

// The system's own texts are passed as data: a format is applied only by the printf form, whose
// arguments are typed.
UINT ZovMsgBox(const WCHAR* text, UINT kind, CWnd* parent = nullptr);
template <class... A>
UINT ZovMsgBox(UINT kind, const WCHAR* format, const A&... args) {
    const WString text = platform::win32::Format(format ? WStringView(format) : WStringView(), args...);
    return ZovMsgBox(text.c_str(), kind, nullptr);
}
BOOL ZovPromptDlg(const WCHAR* text, const std::vector<WString>& items);
BOOL ZovGetNameDlg(const WCHAR* title, WString& name);
void ZovAbout();
void ZovAbout2();
BOOL ZovBackupSelDlg();

// Registers the library's dialog templates (done by ZovUIInitialize).
void ZovRegisterDialogTemplates();
