/*
 * Serves interface texts by index and maps string keys to those indexes. Both tables come from the
 * same include, so an index means the same entry in either one.
 */
#include "zovwin/strtable.h"

#include <unordered_map>

using platform::win32::FormatArgs;
using platform::win32::FormatList;
using platform::win32::SameConversions;

namespace {

// The English defaults, kept apart from the table whose texts the language system replaces.
const ZOVSTR kDefaults[] = {
#include "strtable.inc"
    {nullptr, nullptr},
};
// The extra entry is the null terminator. A string added without raising ZOVWIN_STRING_COUNT stops
// the build.
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == ZOVWIN_STRING_COUNT + 1);

constexpr char16_t kInvalidIndex[] = u"Invalid Index";

bool InRange(int index) {
    return index >= 0 && index < ZOVWIN_STRING_COUNT;
}

}  // namespace

ZOVSTR g_strTable[] = {
#include "strtable.inc"
    {nullptr, nullptr},
};
static_assert(sizeof(g_strTable) / sizeof(g_strTable[0]) == ZOVWIN_STRING_COUNT + 1);

WString GetUIString(int index) {
    if (!InRange(index))
        return kInvalidIndex;
    const WCHAR* text = g_strTable[index].text;
    return text ? WString(text) : WString();
}

WString FormatUIStringList(int index, FormatArgs args) {
    if (!InRange(index))
        return FormatList(kInvalidIndex, args);
    const WCHAR* text = g_strTable[index].text;
    const WCHAR* fallback = kDefaults[index].text;
    // A replaced text whose conversions differ from the default's would misread the arguments, so
    // the default is used instead.
    if (!text || !SameConversions(fallback, text))
        text = fallback;
    return FormatList(text, args);
}

int ZovWinStringIndex(WStringView key) {
    // Built once, on the first call. An unknown key gives -1, which GetUIString turns into
    // "Invalid Index".
    static const std::unordered_map<WStringView, int> index = [] {
        std::unordered_map<WStringView, int> m;
        for (int i = 0; i < ZOVWIN_STRING_COUNT; ++i) m.emplace(kDefaults[i].key, i);
        return m;
    }();
    auto it = index.find(key);
    return it == index.end() ? -1 : it->second;
}
