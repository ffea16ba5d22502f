// What the task panel and the task wizards use of the task store and the service connection; tests
// put a store of their own in its place.
#pragma once

#include "zovpub2/scheduler.h"

class ITaskStore {
public:
    virtual BOOL GetAllTasks(std::vector<ZOVTASK>& tasks) = 0;
    virtual BOOL GetTask(ZOVTASK& summary) = 0;
    virtual SCHEDULER_TASK* GetSchTask(LONG signature) = 0;
    virtual LONG CreateTask(SCHEDULER_TASK& task, const void* source) = 0;
    virtual BOOL StartTask(LONG signature) = 0;
    virtual BOOL DeleteTask(LONG signature) = 0;
    virtual BOOL RenameTask(LONG signature, const WCHAR* name) = 0;
    virtual BOOL SetTaskNotifyWnd(HWND hwnd) = 0;

protected:
    virtual ~ITaskStore() = default;
};

// The store in use: the library's, unless a test set another (null restores the library's).
ITaskStore& ZovWinTaskStore();
void ZovWinSetTaskStore(ITaskStore* store);
