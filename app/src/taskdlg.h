// The tasks panel: the scheduled tasks with their state as the service announces it, the task
// wizards, start now, delete, rename, and the read-only task properties.
#pragma once

#include "panels.h"
#include "zovui/panel.h"
#include "zovwin/tasks.h"

enum : UINT {
    IDC_TASK_LIST = 1040,
    ID_TASK_DISK = 32830,
    ID_TASK_FILE = 32831,
    ID_TASK_START = 32832,
    ID_TASK_DELETE = 32833,
    ID_TASK_RENAME = 32834,
    ID_TASK_PROPERTIES = 32835,
    IDB_TASK_MENU_ICONS = 508,
    IDM_TASK_MENU = 273,
    IDD_TASKPROP = 587,
    IDC_TASKPROP_LIST = 1317,
    IDC_TASKPROP_LABEL = 1318,
    IDC_TASKPROP_GROUP = 1319,
};

class CTaskDlg : public CPanelDlg {
public:
    CTaskDlg();
    ~CTaskDlg() override;
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;

    void OnCreateDiskTask();
    void OnCreateFileTask();
    void OnStartTask();
    void OnDeleteTask();
    void OnRenameTask();
    void OnTaskProperties();
    LRESULT OnTaskRunEvent(WPARAM signature, LPARAM status);
    // Opens or closes the menu bar's items 1 to 4 (the idle update).
    void UpdateMenu();

    // Row helpers.
    int AddTaskRow(const ZOVTASK& task);
    int FindRow(LONG signature) const;
    LONG RowSignature(int row) const;
    int SelectedRow() const;

    CReportList m_list;
    CZovMenuBar m_menuBar;
    LONG m_nRunningTask = 0;
    bool m_bMenuCreated = false;

private:
    // The selected row's signature, or nothing after the "no task selected" message.
    bool TakeSelected(LONG& signature, int& row);
    // Creates the task from a finished wizard; reports a failure.
    void CreateTask(SCHEDULER_TASK& task, const void* source);
};

class CTaskPropDlg : public CZovDialog {
public:
    explicit CTaskPropDlg(const SCHEDULER_TASK* task);
    BOOL OnInitDialog() override;

    CZovInfo m_info;
    CReportList m_list;
    const SCHEDULER_TASK* m_pTask;
};

// The library's name dialog (OK: true, with the name).
bool ZovWinAskName(const WString& title, WString& name);

// Registers the task panel's, the properties' and the schedule page's templates.
void ZovWinRegisterTaskTemplates();
