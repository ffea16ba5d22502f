// The schedule page's record: twelve words collected from the shown schedule kind's controls, in the
// layout of a scheduled task's schedule words.
#pragma once

#include "platform/win32/types.h"

#include <array>

enum ScheduleKind : int { SCH_MANUAL, SCH_ONE_ONLY, SCH_PERIOD, SCH_DAILY, SCH_WEEKLY, SCH_MONTHLY };

using ScheduleWords = std::array<LONG, 12>;

// What the sub-dialogs hold when Finish is pressed. Counts are the fields' texts as typed.
struct ScheduleForm {
    int kind = SCH_MANUAL;
    bool missedRerun = false;
    int hour = 0, minute = 0;             // the kind's time picker
    int day = 1, month = 1, year = 2000;  // once: the date picker
    WString periodCount = u"1";
    int periodUnit = 0;  // 0 hours, 1 minutes
    int dailyForm = 0;   // -1 when no radio is on
    WString dailyDays = u"1";
    WString weeklyWeeks = u"1";
    unsigned weekDays = 0;  // bit 0 Sunday .. bit 6 Saturday
    bool monthlyByDay = true;
    WString monthDay = u"1";
    int weekSequence = 0;  // 0 first .. 4 last
    int weekday = 0;       // 0 Sunday .. 6 Saturday
};

// The ranges the count fields allow.
struct CountRange {
    LONG min, max;
};
constexpr CountRange kPeriodRange{1, 5600}, kDailyRange{1, 3650}, kWeeklyRange{1, 5300},
    kMonthDayRange{1, 31};

// The twelve words. A count field that was emptied or holds a number out of its range (which the
// spins do not stop being typed) is brought into the range, so a stored schedule never has a period
// of 0.
ScheduleWords ZovCollectSchedule(const ScheduleForm& form);
