/*
 * Decides which pages a wizard has, in what order, and where Next and Back lead. ZovWizardPages
 * gives the page list for a work type. ZovWizardMove asks ZovPageNext or ZovPageBack for an
 * answer, where 0 means the neighbouring page and a template id means a jump, and then steps over
 * pages that ZovPageAccepts turns down. No state is kept here: the caller holds the current index
 * and the FlowState.
 */
#include "zovwin/wizflow.h"

#include "zovwin/mainstate.h"

// A template does not identify one page: SelArchive and SelFolder share theirs, and pages without
// a case, such as SelBakDate and SelSrcPart, all use IDD_PAGE_COMMON. This matters to
// ZovWizardMove, which finds jump targets by template.
UINT ZovPageTemplate(WizPage page) {
    switch (page) {
        case WizPage::Begin:
            return IDD_BEGIN;
        case WizPage::BakMode:
            return IDD_BAKMODE;
        case WizPage::SelArchive:
        case WizPage::SelFolder:
            return IDD_SELARCHIVE;
        case WizPage::Summary:
            return IDD_SUMMARY;
        case WizPage::Progress:
            return IDD_PROGRESS;
        case WizPage::SelDestPart:
            return IDD_SELDESTPART;
        case WizPage::PartResize:
            return IDD_PARTRESIZE;
        case WizPage::SelMntPart:
            return IDD_SELMNTPART;
        case WizPage::Exclude:
            return IDD_EXCLUDE;
        case WizPage::SelResFile:
            return IDD_SELRESFILE;
        case WizPage::ResDest:
            return IDD_RESDEST;
        case WizPage::ResMode:
            return IDD_RESMODE;
        default:
            return IDD_PAGE_COMMON;
    }
}

const char16_t* ZovPageName(WizPage page) {
    // The order has to follow the values of WizPage, since the page is used as an index without a
    // check. CSelArchivePage appears twice because one class serves two pages.
    static const char16_t* const kNames[] = {
        u"CBeginPage",      u"CSelBakPartPage", u"CBakModePage",    u"CSelArchivePage", u"CBakOptPage",
        u"CSummaryPage",    u"CProgressPage",   u"CSelBakDatePage", u"CSelSrcPartPage", u"CSelDestPartPage",
        u"CPartResizePage", u"CSelMntPartPage", u"CSelFilePage",    u"CExcludePage",    u"CSelResFilePage",
        u"CResDestPage",    u"CSelArchivePage", u"CResModePage",
    };
    return kNames[int(page)];
}

// Protected mode changes only the disk backup, which then has no pages for choosing partitions or
// the mode. An unknown work type gives an empty list, and ZovWizardMove must not be called with
// that.
std::vector<WizPage> ZovWizardPages(int workType, bool protectedMode) {
    using P = WizPage;
    switch (workType) {
        case ZOV_WT_BAKDISK:
            if (protectedMode)
                return {P::Begin, P::SelArchive, P::BakOpt, P::Summary, P::Progress};
            return {P::Begin, P::SelBakPart, P::BakMode, P::SelArchive, P::BakOpt, P::Summary, P::Progress};
        case ZOV_WT_RESDISK:
            return {P::Begin,       P::SelArchive, P::SelBakDate, P::SelSrcPart,
                    P::SelDestPart, P::PartResize, P::Summary,    P::Progress};
        case ZOV_WT_CLONE:
            return {P::Begin, P::SelSrcPart, P::SelDestPart, P::PartResize, P::Summary, P::Progress};
        case ZOV_WT_VALIDATE:
            return {P::Begin, P::SelArchive, P::SelBakDate, P::Progress};
        case ZOV_WT_MOUNT:
            return {P::Begin, P::SelArchive, P::SelBakDate, P::SelMntPart};
        case ZOV_WT_BAKFILE:
            return {P::Begin,      P::SelFile, P::Exclude, P::BakMode,
                    P::SelArchive, P::BakOpt,  P::Summary, P::Progress};
        case ZOV_WT_RESFILE:
            return {P::Begin,   P::SelArchive, P::SelBakDate, P::SelMntPart, P::SelResFile,
                    P::ResDest, P::SelFolder,  P::ResMode,    P::Summary,    P::Progress};
        default:
            return {};
    }
}

// Answers 0 for the page that follows in the list, a template id to jump to, or ZOV_WIZ_FINISHED
// to end the wizard.
LRESULT ZovPageNext(int workType, WizPage page, const FlowState& s) {
    const bool restore = workType == ZOV_WT_RESDISK;
    switch (page) {
        case WizPage::SelSrcPart:
            return restore && s.autoRestore ? LRESULT(IDD_PROGRESS) : 0;
        case WizPage::SelDestPart:
            // Restoring a protected image passes over both the resize page and the summary.
            if (restore && s.protectedImage)
                return IDD_PROGRESS;
            return s.wholeDisk ? LRESULT(IDD_PARTRESIZE) : LRESULT(IDD_SUMMARY);
        case WizPage::SelBakDate:
            // For archive kind 2 the jump leaves out SelMntPart.
            return workType == ZOV_WT_RESFILE && s.archiveKind == 2 ? LRESULT(IDD_SELRESFILE) : 0;
        case WizPage::ResDest:
            // Files that return to their original location need no folder, so SelFolder is passed
            // over.
            return s.originLocation ? LRESULT(IDD_RESMODE) : 0;
        case WizPage::SelMntPart:
            return workType == ZOV_WT_MOUNT ? ZOV_WIZ_FINISHED : 0;
        default:
            return 0;
    }
}

// Mirrors the jumps of ZovPageNext, so that Back does not stop on a page that Next left out. A
// change to a jump in one function usually needs its counterpart in the other.
LRESULT ZovPageBack(int workType, WizPage page, const FlowState& s) {
    switch (page) {
        case WizPage::Summary:
            return workType == ZOV_WT_RESDISK && !s.wholeDisk ? LRESULT(IDD_SELDESTPART) : 0;
        case WizPage::SelResFile:
            // The jump lands on the first page with the common template, which in the file restore
            // list is SelBakDate.
            return s.archiveKind == 2 ? LRESULT(IDD_PAGE_COMMON) : 0;
        case WizPage::ResMode:
            return s.originLocation ? LRESULT(IDD_RESDEST) : 0;
        default:
            return 0;
    }
}

bool ZovPageAccepts(int workType, WizPage page, const FlowState& s) {
    (void)workType;
    // The resize page works on the destination disk; without one (a partition was chosen) it does not
    // open.
    if (page == WizPage::PartResize)
        return s.hasDestDisk;
    return true;
}

// Returns the index of the page to show, the same index to stay put, or -1 when the wizard is
// finished. The index has to lie within pages, and dir is 1 or -1.
int ZovWizardMove(int workType, const std::vector<WizPage>& pages, int index, int dir, const FlowState& s) {
    const LRESULT r =
        dir > 0 ? ZovPageNext(workType, pages[index], s) : ZovPageBack(workType, pages[index], s);
    if (r == ZOV_WIZ_FINISHED)
        return -1;
    if (r == -1)
        return index;
    int target = index + dir;
    if (r != 0) {
        target = -1;
        // The first page with the wanted template wins. If the list has none, the wizard stays
        // where it is.
        for (size_t i = 0; i < pages.size(); ++i)
            if (ZovPageTemplate(pages[i]) == UINT(r)) {
                target = int(i);
                break;
            }
        if (target < 0)
            return index;
    }
    // Refused pages are passed in the direction of travel. In a clone without a destination disk,
    // Back from Summary at index 4 tries PartResize at 3 and ends on SelDestPart at 2. Running off
    // either end keeps the current page.
    for (int i = target; i >= 0 && i < int(pages.size()); i += dir)
        if (ZovPageAccepts(workType, pages[i], s))
            return i;
    return index;
}

// Gives a pair of string table indexes for the page. SelArchive differs by work type, and a clone
// has its own second text on the source and destination pages.
PageTexts ZovPageTexts(int workType, WizPage page) {
    switch (page) {
        case WizPage::SelBakPart:
            return {169, 170};
        case WizPage::BakMode:
            return {165, 166};
        case WizPage::SelArchive:
            switch (workType) {
                case ZOV_WT_BAKDISK:
                case ZOV_WT_BAKFILE:
                    return {147, 148};
                case ZOV_WT_VALIDATE:
                    return {151, 152};
                case ZOV_WT_MOUNT:
                    return {153, 154};
                default:
                    return {149, 150};
            }
        case WizPage::SelFolder:
            return {155, 156};
        case WizPage::BakOpt:
            return {175, 176};
        case WizPage::Summary:
            return {410, 411};
        case WizPage::Progress:
            return {412, 413};
        case WizPage::SelBakDate:
            return {159, 160};
        case WizPage::SelSrcPart:
            return {397, workType == ZOV_WT_CLONE ? 398 : 171};
        case WizPage::SelDestPart:
            return {399, workType == ZOV_WT_CLONE ? 400 : 172};
        case WizPage::PartResize:
            return {408, 409};
        case WizPage::SelMntPart:
            return {161, 162};
        case WizPage::SelFile:
            return {157, 158};
        case WizPage::Exclude:
            return {179, 180};
        case WizPage::SelResFile:
            return {167, 168};
        case WizPage::ResDest:
            return {173, 174};
        case WizPage::ResMode:
            return {163, 164};
        default:
            return {};
    }
}
