// Due-time evaluation: whether a task's schedule makes it due now, from its schedule words, its
// three stored times and the local calendar.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"
#include "zovpub2/scheduler.h"

#include <ctime>

namespace {

// Decides whether a scheduled task should run at a given moment. ZovIsTaskDue sends one-time and
// periodic tasks straight to their own tests; for daily, weekly and monthly ones it first works
// out today's start time and drops tasks already run or cancelled since. The tests compare times
// with Base, the last moment the task was dealt with. Nothing is written back here, so a task can
// be reported again until its stored times move on. The numbered schedule words change meaning
// with the task kind.
constexpr INT64 kWindow = 900;
constexpr INT64 kDay = 86400;
constexpr INT64 kWeek = 604800;

// Local date and time to seconds, daylight saving decided by the conversion; -1 on failure (a
// negative time counts as failure).
INT64 LocalToTime(int year, int month, int day, int hour, int minute) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    time_t t = ::mktime(&tm);
    return t < 0 ? -1 : INT64(t);
}

// One moment in two forms; local must be the local time of now, as Daily subtracts one from the
// other.
struct Clock {
    INT64 now;
    struct tm local;
};

// The later of the last run and the last cancel, with creation standing in for a task that has not
// run. Last 0, created 1000, cancelled 5000 gives 5000.
INT64 Base(const SCHEDULER_TASK& t) {
    INT64 base = t.tmLastTime ? t.tmLastTime : t.tmCreateTime;
    return t.tmCancelTime > base ? t.tmCancelTime : base;
}

// Week number of a local date, weeks starting on Sunday.
INT64 WeekOf(INT64 time) {
    time_t tt = time_t(time);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    // timegm reads the local fields as if they were UTC, so the day changes at local midnight.
    // Adding 4 makes Sunday start the week: Saturday, day 2, gives 6 / 7 = 0 and Sunday, day 3,
    // gives 7 / 7 = 1.
    INT64 days = INT64(::timegm(&tm)) / kDay;  // local calendar day since 1970-01-01 (a Thursday)
    return (days + 4) / 7;
}

int BitCount(LONG mask) {
    int n = 0;
    for (int i = 0; i < 7; ++i) n += (mask >> i) & 1;
    return n;
}

bool Once(const SCHEDULER_TASK& t, const Clock& c) {
    const LONG* w = t.schedule;
    INT64 fire = LocalToTime(w[SCH_WORD10], w[SCH_WORD9], w[SCH_WORD8], w[SCH_HOUR], w[SCH_MINUTE]);
    if (fire < 0)
        return false;
    // A base at or past the start time means that the task has run, was cancelled or was created
    // too late for it.
    if (Base(t) >= fire || c.now < fire)
        return false;
    return c.now < fire + kWindow || (c.now > fire && w[SCH_RUN_MISSED]);
}

bool Periodic(const SCHEDULER_TASK& t, const Clock& c) {
    const LONG* w = t.schedule;
    // A count below 1 would make the task due at every poll.
    if (w[SCH_WORD8] < 1)
        return false;
    // Word 8 is the count and word 9 its unit, 0 for hours and 1 for minutes: 2 hours make the
    // task due once more than 7200 seconds have passed.
    INT64 interval;
    if (w[SCH_WORD9] == 0)
        interval = INT64(w[SCH_WORD8]) * 3600;
    else if (w[SCH_WORD9] == 1)
        interval = INT64(w[SCH_WORD8]) * 60;
    else
        return false;
    return c.now > Base(t) + interval;
}

bool Daily(const SCHEDULER_TASK& t, const Clock& c, INT64 fire) {
    const LONG* w = t.schedule;
    const bool missed = w[SCH_RUN_MISSED] != 0;
    const INT64 base = Base(t);
    // Yesterday's start time, reached from now by swapping the time of day. At 10:30 with a start
    // at 08:00 it is now - 86400 + 28800 - 37800, which is 26.5 hours ago.
    const INT64 y = c.now - kDay + (w[SCH_HOUR] * 3600 + w[SCH_MINUTE] * 60) -
                    (c.local.tm_hour * 3600 + c.local.tm_min * 60);
    const bool inWindow = fire <= c.now && c.now < fire + kWindow;
    switch (w[SCH_WORD9]) {
        case 0:
            return inWindow || (missed && (c.now > fire || base < y));
        // Monday to Friday. A missed run is measured against the last working day: on Saturday
        // that is yesterday, on Sunday one day further back and on Monday two, each time Friday.
        case 1: {
            int wd = c.local.tm_wday;
            if (wd == 6)
                return missed && base < y;
            if (wd == 0)
                return missed && base < y - kDay;
            if (inWindow)
                return true;
            if (c.now > fire)
                return missed;
            return missed && base < (wd == 1 ? y - 2 * kDay : y);
        }
        case 2: {
            LONG n = w[SCH_WORD8];
            if (n < 1)
                return false;
            // An hour of slack, because the last run may have begun some minutes after its start
            // time. With n = 1, a run at 08:10 still allows the next at 08:00, 85800 seconds
            // later, as the limit is 82800.
            if (!(c.now > base + INT64(n) * kDay - 3600))
                return false;
            if (c.now < fire)
                return false;
            return c.now < fire + kWindow || missed;
        }
    }
    return false;
}

bool Weekly(const SCHEDULER_TASK& t, const Clock& c, INT64 fire) {
    const LONG* w = t.schedule;
    const bool missed = w[SCH_RUN_MISSED] != 0;
    const LONG n = w[SCH_WORD8], mask = w[SCH_WORD9];
    const INT64 base = Base(t);
    if (n < 1)
        return false;
    // Once more than n weeks have gone by, a missed run is made up on whatever day it is, before
    // the day mask is looked at.
    if (missed && c.now > base + INT64(n) * kWeek)
        return true;
    if (!(mask & (1 << c.local.tm_wday)))
        return false;
    // A task that has not run yet skips the rhythm and starts on the first day in the mask.
    if (t.tmLastTime != 0) {
        if (BitCount(mask) > 1) {
            // Several days a week: the rhythm goes by calendar week, so that the later days of the
            // week of the last run still run.
            INT64 weeks = WeekOf(c.now) - WeekOf(base);
            // With n = 2 the week of the last run passes (0), the next is refused (1) and the one
            // after passes (2).
            if (weeks != 0 && weeks < n)
                return false;
        } else if (!(c.now > base + INT64(n) * kWeek - 3600)) {
            return false;
        }
    }
    if (c.now < fire)
        return false;
    return c.now < fire + kWindow || missed;
}

bool Monthly(const SCHEDULER_TASK& t, const Clock& c, INT64 fire) {
    const LONG* w = t.schedule;
    const bool missed = w[SCH_RUN_MISSED] != 0;
    const int form = w[SCH_WORD11];
    if (form != 0 && form != 1)
        return false;
    const int year = c.local.tm_year + 1900, month = c.local.tm_mon + 1, mday = c.local.tm_mday;
    // Form 0 takes a fixed day of the month from word 8; form 1 takes a weekday and its place in
    // the month from words 10 and 9.
    const int day = form == 0 ? w[SCH_WORD8] : ZovNthWeekdayOfMonth(year, month, w[SCH_WORD10], w[SCH_WORD9]);
    int py = year, pm = month, pd;
    // Finds the latest start day before today. When today is the day itself, last month's is
    // taken, and today's run is left to the checks further down.
    if (mday > day) {
        pd = day;
    } else {
        if (--pm < 1) {
            pm = 12;
            --py;
        }
        if (form == 0) {
            int len = py < 1900 ? 1 : ZovDaysInMonth(py, pm);
            // Shortens the day to the month's length: day 31 looked up for April becomes 30.
            pd = day > len ? len : day;
        } else {
            pd = ZovNthWeekdayOfMonth(py, pm, w[SCH_WORD10], w[SCH_WORD9]);
        }
    }
    INT64 p = LocalToTime(py, pm, pd, w[SCH_HOUR], w[SCH_MINUTE]);
    if (p < 0)
        return false;
    if (missed && Base(t) < p)
        return true;
    if (mday != day)
        return false;
    if (c.now < fire)
        return false;
    return c.now < fire + kWindow || missed;
}

}  // namespace

int ZovDaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 1;
    // Leap years by the Gregorian rule: 2000 has 29 days in February, 1900 has 28.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return kDays[month - 1];
}

int ZovNthWeekdayOfMonth(int year, int month, int weekday, int sequence) {
    INT64 first1 = LocalToTime(year, month, 1, 0, 0);
    if (first1 < 0)
        return 1;
    time_t tt = time_t(first1);
    struct tm tm {};
    if (!::localtime_r(&tt, &tm))
        return 1;
    int w1 = tm.tm_wday;
    // Weekdays count from Sunday as 0. If the 1st is a Wednesday (3), the first Monday (1) is 1 -
    // 3 + 8 = 6.
    int first = weekday >= w1 ? weekday - w1 + 1 : weekday - w1 + 8;
    if (sequence >= 0 && sequence <= 3)
        return first + 7 * sequence;
    // Sequence 4 means the last one in the month: from a first on the 6th, 34 does not fit into 30
    // days and 27 is taken; from the 2nd, the 30th fits.
    if (sequence == 4)
        return first + 28 <= ZovDaysInMonth(year, month) ? first + 28 : first + 21;
    return first;
}

BOOL ZovIsTaskDue(const SCHEDULER_TASK& t, INT64 now) {
    Clock c{now, {}};
    time_t tt = time_t(now);
    if (!::localtime_r(&tt, &c.local))
        return FALSE;
    const LONG kind = t.schedule[SCH_TASK_TYPE];
    if (kind == TASK_ONCE)
        return Once(t, c);
    if (kind == TASK_PERIODIC)
        return Periodic(t, c);
    if (kind != TASK_DAILY && kind != TASK_WEEKLY && kind != TASK_MONTHLY)
        return FALSE;
    INT64 fire = LocalToTime(c.local.tm_year + 1900, c.local.tm_mon + 1, c.local.tm_mday,
                             t.schedule[SCH_HOUR], t.schedule[SCH_MINUTE]);
    if (fire < 0)
        return FALSE;
    // Already run or cancelled at or after today's start, so today is settled.
    if (t.tmLastTime >= fire || t.tmCancelTime >= fire)
        return FALSE;
    // A new task created more than 15 minutes after today's start time waits for a later day, even
    // when missed runs are to be made up.
    if (t.tmLastTime == 0 && t.tmCreateTime > fire + kWindow)
        return FALSE;
    if (kind == TASK_DAILY)
        return Daily(t, c, fire);
    if (kind == TASK_WEEKLY)
        return Weekly(t, c, fire);
    return Monthly(t, c, fire);
}

// The first due task in list order is copied out; task is left unchanged when none is due.
BOOL CScheduler::GetDueTask(SCHEDULER_TASK& task) {
    for (SCHEDULER_TASK* t : Tasks()) {
        if (ZovIsTaskDue(*t, ZovPub2Now())) {
            task = *t;
            return TRUE;
        }
    }
    return FALSE;
}
