/*
 * Wizard pages driven by tables: the constructor takes the template, header and buttons for a work
 * type and page, and the activation, Next and Back handlers pass the same pair to the sequence
 * functions. The FlowState from Flow() is shared by every instance, so what is written there
 * affects which pages accept activation and where the jumps lead.
 */
#include "pages.h"

#include "resource.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

FlowState& CSequencePage::Flow() {
    static FlowState flow;
    return flow;
}

CSequencePage::CSequencePage(int workType, WizPage page, int beginTextIndex)
    : CZovPage(ZovPageTemplate(page)), m_workType(workType), m_page(page), m_beginText(beginTextIndex) {
    const PageTexts t = ZovPageTexts(workType, page);
    if (t.title >= 0)
        m_psp.pszHeaderTitle = GetUIString(t.title);
    if (t.subtitle >= 0)
        m_psp.pszHeaderSubTitle = FormatUIString(t.subtitle, kZovWinTitle);
    // The welcome page enables only Next.
    m_dwWizButtons = page == WizPage::Begin ? PSWIZB_NEXT : PSWIZB_BACK | PSWIZB_NEXT;
}

BOOL CSequencePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    if (CWnd* text = GetDlgItem(IDC_PAGE_TEXT)) {
        if (auto* label = dynamic_cast<QLabel*>(text->GetWidget()))
            label->setWordWrap(true);
        if (m_page == WizPage::Begin) {
            const WString title = GetWizard() ? GetWizard()->GetTitle() : WString();
            text->SetWindowText(FormatUIString(131, title) + u"\n\n" + GetUIString(m_beginText));
        } else {
            text->SetWindowText(ZovPageName(m_page));
        }
    }
    return TRUE;
}

BOOL CSequencePage::OnSetActive() {
    if (!ZovPageAccepts(m_workType, m_page, Flow()))
        return FALSE;
    return CZovPage::OnSetActive();
}

// ZOV_WIZ_FINISHED is not a page to go to: the sheet's Finish button is pressed instead, and -1
// stops the wizard from moving on by itself.
LRESULT CSequencePage::OnWizardNext() {
    const LRESULT r = ZovPageNext(m_workType, m_page, Flow());
    if (r == ZOV_WIZ_FINISHED) {
        if (CPropertySheet* sheet = GetSheet())
            sheet->PressButton(PSBTN_FINISH);
        return -1;
    }
    return r;
}

LRESULT CSequencePage::OnWizardBack() {
    return ZovPageBack(m_workType, m_page, Flow());
}
