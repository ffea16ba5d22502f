// The panel dialogs right of the side panel (home, event log, recovery media, tasks, tools) and the
// dialog that lists the older history logs.
#pragma once

#include <QTreeWidget>

#include "platform/mfc/controls.h"
#include "zovui/base.h"
#include "zovui/buttons.h"
#include "zovui/flat.h"
#include "zovui/menu.h"
#include "zovwin/logview.h"

// A report list: columns, rows inserted at a position, an image per row.
class CReportList : public platform::mfc::CWndT<QTreeWidget> {
public:
    CReportList();
    void SetImageList(const platform::mfc::CImageList* list) { m_images = list; }
    void InsertColumn(int index, const WString& title, int width);
    int InsertItem(int index, const WString& text, int image);
    void SetItemText(int item, int column, const WString& text);
    WString GetItemText(int item, int column) const;
    int GetItemImage(int item) const;
    void DeleteAllItems() { clear(); }
    int GetItemCount() const { return topLevelItemCount(); }

private:
    const platform::mfc::CImageList* m_images = nullptr;
};

// Panel base: the title in the program's title font, the explanation line, and commands of its
// buttons handed to the frame.
class CPanelDlg : public CZovBaseDlg {
public:
    explicit CPanelDlg(UINT templateId) : CZovBaseDlg(templateId) {}
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

protected:
    void SetHeader(const WString& title, const WString& note);
    void SetupCmdBtn(CCmdBtn& btn, UINT id, int captionIndex, int noteIndex, UINT icon);
};

class CHomeDlg : public CPanelDlg {
public:
    CHomeDlg() : CPanelDlg(101) {}
    BOOL OnInitDialog() override;
    CCmdBtn m_btn[6];
};

class CMediaDlg : public CPanelDlg {
public:
    CMediaDlg() : CPanelDlg(103) {}
    BOOL OnInitDialog() override;
    CCmdBtn m_btn[3];
};

class CToolDlg : public CPanelDlg {
public:
    CToolDlg();
    BOOL OnInitDialog() override;
    CCmdBtn m_btn[3];
    std::vector<CCmdBtn*> m_layout;
};

class CLogDlg : public CPanelDlg {
public:
    CLogDlg();
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnShowWindow(BOOL show);
    // Fills the list from a log (empty name: the current one); false when it cannot be opened.
    bool FillFromLog(const WString& name);
    void FillRows(const std::vector<WString>& lines);
    void OnViewLog();
    void OnRefresh();
    void OnLogSettings();
    // The icon index of a row (its entry type).
    int RowImage(int row) const;

    CFlatList m_list;
    CZovMenuBar m_menuBar;
    bool m_menuCreated = false;

protected:
    void showEvent(QShowEvent* e) override;
};

class CViewLogDlg : public CZovDialog {
public:
    CViewLogDlg();
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnDelete();

    CZovBtn m_btnDelete;
    platform::mfc::CListBox m_list;
    WString m_strLogName;
};
