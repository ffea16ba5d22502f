// The one-click backup folder, its settings file, its move to another drive, and the drive finders of
// the recovery console.
#include "recovery_common.h"
#include "zovpub2/apputil.h"
#include "zovpub2/recovery.h"

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <functional>

using namespace platform::win32;
using namespace zovpub2::recovery;

namespace {

constexpr char kImagePattern[] = "zvbackup*.zir";
constexpr char kSnapCfg[] = "SnapCfg.ini";

// Holds the upper-case letter that ZovGetSysDrive stored last, or zero before its first success.
// CopyBackupFolder and ZovFindBackupDrive exclude the system drive by this value, so
// ZovGetSysDrive has to run before them for the exclusion to apply.
std::atomic<WCHAR> g_sysDrive{0};

bool BakDir(WCHAR drive, std::string& dir) {
    std::string root;
    if (!DriveRoot(drive, root))
        return false;
    dir = FindPath(root, ToUtf8(ZOV_BAKDIR_NAME));
    return true;
}

// The settings file sits inside the backup folder, so it moves and is deleted with it. Callers
// test GetFileName().empty() to notice a drive that did not resolve.
CZovCfg SnapCfg(WCHAR drive) {
    std::string dir;
    if (!BakDir(drive, dir))
        return CZovCfg();
    return CZovCfg(Wide(FindPath(dir, kSnapCfg)));
}

bool HasBackupImages(const std::string& dir) {
    return !MatchFiles(dir, kImagePattern).empty();
}

// Calls fn for each drive from C to Z in order; the first letter it accepts.
WCHAR EnumDrives(const std::function<bool(WCHAR, UINT)>& fn) {
    // The lambda captures nothing so that it converts to a plain callback; fn travels through the
    // context pointer instead. The type handed in by the enumeration is ignored in favour of
    // DriveTypeOf, which examines fixed drives again by their path.
    auto call = [](WCHAR letter, UINT, void* context) -> BOOL {
        return (*static_cast<const std::function<bool(WCHAR, UINT)>*>(context))(letter, DriveTypeOf(letter));
    };
    return ZovEnumDrive(call, const_cast<std::function<bool(WCHAR, UINT)>*>(&fn));
}

// Appends a space and the local time down to the millisecond, which keeps repeated renames apart.
// For 5 March 2024, 14:07:09 and 42500 microseconds the suffix is " 20240305-140709042".
std::string StampedName(const std::string& path) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, " %04d%02d%02d-%02d%02d%02d%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000));
    return path + stamp;
}

// A folder that does not exist counts as success, since nothing is in the way of a new one.
bool RenameAside(const std::string& dir) {
    if (!IsDirectory(dir))
        return true;
    SetDosAttributes(dir, FILE_ATTRIBUTE_NORMAL);
    return MoveFile(dir, StampedName(dir));
}

// Deletes the images and the settings file this system keeps in the folder, then the folder; a
// folder that holds other files is moved aside.
void DeleteBackupFolder(WCHAR drive) {
    std::string dir;
    if (!BakDir(drive, dir) || !IsDirectory(dir))
        return;
    for (const auto& name : MatchFiles(dir, kImagePattern)) ZovRemoveFile(Wide(JoinPath(dir, name)).c_str());
    std::string cfg = FindPath(dir, kSnapCfg);
    if (IsRegularFile(cfg))
        ZovRemoveFile(Wide(cfg).c_str());
    SetDosAttributes(dir, FILE_ATTRIBUTE_NORMAL);
    // The removal fails while other files remain in the folder, and that failure is what leads to
    // the rename.
    if (!RemoveDirectory(dir))
        RenameAside(dir);
}

// started tells whether anything was written at the target.
bool CopyBackupFolder(WCHAR from, WCHAR to, bool& started) {
    // Cleared before the first exit, because the caller deletes the target folder when the copy
    // fails with this set. It must stay false until the old target folder has been moved aside.
    started = false;
    WCHAR sys = g_sysDrive.load();
    if (sys && UpperLetter(to) == sys) {
        NotifyMessage(0, LangText(kStrBakLocSameSysDrv).c_str(), sys);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string source, target, targetRoot;
    if (!BakDir(from, source) || !BakDir(to, target) || !DriveRoot(to, targetRoot))
        return false;
    // Unit 0 sums the exact sizes. The total serves both the free space check and the percentage
    // in NotifyProgress.
    g_TotalBytes = SumFileSizes(source, kImagePattern, 0);
    if (g_TotalBytes == 0)
        return true;
    std::string cfg = FindPath(source, kSnapCfg);
    ULONGLONG cfgSize = 0;
    // The settings file is copied with progress too, so its size belongs in the total; otherwise
    // the percentage would reach 100 before that copy.
    if (IsRegularFile(cfg) && ZovGetFileSize(Wide(cfg).c_str(), cfgSize, 0))
        g_TotalBytes += cfgSize;
    // The target must take every file before anything moves.
    uint64_t freeToCaller = 0, total = 0, totalFree = 0;
    // DriveRoot gives an empty string for the root file system, hence the "/". A query that fails
    // does not stop the move; only a known shortage does.
    if (GetDiskFreeSpace(targetRoot.empty() ? "/" : targetRoot, freeToCaller, total, totalFree) &&
        freeToCaller < g_TotalBytes) {
        // Set before the message because kind 5 adds error text to it. NotifyMessageList puts the
        // same code back afterwards, so the caller still sees it.
        SetLastError(ERROR_DISK_FULL);
        NotifyMessage(5, u"Failed to copy %s to %s.", Wide(source), Wide(target));
        return false;
    }
    // Images already at the target are not this move's: that folder is moved aside first.
    if (!ZovRenameBakDir(to)) {
        NotifyMessage(5, u"Failed to create directory %s.", Wide(target));
        return false;
    }
    started = true;
    // The earlier path may carry the spelling of the folder that has just been renamed, since
    // FindPath matches without regard to case. It is therefore looked up again.
    target = FindPath(targetRoot, ToUtf8(ZOV_BAKDIR_NAME));
    if (!CopyFolderFiles(kImagePattern, target, source))
        return false;
    // The settings hold the locks: a move that cannot take them fails and keeps the source.
    if (IsRegularFile(cfg) && !CopyFileWithProgress(cfg, JoinPath(target, kSnapCfg)))
        return false;
    return true;
}

// The type is tested first, so the path lookup is not made on removable, network or optical
// drives.
bool FileOnFixedDrive(WCHAR letter, UINT type, const char* rel) {
    std::string root;
    return type == DRIVE_FIXED && DriveRoot(letter, root) && IsRegularFile(FindPath(root, rel));
}

bool DirOnFixedDrive(WCHAR letter, UINT type, const char* rel) {
    std::string root;
    return type == DRIVE_FIXED && DriveRoot(letter, root) && IsDirectory(FindPath(root, rel));
}

}  // namespace

ULONGLONG ZovGetBakFilesSize(WCHAR drive) {
    std::string dir;
    if (!IsDriveLetter(drive) || !BakDir(drive, dir))
        return 0;
    return SumFileSizes(dir, kImagePattern, 0);
}

// Returns half of the space in use on the drive: with 500 GB in total and 300 GB free, 200 GB are
// used and the result is 100 GB. Zero also stands for a drive that could not be queried.
ULONGLONG ZovGetBakMinFreeSize(WCHAR drive) {
    std::string root;
    uint64_t freeToCaller = 0, total = 0, totalFree = 0;
    if (!DriveRoot(drive, root) ||
        !GetDiskFreeSpace(root.empty() ? "/" : root, freeToCaller, total, totalFree))
        return 0;
    return (total - totalFree) / 2;
}

BOOL ZovRenameBakDir(WCHAR drive) {
    std::string dir;
    if (!BakDir(drive, dir))
        return FALSE;
    return RenameAside(dir) ? TRUE : FALSE;
}

BOOL ZovCreateBakDir(WCHAR drive) {
    std::string root;
    if (!DriveRoot(drive, root))
        return FALSE;
    // The callback returns false for each drive, which keeps the enumeration going to the end.
    // Folders of the same name on other fixed or removable drives are moved aside, so that a later
    // ZovFindBackupDrive does not settle on one of them. A rename that fails does not stop the
    // creation.
    EnumDrives([drive](WCHAR c, UINT type) {
        if (UpperLetter(c) != UpperLetter(drive) && (type == DRIVE_REMOVABLE || type == DRIVE_FIXED))
            ZovRenameBakDir(c);
        return false;
    });
    std::string made;
    return CreateFolders(root, ToUtf8(ZOV_BAKDIR_NAME), FILE_ATTRIBUTE_NORMAL, made) ? TRUE : FALSE;
}

WCHAR ZovFindBackupDrive() {
    WCHAR sys = g_sysDrive.load();
    auto candidate = [sys](WCHAR c, UINT type) {
        return (type == DRIVE_REMOVABLE || type == DRIVE_FIXED) && UpperLetter(c) != sys;
    };
    // Images take precedence over letter order. If D holds an empty backup folder and E one with
    // images, this pass returns E; D would be found only by the second pass, when no drive has
    // images.
    WCHAR found = EnumDrives([&](WCHAR c, UINT type) {
        std::string dir;
        return candidate(c, type) && BakDir(c, dir) && HasBackupImages(dir);
    });
    if (found)
        return found;
    return EnumDrives([&](WCHAR c, UINT type) {
        std::string dir;
        return candidate(c, type) && BakDir(c, dir) && IsDirectory(dir);
    });
}

BOOL ZovChangeBakLocation(IZovNotify2* notify, WCHAR from, WCHAR to) {
    if (!notify || !IsDriveLetter(from) || !IsDriveLetter(to)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Has to live until the function returns: it owns the notify pointer and the progress counters
    // that the copy below uses. When another operation is running, its constructor has already set
    // ERROR_BUSY.
    Operation op(notify);
    if (op.Busy())
        return FALSE;
    if (UpperLetter(from) == UpperLetter(to))
        return TRUE;
    try {
        bool started = false;
        bool ok = CopyBackupFolder(from, to, started);
        // Saved before the clean-up, whose file calls can replace the error of the copy. The
        // source is deleted only after a complete copy, and the target only if this move began
        // writing there.
        DWORD err = GetLastError();
        if (ok)
            DeleteBackupFolder(from);
        else if (started)
            DeleteBackupFolder(to);
        SetLastError(err);
        return ok ? TRUE : FALSE;
    } catch (...) {
        // Any exception is turned into a failure with this code, so none passes out to the caller.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// A lock is a key named after the sequence number: locking 12 writes 12=1 under LockedSnap.
// Unlocking removes the key, and ZovIsLockedSnap reads a missing key as 0.
BOOL ZovLockSnap(WCHAR drive, UINT seq, BOOL lock) {
    CZovCfg cfg = SnapCfg(drive);
    if (cfg.GetFileName().empty())
        return TRUE;
    WString key = Format(u"%u", seq);
    if (lock)
        cfg.SetInt32Value(u"LockedSnap", key.c_str(), 1);
    else
        cfg.RemoveKey(u"LockedSnap", key.c_str());
    return TRUE;
}

BOOL ZovIsLockedSnap(WCHAR drive, UINT seq) {
    CZovCfg cfg = SnapCfg(drive);
    if (cfg.GetFileName().empty())
        return FALSE;
    return cfg.GetInt32Value(u"LockedSnap", Format(u"%u", seq).c_str(), 0) != 0;
}

// The return value is the automatic deletion flag, not success. The days come back through
// expireDays and are set on every path.
BOOL ZovGetSnapExpire(WCHAR drive, UINT& expireDays) {
    CZovCfg cfg = SnapCfg(drive);
    int days = cfg.GetFileName().empty() ? 7 : cfg.GetInt32Value(u"Settings", u"Expire", 7);
    // Accepts 1 to 30 days; a stored 0 or 45 is read as 7.
    expireDays = (days < 1 || days > 30) ? 7 : UINT(days);
    return cfg.GetFileName().empty() ? FALSE : cfg.GetInt32Value(u"Settings", u"AuotDel", 0);
}

BOOL ZovSetSnapExpire(WCHAR drive, UINT expireDays, BOOL autoDelete) {
    CZovCfg cfg = SnapCfg(drive);
    if (cfg.GetFileName().empty())
        return TRUE;
    // Stored without a range check, because ZovGetSnapExpire replaces values outside 1 to 30 when
    // it reads them.
    cfg.SetInt32Value(u"Settings", u"Expire", int32_t(expireDays));
    // The key's spelling must stay the same as in ZovGetSnapExpire, or the flag would not be found
    // again.
    cfg.SetInt32Value(u"Settings", u"AuotDel", autoDelete);
    return TRUE;
}

WCHAR ZovGetSysDrive() {
    WString path;
    if (!PosixPathToWindows(ZovSystemFolder(), path) || path.empty() || !IsDriveLetter(path[0]))
        return 0;
    WCHAR c = UpperLetter(path[0]);
    // Stored only on success, so a failed call leaves the letter found earlier in place.
    g_sysDrive.store(c);
    return c;
}

BOOL ZovHasWinSysDir(WCHAR drive) {
    std::string root;
    if (!DriveRoot(drive, root))
        return FALSE;
    return IsDirectory(FindPath(root, "windows/system32")) || IsDirectory(FindPath(root, "winnt/system32"));
}

// Makes four passes over the drives, from the strongest sign to the weakest. A fixed drive with
// the .srg file wins over an earlier letter that has only a system folder: with the file on D and
// plain windows/system32 on C, the result is D. Zero means no fixed drive matched.
WCHAR ZovFindSysDrive() {
    for (const char* rel : {"windows/system32/mszvsdmf.srg", "winnt/system32/mszvsdmf.srg"})
        if (WCHAR c = EnumDrives([rel](WCHAR l, UINT t) { return FileOnFixedDrive(l, t, rel); }))
            return c;
    for (const char* rel : {"windows/system32", "winnt/system32"})
        if (WCHAR c = EnumDrives([rel](WCHAR l, UINT t) { return DirOnFixedDrive(l, t, rel); }))
            return c;
    return 0;
}

WCHAR ZovFindWinpeDrive() {
    return EnumDrives([](WCHAR l, UINT t) { return FileOnFixedDrive(l, t, "zvgrldr"); });
}
