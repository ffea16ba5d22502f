// The shell tree (computer, drives, folders and files, filled as items open), the restore tree (the
// contents of a file-backup archive) and the folder browser.
#pragma once

#include "zovfile/zovfile.h"
#include "zovui/checktree.h"
#include "zovui/msgbox.h"

// Special folders DisplayTree accepts (values below 255).
constexpr UINT CSIDL_DESKTOP = 0x0000, CSIDL_DRIVES = 0x0011;

// What an item of the shell tree stands for. Virtual items (the desktop, the computer) are not
// file-system items; the flag is a field of its own.
struct ZOVSHELLITEM {
    bool virtualItem = false;
    UINT special = 0;  // CSIDL_* of a virtual item
    WString path;      // file-system path in the drive-letter form; folders end with a backslash
    bool folder = false;
};

// The file-system children of a folder as the shell tree lists them: folders always, files through
// the extension filter, symbolic links never; sorted folders first, then by name without case.
std::vector<ZOVSHELLITEM> ZovListShellFolder(const ZOVSHELLITEM& parent, WStringView filter);

class CShellTree : public CCheckTree {
public:
    CShellTree();
    ~CShellTree() override;
    BOOL InitTree(BOOL checkBoxes, const WCHAR* filter);
    // A special folder (below 255) or a folder path.
    void DisplayTree(UINT special);
    void DisplayTree(const WCHAR* folder);
    void DisplayTree2(const WCHAR* folder);
    const ZOVSHELLITEM* GetPidl(HTREEITEM item) const;
    UINT GetFullPath(HTREEITEM item, WString* path) const;
    // The child of parent (expanded first) that stands for the same item.
    HTREEITEM FindItemByPidl(HTREEITEM parent, const ZOVSHELLITEM& item);
    HTREEITEM FindItemByPidl(HTREEITEM parent, UINT special);
    HTREEITEM FindItemByPath(HTREEITEM parent, const WCHAR* path);
    HTREEITEM FindItemByName(HTREEITEM parent, const WCHAR* name);
    HTREEITEM SearchTree(const WCHAR* path);
    HTREEITEM AddFolder(HTREEITEM parent, const WCHAR* name);

    BOOL OnHitCheck(HTREEITEM item, UINT currentState) override;
    BOOL WriteTree() override;
    UINT GetItemType(HTREEITEM item, WString& name) override;
    BOOL OnItemExpanding(HTREEITEM item) override;
    void OnDeleteItem(HTREEITEM item) override;

    WString m_strFilter;

protected:
    HTREEITEM FillItem(const ZOVSHELLITEM& data, HTREEITEM parent, UINT state);
    void FillTree(HTREEITEM parent, UINT state);
    void SortLevel(HTREEITEM parent);
    BOOL WriteRoots(HTREEITEM parent);
    bool m_bInit = false;
    bool m_bChecks = false;
    CImageList m_icons;
};

class CRestoreTree : public CCheckTree {
public:
    CRestoreTree();
    ~CRestoreTree() override;
    BOOL InitTree(BOOL checkBoxes);
    void DisplayTree(const WCHAR* archive);
    WString GetBakFile() const { return m_strBakFile; }
    UINT GetFullPath(HTREEITEM item, WString& path) const;
    BOOL GetFileInfo(const WCHAR* path, tagZOVFINDDATA& data);
    UINT GetItemType(HTREEITEM item, WString& name) override;
    BOOL OnItemExpanding(HTREEITEM item) override;

protected:
    void FillTree(const WString& path, HTREEITEM parent, UINT state);
    WString m_strBakFile;
    int m_nFolderImage = 0, m_nOpenImage = 1;
    HZOVFIND m_hFind = nullptr;
    bool m_bChecks = false;
    CImageList m_icons;
};

// Our own folder dialog over the shell tree without check boxes.
// Registers the folder dialog's template (done by ZovUIInitialize).
void ZovRegisterBrowseTemplate();

class CZovBrowseFolder {
public:
    CZovBrowseFolder();
    virtual ~CZovBrowseFolder();
    CZovBrowseFolder(const CZovBrowseFolder& other);
    CZovBrowseFolder& operator=(const CZovBrowseFolder& other);

    // The text's folder is the one first selected; TRUE with the chosen folder's path.
    BOOL SelectFolder(WString& folder);
    virtual void OnInit();
    virtual void OnSelChanged(const WString& path);
    void EnableOK(BOOL enable);
    void SetOKText(const WCHAR* text);
    void SetStatusText(const WCHAR* text);
    void SetSelection(const WCHAR* path);
    void SetExpanded(const WCHAR* path);
    // The open dialog (null while none is open), for derived classes and tests.
    CZovDialog* GetDialog() const { return m_pDialog; }
    CShellTree* GetTree() const;

    CWnd* m_pOwner = nullptr;
    WString m_strTitle;
    UINT m_ulFlags = 0;
    WString m_strInitial;

private:
    CZovDialog* m_pDialog = nullptr;
};
