/*
 * Forwards the task panel's and wizards' store calls to the library's free functions, one to one,
 * and lets a caller put another store in their place. ZovWinTaskStore chooses the target anew at
 * each call.
 */
#include "taskstore.h"

#include "zovpub2/servconn.h"

namespace {

class LibraryTaskStore : public ITaskStore {
public:
    BOOL GetAllTasks(std::vector<ZOVTASK>& tasks) override { return ZovGetAllTasks(tasks); }
    BOOL GetTask(ZOVTASK& summary) override { return ZovGetTask(summary); }
    SCHEDULER_TASK* GetSchTask(LONG signature) override { return ZovGetSchTask(signature); }
    LONG CreateTask(SCHEDULER_TASK& task, const void* source) override { return ZovCreateTask(task, source); }
    BOOL StartTask(LONG signature) override { return ZovStartTask(signature); }
    BOOL DeleteTask(LONG signature) override { return ZovDeleteTask(signature); }
    BOOL RenameTask(LONG signature, const WCHAR* name) override { return ZovRenameTask(signature, name); }
    BOOL SetTaskNotifyWnd(HWND hwnd) override { return ZovSetTaskNotifyWnd(hwnd); }
};

ITaskStore* g_store = nullptr;

}  // namespace

ITaskStore& ZovWinTaskStore() {
    static LibraryTaskStore library;
    return g_store ? *g_store : library;
}

// The pointer is borrowed, so reset it before the store it names is destroyed.
void ZovWinSetTaskStore(ITaskStore* store) {
    g_store = store;
}
