// Dialogs made from our own templates, modal (DoModal) or as child panes (Create). Enter sends
// WM_COMMAND IDOK and Esc IDCANCEL to the dialog; IDOK runs OnOK and IDCANCEL OnCancel unless the
// message table maps them; closing the window counts as IDCANCEL.
#pragma once

#include <QDialog>

#include "platform/mfc/controls.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/wnd.h"

namespace platform::mfc {

// The window that owns dialogs without a parent (the main window once the program has one).
void SetMainWnd(CWnd* wnd);
CWnd* GetMainWnd();

class CDialog : public CWndT<QDialog> {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog modally; the result given to EndDialog (IDCANCEL when it cannot be made).
    virtual INT_PTR DoModal();
    // Makes the dialog as a child window of parent (an embedded pane), or a modeless one without.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // WM_CREATE: after the window exists, before its controls. -1 fails the creation.
    virtual int OnCreate();
    virtual void DoDataExchange(CDataExchange*) {}
    BOOL UpdateData(BOOL save = TRUE);
    void EndDialog(int result);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;
    // Whether the window system's close (the title bar, Alt+F4) may cancel the dialog.
    virtual BOOL CanClose() { return TRUE; }

    UINT GetTemplateId() const { return m_nIDTemplate; }
    bool IsModal() const { return m_bModal; }
    INT_PTR m_nModalResult = -1;

protected:
    // Builds the window and its controls from the template; FALSE when either fails.
    BOOL CreateFromTemplate(CWnd* parent, bool child);
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override;
    void accept() override;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    bool m_bCreated = false;
    bool m_bModal = false;
};

}  // namespace platform::mfc
