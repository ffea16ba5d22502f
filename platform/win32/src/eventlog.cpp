/*
 * Reports an event to an installed sink or, when none is set, to syslog. ReportEvent turns the
 * event type into a priority, then delivers under a mutex that SetEventLogSink also takes, so the
 * sink can't be swapped during a delivery. The sink gets the text as given, syslog gets it as
 * cleaned UTF-8.
 */
#include "platform/win32/eventlog.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <mutex>
#include <syslog.h>

namespace platform::win32 {

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
EventLogSink& Sink() {
    static EventLogSink sink;
    return sink;
}

// One entry per line for the log reader: control characters would forge or split entries.
std::string Clean(WStringView text) {
    std::string s = ToUtf8(text);
    // Bytes from 0x80 up stay, so a line break becomes a space while multi-byte characters remain
    // whole.
    for (auto& c : s)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            c = ' ';
    return s;
}

}  // namespace

// Returns the previous sink so that a caller can put it back; an empty sink brings back syslog.
EventLogSink SetEventLogSink(EventLogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    EventLogSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

BOOL ReportEvent(WStringView source, WORD type, DWORD eventId, WStringView text) {
    int priority;
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            priority = LOG_ERR;
            break;
        case EVENTLOG_WARNING_TYPE:
            priority = LOG_WARNING;
            break;
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_SUCCESS:
            priority = LOG_INFO;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        EventLogEntry e;
        e.source = WString(source.empty() ? WStringView(kEventSource) : source);
        e.type = type;
        e.eventId = eventId;
        e.text = WString(text);
        // Runs under the lock, so a sink must not call ReportEvent or SetEventLogSink: std::mutex
        // isn't recursive.
        Sink()(e);
        return TRUE;
    }
    // openlog keeps the ident pointer: it lives until closelog, both under the lock.
    std::string ident = Clean(source.empty() ? WStringView(kEventSource) : source);
    std::string message = Clean(text);
    openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    // Event 7 with the text "full" is logged as "[7] full"; event 0 gets no number.
    if (eventId)
        syslog(priority, "[%u] %s", static_cast<unsigned>(eventId), message.c_str());
    else
        syslog(priority, "%s", message.c_str());
    closelog();
    return TRUE;
}

}  // namespace platform::win32
