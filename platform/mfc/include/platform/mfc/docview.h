// Documents and views: a document keeps the views that show it and tells them of changes; a view is
// a window that shows one document. A view class is a mixin beside the window class it is, so a tree,
// a list or a plain window can each be a view.
#pragma once

#include <vector>

#include "platform/mfc/types.h"

namespace platform::mfc {

class CView;

class CDocument {
public:
    CDocument() = default;
    virtual ~CDocument();
    CDocument(const CDocument&) = delete;
    CDocument& operator=(const CDocument&) = delete;

    void AddView(CView* view);
    void RemoveView(CView* view);
    const std::vector<CView*>& GetViews() const { return m_views; }
    // Calls OnUpdate of every view except sender.
    void UpdateAllViews(CView* sender, LPARAM hint = 0, void* hintObject = nullptr);
    void SetModifiedFlag(BOOL modified = TRUE) { m_bModified = modified; }
    BOOL IsModified() const { return m_bModified; }

private:
    std::vector<CView*> m_views;
    BOOL m_bModified = FALSE;
};

class CView {
public:
    CView() = default;
    virtual ~CView();
    CView(const CView&) = delete;
    CView& operator=(const CView&) = delete;

    CDocument* GetDocument() const { return m_pDocument; }
    // After the view is placed and has its document; the default updates it once.
    virtual void OnInitialUpdate() { OnUpdate(nullptr, 0, nullptr); }
    virtual void OnUpdate(CView* sender, LPARAM hint, void* hintObject);

private:
    friend class CDocument;
    CDocument* m_pDocument = nullptr;
};

}  // namespace platform::mfc
