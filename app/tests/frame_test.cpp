// The main frame's menu pruning, panel topics, side panel width and panel selection.
#include "zovwin/frame.h"

#include <gtest/gtest.h>

#include "scripted_prompter.h"
#include "sibling_double.h"
#include "zovpub/startup_testing.h"
#include "zovwin/mainstate.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace {

// Entries with id 0 are kept, so the expected lists check their places too.
std::vector<UINT> Ids(const MenuPopupDef& p) {
    std::vector<UINT> ids;
    for (const MenuItemDef& i : p.items) ids.push_back(i.id);
    return ids;
}

TEST(MainMenu, OutsideTheRecoveryEnvironmentEveryPopupIsWhole) {
    const auto menu = ZovMainMenu(false);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(Ids(menu[0]), (std::vector<UINT>{32771, 32772}));
    EXPECT_EQ(Ids(menu[1]), (std::vector<UINT>{32773, 32774}));
    EXPECT_EQ(Ids(menu[2]), (std::vector<UINT>{32775, 32776, 32777, 32778, 0, 32779}));
    EXPECT_EQ(Ids(menu[3]), (std::vector<UINT>{32780, 32781, 32782, 32783, 0, 32784}));
    // Images and texts run together: popups 0..3 with texts 96..99, commands with images 4..16 and
    // texts 100..112, the about item image 17 with its built text.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(menu[i].image, i);
        EXPECT_EQ(menu[i].textIndex, 96 + i);
    }
    for (const auto& p : menu)
        for (const auto& it : p.items) {
            // These two kinds of entry stand outside the running numbers; the about item is
            // checked on its own below.
            if (it.id == 0 || it.id == ID_APP_ABOUT)
                continue;
            // For example, 32771 gives image 4 and text 100, and 32783 gives image 16 and text
            // 112. An id added in the middle of the range shifts every image and text after it.
            EXPECT_EQ(it.image, int(it.id - 32771 + 4));
            EXPECT_EQ(it.textIndex, int(it.id - 32771 + 100));
        }
    EXPECT_EQ(menu[3].items.back().image, 17);
    // An index of -1 marks a text that does not come from the string table.
    EXPECT_EQ(menu[3].items.back().textIndex, -1);
}

TEST(MainMenu, TheRecoveryEnvironmentHasNoHelpAndOnlyValidateAndCloneUnderTools) {
    const auto menu = ZovMainMenu(true);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(Ids(menu[0]), (std::vector<UINT>{32771, 32772}));
    EXPECT_EQ(Ids(menu[1]), (std::vector<UINT>{32773, 32774}));
    // The id 0 entry goes together with 32779, which it stood before, so the shortened popup does
    // not end in one.
    EXPECT_EQ(Ids(menu[2]), (std::vector<UINT>{32777, 32778}));
}

TEST(MainPanels, TopicsByEnvironment) {
    const auto all = ZovMainPanels(false);
    ASSERT_EQ(all.size(), 5u);
    // Templates 101 to 105, images 0 to 4 and captions 73 to 77 run in step with the panel's
    // position.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(all[i].templateId, UINT(101 + i));
        EXPECT_EQ(all[i].image, i);
        EXPECT_EQ(all[i].captionIndex, 73 + i);
    }
    const auto pe = ZovMainPanels(true);
    // The first and the last topic remain, so here a position no longer gives the template: index
    // 1 is template 105, not 102.
    ASSERT_EQ(pe.size(), 2u);
    EXPECT_EQ(pe[0].templateId, 101u);
    EXPECT_EQ(pe[1].templateId, 105u);
}

TEST(MainPanels, WidthIsTheWidestItemWithin240To270) {
    // A width above the range falls back to the minimum and not to the maximum: 270 stays 270, but
    // 271 gives 240.
    const std::pair<int, int> cases[] = {{200, 240}, {239, 240}, {240, 240}, {250, 250},
                                         {270, 270}, {271, 240}, {300, 240}};
    for (auto [widest, width] : cases) EXPECT_EQ(ZovClampPanelWidth(widest), width) << widest;
}

TEST(MainPanels, SelectingTheShownOrAMissingTopicChangesNothing) {
    UINT current = 0;
    EXPECT_FALSE(ZovSelectPanelIndex(current, 0, 5));
    // With five panels the valid indexes are 0 to 4, so 5 is the first one refused. The current
    // index is written only when the call returns true, which tells the caller that a switch is
    // needed.
    EXPECT_FALSE(ZovSelectPanelIndex(current, 5, 5));
    EXPECT_EQ(current, 0u);
    EXPECT_TRUE(ZovSelectPanelIndex(current, 3, 5));
    EXPECT_EQ(current, 3u);
    EXPECT_FALSE(ZovSelectPanelIndex(current, 3, 5));
}

TEST(MainFrame, MediaBuilderArgumentsAndLayout) {
    EXPECT_EQ(ZovMediaBuilderArgument(32810), u"/media_cd");
    EXPECT_EQ(ZovMediaBuilderArgument(32811), u"/media_iso");
    EXPECT_EQ(ZovMediaBuilderArgument(32812), u"/media_usb");
    // An id outside the three media commands gets the same argument as 32810.
    EXPECT_EQ(ZovMediaBuilderArgument(40000), u"/media_cd");

    // The arguments are left, top, right, bottom and the panel width. The menu is 804 - 4 = 800
    // wide and 42 high, so the panel starts at 30 + 42 = 72 and is 630 - 72 = 558 high. The dialog
    // starts at 4 + 240 = 244 and takes the remaining 800 - 240 = 560.
    const FrameLayout l = ZovFrameLayout(4, 30, 804, 630, 240);
    EXPECT_EQ(l.menuX, 4);
    EXPECT_EQ(l.menuW, 800);
    EXPECT_EQ(l.menuH, 42);
    EXPECT_EQ(l.panelY, 72);
    EXPECT_EQ(l.panelW, 240);
    EXPECT_EQ(l.panelH, 558);
    EXPECT_EQ(l.dlgX, 244);
    EXPECT_EQ(l.dlgW, 560);
}

}  // namespace

// The disk backup launcher's sibling-product steps, against the product's double and without it.
class SiblingSteps : public ::testing::Test {
protected:
    // The product state outlives a single test, so it is reset here. The retry delay is zero so
    // that failing probes do not slow the test, and protectedImage starts as TRUE so that the
    // steps can be seen to clear it.
    void SetUp() override {
        zovbak::SetPyxRetryDelay(0);
        ZovReleaseSiblingState();
        zovbak::PyxForgetProductType();
        ZovWinState().protectedImage = TRUE;
    }
    void TearDown() override {
        // A double is a local of the test body and is already destroyed when this runs, so its
        // pointer is dropped before the state is released.
        zovbak::SetSiblingProduct(nullptr);
        ZovReleaseSiblingState();
        zovbak::PyxForgetProductType();
        zovbak::SetPyxRetryDelay(1000);
    }
    // Resets the counter, so asked tells whether this run put the scope question. The callback
    // returns true just for answer 1; the default -1 counts as no.
    SiblingBackupPlan Run(int answer = -1) {
        asked = 0;
        return ZovSiblingBackupSteps(nullptr, prompter, [this, answer] {
            ++asked;
            return BOOL(answer == 1);
        });
    }
    RecordingPrompter prompter;
    int asked = 0;
};

TEST_F(SiblingSteps, WithoutTheProductTheBackupGoesTheNormalRoad) {
    const SiblingBackupPlan plan = Run();
    EXPECT_EQ(plan.road, SiblingBackupPlan::Normal);
    EXPECT_FALSE(plan.present);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_FALSE(ZovWinState().delKyvFix);
    EXPECT_FALSE(ZovWinState().protectedImage) << "the protected flag is cleared";
    EXPECT_FALSE(zovbak::PyxIsOpen());
}

TEST_F(SiblingSteps, TheProductsTypeAndTheUsersScopeChooseTheRoad) {
    zovbak::testing::SiblingDouble product("");
    zovbak::SetSiblingProduct(&product);
    struct Case {
        // typeWord and failingCreates set up the double, answer is the user's reply, and the
        // remaining fields are the expected outcome. A null message means that no message may
        // appear.
        const char* name;
        uint32_t typeWord;
        int failingCreates;
        int answer;  // scope question: 1 all snapshots
        SiblingBackupPlan::Road road;
        bool present, asked, delKyvFix;
        const char16_t* message;
    } cases[] = {
        {"type 1, this system only", 0x0100, 0, 0, SiblingBackupPlan::Normal, true, true, true, nullptr},
        // No driver answers here, so the protected-system record cannot be read.
        {"type 1, every snapshot", 0x0100, 0, 1, SiblingBackupPlan::End, true, true, false,
         u"GetProtectedDiskPartInfo is false"},
        {"another type", 0x0200, 0, 1, SiblingBackupPlan::Normal, true, false, false, nullptr},
        // The first probe fails and the proxy library cannot be registered: no product.
        {"no answer to the probe", 0x0100, 1, 1, SiblingBackupPlan::Normal, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The product type is remembered between runs; without forgetting it, a case could see the
        // type of the case before.
        ZovReleaseSiblingState();
        zovbak::PyxForgetProductType();
        prompter.messages.clear();
        product.type_word = c.typeWord;
        product.failing_creates = c.failingCreates;
        const SiblingBackupPlan plan = Run(c.answer);
        EXPECT_EQ(plan.road, c.road);
        EXPECT_EQ(plan.present, c.present);
        // The question is expected for type 1 alone. With type 0x0200 the answer 1 is ready but
        // goes unused, and the road stays Normal.
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(bool(ZovWinState().delKyvFix), c.delKyvFix);
        EXPECT_EQ(prompter.messages, c.message ? std::vector<WString>{c.message} : std::vector<WString>{});
    }
    // Every launcher starts without the state of the run before.
    ZovWinState().delKyvFix = TRUE;
    // Releasing has to clear the flag set by hand just above, as well as leave the product closed.
    ZovReleaseSiblingState();
    EXPECT_FALSE(ZovWinState().delKyvFix);
    EXPECT_FALSE(zovbak::PyxIsOpen());
}
