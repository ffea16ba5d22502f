// The tree control: items with text, item data, normal and state images, lazily filled children
// (TVN_ITEMEXPANDING becomes the virtual OnItemExpanding) and hit tests that tell the state icon apart.
#pragma once

#include <QTreeWidget>

#include <functional>

#include "platform/mfc/imagelist.h"
#include "platform/mfc/wnd.h"

namespace platform::mfc {

using HTREEITEM = QTreeWidgetItem*;
inline HTREEITEM const TVI_ROOT = nullptr;
inline HTREEITEM const TVI_LAST = reinterpret_cast<HTREEITEM>(~uintptr_t(0));

constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT TVIS_EXPANDEDONCE = 0x0040;
constexpr UINT TVIS_EXPANDED = 0x0020;
constexpr int TVSIL_NORMAL = 0, TVSIL_STATE = 2;
constexpr UINT TVE_COLLAPSE = 1, TVE_EXPAND = 2;
constexpr UINT TVHT_NOWHERE = 0x1, TVHT_ONITEMICON = 0x2, TVHT_ONITEMLABEL = 0x4, TVHT_ONITEMSTATEICON = 0x40;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) {
    return i << 12;
}
constexpr DWORD TVS_HASBUTTONS = 0x1, TVS_HASLINES = 0x2, TVS_LINESATROOT = 0x4, TVS_SHOWSELALWAYS = 0x20;

struct NMTREEVIEW {
    NMHDR hdr;
    UINT action;
    HTREEITEM itemOld;
    HTREEITEM itemNew;
};

// Tells the parent of selection changes with WM_NOTIFY TVN_SELCHANGED (wParam the tree's id).
class CTreeCtrl : public CWndT<QTreeWidget> {
public:
    CTreeCtrl();
    ~CTreeCtrl() override;

    HTREEITEM InsertItem(WStringView text, int image = -1, int selImage = -1, HTREEITEM parent = TVI_ROOT,
                         HTREEITEM after = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    HTREEITEM GetRootItem() const;
    HTREEITEM GetChildItem(HTREEITEM item) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    HTREEITEM GetSelectedItem() const { return currentItem(); }
    BOOL SelectItem(HTREEITEM item);
    BOOL EnsureVisible(HTREEITEM item);
    BOOL Expand(HTREEITEM item, UINT code);
    WString GetItemText(HTREEITEM item) const;
    BOOL SetItemText(HTREEITEM item, WStringView text);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    UINT GetItemState(HTREEITEM item, UINT mask) const;
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    BOOL SetItemImage(HTREEITEM item, int image, int selImage);
    // Whether the item shows an expand button (its children mark).
    BOOL ItemHasChildren(HTREEITEM item) const;
    void SetItemHasChildren(HTREEITEM item, BOOL children);
    void SortChildren(HTREEITEM parent, const std::function<bool(HTREEITEM, HTREEITEM)>& less);
    HTREEITEM HitTest(CPoint point, UINT* flags = nullptr) const;
    // Client coordinates of a tree are those of its item area (the viewport).
    // The item's state-icon rectangle in client coordinates (empty without state images).
    CRect GetStateIconRect(HTREEITEM item) const;
    void SetImageList(CImageList* list, int which);
    CImageList* GetImageList(int which) const { return which == TVSIL_STATE ? m_pState : m_pNormal; }
    void SetIndent(int indent);

    // Reflected notifications. OnItemExpanding runs before an item opens for the first time (and
    // before every later expansion); FALSE keeps it closed.
    virtual BOOL OnItemExpanding(HTREEITEM item);
    virtual void OnDeleteItem(HTREEITEM item);

protected:
    bool viewportEvent(QEvent* e) override;
    CImageList* m_pState = nullptr;
    CImageList* m_pNormal = nullptr;
    bool m_inExpand = false;

private:
    void DeleteTree(HTREEITEM item);
};

}  // namespace platform::mfc
