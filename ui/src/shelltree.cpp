/*
 * Shows disk folders and archive contents as trees that load a level when it is first expanded,
 * and wraps the disk tree in a modal folder picker. Disk listings go through drive-letter paths
 * mapped to POSIX; each resulting item becomes a node that owns a heap copy of its record until
 * the node is deleted. The archive tree has no such records: it rebuilds a path from the node
 * texts and queries one open find handle. Both trees need InitTree before they display anything,
 * and new children take over the check state of their parent.
 */
#include "zovui/shelltree.h"

#include <QApplication>
#include <QTreeWidget>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/mfc/resources.h"
#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "zovpub/util.h"

using namespace platform::mfc;
namespace w32 = platform::win32;
namespace fs = std::filesystem;

namespace {

// These are positions in the image list, so they must follow the order in which LoadIcons adds the
// icons.
constexpr int kImgFolder = 0, kImgFolderOpen = 1, kImgFile = 2, kImgDrive = 3, kImgComputer = 4;
constexpr UINT kBrowseTemplate = 113, IDC_BROWSE_TREE = 1040, IDC_BROWSE_STATUS = 1041;

void LoadIcons(CImageList& list) {
    // A list that already holds images is left as it is; adding again would only append duplicates
    // past the known indexes.
    if (list.GetImageCount())
        return;
    CZovResourceGuard guard;
    list.Create(16, 16);
    for (UINT id :
         {zovui::IDI_FOLDER, zovui::IDI_FOLDER_OPEN, zovui::IDI_FILE, zovui::IDI_DRIVE, zovui::IDI_COMPUTER})
        list.Add(LoadIcon(id));
}

// Whether the POSIX path exists with readable attributes (links are not followed).
bool Attributes(const std::string& posix, struct stat& st) {
    return ::lstat(posix.c_str(), &st) == 0;
}

// False when the path cannot be mapped or does not exist. The folder flag is written only on
// success, and a link counts as existing but not as a folder, because lstat looks at the link
// itself.
bool ExistsWindows(WStringView path, bool* folder = nullptr) {
    std::string posix;
    struct stat st;
    if (!w32::WindowsPathToPosix(path, posix) || !Attributes(posix, st))
        return false;
    if (folder)
        *folder = S_ISDIR(st.st_mode);
    return true;
}

// A drive such as "C:\" comes out as "C:", and the missing backslash is how FillItem and
// GetItemType tell a drive from a folder.
WString StripSlashes(WString p) {
    while (!p.empty() && p.back() == u'\\') p.pop_back();
    return p;
}

// Virtual items have no path; they are told apart by their special value alone.
ZOVSHELLITEM Virtual(UINT special) {
    ZOVSHELLITEM i;
    i.virtualItem = true;
    i.special = special;
    i.folder = true;
    return i;
}

// Folder paths always end in a backslash, which lets other code append a child name directly.
ZOVSHELLITEM Folder(WString path) {
    ZOVSHELLITEM i;
    if (path.empty() || path.back() != u'\\')
        path += u'\\';
    i.path = std::move(path);
    i.folder = true;
    return i;
}

}  // namespace

// Lists one level and does not recurse. Virtual parents give a fixed list, and a special value
// other than these two gives an empty one, as does a parent that is not a folder or has no POSIX
// form.
std::vector<ZOVSHELLITEM> ZovListShellFolder(const ZOVSHELLITEM& parent, WStringView filter) {
    std::vector<ZOVSHELLITEM> out;
    if (parent.virtualItem) {
        if (parent.special == CSIDL_DESKTOP) {
            out.push_back(Virtual(CSIDL_DRIVES));
        } else if (parent.special == CSIDL_DRIVES) {
            // Bit 0 stands for A, so a mask of 0x0C yields "C:\" and "D:\".
            const DWORD drives = w32::GetLogicalDrives();
            for (int i = 0; i < 26; ++i)
                if (drives & (1u << i))
                    out.push_back(Folder(WString(1, char16_t(u'A' + i)) + u":\\"));
        }
        return out;
    }
    std::string posix;
    if (!parent.folder || !w32::WindowsPathToPosix(parent.path, posix))
        return out;
    // The error-code overloads keep an unreadable folder from throwing; a failure midway ends the
    // loop and keeps the entries found so far.
    std::error_code ec;
    fs::directory_iterator it(posix, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // Separate from ec, so that one entry whose status cannot be read is skipped without
        // ending the whole listing.
        std::error_code sec;
        const fs::file_status st = e.symlink_status(sec);
        if (sec || fs::is_symlink(st))
            continue;  // links and junctions never appear
        const WString name = w32::FromUtf8(e.path().filename().string());
        if (name.empty() || name.find(u'\\') != WString::npos)
            continue;  // cannot be written in the drive-letter form
        ZOVSHELLITEM item;
        item.path = parent.path + name;
        if (fs::is_directory(st)) {
            item.folder = true;
            item.path += u'\\';
        } else if (fs::is_regular_file(st)) {
            // The filter applies to files only; folders stay visible so the user can still reach
            // matching files below them.
            if (!filter.empty() && !ZovFindExtName(WString(filter).c_str(), name.c_str()))
                continue;
        } else {
            // Sockets, pipes and devices are neither folder nor regular file and are left out.
            continue;
        }
        out.push_back(std::move(item));
    }
    // Folders come first, then case-insensitive order. All paths share the parent's prefix, so
    // comparing whole paths amounts to comparing names.
    std::sort(out.begin(), out.end(), [](const ZOVSHELLITEM& a, const ZOVSHELLITEM& b) {
        if (a.folder != b.folder)
            return a.folder;
        return w32::CompareNoCase(a.path, b.path) < 0;
    });
    return out;
}

// ---- CShellTree

CShellTree::CShellTree() = default;

CShellTree::~CShellTree() {
    // Emptied here, while this class still exists: once the base destructors run, OnDeleteItem of
    // this class can no longer be reached to free the records.
    DeleteAllItems();
}

BOOL CShellTree::InitTree(BOOL checkBoxes, const WCHAR* filter) {
    // The first successful call fixes the check boxes and the filter; later calls report success
    // and ignore their arguments.
    if (m_bInit)
        return TRUE;
    if (checkBoxes && !CCheckTree::InitTree())
        return FALSE;
    m_bChecks = checkBoxes;
    LoadIcons(m_icons);
    SetImageList(&m_icons, TVSIL_NORMAL);
    m_strFilter = filter ? filter : u"";
    m_bInit = true;
    return TRUE;
}

// The item data is the record's address, so an item whose data is 0 yields null. The tree keeps
// ownership.
const ZOVSHELLITEM* CShellTree::GetPidl(HTREEITEM item) const {
    return reinterpret_cast<const ZOVSHELLITEM*>(GetItemData(item));
}

// Adds one node and attaches its own copy of data. The caller sorts the level afterwards, once all
// siblings are in.
HTREEITEM CShellTree::FillItem(const ZOVSHELLITEM& data, HTREEITEM parent, UINT state) {
    WString text;
    int image = kImgFile, sel = kImgFile;
    if (data.virtualItem) {
        text = data.special == CSIDL_DRIVES ? u"Computer" : u"Desktop";
        image = sel = kImgComputer;
    } else {
        // "C:\Docs\" is shown as "Docs"; "C:\" strips to "C:", has no backslash left and gets the
        // drive icon.
        const WString bare = StripSlashes(data.path);
        const size_t slash = bare.rfind(u'\\');
        text = slash == WString::npos ? bare : bare.substr(slash + 1);
        if (slash == WString::npos)
            image = sel = kImgDrive;
        else if (data.folder) {
            image = kImgFolder;
            sel = kImgFolderOpen;
        }
    }
    HTREEITEM item = InsertItem(text, image, sel, parent);
    // The record must be attached before the check state is set, because OnHitCheck reads it.
    // OnDeleteItem frees it.
    SetItemData(item, reinterpret_cast<DWORD_PTR>(new ZOVSHELLITEM(data)));
    // A folder claims to have children before anyone has looked, so that it can be expanded;
    // OnItemExpanding corrects the claim after loading.
    SetItemHasChildren(item, data.folder);
    if (m_bChecks) {
        // A checked parent gives its new children its state, unless a child refuses to be checked.
        if (state == CHECK_CHECKED && !OnHitCheck(item, CHECK_UNCHECKED))
            state = CHECK_UNCHECKED;
        SetState(item, state == CHECK_NONE ? CHECK_UNCHECKED : state);
    }
    return item;
}

// Orders one level only: virtual items, then folders, then files, each group by its displayed text
// without regard to case.
void CShellTree::SortLevel(HTREEITEM parent) {
    SortChildren(parent, [this](HTREEITEM a, HTREEITEM b) {
        const ZOVSHELLITEM* x = GetPidl(a);
        const ZOVSHELLITEM* y = GetPidl(b);
        if (!x || !y)
            return false;
        if (x->virtualItem != y->virtualItem)
            return x->virtualItem;
        if (x->folder != y->folder)
            return x->folder;
        return w32::CompareNoCase(GetItemText(a), GetItemText(b)) < 0;
    });
}

void CShellTree::FillTree(HTREEITEM parent, UINT state) {
    const ZOVSHELLITEM* data = GetPidl(parent);
    if (!data)
        return;
    // Qt stacks override cursors, so each set needs its restore; the early return therefore comes
    // before this line.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (const ZOVSHELLITEM& c : ZovListShellFolder(*data, m_strFilter)) FillItem(c, parent, state);
    SortLevel(parent);
    QApplication::restoreOverrideCursor();
}

BOOL CShellTree::OnItemExpanding(HTREEITEM item) {
    // Children are loaded on the first expansion only; filling again would add every child a
    // second time.
    if (GetItemState(item, TVIS_EXPANDEDONCE) || !GetPidl(item))
        return TRUE;
    FillTree(item, m_bChecks ? GetState(item) : CHECK_NONE);
    // Drops the expand mark of a folder that turned out to be empty or fully filtered out.
    SetItemHasChildren(item, GetChildItem(item) != nullptr);
    return TRUE;
}

void CShellTree::OnDeleteItem(HTREEITEM item) {
    delete GetPidl(item);
    // Clearing the data leaves no dangling address behind for a later GetPidl on this item.
    SetItemData(item, 0);
}

// Shows the children of the virtual folder as roots, not the folder itself: CSIDL_DRIVES gives the
// drives, CSIDL_DESKTOP gives the computer item. Expanding the first root loads its level at once.
void CShellTree::DisplayTree(UINT special) {
    DeleteAllItems();
    for (const ZOVSHELLITEM& c : ZovListShellFolder(Virtual(special), m_strFilter))
        FillItem(c, TVI_ROOT, CHECK_UNCHECKED);
    SortLevel(TVI_ROOT);
    if (HTREEITEM first = GetRootItem()) {
        Expand(first, TVE_EXPAND);
        SelectItem(first);
    }
}

// The contents of the folder become the roots. A null folder just leaves the tree empty.
void CShellTree::DisplayTree(const WCHAR* folder) {
    DeleteAllItems();
    if (!folder)
        return;
    for (const ZOVSHELLITEM& c : ZovListShellFolder(Folder(folder), m_strFilter))
        FillItem(c, TVI_ROOT, CHECK_UNCHECKED);
    SortLevel(TVI_ROOT);
    if (HTREEITEM first = GetRootItem()) {
        Expand(first, TVE_EXPAND);
        SelectItem(first);
    }
}

// Here the folder itself is the single root, with its contents one level below.
void CShellTree::DisplayTree2(const WCHAR* folder) {
    DeleteAllItems();
    if (!folder)
        return;
    HTREEITEM root = FillItem(Folder(folder), TVI_ROOT, CHECK_UNCHECKED);
    Expand(root, TVE_EXPAND);
    SelectItem(root);
}

// Returns 0 for an item without a record or one that is gone from disk, 1 for a virtual item,
// otherwise the kind. The kind is read from disk on each call, not taken from the record, so it
// follows changes made since the listing.
UINT CShellTree::GetFullPath(HTREEITEM item, WString* path) const {
    if (path)
        path->clear();
    const ZOVSHELLITEM* d = GetPidl(item);
    if (!d)
        return 0;
    if (d->virtualItem)
        return 1;
    bool folder = false;
    if (!ExistsWindows(d->path, &folder))
        return 0;
    // The trailing backslash is set to suit the kind found on disk, whatever the record held.
    if (path)
        *path = folder ? Folder(StripSlashes(d->path)).path : StripSlashes(d->path);
    return folder ? ITEM_FOLDER : ITEM_FILE;
}

HTREEITEM CShellTree::FindItemByPath(HTREEITEM parent, const WCHAR* path) {
    if (!path)
        return nullptr;
    // Expanding loads the children; without it a level that was never opened would look empty.
    if (parent != TVI_ROOT)
        Expand(parent, TVE_EXPAND);
    for (HTREEITEM c = GetChildItem(parent); c; c = GetNextSiblingItem(c)) {
        WString p;
        // An entry deleted since the listing gives 0 here and so cannot match.
        if (GetFullPath(c, &p) >= ITEM_FILE && w32::PathEqualsNoCase(p, path))
            return c;
    }
    return nullptr;
}

// Compares the stored records, so unlike FindItemByPath it also finds virtual items and does not
// ask the disk about each child.
HTREEITEM CShellTree::FindItemByPidl(HTREEITEM parent, const ZOVSHELLITEM& item) {
    if (parent != TVI_ROOT)
        Expand(parent, TVE_EXPAND);
    for (HTREEITEM c = GetChildItem(parent); c; c = GetNextSiblingItem(c)) {
        const ZOVSHELLITEM* d = GetPidl(c);
        if (!d || d->virtualItem != item.virtualItem)
            continue;
        if (d->virtualItem ? d->special == item.special : w32::PathEqualsNoCase(d->path, item.path))
            return c;
    }
    return nullptr;
}

HTREEITEM CShellTree::FindItemByPidl(HTREEITEM parent, UINT special) {
    return FindItemByPidl(parent, Virtual(special));
}

// Matches the displayed text among the children loaded so far. It does not expand the parent, so a
// caller such as SearchTree does that first.
HTREEITEM CShellTree::FindItemByName(HTREEITEM parent, const WCHAR* name) {
    if (!name)
        return nullptr;
    for (HTREEITEM c = GetChildItem(parent); c; c = GetNextSiblingItem(c))
        if (w32::EqualsNoCase(GetItemText(c), name))
            return c;
    return nullptr;
}

// Walks from the drive down to path, selects the deepest node it can reach and returns it. A
// non-null result may thus be an ancestor of path. Null means a path without a drive letter, one
// that does not exist, or a drive absent from this tree.
HTREEITEM CShellTree::SearchTree(const WCHAR* path) {
    if (!path || w32::WLen(path) < 2 || path[1] != u':' || !ExistsWindows(path))
        return nullptr;
    const WString p(path);
    // The drive: below the computer item, or a root itself.
    HTREEITEM drive = nullptr;
    for (HTREEITEM r = GetRootItem(); r && !drive; r = GetNextSiblingItem(r)) {
        const ZOVSHELLITEM* d = GetPidl(r);
        if (d && d->virtualItem && d->special == CSIDL_DRIVES)
            drive = FindItemByPath(r, p.substr(0, 3).c_str());
        else if (d && !d->virtualItem && w32::PathEqualsNoCase(d->path, p.substr(0, 3)))
            drive = r;
    }
    if (!drive)
        return nullptr;
    HTREEITEM deepest = drive;
    size_t start = 3;
    while (start < p.size()) {
        // For "C:\Docs\a.txt" the first round takes 3..7, "Docs", and the second 8..13, "a.txt";
        // start then is 14, past the end, and the loop stops.
        size_t end = p.find(u'\\', start);
        if (end == WString::npos)
            end = p.size();
        const WString part = p.substr(start, end - start);
        start = end + 1;
        // A doubled or trailing backslash gives an empty part, which names no level.
        if (part.empty())
            continue;
        Expand(deepest, TVE_EXPAND);
        HTREEITEM next = FindItemByName(deepest, part.c_str());
        // A file hidden by the filter, for example, has no node, so the search settles for its
        // folder.
        if (!next)
            break;
        deepest = next;
    }
    EnsureVisible(deepest);
    SelectItem(deepest);
    return deepest;
}

// Adds a node for an entry already on disk and creates nothing there; a file is accepted as well
// as a folder. Null if the parent is virtual or the entry does not exist.
HTREEITEM CShellTree::AddFolder(HTREEITEM parent, const WCHAR* name) {
    const ZOVSHELLITEM* d = GetPidl(parent);
    if (!d || d->virtualItem || !name)
        return nullptr;
    ZOVSHELLITEM child;
    child.path = d->path + name;
    bool folder = false;
    if (!ExistsWindows(child.path, &folder))
        return nullptr;
    child.folder = folder;
    if (folder)
        child.path += u'\\';
    HTREEITEM item = FillItem(child, parent, CHECK_UNCHECKED);
    SortLevel(parent);
    return item;
}

// Refuses only the step from unchecked to checked, and only for items without a real path. Other
// changes pass, so such an item can still be cleared.
BOOL CShellTree::OnHitCheck(HTREEITEM item, UINT currentState) {
    const ZOVSHELLITEM* d = GetPidl(item);
    if (currentState == CHECK_UNCHECKED && (!d || d->virtualItem))
        return FALSE;
    return TRUE;
}

// Works from the record without touching the disk. Drives and virtual items give 0 and an empty
// name.
UINT CShellTree::GetItemType(HTREEITEM item, WString& name) {
    name.clear();
    const ZOVSHELLITEM* d = GetPidl(item);
    if (!d || d->virtualItem)
        return 0;
    const WString bare = StripSlashes(d->path);
    const size_t slash = bare.rfind(u'\\');
    if (slash == WString::npos)
        return 0;
    name = bare.substr(slash + 1);
    return d->folder ? ITEM_FOLDER : ITEM_FILE;
}

// Writes each marked item that sits at the top or right below a virtual item as one element with
// its subtree. Virtual items get no element of their own; the search goes on beneath them.
BOOL CShellTree::WriteRoots(HTREEITEM parent) {
    const ZOVSHELLITEM* pd = parent == TVI_ROOT ? nullptr : GetPidl(parent);
    for (HTREEITEM c = GetChildItem(parent); c; c = GetNextSiblingItem(c)) {
        // An unchecked item is skipped together with everything below it.
        if (GetState(c) == CHECK_UNCHECKED || GetState(c) == CHECK_NONE)
            continue;
        const ZOVSHELLITEM* d = GetPidl(c);
        if (!d || d->virtualItem || (pd && !pd->virtualItem)) {
            // Not a root: its roots lie below. A failed write there fails the whole file.
            if (!WriteRoots(c))
                return FALSE;
            continue;
        }
        WString path;
        const UINT kind = GetFullPath(c, &path);
        // A path that has vanished since it was checked is left out before its start tag is
        // written, so no tag stays open.
        if (kind < ITEM_FILE)
            continue;
        if (!WriteStartTag(path))
            return FALSE;
        int wrote = 0;
        if (!WriteChildNodes(c, wrote))
            return FALSE;
        // The bar follows the child list only if WriteChildNodes reported output; an item without
        // any goes straight to its closing tag.
        if (wrote && !WriteRaw(u"|"))
            return FALSE;
        if (!WriteRaw(u"</d>"))
            return FALSE;
    }
    return TRUE;
}

BOOL CShellTree::WriteTree() {
    return WriteRoots(TVI_ROOT);
}

// ---- CRestoreTree

CRestoreTree::CRestoreTree() = default;

CRestoreTree::~CRestoreTree() {
    if (m_hFind)
        ZovFindClose(m_hFind);
}

BOOL CRestoreTree::InitTree(BOOL checkBoxes) {
    if (checkBoxes && !CCheckTree::InitTree())
        return FALSE;
    m_bChecks = checkBoxes;
    LoadIcons(m_icons);
    SetImageList(&m_icons, TVSIL_NORMAL);
    return TRUE;
}

void CRestoreTree::DisplayTree(const WCHAR* archive) {
    const WString path = archive ? archive : u"";
    // The same archive is not reloaded while its handle is open. After a failed open the handle is
    // null, so the same path is tried again.
    if (m_hFind && w32::EqualsNoCase(path, m_strBakFile))
        return;
    if (m_hFind) {
        ZovFindClose(m_hFind);
        m_hFind = nullptr;
    }
    DeleteAllItems();
    m_strBakFile = path;
    m_hFind = ZovFindOpen(path.c_str());
    if (!m_hFind)
        return;
    FillTree(u"", TVI_ROOT, CHECK_UNCHECKED);
    if (HTREEITEM first = GetRootItem()) {
        Expand(first, TVE_EXPAND);
        SelectItem(first);
    }
}

void CRestoreTree::FillTree(const WString& path, HTREEITEM parent, UINT state) {
    if (!m_hFind)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    tagZOVFINDDATA d;
    if (ZovFindFirst(m_hFind, path.c_str(), &d)) {
        do {
            // Attribute bit 0x10 marks a folder. At the top level a name such as "C:" counts as
            // one too, whatever its attributes say.
            const bool folder =
                (d.attributes & 0x10) != 0 || (path.empty() && !d.name.empty() && d.name.back() == u':');
            HTREEITEM item = InsertItem(d.name, folder ? m_nFolderImage : kImgFile,
                                        folder ? m_nOpenImage : kImgFile, parent);
            // A plain flag here, not an address as in CShellTree: GetItemType only tests it for
            // zero, and there is nothing to free.
            SetItemData(item, folder ? 16 : 0);
            SetItemHasChildren(item, folder);
            if (m_bChecks)
                SetState(item, state == CHECK_NONE ? CHECK_UNCHECKED : state);
        } while (ZovFindNext(m_hFind, &d));
    }
    QApplication::restoreOverrideCursor();
}

// Builds the path from the item upwards: "a.txt\", then "Docs\a.txt\", then "C:\Docs\a.txt\". The
// trailing backslash is there for files too. The node texts must stay the archive's own names for
// this to work.
UINT CRestoreTree::GetFullPath(HTREEITEM item, WString& path) const {
    path.clear();
    if (!item)
        return 0;
    for (HTREEITEM i = item; i; i = GetParentItem(i)) path = GetItemText(i) + u"\\" + path;
    WString name;
    return const_cast<CRestoreTree*>(this)->GetItemType(item, name);
}

// Starts a search on the handle that FillTree steps through, so it must not be called between that
// loop's ZovFindFirst and ZovFindNext.
BOOL CRestoreTree::GetFileInfo(const WCHAR* path, tagZOVFINDDATA& data) {
    return m_hFind && path ? ZovFindFirst(m_hFind, path, &data) : FALSE;
}

UINT CRestoreTree::GetItemType(HTREEITEM item, WString& name) {
    name = GetItemText(item);
    return GetItemData(item) ? ITEM_FOLDER : ITEM_FILE;
}

BOOL CRestoreTree::OnItemExpanding(HTREEITEM item) {
    if (GetItemState(item, TVIS_EXPANDEDONCE))
        return TRUE;
    WString path;
    GetFullPath(item, path);
    FillTree(path, item, m_bChecks ? GetState(item) : CHECK_NONE);
    SetItemHasChildren(item, GetChildItem(item) != nullptr);
    return TRUE;
}

// ---- CZovBrowseFolder

namespace {

// The dialog behind SelectFolder, living on its stack for one run. It reports to owner_, which it
// does not own, and leaves the result in chosen; that stays empty unless OK was accepted.
class CBrowseDlg : public CZovDialog {
public:
    explicit CBrowseDlg(CZovBrowseFolder* owner)
        : CZovDialog(kBrowseTemplate, owner->m_pOwner), owner_(owner) {}
    BOOL OnInitDialog() override {
        CZovDialog::OnInitDialog();
        SetWindowText(owner_->m_strTitle);
        tree.SubclassDlgItem(IDC_BROWSE_TREE, this);
        tree.InitTree(FALSE, u"");
        tree.DisplayTree(CSIDL_DRIVES);
        // Connected after the tree is filled, so the automatic first selection is not reported;
        // the selection made by OnInit below is.
        QObject::connect(&tree, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* item) {
            WString path;
            tree.GetFullPath(item, &path);
            owner_->OnSelChanged(path);
        });
        owner_->OnInit();
        return TRUE;
    }
    void OnOK() override {
        WString path;
        // OK does nothing on a virtual item, a file or a folder that no longer exists, and the
        // dialog stays open.
        if (tree.GetFullPath(tree.GetSelectedItem(), &path) != ITEM_FOLDER)
            return;
        chosen = path;
        EndDialog(IDOK);
    }
    CShellTree tree;
    WString chosen;

private:
    CZovBrowseFolder* owner_;
};

}  // namespace

// Has to run before SelectFolder, whose dialog is built from this template id. The Cancel button
// ends at 265 + 75 = 340, flush with the tree at 20 + 320.
void ZovRegisterBrowseTemplate() {
    RegisterDialogTemplate(zovui::kResourceModule,
                           {kBrowseTemplate,
                            360,
                            380,
                            WS_POPUP | WS_SYSMENU,
                            {{IDC_BROWSE_TREE, CtlKind::Tree, 20, 44, 320, 260, u""},
                             {IDC_BROWSE_STATUS, CtlKind::Static, 20, 308, 320, 16, u""},
                             {IDOK, CtlKind::DefButton, 185, 380 - 41, 75, 23, u"OK"},
                             {IDCANCEL, CtlKind::Button, 265, 380 - 41, 75, 23, u"Cancel"}}});
}

CZovBrowseFolder::CZovBrowseFolder() = default;
CZovBrowseFolder::~CZovBrowseFolder() = default;

// A copy is a browser of its own: it never shares the original's open dialog.
CZovBrowseFolder::CZovBrowseFolder(const CZovBrowseFolder& o)
    : m_pOwner(o.m_pOwner), m_strTitle(o.m_strTitle), m_ulFlags(o.m_ulFlags), m_strInitial(o.m_strInitial) {}

CZovBrowseFolder& CZovBrowseFolder::operator=(const CZovBrowseFolder& o) {
    // m_pDialog is left alone here too, so a target whose dialog is open stays tied to it.
    if (this != &o) {
        m_pOwner = o.m_pOwner;
        m_strTitle = o.m_strTitle;
        m_ulFlags = o.m_ulFlags;
        m_strInitial = o.m_strInitial;
    }
    return *this;
}

CShellTree* CZovBrowseFolder::GetTree() const {
    // The cast holds because SelectFolder stores nothing but a CBrowseDlg in m_pDialog.
    auto* d = static_cast<CBrowseDlg*>(m_pDialog);
    return d ? &d->tree : nullptr;
}

// Takes the starting folder from folder and overwrites it only when the user confirms one; on
// cancel it keeps its value.
BOOL CZovBrowseFolder::SelectFolder(WString& folder) {
    m_strInitial = folder;
    CZovResourceGuard guard;
    CBrowseDlg dlg(this);
    // Set before DoModal, because OnInitDialog calls back into OnInit, which reaches the tree and
    // the status line through this pointer.
    m_pDialog = &dlg;
    const bool ok = dlg.DoModal() == IDOK && !dlg.chosen.empty();
    m_pDialog = nullptr;
    if (ok)
        folder = dlg.chosen;
    return ok;
}

void CZovBrowseFolder::OnInit() {
    if (!m_strInitial.empty()) {
        // Selecting first matters: the selection change writes its own path to the status line,
        // and the next call then replaces it with the requested path, even if only a parent folder
        // was found.
        SetSelection(m_strInitial.c_str());
        SetStatusText(m_strInitial.c_str());
    }
}

void CZovBrowseFolder::OnSelChanged(const WString& path) {
    SetStatusText(path.c_str());
}

// Like the other setters below, this has no effect unless the dialog is open, so OnInit is the
// earliest useful place to call it.
void CZovBrowseFolder::EnableOK(BOOL enable) {
    if (m_pDialog)
        if (CWnd* ok = m_pDialog->GetDlgItem(IDOK))
            ok->EnableWindow(enable);
}

void CZovBrowseFolder::SetOKText(const WCHAR* text) {
    if (m_pDialog)
        if (CWnd* ok = m_pDialog->GetDlgItem(IDOK))
            ok->SetWindowText(text ? text : u"");
}

void CZovBrowseFolder::SetStatusText(const WCHAR* text) {
    if (m_pDialog)
        if (CWnd* s = m_pDialog->GetDlgItem(IDC_BROWSE_STATUS))
            s->SetWindowText(text ? text : u"");
}

void CZovBrowseFolder::SetSelection(const WCHAR* path) {
    if (CShellTree* t = GetTree())
        t->SearchTree(path);
}

void CZovBrowseFolder::SetExpanded(const WCHAR* path) {
    // SearchTree also selects what it finds, so expanding a path moves the selection there.
    if (CShellTree* t = GetTree())
        if (HTREEITEM i = t->SearchTree(path))
            t->Expand(i, TVE_EXPAND);
}
