// Every wizard's page sequence as (wizard, state, button) -> page, walked with the wizard's rules:
// Next and Back by page order, jumps to the first page of a template, pages that refuse skipped in
// the direction of travel.
#include "zovwin/wizflow.h"

#include <gtest/gtest.h>

#include "zovwin/mainstate.h"

namespace {

using P = WizPage;

// Walks a wizard by a string of buttons ('N' Next, 'B' Back) and names the pages visited.
std::vector<P> Walk(int work, const FlowState& s, const char* buttons, bool protectedMode = false) {
    const auto pages = ZovWizardPages(work, protectedMode);
    int at = 0;
    std::vector<P> seen{pages[0]};
    for (const char* b = buttons; *b; ++b) {
        at = ZovWizardMove(work, pages, at, *b == 'N' ? 1 : -1, s);
        if (at < 0)
            break;
        seen.push_back(pages[at]);
    }
    return seen;
}

// Compares template numbers, which are not unique to a page: in the disk backup 120 serves both
// SelBakPart and BakOpt, and in the file restore 121 serves both SelArchive and SelFolder. A wrong
// page with the same template passes here and is left to the walks below. Protected mode drops the
// partition and mode pages, 120 and 123, from the disk backup.
TEST(WizardPages, EachLauncherBuildsItsPagesInOrder) {
    struct Case {
        int work;
        bool protectedMode;
        std::vector<UINT> templates;
    };
    const Case cases[] = {
        {ZOV_WT_BAKDISK, false, {122, 120, 123, 121, 120, 124, 125}},
        {ZOV_WT_BAKDISK, true, {122, 121, 120, 124, 125}},
        {ZOV_WT_RESDISK, false, {122, 121, 120, 120, 131, 130, 124, 125}},
        {ZOV_WT_CLONE, false, {122, 120, 131, 130, 124, 125}},
        {ZOV_WT_VALIDATE, false, {122, 121, 120, 125}},
        {ZOV_WT_MOUNT, false, {122, 121, 120, 129}},
        {ZOV_WT_BAKFILE, false, {122, 120, 132, 123, 121, 120, 124, 125}},
        {ZOV_WT_RESFILE, false, {122, 121, 120, 129, 133, 127, 121, 126, 124, 125}},
    };
    for (const Case& c : cases) {
        std::vector<UINT> t;
        for (P p : ZovWizardPages(c.work, c.protectedMode)) t.push_back(ZovPageTemplate(p));
        EXPECT_EQ(t, c.templates) << "work type " << c.work << (c.protectedMode ? " protected" : "");
    }
}

TEST(WizardFlow, JumpsByWizardStateAndButton) {
    FlowState whole;
    whole.wholeDisk = whole.hasDestDisk = true;
    // Left at its defaults, this state stands for work on a single partition.
    FlowState part;
    FlowState autoRes;
    autoRes.autoRestore = true;
    // Copies the whole-disk state, so the protected image has to win over the rule that would
    // otherwise lead through PartResize.
    FlowState prot = whole;
    prot.protectedImage = true;
    FlowState fileArch;
    // Kind 2 is a file archive, which has nothing to mount.
    fileArch.archiveKind = 2;
    FlowState origin;
    origin.originLocation = true;
    origin.archiveKind = 2;

    struct Case {
        const char* what;
        int work;
        FlowState state;
        const char* buttons;
        std::vector<P> pages;
    };
    // A skipped page must be skipped in both directions. In the partition restore, Next goes from
    // SelDestPart (index 4) over PartResize to Summary (6), and Back returns from 6 to 4. Jumps
    // can also pass several pages: the automatic restore goes from SelSrcPart (3) straight to
    // Progress (7). The mount row has four buttons but only three moves, because the fourth Next
    // finishes the wizard.
    const Case cases[] = {
        {"disk backup straight through",
         ZOV_WT_BAKDISK,
         part,
         "NNNNNN",
         {P::Begin, P::SelBakPart, P::BakMode, P::SelArchive, P::BakOpt, P::Summary, P::Progress}},
        {"restore whole disk goes through resize",
         ZOV_WT_RESDISK,
         whole,
         "NNNNNN",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelSrcPart, P::SelDestPart, P::PartResize, P::Summary}},
        {"restore partition skips resize both ways",
         ZOV_WT_RESDISK,
         part,
         "NNNNNBB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelSrcPart, P::SelDestPart, P::Summary, P::SelDestPart,
          P::SelSrcPart}},
        {"restore whole disk back from summary is resize",
         ZOV_WT_RESDISK,
         whole,
         "NNNNNNB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelSrcPart, P::SelDestPart, P::PartResize, P::Summary,
          P::PartResize}},
        {"automatic restore of a protected image",
         ZOV_WT_RESDISK,
         autoRes,
         "NNNN",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelSrcPart, P::Progress}},
        {"protected image destination",
         ZOV_WT_RESDISK,
         prot,
         "NNNNN",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelSrcPart, P::SelDestPart, P::Progress}},
        {"clone partition: back from summary lands on destination",
         ZOV_WT_CLONE,
         part,
         "NNNB",
         {P::Begin, P::SelSrcPart, P::SelDestPart, P::Summary, P::SelDestPart}},
        {"clone whole disk",
         ZOV_WT_CLONE,
         whole,
         "NNNNN",
         {P::Begin, P::SelSrcPart, P::SelDestPart, P::PartResize, P::Summary, P::Progress}},
        {"validation",
         ZOV_WT_VALIDATE,
         part,
         "NNNB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::Progress, P::SelBakDate}},
        {"mount page finishes the wizard",
         ZOV_WT_MOUNT,
         part,
         "NNNN",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelMntPart}},
        {"file backup",
         ZOV_WT_BAKFILE,
         part,
         "NNNNNNN",
         {P::Begin, P::SelFile, P::Exclude, P::BakMode, P::SelArchive, P::BakOpt, P::Summary, P::Progress}},
        {"file restore from a disk image mounts",
         ZOV_WT_RESFILE,
         part,
         "NNNNNNNN",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelMntPart, P::SelResFile, P::ResDest, P::SelFolder,
          P::ResMode, P::Summary}},
        {"file restore from a file archive never shows the mount page",
         ZOV_WT_RESFILE,
         fileArch,
         "NNNBB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelResFile, P::SelBakDate, P::SelArchive}},
        {"file restore to the original location skips the folder page",
         ZOV_WT_RESFILE,
         origin,
         "NNNNNBB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelResFile, P::ResDest, P::ResMode, P::ResDest,
          P::SelResFile}},
        {"file restore to a new location",
         ZOV_WT_RESFILE,
         fileArch,
         "NNNNNNB",
         {P::Begin, P::SelArchive, P::SelBakDate, P::SelResFile, P::ResDest, P::SelFolder, P::ResMode,
          P::SelFolder}},
    };
    // Whole page lists are compared, so a walk that ends early or visits an extra page fails as
    // well as one that takes a wrong turn.
    for (const Case& c : cases) EXPECT_EQ(Walk(c.work, c.state, c.buttons), c.pages) << c.what;
}

TEST(WizardFlow, ProtectedBackupHasNoPartitionOrModePage) {
    // The empty state is enough, as the shorter path comes from the protected page list and not
    // from a jump.
    EXPECT_EQ(Walk(ZOV_WT_BAKDISK, {}, "NNNN", true),
              (std::vector<P>{P::Begin, P::SelArchive, P::BakOpt, P::Summary, P::Progress}));
}

// Both wizards here have four pages, so index 3 is the last. Next stays there in the validation,
// whose last page is Progress, but gives -1 in the mount wizard, whose last page is SelMntPart.
// Callers must check for that negative value before using it as an index.
TEST(WizardFlow, BackFromTheFirstPageAndNextFromTheLastStay) {
    const auto pages = ZovWizardPages(ZOV_WT_VALIDATE);
    EXPECT_EQ(ZovWizardMove(ZOV_WT_VALIDATE, pages, 0, -1, {}), 0);
    EXPECT_EQ(ZovWizardMove(ZOV_WT_VALIDATE, pages, 3, 1, {}), 3);
    const auto mount = ZovWizardPages(ZOV_WT_MOUNT);
    EXPECT_EQ(ZovWizardMove(ZOV_WT_MOUNT, mount, 3, 1, {}), -1);
}

}  // namespace
