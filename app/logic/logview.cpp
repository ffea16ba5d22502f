/*
 * Turns stored log lines into display rows, the last line first. A line has four fields parted by
 * bars: type, date, source and event. A line that lacks one of them, or has an empty one, is
 * dropped without a message.
 */
#include "zovwin/logview.h"

#include "zovwin/strtable.h"

namespace {

constexpr int kErrorTextIndex = 181;  // STR_ERROR, STR_WARN, STR_INFO follow

// The decimal value of a field as the C library reads it: leading digits after an optional sign.
long long LeadingNumber(WStringView s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+'))
        negative = s[i++] == u'-';
    long long v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        v = v * 10 + (s[i] - u'0');
        // Stops long before v could overflow. The caller just tells 0 and 1 from the rest, so the
        // exact value no longer matters.
        if (v > (1ll << 40))
            break;
    }
    return negative ? -v : v;
}

}  // namespace

std::optional<LogRow> ParseLogLine(WStringView line) {
    WStringView fields[4];
    size_t at = 0;
    for (WStringView& f : fields) {
        if (at > line.size())
            return std::nullopt;
        size_t bar = line.find(u'|', at);
        f = line.substr(at, bar == WStringView::npos ? WStringView::npos : bar - at);
        if (f.empty())
            return std::nullopt;
        // One past the size marks that no text is left, so "0|a|b" fails on its fourth field. Text
        // after a fourth bar is ignored.
        at = bar == WStringView::npos ? line.size() + 1 : bar + 1;
    }
    LogRow row;
    long long type = LeadingNumber(fields[0]);
    // A type of 7 becomes 2, while text without leading digits reads as 0.
    row.type = (type == 0 || type == 1) ? int(type) : 2;
    row.typeText = GetUIString(kErrorTextIndex + row.type);
    row.dateTime = WString(fields[1]);
    row.source = WString(fields[2]);
    row.event = WString(fields[3]);
    return row;
}

std::vector<LogRow> LogRows(const std::vector<WString>& lines) {
    std::vector<LogRow> rows;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto row = ParseLogLine(*it))
            rows.push_back(std::move(*row));
    return rows;
}
