/*
 * Drives a tree of three-state check boxes and writes the checked part to a UTF-16 text file. A
 * click on a state icon goes through ClickCheck, which pushes the new state down the branch and
 * then recomputes the ancestors from their children. Saving walks the same states: unchecked
 * branches are left out, a fully checked folder is written without its contents, and a partly
 * checked one lists its children. The item states are the sole record of the selection, and
 * m_hFile is shared by the writing methods while a save runs.
 */
#include "zovui/checktree.h"

#include <string>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

using namespace platform::mfc;

WString ZovEscapeSelectionName(WStringView name) {
    WString out;
    out.reserve(name.size());
    for (char16_t c : name) {
        // The bar is escaped as well as the markup characters, because WriteNode uses it to
        // separate file names. A name "a|b" becomes "a&#124;b", and a tab becomes "&#9;".
        if (c == u'<' || c == u'>' || c == u'&' || c == u'"' || c == u'\'' || c == u'|' || c < 0x20) {
            const std::string ref = "&#" + std::to_string(unsigned(c)) + ";";
            out.append(ref.begin(), ref.end());
        } else {
            out += c;
        }
    }
    return out;
}

CCheckTree::CCheckTree() {
    m_dwStyle |= TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS;
    setRootIsDecorated(true);
}

CCheckTree::~CCheckTree() {
    // SaveXml on its own leaves the file open; SaveToXml closes it and clears the handle, so it is
    // not closed twice.
    if (m_hFile)
        std::fclose(m_hFile);
}

void CCheckTree::PreSubclassWindow() {
    m_dwStyle |= TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS;
}

BOOL CCheckTree::InitTree() {
    CZovResourceGuard guard;
    UINT size = 0;
    if (ZovCreateImageList(m_imgState, zovui::IDB_TREE_STATE, RGB(0, 0, 0), &size) > 0)
        SetImageList(&m_imgState, platform::mfc::TVSIL_STATE);
    SetIndent(0);
    return m_imgState.GetImageCount() > 0;
}

UINT CCheckTree::GetState(HTREEITEM item) const {
    // The state image index sits in bits 12 to 15, so 0x2000 reads as state 2. SetState does the
    // reverse.
    return GetItemState(item, platform::mfc::TVIS_STATEIMAGEMASK) >> 12;
}

BOOL CCheckTree::SetState(HTREEITEM item, UINT state) {
    return SetItemState(item, platform::mfc::INDEXTOSTATEIMAGEMASK(state),
                        platform::mfc::TVIS_STATEIMAGEMASK);
}

// Looks at direct children, whose own states must already be up to date. One partly checked child
// settles the result; a child without a check box counts as unchecked.
UINT CCheckTree::GetChildrenState(HTREEITEM item) const {
    bool anyChecked = false, anyUnchecked = false;
    for (HTREEITEM c = GetChildItem(item); c; c = GetNextSiblingItem(c)) {
        const UINT s = GetState(c);
        if (s == CHECK_PARTLY)
            return CHECK_PARTLY;
        if (s == CHECK_CHECKED)
            anyChecked = true;
        else
            anyUnchecked = true;
    }
    if (!anyChecked)
        return CHECK_UNCHECKED;
    return anyUnchecked ? CHECK_PARTLY : CHECK_CHECKED;
}

// Sets the item first, then its branch, and returns TRUE if the whole branch took the state. If
// one of two children vetoes being checked, the result is FALSE and the item falls back to
// CHECK_PARTLY. Unchecking does not ask for a veto.
BOOL CCheckTree::TravelChild(HTREEITEM item, UINT state) {
    SetState(item, state);
    bool all = true;
    for (HTREEITEM c = GetChildItem(item); c; c = GetNextSiblingItem(c)) {
        const UINT cur = GetState(c);
        // Checking never overrides an item's veto: it stays as it is, and so does what lies below it.
        if (state == CHECK_CHECKED && cur != CHECK_CHECKED && !OnHitCheck(c, cur)) {
            all = false;
            continue;
        }
        if (!TravelChild(c, state))
            all = false;
    }
    if (!all)
        SetState(item, GetChildrenState(item));
    return all ? TRUE : FALSE;
}

BOOL CCheckTree::ClickCheck(HTREEITEM item) {
    const UINT cur = GetState(item);
    if (!item || cur == CHECK_NONE || !OnHitCheck(item, cur))
        return FALSE;
    // A partly checked item becomes unchecked; a second click then checks it all.
    TravelChild(item, cur == CHECK_UNCHECKED ? CHECK_CHECKED : CHECK_UNCHECKED);
    // Nearest parent first, since each ancestor's state is computed from the level just below it.
    for (HTREEITEM p = GetParentItem(item); p; p = GetParentItem(p)) SetState(p, GetChildrenState(p));
    return TRUE;
}

void CCheckTree::OnLButtonDown(UINT flags, CPoint point) {
    UINT hit = 0;
    HTREEITEM item = HitTest(point, &hit);
    if (item && (hit & platform::mfc::TVHT_ONITEMSTATEICON))
        ClickCheck(item);
    CTreeCtrl::OnLButtonDown(flags, point);
}

BOOL CCheckTree::OnHitCheck(HTREEITEM, UINT) {
    return TRUE;
}

UINT CCheckTree::GetItemType(HTREEITEM item, WString& name) {
    // WriteNode skips an item whose name is empty, so with this version nothing is written for the
    // item.
    name.clear();
    return GetChildItem(item) ? ITEM_FOLDER : ITEM_FILE;
}

BOOL CCheckTree::WriteRaw(WStringView text) {
    if (!m_hFile)
        return FALSE;
    std::string bytes;
    bytes.reserve(text.size() * 2);
    // Low byte first, to match the byte order mark: 'A' is written as 41 00.
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), m_hFile) == bytes.size() ? TRUE : FALSE;
}

BOOL CCheckTree::WriteStartTag(WStringView name) {
    return WriteString(u"<d n=\"%s\">", ZovEscapeSelectionName(name));
}

// A folder "a" with files x and y checked and z unchecked gives <d n="a">|x|y|</d>. Checked in
// full, it gives <d n="a"></d>. Skipped items return TRUE, because FALSE means a failed write and
// stops the walk.
BOOL CCheckTree::WriteNode(HTREEITEM item, int& wroteFile) {
    const UINT state = GetState(item);
    if (state == CHECK_UNCHECKED || state == CHECK_NONE)
        return TRUE;
    WString name;
    const UINT kind = GetItemType(item, name);
    if (name.empty() || (kind != ITEM_FILE && kind != ITEM_FOLDER))
        return TRUE;
    if (kind == ITEM_FILE) {
        if (!WriteString(u"|%s", ZovEscapeSelectionName(name)))
            return FALSE;
        wroteFile = 1;
        return TRUE;
    }
    if (!WriteStartTag(name))
        return FALSE;
    // Each folder has its own flag, so files in a subfolder do not cause a closing bar in the
    // parent.
    int childFile = 0;
    if (state == CHECK_PARTLY) {
        for (HTREEITEM c = GetChildItem(item); c; c = GetNextSiblingItem(c))
            if (!WriteNode(c, childFile))
                return FALSE;
    }
    if (childFile && !WriteRaw(u"|"))
        return FALSE;
    return WriteRaw(u"</d>");
}

BOOL CCheckTree::WriteChildNodes(HTREEITEM parent, int& wroteFile) {
    // TVI_ROOT is not a real item and has no check state, so it bypasses the test.
    if (parent != platform::mfc::TVI_ROOT && GetState(parent) != CHECK_PARTLY)
        return TRUE;
    for (HTREEITEM c = GetChildItem(parent); c; c = GetNextSiblingItem(c))
        if (!WriteNode(c, wroteFile))
            return FALSE;
    return TRUE;
}

BOOL CCheckTree::WriteTree() {
    int wrote = 0;
    return WriteChildNodes(platform::mfc::TVI_ROOT, wrote);
}

BOOL CCheckTree::SaveXml(const WCHAR* path) {
    if (m_hFile) {
        std::fclose(m_hFile);
        m_hFile = nullptr;
    }
    if (!path)
        return FALSE;
    std::string posix;
    if (!platform::win32::WindowsPathToPosix(path, posix))
        return FALSE;
    m_hFile = std::fopen(posix.c_str(), "wb");
    if (!m_hFile) {
        platform::win32::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    static const char bom[2] = {char(0xFF), char(0xFE)};
    if (std::fwrite(bom, 1, 2, m_hFile) != 2)
        return FALSE;
    return WriteRaw(u"<ZovFile>") && WriteTree() && WriteRaw(u"</ZovFile>");
}

BOOL CCheckTree::SaveToXml(const WCHAR* path) {
    BOOL ok = SaveXml(path);
    if (m_hFile) {
        // Buffered data may fail to reach the disk as late as here, so both results can turn a
        // successful save into a failure.
        if (std::fflush(m_hFile) != 0)
            ok = FALSE;
        if (std::fclose(m_hFile) != 0)
            ok = FALSE;
        m_hFile = nullptr;
    }
    return ok;
}
