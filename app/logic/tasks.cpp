/*
 * Builds scheduler tasks from backup options and wizard choices, and prepares what a task list
 * shows: the enabled menu commands, the string indexes for mode and level, and the rows of a
 * task's disks. The functions work on their arguments alone and keep nothing between calls.
 */
#include "zovwin/tasks.h"

#include "zovwin/bakopt.h"

#include "platform/win32/format.h"
#include "platform/win32/text.h"

#include <algorithm>

TaskMenuEnable ZovTaskMenuEnable(bool selected, LONG selectedSig, LONG running) {
    TaskMenuEnable e;
    // The running task can be neither started nor deleted, and its name and properties stay closed.
    if (!selected || (running != 0 && selectedSig == running))
        return e;
    e.remove = e.rename = e.properties = true;
    // One task runs at a time.
    e.start = running <= 0;
    return e;
}

TaskBakOptions ZovTaskOptionsFrom(const BAKOPT& opt) {
    TaskBakOptions o;
    o.backType = LONG(opt.backupMode);
    o.compressLevel = LONG(opt.compression);
    o.validate = opt.validate;
    o.overwrite = opt.overwrite;
    o.autoSplit = opt.autoSplit;
    o.splitSize = INT64(opt.splitSize);
    o.comment = opt.comment;
    o.mail = opt.mail;
    return o;
}

// Fills in everything except the task's disks, which ZovTaskDiskRows reads later.
SCHEDULER_TASK ZovBuildTask(const TaskWizardChoices& c) {
    SCHEDULER_TASK t;
    t.strPath = c.archiveFolder;
    t.strBasename = c.archiveName;
    t.nBackType = c.options.backType;
    t.nCompressLevel = c.options.compressLevel;
    t.bValidate = c.options.validate ? 1 : 0;
    t.strComment = c.options.comment;
    t.bOverWrite = c.options.overwrite ? 1 : 0;
    t.nMaxFileSize = c.options.splitSize;
    t.mailMsg = c.options.mail;
    // Relies on t.schedule having room for all the words of c.schedule.
    std::copy(c.schedule.begin(), c.schedule.end(), t.schedule);
    t.strNetUser = c.netUser;
    t.strNetPassword = c.netPassword;
    // Exclusions apply to file tasks only, and append to image tasks only.
    if (c.fileTask) {
        t.bFileBak = 1;
        t.nExcludeFlag = c.excludeFlags;
        t.strExcludeType = c.excludeTypes;
    } else {
        t.bFileBak = 0;
        t.bValidImage = c.append ? 1 : 0;
    }
    return t;
}

// Modes 1 to 3 give 195 to 197; another value, such as 5, falls back to 195.
int ZovTaskModeTextIndex(LONG backType) {
    return 194 + (backType >= 1 && backType <= 3 ? int(backType) : 1);
}

// Levels 0 to 2 give 37 to 39; another value falls back to 38.
int ZovTaskLevelTextIndex(LONG level) {
    return 37 + (level >= 0 && level <= 2 ? int(level) : 1);
}

// Case is ignored, so changing "Daily" to "daily" does not count as a rename.
bool ZovTaskRenameApplies(WStringView oldName, WStringView newName) {
    return platform::win32::CompareNoCase(oldName, newName) != 0;
}

// The rows form a flat list: a disk row is followed directly by its partitions, which are set
// apart by indent 1. Sizes are passed to sizeText in bytes, from sectors of 512.
std::vector<TaskDiskRow> ZovTaskDiskRows(const SCHEDULER_TASK& task, WStringView diskWord,
                                         WString (*sizeText)(ULONGLONG)) {
    std::vector<TaskDiskRow> rows;
    for (const SCHEDULER_DISK& d : task.disks) {
        TaskDiskRow disk;
        disk.text = platform::win32::Format(u"%s %u", diskWord, DWORD(d.nDiskNumber));
        rows.push_back(std::move(disk));
        for (const SCHEDULER_PART& p : d.parts) {
            TaskDiskRow part;
            part.text = p.cDriveLetter ? platform::win32::Format(u"%c:", p.cDriveLetter) : WString(u"-");
            part.image = 20;
            part.indent = 1;
            part.fileSys = p.strFileSys;
            part.size = sizeText(p.ullLength * 512);
            part.used = sizeText(p.ullUsed * 512);
            rows.push_back(std::move(part));
        }
    }
    return rows;
}
