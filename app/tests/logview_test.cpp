/*
 * Checks how stored log lines turn into the rows of a list: ParseLogLine splits one line at its
 * bars into type, time, source and event or rejects it, and LogRows returns the usable lines of a
 * whole log in reverse order.
 */
#include "zovwin/logview.h"

#include <gtest/gtest.h>

namespace {

TEST(LogView, LinesBecomeRowsOrAreLeftOut) {
    // A type outside 0 to 2, such as 9 or -1, is shown as 2, but an empty type, source or event
    // drops the line. The closing bar is optional.
    struct Row {
        const char16_t* line;
        bool shown;
        int type;
        const char16_t* typeText;
    } rows[] = {
        {u"0|2026-12-19 10:00:00|Backup|Disk backup failed|", true, 0, u"Error"},
        {u"1|2026-12-19 10:00:00|Task|Late|", true, 1, u"Warning"},
        {u"2|2026-12-19 10:00:00|Task|Done|", true, 2, u"Information"},
        {u"9|2026-12-19 10:00:00|Task|Done|", true, 2, u"Information"},
        {u"-1|2026-12-19 10:00:00|Task|Done|", true, 2, u"Information"},
        {u"0|2026-12-19 10:00:00|Task|Done", true, 0, u"Error"},
        {u"2|2026-12-19 10:00:00|Task|", false, 0, nullptr},
        {u"2|2026-12-19 10:00:00||Done|", false, 0, nullptr},
        {u"|2026-12-19 10:00:00|Task|Done|", false, 0, nullptr},
        {u"", false, 0, nullptr},
    };
    for (const Row& r : rows) {
        auto row = ParseLogLine(r.line);
        ASSERT_EQ(row.has_value(), r.shown);
        if (!row)
            continue;
        EXPECT_EQ(row->type, r.type);
        EXPECT_EQ(row->typeText, r.typeText);
        EXPECT_EQ(row->source.empty(), false);
    }
    // Whatever follows the fourth bar is ignored, and quotes stay in the event.
    auto row = ParseLogLine(u"2|2026-12-19 10:00:00|ZovServ|Task \"A\" finished|extra|");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->dateTime, u"2026-12-19 10:00:00");
    EXPECT_EQ(row->source, u"ZovServ");
    EXPECT_EQ(row->event, u"Task \"A\" finished");
}

TEST(LogView, TheLastLineComesFirstAndBadLinesAreSkipped) {
    // The t2 line has no event, so four lines give three rows.
    auto rows = LogRows({u"2|t1|s|first|", u"2|t2|s|", u"1|t3|s|third|", u"0|t4|s|fourth|"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].event, u"fourth");
    EXPECT_EQ(rows[1].event, u"third");
    EXPECT_EQ(rows[2].event, u"first");
}

}  // namespace
