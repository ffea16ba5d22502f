// What the windows use of the history log (its lines as text) and the UI library's removal of the
// recovery console.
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

// Removes the recovery console from the disk without questions.
void InactivateWinpe(LONG disk, bool quiet);

}  // namespace zovwin
