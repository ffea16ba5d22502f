// The file backup engine (libZovFile.so): work objects for file backup, restore, validation and copy
// out of a mounted disk image, and plain functions that describe and browse file archives.
#pragma once

#include "platform/win32/types.h"
#include "zovpub/errors.h"

#include <vector>

#define ZOVFILE_API __attribute__((visibility("default")))

// Work object types for ZovCreateWork.
constexpr DWORD ZOV_WORK_BACKUP = 0;
constexpr DWORD ZOV_WORK_RESTORE = 1;
constexpr DWORD ZOV_WORK_VALIDATE = 2;
constexpr DWORD ZOV_WORK_RESIMAGE = 3;

// Report kinds besides message-box kinds (< 256).
constexpr UINT ZOV_REPORT_ERROR = 256;
constexpr UINT ZOV_REPORT_WARNING = 257;
constexpr UINT ZOV_REPORT_INFO = 258;
constexpr UINT ZOV_REPORT_STATUS = 259;
// The one message-box kind the engine uses: a retry question. Answers: 4 Retry, 2 Cancel, else Skip.
constexpr UINT ZOV_MB_RETRY = 4;
constexpr UINT ZOV_ID_CANCEL = 2;
constexpr UINT ZOV_ID_RETRY = 4;

// The engine's own last-error codes (ZOV_ERR_*) are the core library's.

// Implemented by callers. All calls of one job come from the job's thread.
class IZovNotify {
public:
    // kind < 256: message box, returns its answer; 256/257/258: history line; 259: status line.
    virtual UINT Report(UINT kind, const WCHAR* text) = 0;
    // High word: percent of the current file; low word: percent of the whole job.
    virtual void Progress(DWORD percents, DWORD remainingSeconds) = 0;
    virtual void Finished(int result) = 0;

protected:
    ~IZovNotify() = default;
};

// The job record. The caller owns it and its strings; the work object copies what it needs in Start.
// Backup (type 0) uses the first group; restore, validate and image restore use the second.
struct WORK_PARAM {
    const WCHAR* folder = nullptr;     // archive folder (types 0-2); image folder (type 3)
    const WCHAR* name = nullptr;       // base name (0); volume file with ".zir" (1, 2); image name (3)
    const WCHAR* selection = nullptr;  // selection file path (not read for validate)
    // Backup
    DWORD excludeFlags = 0;             // 1 system files, 2 hidden files, 4 by extension
    const WCHAR* excludeExt = nullptr;  // dot-separated extensions
    ULONGLONG volumeSize = 0;           // below 1024 counts as 1024
    BYTE kind = 1;                      // 1 full, 2 incremental, 3 differential
    BYTE compression = 1;               // 0 none, 1 normal, 2 high; above 2 counts as 1
    const WCHAR* comment = nullptr;
    // Restore, validate, image restore
    BYTE overwrite = 0;                  // 0 always, 1 if older, 2 never
    const WCHAR* destination = nullptr;  // empty: back to the original places (required for type 3)
    void* user = nullptr;                // left to the caller
};

class IZovWork {
public:
    virtual BOOL Start(WORK_PARAM* param, IZovNotify* notify, BOOL async) = 0;
    virtual BOOL Stop() = 0;
    virtual BOOL IsRunning() = 0;
    virtual ~IZovWork() = default;

protected:
    virtual BOOL BeforeWork(WORK_PARAM* param) = 0;
    virtual BOOL DoWork() = 0;
    virtual void AfterWork(BOOL result) = 0;
};

// Description of one archive.
struct BAKFILE_INFO {
    WString folder;      // with trailing separator; filled only by ZovGetFileBakInfo
    WString baseName;    // filled only by ZovGetFileBakInfo
    WString volumeName;  // base name + number + ".zir"
    WORD type = 0;       // 2 = file archive
    WORD major = 0;
    WORD minor = 0;
    ULONGLONG time = 0;  // local time as a FILETIME
    BYTE kind = 0;
    BYTE compression = 0;
    INT volume = 0;
    INT first = 0;  // -1 when the described file is an inner volume
    INT last = 0;
    WString comment;
};

// One entry of an archive's directory, as the find interface returns it.
struct tagZOVFINDDATA {
    WString name;
    DWORD crc = 0;
    ULONGLONG creationTime = 0;
    ULONGLONG lastWriteTime = 0;
    DWORD attributes = 0;  // top byte removed
    ULONGLONG size = 0;    // 0 for folders
    ULONGLONG stored = 0;  // stored size (files, 0 when stored as is) or entry count (folders)
};
using ZOVFINDDATA = tagZOVFINDDATA;
using HZOVFIND = void*;

ZOVFILE_API IZovWork* ZovCreateWork(DWORD type);
ZOVFILE_API BOOL ZovDestroyWork(IZovWork* work);

ZOVFILE_API BOOL ZovGetFileBakInfo(const WCHAR* path, BAKFILE_INFO& info);
ZOVFILE_API BOOL ZovGetAllBakInfo(const WCHAR* folder, const WCHAR* baseName,
                                  std::vector<BAKFILE_INFO*>& list);
ZOVFILE_API BOOL ZovFreeAllBakInfo(std::vector<BAKFILE_INFO*>& list);
ZOVFILE_API BOOL ZovGetOverWriteFiles(const WCHAR* folder, const WCHAR* baseName,
                                      std::vector<WString>& names);

ZOVFILE_API HZOVFIND ZovFindOpen(const WCHAR* path);
ZOVFILE_API BOOL ZovFindFirst(HZOVFIND find, const WCHAR* path, tagZOVFINDDATA* data);
ZOVFILE_API BOOL ZovFindNext(HZOVFIND find, tagZOVFINDDATA* data);
ZOVFILE_API BOOL ZovFindClose(HZOVFIND find);

ZOVFILE_API WString ZovGetComprFileType(UINT index, BOOL builtIn);
ZOVFILE_API BOOL ZovSetComprFileType(UINT index, const WCHAR* list);
