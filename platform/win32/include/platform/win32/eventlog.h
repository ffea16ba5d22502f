// The event log: entries go to syslog with the source name as ident, or to a sink that a host or a
// test installs.
#pragma once

#include "platform/win32/types.h"

#include <functional>
#include <string>

// Event types, with the Windows values.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

namespace platform::win32 {

// The system's event source.
inline constexpr char16_t kEventSource[] = u"ZovEvent";

struct EventLogEntry {
    WString source;
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD eventId = 0;
    WString text;
};

using EventLogSink = std::function<void(const EventLogEntry&)>;

// Installs a sink for every later entry of this process (an empty one restores syslog) and returns
// the previous one. Entries reach the sink one at a time.
EventLogSink SetEventLogSink(EventLogSink sink);

// Writes one entry: error -> LOG_ERR, warning -> LOG_WARNING, information and success -> LOG_INFO.
// The text is never used as a format. FALSE with ERROR_INVALID_PARAMETER for an unknown type.
BOOL ReportEvent(WStringView source, WORD type, DWORD eventId, WStringView text);

}  // namespace platform::win32
