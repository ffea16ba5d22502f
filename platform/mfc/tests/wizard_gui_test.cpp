// The wizard engine on a sheet of four pages, driven through its real buttons and keys.
#include <gtest/gtest.h>

#include <QTest>

#include <string>
#include <vector>

#include "platform/mfc/propsheet.h"
#include "platform/mfc/testing/qt_app.h"

using namespace platform::mfc;
using platform::mfc::testing::Pump;
using platform::mfc::testing::TestApp;
using platform::mfc::testing::WhenModal;

namespace {

// Presses the buttons and keys of a four-page wizard sheet and compares the page it lands on. Each
// Case bundles a Config that makes chosen pages refuse or redirect, a list of steps and the result
// DoModal must return. TestSheet holds the four pages, which read that Config and write their
// init, set and kill calls to a log; both are passed as pointers and must outlive the sheet. The
// steps run in a WhenModal callback queued before DoModal, and the two tests at the end look at
// the button states themselves.
constexpr UINT kPageA = 901, kPageB = 902, kPageC = 903, kPageD = 904;

void RegisterTemplates() {
    for (UINT id : {kPageA, kPageB, kPageC, kPageD}) {
        DLGTEMPLATE t;
        t.id = id;
        t.cx = 300;
        t.cy = 150;
        t.style = WS_CHILD;
        // The edit's id comes from the page's: page 901 holds edit 1901. Press uses the same sum
        // to find it, so both must change together.
        t.items = {{1000 + id, CtlKind::Edit, 10, 10, 120, 20, u"", WS_TABSTOP}};
        RegisterDialogTemplate(u"mfc-test", t);
    }
    SetAppResourceModule(u"mfc-test");
}

struct Config {
    // For both answers 0 means the neighbouring page, -1 means stay, and another value is the
    // template id of the page to go to.
    LRESULT nextFromB = 0;        // what B's OnWizardNext answers
    LRESULT backFromD = 0;        // what D's OnWizardBack answers
    bool refuseC = false;         // C's OnSetActive refuses
    bool killRefusedOnA = false;  // A's OnKillActive refuses
    bool queryCancel = true;
};

class TestPage : public CPropertyPage {
public:
    TestPage(UINT id, Config* cfg, std::vector<std::string>* log) : CPropertyPage(id), cfg_(cfg), log_(log) {}
    BOOL OnInitDialog() override {
        log_->push_back("init" + Name());
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override {
        // Logged before the refusal is decided, so a refused activation shows in the log too.
        log_->push_back("set" + Name());
        if (GetTemplateId() == kPageC && cfg_->refuseC)
            return FALSE;
        // The first page gets no Back, and the last gets Finish in place of Next.
        GetSheet()->SetWizardButtons(GetTemplateId() == kPageA   ? PSWIZB_NEXT
                                     : GetTemplateId() == kPageD ? PSWIZB_BACK | PSWIZB_FINISH
                                                                 : PSWIZB_BACK | PSWIZB_NEXT);
        return TRUE;
    }
    BOOL OnKillActive() override {
        log_->push_back("kill" + Name());
        if (GetTemplateId() == kPageA && cfg_->killRefusedOnA)
            return FALSE;
        return CPropertyPage::OnKillActive();
    }
    LRESULT OnWizardNext() override { return GetTemplateId() == kPageB ? cfg_->nextFromB : 0; }
    LRESULT OnWizardBack() override { return GetTemplateId() == kPageD ? cfg_->backFromD : 0; }
    BOOL OnQueryCancel() override { return cfg_->queryCancel; }
    // Relies on the page ids being consecutive: 903 - 901 = 2 gives "C".
    std::string Name() const { return std::string(1, char('A' + (GetTemplateId() - kPageA))); }

private:
    Config* cfg_;
    std::vector<std::string>* log_;
};

class TestSheet : public CPropertySheet {
public:
    TestSheet(Config* cfg, std::vector<std::string>* log)
        : CPropertySheet(u"Test"),
          a(kPageA, cfg, log),
          b(kPageB, cfg, log),
          c(kPageC, cfg, log),
          d(kPageD, cfg, log) {
        // The order of these calls sets the page indexes that the steps and SetActivePage use: a
        // is 0, d is 3.
        AddPage(&a);
        AddPage(&b);
        AddPage(&c);
        AddPage(&d);
    }
    TestPage a, b, c, d;
};

// The first four values index the id table in Press, so their order must match it; the key values
// have no entry there and are handled first.
enum Btn { Next, Back, Finish, Cancel, KeyEnter, KeyEsc };

struct Step {
    Btn button;
    int expectPage;  // active page index afterwards; -1: the sheet has ended
};

struct Case {
    const char* name;
    Config cfg;
    std::vector<Step> steps;
    INT_PTR result;
};

void Press(TestSheet& s, Btn b) {
    const UINT ids[] = {ID_WIZNEXT, ID_WIZBACK, ID_WIZFINISH, IDCANCEL};
    if (b == KeyEnter || b == KeyEsc) {
        // The key goes to the edit on the active page rather than to a button, so the sheet itself
        // has to route it.
        QWidget* focus =
            s.GetActivePage()->GetDlgItem(1000 + s.GetActivePage()->GetTemplateId())->GetWidget();
        QTest::keyClick(focus, b == KeyEnter ? Qt::Key_Return : Qt::Key_Escape);
        return;
    }
    QWidget* w = s.GetDlgItem(ids[b])->GetWidget();
    // A hidden or disabled button gets no click, so such a step expects the page to stay as it is.
    if (w->isVisible() && w->isEnabled())
        QTest::mouseClick(w, Qt::LeftButton);
}

class WizardTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        TestApp();
        RegisterTemplates();
    }
};

TEST_P(WizardTest, PageAfterEachButton) {
    // A copy, because the pages take a non-const Config pointer and GetParam returns a const
    // reference.
    Case c = GetParam();
    std::vector<std::string> log;
    TestSheet sheet(&c.cfg, &log);
    std::vector<int> seen;
    WhenModal([&] {
        // The first page's button mask is posted; without this round the first press could meet
        // the default mask, with Back still enabled.
        Pump();
        for (const Step& st : c.steps) {
            Press(sheet, st.button);
            Pump();
            seen.push_back(sheet.isVisible() ? sheet.GetActiveIndex() : -1);
        }
        // A sheet still open would keep DoModal from returning. 4242 marks that ending in the
        // table, apart from the Finish and Cancel results.
        if (sheet.isVisible())
            sheet.EndDialog(4242);
    });
    const INT_PTR r = sheet.DoModal();
    std::vector<int> want;
    for (const Step& st : c.steps) want.push_back(st.expectPage);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(r, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WizardTest,
    ::testing::Values(
        Case{"NextInOrderBackByOrder", {}, {{Next, 1}, {Next, 2}, {Next, 3}, {Back, 2}, {Back, 1}}, 4242},
        // B jumps to D; Back from D goes to C, the previous page in order, not to B.
        Case{"JumpThenBackByOrder", {.nextFromB = kPageD}, {{Next, 1}, {Next, 3}, {Back, 2}}, 4242},
        // D's Back jumps to A by template id.
        Case{"BackJump", {.backFromD = kPageA}, {{Next, 1}, {Next, 2}, {Next, 3}, {Back, 0}}, 4242},
        // A refused page is skipped in the direction of travel, both ways.
        Case{"RefusedSkipped", {.refuseC = true}, {{Next, 1}, {Next, 3}, {Back, 1}}, 4242},
        Case{"StayOnMinusOne", {.nextFromB = -1}, {{Next, 1}, {Next, 1}}, 4242},
        Case{"KillActiveRefuses", {.killRefusedOnA = true}, {{Next, 0}}, 4242},
        // Back is disabled on A (its mask has no PSWIZB_BACK).
        Case{"BackDisabledOnFirst", {}, {{Back, 0}}, 4242},
        Case{"FinishEnds", {}, {{Next, 1}, {Next, 2}, {Next, 3}, {Finish, -1}}, ID_WIZFINISH},
        // Next is hidden on the last page: pressing where Next was does nothing.
        Case{"NoNextOnLast", {}, {{Next, 1}, {Next, 2}, {Next, 3}, {Next, 3}}, 4242},
        Case{"CancelAsked", {}, {{Next, 1}, {Cancel, -1}}, IDCANCEL},
        Case{"CancelRefused", {.queryCancel = false}, {{Cancel, 0}, {Next, 1}}, 4242},
        Case{"EnterIsNextEscIsCancel", {}, {{KeyEnter, 1}, {KeyEnter, 2}, {KeyEsc, -1}}, IDCANCEL},
        Case{"EnterIsFinishOnLast", {}, {{Next, 1}, {Next, 2}, {Next, 3}, {KeyEnter, -1}}, ID_WIZFINISH}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Borrows only the suite setup; these tests have no parameter, so GetParam must not be called in
// them.
class WizardButtonsTest : public WizardTest {};

// The button mask is posted: it applies after the activation, and Finish replaces Next.
TEST_F(WizardButtonsTest, MaskIsPostedAndFinishReplacesNext) {
    Config cfg;
    std::vector<std::string> log;
    TestSheet sheet(&cfg, &log);
    bool backBefore = true, backAfter = true, nextShownOnD = true, finishShownOnD = false,
         finishEnabled = false;
    WhenModal([&] {
        backBefore = sheet.GetDlgItem(ID_WIZBACK)->IsWindowEnabled();
        Pump();
        backAfter = sheet.GetDlgItem(ID_WIZBACK)->IsWindowEnabled();
        // Goes from A straight to D, so B and C are never made and do not appear in the log.
        sheet.SetActivePage(3);
        Pump();
        nextShownOnD = !sheet.GetDlgItem(ID_WIZNEXT)->GetWidget()->isHidden();
        finishShownOnD = !sheet.GetDlgItem(ID_WIZFINISH)->GetWidget()->isHidden();
        finishEnabled = sheet.GetDlgItem(ID_WIZFINISH)->IsWindowEnabled();
        sheet.EndDialog(IDCANCEL);
    });
    sheet.DoModal();
    EXPECT_TRUE(backBefore);  // the default mask until the posted one arrives
    EXPECT_FALSE(backAfter);
    EXPECT_FALSE(nextShownOnD);
    EXPECT_TRUE(finishShownOnD);
    EXPECT_TRUE(finishEnabled);
    // Pages are made at their first activation, in that order.
    EXPECT_EQ(log, (std::vector<std::string>{"initA", "setA", "killA", "initD", "setD"}));
}

TEST_F(WizardButtonsTest, DisabledFinishAndFinishText) {
    Config cfg;
    std::vector<std::string> log;
    TestSheet sheet(&cfg, &log);
    bool disabledFinishShown = false, disabledFinishEnabled = true, textShown = false, backHidden = false;
    WString text;
    WhenModal([&] {
        // Lets the page's own posted mask arrive first; later it would overwrite the one sent
        // below.
        Pump();
        // Sent, not posted, so the buttons can be read on the next lines without another Pump.
        sheet.SendMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_DISABLEDFINISH);
        disabledFinishShown = !sheet.GetDlgItem(ID_WIZFINISH)->GetWidget()->isHidden();
        disabledFinishEnabled = sheet.GetDlgItem(ID_WIZFINISH)->IsWindowEnabled();
        sheet.SetFinishText(u"Hide");
        textShown = !sheet.GetDlgItem(ID_WIZFINISH)->GetWidget()->isHidden();
        backHidden = sheet.GetDlgItem(ID_WIZBACK)->GetWidget()->isHidden();
        text = sheet.GetDlgItem(ID_WIZFINISH)->GetWindowText();
        sheet.EndDialog(IDCANCEL);
    });
    sheet.DoModal();
    EXPECT_TRUE(disabledFinishShown);
    EXPECT_FALSE(disabledFinishEnabled);
    EXPECT_TRUE(textShown);
    EXPECT_TRUE(backHidden);
    EXPECT_EQ(text, u"Hide");
}

}  // namespace
