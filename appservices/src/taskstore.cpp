// The task store's exported functions: the main program's side (through the service connection)
// and the service's side, the task summaries and the matching of a disk task to the disks present.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"
#include "zovpub2/scheduler.h"
#include "zovpub2/zovctrl.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/errors.h"
#include "zovpub/lang.h"
#include "zovpub/util.h"

#include <ctime>

using namespace platform::win32;
using namespace zovpub2;

namespace {

// Creates, edits, starts and describes the backup tasks held in g_Scheduler. The main program's
// task calls need g_pCtrl and fail without it. Creating, renaming and deleting follow one path:
// lock through Held, RefreshForChange, edit, SaveScheduler, unlock, then tell the service to
// reload. Starting, pausing and resuming are passed on to the service. The service's own functions
// work on g_Scheduler directly, and ZovSelectDisksParts finds again on the present disks what
// AddDiskToTask recorded.
constexpr HRESULT kS_OK = 0;

// Ties the scheduler lock to a scope, so the early returns for an unknown task release it too.
struct Held {
    Held() { g_Scheduler.Lock(); }
    ~Held() { g_Scheduler.Unlock(); }
};

// Signature 7 gives Task/FileTask7.xml in the data folder. ZovCreateTask writes this file and
// ZovDeleteTask removes it, so both must build the name here.
std::string SelectionCopyPath(LONG signature) {
    return DataFolder() + "Task/FileTask" + std::to_string(signature) + ".xml";
}

// Texts the task file cannot carry: a NUL anywhere, the pair separator in the first text of a pair.
bool CarriesAllTexts(const SCHEDULER_TASK& t) {
    for (const WString* s :
         {&t.strPath, &t.strBasename, &t.strComment, &t.strExcludeType, &t.strNetUser, &t.strNetPassword})
        if (s->find(u'\0') != WString::npos)
            return false;
    // The user is the first text of its pair, so a separator inside it would shift the split. In
    // the password, the second text, the separator is allowed.
    if (t.strNetUser.find(u'\x0001') != WString::npos)
        return false;
    return ZovMailGetField(t.mailMsg.szAccount).find('\x01') == std::string::npos;
}

// The result is ignored: the change is already saved, and the caller's outcome does not depend on
// the service's answer.
void ReloadService() {
    if (g_pCtrl)
        g_pCtrl->ReloadScheduleSettings();
}

WString FileSysName(const BACKUP_PARTITION_INFO* p) {
    // A missing file system record and an empty name both give the "unknown" text.
    if (p->file_system && p->file_system->name[0])
        return FromField(p->file_system->name, 16);
    return Pub2Text(STR_UNKNOW);
}

// The disks and partitions of the model that are selected for backup.
void AddDiskToTask(SCHEDULER_TASK& task, _DISK_INFOMATION* first) {
    for (_DISK_INFOMATION* d = first; d; d = d->next) {
        SCHEDULER_DISK disk;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p)) {
            // A partition counts if it can be backed up and either its whole disk or the partition
            // itself is selected.
            if (!zov_partition_is_backup(p) || !(d->whole_disk || p->selected))
                continue;
            SCHEDULER_PART part;
            part.strFileSys = FileSysName(p);
            part.nBootable = zov_partition_is_bootable(p) ? 1 : 0;
            part.ullStart = p->start;
            part.ullLength = p->length;
            part.ullUsed = p->head.used_sectors;
            part.cDriveLetter = p->head.drive_letter;
            disk.parts.push_back(part);
        }
        // A disk without a chosen partition leaves no record. ZovCreateTask relies on this when it
        // takes an empty list to mean that nothing was selected.
        if (disk.parts.empty())
            continue;
        // The device path, the total sectors, and the start and length of each partition are what
        // ZovSelectDisksParts later compares. Recording them differently would stop stored tasks
        // from matching their disks.
        disk.strDevice = FromField(d->device_path, 260);
        disk.strModel = FromField(d->name, 64);
        disk.nDiskNumber = LONG(d->disk_number);
        disk.nCylinders = LONG(d->geometry.cylinders);
        disk.nHeads = LONG(d->geometry.heads);
        disk.nSectors = LONG(d->geometry.sectors_per_track);
        disk.ullLength = d->geometry.total_sectors;
        task.disks.push_back(std::move(disk));
    }
}

// Counts from Sunday as 0, like tm_wday, and needs the seven day texts to have consecutive ids
// from STR_SUNDAY. Other values give an empty text.
WString WeekdayName(int wd) {
    return wd >= 0 && wd <= 6 ? Pub2Text(STR_SUNDAY + wd) : WString();
}

void FillTaskInfo(const SCHEDULER_TASK& t, ZOVTASK& s) {
    s.strName = t.strName;
    s.nTaskType = t.schedule[SCH_TASK_TYPE];
    // The stored status; ZovGetAllTasks replaces it with the live one.
    s.nStatus = t.nStatus;
    s.nSignature = t.nSignature;
    s.strSchedule = ZovTaskScheduleText(t);
    s.strLastRun = ZovTaskLastRunText(t);
}

}  // namespace

// ---- Texts -----------------------------------------------------------------------------------------

WString ZovTaskTimeText(int hour, int minute, int second) {
    // An hour outside 0 to 23 gives an empty text; minute and second are not checked.
    if (hour < 0 || hour > 23)
        return {};
    int shown;
    int suffix;
    // On the 12-hour clock both hour 0 and hour 12 show as 12. The exact hour has its own word:
    // 0:00 is midnight and 12:00 is noon, while 0:30 takes the AM text and 12:30 the PM text.
    if (hour == 0) {
        shown = 12;
        suffix = minute == 0 ? STR_MID_NIGHT : STR_AM;
    } else if (hour < 12) {
        shown = hour;
        suffix = STR_AM;
    } else if (hour == 12) {
        shown = 12;
        suffix = minute == 0 ? STR_NOON : STR_PM;
    } else {
        shown = hour - 12;
        suffix = STR_PM;
    }
    if (ZovLangIsChinese())
        return Format(u"%s%d:%d", Pub2Text(suffix), shown, minute);
    // The numbers are not padded: 15, 7, 0 gives 3:7:0 and the PM text. The Chinese form above
    // leaves out the seconds and puts the suffix first.
    return Format(u"%d:%d:%d %s", shown, minute, second, Pub2Text(suffix));
}

WString ZovTaskLastRunText(const SCHEDULER_TASK& t) {
    // Zero means that no run has finished cleanly yet: ZovCreateTask sets it, and
    // ZovUpdateTaskLastTime replaces it only after a run without stop or errors.
    if (t.tmLastTime == 0)
        return {};
    time_t tt = time_t(t.tmLastTime);
    struct tm tm {};
    if (!::localtime_r(&tt, &tm))
        return {};
    WString tod = ZovTaskTimeText(tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ZovLangIsChinese())
        return Format(u"%d-%d-%d(%s) ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      WeekdayName(tm.tm_wday)) +
               tod;
    char date[128];
    // When strftime returns 0 the buffer's content is undefined, so it is emptied and the time
    // stands alone.
    if (!std::strftime(date, sizeof date, " %A, %B %d, %Y", &tm))
        date[0] = 0;
    return tod + FromUtf8(date);
}

// The type decides what the numbered schedule words mean: SCH_WORD8 is the day of a one-time task
// but the interval of a periodic one. Chinese templates take the time last, the others first, so
// the argument order in each branch must match the template of that language. An unknown type or
// mode gives an empty text.
WString ZovTaskScheduleText(const SCHEDULER_TASK& t) {
    const LONG* w = t.schedule;
    const bool zh = ZovLangIsChinese();
    WString tod = ZovTaskTimeText(w[SCH_HOUR], w[SCH_MINUTE], 0);
    switch (w[SCH_TASK_TYPE]) {
        case TASK_MANUAL:
            return Pub2Text(STR_TASK_MANUALLY_DESCR);
        case TASK_ONCE: {
            int day = w[SCH_WORD8], month = w[SCH_WORD9], year = w[SCH_WORD10];
            struct tm tm {};
            bool valid = day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 1971 && year <= 2037;
            if (valid) {
                tm.tm_year = year - 1900;
                tm.tm_mon = month - 1;
                tm.tm_mday = day;
                tm.tm_hour = w[SCH_HOUR];
                tm.tm_min = w[SCH_MINUTE];
                // A negative value lets the library decide whether daylight saving time applies.
                tm.tm_isdst = -1;
                // The call also fills in tm_wday, which the texts below need for the name of the
                // day.
                valid = ::mktime(&tm) >= 0;
            }
            if (!valid)
                return Format(u"Invalid schedule time: %d, %d, %d", year, month, day);
            WString fmt = Pub2Text(STR_TASK_ONETIME_DESCR);
            if (zh)
                return Format(fmt, year, month, day, WeekdayName(tm.tm_wday), tod);
            return Format(fmt, tod, WeekdayName(tm.tm_wday), Pub2Text(STR_JANUARY + month - 1), day, year);
        }
        case TASK_PERIODIC: {
            // Unit 0 is hours and 1 is minutes: 30 with unit 1 reads as 30 minutes.
            int unit = w[SCH_WORD9];
            if (unit != 0 && unit != 1)
                return {};
            return Format(Pub2Text(STR_TASK_PERIOD_DESCR), w[SCH_WORD8],
                          Pub2Text(unit == 0 ? STR_HOURS : STR_MINUTES));
        }
        case TASK_DAILY:
            switch (w[SCH_WORD9]) {
                case 0:
                    return Format(Pub2Text(STR_TASK_DAILY_DESCR1), tod);
                case 1:
                    return Format(Pub2Text(STR_TASK_DAILY_DESCR2), tod);
                // Of the three daily modes only this one shows the number in SCH_WORD8.
                case 2:
                    if (zh)
                        return Format(Pub2Text(STR_TASK_DAILY_DESCR3), w[SCH_WORD8], tod);
                    return Format(Pub2Text(STR_TASK_DAILY_DESCR3), tod, w[SCH_WORD8]);
            }
            return {};
        case TASK_WEEKLY: {
            WString days;
            // Bit d stands for weekday d, with Sunday in bit 0: a mask of 42 (2 + 8 + 32) lists
            // Monday, Wednesday and Friday.
            for (int d = 0; d < 7; ++d)
                if (w[SCH_WORD9] & (1 << d))
                    days += Format(u"%s ", WeekdayName(d));
            if (zh)
                return Format(Pub2Text(STR_TASK_WEKKLY_DESCR), w[SCH_WORD8], days, tod);
            return Format(Pub2Text(STR_TASK_WEKKLY_DESCR), tod, w[SCH_WORD8], days);
        }
        case TASK_MONTHLY:
            // SCH_WORD11 chooses the monthly form: 0 shows the number in SCH_WORD8, 1 an ordinal
            // and a weekday.
            if (w[SCH_WORD11] == 0) {
                if (zh)
                    return Format(Pub2Text(STR_TASK_MONTHLY_DESCR1), w[SCH_WORD8], tod);
                return Format(Pub2Text(STR_TASK_MONTHLY_DESCR1), tod, w[SCH_WORD8]);
            }
            if (w[SCH_WORD11] == 1) {
                // The ordinals are consecutive texts from STR_FIRST: index 1 with weekday 2 is the
                // second Tuesday. An index outside 0 to 4 shows a fixed error text instead.
                WString ord = Pub2Text(STR_FIRST + w[SCH_WORD9]);
                WString wd = WeekdayName(w[SCH_WORD10]);
                if (w[SCH_WORD9] < 0 || w[SCH_WORD9] > 4)
                    ord = u"Invalid Index";
                if (zh)
                    return Format(Pub2Text(STR_TASK_MONTHLY_DESCR2), ord, wd, tod);
                return Format(Pub2Text(STR_TASK_MONTHLY_DESCR2), tod, ord, wd);
            }
            return {};
    }
    return {};
}

// ---- Main program's side ---------------------------------------------------------------------------

BOOL ZovScheduleInitClient() {
    return g_Scheduler.Initialize();
}

void ZovScheduleUninitClient() {
    g_Scheduler.Uninitialize();
}

// The type of source depends on task.bFileBak: the path of a selection file as UTF-16 text if set,
// otherwise the first _DISK_INFOMATION of a list. Creation time, status, signature and name are
// overwritten in the caller's task. Returns the new signature, or 0 on failure.
LONG ZovCreateTask(SCHEDULER_TASK& task, const void* source) {
    if (!g_pCtrl)
        return 0;
    LONG result = 0;
    DWORD error = ERROR_SUCCESS;
    {
        Held h;
        g_Scheduler.RefreshForChange();
        task.tmCreateTime = ZovPub2Now();
        task.tmLastTime = task.tmCancelTime = 0;
        task.nStatus = 1;
        // Taken before the selection is copied, because the name of the copy is built from it.
        task.nSignature = g_Scheduler.NextSignature();
        task.strName = Pub2Text(STR_NEW_TASK);
        bool ok = true;
        if (!CarriesAllTexts(task)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            P2TRACE(ZOV_TRACE_ERROR, 0, u"Task texts cannot be stored");
            ok = false;
        } else if (task.bFileBak) {
            std::string folder = DataFolder() + "Task";
            const WCHAR* selection = static_cast<const WCHAR*>(source);
            std::string from;
            // Mode 02770 gives owner and group full access and others none; the set-group-ID bit
            // makes new files in the folder take its group. The copy gets 0660, read and write for
            // the same two.
            if (!MakeDirs(folder, 02770)) {
                SetLastErrorFromErrno();
                P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create dir '%S' failed", folder);
                ok = false;
            } else {
                SetSharedRights(folder, 02770);
                std::string to = SelectionCopyPath(task.nSignature);
                // The task gets a copy of its own, so later changes to the caller's selection file
                // do not affect it. The null test comes first and keeps a missing path away from
                // the conversion.
                if (!selection || !ZovPosixPath(selection, from) || !CopyFile(from, to, false)) {
                    P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Copy file '%s' failed",
                            selection ? selection : u"");
                    ok = false;
                } else {
                    SetSharedRights(to, 0660);
                }
            }
        } else {
            // Drops records already in the caller's task, so the list holds only the present
            // selection.
            task.disks.clear();
            AddDiskToTask(task, static_cast<_DISK_INFOMATION*>(const_cast<void*>(source)));
            if (task.disks.empty()) {
                P2TRACE(ZOV_TRACE_ERROR, 0, u"There is no disk to bak");
                ok = false;
            }
        }
        if (ok) {
            g_Scheduler.AppendTask(task);
            result = task.nSignature;
        } else {
            // Kept now because saving and reloading may change the last error; it is set again
            // just before the return.
            error = GetLastError();
        }
        g_Scheduler.SaveScheduler();
    }
    // Outside the data mutex: the service takes it to reload.
    ReloadService();
    if (!result)
        SetLastError(error);
    return result;
}

BOOL ZovRenameTask(LONG signature, const WCHAR* name) {
    if (!g_pCtrl)
        return FALSE;
    {
        Held h;
        // Refreshed before the lookup, so that t is found in the data that is then edited and
        // saved.
        g_Scheduler.RefreshForChange();
        SCHEDULER_TASK* t = g_Scheduler.FindTask(signature);
        if (!t) {
            SetLastError(ZOV_ERR_TASK_NOT_FOUND);
            return FALSE;
        }
        // A null name is stored as an empty one.
        t->strName = name ? name : u"";
        g_Scheduler.SaveScheduler();
    }
    ReloadService();
    return TRUE;
}

BOOL ZovDeleteTask(LONG signature) {
    if (!g_pCtrl)
        return FALSE;
    {
        Held h;
        g_Scheduler.RefreshForChange();
        if (!g_Scheduler.FindTask(signature)) {
            SetLastError(ZOV_ERR_TASK_NOT_FOUND);
            return FALSE;
        }
        std::string copy = SelectionCopyPath(signature);
        // Tasks that back up disks have no selection copy. The result of the deletion is ignored,
        // so the task goes even if its file stays.
        if (PathExists(copy))
            DeleteFile(copy);
        g_Scheduler.RemoveTask(signature);
        g_Scheduler.SaveScheduler();
    }
    ReloadService();
    return TRUE;
}

// summary.nSignature is the input; the other fields are filled from the task found. The status is
// the stored one, not whether the task is running now.
BOOL ZovGetTask(ZOVTASK& summary) {
    if (!g_pCtrl)
        return FALSE;
    SCHEDULER_TASK* t = g_Scheduler.FindTask(summary.nSignature);
    if (!t) {
        SetLastError(ZOV_ERR_TASK_NOT_FOUND);
        return FALSE;
    }
    FillTaskInfo(*t, summary);
    return TRUE;
}

// Returns the scheduler's own object, not a copy. The caller must not free it or use it after the
// task has been removed.
SCHEDULER_TASK* ZovGetSchTask(LONG signature) {
    if (!g_pCtrl)
        return nullptr;
    SCHEDULER_TASK* t = g_Scheduler.FindTask(signature);
    if (!t)
        SetLastError(ZOV_ERR_TASK_NOT_FOUND);
    return t;
}

// Returns the signature of the running task, 0 when none runs and -1 when the service could not be
// asked. The high half is not used, matching the 0 that ZovStartTask sends for it.
LONG ZovGetRunningTask() {
    if (!g_pCtrl)
        return -1;
    LONG low = 0, high = 0, status = -1;
    if (g_pCtrl->GetTaskStatus(&low, &high, &status) != kS_OK)
        return -1;
    return status == 0 ? low : 0;
}

BOOL ZovGetAllTasks(std::vector<ZOVTASK>& array) {
    if (!g_pCtrl)
        return FALSE;
    // Asked before the array is touched, so a failure leaves it unchanged. On success the tasks
    // are appended to what the array already holds.
    LONG running = ZovGetRunningTask();
    if (running < 0)
        return FALSE;
    for (SCHEDULER_TASK* t : g_Scheduler.Tasks()) {
        ZOVTASK s;
        FillTaskInfo(*t, s);
        // Status 0 marks the running task and 1 the others, whatever the stored status says.
        s.nStatus = (running != 0 && t->nSignature == running) ? 0 : 1;
        array.push_back(std::move(s));
    }
    return TRUE;
}

BOOL ZovStartTask(LONG signature) {
    if (!g_pCtrl)
        return FALSE;
    LONG error = 0;
    // Only S_OK means started: the service refuses with S_FALSE.
    if (g_pCtrl->RunScheduleTask(0, signature, &error) == kS_OK)
        return TRUE;
    // These codes come from the service; 1 is the value ZovRunTaskFromServ writes when it does not
    // find the task.
    switch (error) {
        case 0:
            SetLastError(ZOV_ERR_TASK_RUNNING);
            break;
        case 1:
            SetLastError(ZOV_ERR_TASK_NOT_FOUND);
            break;
        case 2:
            SetLastError(ZOV_ERR_TASK_COPY);
            break;
        default:
            SetLastError(ZOV_ERR_TASK_UNKNOW);
            break;
    }
    return FALSE;
}

BOOL ZovPauseTask() {
    // Only S_OK counts as paused, so another success code such as S_FALSE gives FALSE.
    // ZovResumeTask follows the same rule.
    return g_pCtrl && g_pCtrl->TestThreadPause(0) == kS_OK;
}

BOOL ZovResumeTask(LONG value) {
    return g_pCtrl && g_pCtrl->TestThreadResume(value) == kS_OK;
}

// ---- Service's side --------------------------------------------------------------------------------

BOOL ZovScheduleInitFromServ() {
    return g_Scheduler.Initialize();
}

BOOL ZovLoadSchedulerFromServ() {
    return g_Scheduler.LoadScheduler();
}

BOOL ZovIsTaskTimeOut(SCHEDULER_TASK& task) {
    Held h;
    return g_Scheduler.GetDueTask(task);
}

BOOL ZovRunTaskFromServ(SCHEDULER_TASK& task, LONG signature, LONG* error) {
    Held h;
    SCHEDULER_TASK* t = g_Scheduler.FindTask(signature);
    if (!t) {
        P2TRACE(ZOV_TRACE_ERROR, 0, u"FindTask(%d) failed!", signature);
        if (error)
            *error = 1;
        return FALSE;
    }
    // A copy, so the run can go on after the lock is released and is not affected by later edits.
    // On success *error is not written.
    task = *t;
    return TRUE;
}

BOOL ZovUpdateTaskLastTime(LONG signature, BOOL stopped, BOOL errors) {
    Held h;
    g_Scheduler.RefreshForChange();
    SCHEDULER_TASK* t = g_Scheduler.FindTask(signature);
    if (!t)
        return FALSE;
    // Only a run that was neither stopped nor had errors moves the last-run time. Otherwise the
    // cancel time is set and the time of the last clean run stays.
    if (!stopped && !errors)
        t->tmLastTime = ZovPub2Now();
    else
        t->tmCancelTime = ZovPub2Now();
    g_Scheduler.SaveScheduler();
    return TRUE;
}

// Marks the recorded partitions as selected in the model of the present disks. It stops at the
// first one that does not match, and marks made before that stay, so after FALSE the model must
// not be used as a complete selection. A task without disk records gives TRUE.
BOOL ZovSelectDisksParts(_DISK_INFOMATION* disks, SCHEDULER_TASK& task) {
    for (const SCHEDULER_DISK& rec : task.disks) {
        _DISK_INFOMATION* d = disks;
        for (; d; d = d->next)
            if (FromField(d->device_path, 260) == rec.strDevice)
                break;
        // The size must agree as well, so a disk of another size under the same device path is
        // refused.
        if (!d || d->geometry.total_sectors != rec.ullLength)
            return FALSE;
        for (const SCHEDULER_PART& pr : rec.parts) {
            BACKUP_PARTITION_INFO* found = nullptr;
            for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p && !found;
                 p = zov_disk_next_partition(d, p))
                if (zov_partition_is_backup(p) && p->start == pr.ullStart && p->length == pr.ullLength)
                    found = p;
            if (!found)
                return FALSE;
            found->selected = 1;
        }
    }
    return TRUE;
}

BOOL ZovRegPsDll(BOOL reg) {
    // The service's interface needs no marshalling library on the bus: nothing to register.
    P2TRACE(ZOV_TRACE_INFO, 0, u"%s not found", reg ? u"DllRegisterServer" : u"DllUnregisterServer");
    return TRUE;
}
