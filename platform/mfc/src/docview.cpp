/*
 * Links documents and views in both directions: AddView and RemoveView change the list and the
 * view's m_pDocument together, and either destructor clears the link.
 */
#include "platform/mfc/docview.h"

#include <algorithm>

namespace platform::mfc {

CDocument::~CDocument() {
    for (CView* v : m_views) v->m_pDocument = nullptr;
}

void CDocument::AddView(CView* view) {
    if (!view || view->m_pDocument == this)
        return;
    // Leaving the old document first keeps a view in one list at a time.
    if (view->m_pDocument)
        view->m_pDocument->RemoveView(view);
    m_views.push_back(view);
    view->m_pDocument = this;
}

void CDocument::RemoveView(CView* view) {
    auto it = std::find(m_views.begin(), m_views.end(), view);
    if (it == m_views.end())
        return;
    m_views.erase(it);
    view->m_pDocument = nullptr;
}

void CDocument::UpdateAllViews(CView* sender, LPARAM hint, void* hintObject) {
    // A view may leave the document while it updates.
    const std::vector<CView*> views = m_views;
    // The sender is skipped; a null sender updates every view still attached.
    for (CView* v : views)
        if (v != sender && v->m_pDocument == this)
            v->OnUpdate(sender, hint, hintObject);
}

CView::~CView() {
    if (m_pDocument)
        m_pDocument->RemoveView(this);
}

void CView::OnUpdate(CView*, LPARAM, void*) {}

}  // namespace platform::mfc
