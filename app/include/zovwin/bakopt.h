// The backup options of the wizards (g_bakOpt) with what the option pages hand it, the file pages'
// choices, the restore pages' moves, and the file engine's job records built from them.
#pragma once

#include "platform/win32/types.h"
#include "zovfile/zovfile.h"
#include "zovpub2/mailmsg.h"
#include "zovwin/prompter.h"
#include "zovwin/wizflow.h"

#include <string>

struct BAKOPT {
    DWORD backupMode = 1;  // 1 full, 2 incremental, 3 differential
    BOOL overwrite = FALSE;
    BOOL validate = FALSE;
    BYTE compression = 1;  // 0 none, 1 normal, 2 high
    BOOL autoSplit = TRUE;
    ULONGLONG splitSize = 0;
    WString comment;  // at most 512 characters
    MAILMSG mail = {};
};

// One record for the whole program run; a second wizard starts from what the first left.
extern BAKOPT g_bakOpt;

constexpr size_t ZOV_MAX_COMMENT = 512;

// The minimum-size rule of a fixed split size; FALSE after telling the user the minimum.
BOOL ZovCheckSplitSize(IPrompter& ui, bool disk, ULONGLONG size);

// The automatic split size for a destination folder: what its file system holds in one file.
ULONGLONG ZovMaxFileSizeForFolder(const WString& folder);

// The mail sub-page's fields as typed.
struct MailForm {
    WString address, server, account, password;
    int port = 25;
    int security = 0;  // 0 none, 1 SSL, 2 TLS
};
// Every text but the password is trimmed; each is cut to 259 bytes at a whole character.
void ZovMailFromForm(const MailForm& form, MAILMSG& mail);
// The test button is enabled when both the address and the server are given, outside the recovery
// environment.
bool ZovTestMailEnabled(const WString& address, const WString& server, bool winpe);

// The option page's sub-pages when Next is pressed.
struct OptionForm {
    bool autoSplit = true;
    WString splitText;
    int compression = 1;  // -1 when no radio is checked
    WString comment;
    MailForm mail;
    bool validate = false;
};
// Writes the options in the order of the sub-pages; a refused fixed split size stops after the split
// fields (FALSE).
BOOL ZovSaveOptions(IPrompter& ui, bool disk, const OptionForm& form, const WString& archiveFolder,
                    BAKOPT& opt);

// The exclusion page: flags 2 hidden, 1 system, 4 by extension; the extensions only with flag 4.
DWORD ZovExclusionFromForm(bool hidden, bool system, bool byType, const WString& types, WString& typesOut);

// The restore pages' moves, as page results (0 the neighbour, a template id, -1 stay).
// Destination page: the back-to-source button is offered only for a file archive; a disabled button
// never stays ticked (a disk image restores to a new folder).
bool ZovOriginAllowed(int archiveKind);
LRESULT ZovResDestNext(int workType, bool newFolderTicked, FILE_RESTORE_WIZARD_DATA& data);
LRESULT ZovResModeNext(int workType, int tickedMode, FILE_RESTORE_WIZARD_DATA& data);
LRESULT ZovResModeBack(int workType, const FILE_RESTORE_WIZARD_DATA& data);
LRESULT ZovSelResFileBack(int workType, int archiveKind);
LRESULT ZovBakDateNext(int workType, int archiveKind);
// The exclusion and mode pages stay outside their wizards.
LRESULT ZovExcludeNext(int workType, bool hidden, bool system, bool byType, const WString& types,
                       FILE_BACKUP_WIZARD_DATA& data);
LRESULT ZovBakModeNext(int workType, bool overwriteChecked, int checkedMode, BAKOPT& opt);

// The file engine's records built from the wizard's choices. The strings stay owned by the holder,
// which must outlive the job.
struct FileJobParams {
    WString folder, name, selection, excludeExt, comment, destination;
    WORK_PARAM param;
};
// Backup into folder/baseName with the options; selection is the written selection file.
void ZovFileBackupParams(const BAKOPT& opt, const WString& folder, const WString& baseName,
                         const FILE_BACKUP_WIZARD_DATA& data, const WString& selection, FileJobParams& out);
// Restore (or copy out of a mounted image) of the chosen volume file.
void ZovFileRestoreParams(const WString& folder, const WString& volumeFile,
                          const FILE_RESTORE_WIZARD_DATA& data, const WString& selection, FileJobParams& out);

// A new, empty selection file only its owner can read (mode 0600), in the temporary folder; its
// drive-letter path in path. FALSE when none can be made.
BOOL ZovCreateSelectionFile(WString& path);
