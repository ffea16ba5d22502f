// A splitter window that lives in a dialog: panes in one row or one column (the forms the program
// uses), flat bars, the active pane following the focus, rows or columns that hide and come back with
// their size and pane ids, and the panes' commands and notifications passed on to the dialog.
#pragma once

#include <QSplitter>

#include <memory>
#include <vector>

#include "platform/mfc/wnd.h"
#include "zovui/zovui.h"

constexpr UINT AFX_IDW_PANE_FIRST = 0xE900;  // 59648

class CFlatSplitter : public platform::mfc::CWndT<QSplitter> {
public:
    CFlatSplitter();
    // rows x cols with one of them 1.
    BOOL CreateStatic(CWnd* parent, int rows, int cols, UINT id = AFX_IDW_PANE_FIRST - 1);
    // Puts a window in the pane at (row, col), which takes the pane's id.
    BOOL SetPane(int row, int col, CWnd* pane, int size);
    CWnd* GetPane(int row, int col) const;
    static UINT IdFromRowCol(int row, int col) { return AFX_IDW_PANE_FIRST + UINT(row) * 16 + UINT(col); }
    CWnd* GetActivePane(int* row = nullptr, int* col = nullptr) const;
    void SetActivePane(int row, int col, CWnd* wnd = nullptr);
    void HideRow(int row);
    void ShowRow();
    void HideColumn(int col);
    void ShowColumn();
    int GetRowCount() const { return m_nRows; }
    int GetColumnCount() const { return m_nCols; }
    // Puts view in the pane's place: it takes the pane's id and the old one the view's; the old one is
    // hidden. FALSE when view already is the pane.
    BOOL SwitchView(int row, int col, CWnd* view);
    // Replaces the pane by a new window of class T (made and then owned by the splitter), keeping its
    // id and size; FALSE when the pane already is a T.
    template <class T>
    BOOL ReplaceView(int row, int col) {
        CWnd* old = GetPane(row, col);
        if (!old || dynamic_cast<T*>(old))
            return FALSE;
        auto made = std::make_unique<T>();
        CWnd* view = made.get();
        m_owned.push_back(std::move(made));
        Replace(old, view, true);
        return TRUE;
    }
    // Removes the pane (the next one becomes active first when it was).
    void DeleteView(int row, int col);
    // Commands and notifications that no handler here takes go on to the parent.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    int m_nHiddenRow = -1, m_nHiddenCol = -1;

private:
    void Replace(CWnd* old, CWnd* view, bool destroyOld);
    std::vector<std::unique_ptr<CWnd>> m_owned;
    void Hide(int index);
    void Show();
    int m_nRows = 0, m_nCols = 0;
    std::vector<CWnd*> m_panes;  // in order of the line
    int m_nHidden = -1;
    QList<int> m_savedSizes;
};
