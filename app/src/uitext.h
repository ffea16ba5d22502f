// A text of the program's string table by its key.
#pragma once

#include "zovwin/strtable.h"

inline WString UIText(const char16_t* key) {
    return GetUIString(ZovWinStringIndex(key));
}
