/*
 * Checks how a filled-in ScheduleForm becomes the twelve schedule words returned by
 * ZovCollectSchedule. The first test compares the whole array for each kind of schedule. The
 * second varies only the text of the count fields and looks at word 8, where the count ends up.
 */
#include "zovwin/schedule.h"

#include <gtest/gtest.h>

namespace {

TEST(Schedule, EachKindWritesItsWords) {
    auto form = [](int kind) {
        ScheduleForm f;
        f.kind = kind;
        f.missedRerun = kind != SCH_MANUAL;
        f.hour = 23;
        f.minute = 45;
        return f;
    };
    struct Row {
        const char* name;
        ScheduleForm f;
        ScheduleWords w;
    };
    ScheduleForm once = form(SCH_ONE_ONLY);
    once.day = 7;
    once.month = 3;
    once.year = 2010;
    ScheduleForm period = form(SCH_PERIOD);
    period.periodCount = u"90";
    period.periodUnit = 1;
    ScheduleForm daily = form(SCH_DAILY);
    daily.dailyForm = 2;
    daily.dailyDays = u"3";
    ScheduleForm weekly = form(SCH_WEEKLY);
    // Bits 0 and 6 make 65, expected in word 9, while the "2" weeks go to word 8. The form without
    // days leaves its weeks alone and still expects 1 there.
    weekly.weekDays = 0x41;
    weekly.weeklyWeeks = u"2";
    ScheduleForm noDays = form(SCH_WEEKLY);
    ScheduleForm monthly = form(SCH_MONTHLY);
    monthly.monthlyByDay = false;
    // With monthlyByDay off, words 9 and 10 carry 4 and 5, and word 11 is 1 in this row alone.
    monthly.weekSequence = 4;
    monthly.weekday = 5;
    ScheduleForm manual;
    manual.hour = 9;  // a hidden picker's value is not collected
    const Row rows[] = {
        {"manual", manual, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"once", once, {1, 0, 0, 0, 23, 45, 1, 0, 7, 3, 2010, 0}},
        {"period", period, {2, 0, 0, 0, 0, 0, 1, 0, 90, 1, 0, 0}},
        {"daily", daily, {3, 0, 0, 0, 23, 45, 1, 0, 3, 2, 0, 0}},
        {"weekly", weekly, {4, 0, 0, 0, 23, 45, 1, 0, 2, 65, 0, 0}},
        {"weekly no day", noDays, {4, 0, 0, 0, 23, 45, 1, 0, 1, 0, 0, 0}},
        {"monthly", monthly, {5, 0, 0, 0, 23, 45, 1, 0, 1, 4, 5, 1}},
    };
    for (const Row& r : rows) EXPECT_EQ(ZovCollectSchedule(r.f), r.w) << r.name;
}

TEST(Schedule, EmptiedOrOutOfRangeCountsComeIntoTheirRange) {
    struct Row {
        int kind;
        const char16_t* text;
        LONG word8;
    } rows[] = {
        {SCH_PERIOD, u"", 1},         {SCH_PERIOD, u"0", 1},
        {SCH_PERIOD, u"99999", 5600}, {SCH_PERIOD, u"12abc", 12},
        {SCH_DAILY, u"", 1},          {SCH_DAILY, u"4000", 3650},
        {SCH_WEEKLY, u"0", 1},        {SCH_MONTHLY, u"32", 31},
        {SCH_MONTHLY, u"", 1},        {SCH_PERIOD, u"99999999999999999999", 5600},
    };
    for (const Row& r : rows) {
        ScheduleForm f;
        f.kind = r.kind;
        // All count fields get the same text, so the kind alone decides which one is read and
        // which limit applies. Twenty nines must end at 5600, not wrap.
        f.periodCount = f.dailyDays = f.weeklyWeeks = f.monthDay = r.text;
        EXPECT_EQ(ZovCollectSchedule(f)[8], r.word8) << r.kind;
    }
}

}  // namespace
