// A splitter window that lives in a dialog: a static grid of panes (up to 16 rows and 16 columns)
// with flat 8-pixel bars the user drags, the active pane following the focus, rows or columns that
// hide and come back with their size and pane ids, views made in their panes with a document, and
// the panes' commands and notifications passed on to the dialog.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "platform/mfc/dc.h"
#include "platform/mfc/docview.h"
#include "platform/mfc/wnd.h"
#include "zovui/zovui.h"

constexpr UINT AFX_IDW_PANE_FIRST = 0xE900;  // 59648

class CFlatSplitter : public platform::mfc::CWndT<QWidget> {
public:
    enum ESplitType { splitBox, splitBar, splitIntersection, splitBorder };
    // Hit codes: the bar below visible row i, right of visible column i, and their crossings.
    enum : int { noHit = 0, rowBar1 = 101, colBar1 = 201, intersection1 = 301 };

    CFlatSplitter();
    ~CFlatSplitter() override;
    // rows and cols from 1 to 16.
    BOOL CreateStatic(CWnd* parent, int rows, int cols, UINT id = AFX_IDW_PANE_FIRST - 1);
    // Puts a window in the pane at (row, col), which takes the pane's id. size is the column's width
    // in a one-row splitter, else the row's height in a one-column one, else both.
    BOOL SetPane(int row, int col, CWnd* pane, int size);
    BOOL SetPane(int row, int col, CWnd* pane, int cx, int cy);
    // Makes a window of class T in the pane (owned by the splitter); a view joins doc and gets its
    // initial update.
    template <class T>
    T* CreateView(int row, int col, platform::mfc::CSize size, platform::mfc::CDocument* doc = nullptr) {
        auto made = std::make_unique<T>();
        T* view = made.get();
        if (!view->CreateChild(WS_CHILD | WS_VISIBLE, platform::mfc::CRect(), this, IdFromRowCol(row, col)))
            return nullptr;
        m_owned.push_back(std::move(made));
        if (!SetPane(row, col, view, size.cx, size.cy))
            return nullptr;
        AttachView(view, doc);
        return view;
    }
    CWnd* GetPane(int row, int col) const;
    static UINT IdFromRowCol(int row, int col) { return AFX_IDW_PANE_FIRST + UINT(row) * 16 + UINT(col); }
    void SetColumnInfo(int col, int ideal, int min);
    void SetRowInfo(int row, int ideal, int min);
    void GetColumnInfo(int col, int& current, int& min) const;
    void GetRowInfo(int row, int& current, int& min) const;
    void RecalcLayout();

    CWnd* GetActivePane(int* row = nullptr, int* col = nullptr) const;
    void SetActivePane(int row, int col, CWnd* wnd = nullptr);
    void HideRow(int row) { HideLine(true, row); }
    void ShowRow() { ShowLine(true); }
    void HideColumn(int col) { HideLine(false, col); }
    void ShowColumn() { ShowLine(false); }
    // Visible rows and columns.
    int GetRowCount() const { return m_nRows; }
    int GetColumnCount() const { return m_nCols; }
    // Puts view in the pane's place: it takes the pane's id and the old one the view's; the old one is
    // hidden. FALSE when view already is the pane.
    BOOL SwitchView(int row, int col, CWnd* view);
    // Replaces the pane by a new window of class T (made and then owned by the splitter) with the old
    // view's document, id and size; FALSE when the pane already is a T.
    template <class T>
    BOOL ReplaceView(int row, int col) {
        CWnd* old = GetPane(row, col);
        if (!old || dynamic_cast<T*>(old))
            return FALSE;
        auto made = std::make_unique<T>();
        T* view = made.get();
        if (!view->CreateChild(WS_CHILD | WS_VISIBLE, platform::mfc::CRect(), this, old->GetDlgCtrlID()))
            return FALSE;
        m_owned.push_back(std::move(made));
        auto* oldView = dynamic_cast<platform::mfc::CView*>(old);
        platform::mfc::CDocument* doc = oldView ? oldView->GetDocument() : nullptr;
        Replace(old, view, true);
        AttachView(view, doc);
        return TRUE;
    }
    // Removes the pane (the next one becomes active first when it was).
    void DeleteView(int row, int col);
    // Begins dragging the bar or crossing of a hit code, as a press on it does.
    void StartTracking(int hit);
    int HitTest(platform::mfc::CPoint point) const;
    virtual void OnDrawSplitter(platform::mfc::CDC* dc, ESplitType type, const platform::mfc::CRect& rect);
    // Commands and notifications that no handler here takes go on to the parent.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    void OnPaint() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnMouseMove(UINT flags, platform::mfc::CPoint point) override;
    void OnLButtonDown(UINT flags, platform::mfc::CPoint point) override;
    void OnLButtonUp(UINT flags, platform::mfc::CPoint point) override;

    int m_cxSplitter = 8, m_cySplitter = 8;
    int m_nHiddenRow = -1, m_nHiddenCol = -1;

private:
    struct Line {
        int ideal = 0, min = 10, current = 0, pos = 0;
    };
    void HideLine(bool row, int index);
    void ShowLine(bool row);
    void AttachView(CWnd* view, platform::mfc::CDocument* doc);
    void Replace(CWnd* old, CWnd* view, bool destroyOld);
    void Renumber();
    void Release(CWnd* pane);
    std::vector<int> VisibleRows() const;
    std::vector<int> VisibleCols() const;
    bool Cell(int row, int col, int& r, int& c) const;  // visible -> physical
    std::vector<std::vector<CWnd*>> m_grid;             // [physical row][physical column]
    std::vector<Line> m_rows, m_cols;
    std::vector<std::unique_ptr<CWnd>> m_owned;
    int m_nRows = 0, m_nCols = 0;
    int m_nTrack = noHit;
    platform::mfc::CPoint m_trackStart;
    int m_trackRowSize = 0, m_trackColSize = 0;
};
