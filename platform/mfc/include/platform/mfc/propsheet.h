// The wizard-mode property sheet on our own stacked pages.
//
// Rules (those of the original platform's wizards):
// - Next asks the active page's OnWizardNext: -1 stays, 0 goes to the next page in order, any other
//   value to the page with that template id. Back likewise with OnWizardBack and the previous page in
//   order (not the pages visited). Then the active page's OnKillActive may refuse the change.
// - A page whose OnSetActive answers FALSE is skipped in the direction of travel; when no page
//   accepts, the sheet stays where it was.
// - PSM_SETWIZBUTTONS (posted): PSWIZB_FINISH or PSWIZB_DISABLEDFINISH shows Finish in place of Next
//   (enabled only with PSWIZB_FINISH); a missing PSWIZB_BACK disables Back rather than hiding it.
//   PSM_SETFINISHTEXTW hides Back and Next and shows Finish with the text.
// - Finish asks OnWizardFinish and ends the sheet with ID_WIZFINISH; Cancel, the Esc key and SC_CLOSE
//   ask the active page's OnQueryCancel and end it with IDCANCEL.
// - A page's controls and OnInitDialog are made at its first activation.
#pragma once

#include <optional>
#include <vector>

#include "platform/mfc/dialog.h"

namespace platform::mfc {

class CPropertySheet;

struct PROPSHEETPAGE {
    DWORD dwFlags = 0;
    // Set (even when empty) or not set: the two cases place and draw a page differently.
    std::optional<WString> pszHeaderTitle;
    std::optional<WString> pszHeaderSubTitle;
};

struct PROPSHEETHEADER {
    DWORD dwFlags = PSH_WIZARD;
    WString pszCaption;
};

class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(UINT templateId);

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual LRESULT OnWizardBack();
    virtual LRESULT OnWizardNext();
    virtual BOOL OnWizardFinish();
    virtual BOOL OnQueryCancel();
    virtual void OnReset() {}
    void OnOK() override;
    void OnCancel() override;

    CPropertySheet* GetSheet() const;
    PROPSHEETPAGE m_psp;

private:
    friend class CPropertySheet;
    bool EnsureCreated(CPropertySheet* sheet);
};

class CPropertySheet : public CWndT<QDialog> {
public:
    explicit CPropertySheet(WStringView caption, CWnd* parent = nullptr, UINT selectPage = 0);
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* page);
    int GetPageCount() const { return int(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_active; }
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }
    void SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }
    // Posted, as the original does: takes effect once the current message is done.
    void SetWizardButtons(DWORD flags);
    void SetFinishText(WStringView text);
    BOOL PressButton(int button);
    DWORD GetWizardButtons() const { return m_wizButtons; }

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    // WM_CREATE: after the window exists and before its buttons; -1 fails the creation.
    virtual int OnCreate();
    void EndDialog(int result);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;
    // Whether the window system's close may cancel the sheet.
    virtual BOOL CanClose() { return TRUE; }

    // The client size the sheet takes: the largest page template plus room for the header above
    // (96) and the buttons below (59), and 17 on each side. Set before DoModal to override.
    CSize m_sizeClient;
    PROPSHEETHEADER m_psh;
    INT_PTR m_nModalResult = IDCANCEL;

protected:
    BOOL CreateSheetWindow();
    // Activates index, skipping pages that refuse in direction dir (+1, -1, 0 for none).
    bool Activate(int index, int dir);
    void ApplyWizardButtons();
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override;

    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
    UINT m_nStartPage;
    DWORD m_wizButtons = PSWIZB_BACK | PSWIZB_NEXT;
    bool m_finishText = false;
    bool m_created = false;
    CWnd* m_pParentWnd;

public:
    // A free top-level window (owned by the desktop) rather than one owned by the main window.
    bool m_bNoOwner = false;
};

}  // namespace platform::mfc
