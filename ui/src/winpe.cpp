/*
 * Installs, repairs and removes the recovery console and changes the backup location, with the
 * real work done by the operations object held in g_ops. The entry functions at the end check the
 * current state, let the user pick a drive where needed, then run a modal progress dialog. That
 * dialog starts a worker thread, which calls the operations object and sends its reports back to
 * the GUI thread; a posted finish message joins the worker and ends the dialog. Drives travel
 * between these steps as one packed number, disk in the high 16 bits and letter in the low 16. The
 * operations object must be set first, since without it the entry functions fail or do nothing.
 */
#include "zovui/winpe.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>

#include "platform/win32/drives.h"
#include "platform/win32/format.h"

using namespace platform::mfc;
using platform::win32::Format;

namespace {
// Borrowed, not owned: nothing here deletes it, so the object must outlive the dialogs and their
// worker threads. It is null until ZovSetWinpeOps is called.
IZovWinpeOps* g_ops = nullptr;

// Unpacks the low half of an entry. For example, disk 1 with drive D (0x44) is packed as
// 0x00010044, from which this returns D and Disk returns 1.
WCHAR Letter(DWORD entry) {
    return WCHAR(entry & 0xFFFF);
}
long Disk(DWORD entry) {
    return long(entry >> 16);
}

// The result points into the vector passed in, so that vector must stay alive and unchanged while
// the pointer is used. Callers keep the list in a local for this reason.
const IZovWinpeOps::Drive* FindDrive(const std::vector<IZovWinpeOps::Drive>& drives, WCHAR letter) {
    for (const auto& d : drives)
        if (d.letter == letter)
            return &d;
    return nullptr;
}
}  // namespace

void ZovSetWinpeOps(IZovWinpeOps* ops) {
    g_ops = ops;
}

IZovWinpeOps* ZovGetWinpeOps() {
    return g_ops;
}

namespace {
// A file that is missing or can't be read gives an empty string, not an error; ZovIsFixedDevice
// uses that to tell a partition from a whole disk.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}
}  // namespace

// Follows the sysfs link for major:minor to the real device directory, then judges by its path and
// its removable flag. A device unknown to sysfs is not fixed. The sysRoot parameter lets the
// lookup run against a directory tree other than /sys.
BOOL ZovIsFixedDevice(unsigned major, unsigned minor, const std::string& sysRoot) {
    const std::string link = sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char* real = ::realpath(link.c_str(), nullptr);
    if (!real)
        return FALSE;
    const std::string dev(real);
    std::free(real);
    // A device below a USB controller in the device tree is on the USB bus.
    if (dev.find("/usb") != std::string::npos)
        return FALSE;
    std::string removable = ReadLine(dev + "/removable");
    // The directory of a partition such as sda1 lies inside that of its disk sda, so one level up
    // is the disk's own flag.
    if (removable.empty())  // a partition: its disk says
        removable = ReadLine(dev + "/../removable");
    // Only an explicit "1" means removable; an empty or different value counts as fixed.
    return removable == "1" ? FALSE : TRUE;
}

// Uses st_dev, the device that holds the file system at the drive's root, because the path is a
// directory and not a device node. A letter that has no path, or a path that can't be read, gives
// FALSE.
BOOL ZovIsFixedDrive(WCHAR letter, const std::string& sysRoot) {
    std::string posix;
    const WCHAR root[] = {letter, u':', u'\\', 0};
    if (!platform::win32::WindowsPathToPosix(root, posix))
        return FALSE;
    struct stat st;
    if (::stat(posix.c_str(), &st) != 0)
        return FALSE;
    return ZovIsFixedDevice(major(st.st_dev), minor(st.st_dev), sysRoot);
}

// Keeps the drives that pass both fixed tests and have a known disk. The check for a negative disk
// must come before packing, as a negative number would fill the high half with a false disk. Disk
// type and free space are not looked at here; they are tested when a drive is chosen.
std::vector<DWORD> ZovWinpeCandidates(IZovWinpeOps* ops) {
    std::vector<DWORD> out;
    if (!ops)
        return out;
    for (const auto& d : ops->EnumDrives())
        if (d.fixedType && d.fixedTest && d.disk >= 0)
            out.push_back(DWORD(d.disk) << 16 | DWORD(d.letter));
    return out;
}

// Returns the first candidate that qualifies, in three passes: another drive on the system disk,
// then a drive on another disk, then the system drive itself. With system drive C on disk 0, D on
// disk 0 and E on disk 1, the order is D, E, C; if D is too small, E wins. Zero means no choice,
// and can't be mistaken for an entry because the letter in the low half is not zero.
DWORD ZovAutoWinpeDrive(const std::vector<DWORD>& candidates, long sysDisk, WCHAR sysDrive, ULONGLONG needed,
                        IZovWinpeOps* ops) {
    if (!ops)
        return 0;
    const auto drives = ops->EnumDrives();
    // Free space is taken from a fresh drive list, so a candidate that has gone since the list was
    // made no longer qualifies.
    auto qualifies = [&](DWORD e) {
        const IZovWinpeOps::Drive* d = FindDrive(drives, Letter(e));
        return ops->GetDiskType(Disk(e)) == 1 && d && d->freeBytes >= needed;
    };
    for (DWORD e : candidates)
        if (Disk(e) == sysDisk && Letter(e) != sysDrive && qualifies(e))
            return e;
    for (DWORD e : candidates)
        if (Disk(e) != sysDisk && qualifies(e))
            return e;
    for (DWORD e : candidates)
        if (Letter(e) == sysDrive && qualifies(e))
            return e;
    return 0;
}

// ---- CCopyProgDlg

CCopyProgDlg::CCopyProgDlg(int mode, WCHAR source, WCHAR target)
    : CZovDialog(111), m_chSource(source), m_chTarget(target), m_nMode(mode) {
    // Runs on the GUI thread when the worker has posted its result. The join comes first so that
    // no worker is still using the dialog when its modal loop ends.
    MapMessage(WM_COPY_FINISHED, [this](WPARAM result, LPARAM) {
        if (m_worker.joinable())
            m_worker.join();
        m_bRunning = false;
        EndDialog(result ? IDOK : IDCANCEL);
        return LRESULT(0);
    });
}

// Destroying a std::thread that is still joinable terminates the program, so the worker is asked
// to stop and waited for here.
CCopyProgDlg::~CCopyProgDlg() {
    m_bCancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

// Counts window changes made outside the GUI thread; Report and Progress call it inside the code
// they hand over to that thread.
void CCopyProgDlg::Touch() {
    if (!IsGuiThread())
        ++m_nOffThread;
}

BOOL CCopyProgDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    // Only mode 2, the change of backup location, has a source drive.
    if (m_nMode != 2)
        m_chSource = 0;
    SetWindowText(kZovProductName);
    WString text;
    if (m_nMode == 0)
        text = ZovUIString(u"STR_INSTALLING");
    else if (m_nMode == 1)
        text = ZovUIString(u"STR_FIXING");
    else
        text = Format(ZovUIString(u"STR_CHANGING"), m_chTarget);
    if (CWnd* t = GetDlgItem(1038))
        t->SetWindowText(text);
    m_bCancel = false;
    m_progress.SubclassDlgItem(1036, this);
    bool started = false;
    if (!m_bFailThreadStart) {
        try {
            // Set before the thread starts, so that a worker which finishes at once can't have its
            // end overwritten by a late "running".
            m_bRunning = true;
            m_worker = std::thread([this] { Work(); });
            started = true;
        } catch (const std::system_error&) {
            m_bRunning = false;
        }
    }
    if (!started) {
        m_bRunning = false;
        ZovMsgBox(u"Starting thread failed!", ZOV_MB_ERROR);
        EndDialog(IDCANCEL);
    }
    return TRUE;
}

// Runs on the worker thread. Finished is called on every path, also without an operations object,
// because its message is what ends the dialog.
void CCopyProgDlg::Work() {
    IZovWinpeOps* ops = g_ops;
    BOOL result = FALSE;
    if (ops) {
        if (m_nMode == 2) {
            result = ops->ChangeBakLocation(this, m_chSource, m_chTarget);
        } else {
            result = ops->InstallWinpe(this, m_chTarget, 0);
            // After a successful install on D, files are removed from the other fixed drives and D
            // is spared. After a failure keep is 0, which matches no drive, so D is cleared as
            // well.
            const WCHAR keep = result ? m_chTarget : 0;
            // Only the target keeps a console; a failed installation leaves none on fixed drives.
            for (const auto& d : ops->EnumDrives())
                if (d.letter != keep && d.fixedType && d.fixedTest)
                    ops->RemoveWinpeFiles(d.letter);
        }
    }
    Finished(result);
}

// Kinds below 256 are message box flags, and the user's answer goes back to the worker. Other
// kinds only replace a text in the dialog. The text is copied first, so the queued code doesn't
// depend on the caller's pointer.
UINT CCopyProgDlg::Report(UINT kind, const WCHAR* text) {
    const WString t = text ? text : u"";
    if (kind < 256)
        return ZovMsgBox(t.c_str(), kind, nullptr);  // shown on the GUI thread
    RunOnGuiThread([this, kind, t] {
        Touch();
        if (CWnd* c = GetDlgItem(kind == ZOV_REPORT_STATUS ? 1037 : 1038))
            c->SetWindowText(t);
    });
    return 0;
}

// Posted without waiting, so frequent progress steps don't hold up the copying.
void CCopyProgDlg::Progress(DWORD value, DWORD) {
    PostToGuiThread([this, value] {
        Touch();
        m_progress.SetPos(int(value));
    });
}

void CCopyProgDlg::Finished(int result) {
    // Posted after every earlier window change, so they are all shown before the dialog ends.
    PostMessage(WM_COPY_FINISHED, WPARAM(result ? 1 : 0), 0);
}

// While the worker runs, a confirmed cancel only raises a flag; the dialog is then ended by
// WM_COPY_FINISHED.
void CCopyProgDlg::OnCancel() {
    if (!m_bRunning) {
        EndDialog(IDCANCEL);
        return;
    }
    if (ZovMsgBox(ZovUIString(u"STR_MSG_EXIT_WORK"), ZOV_MB_CONFIRM, this) == ZOV_ID_OK)
        m_bCancel = true;  // the dialog stays until the operation reports its end
}

// ---- CSelWpeDriveDlg

CSelWpeDriveDlg::CSelWpeDriveDlg(BOOL showActivate, long sysDisk, WCHAR sysDrive, ULONGLONG needed)
    : CZovDialog(110),
      m_bShowActivate(showActivate),
      m_nSysDisk(sysDisk),
      m_chSysDrive(sysDrive),
      m_candidates(ZovWinpeCandidates(g_ops)),
      m_nNeeded(needed) {
    MapCommand(3003, [this] { UpdateState(); });
    MapCommand(1034, [this] { ApplyAuto(); });
}

BOOL CSelWpeDriveDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(kZovProductName);
    if (CWnd* c = GetDlgItem(1033))
        c->SetWindowText(ZovUIString(u"STR_STATIC_DRIVE_WPE"));
    m_list.SubclassDlgItem(1032, this);
    m_chkAuto.SubclassDlgItem(1034, this);
    m_chkActivate.SubclassDlgItem(3003, this);
    // Checked even when the box is hidden below, since UpdateState, ApplyAuto and OnOK all read it
    // to learn whether a drive is wanted.
    m_chkActivate.SendMessage(BM_SETCHECK, 1);
    if (m_bShowActivate) {
        m_chkActivate.SetWindowText(ZovUIString(u"STR_CMDBTN_ACTIVATE"));
        m_btnOK.SetWindowText(ZovUIString(u"STR_NEXT"));
        if (CWnd* s = GetDlgItem(3004))
            s->ShowWindow(SW_HIDE);
    } else {
        m_chkActivate.ShowWindow(SW_HIDE);
        if (CWnd* s = GetDlgItem(3004))
            s->SetWindowText(ZovUIString(u"STR_CMDBTN_ACTIVATE"));
    }
    m_chkAuto.SetWindowText(ZovUIString(u"STR_SPLIT_AUTO"));
    m_chkAuto.SendMessage(BM_SETCHECK, 1);
    for (size_t i = 0; i < m_candidates.size(); ++i) {
        const int at = m_list.AddString(Format(u"%c:", Letter(m_candidates[i])));
        // Stores the index into m_candidates with the item, so lookups stay right even if the list
        // box orders its rows differently.
        m_list.SetItemData(at, i);
    }
    UpdateState();
    return TRUE;
}

// Enables the list first and lets ApplyAuto disable it again when the automatic choice is on.
void CSelWpeDriveDlg::UpdateState() {
    const bool on = m_chkActivate.SendMessage(BM_GETCHECK) == 1;
    m_list.EnableWindow(on);
    m_chkAuto.EnableWindow(on);
    if (CWnd* e = GetDlgItem(1031))
        e->SetWindowText(ZovUIString(on ? u"STR_EXPLAIN_INST_WPE" : u"STR_CMDNOTE_INACTIVATE"));
    if (on)
        ApplyAuto();
}

// With the automatic choice on, the user can't change the list and the best candidate is selected.
// Turning it off leaves the last selection as a starting point.
void CSelWpeDriveDlg::ApplyAuto() {
    const bool autoOn = m_chkAuto.SendMessage(BM_GETCHECK) == 1;
    m_list.EnableWindow(!autoOn && m_chkActivate.SendMessage(BM_GETCHECK) == 1);
    if (autoOn && m_list.GetCount() > 0) {
        const DWORD choice = ZovAutoWinpeDrive(m_candidates, m_nSysDisk, m_chSysDrive, m_nNeeded, g_ops);
        for (int i = 0; i < m_list.GetCount(); ++i)
            if (m_candidates[m_list.GetItemData(i)] == choice)
                m_list.SetCurSel(i);
        // With nothing selected, OnOK returns without closing the dialog.
        if (!choice)
            m_list.SetCurSel(-1);
    }
}

// An unchecked box ends the dialog as a cancel. A drive picked by hand has not been tested for
// disk type or space, so both are checked here against current values; a failed check shows a
// message and keeps the dialog open for another choice.
void CSelWpeDriveDlg::OnOK() {
    if (m_chkActivate.SendMessage(BM_GETCHECK) != 1) {
        EndDialog(IDCANCEL);
        return;
    }
    const int sel = m_list.GetCurSel();
    if (sel < 0 || !g_ops)
        return;
    const DWORD entry = m_candidates[m_list.GetItemData(sel)];
    if (g_ops->GetDiskType(Disk(entry)) != 1) {
        ZovMsgBox(ZOV_MB_ERROR, ZovUIString(u"STR_NOT_MBR_DISK"), UINT(Disk(entry)));
        return;
    }
    const auto drives = g_ops->EnumDrives();
    const IZovWinpeOps::Drive* d = FindDrive(drives, Letter(entry));
    if (!d || d->freeBytes < m_nNeeded) {
        ZovMsgBox(ZOV_MB_INFO, ZovUIString(u"STR_NOT_ENOUGH_DRIVE_SPACE2"), Letter(entry));
        return;
    }
    m_dwChosen = entry;
    EndDialog(IDOK);
}

// ---- entries

namespace {
// Builds and runs the dialog on the GUI thread, whichever thread calls. The result is read right
// after the call, so this relies on RunOnGuiThread returning only when the modal loop has ended.
INT_PTR RunProgress(int mode, WCHAR source, WCHAR target) {
    INT_PTR r = IDCANCEL;
    RunOnGuiThread([&] {
        CZovResourceGuard guard;
        CCopyProgDlg dlg(mode, source, target);
        r = dlg.DoModal();
    });
    return r;
}
}  // namespace

// Mode 2 repairs without asking for a drive and goes on only if the boot record is installed and
// the console found needs fixing. Other modes show the drive dialog, with the activation box only
// in mode 0. They stop early with TRUE if a sound console is already active.
BOOL ZovActivateWinpe(long sysDisk, UINT mode) {
    IZovWinpeOps* ops = g_ops;
    if (!ops)
        return FALSE;
    const WCHAR found = ops->FindWinpeDrive();
    const BOOL grub = ops->IsGrubMbrInstall(sysDisk);
    const BOOL needFix = found ? ops->IsNeedFixWinpe(found) : FALSE;
    if (mode == 2) {
        if (!grub || !needFix)
            return FALSE;
    } else if (grub && !needFix && found) {
        ZovMsgBox(ZovUIString(u"STR_ALREADY_ACTIVATE"), ZOV_MB_INFO);
        return TRUE;
    }
    WString missing;
    const ULONGLONG size = ops->WpeFilesExist(missing);
    if (!missing.empty()) {
        ZovMsgBox(ZOV_MB_ERROR, ZovUIString(u"STR_FILE_NOT_EXIST"), missing);
        return FALSE;
    }
    // Asks for 2 MiB beyond the files themselves: 100 MiB of files need 102 MiB free.
    const ULONGLONG needed = size + 0x200000;
    const WCHAR sysDrive = ops->GetSysDrive();
    WCHAR target = found;
    if (mode == 2) {
        if (!target) {
            const DWORD choice = ZovAutoWinpeDrive(ZovWinpeCandidates(ops), sysDisk, sysDrive, needed, ops);
            if (!choice)
                return FALSE;
            target = Letter(choice);
        }
    } else {
        DWORD chosen = 0;
        INT_PTR r = IDCANCEL;
        RunOnGuiThread([&] {
            CZovResourceGuard guard;
            CSelWpeDriveDlg dlg(mode == 0, sysDisk, sysDrive, needed);
            r = dlg.DoModal();
            chosen = dlg.m_dwChosen;
        });
        if (r != IDOK)
            return FALSE;
        // The chosen drive may differ from the one where a console was found; the worker's
        // clean-up after the install removes the old copy.
        target = Letter(chosen);
    }
    // Success is reported as such: the progress dialog ends with OK only when the work succeeded.
    return RunProgress(mode == 2 ? 1 : 0, 0, target) == IDOK;
}

// Acts if either half is present, the files or the boot record. The quiet flag drops the question
// and the information boxes, but errors are still shown.
void ZovInactivateWinpe(long sysDisk, BOOL quiet) {
    IZovWinpeOps* ops = g_ops;
    if (!ops)
        return;
    const WCHAR drive = ops->FindWinpeDrive();
    const BOOL grub = ops->IsGrubMbrInstall(sysDisk);
    if (!drive && !grub) {
        if (!quiet)
            ZovMsgBox(ZovUIString(u"STR_CANNOT_INACTIVATE"), ZOV_MB_INFO);
        return;
    }
    if (!quiet && ZovMsgBox(ZovUIString(u"STR_CONFIRM_INACTIVATE"), ZOV_MB_CONFIRM) != ZOV_ID_OK)
        return;
    // The boot record goes first. If that fails, the files are left in place and not taken from
    // under a record that is still installed.
    if (grub && !ops->UninstallGrubMbr(sysDisk, drive)) {
        ZovMsgBox(u"Failed to inactivate grub mbr", ZOV_MB_ERROR);
        return;
    }
    if (drive) {
        const WString failed = ops->RemoveWinpeFiles(drive);
        if (!failed.empty())
            ZovMsgBox(ZOV_MB_ERROR, u"Can not delete the following files:\r\n%s", failed);
    }
    if (!quiet)
        ZovMsgBox(ZovUIString(u"STR_INACTIVATE_FINISH"), ZOV_MB_INFO);
}

// Accepts plain ASCII letters in either case; anything else, zero included, is refused before a
// dialog appears.
BOOL ZovChangeBakLocDlg(WCHAR from, WCHAR to) {
    auto letter = [](WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    if (!letter(from) || !letter(to))
        return FALSE;
    return RunProgress(2, from, to) == IDOK;
}
