/*
 * Scans the machine's disks on a worker thread behind a modal progress dialog, fills trees from
 * disk lists and saves a check tree to a temporary file. ParseDisk drops the old list and opens
 * the dialog, which starts ScanThread. The worker reports through the shared record g_threadGui,
 * and each progress message makes the dialog run the display operation, which is ScanDisplay while
 * the dialog lives. The destructor waits for the worker before it puts the previous operation
 * back.
 */
#include "parsedisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/heap.h"
#include "zovpub/trace.h"
#include "zovwin/disktree.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

constexpr char kTraceSource[] = "ParseDisk";

std::atomic<bool> g_busy{false};
CParseDiskDlg* g_scanDlg = nullptr;
INT (*g_savedDisplay)(THREAD_GUI_DATA*) = nullptr;

// The dialog's display operation: the bar, a pending prompt, then the worker goes on.
INT ScanDisplay(THREAD_GUI_DATA* data) {
    INT percent;
    {
        // The worker shares this record, so the value is copied under the lock, and the lock is
        // released before any window is touched.
        platform::win32::MutexLock lock(data->hStringsMutex);
        percent = data->percent;
    }
    if (g_scanDlg) {
        g_scanDlg->m_progress.SetPos(percent);
        g_scanDlg->m_positions.push_back(percent);
    }
    // Taking the prompt makes this function its owner, so it is freed even when there is no dialog
    // to show it.
    if (WCHAR* prompt = libzovpub_take_pending_prompt(data)) {
        if (g_scanDlg && g_scanDlg->GetDlgItem(IDC_PARSE_TEXT))
            g_scanDlg->GetDlgItem(IDC_PARSE_TEXT)->SetWindowText(prompt);
        libzovpub_xfree(prompt);
    }
    data->hGuiDone.Set();
    return 0;
}

DWORD ScanThread(LPVOID) {
    g_busy = true;
    libzovpub_update_percentage(&g_threadGui);
    zov_init_disk();
    {
        platform::win32::MutexLock lock(g_threadGui.hStringsMutex);
        g_threadGui.subDone = g_threadGui.subTotal;
        g_threadGui.remaining = 0;
    }
    // Cleared before the last report, so that OnProgress sees the end when it handles that report.
    // In the other order the dialog could stay open, as Enter and Esc do nothing.
    g_busy = false;
    libzovpub_update_percentage(&g_threadGui);
    return 0;
}

}  // namespace

BOOL ParseDisk() {
    zov_uninit_disk();
    DebugPrint(u"begin libzovdisk_get_disk_list....\r\n");
    ZOVWIN_TRACE(kTraceSource, 3, 0, "ParseDisk", u"begin ParseDisk and ..libzovdisk_get_disk_list");
    if (!libzovdisk_get_disk_list()) {
        CParseDiskDlg dlg;
        if (dlg.DoModal() != IDOK)
            return FALSE;
    }
    DebugPrint(u"over libzovdisk_get_disk_list....\r\n");
    ZovWinState().diskList = libzovdisk_get_disk_list();
    return TRUE;
}

CParseDiskDlg::CParseDiskDlg() : CZovDialog(IDD_PARSEDISK, nullptr, FALSE) {
    MapMessage(WM_THREAD_GUI_PROGRESS, [this](WPARAM, LPARAM) { return OnProgress(); });
    MapMessage(WM_THREAD_GUI_DIALOG,
               [](WPARAM, LPARAM) { return LRESULT(libzovpub_idle_popup_dialog(&g_threadGui)); });
}

CParseDiskDlg::~CParseDiskDlg() {
    // The record forgets the dialog first: a report the worker makes after the dialog has ended then
    // waits for nobody, and the worker can finish.
    libzovpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    // The worker must have ended before the threaded flag and the display operation are put back,
    // as it may still use both.
    if (m_bStarted)
        g_threadGui.hThread.Wait(INFINITE);
    g_threadGui.threaded = m_nWasThreaded;
    // Only a dialog that got through OnInitDialog has saved an operation; another one must leave
    // the table alone.
    if (g_scanDlg == this) {
        libzovpub_thread_gui_ops()->idle_update_progress = g_savedDisplay;
        g_scanDlg = nullptr;
    }
}

BOOL CParseDiskDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(u"Parsing Disk");
    if (CWnd* text = GetDlgItem(IDC_PARSE_TEXT))
        text->SetWindowText(u"Analyzing all disks...");
    DisableClose(TRUE);
    m_progress.SubclassDlgItem(IDC_PROGRESS, this);
    m_progress.SetRange(0, 100);

    libzovpub_set_window_handle(&g_threadGui, nullptr, GetDlgItem(IDC_PARSE_TEXT)->GetSafeHwnd(), nullptr,
                                m_progress.GetSafeHwnd(), nullptr, nullptr, nullptr, nullptr, GetSafeHwnd(),
                                nullptr);
    THREAD_GUI_OPS* ops = libzovpub_thread_gui_ops();
    g_savedDisplay = ops->idle_update_progress;
    ops->idle_update_progress = ScanDisplay;
    g_scanDlg = this;
    // The prompt goes to the prompt window, which this dialog shows through its second text.
    libzovpub_set_prompt_message(&g_threadGui, GetUIString(1).c_str());
    libzovpub_set_progress_total(&g_threadGui, 10);
    libzovpub_set_sub_progress_total(&g_threadGui, 10, 1.0);
    // Questions of the disk library reach the user through this dialog, from the scan's thread.
    m_nWasThreaded = g_threadGui.threaded.exchange(1);
    // Set here as well as in the worker: a progress message handled before the worker's first line
    // would otherwise read false and end the dialog.
    g_busy = true;
    m_bStarted = libzovpub_start_thread(&g_threadGui, ScanThread) != FALSE;
    // Without a worker no report will come to close the dialog, so it ends itself and ParseDisk
    // returns FALSE.
    if (!m_bStarted) {
        g_busy = false;
        EndDialog(IDCANCEL);
    }
    return TRUE;
}

LRESULT CParseDiskDlg::OnProgress() {
    // Read before the display runs. If the worker finishes during the update, its own last report
    // closes the dialog.
    const bool done = !g_busy;
    libzovpub_thread_gui_ops()->idle_update_progress(&g_threadGui);
    if (done)
        EndDialog(IDOK);
    return 0;
}

// ---- Disk trees

namespace {

void InsertItems(CTreeCtrl& tree, const std::vector<DiskTreeItem>& items, HTREEITEM parent) {
    for (const DiskTreeItem& it : items) {
        HTREEITEM item = tree.InsertItem(it.text, it.image, it.image, parent, TVI_LAST);
        if (!item)
            continue;
        // The macro shifts the index left by 12 bits, so 1 becomes 0x1000; index 0 would mean no
        // state image.
        tree.SetItemState(item, INDEXTOSTATEIMAGEMASK(1), TVIS_STATEIMAGEMASK);
        // The data is a partition or a disk record with nothing to mark which, so readers must
        // tell them apart by the item's depth.
        tree.SetItemData(
            item, it.part ? reinterpret_cast<DWORD_PTR>(it.part) : reinterpret_cast<DWORD_PTR>(it.disk));
        InsertItems(tree, it.children, item);
    }
}

void FillTree(CTreeCtrl& tree, const std::vector<DiskTreeItem>& items) {
    tree.DeleteAllItems();
    InsertItems(tree, items, TVI_ROOT);
    if (HTREEITEM first = tree.GetRootItem()) {
        tree.Expand(first, TVE_EXPAND);
        tree.SelectItem(first);
    }
}

}  // namespace

void FillImageDiskTree(CTreeCtrl& tree, _DISK_INFOMATION* list) {
    FillTree(tree, ZovImageDiskTree(list));
}

void FillMachineDiskTree(CTreeCtrl& tree, _DISK_INFOMATION* list, bool withTypeZero) {
    FillTree(tree, ZovMachineDiskTree(list, withTypeZero, ZovWinState().partitionNumberMode));
}

// The path is cleared first and set only after the file is written, so it is empty after every
// failure.
BOOL SaveTree(CCheckTree* tree, WString& path) {
    path.clear();
    const char* env = std::getenv("TMPDIR");
    const std::string folder = env && *env ? env : "/tmp";
    // mkstemp replaces the six X characters in place, which is why the name is a writable string.
    // With TMPDIR unset or empty the pattern is /tmp/zovXXXXXX.
    std::string name = folder + "/zovXXXXXX";
    // mkstemp makes the file for this user alone (0600).
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        ZOVWIN_TRACE(kTraceSource, 0, DWORD(errno), "SaveTree", u"Create temp file in '%s' failed",
                     platform::win32::FromUtf8(folder));
        AppMsgBox(u"Save tree to xml failed", APP_MB_ERROR);
        return FALSE;
    }
    close(fd);
    const WString file = platform::win32::FromUtf8(name);
    if (!tree || !tree->SaveToXml(file.c_str())) {
        unlink(name.c_str());
        AppMsgBox(u"Save tree to xml failed", APP_MB_ERROR);
        return FALSE;
    }
    path = file;
    return TRUE;
}
