/*
 * Starts and ends the program. InitInstance sets up strings and templates, stops for a second
 * instance or an unsupported system, handles the start actions that need no window, then prepares
 * the libraries and creates the frame. A command line command is posted to a frame that stays
 * hidden. The libraries share one thread data block, one message buffer and one error flag, and
 * ExitInstance releases only what was set up.
 */
#include "winapp.h"

#include <QApplication>
#include <QFontDatabase>

#include <ctime>

#include "mainfrm.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/resources.h"
#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "services.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/heap.h"
#include "zovpub/runs.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovui/zovui.h"
#include "zovwin/cmdline.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

CZovWinApp theApp;
THREAD_GUI_DATA g_threadGui;

namespace {

constexpr char kSource[] = "ZovWin";
WCHAR* g_msgBuffer = nullptr;
int g_firstError = 0;

// The system drive: the file system at "/" is drive C.
WCHAR SysDriveLetter() {
    platform::win32::DriveInfo d;
    return platform::win32::GetDrive('C', d) ? u'C' : 0;
}

QFont MakeTitleFont() {
    QFont f;
    bool arial = false;
    // The family is looked up first because Qt silently substitutes another font for a missing
    // name.
    for (const QString& family : QFontDatabase::families())
        if (family.compare(QStringLiteral("Arial"), Qt::CaseInsensitive) == 0) {
            arial = true;
            break;
        }
    f = arial ? QFont(QStringLiteral("Arial")) : zovui::DefaultGuiFont();
    f.setPixelSize(20);
    f.setWeight(QFont::Bold);
    return f;
}

void Fail(const char16_t* text) {
    AppMsgBox(text, APP_MB_ERROR);
}

}  // namespace

int* ZovWinFirstErrorFlag() {
    return &g_firstError;
}

BOOL GetProgramFolder(WString& out) {
    char path[260] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating null, so the length comes from its result; on failure the path
    // is empty. "/opt/zov/app" gives "/opt/zov".
    std::string p(path, n > 0 ? size_t(n) : 0);
    const size_t slash = p.rfind('/');
    out = platform::win32::FromUtf8(slash == std::string::npos ? p : p.substr(0, slash));
    return TRUE;
}

void DebugPrintList(const WCHAR* format, platform::win32::FormatArgs args) {
    // A null format counts as an empty text.
    WString line = platform::win32::FormatList(format ? WStringView(format) : WStringView(), args);
    if (line.size() > 511)
        line.resize(511);
    // The trace stands for the debugger: its Mode setting decides where the line goes.
    while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
    ZovTrace(3, 0, "DebugPrint", kSource, 0, u"%s", line);
}

int CZovWinApp::ProcessCmdLine(const std::vector<WString>& args) {
    // The trace below drops the first character of args[0], so args must not be empty;
    // InitInstance checks that before calling.
    const int id = ZovWinProcessCmdLine(args);
    if (id != ZOVWIN_CMD_NONE)
        ZOVWIN_TRACE(kSource, 3, 0, "CZovWinApp::ProcessCmdLine", u"Get cmd '%s'",
                     WString(args[0].substr(1)));
    return id;
}

BOOL CZovWinApp::IsAlreadyRunning() {
    const auto r = m_instance.Claim(u"ZOV_WIN_GUI_Mutex", [] { ZovShowPreInstanceWnd(kZovWinTitle); });
    // A failed claim counts as running, so the program does not start without the mutex.
    if (r == CSingleInstance::Result::Failed) {
        ZOVWIN_TRACE(kSource, 0, DWORD(-1), "CZovWinApp::IsAlreadyRunning", u"Create mutex failed");
        return TRUE;
    }
    if (r == CSingleInstance::Result::Raised) {
        ZOVWIN_TRACE(kSource, 1, 0, "CZovWinApp::IsAlreadyRunning", u"Already running");
        return TRUE;
    }
    return FALSE;
}

BOOL CZovWinApp::GetSysDisk() {
    const WCHAR letter = SysDriveLetter();
    if (!letter) {
        ZOVWIN_TRACE(kSource, 0, DWORD(-1), "CZovWinApp::GetSysDisk", u"Cannot get sys drive.");
        return FALSE;
    }
    const LONG disk = ZovGetPartDiskNumber(letter, nullptr);
    if (disk < 0) {
        ZOVWIN_TRACE(kSource, 0, DWORD(-1), "CZovWinApp::GetSysDisk",
                     u"Cannot get sys disk for sys drive %c:", letter);
        return FALSE;
    }
    // Both members change only on success, so m_nSysDisk means something only while
    // m_bSysDiskKnown is set.
    m_nSysDisk = disk;
    m_bSysDiskKnown = TRUE;
    return TRUE;
}

BOOL CZovWinApp::InitInstance(const std::vector<WString>& args) {
    const char* fn = "CZovWinApp::InitInstance";
    ZOVWIN_TRACE(kSource, 3, 0, fn, u"ZovWin start");
    ZovInitializeLang(g_strTable, kZovWinModule);
    platform::mfc::SetAppResourceModule(kZovWinModule);
    platform::mfc::RegisterResourceModule(kZovWinModule);
    ZovWinRegisterTemplates();
    ZovSetAppIcon(platform::mfc::LoadIcon(IDI_APP));

    if (IsAlreadyRunning())
        return FALSE;
    if (!ZovOsIsSupport()) {
        WString text = FormatUIString(STR_IDX_OS_NOT_SUPP, kZovWinTitle);
        // Cuts each "2003/" out of the message: "XP/2003/Vista" becomes "XP/Vista".
        for (size_t at; (at = text.find(u"2003/")) != WString::npos;) text.erase(at, 5);
        AppMsgBox(text, APP_MB_INFO);
        return FALSE;
    }
    m_strAppPath = g_strAppPath;

    const int cmdId = args.empty() ? ZOVWIN_CMD_NONE : ProcessCmdLine(args);
    m_bWinPE = ZovIsWinpe();
    if (!m_bWinPE)
        GetSysDisk();
    ZOVWIN_TRACE(kSource, 3, 0, fn, u"Winpe=%d, CmdId=%d", int(m_bWinPE), cmdId);

    MainState& state = ZovWinState();
    state.winpe = m_bWinPE;
    // The value -1 stands for an unknown disk, which includes every start under WinPE, where
    // GetSysDisk is not called.
    state.sysDisk = m_bSysDiskKnown ? m_nSysDisk : -1;
    // These exits come before the libraries are set up, so m_bLibrariesReady is still false and
    // ExitInstance skips their teardown.
    switch (ZovWinStartAction(cmdId, m_bWinPE, m_bSysDiskKnown)) {
        case StartAction::Exit:
            return FALSE;
        case StartAction::RefuseUninstall:
            ZOVWIN_TRACE(kSource, 0, 0, fn,
                         u"The system disk is not known: the recovery console is not removed");
            m_nExitCode = 1;
            return FALSE;
        case StartAction::UninstallWpe:
            zovwin::InactivateWinpe(m_nSysDisk, true);
            return FALSE;
        default:
            break;
    }

    if (!libzovpub_init_thread_gui_data(&g_threadGui)) {
        Fail(u"Initializing thread_gui failed!");
        return FALSE;
    }
    libzovpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, kZovWinTitle);
    g_msgBuffer = static_cast<WCHAR*>(libzovpub_xmalloc(10240));
    if (!g_msgBuffer) {
        Fail(u"Allocating memory failed!");
        return FALSE;
    }
    g_firstError = 0;
    // The libraries keep working with these three addresses, so the buffer has to stay allocated
    // until ExitInstance.
    libzovdisk_set_thread_gui(&g_threadGui, g_msgBuffer, &g_firstError);
    libzovimg_set_thread_gui(&g_threadGui, g_msgBuffer, &g_firstError);
    libzovbak_set_thread_gui(&g_threadGui, g_msgBuffer, &g_firstError);
    std::srand(unsigned(std::time(nullptr)));
    // This is the CRC-32 polynomial in its bit-reversed form.
    libzovpub_crc32_reset(0xEDB88320);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
    // From here on a failed start, such as a missing image list, still needs the library teardown
    // in ExitInstance.
    m_bLibrariesReady = true;

    m_pMainFrame = new CMainFrame(cmdId == ZOVWIN_CMD_SCHEDULER ? 3 : 0);
    m_titleFont = MakeTitleFont();
    UINT size = 0;
    if (ZovCreateImageList(m_imageList, IDB_IMAGELIST, RGB(0, 128, 128), &size) < 1) {
        Fail(u"Failed to create imagelist");
        return FALSE;
    }
    platform::mfc::SetMainWnd(m_pMainFrame);
    // The scheduler command is left out: it opens the normal visible window, with 3 instead of 0
    // passed to the frame.
    m_bCmdMode = cmdId > 0 && cmdId != ZOVWIN_CMD_SCHEDULER;
    state.cmdMode = m_bCmdMode;
    // 800 x 600 at (100, 100); in command mode the frame keeps that size but is never shown.
    if (!m_pMainFrame->CreateFrame(kZovWinTitle, CRect(100, 100, 900, 700))) {
        // The frame has shown why.
        m_nExitCode = 1;
        return FALSE;
    }
    if (m_bCmdMode)
        m_pMainFrame->PostMessage(WM_COMMAND, MAKEWPARAM(UINT(cmdId), 0), 0);
    if (!m_bCmdMode) {
        m_pMainFrame->CenterWindow();
        m_pMainFrame->ShowWindow(SW_SHOW);
    }
    m_pMainFrame->UpdateWindow();
    ZOVWIN_TRACE(kSource, 3, 0, fn, u"Init successful");
    return TRUE;
}

int CZovWinApp::ExitInstance() {
    if (m_bLibrariesReady) {
        // The message buffer goes first so that the leak listing below does not report it. That
        // listing is itself allocated, so it is freed before the tracing ends.
        libzovpub_xfree(g_msgBuffer);
        g_msgBuffer = nullptr;
        libzovimg_unload_image(libzovimg_get_storage_data());
        zov_uninit_disk();
        // The shared state must not keep a pointer to a disk list after the disk library is shut
        // down.
        ZovWinState().diskList = nullptr;
        libzovpub_destory_thread_gui_data(&g_threadGui);
        libzovpub_run_uninit();
        if (WCHAR* leaks = libzovpub_print_tracemem()) {
            ZOVWIN_TRACE(kSource, 3, 0, "CZovWinApp::ExitInstance", u"%s", leaks);
            libzovpub_xfree(leaks);
        }
        libzovpub_free_tracemem();
        m_bLibrariesReady = false;
    }
    m_instance.Release();
    platform::mfc::SetMainWnd(nullptr);
    // The frame is unregistered as the main window before it is deleted. After an early exit the
    // pointer may be null, which delete accepts.
    delete m_pMainFrame;
    m_pMainFrame = nullptr;
    ZovUninitializeLang(g_strTable);
    ZOVWIN_TRACE(kSource, 3, 0, "CZovWinApp::ExitInstance", u"ZovWin exit");
    return m_nExitCode;
}
