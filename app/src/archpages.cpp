/*
 * Runs the wizard steps that choose where a backup is written or read from, which backup of an
 * archive to use, and which files to save or restore. The archive page keeps a shell tree, a typed
 * path and an information view in step, and its Next handler writes the parsed folder, name and
 * kind into the shared MainState. The date page builds its list from that state and may replace
 * the archive file in it, and the restore page then shows a tree to match, so the steps depend on
 * being passed in this order. Two dialogs, one about an existing backup set and one for a network
 * share's account, are raised from the archive page's Next and can hold the user there.
 */
#include "archpages.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QStringListModel>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "prompter.h"
#include "resource.h"
#include "winapp.h"
#include "image_types.h"
#include "platform/win32/drives.h"
#include "platform/win32/format.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovpub2/mount_client.h"
#include "zovwin/imagecheck.h"
#include "zovwin/strtable.h"
#include "zovwin/workstate.h"

using namespace platform::mfc;
using platform::win32::EqualsNoCase;

namespace {

WString S(WStringView key) {
    return ZovUIText(key);
}

// Strips spaces and tabs at both ends and leaves other white space alone. A string of blanks alone
// gives an empty one: b runs up to e, and the second loop then has nothing to do.
WString Trim(const WString& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.substr(b, e - b);
}

void SetHeader(CZovPage& page, WStringView title, WStringView subtitle) {
    ZovSetPageHeader(page, title, subtitle);
}

DLGITEM Item(UINT id, CtlKind kind, int x, int y, int cx, int cy, DWORD style = 0) {
    return {id, kind, x, y, cx, cy, u"", style};
}

// Each page and dialog here calls this from its constructor, so that the templates are in place
// before one is shown. The static flag makes every call after the first return at once.
void RegisterArchiveTemplates() {
    static bool done = false;
    if (done)
        return;
    ZovWinRegisterFileTemplates();
    done = true;
    DLGTEMPLATE arch{IDD_SELARCHIVE, 560, 300, WS_CHILD, {}};
    // This is just a starting layout. OnSize moves both controls to the bottom edge of the page
    // whenever its size changes.
    arch.items = {Item(IDC_ARCH_LABEL, CtlKind::Static, 0, 280, 80, 18),
                  Item(IDC_ARCH_PATH, CtlKind::Edit, 80, 278, 480, 22)};
    RegisterDialogTemplate(kZovWinModule, arch);
    // The template has no controls, because the page's OnInitDialog creates the splitter and its
    // two panes in code.
    DLGTEMPLATE files{IDD_SELRESFILE, 560, 300, WS_CHILD, {}};
    RegisterDialogTemplate(kZovWinModule, files);
    DLGTEMPLATE ow{IDD_OVERWRITE, 420, 300, WS_POPUP | WS_SYSMENU, {}};
    ow.items = {Item(1259, CtlKind::Static, 20, 44, 380, 48),
                Item(1260, CtlKind::Static, 20, 96, 380, 48),
                Item(1174, CtlKind::ListBox, 20, 148, 380, 90),
                {1276, CtlKind::Button, 150, 262, 80, 24, u"Overwrite"},
                {IDOK, CtlKind::DefButton, 236, 262, 80, 24, u"Append"},
                {IDCANCEL, CtlKind::Button, 322, 262, 80, 24, u"Cancel"}};
    RegisterDialogTemplate(kZovWinModule, ow);
    DLGTEMPLATE net{IDD_NETACCOUNT, 400, 220, WS_POPUP | WS_SYSMENU, {}};
    net.items = {Item(1301, CtlKind::Static, 20, 44, 360, 54),
                 Item(1299, CtlKind::Static, 20, 110, 90, 18),
                 Item(1297, CtlKind::Edit, 115, 108, 260, 22),
                 Item(1300, CtlKind::Static, 20, 142, 90, 18),
                 Item(1298, CtlKind::Edit, 115, 140, 260, 22),
                 {IDOK, CtlKind::DefButton, 216, 184, 80, 24, u"OK"},
                 {IDCANCEL, CtlKind::Button, 302, 184, 80, 24, u"Cancel"}};
    RegisterDialogTemplate(kZovWinModule, net);
}

int WorkType() {
    return ZovWinState().workType;
}

IPrompter& Ui() {
    return ZovPagePrompter();
}

}  // namespace

// ---- Archive page

CSelArchivePage::CSelArchivePage(WStringView titleKey, WStringView subtitleKey, int mode, BOOL task)
    : CZovPage(IDD_SELARCHIVE), m_bTask(task), m_nMode(mode) {
    RegisterArchiveTemplates();
    SetHeader(*this, titleKey, subtitleKey);
    MapCommand(ID_ARCH_CREATE, [this] { OnCreateFolder(); });
    MapCommand(ID_ARCH_REFRESH, [this] { OnRefresh(); });
}

BOOL CSelArchivePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    m_path.SubclassDlgItem(IDC_ARCH_PATH, this);
    m_label.SubclassDlgItem(IDC_ARCH_LABEL, this);
    m_label.SetWindowText(S(m_nMode == ARCH_MODE_FOLDER ? u"STR_STATIC_FOLDER" : u"STR_STATIC_FILENAME"));
    // A source page picks an existing archive, so it gets no menu for creating folders.
    if (m_nMode != ARCH_MODE_SOURCE) {
        ZovRegisterMenu(kZovWinModule, IDM_ARCH_MENU,
                        {ZOVMENUITEM(ID_ARCH_CREATE, u"Create"), ZOVMENUITEM(ID_ARCH_REFRESH, u"Refresh")});
        if (!m_menuBar.Create(IDM_ARCH_MENU, IDB_LOG_MENU_ICONS, this))
            return FALSE;
        m_menuBar.SetMenuItem(0, 0, S(u"STR_MENU_TASK_CREATE").c_str(), TRUE);
        m_menuBar.SetMenuItem(1, 2, S(u"STR_MENU_LOG_REFRESH").c_str(), TRUE);
        if (!m_menuBar.AddMenuBtn(IDB_PANE_MENU_NORMAL, IDB_PANE_MENU_HOT))
            return FALSE;
        // Set only after both menu steps have succeeded, since OnSize moves the menu bar and keeps
        // 30 pixels free for it when this is true.
        m_bMenu = true;
    }
    // The shell tree and the information view in a splitter of one row and two columns.
    if (!m_splitter.CreateStatic(this, 1, 2) ||
        !m_tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(), &m_splitter, IDC_PANE) ||
        !m_info.Create(CRect(), &m_splitter, IDC_PANE + 1) || !m_splitter.SetPane(0, 0, &m_tree, 220) ||
        !m_splitter.SetPane(0, 1, &m_info, 0))
        return FALSE;
    m_tree.InitTree(FALSE, u".zir.");
    FillTree();
    // Mapped after FillTree, so a selection notice sent while the tree is first filled is not
    // passed on to OnTreeSelChanged.
    MapMessage(WM_NOTIFY, [this](WPARAM, LPARAM l) {
        const auto* nm = reinterpret_cast<const NMHDR*>(l);
        if (nm && nm->idFrom == IDC_PANE && nm->code == TVN_SELCHANGED)
            OnTreeSelChanged();
        return LRESULT(0);
    });
    // textChanged also fires when the program sets the text, as OnTreeSelChanged does. OnPathTyped
    // tells the two cases apart by m_bSettingPath.
    QObject::connect(&m_path, &QLineEdit::textChanged, [this] { OnPathTyped(); });
    // File-system completion of what is typed.
    m_pCompletions = new QStringListModel(&m_path);
    // The completer and its model both have m_path as their Qt parent, which deletes them. The
    // page's pointers do not own them and must not be deleted.
    m_pCompleter = new QCompleter(m_pCompletions, &m_path);
    m_pCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    m_pCompleter->setCompletionMode(QCompleter::PopupCompletion);
    m_pCompleter->setMaxVisibleItems(12);
    m_path.setCompleter(m_pCompleter);
    // textEdited fires for the user's own edits but not for SetWindowText, so picking a folder in
    // the tree does not bring up completions.
    QObject::connect(&m_path, &QLineEdit::textEdited, [this] { UpdateCompletions(); });
    CRect r;
    GetClientRect(&r);
    // Run by hand because the children have only just been created and have had no layout for the
    // present client size.
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

// The record is cleared only while it still names this page's window. If another window has
// registered itself since OnSetActive ran here, its entry stays.
CSelArchivePage::~CSelArchivePage() {
    // The progress record must not keep a page that is gone as its owner.
    if (m_hwndOwnerSet && g_threadGui.hwndOwner == m_hwndOwnerSet)
        libzovpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
}

// Reads the directory again only when the folder part of the text changes. Going from "D:\da" to
// "D:\dat" leaves the folder at "D:\", so the present list is kept and the completer matches
// against it. Without a backslash the folder is empty and the list holds drive roots.
void CSelArchivePage::UpdateCompletions() {
    const WString text = m_path.GetWindowText();
    const size_t sep = text.find_last_of(u'\\');
    const WString folder = sep == WString::npos ? WString() : text.substr(0, sep + 1);
    // An empty list does not count as up to date, so a folder that gave no match is read again at
    // the next keystroke.
    if (m_pCompletions->rowCount() > 0 && EqualsNoCase(folder, m_strCompletedFolder))
        return;
    m_strCompletedFolder = folder;
    QStringList list;
    for (const WString& c : ZovPathCompletions(text)) list << Q(c);
    m_pCompletions->setStringList(list);
    if (!list.isEmpty() && m_path.hasFocus())
        m_pCompleter->complete();
}

namespace {

// The length test comes first, so a string shorter than the prefix is turned down before any
// comparison. An empty prefix matches everything.
bool StartsWithNoCase(WStringView s, WStringView prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Lists what the typed text could become. Up to the last backslash it is the folder, the rest a
// prefix for the names in it: "C:\Us" looks in "C:\" for names starting with "Us", whatever their
// case. Each result repeats the folder as typed, because the completer puts a whole path into the
// edit. A folder that can't be mapped or opened gives an empty list.
std::vector<WString> ZovPathCompletions(const WString& typed) {
    std::vector<WString> out;
    const size_t sep = typed.find_last_of(u'\\');
    if (sep == WString::npos) {
        const DWORD drives = platform::win32::GetLogicalDrives();
        // Bit i of the mask stands for the letter "A" + i, so bit 2 gives "C:\". The typed text is
        // tested as a prefix of the root: "c" and "C:" both find it, and an empty text lists every
        // drive present.
        for (int i = 0; i < 26; ++i)
            if (drives & (1u << i)) {
                const WString root = WString(1, char16_t(u'A' + i)) + u":\\";
                if (StartsWithNoCase(root, typed))
                    out.push_back(root);
            }
        return out;
    }
    const WString folder = typed.substr(0, sep + 1), prefix = typed.substr(sep + 1);
    std::string posix;
    if (!ZovPosixPath(folder, posix))
        return out;
    DIR* d = opendir(posix.c_str());
    if (!d)
        return out;
    std::vector<WString> folders, files;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        const WString name = platform::win32::FromUtf8(e->d_name);
        // Names that begin with a dot stay out until part of the name has been typed. Typing the
        // dot itself brings them up.
        if (!StartsWithNoCase(name, prefix) || (name[0] == u'.' && prefix.empty()))
            continue;
        struct stat st {};
        // The mapped folder may or may not end in a slash, so one is added only where it is
        // lacking.
        const std::string full = posix + (posix.empty() || posix.back() == '/' ? "" : "/") + e->d_name;
        // Links are not followed, as the shell tree does not follow them.
        if (lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        (S_ISDIR(st.st_mode) ? folders : files)
            .push_back(folder + name + (S_ISDIR(st.st_mode) ? u"\\" : u""));
        // Caps the list at 500 matches. readdir returns names in no set order, so in a larger
        // folder the entries kept are those it happened to give first, and the sort below orders
        // just these.
        if (folders.size() + files.size() >= 500)
            break;
    }
    closedir(d);
    auto byName = [](const WString& a, const WString& b) { return platform::win32::CompareNoCase(a, b) < 0; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    // Folders come before files, and each group is sorted by name without regard to case.
    out = std::move(folders);
    out.insert(out.end(), files.begin(), files.end());
    return out;
}

// The menu takes the top 30 pixels, the path row the bottom 28, and the splitter what is left: a
// page 300 high with a menu leaves 300 - 30 - 28 = 242. The parent tests allow for a size message
// that comes before OnInitDialog has attached the children, and the max calls keep sizes from
// going negative on a tiny page.
void CSelArchivePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    const int top = m_bMenu ? 30 : 0;
    if (m_bMenu)
        m_menuBar.MoveWindow(0, 0, cx, 30);
    if (m_splitter.GetWidget()->parentWidget())
        m_splitter.MoveWindow(0, top, cx, std::max(cy - top - 28, 0));
    if (!m_label.GetWidget()->parentWidget())
        return;
    m_label.MoveWindow(0, cy - 18, 80, 15);
    m_path.MoveWindow(80, cy - 21, std::max(cx - 80, 0), 21);
}

// Fills the tree from the desktop, then opens and selects the node that holds the drives. The
// search covers the top-level items and their direct children and goes no deeper. If the node
// isn't found, the tree stays as displayed.
void CSelArchivePage::FillTree() {
    m_tree.DisplayTree(CSIDL_DESKTOP);
    HTREEITEM computer = nullptr;
    for (HTREEITEM i = m_tree.GetRootItem(); i; i = m_tree.GetNextSiblingItem(i)) {
        const ZOVSHELLITEM* d = m_tree.GetPidl(i);
        if (d && d->virtualItem && d->special == CSIDL_DRIVES)
            computer = i;
        for (HTREEITEM c = m_tree.GetChildItem(i); !computer && c; c = m_tree.GetNextSiblingItem(c))
            if ((d = m_tree.GetPidl(c)) && d->virtualItem && d->special == CSIDL_DRIVES)
                computer = c;
    }
    if (!computer)
        return;
    m_tree.Expand(computer, TVE_EXPAND);
    m_tree.SelectItem(computer);
    // Nothing can be written to an image's virtual drive.
    if (m_nMode != ARCH_MODE_SOURCE)
        if (const WCHAR letter = ZovGetMountedDrive()) {
            const WString root = WString(1, letter) + u":\\";
            if (HTREEITEM item = m_tree.FindItemByPath(computer, root.c_str()))
                m_tree.DeleteItem(item);
        }
}

// FillTree moves the selection to the drives node, so the selected path is saved first and looked
// up in the new tree afterwards. Item handles from before the refill must not be reused.
void CSelArchivePage::OnRefresh() {
    WString path;
    if (HTREEITEM sel = m_tree.GetSelectedItem())
        m_tree.GetFullPath(sel, &path);
    FillTree();
    if (!path.empty())
        m_tree.SearchTree(path.c_str());
}

// Creates a folder below the selected one. m_bCreateEnabled comes from OnTreeSelChanged and is
// false where the path is no directory or lies on a CD-ROM drive. A cancelled prompt or a blank
// name ends it without a message.
void CSelArchivePage::OnCreateFolder() {
    HTREEITEM sel = m_tree.GetSelectedItem();
    WString path;
    if (!sel || !m_bCreateEnabled || m_tree.GetFullPath(sel, &path) != ITEM_FOLDER)
        return;
    WString name = S(u"STR_NEW_FOLDER");
    if (!ZovGetNameDlg(name.c_str(), name) || Trim(name).empty())
        return;
    // The name is joined on without a separator, so this relies on GetFullPath ending a folder's
    // path with a backslash.
    const WString folder = path + Trim(name);
    if (!ZovCreateDir(folder.c_str(), 0)) {
        ZovMsgBox(5, FormatUIString(ZovWinStringIndex(u"STR_NEW_FOLDER_FAIL"), folder).c_str());
        return;
    }
    // A node that has been opened before already holds its children, so the new folder is added to
    // it by hand. One not yet opened just gets its expand mark, and the folder turns up when the
    // children are read.
    if (m_tree.GetItemState(sel, TVIS_EXPANDEDONCE) & TVIS_EXPANDEDONCE)
        m_tree.AddFolder(sel, Trim(name).c_str());
    else
        m_tree.SetItemHasChildren(sel, TRUE);
    m_tree.SearchTree((folder + u"\\").c_str());
}

// Makes the tree follow the typed text. While the flag is set, OnTreeSelChanged does not write the
// tree's path back over what the user is typing. In the other direction, text set by the tree
// returns at the first line here, so neither side can set the other off in a loop.
void CSelArchivePage::OnPathTyped() {
    if (m_bSettingPath)
        return;
    const WString t = Trim(m_path.GetWindowText());
    m_bSettingPath = true;
    m_tree.SearchTree(t.c_str());
    m_bSettingPath = false;
    // The selection may not have moved, for instance when the text names a file that does not
    // exist yet, so the text is validated from here too.
    OnEnableNext();
}

// Carries a new selection into the path box, unless the box itself caused it, then works out
// whether a folder may be created there, validates the text and fills the information view.
void CSelArchivePage::OnTreeSelChanged() {
    HTREEITEM sel = m_tree.GetSelectedItem();
    if (!sel)
        return;
    WString path;
    m_tree.GetFullPath(sel, &path);
    if (!m_bSettingPath) {
        m_bSettingPath = true;
        m_path.SetWindowText(path);
        m_path.setCursorPosition(int(path.size()));
        m_bSettingPath = false;
    }
    m_bCreateEnabled = ZovIsDir(path.c_str()) && !ZovIsCdromPath(path, m_probe);
    // Must come before the choice of view below: it validates the text in the box and so refreshes
    // m_info_, whose type decides what is shown.
    OnEnableNext();
    // An archive is named as typed; anything else is looked up under its local name.
    std::string posix;
    // A path that can't be mapped is used as it stands. After mapping, one trailing slash is
    // dropped, so "/home/" becomes "/home", while the size test keeps a bare "/" whole.
    WString local = ZovPosixPath(path, posix) ? platform::win32::FromUtf8(posix) : path;
    if (local.size() > 1 && local.back() == u'/')
        local.pop_back();
    // For an image the description read from the volume is preferred. If that fails, the condition
    // falls through and the view shows what was parsed from the text, as it does for a file
    // archive.
    BAKFILE_INFO image;
    if (m_info_.type == ARCH_TYPE_IMAGE && ZovDescribeImageVolume(local, image, ZovWinFirstErrorFlag()))
        m_info.ShowArchive(image, path);
    else if (m_info_.type == ARCH_TYPE_FILE || m_info_.type == ARCH_TYPE_IMAGE)
        m_info.ShowArchive(m_info_, path);
    else
        m_info.ShowPath(local);
}

// Remembers the text and fills m_verdict and m_info_ from it, so the three belong together. The
// outcome also depends on the work type and the backup mode, so the same text can give another
// verdict later.
void CSelArchivePage::Validate(const WString& text) {
    m_strValidated = text;
    ArchiveContext ctx{m_nMode, m_bTask, WorkType(), g_bakOpt.backupMode};
    m_verdict = ZovValidateArchiveText(text, ctx, m_probe, m_info_);
    m_bValid = m_verdict.valid;
    ShowResult();
}

// A message identical to its table string is set by index through SetHint. One that differs from
// the table entry, as a text with a path filled in would, can't be named by index and is written
// straight into the view's text slot 4.
void CSelArchivePage::ShowResult() {
    if (m_bValid)
        m_info.SetHint(ZovWinStringIndex(u"STR_CLICK_NEXT_CONTINUE"));
    else if (m_verdict.message >= 0 && m_verdict.text == GetUIString(m_verdict.message))
        m_info.SetHint(m_verdict.message);
    else
        m_info.m_text[4].SetWindowText(m_verdict.text);
}

BOOL CSelArchivePage::OnSetActive() {
    // Messages of the image library while an image loads belong to this page.
    m_hwndOwnerSet = GetSafeHwnd();
    libzovpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, m_hwndOwnerSet, nullptr);
    // The work type or backup mode may have changed while another page was active, so the old text
    // is validated again even though it is the same.
    Validate(m_strValidated);
    return CZovPage::OnSetActive();
}

// Validates only when the trimmed text differs, case aside, from the text last validated, so
// repeated calls return the stored result at little cost.
BOOL CSelArchivePage::OnEnableNext() {
    const WString t = Trim(m_path.GetWindowText());
    if (!EqualsNoCase(t, m_strValidated))
        Validate(t);
    return m_bValid;
}

// Commits the choice to MainState, then asks for a share account, asks about an existing set and
// loads the image, in that order. Any -1 keeps the user on the page. State written before a later
// step fails is simply written again on the next try, from m_info_.
LRESULT CSelArchivePage::OnWizardNext() {
    MainState& st = ZovWinState();
    const int work = WorkType();
    void* data = GetWizard() ? GetWizard()->GetWizardData() : nullptr;
    // A folder page just hands the destination text to the file-restore wizard and touches no
    // archive state. With another work type or without wizard data there is nowhere to put it, so
    // the page stays.
    if (m_nMode == ARCH_MODE_FOLDER) {
        if (work != ZOV_WT_RESFILE || !data)
            return -1;
        static_cast<FILE_RESTORE_WIZARD_DATA*>(data)->destination = m_path.GetWindowText();
        return 0;
    }
    // This is a reference to the member, not a copy, so the tests below see the values that
    // OnEnableNext may have just refreshed.
    const BAKFILE_INFO& c = m_info_;
    if (!OnEnableNext() || c.folder.empty() || c.volumeName.empty() || c.baseName.empty() ||
        (m_nMode == ARCH_MODE_SOURCE && c.type != ARCH_TYPE_FILE && c.type != ARCH_TYPE_IMAGE))
        return -1;
    // Only in a disk backup is the wizard data a DWORD, the append flag: 1 to add to an image, 0
    // for a new set. Other wizards pass structures of their own, so the pointer stays null for
    // them and must be tested before each use.
    DWORD* append = work == ZOV_WT_BAKDISK ? static_cast<DWORD*>(data) : nullptr;
    if (append)
        *append = c.type == ARCH_TYPE_IMAGE ? 1 : 0;
    st.archiveFolder = c.folder;
    st.archiveName = c.baseName;
    st.archiveFile = c.volumeName;
    st.archiveKind = c.type;

    // For a task, a folder on a network share is replaced by its universal form, but only once the
    // account question has been answered with OK. m_askAccount, when set, answers in place of the
    // dialog.
    if (m_bTask) {
        WString share, universal;
        if (ZovNetworkShareOf(st.archiveFolder, share, universal, m_probe)) {
            const int r = m_askAccount
                              ? m_askAccount(share)
                              : int(CNetAccountDlg(share, m_strNetAccount, m_strNetPassword).DoModal());
            if (r != IDOK)
                return -1;
            st.archiveFolder = universal;
        }
    }

    PendingOverwrite& pending = ZovWinPendingOverwrite();
    // Cleared before asking, so that consent given on an earlier pass through this page does not
    // outlive a changed archive or a different answer.
    pending.Clear();
    // Only mode 1 asks about an existing set. In a disk backup, modes 2 and 3 have their base
    // checked further down instead.
    if ((work == ZOV_WT_BAKDISK || work == ZOV_WT_BAKFILE) && g_bakOpt.backupMode == 1) {
        std::vector<WString> names;
        if (ZovGetOverWriteFiles(st.archiveFolder.c_str(), st.archiveName.c_str(), names)) {
            // Asked in every mode, the protected one included; the volumes go only when the job starts.
            const int prompt = ZovOverwritePrompt(work == ZOV_WT_BAKFILE, st.archiveFolder, names);
            int r;
            if (m_askOverwrite) {
                r = m_askOverwrite(prompt, names);
            } else {
                COverWriteDlg dlg(work == ZOV_WT_BAKFILE, st.archiveFolder);
                dlg.m_names = names;
                dlg.m_nPrompt = prompt;
                r = int(dlg.DoModal());
            }
            // IDOK means append and counts only if the prompt allows it. If it doesn't, control
            // reaches the last branch and the page stays, as it does on Cancel.
            if (r == IDOK && ZovOverwriteAllowsAppend(prompt)) {
                if (append)
                    *append = 1;
                g_bakOpt.overwrite = FALSE;
            } else if (r == 1276) {
                if (append)
                    *append = 0;
                g_bakOpt.overwrite = TRUE;
                // A scheduled task's runner replaces the set each time it runs.
                if (!m_bTask)
                    pending = {true, st.archiveFolder, st.archiveName};
            } else {
                return -1;
            }
        }
    }

    if (st.archiveKind == ARCH_TYPE_IMAGE) {
        // Whatever image was loaded before is dropped first, even when no new one is loaded.
        // Loading is skipped only if the append flag exists and is 0, meaning that the old set is
        // to be replaced. With a null flag, as in a restore, the image is loaded.
        libzovimg_unload_image(libzovimg_get_storage_data());
        if (!(append && *append == 0)) {
            const WString wfolder = ZovImageFolder(st.archiveFolder);
            if (libzovimg_load_image2(libzovimg_get_storage_data(), wfolder.c_str(), st.archiveName.c_str(),
                                      0) < 0) {
                AppMsgBox(u"load_image2 failed!", APP_MB_ERROR);
                return -1;
            }
            if (!ZovCheckSnapshotFiles(Ui(), wfolder, st.archiveName))
                return -1;
            if (work == ZOV_WT_BAKDISK && (g_bakOpt.backupMode == 2 || g_bakOpt.backupMode == 3) &&
                !ZovCheckIncrementalBase(Ui(), st.diskList, wfolder, st.archiveName, g_bakOpt.backupMode))
                return -1;
        }
    }
    return CZovPage::OnWizardNext();
}

// Checks that each chosen partition already held in the loaded image can be continued: it has a
// snapshot, that snapshot is marked from_first, and its volume files exist. A partition without a
// stored match passes, as there is nothing to continue. The image must be loaded before the call,
// because the matching reads the library's storage data.
BOOL ZovCheckIncrementalBase(IPrompter& ui, _DISK_INFOMATION* disks, const WString& folder,
                             const WString& base, DWORD backupMode) {
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    if (!s)
        return FALSE;
    // Collects the stored partitions matched so far. The list goes to the matcher with each call,
    // so it can tell which are already spoken for.
    std::vector<IMAGE_PART*> taken;
    uint32_t diskIndex = 0;
    for (_DISK_INFOMATION* d = disks; d; d = d->next) {
        bool chosen = false;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            // On a disk marked whole_disk every partition fit for backup counts as chosen,
            // whatever its own mark says.
            if (!zov_partition_is_backup(p) || !(p->selected || d->whole_disk))
                continue;
            chosen = true;
            // The partition as the engine keys it when it looks for the snapshot to continue.
            zovimg::LIVE_PART_KEY key;
            key.start = p->start;
            key.length = p->length;
            // Takes the kind of the detected file system and falls back on the partition's type
            // byte when none was detected or its kind is zero.
            key.fs_kind = (p->file_system && p->file_system->kind)
                              ? p->file_system->kind
                              : libzovdisk_file_system_type_get(p->head.type)->kind;
            key.disk_index = diskIndex;
            // A master boot record keeps its four-byte disk signature at offset 440. Without boot
            // sectors the field stays as the key was created.
            if (d->boot_sectors)
                std::memcpy(&key.disk_signature, d->boot_sectors + 440, 4);
            IMAGE_PART* stored =
                zov_match_part_from_storage(d, &key, s, INT(backupMode), taken.data(), taken.size());
            if (!stored)
                continue;
            taken.push_back(stored);
            SNAP_DATA* snap = libzovimg_get_part_snap(stored);
            if (!snap) {
                ui.MsgBox(u"verivy storage for incremental: psnap is null!", 5, 8);
                return FALSE;
            }
            if (!snap->from_first) {
                ui.MsgBox(platform::win32::Format(
                              u"verivy storage for incremental: metafile %s%s%d%s hasn't been loaded!",
                              folder, base, int(snap->first_vol), u".zir"),
                          5, 8);
                return FALSE;
            }
            // The file check needs the snapshot's model partition rather than the stored record,
            // so the model disks are searched for the one whose image is that record. All the
            // loops stop at the first hit, and finding none fails the whole check.
            BACKUP_PARTITION_INFO* model = nullptr;
            for (_DISK_INFOMATION* md = libzovimg_get_model_disks(snap); md && !model; md = md->next)
                for (BACKUP_PARTITION_INFO* mp = zov_disk_next_partition(md, nullptr); mp && !model;
                     mp = zov_disk_next_partition(md, mp))
                    if (libzovimg_model_part_image(mp) == stored)
                        model = mp;
            if (!model || !part_all_snap_files_exist(ui, model, folder, base, TRUE))
                return FALSE;
        }
        // The index counts only disks with a chosen partition. If nothing is chosen on the first
        // disk, the second is still keyed as disk 0.
        if (chosen)
            ++diskIndex;
    }
    return TRUE;
}

// ---- Overwrite dialog

COverWriteDlg::COverWriteDlg(BOOL fileBackup, const WString& folder)
    : CZovDialog(IDD_OVERWRITE), m_bFileBackup(fileBackup), m_strFolder(folder) {
    RegisterArchiveTemplates();
    // Overwrite closes the dialog with its own id as the result, which the archive page's Next
    // tells apart from IDOK, the answer for Append.
    MapCommand(1276, [this] { EndDialog(1276); });
}

BOOL COverWriteDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(S(u"STR_TITLE_OVERWRITE"));
    // Names and prompt are worked out here only if the caller did not set them, a negative
    // m_nPrompt meaning not set. The names must be settled first, because the prompt is chosen
    // from them.
    if (m_names.empty())
        ZovGetOverWriteFiles(m_strFolder.c_str(), u"", m_names);
    if (m_nPrompt < 0)
        m_nPrompt = ZovOverwritePrompt(m_bFileBackup, m_strFolder, m_names);
    for (UINT id : {1259u, 1260u})
        if (auto* l = dynamic_cast<QLabel*>(GetDlgItem(id)->GetWidget()))
            l->setWordWrap(true);
    GetDlgItem(1259)->SetWindowText(S(u"STR_OVERWRITE_WARNING"));
    GetDlgItem(1260)->SetWindowText(GetUIString(m_nPrompt));
    m_list.SubclassDlgItem(1174, this);
    for (const WString& n : m_names) m_list.AddString(n);
    m_btnOverwrite.SubclassDlgItem(1276, this);
    m_btnOverwrite.SetWindowText(S(u"STR_OVERWRITE"));
    m_btnOK.SetWindowText(S(u"STR_APPEND"));
    // Append is greyed out when the prompt rules it out. The archive page puts the same question
    // to ZovOverwriteAllowsAppend when it reads the answer, so the two must go on agreeing.
    m_btnOK.EnableWindow(ZovOverwriteAllowsAppend(m_nPrompt));
    return TRUE;
}

// ---- Network account dialog

CNetAccountDlg::CNetAccountDlg(const WString& share, WString& account, WString& password)
    : CZovDialog(IDD_NETACCOUNT), m_share(share), m_rAccount(account), m_rPassword(password) {
    RegisterArchiveTemplates();
}

BOOL CNetAccountDlg::OnInitDialog() {
    CZovDialog::OnInitDialog();
    SetWindowText(S(u"STR_TITLE_NETACCOUNT"));
    if (auto* l = dynamic_cast<QLabel*>(GetDlgItem(1301)->GetWidget()))
        l->setWordWrap(true);
    GetDlgItem(1301)->SetWindowText(FormatUIString(ZovWinStringIndex(u"STR_INFO_NETACCOUNT"), m_share));
    GetDlgItem(1299)->SetWindowText(S(u"STR_ACCOUNT"));
    GetDlgItem(1300)->SetWindowText(S(u"STR_PASSWORD"));
    m_account.SubclassDlgItem(1297, this);
    m_password.SubclassDlgItem(1298, this);
    m_account.LimitText(64);
    m_password.LimitText(64);
    m_password.setEchoMode(QLineEdit::Password);
    QObject::connect(&m_account, &QLineEdit::textChanged, [this] { UpdateOK(); });
    // No change signal has come yet, so the first state of the OK button is set by hand.
    UpdateOK();
    return TRUE;
}

void CNetAccountDlg::UpdateOK() {
    m_btnOK.EnableWindow(!Trim(m_account.GetWindowText()).empty());
}

// Tests the account again instead of relying on the button's state. The account is stored trimmed,
// but the password exactly as typed, since blanks can be part of it. Both members refer to the
// caller's strings, so Cancel leaves those untouched, and they must outlive the dialog.
void CNetAccountDlg::OnOK() {
    if (Trim(m_account.GetWindowText()).empty())
        return;
    m_rAccount = Trim(m_account.GetWindowText());
    m_rPassword = m_password.GetWindowText();
    CZovDialog::OnOK();
}

// ---- Backup date page

CSelBakDatePage::CSelBakDatePage() : CZovPage(IDD_PAGE_COMMON) {
    RegisterArchiveTemplates();
    SetHeader(*this, u"STR_SELDATE_TITLE", u"STR_SELDATE_SUBTITLE");
}

// The entries of m_infos are owned by the page and freed here. The pointers in m_snaps belong to
// the loaded image and are left alone.
CSelBakDatePage::~CSelBakDatePage() {
    ZovFreeAllBakInfo(m_infos);
}

BOOL CSelBakDatePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    if (!m_splitter.CreateStatic(this, 1, 2) ||
        !m_list.CreateChild(WS_CHILD | WS_VISIBLE, CRect(), &m_splitter, IDC_PANE) ||
        !m_info.Create(CRect(), &m_splitter, IDC_PANE + 1) || !m_splitter.SetPane(0, 0, &m_list, 220) ||
        !m_splitter.SetPane(0, 1, &m_info, 0))
        return FALSE;
    m_list.SetImageList(&theApp.m_imageList);
    m_list.InsertColumn(0, S(u"STR_BAK_DATE"), 219);
    m_list.setSelectionMode(QAbstractItemView::SingleSelection);
    m_info.SetHint(ZovWinStringIndex(u"STR_TIP_SEL_DATE"));
    CRect r;
    GetClientRect(&r);
    OnSize(0, r.Width(), r.Height());
    QObject::connect(&m_list, &QTreeWidget::currentItemChanged, [this] { ShowSelected(); });
    return TRUE;
}

void CSelBakDatePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    if (m_splitter.GetWidget()->parentWidget())
        m_splitter.MoveWindow(0, 0, cx, cy);
}

// Lists the backups in the chosen archive: one row for each record of a file archive, or for each
// snapshot of an image. Row n must stay entry n of m_infos or m_snaps, because ShowSelected and
// OnWizardNext index by row. Sorting the list or adding a row without an entry would pick the
// wrong backup.
void CSelBakDatePage::Refill() {
    const MainState& st = ZovWinState();
    // While folder and file are unchanged, coming back to the page keeps the list and its
    // selection. For a file archive OnWizardNext may have stored another volume's name, and then
    // the list is built anew.
    const WString path = st.archiveFolder + st.archiveFile;
    if (EqualsNoCase(path, m_strShown))
        return;
    // The rows go first: removing them can change the current item and so run ShowSelected, which
    // reads m_infos. Freeing the records before that would leave it with dead pointers.
    m_list.DeleteAllItems();
    m_snaps.clear();
    ZovFreeAllBakInfo(m_infos);
    if (st.archiveKind == ARCH_TYPE_FILE) {
        ZovGetAllBakInfo(st.archiveFolder.c_str(), st.archiveName.c_str(), m_infos);
        for (BAKFILE_INFO* i : m_infos) {
            i->volume = -1;
            m_list.InsertItem(m_list.GetItemCount(), ZovFormatFileTime(i->time), 18);
        }
    } else if (st.archiveKind == ARCH_TYPE_IMAGE) {
        if (_STORAGE_DATA_* s = libzovimg_get_storage_data())
            for (auto& snap : s->snaps) {
                if (!snap)
                    continue;
                // Borrowed from the storage data, which owns the snapshot, so the pointer must not
                // be used once that image has been unloaded.
                m_snaps.push_back(snap.get());
                FILETIME ft = ZovImgTimeToFileTime(DWORD(snap->time));
                m_list.InsertItem(m_list.GetItemCount(), ZovFormatTime(ft), 18);
            }
    }
    // Making the first row current also runs ShowSelected through the connected signal, which is
    // why this waits until the entries are in place.
    if (m_list.GetItemCount() > 0)
        m_list.setCurrentItem(m_list.topLevelItem(0));
    m_strShown = path;
}

// Shows the current row's backup. A file archive has a ready BAKFILE_INFO for it, while a snapshot
// is first copied into a temporary one, so that the same view serves both kinds.
void CSelBakDatePage::ShowSelected() {
    const int row = m_list.currentItem() ? m_list.indexOfTopLevelItem(m_list.currentItem()) : -1;
    if (row < 0)
        return;
    const MainState& st = ZovWinState();
    if (st.archiveKind == ARCH_TYPE_FILE && row < int(m_infos.size())) {
        m_info.ShowArchive(*m_infos[size_t(row)], st.archiveFolder + m_infos[size_t(row)]->volumeName);
    } else if (row < int(m_snaps.size())) {
        const SNAP_DATA* snap = static_cast<SNAP_DATA*>(m_snaps[size_t(row)]);
        BAKFILE_INFO b;
        b.volumeName = st.archiveFile;
        b.type = ARCH_TYPE_IMAGE;
        b.major = WORD(snap->major);
        b.minor = WORD(snap->minor);
        const FILETIME ft = ZovImgTimeToFileTime(DWORD(snap->time));
        // Joins the two 32-bit halves of the FILETIME. The cast must come before the shift, which
        // would otherwise be made on a 32-bit value: high 1 and low 5 give 4294967301.
        b.time = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        b.kind = BYTE(snap->kind);
        b.compression = BYTE(snap->compression);
        b.volume = -1;
        b.first = INT(snap->read_vol);
        // The last volume is inclusive, hence the - 1: a snapshot that starts at volume 3 and has
        // 2 volumes runs from 3 to 4.
        b.last = INT(snap->read_vol + snap->total_vol - 1);
        b.comment = snap->comment;
        m_info.ShowArchive(b, st.archiveFolder + st.archiveFile);
    }
}

BOOL CSelBakDatePage::OnSetActive() {
    Refill();
    return CZovPage::OnSetActive();
}

BOOL CSelBakDatePage::OnEnableNext() {
    return m_list.currentItem() != nullptr;
}

// For a file archive the chosen backup's volume becomes the archive file, and ZovBakDateNext may
// name another page: a result other than 0 is returned as it is, and 0 means the ordinary next
// page. For an image the snapshot is stored and its volumes are checked before going on.
LRESULT CSelBakDatePage::OnWizardNext() {
    MainState& st = ZovWinState();
    const int row = m_list.currentItem() ? m_list.indexOfTopLevelItem(m_list.currentItem()) : -1;
    if (row < 0)
        return -1;
    if (st.archiveKind == ARCH_TYPE_FILE && row < int(m_infos.size())) {
        st.archiveFile = m_infos[size_t(row)]->volumeName;
        const LRESULT r = ZovBakDateNext(WorkType(), st.archiveKind);
        return r ? r : CZovPage::OnWizardNext();
    }
    if (st.archiveKind == ARCH_TYPE_IMAGE && row < int(m_snaps.size())) {
        SNAP_DATA* snap = static_cast<SNAP_DATA*>(m_snaps[size_t(row)]);
        st.snapshot = snap;
        // Every backed-up partition's volumes must be there; the protected flag comes from them.
        st.protectedImage = FALSE;
        const WString folder = ZovImageFolder(st.archiveFolder);
        if (_DISK_INFOMATION* disks = libzovimg_get_model_disks(snap))
            for (_DISK_INFOMATION* d = disks; d; d = d->next)
                for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
                     p = zov_disk_next_partition(d, p)) {
                    if (!zov_partition_is_backup(p))
                        continue;
                    if (!part_all_snap_files_exist(Ui(), p, folder, st.archiveName, TRUE))
                        return -1;
                    // Byte 12 of the stored partition record marks a protected disk.
                    const IMAGE_PART* ip = libzovimg_model_part_image(p);
                    // Once one partition has set the flag it stays set, but the loops run on,
                    // because the files of the remaining partitions still have to be checked.
                    if (!st.protectedImage && ip && reinterpret_cast<const uint8_t*>(&ip->rec)[12])
                        st.protectedImage = TRUE;
                }
        // Tested after the loops, since only then has every backed-up partition had its say on the
        // flag.
        if (m_bMountMode && st.protectedImage) {
            AppMsgBox(FormatUIString(STR_IDX_CANNOT_SNAPSHOTS_MOUNT, kZovWinTitle), APP_MB_INFO);
            return -1;
        }
        return CZovPage::OnWizardNext();
    }
    return -1;
}

// ---- File selection pages

namespace {

// The left tree and the information view in a splitter of one row and two columns, 220 pixels for
// the tree.
BOOL MakeFilePanes(CFlatSplitter& splitter, CWnd* page, CWnd* tree, CInfoView& info) {
    // Each step needs the one before it, so the chain stops at the first failure, and the FALSE
    // makes the page's OnInitDialog fail in turn.
    return splitter.CreateStatic(page, 1, 2) &&
           tree->CreateChild(WS_CHILD | WS_VISIBLE, CRect(), &splitter, IDC_PANE) &&
           info.Create(CRect(), &splitter, IDC_PANE + 1) && splitter.SetPane(0, 0, tree, 220) &&
           splitter.SetPane(0, 1, &info, 0);
}

// TVN_SELCHANGED from the left pane runs fn.
void OnPaneSelChanged(CWnd& page, std::function<void()> fn) {
    // The function is moved into the page's handler and lives as long as that does, so whatever it
    // captures must last equally long.
    page.MapMessage(WM_NOTIFY, [fn = std::move(fn)](WPARAM, LPARAM l) {
        const auto* nm = reinterpret_cast<const NMHDR*>(l);
        if (nm && nm->idFrom == IDC_PANE && nm->code == TVN_SELCHANGED)
            fn();
        return LRESULT(0);
    });
}

// A shell tree's selected file or folder: a ".zir" file as an archive, anything else as a path.
void ShowShellSelection(CShellTree& tree, CInfoView& info) {
    HTREEITEM sel = tree.GetSelectedItem();
    WString path;
    std::string posix;
    // The item code is compared by order: anything below ITEM_FILE, or without a local path,
    // leaves the view as it was.
    if (!sel || tree.GetFullPath(sel, &path) < ITEM_FILE || !ZovPosixPath(path, posix))
        return;
    // An archive is titled with its path as the user knows it, anything else with the tree's name.
    const bool archive = info.ShowPathWithImageCheck(platform::win32::FromUtf8(posix));
    // Set after the call above, which saw only the local path. The title goes into both the stored
    // fill and the label, so that the two agree.
    info.m_fill.title = archive ? path : tree.GetItemText(sel);
    info.m_text[0].SetWindowText(info.m_fill.title);
}

}  // namespace

CSelFilePage::CSelFilePage() : CZovPage(IDD_PAGE_COMMON) {
    RegisterArchiveTemplates();
    SetHeader(*this, u"STR_SELFILE_TITLE_BAK", u"STR_SELFILE_SUBTITLE_BAK");
}

BOOL CSelFilePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    if (!MakeFilePanes(m_splitter, this, &m_tree, m_info))
        return FALSE;
    m_tree.InitTree(TRUE, u"");
    m_tree.DisplayTree(CSIDL_DESKTOP);
    m_info.SetHint(ZovWinStringIndex(u"STR_TIP_SEL_FILES"));
    // The wizard gets a plain pointer to the page's own tree, from which it can read the ticks. It
    // does not own the tree and may use it only while this page exists.
    if (GetWizard())
        if (auto* data = static_cast<FILE_BACKUP_WIZARD_DATA*>(GetWizard()->GetWizardData()))
            data->tree = &m_tree;
    OnPaneSelChanged(*this, [this] { OnTreeSelChanged(); });
    CRect r;
    GetClientRect(&r);
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

void CSelFilePage::OnTreeSelChanged() {
    ShowShellSelection(m_tree, m_info);
}

void CSelFilePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    if (m_splitter.GetWidget()->parentWidget())
        m_splitter.MoveWindow(0, 0, cx, cy);
}

// The state of the root's children sums up the whole tree, so a partly ticked tree is enough for
// Next.
BOOL CSelFilePage::OnEnableNext() {
    return m_tree.GetChildrenState(TVI_ROOT) != CHECK_UNCHECKED;
}

CSelResFilePage::CSelResFilePage() : CZovPage(IDD_SELRESFILE) {
    RegisterArchiveTemplates();
    SetHeader(*this, u"STR_RESFILE_TITLE", u"STR_RESFILE_SUBTITLE");
}

BOOL CSelResFilePage::OnInitDialog() {
    CZovPage::OnInitDialog();
    auto tree = std::make_unique<CRestoreTree>();
    if (!MakeFilePanes(m_splitter, this, tree.get(), m_info))
        return FALSE;
    tree->InitTree(TRUE);
    // The tree is handed over only once it sits in the splitter. If building the panes fails, the
    // local pointer destroys it and m_pTree stays empty.
    m_pTree = std::move(tree);
    m_nKind = ARCH_TYPE_FILE;
    m_info.SetHint(ZovWinStringIndex(u"STR_TIP_SEL_FILE_RES"));
    OnPaneSelChanged(*this, [this] { OnTreeSelChanged(); });
    CRect r;
    GetClientRect(&r);
    OnSize(0, r.Width(), r.Height());
    return TRUE;
}

void CSelResFilePage::OnSize(UINT type, int cx, int cy) {
    CZovPage::OnSize(type, cx, cy);
    if (m_splitter.GetWidget()->parentWidget())
        m_splitter.MoveWindow(0, 0, cx, cy);
}

// The left pane holds a shell tree for a mounted image or a restore tree for a file archive, and
// the casts find out which. The shell tree shows real files, while entries of the restore tree are
// looked up in the archive by path, without trailing backslashes.
void CSelResFilePage::OnTreeSelChanged() {
    if (auto* shell = dynamic_cast<CShellTree*>(m_pTree.get())) {
        ShowShellSelection(*shell, m_info);
        return;
    }
    auto* tree = dynamic_cast<CRestoreTree*>(m_pTree.get());
    HTREEITEM sel = tree ? tree->GetSelectedItem() : nullptr;
    WString path;
    if (!sel || !tree->GetFullPath(sel, path))
        return;
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    tagZOVFINDDATA entry;
    if (tree->GetFileInfo(path.c_str(), entry))
        m_info.ShowEntry(entry);
}

namespace {

// Puts a fresh tree of class T in the left pane in place of the old one, whose ticks go with it.
template <class T>
T* ReplaceLeftPane(CFlatSplitter& splitter, std::unique_ptr<CCheckTree>& owned) {
    // The old tree is taken out of the splitter before it is destroyed, so the splitter is not
    // left pointing at it. If the new one can't be created or placed, the result is null and owned
    // stays empty.
    if (owned) {
        splitter.DeleteView(0, 0);
        owned.reset();
    }
    auto fresh = std::make_unique<T>();
    if (!fresh->CreateChild(WS_CHILD | WS_VISIBLE, CRect(), &splitter, IDC_PANE) ||
        !splitter.SetPane(0, 0, fresh.get(), 220))
        return nullptr;
    T* tree = fresh.get();
    owned = std::move(fresh);
    return tree;
}

}  // namespace

// Keeps a restore tree that is already there and otherwise puts a new one in the pane. When that
// fails, the kind is set to 0, so the next activation tries again.
void CSelResFilePage::ShowArchiveTree() {
    auto* tree = dynamic_cast<CRestoreTree*>(m_pTree.get());
    if (!tree || m_nKind != ARCH_TYPE_FILE) {
        tree = ReplaceLeftPane<CRestoreTree>(m_splitter, m_pTree);
        if (!tree) {
            m_nKind = 0;
            return;
        }
        tree->InitTree(TRUE);
        m_splitter.RecalcLayout();
        m_nKind = ARCH_TYPE_FILE;
    }
    const MainState& st = ZovWinState();
    tree->DisplayTree((st.archiveFolder + st.archiveFile).c_str());
}

void CSelResFilePage::ShowMountedDrive() {
    auto* tree = dynamic_cast<CShellTree*>(m_pTree.get());
    if (!tree || m_nKind != ARCH_TYPE_IMAGE) {
        tree = ReplaceLeftPane<CShellTree>(m_splitter, m_pTree);
        if (!tree) {
            m_nKind = 0;
            return;
        }
        tree->InitTree(TRUE, u"");
        m_splitter.RecalcLayout();
        m_nKind = ARCH_TYPE_IMAGE;
        // A new tree shows nothing yet, so the remembered letter is cleared to make the test below
        // display the drive even if its letter is the same.
        m_cLetter = 0;
    }
    const WCHAR letter = ZovGetMountedDrive();
    // A drive already on show is not displayed again, which keeps the user's ticks when coming
    // back to the page. The letter is remembered only once its root is found to be a directory, so
    // a drive that isn't ready is tried again at the next activation.
    if (letter && letter != m_cLetter) {
        const WString root = WString(1, letter) + u":\\";
        if (ZovIsDir(root.c_str())) {
            tree->DisplayTree2(root.c_str());
            m_cLetter = letter;
        }
    }
}

BOOL CSelResFilePage::OnSetActive() {
    if (ZovWinState().archiveKind == ARCH_TYPE_FILE)
        ShowArchiveTree();
    else if (ZovWinState().archiveKind == ARCH_TYPE_IMAGE)
        ShowMountedDrive();
    return CZovPage::OnSetActive();
}

// m_pTree can be null here, since a failed replacement leaves the page without a tree.
BOOL CSelResFilePage::OnEnableNext() {
    return m_pTree && m_pTree->GetChildrenState(TVI_ROOT) != CHECK_UNCHECKED;
}

LRESULT CSelResFilePage::OnWizardNext() {
    auto* data = GetWizard() ? static_cast<FILE_RESTORE_WIZARD_DATA*>(GetWizard()->GetWizardData()) : nullptr;
    if (WorkType() != ZOV_WT_RESFILE || !data || !m_pTree)
        return -1;
    // Stored at each Next because ShowArchiveTree and ShowMountedDrive can replace the tree, after
    // which an earlier pointer would be dead. The page keeps ownership.
    data->tree = m_pTree.get();
    return CZovPage::OnWizardNext();
}

// The page to go back to depends on the work type and the archive kind, so ZovSelResFileBack
// decides it in place of the base class.
LRESULT CSelResFilePage::OnWizardBack() {
    return ZovSelResFileBack(WorkType(), ZovWinState().archiveKind);
}
