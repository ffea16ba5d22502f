// Rows of the event-log list from history-log lines.
#pragma once

#include "platform/win32/types.h"

#include <optional>
#include <vector>

struct LogRow {
    int type = 2;  // 0 error, 1 warning, 2 information: also the row's image index
    WString typeText, dateTime, source, event;
};

// One line "type|date and time|source|event|": the row, or none when one of the four fields is
// missing or empty. A type other than 0, 1 or 2 is information.
std::optional<LogRow> ParseLogLine(WStringView line);

// The rows of a log in list order: the last line first.
std::vector<LogRow> LogRows(const std::vector<WString>& lines);
