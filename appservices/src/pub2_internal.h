// Shared inside the application services library: its language table, trace shorthand, settings
// file and the rights of the files it keeps beside the program.
#pragma once

#include "platform/win32/types.h"
#include "zovpub/lang.h"
#include "zovpub/trace.h"

#include <string>

namespace zovpub2 {

// Positions in the library's language table ("ZovPub2.dll").
enum Pub2Str : int {
    STR_NEW_TASK,
    STR_UNKNOW,
    STR_FIRST,
    STR_SECOND,
    STR_THIRD,
    STR_FOURTH,
    STR_LAST,
    STR_SUNDAY,
    STR_MONDAY,
    STR_TUESDAY,
    STR_WEDNESDAY,
    STR_THURSDAY,
    STR_FRIDAY,
    STR_SATURDAY,
    STR_JANUARY,
    STR_FEBRUARY,
    STR_MARCH,
    STR_APRIL,
    STR_MAY,
    STR_JUNE,
    STR_JULY,
    STR_AUGUST,
    STR_SEPTEMBER,
    STR_OCTOBER,
    STR_NOVEMBER,
    STR_DECEMBER,
    STR_AM,
    STR_PM,
    STR_MID_NIGHT,
    STR_NOON,
    STR_HOURS,
    STR_MINUTES,
    STR_SECONDS,
    STR_TIME_REMAINING,
    STR_TASK_MANUALLY_DESCR,
    STR_TASK_ONETIME_DESCR,
    STR_TASK_PERIOD_DESCR,
    STR_TASK_DAILY_DESCR1,
    STR_TASK_DAILY_DESCR2,
    STR_TASK_DAILY_DESCR3,
    STR_TASK_WEKKLY_DESCR,
    STR_TASK_MONTHLY_DESCR1,
    STR_TASK_MONTHLY_DESCR2,
    STR_PUB2_COUNT
};

ZOVSTR* Pub2StringTable();
// The text at a position; "Invalid Index" beyond the table.
WString Pub2Text(int index);

// Settings.ini of the program folder.
WString SettingsPath();
// The program folder (data files), POSIX with a trailing '/'.
std::string DataFolder();

// The group that shares the system's files with root: Settings.ini [Settings] AdminGroup, default
// "sudo". -1 when the machine has no such group.
long AdminGroupId();
// Gives a file or folder root and the admin group as owners (only when running as root) and the mode (0 keeps
// it).
void SetSharedRights(const std::string& path, unsigned mode);

}  // namespace zovpub2

#define P2TRACE(level, error, ...) ZovTrace((level), (error), __func__, u"ZovPub2", __LINE__, __VA_ARGS__)
