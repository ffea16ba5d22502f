// What the windows use of the history log (its lines as text), and the recovery-console removal of
// the UI library, reached through a late-bound entry point that answers "not available" while the
// library does not provide it.
#pragma once

#include "platform/win32/types.h"

#include <optional>
#include <vector>

namespace zovwin {

// The lines of a log (empty name: the current log), or none when it cannot be opened.
std::optional<std::vector<WString>> ReadHistoryLog(const WString& name);
std::vector<WString> HistoryLogNames();
bool DeleteHistoryLog(const WString& name);
// The LoadLog option (false when the options cannot be had).
bool LoadLogAtStart();

// Removes the recovery console from the disk; false when the entry is not available.
bool InactivateWinpe(LONG disk, bool quiet);

}  // namespace zovwin
