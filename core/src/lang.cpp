/*
 * Puts translations from XML files into the string tables of modules and settles which language
 * the process uses. The first ZovInitializeLang tries the configured language, then a sole
 * installed one, then the user's and the system's locale, and ends at English; later calls load
 * their table in the language already chosen. That choice and the translated copies sit in one
 * shared state behind a mutex, and table entries merely point at the copies. ZovUninitializeLang
 * puts the built-in pointers back before it frees them. ZovSetLangId writes the setting alone and
 * leaves the language in force as it is.
 */
#include "zovpub/lang.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub/xml.h"

using platform::win32::EqualsNoCase;
using platform::win32::FromUtf8;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

// Translated copies, kept beside the tables: entry -> its built-in text and the copy it now shows.
// Map nodes never move, so an entry's text pointer into its copy stays valid.
struct Owned {
    const WCHAR* original;
    WString copy;
};

// The lock guards both other fields. An empty current means that no language has been chosen yet,
// which is what makes ZovInitializeLang go through its candidates.
struct LangState {
    std::mutex lock;
    WString current;
    std::map<const ZOVSTR*, Owned> owned;
};

// The object is created on first use and never deleted, so code that runs during process exit can
// still lock it, and table entries that point into its copies stay readable.
LangState& State() {
    static LangState* s = new LangState;
    return *s;
}

// Returns a copy made under the lock, so the caller can use it while another thread changes the
// language. The mutex is not recursive: neither this nor SetCurrent may be called with the lock
// held, which is why LoadLanguage writes st.current directly.
WString Current() {
    std::lock_guard<std::mutex> l(State().lock);
    return State().current;
}

void SetCurrent(const WString& id) {
    std::lock_guard<std::mutex> l(State().lock);
    State().current = id;
}

// Moves both ends inwards past blanks. The b < e bounds make an empty or all-blank input give an
// empty string.
WString Trim(WStringView s) {
    size_t b = 0, e = s.size();
    auto ws = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return WString(s.substr(b, e - b));
}

// Callers append "lang/" or "Settings.ini" directly, so the folder has to end with a slash.
WString AppPath() {
    return FromUtf8(ZovProgramFolder());
}

// For "fr-fr" this gives "lang/lang.fr-fr.xml" below the program folder. The id goes in unchanged,
// so it must have passed ZovIsValidLangId, which admits neither slashes nor dots.
WString LangFilePath(const WString& id) {
    return AppPath() + u"lang/lang." + id + u".xml";
}

// stat follows symbolic links, so a link to a regular file counts; a missing path is simply false.
bool IsRegularFile(const WString& path) {
    struct stat st;
    return ::stat(ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the text between "<section>" and "</section>" (tags included) of a UTF-16LE language file and
// parses it; the section element becomes the current element.
bool GetXmlSection(const WString& path, const WString& section, CZovXml& xml) {
    struct stat st;
    std::string p8 = ToUtf8(path);
    if (::stat(p8.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::ifstream in(p8, std::ios::binary);
    if (!in) {
        platform::win32::SetLastErrorFromErrno();
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"GetXmlSection", nullptr, 0,
                 u"Open file '%s' failed.", path);
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        ZovTrace(ZOV_TRACE_ERROR, 0, u"GetXmlSection", nullptr, 0, u"Size of file '%s' is 0.", path);
        return false;
    }
    // Each byte pair makes one UTF-16 unit, low byte first: 0x41 0x04 becomes 0x0441. The division
    // drops an odd last byte. The unsigned casts stop bytes from 0x80 up from being sign-extended
    // into the upper half.
    WString text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    // The search ends before the file's last character, as a reader that puts its NUL there.
    if (!text.empty())
        text.pop_back();
    // The tags are searched as exact text, so an opening tag that carries attributes or blanks is
    // not found.
    WString open = u"<" + section + u">";
    WString close = u"</" + section + u">";
    size_t b = text.find(open);
    if (b == WString::npos) {
        ZovTrace(ZOV_TRACE_ERROR, 0, u"LoadSection", nullptr, 0, u"Element %s not found.", open);
        return false;
    }
    size_t e = text.find(close, b + open.size());
    if (e == WString::npos) {
        ZovTrace(ZOV_TRACE_ERROR, 0, u"LoadSection", nullptr, 0, u"Element %s not found.", close);
        return false;
    }
    // Only this slice reaches the parser, so malformed text elsewhere in the file does not affect
    // the section. Load takes the length in bytes, two per character.
    WString slice = text.substr(b, e + close.size() - b);
    if (xml.Load(slice.data(), static_cast<DWORD>(slice.size() * 2)) != 0)
        return false;
    return xml.EnterElement(section.c_str(), xml.GetRoot()) != nullptr;
}

// Null means there is no such child, which differs from a child with empty text. The pointer leads
// into the parsed tree and is good only while the CZovXml that owns it lives.
const WString* FirstChildText(const CXMLElement* e, const WCHAR* name) {
    for (const auto& c : e->m_children)
        if (c->m_strName == name)
            return &c->m_strText;
    return nullptr;
}

// If the id is malformed or the section cannot be read, this returns false with the table and the
// current language untouched. Once the section is read, an entry without a usable translation is
// skipped and keeps the text it shows, and the language still becomes current.
bool LoadLanguage(ZOVSTR* table, const WString& module, const WString& id) {
    if (id.empty() || !ZovIsValidLangId(id))
        return false;
    WString path = LangFilePath(id);
    // English needs no file, as the built-in texts serve for it; an en-us file that does exist is
    // loaded like the others.
    if (EqualsNoCase(id, u"en-us") && !IsRegularFile(path)) {
        SetCurrent(id);
        return true;
    }
    CZovXml xml(TRUE);
    if (!GetXmlSection(path, module, xml))
        return false;
    const CXMLElement* sec = xml.GetCurElem();
    LangState& st = State();
    // Taken only after the file is parsed, so that reading does not hold up other threads, and
    // then kept to the end because entries, copies and the current language change together.
    std::lock_guard<std::mutex> l(st.lock);
    for (ZOVSTR* e = table; e->key; ++e) {
        const WString* t = FirstChildText(sec, e->key);
        if (!t || t->empty())
            continue;
        auto it = st.owned.find(e);
        // On a repeated load e->text already points at an earlier translation, so the built-in
        // text has to come from the record. Both the format check and the later restore depend on
        // it.
        const WCHAR* original = it != st.owned.end() ? it->second.original : e->text;
        // A translation must take the same arguments as the text it replaces.
        if (!platform::win32::SameConversions(original ? original : u"", *t)) {
            ZovTrace(ZOV_TRACE_ERROR, 0, u"LoadLanguage", nullptr, 0,
                     u"Translation of '%s' in '%s' does not match its format, ignored.", e->key, path);
            continue;
        }
        try {
            Owned& o = st.owned[e];
            o.original = original;
            o.copy = *t;
            // Set after the assignment, since assigning to the copy may move its characters.
            e->text = o.copy.c_str();
        } catch (...) {
            ZovTrace(ZOV_TRACE_ERROR, 0, u"LoadLanguage", nullptr, 0, u"Duplicate string '%s' failed.", *t);
            return false;
        }
    }
    st.current = id;
    return true;
}

// The file of id is an installed language: its language section reads and names id.
bool IsInstalledLanguage(const WString& id) {
    WString path = LangFilePath(id);
    CZovXml xml(FALSE);
    if (!IsRegularFile(path) || !GetXmlSection(path, u"language", xml))
        return false;
    const WString* langId = FirstChildText(xml.GetCurElem(), u"langid");
    // Letter case and surrounding blanks are ignored, so " FR-FR " in the file matches fr-fr.
    return langId && EqualsNoCase(Trim(*langId), id);
}

// Loads the first table for a candidate language. A language whose file is installed is chosen even
// when it has no usable section for this module: that module keeps its defaults and the modules
// registered later still get their translations.
bool ChooseLanguage(ZOVSTR* table, const WString& module, const WString& id) {
    if (LoadLanguage(table, module, id))
        return true;
    // LoadLanguage answers false alike for a bad id, a missing file and a missing module section.
    // Reading the file's own language section singles out the last case.
    if (id.empty() || !ZovIsValidLangId(id) || !IsInstalledLanguage(id))
        return false;
    ZovTrace(ZOV_TRACE_ERROR, 0, u"ZovInitializeLang", nullptr, 0,
             u"Module %s keeps its built-in texts in language '%s'.", module, id);
    SetCurrent(id);
    return true;
}

// Installed languages without the added English entry.
void ListLanguages(std::vector<LANGINFO>& infos) {
    infos.clear();
    WString folder = AppPath() + u"lang/";
    DIR* d = ::opendir(ToUtf8(folder).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) names.push_back(de->d_name);
    ::closedir(d);
    // readdir gives names in no fixed order; sorting keeps the resulting list stable between
    // calls.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        // The prefix and suffix need 9 characters, and the size test comes first so that the
        // subtractions cannot wrap. "lang.fr-fr.xml" has 14, so its id is read from offset 5;
        // "lang.xml" has 8 and is dropped.
        if (n.size() < 9 || n.compare(0, 5, "lang.") != 0 || n.compare(n.size() - 4, 4, ".xml") != 0)
            continue;
        WString path = folder + FromUtf8(n);
        if (!IsRegularFile(path))
            continue;
        WString id = Trim(FromUtf8(n.substr(n.size() - 9, 5)));
        if (id.empty() || !ZovIsValidLangId(id))
            continue;
        CZovXml xml(FALSE);
        if (!GetXmlSection(path, u"language", xml))
            continue;
        const CXMLElement* sec = xml.GetCurElem();
        auto text = [&](const WCHAR* key) {
            const WString* t = FirstChildText(sec, key);
            return t ? *t : WString();
        };
        WString name = text(u"name"), enName = text(u"en_name");
        WString display;
        if (!name.empty() && !enName.empty())
            display = platform::win32::Format(u"%s (%s)", name, enName);
        else if (!name.empty())
            display = name;
        else if (!enName.empty())
            display = enName;
        else {
            ZovTrace(ZOV_TRACE_ERROR, 0, u"GetLangInfo", nullptr, 0,
                     u"Lang 'name' and 'en_name' is null in file '%s'.", path);
            continue;
        }
        WString langId = text(u"langid");
        if (!EqualsNoCase(langId, id)) {
            ZovTrace(ZOV_TRACE_ERROR, 0, u"GetLangInfo", nullptr, 0,
                     u"Lang id '%s' is not match 'lang.%s.xml'.", langId, id);
            continue;
        }
        infos.push_back({langId, display, text(u"translators")});
    }
}

// Leads many regional Windows language ids to one translation, so that for example Canadian French
// (0x0C0C) gets fr-fr.
struct LangGroup {
    const WCHAR* id;
    std::initializer_list<WORD> langIds;
};
const LangGroup kGroups[] = {
    {u"en-us",
     {0x0409, 0x0809, 0x0C09, 0x2809, 0x1009, 0x2409, 0x3C09, 0x4009, 0x3809, 0x1809, 0x2009, 0x4409, 0x1409,
      0x3409, 0x4809, 0x1C09, 0x2C09, 0x3009}},
    {u"fr-fr", {0x040C, 0x080C, 0x0C0C, 0x140C, 0x100C}},
    {u"zh-cn", {0x0804, 0x1004}},
    {u"zh-tw", {0x0404, 0x0C04, 0x1404}},
};

// Null for an id in no group, such as 0x0407 for German, and for the 0 that marks an unknown
// locale. The caller then passes over that candidate.
const WCHAR* GroupOf(WORD langId) {
    for (const auto& g : kGroups)
        for (WORD w : g.langIds)
            if (w == langId)
                return g.id;
    return nullptr;
}

// Turns an unset variable into an empty string, so FirstSet skips unset and empty ones alike.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The value of a key in /etc/default/locale (the system's languages).
std::string SystemLocale(const char* key) {
    std::ifstream in("/etc/default/locale");
    // The "=" belongs to the searched prefix, so LANG does not match a LANGUAGE line. The first
    // matching line wins, and a file that cannot be opened gives an empty result.
    std::string line, want = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (line.compare(0, want.size(), want) == 0) {
            std::string v = line.substr(want.size());
            // The size test keeps a lone quote from being taken as both the opening and the
            // closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "";
}

std::string FirstSet(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty())
            return v;
    return "";
}

}  // namespace

// Accepts two ASCII letters, a hyphen and two more letters, in either case. LangFilePath relies on
// this form.
bool ZovIsValidLangId(WStringView id) {
    if (id.size() != 5 || id[2] != u'-')
        return false;
    for (size_t i : {0, 1, 3, 4}) {
        char16_t c = id[i];
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

// Returns 0 for null and for names it does not know. "fr_CA.UTF-8" is cut to "fr_CA" and gives
// 0x0C0C; names are matched with their letter case.
WORD ZovLocaleToLangId(const char* locale) {
    if (!locale)
        return 0;
    std::string l = locale;
    // Drops the encoding, the modifier and further entries of a colon-separated list. It comes
    // before the "C" test so that "C.UTF-8" counts as English too.
    size_t cut = l.find_first_of(".@:");
    if (cut != std::string::npos)
        l = l.substr(0, cut);
    if (l == "C" || l == "POSIX")
        return 0x0409;
    struct Map {
        const char* name;
        WORD id;
    };
    static constexpr Map kMap[] = {
        {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
        {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_JM", 0x2009}, {"en_BZ", 0x2809}, {"en_TT", 0x2C09},
        {"en_ZW", 0x3009}, {"en_PH", 0x3409}, {"en_HK", 0x3C09}, {"en_IN", 0x4009}, {"en_MY", 0x4409},
        {"en_SG", 0x4809}, {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
        {"fr_LU", 0x140C}, {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
        {"zh_MO", 0x1404}, {"de_DE", 0x0407}, {"es_ES", 0x0C0A}, {"it_IT", 0x0410}, {"ja_JP", 0x0411},
        {"ko_KR", 0x0412}, {"ru_RU", 0x0419}, {"pt_BR", 0x0416},
    };
    for (const auto& m : kMap)
        if (l == m.name)
            return m.id;
    if (l == "en")
        return 0x0409;
    if (l == "fr")
        return 0x040C;
    return 0;
}

// The first entry with exactly this key wins; the table must end with a null key. The result may
// point into an owned copy, so it must not be used after the table is loaded again or
// uninitialized.
const WCHAR* ZovGetLangText(const ZOVSTR* table, const WCHAR* key) {
    if (!table || !key)
        return nullptr;
    for (const ZOVSTR* e = table; e->key; ++e)
        if (platform::win32::WLen(e->key) == platform::win32::WLen(key) &&
            WStringView(e->key) == WStringView(key))
            return e->text;
    return nullptr;
}

BOOL ZovInitializeLang(ZOVSTR* table, const WCHAR* moduleName) {
    if (!table || !moduleName)
        return FALSE;
    try {
        WString module = moduleName;
        ZovTrace(ZOV_TRACE_INFO, 0, u"ZovInitializeLang", nullptr, 0, u"Init module %s language", module);
        WString cur = Current();
        // The language is fixed by now. A module without a readable section gets FALSE and keeps
        // its texts, and no other language is tried for it.
        if (!cur.empty())
            return LoadLanguage(table, module, cur) ? TRUE : FALSE;
        if (ChooseLanguage(table, module, ZovGetLangId()))
            return TRUE;
        std::vector<LANGINFO> infos;
        ListLanguages(infos);
        // With several languages installed there is no telling which is wanted, so only a single
        // one is taken without asking the locale.
        if (infos.size() == 1 && ChooseLanguage(table, module, infos[0].strLangId))
            return TRUE;
        // Candidates run from the user's environment to the system file. LANGUAGE may hold a list
        // such as "fr:en", of which only the first entry is used.
        const std::string candidates[] = {
            FirstSet({Env("LANGUAGE").substr(0, Env("LANGUAGE").find(':')), Env("LC_ALL"), Env("LC_MESSAGES"),
                      Env("LANG")}),
            FirstSet({SystemLocale("LC_MESSAGES"), SystemLocale("LANG")}),
            FirstSet({Env("LC_ALL"), Env("LANG")}),
            SystemLocale("LANG"),
        };
        for (const auto& c : candidates) {
            const WCHAR* id = GroupOf(ZovLocaleToLangId(c.c_str()));
            if (id && ChooseLanguage(table, module, id))
                return TRUE;
        }
        // Recorded even though nothing was loaded, so later modules go straight to English instead
        // of repeating the search.
        SetCurrent(u"en-us");
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL ZovUninitializeLang(ZOVSTR* table) {
    if (!table)
        return FALSE;
    LangState& st = State();
    std::lock_guard<std::mutex> l(st.lock);
    for (ZOVSTR* e = table; e->key; ++e) {
        auto it = st.owned.find(e);
        if (it == st.owned.end())
            continue;
        // The pointer goes back first, because erasing the record frees the copy it points at.
        // Entries without a record were never translated.
        e->text = it->second.original;
        st.owned.erase(it);
    }
    return TRUE;
}

WString ZovGetCurLangId() {
    return Current();
}

// An unset, malformed or unreadable setting gives an empty string, which ChooseLanguage turns
// down, so selection moves on to the next candidate.
WString ZovGetLangId() {
    try {
        CZovCfg cfg(AppPath() + u"Settings.ini");
        WString id = Trim(cfg.GetStringValue(u"Settings", u"Language", u""));
        if (!id.empty() && !ZovIsValidLangId(id)) {
            ZovTrace(ZOV_TRACE_ERROR, 0, u"ZovGetLangId", nullptr, 0,
                     u"Language id '%s' is not valid, ignored.", id);
            return WString();
        }
        return id;
    } catch (...) {
        return WString();
    }
}

// Null or an empty string is accepted and stores an empty setting, which leaves the choice to the
// other candidates.
BOOL ZovSetLangId(const WCHAR* id) {
    WString v = id ? WString(id) : WString();
    if (!v.empty() && !ZovIsValidLangId(v)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CZovCfg cfg(AppPath() + u"Settings.ini");
    return cfg.SetStringValue(u"Settings", u"Language", v.c_str());
}

BOOL ZovLangIsChinese() {
    WString cur = Current();
    for (const WCHAR* z : {u"zh-cn", u"zh-tw", u"zh-hk", u"zh-sg", u"zh-mo"})
        if (EqualsNoCase(cur, z))
            return TRUE;
    return FALSE;
}

BOOL ZovGetLangInfos(std::vector<LANGINFO>& infos) {
    try {
        ListLanguages(infos);
        bool english = false;
        for (const auto& i : infos)
            if (EqualsNoCase(i.strLangId, u"en-us"))
                english = true;
        // English is offered even without a file, matching LoadLanguage, which accepts en-us in
        // that case.
        if (!english)
            infos.push_back({u"en-us", u"English (English)", u"KYV"});
    } catch (...) {
    }
    return TRUE;
}

void* ZovLoadResourceDll() {
    return nullptr;
}

// Clears only the choice, so the next ZovInitializeLang selects afresh; tables already translated
// keep their texts.
void ZovResetLanguageForTest() {
    SetCurrent(WString());
}
