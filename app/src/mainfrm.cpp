/*
 * Builds the program's main window and turns its commands into actions. The constructor fills the
 * command map, and OnCreate then builds the window through CreateMainWnd: service connection, menu
 * bar, side panel and one dialog per entry of the panel table. The position of a dialog in m_dlgs
 * is the number by which OnSelectPanel swaps the visible one, so dialogs and panel entries must be
 * added in step. OnDestroy takes the dialogs and the connection down once, whether closing or
 * destruction comes first. Outside programs are started through Starter.
 */
#include "mainfrm.h"

#include "zovui/msgbox.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>

#include "appoptdlg.h"
#include "panels.h"
#include "taskdlg.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "zovpub/trace.h"
#include "zovpub2/servconn.h"
#include "zovui/zovui.h"
#include "zovwin/frame.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

using namespace platform::mfc;

namespace {

constexpr char kTraceSource[] = "MainFrm";
constexpr char kWebSite[] = "https://www.tandrel.example/";
constexpr char kSupportMail[] = "mailto:support@tandrel.example";

// The name is appended with no separator, so m_strAppPath has to end with one.
std::string ProgramPath(const char* name) {
    return platform::win32::ToUtf8(theApp.m_strAppPath) + name;
}
}  // namespace

std::function<void(const std::string&, const std::vector<std::string>&)>& CMainFrame::Starter() {
    // The function lives in a static and is handed out by reference, so assigning to Starter()
    // changes what later commands run. The default passes the program path as the first argument
    // too, as programs expect in argv[0].
    static std::function<void(const std::string&, const std::vector<std::string>&)> starter =
        [](const std::string& program, const std::vector<std::string>& args) {
            platform::win32::Process p;
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            p.Spawn(program, argv, {});
        };
    return starter;
}

CMainFrame::CMainFrame(UINT firstPanel) : m_nCurPanel(firstPanel) {
    MapMessage(WM_SELECT_PANEL, [this](WPARAM w, LPARAM l) { return OnSelectPanel(w, l); });
    MapCommand(ID_BACKUP_DISK, [this] { OnBackupDisk(); });
    MapCommand(2000, [this] { OnBackupDisk(); });
    MapCommand(ID_BACKUP_FILE, [this] { OnBackupFile(); });
    MapCommand(ID_RESTORE_DISK, [this] { OnRestoreDisk(); });
    MapCommand(2001, [this] { OnRestoreDisk(); });
    MapCommand(ID_RESTORE_FILE, [this] { OnRestoreFile(); });
    MapCommand(ID_TOOL_MOUNT, [this] { OnMount(); });
    MapCommand(ID_TOOL_UNMOUNT, [this] { OnUnmount(); });
    MapCommand(ID_TOOL_VALIDATE, [this] { OnValidate(); });
    MapCommand(2002, [this] { OnValidate(); });
    MapCommand(ID_TOOL_CLONE, [this] { OnClone(); });
    MapCommand(2003, [this] { OnClone(); });
    MapCommand(ID_TOOL_OPTION, [this] { OnSettings(); });
    MapCommand(ID_HELP_SITE, [this] { OnHelpSite(); });
    MapCommand(ID_HELP_SUPPORT, [this] { OnHelpSupport(); });
    MapCommand(ID_HELP_UPDATE, [this] { OnHelpUpdate(); });
    MapCommand(ID_HELP_HELP, [this] { OnHelp(); });
    MapCommand(ID_APP_ABOUT, [this] { OnAbout(); });
    MapCommandRange(ID_MEDIA_CD, ID_MEDIA_USB, [this](UINT id) { OnMedia(id); });
}

CMainFrame::~CMainFrame() {
    // Covers a frame that goes without a close event; after one, m_bDestroyed makes this call do
    // nothing.
    OnDestroy();
}

int CMainFrame::OnCreate() {
    if (!CreateMainWnd()) {
        AppMsgBox(u"Failed to create main window", APP_MB_ERROR);
        return -1;
    }
    // The width is measured once the captions are in m_panel. The OnSize call at the end then lays
    // the children out with it in place of the default 240.
    m_nPanelWidth = ZovClampPanelWidth(m_panel.GetMaxWidth());
    ZOVWIN_TRACE(kTraceSource, 3, 0, "CMainFrame::OnCreate", u"Create main window successful");
    SetWindowText(kZovWinTitle);
    CRect r;
    GetClientRect(&r);
    OnSize(0, r.Width(), r.Height());
    return 0;
}

BOOL CMainFrame::CreateMainWnd() {
    const char* fn = "CMainFrame::CreateMainWnd";
    if (!theApp.m_bWinPE) {
        if (!ZovServInitialize()) {
            ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"ZovServInitialize failed");
            return FALSE;
        }
        // Set at once, so that OnDestroy ends the connection even if a later step of this method
        // fails.
        m_bConnected = true;
    }
    if (CZovFrame::OnCreate() == -1) {
        ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"OnCreate failed");
        return FALSE;
    }
    if (!CreateMenuBar())
        return FALSE;
    if (!m_panel.Create(IDB_PANEL_ICONS, IDB_PANEL_WATERMARK, this)) {
        ZOVWIN_TRACE(kTraceSource, 0, DWORD(-1), fn, u"Create panel failed");
        return FALSE;
    }
    if (!CreatePanels())
        return FALSE;
    // The constructor takes the first panel unchecked: a value of 7 with five dialogs falls back
    // to panel 0.
    if (m_nCurPanel >= m_dlgs.size())
        m_nCurPanel = 0;
    m_dlgs[m_nCurPanel]->ShowWindow(SW_SHOW);
    m_dlgs[m_nCurPanel]->UpdateWindow();
    return TRUE;
}

namespace {
// Menu texts take "&" as the mark of a shortcut letter; a text's own "&" is doubled.
WString MenuText(WString text) {
    // The step of 2 passes the inserted mark and the original one; with 1 the loop would find the
    // same character again for ever. "A&B" is found at 1, becomes "A&&B", and the search goes on
    // at 3.
    for (size_t at = 0; (at = text.find(u'&', at)) != WString::npos; at += 2) text.insert(at, 1, u'&');
    return text;
}
}  // namespace

BOOL CMainFrame::CreateMenuBar() {
    const char* fn = "CMainFrame::CreateMenuBar";
    if (!m_menuBar.Create(271, IDB_MENU_ICONS, this)) {
        ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"Create menubar failed");
        return FALSE;
    }
    const auto menu = ZovMainMenu(false);
    for (size_t i = 0; i < menu.size(); ++i) {
        m_menuBar.SetMenuItem(UINT(i), UINT(menu[i].image), MenuText(GetUIString(menu[i].textIndex)).c_str(),
                              TRUE);
        for (const MenuItemDef& it : menu[i].items) {
            if (it.id == 0)
                continue;
            const WString text = it.textIndex >= 0
                                     ? GetUIString(it.textIndex)
                                     : platform::win32::Format(u"%s %s ...", GetUIString(342), kZovWinTitle);
            m_menuBar.SetMenuItem(it.id, UINT(it.image), MenuText(text).c_str(), FALSE);
        }
    }
    if (theApp.m_bWinPE) {
        // No Help popup; under Tools only Validate and Clone.
        auto& items = m_menuBar.GetMenu().m_items;
        items.erase(items.begin() + 3);
        auto& tools = items[2].sub;
        // Erased from the highest position down, since an erase moves the later entries up:
        // starting with 0 would make 1, 4 and 5 hit the wrong ones. What stood at 2 and 3 remains.
        for (int pos : {5, 4, 1, 0}) tools.erase(tools.begin() + pos);
    }
    if (!m_menuBar.AddMenuBtn(IDB_MENU_NORMAL, IDB_MENU_HOT)) {
        ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"AddMenuBtn failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CMainFrame::AddMainDlg(CZovBaseDlg* dlg, UINT templateId, int image, int captionIndex) {
    const char* fn = "CMainFrame::AddMainDlg";
    if (!dlg) {
        ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"Memory out, dlg=%d", templateId);
        return FALSE;
    }
    // The list owns the dialog from here on, so a failed Create or AddItem below leaves nothing
    // for the caller to delete.
    m_dlgs.emplace_back(dlg);
    if (!dlg->Create(templateId, this)) {
        ZOVWIN_TRACE(kTraceSource, 0, DWORD(-1), fn, u"Create dlg %d failed", templateId);
        return FALSE;
    }
    dlg->ShowWindow(SW_HIDE);
    if (!m_panel.AddItem(GetUIString(captionIndex).c_str(), image)) {
        ZOVWIN_TRACE(kTraceSource, 0, 0, fn, u"Add item failed, dlg=%d", templateId);
        return FALSE;
    }
    return TRUE;
}

BOOL CMainFrame::CreatePanels() {
    for (const PanelDef& p : ZovMainPanels(theApp.m_bWinPE)) {
        CZovBaseDlg* dlg = nullptr;
        switch (p.templateId) {
            case IDD_HOME:
                dlg = new CHomeDlg;
                break;
            case IDD_LOG:
                dlg = new CLogDlg;
                break;
            case IDD_MEDIA:
                dlg = new CMediaDlg;
                break;
            case IDD_TASK:
                dlg = new CTaskDlg;
                break;
            default:
                dlg = new CToolDlg;
                break;
        }
        if (!AddMainDlg(dlg, p.templateId, p.image, p.captionIndex))
            return FALSE;
        // Create can succeed although the log panel's own menu was not made, so that is checked
        // separately. The pointer is still valid because m_dlgs owns the dialog.
        if (auto* log = dynamic_cast<CLogDlg*>(dlg); log && !log->m_menuCreated) {
            ZOVWIN_TRACE(kTraceSource, 0, 0, "CMainFrame::AddMainDlg", u"Create dlg %d failed", p.templateId);
            return FALSE;
        }
    }
    return TRUE;
}

LRESULT CMainFrame::OnSelectPanel(WPARAM index, LPARAM) {
    // ZovSelectPanelIndex puts the new choice into m_nCurPanel, so the old one is kept here to
    // know which dialog to hide.
    const UINT old = m_nCurPanel;
    if (!ZovSelectPanelIndex(m_nCurPanel, UINT(index), UINT(m_dlgs.size())))
        return 0;
    m_dlgs[old]->ShowWindow(SW_HIDE);
    m_dlgs[m_nCurPanel]->ShowWindow(SW_SHOW);
    m_dlgs[m_nCurPanel]->UpdateWindow();
    return 1;
}

void CMainFrame::OnSize(UINT type, int cx, int cy) {
    CZovFrame::OnSize(type, cx, cy);
    CRect c;
    GetClientPos(c);
    const FrameLayout l = ZovFrameLayout(c.left, c.top, c.right, c.bottom, m_nPanelWidth);
    // A size event can arrive before the bar or the panel has been created; without a parent
    // widget they would be moved as windows of their own.
    if (m_menuBar.GetWidget()->parentWidget())
        m_menuBar.MoveWindow(l.menuX, l.menuY, l.menuW, l.menuH, TRUE);
    if (m_panel.GetWidget()->parentWidget())
        m_panel.MoveWindow(l.panelX, l.panelY, l.panelW, l.panelH, TRUE);
    // Hidden dialogs are sized too, so that OnSelectPanel only has to show one.
    for (auto& d : m_dlgs) d->MoveWindow(l.dlgX, l.dlgY, l.dlgW, l.dlgH, TRUE);
}

void CMainFrame::closeEvent(QCloseEvent* e) {
    OnDestroy();
    e->accept();
}

void CMainFrame::OnDestroy() {
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    ZOVWIN_TRACE(kTraceSource, 3, 0, "CMainFrame::OnDestroy", u"Destroy CMainFrame");
    // The dialogs go before the service connection, so their destructors still run while it is
    // open.
    for (auto& d : m_dlgs) d->hide();
    m_dlgs.clear();
    if (m_bConnected) {
        ZovServUninitialize();
        m_bConnected = false;
    }
}

void CMainFrame::CenterWindow() {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        // The available area leaves out the taskbar. An 800 by 600 window in a 1920 by 1040 area
        // starting at 0, 0 lands at 560, 220.
        QRect g = geometry();
        g.moveCenter(s->availableGeometry().center());
        move(g.topLeft());
    }
}

void CMainFrame::OnSettings() {
    CAppOptDlg dlg(0);
    dlg.DoModal();
}

void CMainFrame::OnHelpSite() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kWebSite)));
}

void CMainFrame::OnHelpSupport() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSupportMail)));
}

void CMainFrame::OnHelpUpdate() {
    Starter()(ProgramPath("ZovUpdate"), {"/ManualCheck"});
}

void CMainFrame::OnHelp() {
    if (ZovShowPreInstanceWnd(u"Tandrel Help"))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(ProgramPath("help.chm"))));
}

void CMainFrame::OnAbout() {
    ZovAbout();
}

void CMainFrame::OnMedia(UINT id) {
    Starter()(ProgramPath("builder"), {platform::win32::ToUtf8(ZovMediaBuilderArgument(id))});
}
