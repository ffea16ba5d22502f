/*
 * Turns what the option pages hold into stored settings and back. ZovSaveAppOptions runs through
 * the form's sections and hands those present to the store, reading typed counts with
 * ZovFieldNumber; the other functions convert the update interval, look up a language and tidy
 * extension lists.
 */
#include "zovwin/appopt.h"

#include "platform/win32/text.h"

#include <algorithm>

DWORD ZovFieldNumber(WStringView s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    unsigned long long v = 0;
    // Capping at each digit keeps v * 10 inside 64 bits however long the text is: "4294967296"
    // gives 4294967295, "12 days" gives 12, and text without a leading digit gives 0.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        v = std::min<unsigned long long>(v * 10 + (s[i] - u'0'), 0xFFFFFFFFull);
    return DWORD(v);
}

void ZovSaveAppOptions(const AppOptForm& f, IAppOptStore& store) {
    // A choice that differs from the opening one in letter case alone stores nothing and shows no
    // note.
    if (f.lang && f.lang->chosen && platform::win32::CompareNoCase(*f.lang->chosen, f.lang->opening) != 0) {
        store.SetLangId(*f.lang->chosen);
        store.ShowLangNote();
    }
    if (f.log) {
        tagZOVLOGOPT option;
        option.LoadLog = f.log->loadLog ? 1 : 0;
        option.LogSize = ZovFieldNumber(f.log->size);
        option.LogExpire = ZovFieldNumber(f.log->days);
        store.SetLogOption(option);
    }
    if (f.update)
        store.SetUpdateInterval(ZovUpdateIntervalToStore(f.update->automatic, f.update->interval));
    if (f.types)
        for (UINT t = 0; t < 5; ++t) store.SetComprFileType(t, (*f.types)[t]);
}

int ZovFindLangInfo(const std::vector<LANGINFO>& infos, WStringView id) {
    for (size_t i = 0; i < infos.size(); ++i)
        if (platform::win32::CompareNoCase(infos[i].strLangId, id) == 0)
            return int(i);
    return -1;
}

DWORD ZovUpdateIntervalToStore(bool automatic, WStringView field) {
    return automatic ? ZovFieldNumber(field) : 0;
}

DWORD ZovUpdateIntervalShown(DWORD stored) {
    return stored == 0 ? 7 : stored;
}

namespace {
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}
}  // namespace

bool ZovExtListOkEnabled(WStringView text) {
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return !IsBlank(c); });
}

WString ZovTrimExtList(WStringView text) {
    // Cuts at the ends only: " .txt.doc. " becomes "txt.doc".
    auto cut = [](char16_t c) { return c == u'.' || IsBlank(c); };
    size_t b = 0, e = text.size();
    while (b < e && cut(text[b])) ++b;
    while (e > b && cut(text[e - 1])) --e;
    return WString(text.substr(b, e - b));
}
