// The wizards' page sequences and the jumps between their pages. A page's Next or Back gives 0 for
// its neighbour in page order, a page template id for the first page with that template, or -1 to
// stay; a page may refuse to open, and the wizard then moves on in the direction of travel.
#pragma once

#include "platform/win32/types.h"

#include <vector>

enum class WizPage {
    Begin,
    SelBakPart,
    BakMode,
    SelArchive,
    BakOpt,
    Summary,
    Progress,
    SelBakDate,
    SelSrcPart,
    SelDestPart,
    PartResize,
    SelMntPart,
    SelFile,
    Exclude,
    SelResFile,
    ResDest,
    SelFolder,  // the second archive page of the file restore: the destination folder
    ResMode,
};

// Page templates.
enum : UINT {
    IDD_PAGE_COMMON = 120,
    IDD_SELARCHIVE = 121,
    IDD_BEGIN = 122,
    IDD_BAKMODE = 123,
    IDD_SUMMARY = 124,
    IDD_PROGRESS = 125,
    IDD_RESMODE = 126,
    IDD_RESDEST = 127,
    IDD_SELMNTPART = 129,
    IDD_PARTRESIZE = 130,
    IDD_SELDESTPART = 131,
    IDD_EXCLUDE = 132,
    IDD_SELRESFILE = 133,
};

UINT ZovPageTemplate(WizPage page);
const char16_t* ZovPageName(WizPage page);

// The pages of a work type's wizard, in order; protectedMode: the disk backup of every snapshot of a
// protected system (no partition and no mode page).
std::vector<WizPage> ZovWizardPages(int workType, bool protectedMode = false);

// What the pages have chosen so far, as far as the jumps depend on it.
struct FlowState {
    bool autoRestore = false;     // restore: a protected image restored to all disks at once
    bool protectedImage = false;  // restore: the chosen image holds a protected system
    bool wholeDisk = false;       // restore, clone: a whole disk is copied
    bool hasDestDisk = false;     // restore, clone: a destination disk has been chosen
    int archiveKind = 3;          // 2 file archive, 3 disk image
    bool originLocation = false;  // file restore: files go back where they came from
};

// Next of the mount page ends the wizard.
constexpr LRESULT ZOV_WIZ_FINISHED = -2;

LRESULT ZovPageNext(int workType, WizPage page, const FlowState& s);
LRESULT ZovPageBack(int workType, WizPage page, const FlowState& s);
// Whether the page opens when the wizard moves to it.
bool ZovPageAccepts(int workType, WizPage page, const FlowState& s);

// The index the wizard reaches from `index` when the page answered `result` to a move in direction
// dir (+1 Next, -1 Back): the wizard's own rules, for tests and for the stand-in pages. Returns
// `index` when it stays, -1 when the wizard is finished.
int ZovWizardMove(int workType, const std::vector<WizPage>& pages, int index, int dir, const FlowState& s);

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

// The restore and clone wizards' record: all zero when the launcher makes it. Disk and partition
// entries point into disk models (the image's for the restore source, the machine's otherwise).
struct RESTORE_WIZARD_DATA {
    DWORD reserved0 = 0;
    DWORD wholeDisk = 0;
    _DISK_INFOMATION* sourceDisks[4] = {};
    _DISK_INFOMATION* destDisks[4] = {};
    _DISK_INFOMATION* restoreDisks[4] = {};  // planned layouts, owned until the resize page ends
    BACKUP_PARTITION_INFO* sourcePart = nullptr;
    BACKUP_PARTITION_INFO* destPart = nullptr;
    DWORD sectorBySector = 0;
    DWORD restoreMbr = 0;
    DWORD makeBootable = 0;
    DWORD reserved19 = 0;
};

// The file wizards' records.
struct FILE_BACKUP_WIZARD_DATA {
    WString excludedTypes;
    DWORD exclusion = 0;
    void* tree = nullptr;
};
struct FILE_RESTORE_WIZARD_DATA {
    BYTE overwrite = 0;
    WString destination;
    void* tree = nullptr;
};

// Header title and subtitle of a page in a wizard (UI string indexes, -1 none).
struct PageTexts {
    int title = -1, subtitle = -1;
};
PageTexts ZovPageTexts(int workType, WizPage page);
