// Language tables and language files.
//
// Each module keeps a table of {key, text} entries holding its English defaults, ended by an entry
// with a null key, and registers it under its module name ("ZovPub.dll", "ZovPub2.dll", "ZovBak.dll",
// "ZovFile.dll", "ZovUI.dll", "ZovWin.exe", "ZovServ.exe"). The language is chosen once per process, at
// the first registration; translations come from "<program folder>lang/lang.<id>.xml". A translated
// text whose format conversions differ from the English default is refused (the default stays).
// Read entries by position (table[i].text) or with ZovGetLangText; texts stay valid until
// ZovUninitializeLang.
#pragma once

#include "platform/win32/types.h"

#include <vector>

struct ZOVSTR {
    const WCHAR* key;
    const WCHAR* text;
};

struct LANGINFO {
    WString strLangId;  // "en-us"
    WString strName;    // display name: "<name> (<en_name>)"
    WString strTranslators;
};

// Module names, as registered and as section names in the language files.
inline constexpr WCHAR ZOV_MODULE_PUB[] = u"ZovPub.dll";
inline constexpr WCHAR ZOV_MODULE_PUB2[] = u"ZovPub2.dll";
inline constexpr WCHAR ZOV_MODULE_BAK[] = u"ZovBak.dll";
inline constexpr WCHAR ZOV_MODULE_FILE[] = u"ZovFile.dll";
inline constexpr WCHAR ZOV_MODULE_UI[] = u"ZovUI.dll";
inline constexpr WCHAR ZOV_MODULE_WIN[] = u"ZovWin.exe";
inline constexpr WCHAR ZOV_MODULE_SERV[] = u"ZovServ.exe";

// FALSE for a null table or name; otherwise TRUE unless the table could not be loaded for an already
// chosen language. A FALSE result is never fatal: the defaults stay.
BOOL ZovInitializeLang(ZOVSTR* table, const WCHAR* moduleName);
// Restores the defaults and frees the translated copies. FALSE for a null table.
BOOL ZovUninitializeLang(ZOVSTR* table);

// The text of key in a table, or null.
const WCHAR* ZovGetLangText(const ZOVSTR* table, const WCHAR* key);

WString ZovGetCurLangId();
// Settings.ini [Settings] Language of the program folder, trimmed; empty when absent or not of the
// form "xx-yy".
WString ZovGetLangId();
// Writes the setting (null as empty); an id that is neither empty nor of the form "xx-yy" is refused
// with ERROR_INVALID_PARAMETER.
BOOL ZovSetLangId(const WCHAR* id);
BOOL ZovLangIsChinese();
// Always TRUE. Adds {"en-us", "English (English)", "KYV"} when no installed language is English.
BOOL ZovGetLangInfos(std::vector<LANGINFO>& infos);
// Resource libraries are not used on this system: always null.
void* ZovLoadResourceDll();

// True for a language id of the form "xx-yy" (letters).
bool ZovIsValidLangId(WStringView id);

// The user's and the system's interface languages as Windows language numbers (0 when unknown), from
// LANGUAGE/LC_ALL/LC_MESSAGES/LANG and /etc/default/locale. Exposed for tests.
WORD ZovLocaleToLangId(const char* locale);

// Resets the process's choice of language (tests only: the choice is once per process otherwise).
void ZovResetLanguageForTest();
