/*
 * Provides the wizard pages that choose what a backup, restore or clone reads and writes, and the
 * dialog that moves or resizes one partition of the disk to be written. The restore and clone
 * pages share a RESTORE_WIZARD_DATA: the source page fills its source fields, the destination page
 * checks a target against them, and the resize page puts a newly built disk model into
 * restoreDisks[0]. Tree items hold plain record pointers, disks at the top level and partitions
 * below, so depth tells the record's type. OnWizardNext returns -1 to stay, 0 to go on, or the
 * template id of the page to jump to.
 */
#include "partpages.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "optpages.h"
#include "platform/mfc/resources.h"
#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovbak/restore.h"
#include "zovimg/zovimg.h"
#include "zovpub/trace.h"
#include "zovpub2/apputil.h"
#include "zovwin/archsel.h"
#include "zovwin/autorestore.h"
#include "zovwin/destrules.h"
#include "zovwin/imagecheck.h"
#include "zovwin/mainstate.h"
#include "zovwin/resize.h"
#include "zovwin/sibling.h"
#include "zovwin/strtable.h"

#include "image_types.h"

using namespace platform::mfc;

namespace {

WString S(const char16_t* key) {
    return GetUIString(ZovWinStringIndex(key));
}

int Idx(const char16_t* key) {
    return ZovWinStringIndex(key);
}

void SetHeader(CZovPage& page, const char16_t* title, int subtitle) {
    page.m_psp.pszHeaderTitle = S(title);
    page.m_psp.pszHeaderSubTitle = GetUIString(subtitle);
}

constexpr int kTreeWidth = 220;

// The constructors of the pages and of the resize dialog call this, because a template must be
// registered before a window is made from it. The flag turns repeated calls into no-ops.
void RegisterPartTemplates() {
    static bool done = false;
    if (done)
        return;
    ZovWinRegisterFileTemplates();
    done = true;
    DLGTEMPLATE dest{IDD_SELDESTPART, 560, 300, WS_CHILD, {}};
    dest.items = {{IDC_SECBYSEC, CtlKind::CheckBox, 380, 282, 180, 18, u""}};
    RegisterDialogTemplate(kZovWinModule, dest);
    DLGTEMPLATE resize{IDD_PARTRESIZE, 560, 300, WS_CHILD, {}};
    resize.items = {{IDC_RESIZE_PIC_PLACE, CtlKind::Static, 0, 0, 560, 88, u""},
                    {IDC_RESIZE_MOVE, CtlKind::Button, 470, 278, 90, 21, u""}};
    RegisterDialogTemplate(kZovWinModule, resize);
    // 316 x 180 dialog units of an 8-point font.
    DLGTEMPLATE dlg{IDD_PARTRESIZE_DLG, 474, 292, WS_POPUP | WS_SYSMENU, {}};
    // The rows lie at y 120, 150 and 180, and their ids count up from the first label and the
    // first edit. The ids must stay consecutive, as CPartResizeDlg::OnInitDialog finds the edits
    // by the same sum.
    for (int i = 0; i < 3; ++i) {
        const int y = 120 + i * 30;
        dlg.items.push_back({UINT(IDC_RSZ_PRE_LABEL + i), CtlKind::Static, 24, y + 2, 220, 18, u""});
        dlg.items.push_back({UINT(IDC_RSZ_PRE + i), CtlKind::Edit, 250, y, 130, 22, u"", ES_READONLY});
    }
    dlg.items.push_back({IDC_RSZ_INFO, CtlKind::Static, 12, 214, 450, 18, u""});
    dlg.items.push_back({IDOK, CtlKind::DefButton, 290, 250, 80, 24, u"OK"});
    dlg.items.push_back({IDCANCEL, CtlKind::Button, 376, 250, 80, 24, u"Cancel"});
    RegisterDialogTemplate(kZovWinModule, dlg);
}

// Null for a disk item, whose data is a different record type that this cast would misread. AsDisk
// is the counterpart for top-level items.
BACKUP_PARTITION_INFO* AsPart(CTreeCtrl& tree, HTREEITEM item) {
    return item && tree.GetParentItem(item) ? reinterpret_cast<BACKUP_PARTITION_INFO*>(tree.GetItemData(item))
                                            : nullptr;
}

_DISK_INFOMATION* AsDisk(CTreeCtrl& tree, HTREEITEM item) {
    return item && !tree.GetParentItem(item) ? reinterpret_cast<_DISK_INFOMATION*>(tree.GetItemData(item))
                                             : nullptr;
}

// The disk of a partition of the machine's model.
_DISK_INFOMATION* DiskOf(BACKUP_PARTITION_INFO* part) {
    return part ? part->disk : nullptr;
}

// Null while the page belongs to no wizard, so the pages test m_pData before they use it.
RESTORE_WIZARD_DATA* RecordOf(CZovPage& page) {
    CZovWizard* w = page.GetWizard();
    return w ? static_cast<RESTORE_WIZARD_DATA*>(w->GetWizardData()) : nullptr;
}

bool Restore() {
    return ZovWinState().workType == ZOV_WT_RESDISK;
}

// A clone copies the partitions the machine's model marks: every one of a whole disk. The marks are
// set once the destination is chosen, as filling a tree of the machine's disks clears them.
void MarkCloneSource(const RESTORE_WIZARD_DATA& w) {
    // Earlier marks go first, so that coming back with another source does not leave both marked.
    ZovResetBackupSelection(ZovWinState().diskList);
    if (_DISK_INFOMATION* disk = w.wholeDisk ? w.sourceDisks[0] : nullptr) {
        disk->whole_disk = 1;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
             p = zov_disk_next_partition(disk, p))
            p->selected = zov_partition_is_backup(p) ? 1 : 0;
    } else if (w.sourcePart) {
        w.sourcePart->selected = 1;
    }
}

// Null when no snapshot is open.
_DISK_INFOMATION* SnapshotDisks() {
    auto* snap = static_cast<zovimg::SNAP_DATA*>(ZovWinState().snapshot);
    return snap ? libzovimg_get_model_disks(snap) : nullptr;
}

}  // namespace

// Items keep plain pointers to the disk and partition records, so those records must live as long
// as the tree is used. Nothing is selected here, unlike in FillTree of the scan code.
void ZovFillDiskTree(CTreeCtrl& tree, const std::vector<DiskTreeItem>& items, bool checks) {
    tree.DeleteAllItems();
    // Boxes are set only when the control really is a CCheckTree; for a plain tree the cast gives
    // null and the request is ignored.
    auto* check = checks ? dynamic_cast<CCheckTree*>(&tree) : nullptr;
    for (const DiskTreeItem& d : items) {
        HTREEITEM di = tree.InsertItem(d.text, d.image, d.image);
        tree.SetItemData(di, reinterpret_cast<DWORD_PTR>(d.disk));
        if (check)
            check->SetState(di, CHECK_UNCHECKED);
        for (const DiskTreeItem& p : d.children) {
            HTREEITEM pi = tree.InsertItem(p.text, p.image, p.image, di);
            tree.SetItemData(pi, reinterpret_cast<DWORD_PTR>(p.part));
            if (check)
                check->SetState(pi, CHECK_UNCHECKED);
        }
        tree.Expand(di, TVE_EXPAND);
    }
}

// ---- tree and information view

BOOL CTreePage::MakePanes(CTreeCtrl& tree, int hint) {
    if (CWnd* t = GetDlgItem(IDC_PAGE_TEXT))
        t->ShowWindow(SW_HIDE);
    CRect r;
    GetClientRect(&r);
    // The splitter comes first because it is the parent of the information view.
    if (!m_splitter.CreateStatic(this, 1, 2))
        return FALSE;
    // The view gets what the tree leaves, but at least 100: a width of 560 gives 340, while 300
    // would give 80 and is raised to 100.
    if (!m_view.Create(CRect(0, 0, std::max(r.Width() - kTreeWidth, 100), r.Height()), &m_splitter, 1))
        return FALSE;
    tree.SetImageList(&theApp.m_imageList, TVSIL_NORMAL);
    m_splitter.SetPane(0, 0, &tree, kTreeWidth);
    m_splitter.SetPane(0, 1, &m_view, std::max(r.Width() - kTreeWidth, 100));
    m_view.SetHint(hint);
    // m_bottom is the strip kept free under the panes for a page's own controls, so a page must
    // set it before this call.
    m_splitter.MoveWindow(0, 0, r.Width(), r.Height() - m_bottom);
    m_splitter.RecalcLayout();
    m_splitter.ShowWindow(SW_SHOW);
    return TRUE;
}

void CTreePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    // Size messages can arrive before MakePanes has made the splitter, hence the handle test. The
    // lower bound keeps a very small page from giving a negative height.
    if (m_splitter.GetSafeHwnd())
        m_splitter.MoveWindow(0, 0, cx, std::max(cy - m_bottom, 0));
}

_DISK_INFOMATION* CTreePage::SelectedDisk(CTreeCtrl& tree) const {
    return AsDisk(tree, tree.GetSelectedItem());
}

BACKUP_PARTITION_INFO* CTreePage::SelectedPart(CTreeCtrl& tree) const {
    return AsPart(tree, tree.GetSelectedItem());
}

// With nothing selected neither branch runs and the view keeps what it showed.
void CTreePage::ShowSelection(CTreeCtrl& tree, bool imagePart) {
    if (BACKUP_PARTITION_INFO* p = SelectedPart(tree))
        m_view.ShowPartition(p, imagePart);
    else if (_DISK_INFOMATION* d = SelectedDisk(tree))
        m_view.ShowDisk(d);
}

// ---- backup partitions

CSelBakPartPage::CSelBakPartPage() : CTreePage(IDD_PAGE_COMMON) {
    RegisterPartTemplates();
    SetHeader(*this, u"STR_SELBAKPART_TITLE", Idx(u"STR_SELBAKPART_SUBTITLE"));
}

BOOL CSelBakPartPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_tree.InitTree();
    m_tree.SetIndent(16);
    if (!MakePanes(m_tree, Idx(u"STR_TIP_SEL_PART_BAK")))
        return FALSE;
    const MainState& st = ZovWinState();
    ZovFillDiskTree(m_tree, ZovMachineDiskTree(st.diskList, false, st.partitionNumberMode), true);
    // Connected after the fill, so building the tree does not call ShowSelection.
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, [this] { ShowSelection(m_tree, false); });
    return TRUE;
}

BOOL CSelBakPartPage::OnEnableNext() {
    // The root's state sums up its children, so one checked partition is enough to offer Next. The
    // handle is tested first because the tree may not exist yet.
    return m_tree.GetSafeHwnd() && m_tree.GetChildrenState(TVI_ROOT) != CHECK_UNCHECKED;
}

LRESULT CSelBakPartPage::OnWizardNext() {
    // Marks from an earlier pass are dropped, or a partition unchecked since then would still be
    // backed up.
    ZovResetBackupSelection(ZovWinState().diskList);
    std::vector<BACKUP_PARTITION_INFO*> checked;
    // Only partition items are collected; a checked disk counts through the partitions below it.
    for (HTREEITEM d = m_tree.GetRootItem(); d; d = m_tree.GetNextSiblingItem(d))
        for (HTREEITEM p = m_tree.GetChildItem(d); p; p = m_tree.GetNextSiblingItem(p))
            if (m_tree.GetState(p) == CHECK_CHECKED)
                if (BACKUP_PARTITION_INFO* part = AsPart(m_tree, p))
                    checked.push_back(part);
    if (!ZovMarkBackupSelection(checked)) {
        ZOVTRACE(0, 0, u"CSelBakPartPage::OnWizardNext", u"No partition has been selected to backup!");
        return -1;
    }
    return 0;
}

// ---- restore and clone source

CSelSrcPartPage::CSelSrcPartPage(int subtitleIndex) : CTreePage(IDD_PAGE_COMMON) {
    RegisterPartTemplates();
    SetHeader(*this, u"STR_SELSRCPART_TITLE", subtitleIndex);
}

// The page owns the disk models of an automatic restore. They stay valid for the pages that follow
// until this page is destroyed or its Next runs again.
CSelSrcPartPage::~CSelSrcPartPage() {
    for (_DISK_INFOMATION* d : m_autoDisks) zov_destroy_all_disks(d);
}

BOOL CSelSrcPartPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_pData = RecordOf(*this);
    const MainState& st = ZovWinState();
    const bool clone = st.workType == ZOV_WT_CLONE;
    // For other kinds of work the page stays without panes, and OnWizardNext refuses to leave it.
    if (!clone && !Restore())
        return TRUE;
    if (!MakePanes(m_tree, Idx(clone ? u"STR_TIP_SEL_PART_CLONE" : u"STR_TIP_SEL_PART_RES")))
        return FALSE;
    // A clone's tree is filled once here. A restore's tree is filled in OnSetActive instead, as it
    // depends on the snapshot open at that moment.
    if (clone)
        ZovFillDiskTree(m_tree, ZovMachineDiskTree(st.diskList, false, st.partitionNumberMode), false);
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, [this] { ShowSelection(m_tree, Restore()); });
    return TRUE;
}

BOOL CSelSrcPartPage::OnSetActive() {
    // Refilled on each visit, because going back may have led to another image; the items would
    // otherwise point into the earlier snapshot's records.
    if (Restore())
        ZovFillDiskTree(m_tree, ZovImageDiskTree(SnapshotDisks()), false);
    return CZovPage::OnSetActive();
}

BOOL CSelSrcPartPage::OnEnableNext() {
    return m_tree.GetSelectedItem() != nullptr;
}

// Plans a restore of every disk in the image at once. Returns 1 when the caller should go on with
// the user's own selection, -1 to stay on the page, or IDD_PROGRESS to start without the
// destination pages.
LRESULT CSelSrcPartPage::AutoRestore() {
    const MainState& st = ZovWinState();
    // The disks holding the running system and the image are given to the planner; under winpe no
    // system disk is passed.
    _DISK_INFOMATION* system = DiskOf(st.winpe ? nullptr : zov_path_to_part(u"/"));
    _DISK_INFOMATION* imageOn = DiskOf(zov_path_to_part(st.archiveFolder.c_str()));
    std::vector<AutoRestorePair> pairs;
    int failing = -1;
    // Only Ready leaves the switch; the other results return from inside it, so the mapping below
    // is complete.
    switch (ZovPlanAutoRestore(SnapshotDisks(), st.diskList, system, imageOn, st.winpe, pairs, &failing)) {
        case AutoRestoreResult::Single:
            return 1;  // the user's choice decides
        case AutoRestoreResult::DiskNumberTooHigh:
            AppMsgBox(
                u"The backup image holds a disk numbered 4 or more, which cannot be restored "
                u"automatically!",
                APP_MB_ERROR, GetSafeHwnd());
            return -1;
        case AutoRestoreResult::TooFewDestinations:
            AppMsgBox(u"There are not enough destination disks to restore every disk of the backup image!",
                      APP_MB_ERROR, GetSafeHwnd());
            return -1;
        case AutoRestoreResult::TooSmall:
            AppMsgBox(u"destination disk size is smaller than the size of the image disk!", APP_MB_ERROR,
                      GetSafeHwnd());
            return -1;
        case AutoRestoreResult::Ready:
            break;
    }
    // Whole disks are overwritten: the user confirms the mapping first.
    WString text = S(u"STR_DST_DISK") + u":\n";
    for (const WString& l : ZovAutoRestoreLines(pairs)) text += l + u"\n";
    if (AppMsgBox(text, APP_MB_CONFIRM, GetSafeHwnd()) != IDOK)
        return -1;
    if (!ZovApplyAutoRestore(pairs, *m_pData))
        return -1;
    // The page takes over the models that the plan put into the record, so that its destructor or
    // the next OnWizardNext can destroy them.
    for (_DISK_INFOMATION* d : m_pData->restoreDisks)
        if (d)
            m_autoDisks.push_back(d);
    return IDD_PROGRESS;
}

LRESULT CSelSrcPartPage::OnWizardNext() {
    const MainState& st = ZovWinState();
    HTREEITEM sel = m_tree.GetSelectedItem();
    if (!m_pData || !sel || (st.workType != ZOV_WT_CLONE && !Restore()))
        return -1;
    // The models and the record's pointers to them go together: destroying the disks without
    // clearing restoreDisks below would leave the record pointing at freed memory.
    for (_DISK_INFOMATION* d : m_autoDisks) zov_destroy_all_disks(d);
    m_autoDisks.clear();
    std::fill(std::begin(m_pData->sourceDisks), std::end(m_pData->sourceDisks), nullptr);
    std::fill(std::begin(m_pData->destDisks), std::end(m_pData->destDisks), nullptr);
    // Clearing the array frees nothing. The destination and resize pages keep their own pointers
    // to the models they put here and destroy them themselves.
    std::fill(std::begin(m_pData->restoreDisks), std::end(m_pData->restoreDisks), nullptr);
    if (Restore() && st.protectedImage) {
        const LRESULT r = AutoRestore();
        // The value 1 falls through to the ordinary path below; -1 and IDD_PROGRESS go straight
        // back to the wizard.
        if (r != 1)
            return r;
    }
    // The item's depth decides, so at most one of the two is set, and wholeDisk tells later pages
    // which field to read.
    _DISK_INFOMATION* disk = AsDisk(m_tree, sel);
    BACKUP_PARTITION_INFO* part = AsPart(m_tree, sel);
    m_pData->wholeDisk = disk ? 1 : 0;
    m_pData->sourceDisks[0] = disk;
    m_pData->sourcePart = part;
    if (Restore()) {
        // Every stored partition that will be read needs all its volume files.
        std::vector<BACKUP_PARTITION_INFO*> read;
        if (disk) {
            for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
                 p = zov_disk_next_partition(disk, p))
                if (zov_partition_is_backup(p))
                    read.push_back(p);
        } else if (part && zov_partition_is_backup(part)) {
            read.push_back(part);
        } else {
            return -1;
        }
        const WString folder = ZovImageFolder(st.archiveFolder);
        // The first partition with an absent volume file keeps the user on the page, before any
        // destination has been chosen.
        for (BACKUP_PARTITION_INFO* p : read)
            if (!part_all_snap_files_exist(ZovPagePrompter(), p, folder, st.archiveName, FALSE))
                return -1;
    }
    return 0;
}

// ---- restore and clone destination

CSelDestPartPage::CSelDestPartPage(int subtitleIndex) : CTreePage(IDD_SELDESTPART) {
    RegisterPartTemplates();
    SetHeader(*this, u"STR_SELDESTPART_TITLE", subtitleIndex);
    // Room for the sector-by-sector box: it is 18 high at the bottom edge, which leaves 10 free
    // between it and the panes.
    m_bottom = 28;
}

// The page owns the model built for a protected image; the record's restoreDisks[0] only points to
// it.
CSelDestPartPage::~CSelDestPartPage() {
    if (m_protectedDisk)
        zov_destroy_all_disks(m_protectedDisk);
}

BOOL CSelDestPartPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_pData = RecordOf(*this);
    m_secBySec.SubclassDlgItem(IDC_SECBYSEC, this);
    m_secBySec.SetWindowText(S(u"STR_SECBYSEC"));
    if (!MakePanes(m_tree, Idx(u"STR_TIP_SEL_DEST_DISK_RES")))
        return FALSE;
    const MainState& st = ZovWinState();
    // Passing true also lists partitions of type byte 0, which the source trees leave out.
    ZovFillDiskTree(m_tree, ZovMachineDiskTree(st.diskList, true, st.partitionNumberMode), false);
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, [this] {
        ShowSelection(m_tree, false);
        check_change_valid();
    });
    // The box is one of the inputs of the destination rules, so a click can turn a valid choice
    // invalid and the other way round.
    MapCommand(IDC_SECBYSEC, [this] { check_change_valid(); });
    return TRUE;
}

void CSelDestPartPage::OnSize(UINT type, int cx, int cy) {
    CTreePage::OnSize(type, cx, cy);
    if (m_secBySec.GetSafeHwnd())
        m_secBySec.MoveWindow(cx - 180, cy - 18, 180, 18);
}

BOOL CSelDestPartPage::OnSetActive() {
    // For a whole disk the box is cleared and locked. For a partition it shows the record's value
    // again, so the choice survives going back and forth.
    if (m_pData && m_pData->wholeDisk) {
        SetChecked(m_secBySec, false);
        m_secBySec.EnableWindow(FALSE);
    } else {
        SetChecked(m_secBySec, m_pData && m_pData->sectorBySector);
        m_secBySec.EnableWindow(TRUE);
    }
    // The hint follows the source's kind and the selection.
    check_change_valid();
    return CZovPage::OnSetActive();
}

// Gathers the source from the record and the destination from the controls, lets
// ZovCheckDestination judge them, and shows its hint. It has to run again whenever one of these
// inputs changes: on a new selection, a click on the box, activation and Next.
BOOL CSelDestPartPage::check_change_valid() {
    const MainState& st = ZovWinState();
    DestChoice c;
    c.clone = st.workType == ZOV_WT_CLONE;
    c.sourceIsDisk = m_pData && m_pData->wholeDisk;
    c.sourceDisk = m_pData ? m_pData->sourceDisks[0] : nullptr;
    c.sourcePart = m_pData ? m_pData->sourcePart : nullptr;
    c.sectorBySector = IsChecked(m_secBySec);
    c.destDisk = SelectedDisk(m_tree);
    c.destPart = SelectedPart(m_tree);
    // A clone reads no image, so null is the normal value there. In a restore null is traced, but
    // the check still goes ahead with it.
    m_PartWhichImageOn = c.clone ? nullptr : zov_path_to_part(st.archiveFolder.c_str());
    if (!c.clone && !m_PartWhichImageOn)
        ZOVTRACE(0, 0, u"CSelDestPartPage::check_change_valid", u"m_PartWhichImageOn is null!");
    m_PartSystemRunOn = zov_path_to_part(u"/");
    if (!m_PartSystemRunOn)
        ZOVTRACE(0, 0, u"CSelDestPartPage::check_change_valid", u"m_PartSystemRunOn is null!");
    c.imageOn = m_PartWhichImageOn;
    c.systemOn = m_PartSystemRunOn;
    const DestVerdict v = ZovCheckDestination(c);
    m_bValid = v.valid ? TRUE : FALSE;
    // A negative hint means there is no new text, and the pane keeps the one it has.
    if (v.hint >= 0)
        m_view.SetHint(v.hint);
    return m_bValid;
}

LRESULT CSelDestPartPage::OnWizardNext() {
    const MainState& st = ZovWinState();
    _DISK_INFOMATION* disk = SelectedDisk(m_tree);
    BACKUP_PARTITION_INFO* part = SelectedPart(m_tree);
    // The rules are applied afresh rather than taken from m_bValid, since the verdict could date
    // from an earlier state.
    if (!m_pData || (!disk && !part) || !check_change_valid())
        return -1;
    const bool prot = Restore() && st.protectedImage;
    ProtectedExtent e;
    // A protected image is copied sector by sector whatever the box says, and its extent is
    // measured here for the check further down.
    if (prot) {
        e = ZovProtectedExtent(SnapshotDisks());
        m_pData->sectorBySector = 1;
    } else {
        m_pData->sectorBySector = IsChecked(m_secBySec) ? 1 : 0;
    }
    if (st.workType == ZOV_WT_CLONE)
        MarkCloneSource(*m_pData);
    // A null refusal lets the destination through; otherwise it is the text to show.
    if (prot)
        if (const char16_t* refusal = ZovCheckProtectedDest(e, disk, part)) {
            AppMsgBox(refusal, APP_MB_ERROR, GetSafeHwnd());
            return -1;
        }
    if (disk) {
        // Exactly one of destPart and destDisks[0] is left set, so a target from an earlier pass
        // cannot remain beside the new one.
        m_pData->destPart = nullptr;
        m_pData->destDisks[0] = disk;
        if (prot) {
            // A model from an earlier press of Next is freed before it is replaced, and
            // restoreDisks[0] is overwritten right after.
            if (m_protectedDisk)
                zov_destroy_all_disks(m_protectedDisk);
            m_protectedDisk = zov_construct_restore_disk(disk, m_pData->sourceDisks[0]);
            m_pData->restoreDisks[0] = m_protectedDisk;
            return m_protectedDisk ? LRESULT(IDD_PROGRESS) : -1;
        }
        // An ordinary disk goes to the resize page, which builds the restore model itself. A
        // protected one has its model already and skips that page.
        return IDD_PARTRESIZE;
    }
    m_pData->destPart = part;
    m_pData->destDisks[0] = nullptr;
    return prot ? LRESULT(IDD_PROGRESS) : LRESULT(IDD_SUMMARY);
}

// ---- resize dialog

CPartResizeDlg::CPartResizeDlg() : CZovDialog(IDD_PARTRESIZE_DLG) {
    RegisterPartTemplates();
    MapMessage(WM_RESIZE_MOVE,
               [this](WPARAM w, LPARAM l) { return Dragged(WM_RESIZE_MOVE, int(w), int(l)), 0; });
    MapMessage(WM_RESIZE_START,
               [this](WPARAM w, LPARAM l) { return Dragged(WM_RESIZE_START, int(w), int(l)), 0; });
    MapMessage(WM_RESIZE_END,
               [this](WPARAM w, LPARAM l) { return Dragged(WM_RESIZE_END, int(w), int(l)), 0; });
}

// The caller must set m_pDisk, m_pPart and m_copy before the dialog runs. The strip is created
// before the model, because the model needs the strip's length to turn sectors into pixels.
BOOL CPartResizeDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(S(u"STR_TITLE_RESIZE"));
    GetDlgItem(IDC_RSZ_PRE_LABEL)->SetWindowText(S(u"STR_FREE_SPACE_PRE"));
    GetDlgItem(IDC_RSZ_SIZE_LABEL)->SetWindowText(S(u"STR_NEW_SIZE"));
    GetDlgItem(IDC_RSZ_FOLL_LABEL)->SetWindowText(S(u"STR_FREE_SPACE_FOLL"));
    if (auto* info = dynamic_cast<QLabel*>(GetDlgItem(IDC_RSZ_INFO)->GetWidget()))
        info->setAlignment(Qt::AlignCenter);
    CRect r;
    GetClientPos(r);
    r.DeflateRect(6, 6);
    r.bottom = r.top + 70;
    if (!m_pic.Create(WS_CHILD | WS_VISIBLE, r, this, 111))
        return FALSE;
    m_pic.InvalidateCtrl();
    if (!m_model.Init(m_pDisk, m_pPart, m_pic.resize_area_get_part_len()))
        return FALSE;
    for (int i = 0; i < 3; ++i) {
        // Index 0 is the free space before the partition, 1 its size and 2 the free space after
        // it. Edited and FromModel use the same order.
        m_spin[i].SubclassDlgItem(IDC_RSZ_PRE + i, this);
        m_spin[i].AddSpin();
        QObject::connect(&m_spin[i], &QLineEdit::textChanged, [this, i] { Edited(i); });
    }
    m_pic.resize_area_set_partition_type(2);
    m_pic.resize_area_set_size_limits(m_model.minPixels, m_model.maxPixels);
    m_pic.resize_area_set_used(m_model.usedPixels);
    // Only the size is locked in this case. The two free-space fields stay usable, so the
    // partition can still be moved.
    m_pic.resize_area_set_disable_resize(m_model.resizeDisabled ? TRUE : FALSE);
    GetDlgItem(IDC_RSZ_INFO)->SetWindowText(m_model.info);
    if (m_model.resizeDisabled)
        m_spin[1].EnableWindow(FALSE);
    FromModel();
    // Switched on last: filling the fields above fires textChanged, which must not reach the model
    // as if the user had typed.
    m_bReacting = true;
    return TRUE;
}

// The spins and the strip from the model.
void CPartResizeDlg::FromModel() {
    // The flag is saved rather than simply set to true at the end, because OnInitDialog calls this
    // while reactions are still off. Without the pause, each SetRange would call Edited and come
    // back here.
    const bool was = m_bReacting;
    m_bReacting = false;
    const PartResizeModel::Spin* s[3] = {&m_model.pre, &m_model.size, &m_model.foll};
    for (int i = 0; i < 3; ++i) {
        m_spin[i].SetRange(s[i]->lo, s[i]->hi, s[i]->pos);
    }
    m_pic.resize_area_set_x_start(m_model.BlockStart());
    m_pic.resize_area_set_x_end(m_model.BlockEnd());
    m_pic.resize_area_draw_partition();
    UpdateOK();
    m_bReacting = was;
}

// OK is offered once a value differs from the one the dialog opened with.
void CPartResizeDlg::UpdateOK() {
    if (m_btnOK.GetSafeHwnd())
        m_btnOK.EnableWindow(m_model.Changed());
}

// One edited field changes the model, which adjusts the others, and FromModel then writes all
// three fields and the strip back.
void CPartResizeDlg::Edited(int which) {
    if (!m_bReacting)
        return;
    const int v = m_spin[which].GetValue();
    if (which == 0)
        m_model.PrecedingChanged(v);
    else if (which == 1)
        m_model.SizeChanged(v);
    else
        m_model.FollowingChanged(v);
    FromModel();
}

// Takes the block's new edges from the strip. Only the fields are refreshed here; the strip is not
// set back from the model as it is in Edited, since the drag has already moved it.
void CPartResizeDlg::Dragged(UINT message, int start, int end) {
    m_bReacting = false;
    if (message == WM_RESIZE_MOVE)
        m_model.BlockMoved(start, end);
    else if (message == WM_RESIZE_START)
        m_model.StartEdgeDragged(start, end);
    else
        m_model.EndEdgeDragged(start, end);
    const PartResizeModel::Spin* s[3] = {&m_model.pre, &m_model.size, &m_model.foll};
    for (int i = 0; i < 3; ++i) m_spin[i].SetRange(s[i]->lo, s[i]->hi, s[i]->pos);
    UpdateOK();
    m_bReacting = true;
}

// The result is written into m_copy, so the pointer is good only while the dialog object exists.
BACKUP_PARTITION_INFO* CPartResizeDlg::Result() {
    m_model.Result(m_copy);
    return &m_copy;
}

// ---- resize page

int CResizeDiskView::PartTop() const {
    // Below the disk's five rows.
    const int row = std::max(m_list[0].sizeHintForRow(0), m_list[0].fontMetrics().height());
    // Rows 20 high give 28 + 100 + 6 = 134. Rows 30 high would give 184, and the cap holds the
    // position at 166.
    return std::min(166, 28 + 5 * row + 6);
}

// The base class lays out first and these positions then replace its own. Below the cap, top - 34
// is exactly five rows: a top of 134 leaves 100 for rows of 20.
void CResizeDiskView::OnSize(UINT type, int cx, int cy) {
    CDiskView::OnSize(type, cx, cy);
    const int top = PartTop();
    m_list[0].MoveWindow(11, 28, cx - 17, top - 34);
    m_title[1].MoveWindow(28, top, cx - 34, 16);
    m_list[1].MoveWindow(11, top + 22, cx - 17, std::max(cy - top - 28, 0));
}

void CResizeDiskView::OnPaint() {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    CDC dc(&p);
    // The same position as in OnSize, so the partition's icon and line stay level with its title
    // when the font changes.
    const int top = PartTop();
    theApp.m_imageList.Draw(&dc, ZOV_IMAGE_DISK, CPoint(6, 6));
    theApp.m_imageList.Draw(&dc, ZOV_IMAGE_PARTITION, CPoint(6, top));
    ZovDrawGradientLine(&dc, CPoint(0, 25), width() - 20);
    ZovDrawGradientLine(&dc, CPoint(0, top + 19), width() - 20);
}

CPartResizePage::CPartResizePage() : CZovPage(IDD_PARTRESIZE) {
    RegisterPartTemplates();
    SetHeader(*this, u"STR_PARTRESIZE_TITLE", Idx(u"STR_PARTRESIZE_SUBTITLE"));
    // A click in the picture carries its partition record, which is looked up among the rows by
    // address. A record with no row changes nothing.
    MapMessage(WM_PARTITION_CLICK, [this](WPARAM, LPARAM l) {
        auto* part = reinterpret_cast<BACKUP_PARTITION_INFO*>(l);
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i] == part) {
                m_list.setCurrentItem(m_list.topLevelItem(int(i)));
                m_list.setFocus();
            }
        return LRESULT(0);
    });
    // OnResize runs the dialog through this member, so another function can stand in for DoModal
    // and set the result without a window.
    m_runDialog = [](CPartResizeDlg& dlg) { return dlg.DoModal(); };
}

CPartResizePage::~CPartResizePage() {
    DestroyNewDisk();
}

void CPartResizePage::DestroyNewDisk() {
    if (!m_pNewDisk)
        return;
    ZOVTRACE(2, 0, u"CPartResizePage::OnDestroy", u"remove new_disk");
    // The record is cleared only if it still points to this model, as another page may have stored
    // its own there. The selection is dropped too, because it points into the model being
    // destroyed.
    if (m_pData && m_pData->restoreDisks[0] == m_pNewDisk)
        m_pData->restoreDisks[0] = nullptr;
    zov_destroy_all_disks(m_pNewDisk);
    m_pNewDisk = nullptr;
    m_pSelected = nullptr;
}

BOOL CPartResizePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    const int wt = ZovWinState().workType;
    if (wt != ZOV_WT_RESDISK && wt != ZOV_WT_CLONE)
        return FALSE;
    m_pData = RecordOf(*this);
    CRect r;
    GetClientRect(&r);
    if (!m_splitter.CreateStatic(this, 1, 2) ||
        !m_diskView.Create(CRect(0, 0, kTreeWidth, r.Height() - 119), &m_splitter, 1) ||
        !m_list.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, r.Width() - kTreeWidth, r.Height() - 119),
                            &m_splitter, 2))
        return FALSE;
    m_splitter.SetPane(0, 0, &m_diskView, kTreeWidth);
    m_splitter.SetPane(0, 1, &m_list, r.Width() - kTreeWidth);
    m_splitter.RecalcLayout();
    m_list.SetImageList(&theApp.m_imageList);
    m_list.InsertColumn(0, S(u"STR_TYPE"), 90);
    m_list.InsertColumn(1, S(u"STR_FILESYS"), 90);
    m_list.InsertColumn(2, S(u"STR_SIZE"), 65);
    m_list.InsertColumn(3, S(u"STR_USED"), 65);
    m_list.headerItem()->setTextAlignment(1, Qt::AlignCenter);
    m_list.headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    m_list.headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    m_list.setSelectionMode(QAbstractItemView::SingleSelection);
    m_list.setSelectionBehavior(QAbstractItemView::SelectRows);
    QObject::connect(&m_list, &QTreeWidget::currentItemChanged, [this] { SelectionChanged(); });
    QObject::connect(&m_list, &QTreeWidget::itemDoubleClicked, [this] { OnResize(); });
    m_btnResize.SubclassDlgItem(IDC_RESIZE_MOVE, this);
    m_btnResize.SetWindowText(S(u"STR_RESIZE_MOV"));
    MapCommand(IDC_RESIZE_MOVE, [this] { OnResize(); });
    if (CWnd* place = GetDlgItem(IDC_RESIZE_PIC_PLACE)) {
        place->MoveWindow(0, 0, r.Width(), 88);
        place->ShowWindow(SW_HIDE);
    }
    if (!m_pic.Create(CRect(0, 0, r.Width(), 88), this, 100))
        return FALSE;
    // The controls exist only now, and earlier size messages passed them by, so the layout is run
    // once by hand.
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

void CPartResizePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    if (CWnd* place = GetDlgItem(IDC_RESIZE_PIC_PLACE))
        place->MoveWindow(0, 0, cx, 88);
    if (m_pic.GetSafeHwnd())
        m_pic.MoveWindow(0, 0, cx, 88);
    // The picture and a gap take 89 at the top, and 30 stay below for the button. A height of 300
    // gives panes 181 high and puts the button at 278.
    if (m_splitter.GetSafeHwnd())
        m_splitter.MoveWindow(0, 89, cx, std::max(cy - 119, 0));
    if (m_btnResize.GetSafeHwnd())
        m_btnResize.MoveWindow(cx - 90, cy - 22, 90, 21);
}

BOOL CPartResizePage::OnSetActive() {
    if (!m_pData || !m_pData->destDisks[0] || !m_pData->sourceDisks[0]) {
        ZOVTRACE(0, 0, u"CPartResizePage::OnSetActive", u"dest_disk or src_disk is null");
        return FALSE;
    }
    // Each visit starts from a new model, as the source or destination may have changed; sizes set
    // on an earlier visit are lost. If the build fails, restoreDisks[0] stays null and Next is
    // refused.
    DestroyNewDisk();
    m_pNewDisk = zov_construct_restore_disk(m_pData->destDisks[0], m_pData->sourceDisks[0]);
    m_pData->restoreDisks[0] = m_pNewDisk;
    if (m_pNewDisk)
        FillList();
    m_diskView.ShowDisk(m_pData->destDisks[0]);
    return CZovPage::OnSetActive();
}

void CPartResizePage::FillList() {
    m_list.DeleteAllItems();
    m_rows.clear();
    m_pSelected = nullptr;
    // The picture lays the disk out with its unallocated pieces, which the dialog reads.
    m_pic.ShowDisk(m_pNewDisk);
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(m_pNewDisk, nullptr); p;
         p = zov_disk_next_partition(m_pNewDisk, p)) {
        // Skipped before anything is added, so a list row and its index in m_rows stay equal.
        // SelectionChanged and OnResize depend on that.
        if (!zov_partition_is_active(p))
            continue;
        const bool ext = p->head.flags & ZOV_PART_FLAG_EXTENDED;
        // The logical flag is tested first, so it decides when both flags are set; the leading
        // spaces indent logical partitions in the list.
        const WString type = (p->head.flags & ZOV_PART_FLAG_LOGICAL) ? u"   " + S(u"STR_LOGICAL")
                             : ext                                   ? S(u"STR_EXTENDED")
                                                                     : S(u"STR_PRIMARY");
        const int row = m_list.InsertItem(m_list.GetItemCount(), type, ZOV_IMAGE_PARTITION);
        m_list.SetItemText(row, 1, ext || !p->file_system ? WString(u"--") : WString(p->file_system->name));
        // Lengths are in sectors of 512 bytes: 2097152 sectors make 1073741824 bytes, or 1 GiB.
        m_list.SetItemText(row, 2, ZovFormatSize(p->length * 512));
        m_list.SetItemText(row, 3, ZovFormatSize(p->head.used_sectors * 512));
        QTreeWidgetItem* it = m_list.topLevelItem(row);
        it->setTextAlignment(1, Qt::AlignCenter);
        it->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        it->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        m_rows.push_back(p);
    }
    if (!m_rows.empty())
        m_list.setCurrentItem(m_list.topLevelItem(0));
    m_list.setFocus();
    // Called directly as well, because an empty list makes no item current and sends no signal,
    // yet the button must be disabled and the picture cleared.
    SelectionChanged();
}

void CPartResizePage::SelectionChanged() {
    const int row = m_list.currentItem() ? m_list.indexOfTopLevelItem(m_list.currentItem()) : -1;
    // The bound matters while FillList runs: the list has a new row before m_rows does, and a
    // signal in between must not read past the end.
    m_pSelected = row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : nullptr;
    if (m_pSelected)
        m_diskView.ShowPartition(m_pNewDisk, m_pSelected);
    m_btnResize.EnableWindow(m_pSelected != nullptr);
    m_pic.SelectPartition(m_pSelected);
}

void CPartResizePage::OnResize() {
    if (!m_pNewDisk || !m_pSelected) {
        ZOVTRACE(0, 0, u"CPartResizePage::OnResize", u"new_disk=%p, m_pSelected=%p", m_pNewDisk, m_pSelected);
        return;
    }
    CPartResizeDlg dlg;
    // The dialog works on a copy of the record, and the model changes only after OK, through
    // ZovResizeRestorePartition.
    dlg.m_copy = *m_pSelected;
    dlg.m_pPart = m_pSelected;
    dlg.m_pDisk = m_pNewDisk;
    if (m_runDialog(dlg) != IDOK)
        return;
    const BACKUP_PARTITION_INFO* result = dlg.Result();
    // Kept in a local because FillList resets m_pSelected; it is needed afterwards to find the
    // partition again.
    BACKUP_PARTITION_INFO* part = m_pSelected;
    if (!ZovResizeRestorePartition(m_pNewDisk, part, result->start, result->length)) {
        ZOVTRACE(0, 0, u"CPartResizePage::OnResize", u"resize_partition_normal failed");
        FillList();
        return;
    }
    FillList();
    // The row is found by the record's address, as the refilled list has just selected its first
    // row.
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == part)
            m_list.setCurrentItem(m_list.topLevelItem(int(i)));
}

LRESULT CPartResizePage::OnWizardNext() {
    if (!m_pNewDisk) {
        ZOVTRACE(0, 0, u"CPartResizePage::OnWizardNext", u"new_disk is NULL");
        return -1;
    }
    // The picture added unallocated pieces to the model for display and resizing. They are taken
    // out here, so that the following pages get only real partitions.
    zov_remove_freespace(m_pNewDisk);
    return 0;
}

// Returns null for a page that is not made here, so the caller has to test the result. The work
// type passed in only picks the subtitle; the pages read ZovWinState().workType themselves, so the
// two must agree.
std::unique_ptr<CZovPage> ZovMakePartPage(int workType, WizPage page) {
    const bool clone = workType == ZOV_WT_CLONE;
    switch (page) {
        case WizPage::SelBakPart:
            return std::make_unique<CSelBakPartPage>();
        case WizPage::SelSrcPart:
            return std::make_unique<CSelSrcPartPage>(
                Idx(clone ? u"STR_SELSRCPART_CLONE_SUBTITLE" : u"STR_SELSRCPART_RESTORE_SUBTITLE"));
        case WizPage::SelDestPart:
            return std::make_unique<CSelDestPartPage>(
                Idx(clone ? u"STR_SELDESTPART_CLONE_SUBTITLE" : u"STR_SELDESTPART_RESTORE_SUBTITLE"));
        case WizPage::PartResize:
            return std::make_unique<CPartResizePage>();
        default:
            return nullptr;
    }
}
