// The archive page's logic: a typed path parsed into folder, base name and volume file name, checked
// against what the running wizard needs, the overwrite question's prompt, and the old volumes of a
// set that an overwrite replaces, removed only when the job starts.
#pragma once

#include "platform/win32/types.h"
#include "zovfile/zovfile.h"
#include "zovwin/prompter.h"

#include <functional>
#include <vector>

// Page modes.
enum : int {
    ARCH_MODE_TARGET = 0,  // a new archive name or an existing archive to add to
    ARCH_MODE_FOLDER = 1,  // a folder
    ARCH_MODE_SOURCE = 2,  // an existing archive or image to read
};

// Parsed types (also the archive kind of the main state).
enum : WORD {
    ARCH_TYPE_NEW = 0,    // no such file yet
    ARCH_TYPE_OTHER = 1,  // an existing file that is neither kind
    ARCH_TYPE_FILE = 2,   // a file archive volume
    ARCH_TYPE_IMAGE = 3,  // a disk image volume
};

// What the checks ask of the machine; tests replace them.
struct ArchivePathProbe {
    // Drive type of a drive-letter path ("X:..."); DRIVE_UNKNOWN for any other path.
    std::function<UINT(WStringView path)> driveType;
    // Whether new files can be made in the folder.
    std::function<bool(WStringView folder)> writable;
    // Disk backup: whether the path lies on a partition chosen for this backup.
    std::function<bool(WStringView path)> onBackedUpPartition;
    static ArchivePathProbe Real();
};

// The path lies on a CD-ROM drive.
bool ZovIsCdromPath(WStringView path, const ArchivePathProbe& probe);

// Splits the text at its last separator; FALSE when it does not parse (no folder part, a folder that
// does not exist, an empty name). info.type tells what the path names.
BOOL ZovParseArchiveText(WStringView text, BAKFILE_INFO& info);

struct ArchiveContext {
    int mode = ARCH_MODE_TARGET;
    BOOL task = FALSE;
    int workType = 0;
    DWORD backupMode = 1;  // 1 full, 2 incremental, 3 differential
};

struct ArchiveVerdict {
    bool valid = false;
    int message = -1;  // UI string index of the hint
    WString text;      // the hint itself (a system text where no UI string fits)
};

// The longest volume path a new set may have: folder + base name + volume number + ".zir".
constexpr size_t ZOV_MAX_VOLUME_PATH = 259;

ArchiveVerdict ZovValidateArchiveText(WStringView text, const ArchiveContext& ctx,
                                      const ArchivePathProbe& probe, BAKFILE_INFO& info);

// The overwrite question's prompt for the existing volumes of a set: a disk image among them in a
// file backup, or a file archive among them in a disk backup, leaves no room for Append. names are
// file names in folder; the first hit in list order decides. Returns the UI string index.
int ZovOverwritePrompt(bool fileBackup, const WString& folder, const std::vector<WString>& names);
// Append is offered only with the plain prompt.
bool ZovOverwriteAllowsAppend(int promptIndex);

// An overwrite the user has chosen on the archive page. The old volumes stay until the job starts.
struct PendingOverwrite {
    bool active = false;
    WString folder, baseName;
    void Clear() { *this = PendingOverwrite(); }
};
PendingOverwrite& ZovWinPendingOverwrite();

// Removes every volume of the set (the names ZovGetOverWriteFiles lists now, not at wizard time).
// remaining receives the names that could not be removed; TRUE when none remains.
BOOL ZovDeleteOldVolumes(const WString& folder, const WString& baseName, std::vector<WString>& remaining);

// Run by the job before it writes, after its destination checks passed: carries out a pending
// overwrite. When volumes remain, the user is told which ("Cannot delete following file(s):") and the
// job must not start (FALSE). unloadImage runs first when the set is a disk image.
BOOL ZovRunPendingOverwrite(IPrompter& ui, const std::function<void()>& unloadImage = {});

// Where a folder lies on a network share: the share's name ("\\server\share") and the folder in its
// universal form. FALSE for a local folder.
BOOL ZovNetworkShareOf(const WString& folder, WString& share, WString& universal,
                       const ArchivePathProbe& probe);

// The loaded image set must have read every snapshot from its own first volume. For one that was
// not, the user is asked to supply the volume ("Backup image file %s doesn't exist, Retry?"); OK
// loads it and checks again from the start, Cancel fails. folder is the image folder (ends with a
// separator).
BOOL ZovCheckSnapshotFiles(IPrompter& ui, const WString& folder, const WString& base);

// An image folder as the image library and the volume checks take it: local, with a trailing
// separator; the folder as given when it cannot be converted.
WString ZovImageFolder(const WString& folder);
