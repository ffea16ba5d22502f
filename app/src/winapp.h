// The application: prepares the libraries the windows and jobs depend on, decides from the command
// line how the program runs, creates the main frame and releases everything at the end.
#pragma once

#include <QFont>

#include <memory>
#include <vector>

#include "instance.h"
#include "platform/mfc/imagelist.h"
#include "zovpub/thread_gui.h"
#include "zovpub/trace.h"

class CMainFrame;

class CZovWinApp {
public:
    // args: the arguments without the program name.
    BOOL InitInstance(const std::vector<WString>& args);
    int ExitInstance();
    BOOL IsAlreadyRunning();
    int ProcessCmdLine(const std::vector<WString>& args);
    BOOL GetSysDisk();

    WString m_strAppPath;
    platform::mfc::CImageList m_imageList;
    BOOL m_bCmdMode = FALSE;
    BOOL m_bWinPE = FALSE;
    LONG m_nSysDisk = 0;
    BOOL m_bSysDiskKnown = FALSE;
    CMainFrame* m_pMainFrame = nullptr;
    CSingleInstance m_instance;
    QFont m_titleFont;
    // How start-up ended: 0 when the window runs, else the program's exit status.
    int m_nExitCode = 0;
    bool m_bLibrariesReady = false;
};

extern CZovWinApp theApp;
extern THREAD_GUI_DATA g_threadGui;

// The first-error flag handed to the disk library, the image library and the disk image engine.
int* ZovWinFirstErrorFlag();

// The program folder without its trailing separator.
BOOL GetProgramFolder(WString& out);
// A diagnostic line of at most 511 characters.
void DebugPrintList(const WCHAR* format, platform::win32::FormatArgs args);
template <typename... A>
void DebugPrint(const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        DebugPrintList(format, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        DebugPrintList(format, list);
    }
}

// A trace line under the module name of its source (not the file's path).
#define ZOVWIN_TRACE(source, level, error, function, ...) \
    ZovTrace((level), (error), (function), (source), __LINE__, __VA_ARGS__)
