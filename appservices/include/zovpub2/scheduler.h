// Scheduled backup tasks: the task record, the task summary, the process-wide task list with its
// file scheduler.xml, and the task store's exported functions used by the main program and the
// scheduler service.
//
// Each process holds its own list; they meet in scheduler.xml under the machine-wide data mutex
// "Global\Zov_Schedule_Data_Mutex". Every change (create, rename, delete, stamp) reads the file again
// under the mutex, applies itself and saves, so that two processes changing tasks at once lose
// nothing. Saves are atomic (temporary file, fsync, rename); the file, the Task/ folder and the
// account key file belong to root and the admin group and are not readable by others.
#pragma once

#include "platform/win32/named_mutex.h"
#include "platform/win32/types.h"
#include "zovpub2/mailmsg.h"

#include <memory>
#include <mutex>
#include <vector>

struct _DISK_INFOMATION;
class CZovXml;

// Schedule words.
constexpr int SCH_TASK_TYPE = 0;
constexpr int SCH_HOUR = 4;
constexpr int SCH_MINUTE = 5;
constexpr int SCH_RUN_MISSED = 6;
// Kind-dependent words: once Day / periodic Count / daily DayCount / weekly WeeklyCount / monthly day.
constexpr int SCH_WORD8 = 8;
// Once Month / periodic unit / daily form / weekly WeeklyDayMask / monthly WeekdaySeq.
constexpr int SCH_WORD9 = 9;
// Once Year / monthly Weekday.
constexpr int SCH_WORD10 = 10;
// Monthly form.
constexpr int SCH_WORD11 = 11;
constexpr int SCH_WORDS = 12;

// Schedule kinds (word 0).
constexpr LONG TASK_MANUAL = 0;
constexpr LONG TASK_ONCE = 1;
constexpr LONG TASK_PERIODIC = 2;
constexpr LONG TASK_DAILY = 3;
constexpr LONG TASK_WEEKLY = 4;
constexpr LONG TASK_MONTHLY = 5;

// One backed-up partition of a disk task.
struct SCHEDULER_PART {
    WString strFileSys;
    LONG nBootable = 0;
    ULONGLONG ullStart = 0;
    ULONGLONG ullLength = 0;
    ULONGLONG ullUsed = 0;
    WCHAR cDriveLetter = 0;
    bool operator==(const SCHEDULER_PART&) const = default;
};

// One backed-up disk of a disk task.
struct SCHEDULER_DISK {
    WString strDevice;
    WString strModel;
    LONG nDiskNumber = 0;
    LONG nCylinders = 0;
    LONG nHeads = 0;
    LONG nSectors = 0;
    ULONGLONG ullLength = 0;
    std::vector<SCHEDULER_PART> parts;
    bool operator==(const SCHEDULER_DISK&) const = default;
};

// A scheduled task. Times are seconds since 1970-01-01 00:00 UTC.
struct SCHEDULER_TASK {
    WString strName;
    INT64 tmCreateTime = 0;
    INT64 tmLastTime = 0;
    INT64 tmCancelTime = 0;
    LONG nStatus = 0;
    LONG nSignature = 0;
    WString strPath;
    WString strBasename;
    LONG nBackType = 1;
    LONG nCompressLevel = 1;
    WString strComment;
    LONG bOverWrite = 0;
    INT64 nMaxFileSize = 0;
    LONG schedule[SCH_WORDS] = {};
    LONG bFileBak = 0;
    LONG bValidImage = 0;
    std::vector<SCHEDULER_DISK> disks;
    LONG nExcludeFlag = 0;
    WString strExcludeType;
    WString strNetUser;
    WString strNetPassword;
    LONG bValidate = 0;
    MAILMSG mailMsg = {};
};

// The summary of a task shown in lists.
struct ZOVTASK {
    WString strName;
    LONG nTaskType = 0;
    LONG nStatus = 0;
    LONG nSignature = 0;
    WString strSchedule;
    WString strLastRun;
};

// The process-wide task store.
class CScheduler {
public:
    CScheduler() = default;
    ~CScheduler();

    // Opens the data mutex and loads scheduler.xml when this process has not done so yet.
    BOOL Initialize();
    void Uninitialize();
    BOOL LoadScheduler();
    BOOL SaveScheduler();
    BOOL LoadSchedulerTask(CZovXml& doc, SCHEDULER_TASK& task);
    // FALSE when the task holds a text the file cannot carry.
    BOOL SaveSchedulerTask(CZovXml& doc, const SCHEDULER_TASK& task);

    // Due-time evaluation: a copy of the first due task (caller holds the data mutex).
    BOOL GetDueTask(SCHEDULER_TASK& task);

    // The data mutex (recursive for its holder). Lock/Unlock wait without a time limit.
    void Lock();
    void Unlock();
    bool IsInitialized() const;

    // The list, in file order. Entries stay at the same address while their task exists.
    std::vector<SCHEDULER_TASK*> Tasks();
    SCHEDULER_TASK* FindTask(LONG signature);
    // Appends a copy; its address stays valid until the task is deleted.
    SCHEDULER_TASK* AppendTask(const SCHEDULER_TASK& task);
    BOOL RemoveTask(LONG signature);
    // The largest signature, at least 123, plus 1.
    LONG NextSignature();

    // Reloads the file under the mutex before a change (keeps the list when the file cannot be
    // read), so that a change of another process is not overwritten.
    void RefreshForChange();

private:
    BOOL ReadFile(bool setAsideBadFile, bool& fileBad);

    platform::win32::NamedMutex m_mutex;
    std::recursive_mutex m_listLock;
    std::vector<std::unique_ptr<SCHEDULER_TASK>> m_tasks;
    // Tasks dropped by a reload, kept so that pointers handed out earlier stay readable.
    std::vector<std::unique_ptr<SCHEDULER_TASK>> m_retired;
};

extern CScheduler g_Scheduler;

// ---- Task file helpers ----------------------------------------------------------------------------

// The account pair encipherment of the element Data: hex digits of the enciphered UTF-16LE text
// "first U+0001 second U+0000". Empty on failure (a first text holding U+0001 cannot be carried).
WString ZovEncryptAccountPair(const WString& first, const WString& second);
BOOL ZovDecryptAccountPair(const WString& digits, WString& first, WString& second);
// The installation's account key (the key file "account.key" in the program folder, else the
// built-in default); ZovSetAccountKey writes the key file (0640, root and the admin group).
std::string ZovGetAccountKey();
BOOL ZovSetAccountKey(const std::string& key);
// The task file and the folder of the selection copies.
WString ZovSchedulerFilePath();
WString ZovTaskFolder();

// ---- Main program's side (need the service connection g_pCtrl) -------------------------------------

LONG ZovCreateTask(SCHEDULER_TASK& task, const void* source);
BOOL ZovRenameTask(LONG signature, const WCHAR* name);
BOOL ZovDeleteTask(LONG signature);
BOOL ZovGetTask(ZOVTASK& summary);
SCHEDULER_TASK* ZovGetSchTask(LONG signature);
BOOL ZovGetAllTasks(std::vector<ZOVTASK>& array);
LONG ZovGetRunningTask();
BOOL ZovStartTask(LONG signature);
BOOL ZovPauseTask();
BOOL ZovResumeTask(LONG value);
// The task store's client side, for the service connection: Initialize and Uninitialize.
BOOL ZovScheduleInitClient();
void ZovScheduleUninitClient();

// ---- Service's side --------------------------------------------------------------------------------

BOOL ZovScheduleInitFromServ();
BOOL ZovLoadSchedulerFromServ();
BOOL ZovIsTaskTimeOut(SCHEDULER_TASK& task);
BOOL ZovRunTaskFromServ(SCHEDULER_TASK& task, LONG signature, LONG* error);
BOOL ZovUpdateTaskLastTime(LONG signature, BOOL stopped, BOOL errors);
BOOL ZovSelectDisksParts(_DISK_INFOMATION* disks, SCHEDULER_TASK& task);
BOOL ZovRegPsDll(BOOL reg);

// ---- Summaries and due times (exposed for tests) ----------------------------------------------------

WString ZovTaskTimeText(int hour, int minute, int second);
WString ZovTaskScheduleText(const SCHEDULER_TASK& task);
WString ZovTaskLastRunText(const SCHEDULER_TASK& task);
int ZovDaysInMonth(int year, int month);
int ZovNthWeekdayOfMonth(int year, int month, int weekday, int sequence);
// Whether one task is due at now (seconds since 1970).
BOOL ZovIsTaskDue(const SCHEDULER_TASK& task, INT64 now);
