// The window base classes with the skin: plain dialog (embedded panes), skinned modal dialog, wizard
// page, wizard and the borderless main frame.
#pragma once

#include <vector>

#include "platform/mfc/propsheet.h"
#include "zovui/buttons.h"

using platform::mfc::CDialog;
using platform::mfc::CPropertyPage;
using platform::mfc::CPropertySheet;

// Paints the client box (border and white fill) and, with band, the grey band of the push buttons.
// Leaves the transparent mode and the default GUI font selected.
void DrawSkinClient(CDC* dc, CRect box, BOOL band);
// Paints the frame body, its two outlines, the application icon and the caption.
void DrawSkinFrame(CDC* dc, CWnd* wnd, const CRect& client);
// The client box of a client rectangle.
CRect ZovSkinClientBox(const CRect& client);
// The rounded window region of a window of that size.
QRegion ZovSkinRegion(int cx, int cy);

// Dialog base for embedded panes: Enter and Esc do nothing; white background; idle command update.
class CZovBaseDlg : public CDialog {
public:
    explicit CZovBaseDlg(UINT templateId, CWnd* parent = nullptr);
    void OnOK() override {}
    void OnCancel() override {}
    BOOL OnInitDialog() override;
    // Gives the control the parent's font and sets its text; a missing control is ignored.
    void SetTitle(UINT controlId, const WCHAR* text);
    // White for every kind; edit controls keep their own opaque background.
    virtual COLORREF OnCtlColor(UINT kind);
    LRESULT OnKickIdle(WPARAM, LPARAM);
};

// The skinned modal dialog: title strip, close button, skinned OK and Cancel.
class CZovDialog : public CZovBaseDlg {
public:
    CZovDialog(UINT templateId, CWnd* parent = nullptr, BOOL buttonBand = TRUE);
    int OnCreate() override;
    BOOL OnInitDialog() override;
    void OnOK() override { CDialog::OnOK(); }
    void OnCancel() override { CDialog::OnCancel(); }
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    virtual void Paint(CDC& dc);
    // In screen coordinates, as the window system asks.
    LRESULT OnNcHitTest(CPoint screen);
    void GetClientPos(CRect& rect) const;
    void DisableClose(BOOL disable);
    BOOL CanClose() override { return !m_bCloseDisabled; }
    void OnSysCommand(UINT id, LPARAM lParam) override;
    bool HasCloseButton() const { return m_bCloseCreated; }

    CZovBtn m_btnOK;
    CZovBtn m_btnCancel;
    CBmpBtn m_btnClose;
    BOOL m_bButtonBand;

protected:
    bool m_bCloseCreated = false;
    bool m_bCloseDisabled = false;
};

class CZovWizard;

class CZovPage : public CPropertyPage {
public:
    explicit CZovPage(UINT templateId);
    BOOL OnSetActive() override;
    BOOL OnInitDialog() override;
    virtual BOOL OnEnableNext() { return TRUE; }
    CZovWizard* GetWizard() const;
    DWORD m_dwWizButtons = PSWIZB_BACK | PSWIZB_NEXT;
};

class CZovWizard : public CPropertySheet {
public:
    CZovWizard(BOOL ownedByDesktop, const WCHAR* caption, UINT headerBitmapId, void* data);
    void* GetWizardData() const { return m_pData; }
    WString& GetTitle() { return m_strTitle; }
    const QFont& GetTitleFont() const { return m_titleFont; }
    void MovePage(CPropertyPage* page);
    void DisableClose(BOOL disable);
    int OnCreate() override;
    BOOL OnInitDialog() override;
    void SetWizardBtn(int clientHeight, CZovBtn& btn, UINT id, const WString& text);
    LRESULT OnNcHitTest(CPoint screen);
    void OnClosWizard();
    LRESULT OnKickIdle(WPARAM, LPARAM);
    void OnUpdateNext(platform::mfc::CCmdUI* ui);
    void DrawTitle(CDC* dc, const CRect& box);
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnSysCommand(UINT id, LPARAM lParam) override;
    BOOL CanClose() override { return !m_bCloseDisabled; }
    bool HasCloseButton() const { return m_bCloseCreated; }

    CBmpBtn m_btnClose;
    CZovBtn m_btnCancel, m_btnBack, m_btnNext, m_btnFinish;
    QPixmap m_bmpHeader;
    QFont m_titleFont;
    WString m_strTitle;
    void* m_pData;

protected:
    bool m_bCloseCreated = false;
    bool m_bCloseDisabled = false;
};

// The borderless, resizable top-level window.
class CZovFrame : public platform::mfc::CWndT<QWidget> {
public:
    CZovFrame();
    // Makes the window; FALSE when a title-button bitmap is missing.
    BOOL CreateFrame(const WCHAR* title, const CRect& rect);
    virtual int OnCreate();
    virtual void PreCreateWindow(DWORD& style);
    void GetClientPos(CRect& rect) const;
    void DisableTitleBtn(UINT index, BOOL disable);
    void OnClickWndBtn(UINT id);
    LRESULT OnNcHitTest(CPoint screen);
    // The cursor for a hit-test code.
    static Qt::CursorShape CursorFor(LRESULT hit);
    void OnNcLButtonDown(LRESULT hit, CPoint screen);
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonDblClk(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;

    CBmpBtn m_btnMin, m_btnMax, m_btnClose;
    int m_nLastWidth = 0, m_nLastHeight = 0;
    // The areas the last resize invalidated (for tests): title strip, right strip, bottom strip.
    std::vector<CRect> m_lastInvalidated;
};

// The hit-test rules as plain functions of the window rectangle and the point (screen coordinates).
LRESULT ZovFrameHitTest(const CRect& window, CPoint p, const std::vector<CRect>& titleButtons);
LRESULT ZovDialogHitTest(const CRect& window, CPoint p, const CRect& closeButton, bool sysMenu);
LRESULT ZovWizardHitTest(const CRect& window, CPoint p, const CRect& closeButton);
// The SC_SIZE edge number of a border hit-test code (0 for others).
UINT ZovSizeEdge(LRESULT hit);
