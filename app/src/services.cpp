#include "services.h"

#include "zovpub2/history_log.h"

// Declared here, not through the UI library's header, so that the program builds and runs with a
// library that does not have it yet; the dynamic linker binds it when the library does.
__attribute__((weak)) void ZovInactivateWinpe(int disk, BOOL quiet);

namespace zovwin {

std::optional<std::vector<WString>> ReadHistoryLog(const WString& name) {
    HZOVLOG log = ZovOpenLog(name.empty() ? nullptr : name.c_str());
    if (!log)
        return std::nullopt;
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

bool InactivateWinpe(LONG disk, bool quiet) {
    if (!ZovInactivateWinpe)
        return false;
    ZovInactivateWinpe(int(disk), quiet ? TRUE : FALSE);
    return true;
}

}  // namespace zovwin
