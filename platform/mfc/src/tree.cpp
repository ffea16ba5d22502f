/*
 * Puts a Win32-style tree control interface on QTreeWidget, with QTreeWidgetItem pointers as item
 * handles. User data, state image number, image indexes and the filled-once flag are stored in
 * item data roles, which the accessors and the delegate share. Branches can be filled lazily: the
 * first expansion, by the user or through Expand, calls OnItemExpanding before the flag is set.
 * Selection changes go to the parent window as WM_NOTIFY, and deletions report items to
 * OnDeleteItem before Qt frees them.
 */
#include "platform/mfc/tree.h"

#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace platform::mfc {

namespace {

constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;
constexpr int kImageRole = Qt::UserRole + 3;
constexpr int kSelImageRole = Qt::UserRole + 4;
// True once OnItemExpanding has accepted the item; reported as TVIS_EXPANDEDONCE.
constexpr int kOnceRole = Qt::UserRole + 5;

// Draws the state image in front of the item's icon and text.
class StateDelegate : public QStyledItemDelegate {
public:
    explicit StateDelegate(CTreeCtrl* tree) : QStyledItemDelegate(tree), tree_(tree) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        CImageList* states = tree_->GetImageList(TVSIL_STATE);
        if (states && states->IsValid()) {
            const int state = index.data(kStateRole).toInt();
            const CSize s = states->GetImageSize();
            // State 0 means no image, so image 0 of the list is never drawn.
            if (state > 0 && state < states->GetImageCount())
                p->drawPixmap(o.rect.left(), o.rect.top() + (o.rect.height() - s.cy) / 2,
                              states->GetPixmap(state));
            // The space is kept even for items without a state image, so texts line up: a 16-pixel
            // image moves the content 17 pixels right. sizeHint adds the same amount.
            o.rect.setLeft(o.rect.left() + s.cx + 1);
        }
        QStyledItemDelegate::paint(p, o, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        if (CImageList* states = tree_->GetImageList(TVSIL_STATE); states && states->IsValid())
            s.rwidth() += states->GetImageSize().cx + 1;
        s.setHeight(std::max(s.height(), 18));
        return s;
    }

private:
    CTreeCtrl* tree_;
};

}  // namespace

CTreeCtrl::CTreeCtrl() {
    setHeaderHidden(true);
    setColumnCount(1);
    setItemDelegate(new StateDelegate(this));
    setIndentation(16);
    setUniformRowHeights(true);
    QObject::connect(this, &QTreeWidget::currentItemChanged,
                     [this](QTreeWidgetItem* now, QTreeWidgetItem* old) {
                         CWnd* parent = GetParent();
                         if (!parent)
                             return;
                         // Lives on the stack, so the parent may use it only while it handles the
                         // message. Either item can be null, for example when nothing was selected
                         // before.
                         NMTREEVIEW nm{{GetSafeHwnd(), GetDlgCtrlID(), TVN_SELCHANGED}, 0, old, now};
                         parent->SendMessage(WM_NOTIFY, GetDlgCtrlID(), reinterpret_cast<LPARAM>(&nm));
                     });
    QObject::connect(this, &QTreeWidget::itemExpanded, [this](QTreeWidgetItem* item) {
        // Expand has already called OnItemExpanding by then, so the signal caused by its own
        // setExpanded is ignored.
        if (m_inExpand)
            return;
        // Expanded by the user: fill it now if it was never filled.
        if (!item->data(0, kOnceRole).toBool()) {
            // A refusal closes the branch again and leaves the flag unset, so the next attempt
            // asks once more.
            if (!OnItemExpanding(item)) {
                item->setExpanded(false);
                return;
            }
            item->setData(0, kOnceRole, true);
        }
    });
}

CTreeCtrl::~CTreeCtrl() {
    // Items are freed by the widget; let derived trees release what they attached is their job in
    // their own destructors (OnDeleteItem is virtual and cannot be called from here).
}

// A null or TVI_LAST position appends. Otherwise the item goes right behind the given sibling; one
// that is not found has index -1, which puts the new item first.
HTREEITEM CTreeCtrl::InsertItem(WStringView text, int image, int selImage, HTREEITEM parent,
                                HTREEITEM after) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, Q(text));
    item->setData(0, kStateRole, 0);
    if (parent == TVI_ROOT || parent == TVI_LAST) {
        if (after == TVI_LAST || !after)
            addTopLevelItem(item);
        else
            insertTopLevelItem(indexOfTopLevelItem(after) + 1, item);
    } else {
        if (after == TVI_LAST || !after)
            parent->addChild(item);
        else
            parent->insertChild(parent->indexOfChild(after) + 1, item);
    }
    // A negative selected image falls back to the normal one.
    SetItemImage(item, image, selImage < 0 ? image : selImage);
    return item;
}

// Only notifies, children before their parent, and frees nothing. All items are therefore still
// intact while OnDeleteItem runs.
void CTreeCtrl::DeleteTree(HTREEITEM item) {
    for (int i = 0; i < item->childCount(); ++i) DeleteTree(item->child(i));
    OnDeleteItem(item);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
    if (!item)
        return FALSE;
    DeleteTree(item);
    // Deleting a QTreeWidgetItem also removes it from the tree and deletes its children.
    delete item;
    return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
    for (int i = 0; i < topLevelItemCount(); ++i) DeleteTree(topLevelItem(i));
    clear();
    return TRUE;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
    return topLevelItemCount() ? topLevelItem(0) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
    if (item == TVI_ROOT)
        return GetRootItem();
    return item->childCount() ? item->child(0) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const {
    if (!item)
        return nullptr;
    if (QTreeWidgetItem* p = item->parent()) {
        const int i = p->indexOfChild(item);
        return i + 1 < p->childCount() ? p->child(i + 1) : nullptr;
    }
    const int i = indexOfTopLevelItem(item);
    return i + 1 < topLevelItemCount() ? topLevelItem(i + 1) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
    return item ? item->parent() : nullptr;
}

BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
    setCurrentItem(item);
    return TRUE;
}

BOOL CTreeCtrl::EnsureVisible(HTREEITEM item) {
    if (!item)
        return FALSE;
    // Opens ancestors through Expand, from the nearest upward, so lazily filled branches get their
    // OnItemExpanding call.
    for (QTreeWidgetItem* p = item->parent(); p; p = p->parent())
        if (!p->isExpanded())
            Expand(p, TVE_EXPAND);
    scrollToItem(item);
    return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
    if (!item)
        return FALSE;
    if (code == TVE_COLLAPSE) {
        item->setExpanded(false);
        return TRUE;
    }
    // Filling comes before opening, and a refusal leaves the item closed with the flag unset.
    if (!item->data(0, kOnceRole).toBool()) {
        if (!OnItemExpanding(item))
            return FALSE;
        item->setData(0, kOnceRole, true);
    }
    m_inExpand = true;
    item->setExpanded(true);
    m_inExpand = false;
    return TRUE;
}

WString CTreeCtrl::GetItemText(HTREEITEM item) const {
    return item ? FromQ(item->text(0)) : WString();
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, WStringView text) {
    if (!item)
        return FALSE;
    item->setText(0, Q(text));
    return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
    return item ? DWORD_PTR(item->data(0, kDataRole).toULongLong()) : 0;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
    if (!item)
        return FALSE;
    // Stored as a 64-bit integer so that a pointer-sized value survives the round trip through
    // QVariant.
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const {
    if (!item)
        return 0;
    // The image number is packed into bits 12 and up, as in Win32: image 3 becomes 0x3000.
    UINT s = INDEXTOSTATEIMAGEMASK(UINT(item->data(0, kStateRole).toInt()));
    if (item->data(0, kOnceRole).toBool())
        s |= TVIS_EXPANDEDONCE;
    if (item->isExpanded())
        s |= TVIS_EXPANDED;
    return s & mask;
}

BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) {
    if (!item)
        return FALSE;
    // Only parts named in the mask change. State 0x3000 with TVIS_STATEIMAGEMASK stores image 3
    // and leaves the filled-once flag alone.
    if (mask & TVIS_STATEIMAGEMASK) {
        item->setData(0, kStateRole, int((state & TVIS_STATEIMAGEMASK) >> 12));
        viewport()->update(visualItemRect(item));
    }
    // Clearing this flag makes the next expansion call OnItemExpanding again, which lets a branch
    // be refilled.
    if (mask & TVIS_EXPANDEDONCE)
        item->setData(0, kOnceRole, (state & TVIS_EXPANDEDONCE) != 0);
    return TRUE;
}

BOOL CTreeCtrl::SetItemImage(HTREEITEM item, int image, int selImage) {
    if (!item)
        return FALSE;
    item->setData(0, kImageRole, image);
    item->setData(0, kSelImageRole, selImage);
    // The icon is made from the normal list set at this moment. An index outside it is still
    // stored, but the item keeps its previous icon.
    if (m_pNormal && image >= 0 && image < m_pNormal->GetImageCount()) {
        QIcon icon(m_pNormal->GetPixmap(image));
        if (selImage >= 0 && selImage < m_pNormal->GetImageCount() && selImage != image)
            icon.addPixmap(m_pNormal->GetPixmap(selImage), QIcon::Selected);
        item->setIcon(0, icon);
    }
    return TRUE;
}

// A childless item counts as having children while its indicator is forced on, which is how an
// unfilled branch gets its expand mark. Null asks about the whole tree.
BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const {
    if (!item)
        return topLevelItemCount() > 0;
    return item->childCount() > 0 || item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
}

void CTreeCtrl::SetItemHasChildren(HTREEITEM item, BOOL children) {
    if (item)
        item->setChildIndicatorPolicy(children ? QTreeWidgetItem::ShowIndicator
                                               : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

// Items are taken out, sorted and put back without being deleted, so handles stay valid. The
// comparison must be a strict ordering; equal items keep their order.
void CTreeCtrl::SortChildren(HTREEITEM parent, const std::function<bool(HTREEITEM, HTREEITEM)>& less) {
    QList<QTreeWidgetItem*> items;
    if (parent == TVI_ROOT) {
        while (topLevelItemCount()) items << takeTopLevelItem(0);
    } else {
        items = parent->takeChildren();
    }
    std::stable_sort(items.begin(), items.end(), less);
    if (parent == TVI_ROOT)
        addTopLevelItems(items);
    else
        parent->addChildren(items);
}

CRect CTreeCtrl::GetStateIconRect(HTREEITEM item) const {
    if (!item || !m_pState || !m_pState->IsValid())
        return {};
    const QRect r = visualItemRect(item);
    if (r.isEmpty())
        return {};
    const CSize s = m_pState->GetImageSize();
    // Follows the same arithmetic as StateDelegate::paint, so change both together. A 16-pixel
    // image in an 18-pixel row starts 1 pixel down.
    const int top = r.top() + (r.height() - s.cy) / 2;
    return CRect(r.left(), top, r.left() + s.cx, top + s.cy);
}

HTREEITEM CTreeCtrl::HitTest(CPoint point, UINT* flags) const {
    QTreeWidgetItem* item = itemAt(point.ToQt());
    if (flags)
        *flags = item ? TVHT_ONITEMLABEL : TVHT_NOWHERE;
    if (item && flags) {
        const CRect s = GetStateIconRect(item);
        // Just the horizontal range is compared, so the strip above and below the image also
        // counts as the state icon.
        if (!s.IsRectEmpty() && point.x >= s.left && point.x < s.right)
            *flags = TVHT_ONITEMSTATEICON;
    }
    return item;
}

// The tree keeps the bare pointer, so the list must outlive its use here.
void CTreeCtrl::SetImageList(CImageList* list, int which) {
    if (which == TVSIL_STATE)
        m_pState = list;
    else
        m_pNormal = list;
    viewport()->update();
}

void CTreeCtrl::SetIndent(int indent) {
    // Indents below 16 are raised to 16.
    setIndentation(std::max(indent, 16));
}

// Mouse events get to DispatchQtEvent first. If it returns true, QTreeWidget never sees them and
// does no selecting or expanding of its own.
bool CTreeCtrl::viewportEvent(QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            if (DispatchQtEvent(e))
                return true;
            break;
        default:
            break;
    }
    return QTreeWidget::viewportEvent(e);
}

// Override to add children on first expansion; returning FALSE refuses it.
BOOL CTreeCtrl::OnItemExpanding(HTREEITEM) {
    return TRUE;
}

// Override to release what an item's data refers to.
void CTreeCtrl::OnDeleteItem(HTREEITEM) {}

}  // namespace platform::mfc
