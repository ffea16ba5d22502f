/*
 * Lets the user pick a partition of a snapshot and a free letter, and mounts it as a drive.
 * OnSetActive refreshes the letters and, when the snapshot in ZovWinState differs from m_pSnap,
 * the tree; the tree items carry pointers into that snapshot, which SelectedPartition and
 * ShowSelected read back. OnWizardNext serves two wizards: the mount wizard makes one attempt and
 * closes, while the file restore wizard records its mount in m_pMounted and m_cMounted, waits for
 * the drive and moves on. ReleaseMount undoes that recorded mount.
 */
#include "mntpage.h"

#include <chrono>
#include <thread>

#include "optpages.h"
#include "platform/mfc/resources.h"
#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub2/mount_client.h"
#include "zovwin/archsel.h"
#include "zovwin/disktree.h"
#include "zovwin/imagecheck.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

#include "image_types.h"

using namespace platform::mfc;

namespace {

// The page's errors go to the trace under its own source name.
#define MTRACE(function, text) ZovTrace(0, 0, (function), "SelMntPartPage", __LINE__, (text))

WString S(WStringView key) {
    return ZovUIText(key);
}

int Index(const char16_t* key) {
    return ZovWinStringIndex(key);
}

bool InMountWizard() {
    return ZovWinState().workType == ZOV_WT_MOUNT;
}

void RegisterMountTemplate() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ZovWinRegisterTemplates();  // the common ones first: this one takes their place
    DLGTEMPLATE t{IDD_SELMNTPART, 560, 300, WS_CHILD, {}};
    RegisterDialogTemplate(kZovWinModule, t);
}

}  // namespace

CSelMntPartPage::CSelMntPartPage() : CZovPage(IDD_SELMNTPART) {
    RegisterMountTemplate();
    ZovSetPageHeader(*this, u"STR_SELMNT_TITLE", u"STR_SELMNT_SUBTITLE");
    m_usedLetters = [] { return platform::win32::GetLogicalDrives(); };
}

CSelMntPartPage::~CSelMntPartPage() {
    // Only the file restore path of OnWizardNext fills m_cMounted, so a drive from the mount
    // wizard stays after the page is gone.
    ReleaseMount();
}

void CSelMntPartPage::ReleaseMount() {
    if (m_cMounted)
        ZovUnmountDrive(m_cMounted);
    m_cMounted = 0;
    m_pMounted = nullptr;
}

BOOL CSelMntPartPage::OnInitDialog() {
    CZovPage::OnInitDialog();
    CRect r;
    GetClientRect(&r);
    const int w = r.Width(), h = r.Height();
    if (!m_tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, 0, 220, h - 30), this, IDC_MNT_TREE) ||
        !m_info.Create(CRect(228, 0, w, h - 30), this, IDC_MNT_INFO) ||
        !m_label.CreateChild(WS_CHILD | WS_VISIBLE, CRect(0, h - 17, 245, h - 2), this, IDC_MNT_LABEL) ||
        !m_cbLetter.CreateChild(WS_CHILD | WS_VISIBLE, CRect(250, h - 22, 350, h - 2), this, IDC_MNT_LETTER))
        return FALSE;
    m_tree.SetImageList(&theApp.m_imageList, TVSIL_NORMAL);
    m_tree.setHeaderHidden(true);
    m_info.SetHint(Index(u"STR_TIP_SEL_PART_MNT"));
    m_label.SetWindowText(S(u"STR_STATIC_MOUNT"));
    QObject::connect(&m_tree, &QTreeWidget::currentItemChanged, [this] { ShowSelected(); });
    return TRUE;
}

void CSelMntPartPage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    // Sizes can come before OnInitDialog has created the children, hence the tests. With a height
    // of 300 the tree ends at 270, the label starts at 283 and the letter box at 278.
    if (m_tree.GetSafeHwnd())
        m_tree.MoveWindow(0, 0, 220, std::max(cy - 30, 0));
    if (m_info.GetSafeHwnd())
        m_info.MoveWindow(228, 0, std::max(cx - 228, 0), std::max(cy - 30, 0));
    if (m_label.GetSafeHwnd())
        m_label.MoveWindow(0, cy - 17, 245, 15);
    if (m_cbLetter.GetSafeHwnd())
        m_cbLetter.MoveWindow(250, cy - 22, 100, 20);
}

void CSelMntPartPage::FillLetters() {
    m_cbLetter.ResetContent();
    for (const WString& l : ZovFreeDriveLetters(m_usedLetters ? m_usedLetters() : 0)) m_cbLetter.AddString(l);
    // With no free letter nothing is selected, and OnEnableNext then keeps Next off.
    if (m_cbLetter.GetCount() > 0)
        m_cbLetter.SetCurSel(0);
}

void CSelMntPartPage::FillTree() {
    m_tree.DeleteAllItems();
    auto* snap = static_cast<zovimg::SNAP_DATA*>(ZovWinState().snapshot);
    _DISK_INFOMATION* disks = snap ? libzovimg_get_model_disks(snap) : nullptr;
    HTREEITEM first = nullptr;
    for (const DiskTreeItem& d : ZovImageDiskTree(disks)) {
        HTREEITEM disk = m_tree.InsertItem(d.text, d.image, d.image);
        // Disk items hold a disk pointer and their children a partition pointer in the same data
        // field. Having a parent is what tells them apart, so a third level or a partition at the
        // top would be cast to the wrong type.
        m_tree.SetItemData(disk, DWORD_PTR(d.disk));
        for (const DiskTreeItem& p : d.children) {
            HTREEITEM part = m_tree.InsertItem(p.text, p.image, p.image, disk);
            m_tree.SetItemData(part, DWORD_PTR(p.part));
        }
        m_tree.Expand(disk, TVE_EXPAND);
        if (!first)
            first = disk;
    }
    // Selecting an item fires currentItemChanged, which fills the info view through ShowSelected.
    if (first)
        m_tree.SelectItem(first);
}

BACKUP_PARTITION_INFO* CSelMntPartPage::SelectedPartition() const {
    HTREEITEM item = m_tree.GetSelectedItem();
    // A whole disk cannot be mounted: a top-level item counts as no selection.
    if (!item || !m_tree.GetParentItem(item))
        return nullptr;
    return reinterpret_cast<BACKUP_PARTITION_INFO*>(m_tree.GetItemData(item));
}

void CSelMntPartPage::ShowSelected() {
    HTREEITEM item = m_tree.GetSelectedItem();
    if (!item)
        return;
    if (m_tree.GetParentItem(item))
        m_info.ShowPartition(reinterpret_cast<BACKUP_PARTITION_INFO*>(m_tree.GetItemData(item)), true);
    else
        m_info.ShowDisk(reinterpret_cast<_DISK_INFOMATION*>(m_tree.GetItemData(item)));
}

BOOL CSelMntPartPage::OnSetActive() {
    // The sheet's Next button is shared by its pages, so the caption set here has to be put back
    // in OnKillActive.
    if (InMountWizard())
        if (CPropertySheet* sheet = GetSheet())
            if (CWnd* next = sheet->GetDlgItem(ID_WIZNEXT))
                next->SetWindowText(S(u"STR_MOUNT"));
    // Letters can be taken or freed while other pages are shown, so they are read on each
    // activation; the tree is kept, with its selection, as long as the snapshot pointer stays the
    // same.
    FillLetters();
    void* snap = ZovWinState().snapshot;
    if (snap != m_pSnap) {
        // A mount of this page's that shows another snapshot is of no use to the file page.
        ReleaseMount();
        FillTree();
        m_pSnap = snap;
    }
    return CZovPage::OnSetActive();
}

BOOL CSelMntPartPage::OnKillActive() {
    if (InMountWizard())
        if (CPropertySheet* sheet = GetSheet())
            if (CWnd* next = sheet->GetDlgItem(ID_WIZNEXT))
                next->SetWindowText(platform::win32::Format(u"%s >", S(u"STR_NEXT")));
    return CZovPage::OnKillActive();
}

BOOL CSelMntPartPage::OnEnableNext() {
    return SelectedPartition() && m_cbLetter.GetCurSel() >= 0;
}

// Both checks run before a mount record is built: the partition must be one that was backed up,
// and the image files it needs must be found under the archive's folder and name.
BOOL CSelMntPartPage::verify_storage_for_mount(BACKUP_PARTITION_INFO* part) {
    if (!part || !zov_partition_is_backup(part)) {
        MTRACE(u"CSelMntPartPage::verify_storage_for_mount", u"zov_partition_is_backup() failed");
        return FALSE;
    }
    const MainState& st = ZovWinState();
    if (!part_all_snap_files_exist(ZovPagePrompter(), part, ZovImageFolder(st.archiveFolder), st.archiveName,
                                   FALSE)) {
        MTRACE(u"CSelMntPartPage::verify_storage_for_mount", u"part_all_snap_files_exist() failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CSelMntPartPage::MountDrive(BACKUP_PARTITION_INFO* part, WCHAR& letter) {
    const WString text = m_cbLetter.GetWindowText();
    // Set before a check can fail, so the caller can name the letter in its failure message; it is
    // 0 when the box is empty.
    letter = text.empty() ? 0 : text[0];
    const MainState& st = ZovWinState();
    auto* snap = static_cast<zovimg::SNAP_DATA*>(st.snapshot);
    if (!snap || !letter || !verify_storage_for_mount(part))
        return FALSE;
    DWORD first = 0, last = 0;
    // The call takes the variable for the last volume before the one for the first, and 0 means
    // success.
    if (libzovimg_get_imagefile_range(libzovimg_get_storage_data(), &last, &first) != 0) {
        MTRACE(u"CSelMntPartPage::MountDrive", u"get imagefile range failed");
        return FALSE;
    }
    if (!libzovimg_get_model_disks(snap)) {
        MTRACE(u"CSelMntPartPage::MountDrive", u"Disk list is null");
        return FALSE;
    }
    const zovimg::IMAGE_PART* ip = libzovimg_model_part_image(part);
    if (!ip)
        return FALSE;
    MountRecordInput in;
    in.letter = letter;
    in.innerSeq = snap->inner_seq;
    in.snapTime = UINT64(snap->time);
    in.signature = ip->rec.signature;
    in.firstVol = first;
    in.lastVol = last;
    in.folder = st.archiveFolder;
    in.base = st.archiveName;
    // A folder on a network share is named by its share, which the driver cannot read.
    WString share, universal;
    // The universal form is used when it starts with a backslash; otherwise the share name with a
    // backslash added takes its place.
    if (ZovNetworkShareOf(st.archiveFolder, share, universal, ArchivePathProbe::Real()))
        in.folder = universal.size() >= 2 && universal[0] == u'\\' ? universal : share + u"\\";
    zovmount::_MOUNT_INFORMATION mi;
    WString shareName;
    switch (ZovBuildMountRecord(in, mi, &shareName)) {
        case MountRecordResult::NetworkShare:
            AppMsgBox(FormatUIString(Index(u"STR_MNT_FILE_ON_NETWORK"), shareName), APP_MB_ERROR,
                      GetSafeHwnd());
            return FALSE;
        case MountRecordResult::TooLong:
            MTRACE(u"CSelMntPartPage::MountDrive", u"folder and name too long");
            return FALSE;
        case MountRecordResult::Ok:
            break;
    }
    return ZovMountDrive(&mi, sizeof mi);
}

LRESULT CSelMntPartPage::OnWizardNext() {
    BACKUP_PARTITION_INFO* part = SelectedPartition();
    if (!part)
        return -1;
    const auto failed = [](WCHAR l) {
        return platform::win32::Format(u"Mount virtual drive %c: failed!", l);
    };
    if (InMountWizard()) {
        WCHAR letter = 0;
        if (MountDrive(part, letter))
            AppMsgBox(FormatUIString(Index(u"STR_MNT_SUCCESS"), letter), APP_MB_INFO, GetSafeHwnd());
        else
            AppMsgBox(failed(letter), APP_MB_ERROR, GetSafeHwnd());
        // One attempt ends the wizard, whatever its outcome.
        if (CPropertySheet* sheet = GetSheet()) {
            sheet->m_nModalResult = ID_WIZFINISH;
            sheet->EndDialog(ID_WIZFINISH);
        }
        // The sheet is already closing through EndDialog, so the page must not turn as well.
        return -1;
    }
    if (ZovWinState().workType != ZOV_WT_RESFILE)
        return -1;
    // Coming back and pressing Next on the same partition reuses the drive already mounted by this
    // page.
    if (part != m_pMounted || !m_cMounted) {
        if (!ZovStartDriver()) {
            AppMsgBox(FormatUIString(Index(u"STR_REBOOT_TO_LOAD_DRIVER"), kZovWinTitle), APP_MB_INFO,
                      GetSafeHwnd());
            return -1;
        }
        // A drive that is already mounted has to go first, with the user's consent, be it this
        // page's own or another.
        if (const WCHAR mounted = ZovGetMountedDrive()) {
            if (AppMsgBox(S(u"STR_ALREADY_MOUNTED"), APP_MB_CONFIRM, GetSafeHwnd()) != IDOK)
                return -1;
            if (!ZovUnmountDrive(mounted)) {
                AppMsgBox(FormatUIString(Index(u"STR_UNMNT_FAILED"), mounted), APP_MB_ERROR, GetSafeHwnd());
                return -1;
            }
            // If that was this page's drive, its record must go too, or ReleaseMount would later
            // unmount the letter a second time.
            if (mounted == m_cMounted) {
                m_cMounted = 0;
                m_pMounted = nullptr;
            }
        }
        WCHAR letter = 0;
        if (!MountDrive(part, letter)) {
            AppMsgBox(failed(letter), APP_MB_ERROR, GetSafeHwnd());
            return -1;
        }
        // Recorded only after success, so ReleaseMount does not act on a failed attempt.
        m_pMounted = part;
        m_cMounted = letter;
    }
    // The new drive's root must be there before the file page browses it.
    const WString root = WString(1, m_cMounted) + u":\\";
    for (int i = 0;; ++i) {
        if (platform::win32::GetDriveType(char(m_cMounted)) != DRIVE_NO_ROOT_DIR && ZovIsDir(root.c_str()))
            break;
        // No pause follows the last try: 10 tries with 300 ms between them give up after about 2.7
        // seconds. The mount stays recorded, so another Next on the same partition goes straight
        // back to waiting.
        if (i + 1 >= m_nWaitTries)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nWaitMs));
    }
    return CZovPage::OnWizardNext();
}
