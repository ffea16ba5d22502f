/*
 * Turns the history log's handle-based calls into functions that return strings, containers and
 * bool, and passes the recovery console removal on.
 */
#include "services.h"

#include "zovpub2/history_log.h"
#include "zovui/winpe.h"

namespace zovwin {

std::optional<std::vector<WString>> ReadHistoryLog(const WString& name) {
    HZOVLOG log = ZovOpenLog(name.empty() ? nullptr : name.c_str());
    if (!log)
        return std::nullopt;
    // Each line is copied, so the result outlives the closed log. A log without lines gives an
    // empty vector, distinct from a failed open.
    std::vector<WString> lines;
    while (const WCHAR* line = ZovReadLog(log)) lines.emplace_back(line);
    ZovCloseLog(log);
    return lines;
}

std::vector<WString> HistoryLogNames() {
    std::vector<WString> names;
    ZovGetLogNames(names);
    return names;
}

bool DeleteHistoryLog(const WString& name) {
    return ZovDeleteLog(name.c_str()) != FALSE;
}

bool LoadLogAtStart() {
    tagZOVLOGOPT option{};
    return ZovGetLogOption(option) && option.LoadLog != 0;
}

void InactivateWinpe(LONG disk, bool quiet) {
    ZovInactivateWinpe(long(disk), quiet ? TRUE : FALSE);
}

}  // namespace zovwin
