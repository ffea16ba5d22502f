// The wizard pages that hold their place in the page sequences: the welcome page, and for the pages
// that come later a page with its header that follows the sequence's jumps.
#pragma once

#include "zovui/base.h"
#include "zovwin/wizflow.h"

class CSequencePage : public CZovPage {
public:
    CSequencePage(int workType, WizPage page, int beginTextIndex = -1);
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    LRESULT OnWizardBack() override;

    WizPage page() const { return m_page; }
    // What the page's jumps depend on (the pages that choose fill it).
    static FlowState& Flow();

private:
    int m_workType;
    WizPage m_page;
    int m_beginText;
};
