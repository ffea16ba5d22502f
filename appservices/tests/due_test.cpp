// Due times of every schedule kind against a fixed time zone: the edge cases of each kind, a poll
// every 30 seconds over days and weeks that stamps each run as the service does, daylight-saving
// changes and month ends.
#include "zovpub2/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

class DueTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
};

INT64 L(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return INT64(mktime(&tm));
}

std::string Local(INT64 t) {
    time_t tt = time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %a %H:%M", &tm);
    return buf;
}

SCHEDULER_TASK Task(LONG kind, int hour, int minute, bool missed, LONG w8 = 0, LONG w9 = 0, LONG w10 = 0,
                    LONG w11 = 0) {
    SCHEDULER_TASK t;
    t.nSignature = 124;
    t.schedule[SCH_TASK_TYPE] = kind;
    t.schedule[SCH_HOUR] = hour;
    t.schedule[SCH_MINUTE] = minute;
    t.schedule[SCH_RUN_MISSED] = missed ? 1 : 0;
    t.schedule[SCH_WORD8] = w8;
    t.schedule[SCH_WORD9] = w9;
    t.schedule[SCH_WORD10] = w10;
    t.schedule[SCH_WORD11] = w11;
    return t;
}

// Polls every 30 s from `from` to `to`; a due task runs for `runSeconds` and is stamped at its end.
std::vector<std::string> Simulate(SCHEDULER_TASK t, INT64 from, INT64 to, INT64 runSeconds = 60) {
    std::vector<std::string> runs;
    for (INT64 now = from; now < to; now += 30) {
        if (ZovIsTaskDue(t, now)) {
            runs.push_back(Local(now));
            now += runSeconds;
            t.tmLastTime = now;
        }
    }
    return runs;
}

TEST_F(DueTime, DailyEveryDayWindowAndMissedRuns) {
    SCHEDULER_TASK t = Task(TASK_DAILY, 10, 0, false);
    t.tmCreateTime = L(2026, 12, 1, 9, 0);
    t.tmLastTime = L(2026, 12, 17, 10, 20);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 9, 59, 59)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 10, 0, 0)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 10, 14, 59)));
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 10, 15, 0)));
    t.tmLastTime = L(2026, 12, 18, 10, 20);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 10, 30)));
    // With the missed flag, last run two days ago: due at 08:00 (yesterday was missed), then at 10:00.
    t = Task(TASK_DAILY, 10, 0, true);
    t.tmCreateTime = L(2026, 12, 1, 9, 0);
    t.tmLastTime = L(2026, 12, 16, 10, 0);
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 8, 0)));
    t.tmLastTime = L(2026, 12, 18, 8, 5);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 9, 0)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 10, 0)));
    // Created today after the window: not today, tomorrow at 10:00.
    t = Task(TASK_DAILY, 10, 0, false);
    t.tmCreateTime = L(2026, 12, 18, 11, 0);
    EXPECT_EQ(Simulate(t, L(2026, 12, 18, 11, 0), L(2026, 12, 20, 0, 0)),
              (std::vector<std::string>{"2026-12-19 Sat 10:00"}));
}

TEST_F(DueTime, DailyWeekdaysAndEveryNDays) {
    // Last run Friday 10:00, machine off until Monday 08:00: not due then, due at 10:00.
    SCHEDULER_TASK t = Task(TASK_DAILY, 10, 0, true, 0, 1);
    t.tmCreateTime = L(2026, 12, 1, 9, 0);
    t.tmLastTime = L(2026, 12, 11, 10, 0);  // Friday
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 14, 8, 0)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 14, 10, 0)));
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 12, 8, 0)));  // Saturday: Friday ran
    // Without the missed flag, a week of polls runs on the five working days only.
    t = Task(TASK_DAILY, 10, 0, false, 0, 1);
    t.tmCreateTime = L(2026, 12, 1, 9, 0);
    auto runs = Simulate(t, L(2026, 12, 12, 0, 0), L(2026, 12, 19, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-12-14 Mon 10:00", "2026-12-15 Tue 10:00",
                                              "2026-12-16 Wed 10:00", "2026-12-17 Thu 10:00",
                                              "2026-12-18 Fri 10:00"}));
    // Every 1 day, created Monday 09:00: first Tuesday 10:00.
    t = Task(TASK_DAILY, 10, 0, false, 1, 2);
    t.tmCreateTime = L(2026, 12, 14, 9, 0);
    runs = Simulate(t, L(2026, 12, 14, 9, 0), L(2026, 12, 17, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-12-15 Tue 10:00", "2026-12-16 Wed 10:00"}));
    // Every 3 days.
    t.schedule[SCH_WORD8] = 3;
    runs = Simulate(t, L(2026, 12, 14, 9, 0), L(2026, 12, 24, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-12-17 Thu 10:00", "2026-12-20 Sun 10:00",
                                              "2026-12-23 Wed 10:00"}));
    // A count below 1 never runs.
    t.schedule[SCH_WORD8] = 0;
    EXPECT_TRUE(Simulate(t, L(2026, 12, 14, 9, 0), L(2026, 12, 18, 0, 0)).empty());
}

TEST_F(DueTime, WeeklyOnOneAndOnSeveralDays) {
    // Monday, every week, last run last Monday 10:00.
    SCHEDULER_TASK t = Task(TASK_WEEKLY, 10, 0, false, 1, 1 << 1);
    t.tmCreateTime = L(2026, 11, 1, 9, 0);
    t.tmLastTime = L(2026, 12, 7, 10, 0);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 14, 9, 59)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 14, 10, 0)));
    // Monday and Friday every week: both days of every week.
    t = Task(TASK_WEEKLY, 18, 30, false, 1, (1 << 1) | (1 << 5));
    t.tmCreateTime = L(2026, 11, 30, 9, 0);
    auto runs = Simulate(t, L(2026, 11, 30, 9, 0), L(2026, 12, 19, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-11-30 Mon 18:30", "2026-12-04 Fri 18:30",
                                              "2026-12-07 Mon 18:30", "2026-12-11 Fri 18:30",
                                              "2026-12-14 Mon 18:30", "2026-12-18 Fri 18:30"}));
    // Every 2 weeks: both days of every other week.
    t.schedule[SCH_WORD8] = 2;
    runs = Simulate(t, L(2026, 11, 30, 9, 0), L(2026, 12, 26, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-11-30 Mon 18:30", "2026-12-04 Fri 18:30",
                                              "2026-12-14 Mon 18:30", "2026-12-18 Fri 18:30"}));
    // A single day every 2 weeks keeps the interval rule.
    t = Task(TASK_WEEKLY, 10, 0, false, 2, 1 << 1);
    t.tmCreateTime = L(2026, 11, 30, 9, 0);
    runs = Simulate(t, L(2026, 11, 30, 9, 0), L(2026, 12, 29, 0, 0));
    EXPECT_EQ(runs, (std::vector<std::string>{"2026-11-30 Mon 10:00", "2026-12-14 Mon 10:00",
                                              "2026-12-28 Mon 10:00"}));
    // A count of 0 with the missed flag would run at every poll: never due.
    t = Task(TASK_WEEKLY, 10, 0, true, 0, 0x7F);
    t.tmCreateTime = L(2026, 11, 30, 9, 0);
    EXPECT_TRUE(Simulate(t, L(2026, 12, 1, 0, 0), L(2026, 12, 3, 0, 0)).empty());
}

TEST_F(DueTime, MonthlyByDayAndByWeekday) {
    // Day 31 without the missed flag: never in a 30-day month; with it, on the 1st after.
    SCHEDULER_TASK t = Task(TASK_MONTHLY, 10, 0, false, 31, 0, 0, 0);
    t.tmCreateTime = L(2026, 8, 1, 9, 0);
    t.tmLastTime = L(2026, 8, 31, 10, 5);
    EXPECT_TRUE(Simulate(t, L(2026, 9, 1, 0, 0), L(2026, 10, 2, 0, 0)).empty());
    t.schedule[SCH_RUN_MISSED] = 1;
    EXPECT_EQ(Simulate(t, L(2026, 9, 1, 0, 0), L(2026, 10, 2, 0, 0)),
              (std::vector<std::string>{"2026-10-01 Thu 00:00"}));
    // The last Friday: first + 28 when it exists, else first + 21.
    EXPECT_EQ(ZovNthWeekdayOfMonth(2026, 10, 5, 4), 30);  // first Friday the 2nd
    EXPECT_EQ(ZovNthWeekdayOfMonth(2026, 2, 5, 4), 27);
    EXPECT_EQ(ZovNthWeekdayOfMonth(2026, 12, 1, 0), 7);   // first Monday
    EXPECT_EQ(ZovNthWeekdayOfMonth(2026, 12, 2, 3), 22);  // fourth Tuesday
    t = Task(TASK_MONTHLY, 23, 45, false, 0, 4, 5, 1);
    t.tmCreateTime = L(2026, 8, 1, 9, 0);
    EXPECT_EQ(
        Simulate(t, L(2026, 9, 1, 0, 0), L(2026, 12, 1, 0, 0)),
        (std::vector<std::string>{"2026-09-25 Fri 23:45", "2026-10-30 Fri 23:45", "2026-11-27 Fri 23:45"}));
    // Month lengths, leap years included.
    EXPECT_EQ(ZovDaysInMonth(2024, 2), 29);
    EXPECT_EQ(ZovDaysInMonth(1900, 2), 28);
    EXPECT_EQ(ZovDaysInMonth(2000, 2), 29);
    EXPECT_EQ(ZovDaysInMonth(2026, 13), 1);
    // Day 29 in February of a common year: with the missed flag on March 1st.
    t = Task(TASK_MONTHLY, 10, 0, true, 29, 0, 0, 0);
    t.tmCreateTime = L(2027, 1, 1, 9, 0);
    t.tmLastTime = L(2027, 1, 29, 10, 5);
    EXPECT_EQ(Simulate(t, L(2027, 2, 1, 0, 0), L(2027, 3, 2, 0, 0)),
              (std::vector<std::string>{"2027-03-01 Mon 00:00"}));
}

TEST_F(DueTime, PeriodicAndOnce) {
    SCHEDULER_TASK t = Task(TASK_PERIODIC, 0, 0, false, 5, 1);
    t.tmCreateTime = L(2026, 12, 18, 11, 0);
    t.tmLastTime = L(2026, 12, 18, 12, 0, 0);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 12, 5, 0)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 12, 5, 1)));
    t.schedule[SCH_WORD9] = 0;  // hours
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 18, 16, 0, 0)));
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 18, 17, 0, 1)));
    t.schedule[SCH_WORD9] = 2;  // no such unit
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 25, 0, 0)));
    t.schedule[SCH_WORD9] = 1;
    t.schedule[SCH_WORD8] = 0;  // would run back to back
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 25, 0, 0)));
    // Once: in its window, then never again; a past date only with the missed flag.
    t = Task(TASK_ONCE, 9, 30, false, 20, 12, 2026);
    t.tmCreateTime = L(2026, 12, 1, 9, 0);
    EXPECT_EQ(Simulate(t, L(2026, 12, 19, 0, 0), L(2026, 12, 22, 0, 0)),
              (std::vector<std::string>{"2026-12-20 Sun 09:30"}));
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 21, 0, 0)));
    t.schedule[SCH_RUN_MISSED] = 1;
    EXPECT_TRUE(ZovIsTaskDue(t, L(2026, 12, 21, 0, 0)));
    t.tmLastTime = L(2026, 12, 21, 0, 1);
    EXPECT_FALSE(ZovIsTaskDue(t, L(2026, 12, 21, 0, 2)));
    // Manual tasks and unknown kinds never run.
    EXPECT_FALSE(ZovIsTaskDue(Task(TASK_MANUAL, 0, 0, true), L(2026, 12, 21, 0, 0)));
    EXPECT_FALSE(ZovIsTaskDue(Task(9, 0, 0, true), L(2026, 12, 21, 0, 0)));
}

TEST_F(DueTime, DaylightSavingChangesRunADailyTaskOnce) {
    // 02:30 does not exist on 2026-03-29 in Berlin: the conversion moves it to 03:30 summer time.
    SCHEDULER_TASK t = Task(TASK_DAILY, 2, 30, false);
    t.tmCreateTime = L(2026, 3, 1, 9, 0);
    EXPECT_EQ(
        Simulate(t, L(2026, 3, 28, 0, 0), L(2026, 3, 31, 0, 0)),
        (std::vector<std::string>{"2026-03-28 Sat 02:30", "2026-03-29 Sun 03:30", "2026-03-30 Mon 02:30"}));
    // 02:30 happens twice on 2026-10-25: one run.
    t.tmCreateTime = L(2026, 10, 1, 9, 0);
    auto runs = Simulate(t, L(2026, 10, 24, 0, 0), L(2026, 10, 27, 0, 0));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1], "2026-10-25 Sun 02:30");
    // The missed flag does not make the shortened day run twice either.
    t = Task(TASK_DAILY, 10, 0, true);
    t.tmCreateTime = L(2026, 3, 1, 9, 0);
    t.tmLastTime = L(2026, 3, 28, 10, 1);
    EXPECT_EQ(Simulate(t, L(2026, 3, 29, 0, 0), L(2026, 3, 30, 0, 0)),
              (std::vector<std::string>{"2026-03-29 Sun 10:00"}));
}

}  // namespace
