// The application utilities: mail hand-off, recovery-environment test, restart and shutdown,
// program start, drive and disk queries, update-check settings and the GUI's formatting.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"

#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/util.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

using namespace platform::win32;
using namespace zovpub2;

// ---- Mail hand-off --------------------------------------------------------------------------------

WString UTF8ToTStr(const char* text) {
    return text ? FromUtf8(text) : WString();
}

// Null counts as empty text, which is how CreateMailMsg comes to accept a mail without a body.
std::string TStrToUTF8(const WCHAR* text) {
    return text ? ToUtf8(text) : std::string();
}

// Lays out one block: the 1048-byte record, the body in UTF-8, then a NUL that marks the body's
// end, since no length is stored. A body of 5 bytes needs 5 + 1048 + 1 = 1054 bytes, with the NUL
// at offset 1053.
BOOL CreateMailMsg(const MAILMSG& message, const WCHAR* body, FileMapping& mapping) {
    std::string text = TStrToUTF8(body);
    if (!mapping.Create(text.size() + ZOV_MAIL_HEADER_SIZE + 1, "zov-mail")) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create mapping failed");
        return FALSE;
    }
    auto* p = static_cast<char*>(mapping.Data());
    std::memcpy(p, &message, sizeof message);
    std::memcpy(p + ZOV_MAIL_HEADER_SIZE, text.data(), text.size());
    p[ZOV_MAIL_HEADER_SIZE + text.size()] = '\0';
    return TRUE;
}

// Hands the mail over by descriptor: the program's only argument is the mapping's number, so the
// account and password never appear on a command line. TRUE says that the program was started, not
// that the mail was sent; a caller who wants the outcome passes process and follows the child.
BOOL ZovSendMail(const MAILMSG& message, const WCHAR* body, Process* process) {
    FileMapping mapping;
    if (!CreateMailMsg(message, body, mapping))
        return FALSE;
    std::string program = ZovPub2ProgramFolder() + "ZovMail";
    SpawnOptions opt;
    opt.newSession = true;
    opt.stdOut = Stdio::Null;
    opt.stdErr = Stdio::Null;
    // The child finds the mapping only through this inherited descriptor, so the number listed
    // here and the one in the argument list must stay the same.
    opt.inheritFds = {mapping.Fd()};
    Process child;
    if (!child.Spawn(program, {program, std::to_string(mapping.Fd())}, opt)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create ZovMail.exe failed");
        return FALSE;
    }
    if (process)
        *process = std::move(child);
    // The mail program holds its own copy of the mapping; ours closes here.
    return TRUE;
}

// ---- Recovery environment -------------------------------------------------------------------------

BOOL ZovIsWinpe() {
    // Either registry value is enough. The marker file named in the settings is looked at only
    // when neither matched, so a system without that registry key can still be recognised.
    bool yes = false;
    RegKey key;
    if (RegKey::Open(u"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", key) == ERROR_SUCCESS) {
        WString v;
        if (key.GetString(u"IsZovWpe", v) == ERROR_SUCCESS && EqualsNoCase(v, u"Yes"))
            yes = true;
        if (key.GetString(u"InstallType", v) == ERROR_SUCCESS && EqualsNoCase(v, u"WindowsPE"))
            yes = true;
    } else {
        P2TRACE(ZOV_TRACE_INFO, ZOV_TRACE_LAST_ERROR, u"Open key 'CurrentVersion' failed");
    }
    if (!yes) {
        CZovCfg cfg(SettingsPath());
        std::string marker = ToUtf8(cfg.GetStringValue(u"Settings", u"WinpeMarker", u""));
        struct stat st {};
        // Only an absolute path counts, because a relative one would make the answer depend on the
        // current folder. An absent setting reads as empty and means no marker.
        if (!marker.empty() && marker[0] == '/' && ::stat(marker.c_str(), &st) == 0)
            yes = true;
    }
    if (yes)
        P2TRACE(ZOV_TRACE_INFO, 0, u"Current system is winpe");
    return yes ? TRUE : FALSE;
}

// ---- Programs -------------------------------------------------------------------------------------

namespace {

// The regular-file test is needed because a folder one may enter also passes the X_OK check.
bool IsExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "ZovMail.EXE" becomes "ZovMail". The length must exceed 4, so a name that is just ".exe" stays
// whole instead of becoming empty.
std::string StripExe(const std::string& name) {
    if (name.size() > 4 && EqualsNoCase(FromUtf8(name.substr(name.size() - 4)), u".exe"))
        return name.substr(0, name.size() - 4);
    return name;
}

// The program of a command: a path as it stands (with or without ".exe"), else the library's folder,
// else $PATH.
std::string ResolveProgram(const WString& program) {
    std::string posix;
    // A command with a slash, a backslash or a drive letter names one place: when nothing
    // executable is there, the result is empty and neither the library's folder nor $PATH is
    // searched.
    if (program.find(u'/') != WString::npos || program.find(u'\\') != WString::npos ||
        DriveLetterOf(program)) {
        if (!ZovPosixPath(program, posix))
            return {};
        if (IsExecutable(posix))
            return posix;
        std::string bare = StripExe(posix);
        return IsExecutable(bare) ? bare : std::string();
    }
    std::string name = ToUtf8(program);
    // The library's folder is tried with both spellings before $PATH is searched at all.
    // "diskpart.exe" is thus looked for as "diskpart.exe" and "diskpart" here, and only then in
    // the same order on $PATH.
    for (const std::string& n : {name, StripExe(name)}) {
        if (n.empty())
            continue;
        std::string local = ZovPub2ProgramFolder() + n;
        if (IsExecutable(local))
            return local;
    }
    for (const std::string& n : {name, StripExe(name)}) {
        std::string found = FindProgram(n);
        if (!found.empty())
            return found;
    }
    return {};
}

}  // namespace

// wait works in both directions: on entry the longest wait in milliseconds, on return the exit
// code. Null or 0 starts the program without waiting and leaves the value alone. TRUE means only
// that the program started; a caller who cares about its success must look at the exit code.
BOOL ZovRunProgram(const WString& commandLine, DWORD* wait, int /*showState*/) {
    std::vector<WString> args = CommandLineToArgv(commandLine);
    std::string program = args.empty() ? std::string() : ResolveProgram(args[0]);
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create process '%s' failed.", commandLine);
        return FALSE;
    }
    // The child's argument 0 is the resolved path, not the name as typed; the remaining arguments
    // follow unchanged in UTF-8.
    std::vector<std::string> argv{program};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(ToUtf8(args[i]));
    SpawnOptions opt;
    opt.newSession = true;
    opt.stdOut = Stdio::Null;
    opt.stdErr = Stdio::Null;
    Process child;
    if (!child.Spawn(program, argv, opt)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create process '%s' failed.", commandLine);
        return FALSE;
    }
    if (wait && *wait) {
        child.Wait(*wait);
        // The result of the wait is not looked at. This starting value is what the caller gets if
        // GetExitCode writes nothing.
        DWORD code = kProcessStillActive;
        child.GetExitCode(&code);
        *wait = code;
        P2TRACE(ZOV_TRACE_CRITICAL, 0, u"Process '%s' ExitCode=%u", commandLine, code);
    }
    return TRUE;
}

// ---- Restart and shutdown -------------------------------------------------------------------------

BOOL ZovExitWindows(BOOL reboot) {
    // In the recovery environment Wpeutil is tried first, and having started it counts as success
    // whatever its exit code. If it cannot be started, the request goes on to the system's login
    // manager as it does elsewhere.
    if (ZovPub2IsWinpe()) {
        WString cmd = WString(u"Wpeutil.exe ") + (reboot ? u"reboot" : u"shutdown");
        DWORD wait = 6000;
        if (ZovRunProgram(cmd, &wait, 0))
            return TRUE;
        // The trace below reports the last error, so the code is kept aside during the pause and
        // set again before it.
        DWORD err = GetLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        SetLastError(err);
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Run '%s' failed", cmd);
    }
    ZovEnablePrivilege(u"SeShutdownPrivilege", TRUE);
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        SetLastErrorFromErrno(-r);
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ExitWindowsEx failed: no system bus");
        return FALSE;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The trailing "b", 0 is the interactive flag as false: the login manager must not ask the
    // user for authentication, so a missing permission comes back as an error at once.
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", reboot ? "Reboot" : "PowerOff", &error, &reply,
                           "b", 0);
    BOOL ok = r >= 0 ? TRUE : FALSE;
    if (!ok) {
        // The bus error names are turned into the codes that Windows callers expect: a refusal
        // becomes a missing privilege, an absent login manager an inactive service. Any other
        // failure keeps its errno value.
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
            sd_bus_error_has_name(&error, "org.freedesktop.login1.NotAllowed"))
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                 sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        else
            SetLastErrorFromErrno(-r);
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ExitWindowsEx failed: %S",
                error.message ? error.message : "");
    }
    // Released only after the trace, which still reads error.message. Both outcomes pass through
    // here; after a failure reply is null, which the unref call accepts.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return ok;
}

// ---- Disks and drives -----------------------------------------------------------------------------

BOOL ZovRescanDisk() {
    // The rescan is done by running diskpart on a small script file. The result tells whether
    // diskpart was started, not whether its rescan succeeded.
    std::string script = DataFolder() + "scripts.txt";
    File f;
    if (!f.Open(script, Access::ReadWrite, CREATE_ALWAYS, kFileNoFollow, 0644)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create file '%S' failed.", script);
        return FALSE;
    }
    static const char kScript[] = "Rescan\r\nExit\r\n";
    // The size less 1 leaves out the terminating NUL, so exactly the 14 characters of the two
    // lines are written.
    if (!f.Write(kScript, sizeof kScript - 1)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write script failed.");
        f.Close();
        DeleteFile(script);
        return FALSE;
    }
    WString cmd = BuildCommandLine({u"diskpart.exe", u"/s", FromUtf8(script)});
    // The wait has no limit because the script is deleted right after it; a shorter wait could
    // remove the file before diskpart has read it.
    DWORD wait = INFINITE;
    BOOL started = ZovRunProgram(cmd, &wait, 0);
    f.Close();
    DeleteFile(script);
    return started;
}

// Calls proc for each present drive in letter order and stops at the first one it accepts,
// returning that letter. 0 means that none was accepted or proc is null. A and B are never
// offered.
WCHAR ZovEnumDrive(ZOV_ENUM_DRIVE_PROC proc, void* context) {
    if (!proc)
        return 0;
    DWORD mask = GetLogicalDrives();
    for (char c = 'C'; c <= 'Z'; ++c) {
        // Bit 0 stands for A, so C is tested with 1 << 2 = 4.
        if (!(mask & (1u << (c - 'A'))))
            continue;
        if (proc(WCHAR(c), GetDriveType(c), context))
            return WCHAR(c);
    }
    return 0;
}

namespace {
// Folds a letter to upper case and gives 0 for anything outside A to Z, so callers can use the
// result both as the drive and as the validity test.
char LetterOf(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return char(c - u'a' + 'A');
    if (c >= u'A' && c <= u'Z')
        return char(c);
    return 0;
}
}  // namespace

namespace {
// The kind on the drive's device as libblkid sees it (FAT may be served by fusefat and NTFS by
// ntfs-3g, whose mount types do not tell); OTHER when there is no device or it cannot be probed.
bool ProbeKind(char letter, PART_FILE_SYS& kind) {
    DriveInfo info;
    if (!GetDrive(letter, info) || info.device.empty())
        return false;
    blkid_probe pr = blkid_new_probe_from_filename(info.device.c_str());
    if (!pr)
        return false;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    // Only 0 is a clear find. Nothing recognised, an error and several conflicting signatures all
    // give another value, and the caller then falls back on the mount's own name.
    bool ok = blkid_do_safeprobe(pr) == 0;
    const char* type = nullptr;
    const char* version = nullptr;
    if (ok) {
        blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
        blkid_probe_lookup_value(pr, "VERSION", &version, nullptr);
        if (type && std::strcmp(type, "ntfs") == 0)
            kind = PART_FS_NTFS;
        else if (type && std::strcmp(type, "vfat") == 0)
            kind = version && std::strcmp(version, "FAT32") == 0 ? PART_FS_FAT32 : PART_FS_FAT;
        else
            kind = PART_FS_OTHER;
    }
    // type and version point into the probe's own memory, so the kind has to be settled before
    // this call.
    blkid_free_probe(pr);
    return ok;
}
}  // namespace

// Asks the device first and the mounted volume's name second. PART_FS_OTHER stands both for a
// failure and for a file system that is neither NTFS nor FAT, so callers cannot tell these apart
// by the result.
PART_FILE_SYS ZovGetFileSystem(WCHAR letter) {
    char l = LetterOf(letter);
    if (!l) {
        P2TRACE(ZOV_TRACE_ERROR, 0, u"Invalid drive letter");
        return PART_FS_OTHER;
    }
    WString volume = Format(u"%c:\\", WCHAR(l));
    WString label, fsName;
    DWORD serial = 0;
    if (!GetVolumeInformation(l, label, serial, fsName)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get info of volume '%s' failed.", volume);
        return PART_FS_OTHER;
    }
    // An OTHER from the probe is not final: the reported name still gets its chance below.
    PART_FILE_SYS probed = PART_FS_OTHER;
    if (ProbeKind(l, probed) && probed != PART_FS_OTHER)
        return probed;
    if (EqualsNoCase(fsName, u"NTFS"))
        return PART_FS_NTFS;
    if (EqualsNoCase(fsName, u"FAT"))
        return PART_FS_FAT;
    if (EqualsNoCase(fsName, u"FAT32"))
        return PART_FS_FAT32;
    P2TRACE(ZOV_TRACE_ERROR, 0, u"File sys of Volume '%s' is %s.", volume, fsName);
    return PART_FS_OTHER;
}

// The value is the f_bsize that statvfs reports for the drive's mount point. 0 means failure, so a
// caller must test it before dividing by it.
DWORD ZovGetClusterSize(WCHAR letter) {
    char l = LetterOf(letter);
    DriveInfo info;
    if (!l || !GetDrive(l, info)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get cluster size of drive '%c' failed", letter);
        return 0;
    }
    struct statvfs sv {};
    if (::statvfs(info.mountPoint.c_str(), &sv) != 0) {
        SetLastErrorFromErrno();
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get free space of '%S' failed", info.mountPoint);
        return 0;
    }
    return DWORD(sv.f_bsize);
}

namespace {
// A file that cannot be opened gives an empty line, which ZovGetPartDiskNumber uses as its test
// for whether an attribute exists.
std::string ReadSysLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}
}  // namespace

// Goes from the letter to its device, from the device number to the kernel's sysfs entry, from
// there to the disk that contains it, and finally to that disk's number in the platform table.
// start receives a byte offset and is written only on success; -1 means failure.
LONG ZovGetPartDiskNumber(WCHAR letter, ULONGLONG* start) {
    char l = LetterOf(letter);
    if (!l) {
        P2TRACE(ZOV_TRACE_ERROR, 0, u"Invalid drive letter");
        return -1;
    }
    WString volume = Format(u"\\\\.\\%c:", WCHAR(l));
    DriveInfo info;
    struct stat st {};
    if (!GetDrive(l, info) || info.device.empty() || ::stat(info.device.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode)) {
        // Neither a failed stat nor a device that is not a block device sets the last error, so a
        // code is supplied when none is present.
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_INVALID_DRIVE);
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open volume '%s' failed", volume);
        return -1;
    }
    // /sys/dev/block/M:m is the partition (or a whole disk holding the file system).
    std::string sys =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    char real[PATH_MAX];
    // The entry is a link; resolved, it ends like ".../block/sda/sda1", and this nesting is what
    // leads from a partition to its disk.
    if (!::realpath(sys.c_str(), real)) {
        SetLastErrorFromErrno();
        return -1;
    }
    std::string node = real;
    std::string diskName;
    uint64_t startSector = 0;
    // Only partitions have a "partition" attribute. For ".../sda/sda1" the parent folder gives
    // "sda"; a file system on the whole disk takes the entry's own name and keeps start at 0.
    if (!ReadSysLine(node + "/partition").empty()) {
        startSector = std::strtoull(ReadSysLine(node + "/start").c_str(), nullptr, 10);
        std::string parent = node.substr(0, node.rfind('/'));
        diskName = parent.substr(parent.rfind('/') + 1);
    } else {
        diskName = node.substr(node.rfind('/') + 1);
    }
    std::string diskDev = "/dev/" + diskName;
    for (const DiskEntry& d : ListDisks()) {
        char a[PATH_MAX], b[PATH_MAX];
        // Both sides are resolved before comparing, so a table entry that is a link to the device
        // still matches.
        if (::realpath(d.path.c_str(), a) && ::realpath(diskDev.c_str(), b) && std::strcmp(a, b) == 0) {
            // sysfs counts start in units of 512 bytes whatever the disk's own sector size. A
            // start of 2048 gives 1048576.
            if (start)
                *start = startSector * 512;
            return d.number;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get disk extents of volume '%s' failed", volume);
    return -1;
}

// Takes a physical-drive path, translated through the platform table, or a device path used as it
// stands. A null path or an unresolved drive ends as an empty path and fails like a disk that
// cannot be opened.
BOOL ZovReloadPartTable(const WCHAR* devicePath) {
    std::string path;
    WString dev = devicePath ? devicePath : u"";
    std::string narrow = ToUtf8(dev);
    if (IsPhysicalDrivePath(narrow)) {
        if (!ResolvePhysicalDrive(narrow, path))
            path.clear();
    } else {
        path = narrow;
    }
    _DISK_INFOMATION* disk = path.empty() ? nullptr : zov_open_disk_model(FromUtf8(path).c_str(), 0);
    if (!disk) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open disk failed.");
        return FALSE;
    }
    BOOL ok = TRUE;
    // reload_table reports success as 0. A disk model without this operation counts as a failure.
    if (!disk->ops || !disk->ops->reload_table || disk->ops->reload_table(disk) != 0) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Update disk failed.");
        ok = FALSE;
    }
    // The model was opened only for this call and is released whether or not the reload worked.
    zov_destroy_all_disks(disk);
    return ok;
}

// ---- Update settings ------------------------------------------------------------------------------

namespace {
constexpr WCHAR kUpdate[] = u"UpdateInfo";
constexpr WCHAR kDefaultUpdateServer[] = u"update.tarnwick.com";
constexpr WCHAR kDefaultUpdateObject[] = u"/download/zovupdate2.ini";

// Brings the stored days into 0 to 30: -5 becomes 0, 30 stays, 31 becomes 7. 0 switches the check
// off in ZovIsCheckedTime.
DWORD ReadInterval(const CZovCfg& cfg) {
    int32_t v = cfg.GetInt32Value(kUpdate, u"Interval", 0);
    if (v < 0)
        v = 0;
    return v > 30 ? 7 : DWORD(v);
}
}  // namespace

// Stores the number as given; the limits are applied on reading, so 45 is saved but takes effect
// as 7.
BOOL ZovSetUpdateInterval(DWORD days) {
    CZovCfg cfg(SettingsPath());
    cfg.SetInt32Value(kUpdate, u"Interval", int32_t(days));
    return TRUE;
}

// Fills url completely even from an empty settings file and returns the interval in days. Empty
// texts and a port outside 1 to 65535 give way to the defaults, so 70000 becomes 80.
DWORD ZovGetUpdateOption(ZOVURL& url) {
    CZovCfg cfg(SettingsPath());
    DWORD interval = ReadInterval(cfg);
    url.strServer = cfg.GetStringValue(kUpdate, u"Server", u"");
    if (url.strServer.empty())
        url.strServer = kDefaultUpdateServer;
    int32_t port = cfg.GetInt32Value(kUpdate, u"Port", 80);
    url.nPort = (port <= 0 || port > 65535) ? 80 : WORD(port);
    url.strObject = cfg.GetStringValue(kUpdate, u"Object", u"");
    if (url.strObject.empty())
        url.strObject = kDefaultUpdateObject;
    P2TRACE(ZOV_TRACE_INFO, 0, u"Got update settings, Interval=%d, Url=%s:%d%s", interval, url.strServer,
            int(url.nPort), url.strObject);
    return interval;
}

// TRUE means that a check is due now, and asking uses it up: the time is stamped before the caller
// has checked anything, so a second call returns FALSE and a failed check waits a whole interval.
BOOL ZovIsCheckedTime() {
    CZovCfg cfg(SettingsPath());
    DWORD interval = ReadInterval(cfg);
    if (interval == 0)
        return FALSE;
    int64_t now = ZovPub2Now();
    int64_t last = cfg.GetInt64Value(kUpdate, u"LastCheckTime", 0);
    // The clock was set back. Without a new stamp no check would fall due until the clock had
    // passed the old time again.
    if (now < last) {
        cfg.SetInt64Value(kUpdate, u"LastCheckTime", now);
        return FALSE;
    }
    // An interval of 7 needs 604800 seconds. A missing stamp reads as 0, so the first call with an
    // interval set is due.
    if (now - last >= int64_t(interval) * 86400) {
        cfg.SetInt64Value(kUpdate, u"LastCheckTime", now);
        P2TRACE(ZOV_TRACE_INFO, 0, u"Check update");
        return TRUE;
    }
    return FALSE;
}

// ---- Formatting -----------------------------------------------------------------------------------

WString ZovFormatSize(ULONGLONG bytes) {
    if (bytes < 1024)
        return Format(u"%I64u bytes", bytes);
    static const WCHAR* const kUnits[] = {u"KB", u"MB", u"GB", u"TB", u"PB", u"EB"};
    // Value in hundredths of the unit, cut.
    int unit = 0;
    long double v = static_cast<long double>(bytes) / 1024.0L;
    // The limit is 1000, not 1024, to keep the number to three digits: 1000 KB is shown as "0.97
    // MB". The bound on unit keeps the index inside the six names.
    while (v >= 1000.0L && unit < 5) {
        v /= 1024.0L;
        ++unit;
    }
    // Digits are cut, never rounded up, and fewer decimals are shown as the number grows: 1536
    // bytes give 150 and "1.50 KB", 12641 give 1234 and "12.3 KB", 153600 give 15000 and "150 KB".
    uint64_t hundredths = static_cast<uint64_t>(v * 100.0L);
    WString text;
    if (hundredths < 1000)
        text = Format(u"%I64u.%02I64u", hundredths / 100, hundredths % 100);
    else if (hundredths < 10000)
        text = Format(u"%I64u.%I64u", hundredths / 100, (hundredths / 10) % 10);
    else
        text = Format(u"%I64u", hundredths / 100);
    return text + u" " + kUnits[unit];
}

// The text shows UTC, in the date and time form of the process's locale.
WString ZovFormatTime(const FILETIME& ft) {
    ULONGLONG v = FileTimeValue(ft);
    // The values are unsigned, so times before 1970 are subtracted the other way round and rounded
    // to the earlier second: one 100 ns step before the epoch gives (1 + 9999999) / 10000000 = 1,
    // thus -1.
    time_t secs = v >= kFileTimeUnixEpoch ? time_t((v - kFileTimeUnixEpoch) / 10000000ull)
                                          : -time_t((kFileTimeUnixEpoch - v + 9999999ull) / 10000000ull);
    struct tm tm {};
    if (!::gmtime_r(&secs, &tm))
        return {};
    char date[64], tod[64];
    // A result of 0 leaves the buffer's content undefined, so it is emptied before being
    // formatted.
    if (!std::strftime(date, sizeof date, "%x", &tm))
        date[0] = 0;
    if (!std::strftime(tod, sizeof tod, "%X", &tm))
        tod[0] = 0;
    return Format(u"%S %S", date, tod);
}

// 125 seconds give 2 minutes and 5 seconds; a part that is zero is left out, and 0 seconds give an
// empty text. There are no hours: 7200 seconds show as 120 minutes. The branches differ in word
// order, as Chinese puts the "remaining" phrase first.
WString ZovFormatRemainTime(DWORD seconds) {
    DWORD m = seconds / 60, r = seconds % 60;
    WString out;
    if (ZovLangIsChinese()) {
        if (m || r)
            out += Pub2Text(STR_TIME_REMAINING);
        if (m)
            out += Format(u" %u %s", m, Pub2Text(STR_MINUTES));
        if (r)
            out += Format(u" %u %s", r, Pub2Text(STR_SECONDS));
    } else {
        if (m)
            out += Format(u"%u %s", m, Pub2Text(STR_MINUTES));
        if (r)
            out += Format(u" %u %s", r, Pub2Text(STR_SECONDS));
        if (m || r)
            out += Format(u" %s", Pub2Text(STR_TIME_REMAINING));
    }
    return out;
}

// Unpacks century, year, month, day, hour and minute from the high bits down. 0xA1AC9B45 holds 20,
// 26, 12, 19, 13 and 5, which is 2026-12-19 13:05; seconds are not stored and become 0.
FILETIME ZovImgTimeToFileTime(DWORD packed) {
    struct tm tm {};
    tm.tm_year = int((packed >> 27) * 100 + ((packed >> 20) & 0x7F)) - 1900;
    tm.tm_mon = int((packed >> 16) & 0x0F) - 1;
    tm.tm_mday = int((packed >> 11) & 0x1F);
    tm.tm_hour = int((packed >> 6) & 0x1F);
    tm.tm_min = int(packed & 0x3F);
    // The bit fields can hold more than a calendar allows, such as month 15 or minute 63; these,
    // and a packed value of 0, give a zero FILETIME. A day too high for its month passes and is
    // carried over by timegm: 31 February 2026 becomes 3 March.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59)
        return FILETIME{0, 0};
    // The fields are taken as UTC, matching ZovFormatTime, so the two together show the stored
    // hour without a time zone shift.
    time_t t = ::timegm(&tm);
    timespec ts{t, 0};
    return MakeFileTime(TimespecToFileTime(ts));
}
