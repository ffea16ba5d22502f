// The standard controls a dialog template names, as CWnds over Qt widgets. They notify their parent
// with WM_COMMAND (id, code) as the original controls do.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

#include "platform/mfc/resources.h"
#include "platform/mfc/wnd.h"

namespace platform::mfc {

class CStatic : public CWndT<QLabel> {
public:
    CStatic();
    void SetIcon(const QIcon& icon, int size = 32);
    void PreSubclassWindow() override;
    BOOL Create(WStringView text, DWORD style, const CRect& rect, CWnd* parent, UINT id = IDC_STATIC);

protected:
    void ApplyAlignment();
};

// Push button, check box, radio button or group box by its style (BS_*).
class CButton : public CWndT<QPushButton> {
public:
    CButton();
    BOOL Create(WStringView text, DWORD style, const CRect& rect, CWnd* parent, UINT id);
    int GetCheck() const { return m_check; }
    void SetCheck(int check);
    UINT GetButtonStyle() const { return m_dwStyle & BS_TYPEMASK; }
    void SetButtonStyle(UINT style, BOOL redraw = TRUE);
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint() override;
    // The pressed look (the original's "selected" item state).
    bool IsPressed() const { return isDown(); }

protected:
    int m_check = 0;
};

class CEdit : public CWndT<QLineEdit> {
public:
    CEdit();
    void LimitText(int chars) { setMaxLength(chars > 0 ? chars : 32767); }
    void SetSel(int start, int end);
    void ReplaceSel(WStringView text);
    void AppendText(WStringView text) override { ReplaceSel(text); }
    void SetReadOnly(BOOL ro = TRUE) { setReadOnly(ro); }
    void PreSubclassWindow() override;
};

class CComboBox : public CWndT<QComboBox> {
public:
    CComboBox();
    int AddString(WStringView s);
    int InsertString(int index, WStringView s);
    int DeleteString(int index);
    void ResetContent() { clear(); }
    int GetCount() const { return count(); }
    int GetCurSel() const { return currentIndex(); }
    int SetCurSel(int index);
    WString GetLBText(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    void SetWindowText(WStringView text) override;
    WString GetWindowText() const override;
};

class CListBox : public CWndT<QListWidget> {
public:
    CListBox();
    virtual int AddString(WStringView s);
    virtual int InsertString(int index, WStringView s);
    virtual int DeleteString(int index);
    virtual void ResetContent();
    int GetCount() const { return count(); }
    int GetCurSel() const { return currentRow(); }
    int SetCurSel(int index);
    WString GetText(int index) const;
    void SetHorizontalExtent(int cx);
    int GetHorizontalExtent() const { return m_extent; }

protected:
    int m_extent = 0;
};

// A progress bar with the original's rules: positions are clamped to the range, SetPos returns the
// previous position.
class CProgressCtrl : public CWndT<QWidget> {
public:
    CProgressCtrl();
    void SetRange(int lo, int hi);
    void SetRange32(int lo, int hi) { SetRange(lo, hi); }
    void GetRange(int& lo, int& hi) const {
        lo = m_lo;
        hi = m_hi;
    }
    virtual int SetPos(int pos);
    int GetPos() const { return m_pos; }
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint() override;

protected:
    int m_lo = 0, m_hi = 100, m_pos = 0;
};

class CRichEditCtrl : public CWndT<QTextEdit> {
public:
    CRichEditCtrl();
    void SetSel(int start, int end);
    void ReplaceSel(WStringView text);
    void AppendText(WStringView text) override;
    int GetTextLength() const;
};

// Data exchange between members and controls (UpdateData).
class CDataExchange {
public:
    CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
    bool m_bFailed = false;
    void Fail() { m_bFailed = true; }
};

void DDX_Control(CDataExchange* dx, UINT id, CWnd& control);
void DDX_Text(CDataExchange* dx, UINT id, WString& value);
void DDX_Text(CDataExchange* dx, UINT id, int& value);
void DDX_Check(CDataExchange* dx, UINT id, int& value);
// The index of the checked radio button of the group that starts at id (-1 none).
void DDX_Radio(CDataExchange* dx, UINT id, int& value);
void DDX_CBIndex(CDataExchange* dx, UINT id, int& value);

// Makes the standard control of a template kind.
CWnd* CreateTemplateControl(const DLGITEM& item, CWnd* parent);

}  // namespace platform::mfc
