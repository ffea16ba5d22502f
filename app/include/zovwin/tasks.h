// The task panel's and the task wizards' window-free rules: which menu items are open, the task
// record built from what the wizard's pages chose, and the rows of the task properties.
#pragma once

#include "platform/win32/types.h"
#include "zovpub2/scheduler.h"
#include "zovwin/schedule.h"

#include <vector>

// Menu items 1 to 4 of the task panel.
struct TaskMenuEnable {
    bool start = false, remove = false, rename = false, properties = false;
    bool operator==(const TaskMenuEnable&) const = default;
};

// selected: a row is selected, with the task signature selectedSig; running: the signature of the
// running task as the service announced it (0 when none).
TaskMenuEnable ZovTaskMenuEnable(bool selected, LONG selectedSig, LONG running);

// The backup options the option pages leave for a task.
struct TaskBakOptions {
    LONG backType = 1;
    LONG compressLevel = 1;
    BOOL validate = FALSE;
    BOOL overwrite = FALSE;
    BOOL autoSplit = TRUE;  // not carried into a task
    INT64 splitSize = 0;
    WString comment;
    MAILMSG mail = {};
};

struct BAKOPT;
// What the option pages left in the wizards' options record (g_bakOpt).
TaskBakOptions ZovTaskOptionsFrom(const BAKOPT& opt);

// Everything a task wizard collected by the time Finish was pressed.
struct TaskWizardChoices {
    bool fileTask = false;
    WString archiveFolder, archiveName;
    TaskBakOptions options;
    ScheduleWords schedule{};
    WString netUser, netPassword;
    DWORD append = 0;       // disk task: the backup joins the existing image set
    LONG excludeFlags = 0;  // file task
    WString excludeTypes;   // file task
};

// The new task handed to the store; name, times, status and signature are the store's.
SCHEDULER_TASK ZovBuildTask(const TaskWizardChoices& choices);

// UI string indexes of a task's backup mode and compression level as the properties show them; a
// value the store would not write counts as full backup and normal compression.
int ZovTaskModeTextIndex(LONG backType);
int ZovTaskLevelTextIndex(LONG level);

// A rename is applied only when the new name differs from the old one other than in letter case.
bool ZovTaskRenameApplies(WStringView oldName, WStringView newName);

// One row of the properties' disk list.
struct TaskDiskRow {
    WString text;
    int image = 19;  // 19 disk, 20 partition
    int indent = 0;
    WString fileSys, size, used;  // partitions only
};
// sizeText formats a byte count.
std::vector<TaskDiskRow> ZovTaskDiskRows(const SCHEDULER_TASK& task, WStringView diskWord,
                                         WString (*sizeText)(ULONGLONG));
