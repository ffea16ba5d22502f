/*
 * Turns the choices of a schedule form into an array of numeric words. Word 0 holds the kind,
 * which decides what else is filled in; typed counts are parsed and clamped to their range on the
 * way, and words that a kind does not use stay zero.
 */
#include "zovwin/schedule.h"

#include <algorithm>

namespace {

// The leading decimal digits of a field; 0 when it holds none.
long long Number(WStringView s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    long long v = 0;
    // Capping at 2^40 after each digit keeps v * 10 from overflowing, however many digits are
    // typed.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) v = std::min(v * 10 + (s[i] - u'0'), 1ll << 40);
    return v;
}

// Empty text or text without leading digits reads as 0, which the clamp then brings into the
// range.
LONG Count(WStringView text, CountRange r) {
    return LONG(std::clamp<long long>(Number(text), r.min, r.max));
}

}  // namespace

ScheduleWords ZovCollectSchedule(const ScheduleForm& f) {
    ScheduleWords w{};
    w[0] = f.kind;
    w[6] = f.missedRerun ? 1 : 0;
    switch (f.kind) {
        case SCH_ONE_ONLY:
            w[4] = f.hour;
            w[5] = f.minute;
            w[8] = f.day;
            w[9] = f.month;
            w[10] = f.year;
            break;
        case SCH_PERIOD:
            w[8] = Count(f.periodCount, kPeriodRange);
            w[9] = f.periodUnit;
            break;
        case SCH_DAILY:
            w[4] = f.hour;
            w[5] = f.minute;
            w[9] = f.dailyForm < 0 ? 0 : f.dailyForm;
            w[8] = Count(f.dailyDays, kDailyRange);
            break;
        case SCH_WEEKLY:
            w[4] = f.hour;
            w[5] = f.minute;
            // The mask keeps the low seven bits, one for each day of the week.
            w[9] = LONG(f.weekDays & 0x7F);
            w[8] = Count(f.weeklyWeeks, kWeeklyRange);
            break;
        case SCH_MONTHLY:
            w[4] = f.hour;
            w[5] = f.minute;
            w[11] = f.monthlyByDay ? 0 : 1;
            w[8] = Count(f.monthDay, kMonthDayRange);
            w[9] = f.weekSequence;
            w[10] = f.weekday;
            break;
        default:
            break;
    }
    return w;
}
