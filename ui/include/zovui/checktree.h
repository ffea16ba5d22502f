// The tree with three-state check boxes and the writer of the selection file.
#pragma once

#include <cstdio>
#include <memory>

#include "platform/mfc/tree.h"
#include "platform/win32/format.h"
#include "zovui/zovui.h"

using platform::mfc::CTreeCtrl;
using platform::mfc::HTREEITEM;

// Check states (state-image indexes).
constexpr UINT CHECK_NONE = 0, CHECK_UNCHECKED = 1, CHECK_PARTLY = 2, CHECK_CHECKED = 3;
// Item kinds of GetItemType.
constexpr UINT ITEM_FILE = 2, ITEM_FOLDER = 3;

// A name as it stands in the selection file: characters that would change the file's structure
// ('<', '>', '&', '"', '\'', '|' and control characters) become character references, as the file
// backup engine's reader expects.
WString ZovEscapeSelectionName(WStringView name);

class CCheckTree : public CTreeCtrl {
public:
    CCheckTree();
    ~CCheckTree() override;
    void PreSubclassWindow() override;
    BOOL InitTree();
    UINT GetState(HTREEITEM item) const;
    BOOL SetState(HTREEITEM item, UINT state);
    UINT GetChildrenState(HTREEITEM item) const;
    // Gives item and its present descendants the state; a descendant whose OnHitCheck refuses the
    // change keeps its own. FALSE when any refused (the item then shows its children's state).
    BOOL TravelChild(HTREEITEM item, UINT state);
    void OnLButtonDown(UINT flags, CPoint point) override;
    // Toggles the item as a click on its check box does; FALSE when the veto refuses.
    BOOL ClickCheck(HTREEITEM item);

    BOOL SaveToXml(const WCHAR* path);

    virtual BOOL OnHitCheck(HTREEITEM item, UINT currentState);
    virtual BOOL WriteTree();
    virtual UINT GetItemType(HTREEITEM item, WString& name);

protected:
    BOOL SaveXml(const WCHAR* path);
    template <class... A>
    BOOL WriteString(const WCHAR* format, const A&... args) {
        return WriteRaw(platform::win32::Format(format, args...));
    }
    BOOL WriteRaw(WStringView text);
    BOOL WriteNode(HTREEITEM item, int& wroteFile);
    BOOL WriteChildNodes(HTREEITEM parent, int& wroteFile);
    BOOL WriteStartTag(WStringView name);

    std::FILE* m_hFile = nullptr;
    CImageList m_imgState;
};
