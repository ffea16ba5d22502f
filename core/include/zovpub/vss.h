// Shadow-copy control: a snapshot of one drive, made and held by the outside program "zovvss" in the
// program folder, for reading files that are open or locked. One snapshot per process at a time.
//
// The exchange with the program: it is started as
//     <program folder>zovvss X: <ready event> <stop event> <caller pid>
// (the events are inherited eventfd descriptors, by number). It writes its result into the registry
// value Result under HKLM\SOFTWARE\KYV\zovvss\<caller pid> (one key per caller, so concurrent callers
// never read each other's result), then sets the ready event on success or ends without it. On success
// the result is the path of the snapshot's read-only view; otherwise a text saying why. It holds the
// snapshot until the stop event is set (or the caller ends), then removes it and ends.
#pragma once

#include <string>

#include "platform/win32/types.h"

// Failure texts given back in result.
#define VSS_CREATE_EVENT_OBJ_ERROR u"VSS_CREATE_EVENT_OBJ_ERROR"
#define VSS_CREATE_ZOVVSS_ERROR u"VSS_CREATE_ZOVVSS_ERROR"
#define VSS_WAIT_OBJECT_ERROR u"VSS_WAIT_OBJECT_ERROR"
#define VSS_GET_RESULT_ERROR u"VSS_GET_RESULT_ERROR"
#define VSS_RESULT_ZERO_LEN u"VSS_RESULT_ZERO_LEN"
#define VSS_OPEN_SNAP_ERROR u"VSS_OPEN_SNAP_ERROR"

// The registry key the program answers under (the caller's pid is the last component) and the value.
#define ZOVVSS_KEY u"HKLM\\SOFTWARE\\KYV\\zovvss"
#define ZOVVSS_RESULT_VALUE u"Result"
constexpr size_t ZOVVSS_RESULT_MAX = 256;  // characters of Result that are read

// TRUE with the snapshot's path in result; FALSE with one of the texts above, or the program's own
// text when it ended without a snapshot. drive is 'A'..'Z' (either case).
BOOL ZovStartVss(WCHAR drive, WString& result);
// Ends the snapshot the process holds, if any: sets the stop event, waits for the program (30 s), ends
// it when it has not finished. Always TRUE.
BOOL ZovStopVss();

// The same start with the program folder given (POSIX, with or without the trailing '/').
BOOL ZovStartVssIn(const std::string& programFolder, WCHAR drive, WString& result);
// How long ZovStopVss waits for the program before ending it (default 30000 ms); for tests.
void ZovSetVssStopWait(DWORD ms);
