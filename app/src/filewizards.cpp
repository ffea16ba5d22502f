/*
 * Builds the page object for one step of a wizard, choosing by page first and by work type second.
 * The work type affects only the archive page's texts and mode and the date page's mount flag.
 * RunWizard calls this for each step and takes a null result as the signal to ask
 * ZovMakeWizardPage instead, so null is a normal answer. Each call makes a new page, which the
 * caller owns.
 */
#include "filewizards.h"

#include "archpages.h"
#include "optpages.h"
#include "zovwin/workstate.h"

// task reaches only the backup target page and the backup mode page; the other pages are built the
// same with or without it.
std::unique_ptr<CZovPage> ZovWinMakeArchivePage(int workType, WizPage page, BOOL task) {
    switch (page) {
        case WizPage::SelArchive:
            switch (workType) {
                case ZOV_WT_BAKDISK:
                case ZOV_WT_BAKFILE:
                    return std::make_unique<CSelArchivePage>(
                        u"STR_SELARCH_TITLE_BAK", u"STR_SELARCH_SUBTITLE_BAK", ARCH_MODE_TARGET, task);
                case ZOV_WT_VALIDATE:
                    return std::make_unique<CSelArchivePage>(
                        u"STR_SELARCH_TITLE_VAL", u"STR_SELARCH_SUBTITLE_VAL", ARCH_MODE_SOURCE, FALSE);
                case ZOV_WT_MOUNT:
                    return std::make_unique<CSelArchivePage>(
                        u"STR_SELARCH_TITLE_MNT", u"STR_SELARCH_SUBTITLE_MNT", ARCH_MODE_SOURCE, FALSE);
                // Work types without a case of their own, such as ZOV_WT_RESDISK and
                // ZOV_WT_RESFILE, get the restore texts.
                default:
                    return std::make_unique<CSelArchivePage>(
                        u"STR_SELARCH_TITLE_RES", u"STR_SELARCH_SUBTITLE_RES", ARCH_MODE_SOURCE, FALSE);
            }
        case WizPage::SelFolder:
            return std::make_unique<CSelArchivePage>(u"STR_SELARCH_TITLE_FOLDER",
                                                     u"STR_SELARCH_SUBTITLE_FOLDER", ARCH_MODE_FOLDER, FALSE);
        case WizPage::SelBakDate: {
            auto p = std::make_unique<CSelBakDatePage>();
            // The constructor takes no arguments, so the flag is set here, before the caller can
            // add the page to a wizard.
            p->m_bMountMode = workType == ZOV_WT_MOUNT;
            return p;
        }
        case WizPage::BakMode:
            return std::make_unique<CBakModePage>(task ? 1 : 0);
        case WizPage::BakOpt:
            return std::make_unique<CBakOptPage>();
        case WizPage::SelFile:
            return std::make_unique<CSelFilePage>();
        case WizPage::Exclude:
            return std::make_unique<CExcludePage>();
        case WizPage::SelResFile:
            return std::make_unique<CSelResFilePage>();
        case WizPage::ResDest:
            return std::make_unique<CResDestPage>();
        case WizPage::ResMode:
            return std::make_unique<CResModePage>();
        default:
            return nullptr;
    }
}
