// The settings dialog's window-free rules: finding a language entry, what the pages store at OK and
// in which order, and the extension list's trimming.
#pragma once

#include "platform/win32/types.h"
#include "zovpub/lang.h"
#include "zovpub2/history_log.h"

#include <array>
#include <optional>
#include <vector>

// The stores the dialog writes to at OK.
class IAppOptStore {
public:
    virtual void SetLangId(const WString& id) = 0;
    // The note that the new language takes effect at the next start.
    virtual void ShowLangNote() = 0;
    virtual void SetLogOption(const tagZOVLOGOPT& option) = 0;
    virtual void SetUpdateInterval(DWORD days) = 0;
    virtual void SetComprFileType(UINT type, const WString& list) = 0;

protected:
    virtual ~IAppOptStore() = default;
};

// What the pages show when OK is pressed; a page that does not exist stores nothing.
struct AppOptForm {
    struct Lang {
        std::optional<WString> chosen;  // the selected entry's language id
        WString opening;                // the id selected when the page opened
    };
    struct Log {
        WString size, days;  // the fields as typed
        bool loadLog = false;
    };
    struct Update {
        bool automatic = false;
        WString interval;
    };
    std::optional<Lang> lang;
    std::optional<Log> log;
    std::optional<Update> update;
    std::optional<std::array<WString, 5>> types;
};

// Stores every existing page in the order language, log, update, file types.
void ZovSaveAppOptions(const AppOptForm& form, IAppOptStore& store);

// The position in infos of the language with that id (letter case ignored), or -1.
int ZovFindLangInfo(const std::vector<LANGINFO>& infos, WStringView id);

// The interval the update page stores: the field's value while automatic checks are on, else 0.
DWORD ZovUpdateIntervalToStore(bool automatic, WStringView field);
// The interval field shown when the page opens: 7 for a stored 0 (checks off).
DWORD ZovUpdateIntervalShown(DWORD stored);

// The extension dialog: OK is open while the text holds more than white space; the list returned is
// the text without dots and white space at both ends.
bool ZovExtListOkEnabled(WStringView text);
WString ZovTrimExtList(WStringView text);

// A field's value as typed: its leading decimal digits, 0 when none.
DWORD ZovFieldNumber(WStringView text);
