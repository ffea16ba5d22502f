// The recovery console: installation on a drive and removal, the file tables, the disk type test, the
// check of copied files and the ISO path list.
#include "recovery_common.h"
#include "zovpub2/bootmenu.h"
#include "zovpub2/recovery.h"

#include "platform/win32/dirs.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

using namespace platform::win32;
using namespace zovpub2::recovery;

namespace {

// One row serves sizing, copying, removal, checking and the ISO list. A row without a source is
// skipped when sizes are summed and files copied, but its target is still removed.
struct FILE_ITEM {
    const char* source;  // relative to the source folder; null: nothing is copied
    const char* folder;  // relative to the drive root; null: the root
    const char* name;
};

constexpr char kConsoleFolder[] = "Sources\\ZovRecoveryConsole";
constexpr char kLangTarget[] = "Sources\\ZovRecoveryConsole\\Lang";
// Language files are found by this pattern and stand in no table, so a missing one is not reported
// by name.
constexpr char kLangPattern[] = "lang.*.xml";

// Each row needs a source: ZovVerifyFiles and WriteTableList hand it to SourcePath without a null
// test. Source and target names may differ, as with zovmount.wpe, which is installed as
// zovmount.sys.
const FILE_ITEM g_WpeFiles[] = {
    {"Settings.ini", kConsoleFolder, "Settings.ini"},
    {"zovdesktop.exe", kConsoleFolder, "zovdesktop.exe"},
    {"zovwin.exe", kConsoleFolder, "zovwin.exe"},
    {"zovmount.wpe", kConsoleFolder, "zovmount.sys"},
    {"zlib.dll", kConsoleFolder, "zlib.dll"},
    {"zovfat.dll", kConsoleFolder, "zovfat.dll"},
    {"zovntfs.dll", kConsoleFolder, "zovntfs.dll"},
    {"zovpub.dll", kConsoleFolder, "zovpub.dll"},
    {"zovpub2.dll", kConsoleFolder, "zovpub2.dll"},
    {"zovbak.dll", kConsoleFolder, "zovbak.dll"},
    {"zovdisk.dll", kConsoleFolder, "zovdisk.dll"},
    {"zovfile.dll", kConsoleFolder, "zovfile.dll"},
    {"zovimg.dll", kConsoleFolder, "zovimg.dll"},
    {"zovui.dll", kConsoleFolder, "zovui.dll"},
    {"bcdedit.exe", kConsoleFolder, "bcdedit.exe"},
    {"mfc90u.dll", kConsoleFolder, "mfc90u.dll"},
    {"msvcr90.dll", kConsoleFolder, "msvcr90.dll"},
    {"msvcp90.dll", kConsoleFolder, "msvcp90.dll"},
    {"Microsoft.VC90.MFC.manifest", kConsoleFolder, "Microsoft.VC90.MFC.manifest"},
    {"Microsoft.VC90.CRT.manifest", kConsoleFolder, "Microsoft.VC90.CRT.manifest"},
    {"cdfiles\\sources\\boot.wim", "Sources", "boot.wim"},
    {"cdfiles\\ZVNTLDR", nullptr, "ZVNTLDR"},
    {"cdfiles\\boot\\bzv", "BOOT", "bzv"},
    {"cdfiles\\boot\\boot.sdi", "BOOT", "boot.sdi"},
};
// Adding or dropping a row fails to compile until this number is changed too.
static_assert(std::size(g_WpeFiles) == 24);

// The first two rows have no source because the installer makes them: InstallGrubMbr is given the
// path of grubmbr.bak, and menu.lst comes from the menu functions. grubmbr.bak must stay first,
// since ZovIsNeedFixWinpe starts at index 1 to leave it out.
const FILE_ITEM g_GrubFiles[] = {
    {nullptr, "grubfiles", "grubmbr.bak"},
    {nullptr, nullptr, "menu.lst"},
    {"zvgrldr", nullptr, "zvgrldr"},
    {"grub_back.xpm.gz", "grubfiles", "grub_back.xpm.gz"},
};

// Used for the ISO list and, on request, in the size sum. Installation does not copy these files
// and removal does not look for them.
const FILE_ITEM g_CdBootFiles[] = {
    {"cdfiles\\boot\\BOOTFIX.BIN", "BOOT", "BOOTFIX.BIN"},
    {"cdfiles\\boot\\ETFSBOOT.COM", "BOOT", "ETFSBOOT.COM"},
};

// Takes the array by reference, so passing a mere pointer does not compile.
template <size_t N>
constexpr size_t Count(const FILE_ITEM (&)[N]) {
    return N;
}

// Gives "Sources\boot.wim" for a row with a folder and plain "menu.lst" for one in the root.
std::string TargetRel(const FILE_ITEM& item) {
    std::string rel = item.folder ? std::string(item.folder) + "\\" : std::string();
    return rel + item.name;
}

std::string TargetPath(const std::string& root, const FILE_ITEM& item) {
    return FindPath(root, TargetRel(item));
}

// The base folder must end in a separator, because its last character is cut off before the
// lookup.
std::string SourcePath(const std::string& base, const char* source) {
    return FindPath(base.substr(0, base.size() - 1), source);
}

std::string LangSourceFolder(const std::string& base) {
    return FindPath(base.substr(0, base.size() - 1), "Lang");
}

// Both callers run this before they measure the source files, as Settings.ini is itself one of the
// files to be copied.
void WriteConsoleSetting() {
    CZovCfg cfg(Wide(ProgramFolder() + "Settings.ini"));
    cfg.SetStringValue(u"Settings", u"Console", u"ZovDesktop.exe");
}

// Appends the full path of each absent or unreadable source to missing, one to a line, and goes
// on, so the user sees the whole list at once. Such files add nothing to the sum. The caller
// clears missing if it needs to.
uint64_t SumTableSources(WString& missing, const FILE_ITEM* table, size_t count, UINT unit,
                         const std::string& base) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!table[i].source)
            continue;
        std::string p = SourcePath(base, table[i].source);
        ULONGLONG size = 0;
        if (IsRegularFile(p) && ZovGetFileSize(Wide(p).c_str(), size, unit))
            sum += size;
        else
            missing += Wide(p) + u"\r\n";
    }
    return sum;
}

// The console files and language files are counted whatever the flags. Bit 0 adds the CD boot
// files and bit 1 the loader files, so flags of 3 add both.
uint64_t GetConsoleSourceSize(WString& missing, UINT flags, UINT unit) {
    missing.clear();
    std::string base = ConsoleSourceFolder();
    uint64_t sum = SumTableSources(missing, g_WpeFiles, Count(g_WpeFiles), unit, base);
    sum += SumFileSizes(LangSourceFolder(base), kLangPattern, unit);
    if (flags & 1)
        sum += SumTableSources(missing, g_CdBootFiles, Count(g_CdBootFiles), unit, base);
    if (flags & 2)
        sum += SumTableSources(missing, g_GrubFiles, Count(g_GrubFiles), unit, base);
    return sum;
}

// Stops at the first failure and leaves what it has copied; InstallRecoveryConsole does the
// cleaning up.
bool CopyFileTable(const std::string& root, const FILE_ITEM* table, size_t count) {
    std::string base = ConsoleSourceFolder();
    for (size_t i = 0; i < count; ++i) {
        const FILE_ITEM& item = table[i];
        std::string folder = root;
        // The folder is made even for a row without a source. That is how "grubfiles" comes to
        // exist before InstallGrubMbr is given a backup path inside it.
        if (item.folder && !CreateFolders(root, item.folder, kHiddenSystemReadOnly, folder)) {
            NotifyMessage(0, u"Failed to create directory %s.", Wide(JoinPath(root, item.folder)));
            return false;
        }
        if (!item.source)
            continue;
        std::string target = FindPath(folder, item.name);
        // A copy from an earlier installation is read-only, so its attributes are reset before it
        // is overwritten. They are set again once the copy is complete.
        SetDosAttributes(target, FILE_ATTRIBUTE_NORMAL);
        if (!CopyFileWithProgress(SourcePath(base, item.source), target))
            return false;
        SetDosAttributes(target, kHiddenSystemReadOnly);
    }
    return true;
}

// The drive carries this system's console: its folder, the loader's main file or a kept backup of
// the replaced sectors.
bool CarriesConsole(const std::string& root) {
    // Any one of the three is enough, so a half-removed console still counts and can be removed
    // again.
    return IsDirectory(FindPath(root, kConsoleFolder)) || IsRegularFile(FindPath(root, "zvgrldr")) ||
           IsRegularFile(FindPath(root, "grubfiles\\grubmbr.bak"));
}

std::string MarkerPath() {
    return JoinPath(ZovSystemFolder(), ToUtf8(ZOV_CONSOLE_MARKER));
}

// The marker is an empty file: its presence is the whole message. A folder that could not be made
// shows up as a failed write.
bool CreateConsoleMarker() {
    MakeDirs(ZovSystemFolder(), 0755);
    return WriteSystemFile(MarkerPath(), nullptr, 0);
}

// The replaced sectors stay while a disk the console may have written still carries the loader.
bool LoaderStillInstalled(WCHAR drive) {
    // Both disks are asked because the installation mode, which decided where the loader went, is
    // not known here. A disk number below 0 is skipped.
    int own = DriveDiskNumber(drive);
    WCHAR sys = ZovGetSysDrive();
    int sysDisk = sys ? DriveDiskNumber(sys) : -1;
    return (own >= 0 && ZovIsGrubMbrInstall(own)) || (sysDisk >= 0 && ZovIsGrubMbrInstall(sysDisk));
}

// Files that are not there are passed over in silence. A file that cannot be deleted, or a backup
// that is kept, has its bare name added to failed.
void RemoveTableFiles(const std::string& root, const FILE_ITEM* table, size_t count, bool keepBackup,
                      WString& failed) {
    for (size_t i = 0; i < count; ++i) {
        std::string target = TargetPath(root, table[i]);
        if (!IsRegularFile(target))
            continue;
        if (keepBackup && strcmp(table[i].name, "grubmbr.bak") == 0) {
            RTRACE(ZOV_TRACE_WARN, 0, u"'%s' kept: the loader is still on the disk.", Wide(target));
            failed += Wide(table[i].name) + u"\r\n";
            continue;
        }
        SetDosAttributes(target, FILE_ATTRIBUTE_NORMAL);
        if (!ZovRemoveFile(Wide(target).c_str()))
            failed += Wide(table[i].name) + u"\r\n";
    }
}

// Removes the console and returns the names of files left behind, empty if there are none. It also
// serves as the clean-up of a failed installation, so it has to cope with any part being absent.
WString RemoveConsoleFiles(WCHAR drive, const std::string& root) {
    WString failed;
    // The marker belongs to the console on this drive only when no other drive carries one.
    bool otherConsole = false;
    std::vector<DriveInfo> drives;
    GetDrives(drives);
    for (const auto& d : drives) {
        std::string r = d.mountPoint;
        while (!r.empty() && r.back() == '/') r.pop_back();
        // Comparing the root as well as the letter keeps a second letter for the same mount from
        // passing as another drive. Only fixed drives from C on are considered.
        if (UpperLetter(WCHAR(d.letter)) != UpperLetter(drive) && r != root &&
            (d.letter >= 'C' && DriveTypeOf(WCHAR(d.letter)) == DRIVE_FIXED) && CarriesConsole(r))
            otherConsole = true;
    }
    if (!otherConsole)
        ZovRemoveFile(Wide(MarkerPath()).c_str());
    // Asked once, before any file goes, so both tables are handled by the same answer.
    bool keep = LoaderStillInstalled(drive);
    RemoveTableFiles(root, g_WpeFiles, Count(g_WpeFiles), keep, failed);
    RemoveTableFiles(root, g_GrubFiles, Count(g_GrubFiles), keep, failed);
    std::string console = FindPath(root, kConsoleFolder);
    if (IsDirectory(console))
        ZovDeleteDir(Wide(console).c_str(), TRUE);
    // These folders may hold files of other programs, so they go only if RemoveDirectory succeeds,
    // which it does not for a folder with contents. "Sources" must come after the console folder
    // inside it. A kept backup likewise keeps "grubfiles", which lets CarriesConsole find the
    // drive again.
    for (const char* f : {"Sources", "BOOT", "grubfiles"}) {
        std::string p = FindPath(root, f);
        if (IsDirectory(p)) {
            // The read-only attribute could block the removal, so it is lifted first and put back
            // if the folder stays.
            SetDosAttributes(p, FILE_ATTRIBUTE_NORMAL);
            if (!RemoveDirectory(p))
                SetDosAttributes(p, kHiddenSystemReadOnly);
        }
    }
    return failed;
}

// Checks everything first, then writes the menu, the files and last the boot sectors. A check that
// fails returns at once and leaves the drive's files alone. From the menu on, a failure breaks out
// of the block, so that RemoveConsoleFiles clears the drive.
bool InstallRecoveryConsole(IZovNotify2* notify, WCHAR drive, int mode) {
    Operation op(notify);
    if (op.Busy())
        return false;
    std::string root;
    if (!DriveRoot(drive, root)) {
        NotifyMessage(5, u"Drive %c: ZovGetPartDiskNumber failed.", drive);
        return false;
    }
    WriteConsoleSetting();
    bool ok = false;
    do {
        WString missing;
        // Flag 2 counts the loader files with the console files; the CD boot files are not
        // installed and stay out of the progress total.
        g_TotalBytes = GetConsoleSourceSize(missing, 2, 0);
        if (!missing.empty()) {
            NotifyMessage(0, LangText(kStrFileNotExist).c_str(), missing);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        int disk = DriveDiskNumber(drive);
        if (disk < 0) {
            NotifyMessage(5, u"Drive %c: ZovGetPartDiskNumber failed.", drive);
            return false;
        }
        // The loader goes on the system drive's disk (mode 0) or on this drive's: that disk is the one
        // checked, and its active entry is the one the menu boots.
        int loaderDisk = disk;
        if (mode == 0) {
            WCHAR sys = ZovGetSysDrive();
            loaderDisk = sys ? DriveDiskNumber(sys) : -1;
            if (loaderDisk < 0) {
                NotifyMessage(5, u"Cannot find system disk, drive=%c.", sys ? sys : WCHAR(u'?'));
                return false;
            }
        }
        UINT active = 0;
        // Both disks must carry an MBR table. When they are the same disk it is simply tested
        // twice, with the same result.
        for (int d : {disk, loaderDisk}) {
            // Starts at 0 for each disk because ZovGetDiskType leaves it alone if no entry is
            // active; the menu then gets index 0.
            UINT index = 0;
            if (ZovGetDiskType(d, &index) != ZOV_DISK_TYPE_MBR) {
                NotifyMessage(0, LangText(kStrNotMbrDisk).c_str(), unsigned(d));
                SetLastError(ERROR_NOT_SUPPORTED);
                return false;
            }
            if (d == loaderDisk)
                active = index;
        }
        // The loader's refusals come before anything is copied.
        if (!CheckGrubMbrTarget(loaderDisk)) {
            // Saved because showing the message may change the last error, which the caller is to
            // see.
            DWORD err = GetLastError();
            NotifyMessage(0, LangText(kStrModifyMbrFailed).c_str());
            SetLastError(err);
            return false;
        }
        // The copy step below does not overwrite this menu, since its table row has no source.
        std::string menu = FindPath(root, "menu.lst");
        if (!(mode == 0 ? CreateInstallMenu(menu, active) : CreateRecoveryMenu(menu))) {
            NotifyMessage(5, u"Failed to create file %s.", u"menu.lst");
            break;
        }
        if (!CopyFileTable(root, g_WpeFiles, Count(g_WpeFiles)) ||
            !CopyFileTable(root, g_GrubFiles, Count(g_GrubFiles)))
            break;
        // Comes after the copying so that the boot sectors change only once the loader's files are
        // on the drive.
        if (!InstallGrubMbr(loaderDisk, FindPath(root, "grubfiles\\grubmbr.bak"))) {
            DWORD err = GetLastError();
            NotifyMessage(0, LangText(kStrModifyMbrFailed).c_str());
            SetLastError(err);
            break;
        }
        std::string langTarget;
        // Language files are optional: a failure here does not undo a console that is otherwise
        // complete.
        if (CreateFolders(root, kLangTarget, FILE_ATTRIBUTE_NORMAL, langTarget))
            CopyFolderFiles(kLangPattern, langTarget, LangSourceFolder(ConsoleSourceFolder()));
        if (mode == 0)
            CreateConsoleMarker();
        ok = true;
    } while (false);
    if (!ok) {
        DWORD err = GetLastError();
        RemoveConsoleFiles(drive, root);
        SetLastError(err);
    }
    return ok;
}

// Target names of the ISO list: '\' and '=' are escaped for the graft points.
std::string GraftEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '=')
            out += '\\';
        out += c;
    }
    return out;
}

std::string Slashes(std::string s) {
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

bool WriteRawLine(File& file, const std::string& line) {
    std::string l = line + "\n";
    if (!file.Write(l.data(), l.size())) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write item '%s' failed", Wide(line));
        return false;
    }
    return true;
}

// Writes lines such as BOOT/BOOTFIX.BIN=source path. The table must not hold a null source, so
// g_GrubFiles cannot be passed.
bool WriteTableList(File& file, const FILE_ITEM* table, size_t count, const std::string& base) {
    for (size_t i = 0; i < count; ++i) {
        // Slashes are turned before escaping; the other way round, each folder separator would
        // come out doubled.
        std::string target = Slashes(TargetRel(table[i]));
        if (!WriteRawLine(file, GraftEscape(target) + "=" + GraftEscape(SourcePath(base, table[i].source))))
            return false;
    }
    return true;
}

// Builds the path only. It fails for an empty name or an unknown current folder, and the caller
// tests whether the file exists.
bool CurrentFolderFile(const std::string& name, std::string& path) {
    char cwd[PATH_MAX];
    if (name.empty() || !getcwd(cwd, sizeof cwd))
        return false;
    path = JoinPath(cwd, name);
    return true;
}

}  // namespace

// ZOV_SYSTEM_DIR counts only as an absolute path; otherwise the state folder is used. Trailing
// slashes are dropped, but a lone "/" stays.
std::string ZovSystemFolder() {
    const char* env = std::getenv("ZOV_SYSTEM_DIR");
    std::string f = (env && *env == '/') ? std::string(env) : StateDir();
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f;
}

// Judges the disk by its first sector alone and returns -1 if that cannot be read. activeIndex is
// written only when an entry is flagged 0x80, so the caller must set a starting value. With
// several flagged entries the last one wins.
long ZovGetDiskType(long disk, UINT* activeIndex) {
    File file;
    uint8_t s[512];
    if (disk < 0 || !file.Open(Format(u"\\\\.\\PHYSICALDRIVE%d", int(disk)), Access::Read, OPEN_EXISTING)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open disk%d failed.", int(disk));
        return -1;
    }
    if (!file.ReadExactAt(0, s, sizeof s)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Read disk%d failed.", int(disk));
        return -1;
    }
    if (s[510] != 0x55 || s[511] != 0xAA)
        return ZOV_DISK_TYPE_NONE;
    for (UINT i = 0; i < 4; ++i) {
        // The four 16-byte entries start at offset 446, so entry 2 is at 478. Byte 0 of an entry
        // is the boot flag and byte 4 the partition type.
        const uint8_t* e = s + 446 + 16 * i;
        if (e[4] == 0x42)
            return ZOV_DISK_TYPE_DYNAMIC;
        // 0xEE marks the protective entry that a GPT disk keeps in its MBR.
        if (e[4] == 0xEE)
            return ZOV_DISK_TYPE_GPT;
        if (e[0] == 0x80 && activeIndex)
            *activeIndex = i;
    }
    return ZOV_DISK_TYPE_MBR;
}

// No exception leaves this call: whatever is thrown inside is reported as ERROR_NOT_ENOUGH_MEMORY.
BOOL ZovInstallWinpe(IZovNotify2* notify, WCHAR drive, int mode) {
    if (!notify || !IsDriveLetter(drive)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return InstallRecoveryConsole(notify, drive, mode) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// An empty string means success or that there was nothing to remove. Otherwise the text is an
// error message or the names of the files left behind.
WString ZovRemoveWinpeFiles(WCHAR drive) {
    std::string root;
    if (!IsDriveLetter(drive))
        return u"Invalid drive letter.";
    if (!DriveRoot(drive, root))
        return u"Invalid drive letter.";
    if (!CarriesConsole(root))
        return WString();
    return RemoveConsoleFiles(drive, root);
}

// Callers must look at missing as well as the result, because the sum still covers the files that
// were found.
ULONGLONG ZovWpeFilesExist(WString& missing, UINT flags, UINT unit) {
    WriteConsoleSetting();
    return GetConsoleSourceSize(missing, flags, unit);
}

// Tests for presence only and does not compare contents. A drive that cannot be resolved counts as
// needing repair, and the search ends at the first file not found.
BOOL ZovIsNeedFixWinpe(WCHAR drive) {
    std::string root;
    if (!IsDriveLetter(drive) || !DriveRoot(drive, root))
        return TRUE;
    auto missing = [&root](const FILE_ITEM& item) {
        std::string p = TargetPath(root, item);
        if (IsRegularFile(p))
            return false;
        ZovTrace(ZOV_TRACE_ERROR, 0, "IsTgtFilesExist", kTraceSource, __LINE__, u"File '%s' not found",
                 Wide(p));
        return true;
    };
    // Starts at 1 to pass over grubmbr.bak.
    for (size_t i = 1; i < Count(g_GrubFiles); ++i)
        if (missing(g_GrubFiles[i]))
            return TRUE;
    for (const auto& item : g_WpeFiles)
        if (missing(item))
            return TRUE;
    return FALSE;
}

// Compares each source with its copy on the drive and stops at the first difference. All sources
// are located before the first comparison, so an absent one is reported early and the progress
// total is known from the start.
BOOL ZovVerifyFiles(IZovNotify2* notify, WCHAR drive, BOOL checkConsole, const std::vector<WString>& files) {
    if (!notify || !IsDriveLetter(drive)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Operation op(notify);
    if (op.Busy())
        return FALSE;
    std::string root;
    if (!DriveRoot(drive, root)) {
        NotifyMessage(5, u"Drive %c: ZovGetPartDiskNumber failed.", drive);
        return FALSE;
    }
    // Sizes first: every file is read twice (source and copy).
    std::vector<std::string> listed;
    uint64_t sum = 0;
    for (const auto& f : files) {
        std::string p;
        ULONGLONG size = 0;
        // A bare name is a file of the current folder.
        bool bare = f.find_first_of(u"\\/") == WString::npos;
        bool named = bare ? CurrentFolderFile(ToUtf8(f), p) : ZovPosixPath(f, p);
        if (!named || !IsRegularFile(p) || !ZovGetFileSize(Wide(p).c_str(), size, 0)) {
            NotifyMessage(0, u"File %s not found.", f);
            return FALSE;
        }
        // Stays in step with files: listed[i] is the resolved path of files[i], which the last
        // loop relies on.
        listed.push_back(p);
        sum += size;
    }
    std::string base = ConsoleSourceFolder();
    if (checkConsole) {
        WString missing;
        sum += SumTableSources(missing, g_WpeFiles, Count(g_WpeFiles), 0, base);
        sum += SumFileSizes(LangSourceFolder(base), kLangPattern, 0);
        if (!missing.empty()) {
            NotifyMessage(0, LangText(kStrFileNotExist).c_str(), missing);
            return FALSE;
        }
    }
    g_TotalBytes = 2 * sum;
    g_CopiedBytes = 0;
    if (checkConsole) {
        for (const auto& item : g_WpeFiles)
            if (!CompareFileCrc(SourcePath(base, item.source), TargetPath(root, item)))
                return FALSE;
        // The names come from the source folder, so additional language files on the drive go
        // unnoticed.
        std::string langSource = LangSourceFolder(base);
        std::string langTarget = FindPath(root, kLangTarget);
        for (const auto& name : MatchFiles(langSource, kLangPattern))
            if (!CompareFileCrc(JoinPath(langSource, name), FindPath(langTarget, name)))
                return FALSE;
    }
    for (size_t i = 0; i < listed.size(); ++i) {
        const WString& f = files[i];
        // Only the last part of the name counts, as the copy is expected in the drive's root:
        // "D:\data\a.bin" is compared with a.bin there.
        size_t cut = f.find_last_of(u"\\/");
        std::string name = ToUtf8(cut == WString::npos ? f : f.substr(cut + 1));
        if (!CompareFileCrc(listed[i], FindPath(root, name)))
            return FALSE;
    }
    return TRUE;
}

// Does not escape '=', so an item may bring its own target=source pair. Every backslash becomes a
// slash.
BOOL ZovWriteListItem(File& file, const WString& item) {
    return WriteRawLine(file, Slashes(ToUtf8(item))) ? TRUE : FALSE;
}

BOOL ZovCreateIsoList(WString& path, BOOL withConsole, const std::vector<WString>* extra) {
    File file;
    std::string p;
    // A new private file: a fixed name in a shared folder could be a planted link.
    if (!CreateTempFile(TempDir(), "list.txt.", file, p)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create file '%s' failed.",
               Wide(TempDir() + "/list.txt"));
        return FALSE;
    }
    // Set before any line is written, so the caller knows the file's name even when a later write
    // fails.
    path = Wide(p);
    if (withConsole) {
        std::string base = ConsoleSourceFolder();
        // The loader files are left out: two of them have no source that could be listed.
        if (!WriteTableList(file, g_CdBootFiles, Count(g_CdBootFiles), base) ||
            !WriteTableList(file, g_WpeFiles, Count(g_WpeFiles), base))
            return FALSE;
        std::string lang = LangSourceFolder(base);
        for (const auto& name : MatchFiles(lang, kLangPattern))
            if (!WriteRawLine(file, Slashes(kLangTarget) + "/" + GraftEscape(name) + "=" +
                                        GraftEscape(JoinPath(lang, name))))
                return FALSE;
    }
    if (extra)
        for (const auto& item : *extra)
            if (!ZovWriteListItem(file, item))
                return FALSE;
    // The list counts as made only if the flush succeeds as well.
    return file.Flush() ? TRUE : FALSE;
}
