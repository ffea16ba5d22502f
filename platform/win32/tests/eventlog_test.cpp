#include "platform/win32/error.h"
#include "platform/win32/eventlog.h"

#include <gtest/gtest.h>
#include <vector>

using namespace platform::win32;

namespace {

TEST(EventLog, EntriesReachTheInstalledSink) {
    std::vector<EventLogEntry> seen;
    SetEventLogSink([&](const EventLogEntry& e) { seen.push_back(e); });
    EXPECT_TRUE(ReportEvent(kEventSource, EVENTLOG_ERROR_TYPE, 7, u"Backup failed: %s %n"));
    EXPECT_TRUE(ReportEvent(u"", EVENTLOG_WARNING_TYPE, 0, u"low space"));
    EXPECT_TRUE(ReportEvent(u"Other", EVENTLOG_INFORMATION_TYPE, 1, u"done"));
    EXPECT_FALSE(ReportEvent(kEventSource, 0x0010, 1, u"audit"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetEventLogSink(nullptr);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].source, u"ZovEvent");
    EXPECT_EQ(seen[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(seen[0].eventId, 7u);
    EXPECT_EQ(seen[0].text, u"Backup failed: %s %n");  // never a format
    EXPECT_EQ(seen[1].source, u"ZovEvent");            // an empty source is the system's own
    EXPECT_EQ(seen[2].source, u"Other");
}

TEST(EventLog, SyslogWithoutALogDaemonStillSucceeds) {
    // This machine may have no /dev/log: the entry is lost, the caller is not failed for it.
    EXPECT_TRUE(ReportEvent(kEventSource, EVENTLOG_INFORMATION_TYPE, 0, u"line one\nforged line %s"));
}

}  // namespace
