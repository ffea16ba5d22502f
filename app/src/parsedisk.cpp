#include "parsedisk.h"

#include <atomic>

#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/heap.h"
#include "zovpub/trace.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

std::atomic<bool> g_busy{false};
CParseDiskDlg* g_scanDlg = nullptr;
INT (*g_savedDisplay)(THREAD_GUI_DATA*) = nullptr;

// The dialog's display operation: the bar, a pending prompt, then the worker goes on.
INT ScanDisplay(THREAD_GUI_DATA* data) {
    INT percent;
    {
        platform::win32::MutexLock lock(data->hStringsMutex);
        percent = data->percent;
    }
    if (g_scanDlg) {
        g_scanDlg->m_progress.SetPos(percent);
        g_scanDlg->m_positions.push_back(percent);
    }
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
    g_busy = false;
    libzovpub_update_percentage(&g_threadGui);
    return 0;
}

}  // namespace

BOOL ParseDisk() {
    zov_uninit_disk();
    DebugPrint(u"begin libzovdisk_get_disk_list....\r\n");
    ZOVTRACE(3, 0, "ParseDisk", u"begin ParseDisk and ..libzovdisk_get_disk_list");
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
    if (m_bStarted)
        g_threadGui.hThread.Wait(INFINITE);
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
    g_busy = true;
    m_bStarted = libzovpub_start_thread(&g_threadGui, ScanThread) != FALSE;
    if (!m_bStarted) {
        g_busy = false;
        EndDialog(IDCANCEL);
    }
    return TRUE;
}

LRESULT CParseDiskDlg::OnProgress() {
    const bool done = !g_busy;
    libzovpub_thread_gui_ops()->idle_update_progress(&g_threadGui);
    if (done)
        EndDialog(IDOK);
    return 0;
}
