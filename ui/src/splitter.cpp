#include "zovui/splitter.h"

#include <QApplication>

#include <algorithm>

using namespace platform::mfc;

CFlatSplitter::CFlatSplitter() {
    setHandleWidth(8);
    setChildrenCollapsible(false);
    setStyleSheet(QStringLiteral("QSplitter::handle { background: white; }"));
}

BOOL CFlatSplitter::CreateStatic(CWnd* parent, int rows, int cols, UINT id) {
    if (rows < 1 || cols < 1 || (rows > 1 && cols > 1))
        return FALSE;
    m_nRows = rows;
    m_nCols = cols;
    setOrientation(rows > 1 ? Qt::Vertical : Qt::Horizontal);
    m_panes.assign(size_t(rows * cols), nullptr);
    CRect r;
    if (parent)
        parent->GetClientRect(&r);
    CreateChild(WS_CHILD | WS_VISIBLE, r, parent, id);
    return TRUE;
}

BOOL CFlatSplitter::SetPane(int row, int col, CWnd* pane, int size) {
    const int i = m_nRows > 1 ? row : col;
    if (!pane || i < 0 || i >= int(m_panes.size()))
        return FALSE;
    m_panes[size_t(i)] = pane;
    pane->SetDlgCtrlID(IdFromRowCol(m_nRows > 1 ? i : 0, m_nRows > 1 ? 0 : i));
    insertWidget(i, pane->GetWidget());
    QList<int> sizes = this->sizes();
    if (i < sizes.size() && size > 0) {
        sizes[i] = size;
        setSizes(sizes);
    }
    return TRUE;
}

CWnd* CFlatSplitter::GetPane(int row, int col) const {
    for (CWnd* p : m_panes)
        if (p && p->GetDlgCtrlID() == IdFromRowCol(row, col))
            return p;
    return nullptr;
}

CWnd* CFlatSplitter::GetActivePane(int* row, int* col) const {
    QWidget* f = QApplication::focusWidget();
    for (CWnd* p : m_panes) {
        if (p && f && (p->GetWidget() == f || p->GetWidget()->isAncestorOf(f))) {
            const UINT off = p->GetDlgCtrlID() - AFX_IDW_PANE_FIRST;
            if (row)
                *row = int(off / 16);
            if (col)
                *col = int(off % 16);
            return p;
        }
    }
    return nullptr;
}

void CFlatSplitter::SetActivePane(int row, int col, CWnd* wnd) {
    CWnd* p = wnd ? wnd : GetPane(row, col);
    if (p)
        p->SetFocus();
}

void CFlatSplitter::Hide(int index) {
    if (m_nHidden >= 0 || index < 0 || index >= int(m_panes.size()) || !m_panes[size_t(index)])
        return;
    const int count = int(m_panes.size());
    int row = -1, col = -1;
    CWnd* active = GetActivePane(&row, &col);
    m_savedSizes = sizes();
    m_nHidden = index;
    CWnd* hidden = m_panes[size_t(index)];
    if (active == hidden && count > 1)
        m_panes[size_t((index + 1) % count)]->SetFocus();
    hidden->ShowWindow(SW_HIDE);
    // The parked pane takes a spare id; the panes after it move up one place.
    hidden->SetDlgCtrlID(AFX_IDW_PANE_FIRST + (m_nRows > 1 ? UINT(count) : 16 * UINT(count)));
    for (int i = index + 1; i < count; ++i)
        m_panes[size_t(i)]->SetDlgCtrlID(IdFromRowCol(m_nRows > 1 ? i - 1 : 0, m_nRows > 1 ? 0 : i - 1));
    if (m_nRows > 1)
        --m_nRows;
    else
        --m_nCols;
}

void CFlatSplitter::Show() {
    if (m_nHidden < 0)
        return;
    const int index = m_nHidden;
    m_nHidden = -1;
    if (m_nHiddenRow >= 0 || orientation() == Qt::Vertical)
        ++m_nRows;
    else
        ++m_nCols;
    for (size_t i = 0; i < m_panes.size(); ++i)
        m_panes[i]->SetDlgCtrlID(IdFromRowCol(m_nRows > 1 ? int(i) : 0, m_nRows > 1 ? 0 : int(i)));
    m_panes[size_t(index)]->ShowWindow(SW_SHOW);
    // Every line gets back its size from before, so the shown one returns to its place.
    setSizes(m_savedSizes);
}

void CFlatSplitter::Replace(CWnd* old, CWnd* view, bool destroyOld) {
    auto it = std::find(m_panes.begin(), m_panes.end(), old);
    if (it == m_panes.end())
        return;
    const int index = int(it - m_panes.begin());
    const QList<int> keep = sizes();
    const UINT id = old->GetDlgCtrlID();
    *it = view;
    view->SetDlgCtrlID(id);
    replaceWidget(index, view->GetWidget());
    view->ShowWindow(SW_SHOW);
    setSizes(keep);
    if (destroyOld) {
        for (auto o = m_owned.begin(); o != m_owned.end(); ++o) {
            if (o->get() == old) {
                m_owned.erase(o);
                return;
            }
        }
        old->GetWidget()->setParent(nullptr);
    }
}

BOOL CFlatSplitter::SwitchView(int row, int col, CWnd* view) {
    CWnd* old = GetPane(row, col);
    if (!old || !view || old == view)
        return FALSE;
    const UINT viewId = view->GetDlgCtrlID();
    Replace(old, view, false);
    // replaceWidget took the old pane out of the splitter; it stays a hidden child with the view's id.
    old->GetWidget()->setParent(this);
    old->GetWidget()->hide();
    old->SetDlgCtrlID(viewId);
    return TRUE;
}

void CFlatSplitter::DeleteView(int row, int col) {
    CWnd* pane = GetPane(row, col);
    if (!pane)
        return;
    if (GetActivePane() == pane) {
        for (CWnd* p : m_panes)
            if (p && p != pane) {
                p->SetFocus();
                break;
            }
    }
    m_panes.erase(std::find(m_panes.begin(), m_panes.end(), pane));
    pane->GetWidget()->hide();
    pane->GetWidget()->setParent(nullptr);
    for (auto o = m_owned.begin(); o != m_owned.end(); ++o)
        if (o->get() == pane) {
            m_owned.erase(o);
            break;
        }
}

void CFlatSplitter::HideRow(int row) {
    if (orientation() != Qt::Vertical)
        return;
    m_nHiddenRow = row;
    Hide(row);
}

void CFlatSplitter::ShowRow() {
    if (m_nHiddenRow < 0)
        return;
    Show();
    m_nHiddenRow = -1;
}

void CFlatSplitter::HideColumn(int col) {
    if (orientation() != Qt::Horizontal)
        return;
    m_nHiddenCol = col;
    Hide(col);
}

void CFlatSplitter::ShowColumn() {
    if (m_nHiddenCol < 0)
        return;
    Show();
    m_nHiddenCol = -1;
}

LRESULT CFlatSplitter::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if ((message == WM_COMMAND || message == WM_NOTIFY) && !HasMessageHandler(message)) {
        if (message == WM_COMMAND && OnCommand(wParam, lParam))
            return 0;
        if (CWnd* p = GetParent())
            return p->SendMessage(message, wParam, lParam);
        return 0;
    }
    return CWndT<QSplitter>::WindowProc(message, wParam, lParam);
}
