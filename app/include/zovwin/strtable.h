// The main program's UI string table: 443 entries in a fixed order, registered under "ZovWin.exe".
// Code reads entries by index; several windows address runs of entries as a base index plus a value.
#pragma once

#include "platform/win32/format.h"
#include "zovpub/lang.h"

constexpr int ZOVWIN_STRING_COUNT = 443;

// The table with its terminating null entry (ZOVWIN_STRING_COUNT + 1 entries).
extern ZOVSTR g_strTable[];

// Index of a few entries that code addresses by base plus value.
enum : int {
    STR_IDX_OS_NOT_SUPP = 0,
    STR_IDX_COMPR_NONE = 37,
    STR_IDX_BAKOPT_COMPR = 86,
    STR_IDX_MENU_BAK = 96,
    STR_IDX_APPEND = 194,
    STR_IDX_SCH_MANUAL = 289,
    STR_IDX_UNKNOW = 339,
    STR_IDX_CANNOT_SNAPSHOTS_MOUNT = 442,
};

// The current text of entry index (the translation when one is loaded), or "Invalid Index".
WString GetUIString(int index);

// The text of entry index used as a format. A translation whose conversions differ from the English
// default is never used as a format: the default is.
WString FormatUIStringList(int index, platform::win32::FormatArgs args);

template <typename... A>
WString FormatUIString(int index, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatUIStringList(index, {});
    } else {
        const platform::win32::FormatArg list[] = {platform::win32::FormatArg(args)...};
        return FormatUIStringList(index, list);
    }
}

// Index of a key, or -1.
int ZovWinStringIndex(WStringView key);
