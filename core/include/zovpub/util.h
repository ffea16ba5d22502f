// File, path and system utilities and the library's start-up.
//
// Paths. g_strAppPath is the program folder as a POSIX path with a trailing '/', in UTF-16. Paths are
// built from it with '/' ("%sTrace/%s.txt"); a '\' is an ordinary file-name character on this system
// and is never turned into '/'. Every wide path goes to a POSIX call through ZovPosixPath: a path
// starting with '/' is taken as it stands, a drive-letter path ("D:\dir\file") goes through the drive
// table (platform/win32/drives.h).
//
// Program folder. The folder of libZovPub.so, or $ZOV_PROGRAM_DIR when set (read once at start-up; for
// tests, which each use a private folder for Settings.ini, Trace/, Dump/, log/ ...: see
// zovpub/startup_testing.h). Files the system keeps there are found as g_strAppPath + "name".
#pragma once

#include "platform/win32/types.h"

#include <string>
#include <vector>

constexpr size_t ZOV_MAX_PATH = 260;

// "ERROR\" until the library has started.
extern "C" WCHAR g_strAppPath[ZOV_MAX_PATH];

// Runs the library start-up once (the library's constructor calls it; calling it again does nothing).
// Order: trace settings, program folder, cipher tables, own language table. A failure prints the
// message to stderr and syslog and ends the process with _exit(1).
void ZovPubInitialize();

// Wide path -> POSIX path (UTF-8). False with the last error for a path that cannot be converted.
bool ZovPosixPath(WStringView path, std::string& posix);
// The program folder, POSIX, UTF-8, with a trailing '/'.
std::string ZovProgramFolder();
// The running executable's file name (e.g. "ZovWin"); empty when unknown.
WString ZovExecutableName();

// Files and folders. Attributes are Windows FILE_ATTRIBUTE_* bits: READONLY maps to the write bits;
// the others are kept nowhere.
BOOL ZovIsDir(const WCHAR* path);
BOOL ZovIsFile(const WCHAR* path);
BOOL ZovGetFileSize(const WCHAR* path, ULONGLONG& size, DWORD unit);
BOOL ZovIsFileReadable(const WCHAR* path);
BOOL ZovRemoveFile(const WCHAR* path);
// Trims trailing tabs, CR, LF, '\', '/' and blanks. Refuses (ERROR_ACCESS_DENIED) what is left empty,
// "/", a drive root, the root of any mounted file system and a symbolic link; the recursive form
// removes links inside the tree without following them.
BOOL ZovDeleteDir(const WCHAR* path, BOOL recursive);
BOOL ZovCreateDir(const WCHAR* path, DWORD attributes);

// Lists are written with the separator at both ends (".avi.mp3."); case is ignored.
BOOL ZovFindName(const WCHAR* list, const WCHAR* name, WCHAR separator);
BOOL ZovFindExtName(const WCHAR* list, const WCHAR* fileName);

// 8-bit text here is UTF-8. Results are cut to size - 1 units at a whole character.
void ZovCharToTChar(const char* text, WCHAR* buffer, size_t size);
void ZovTCharToChar(const WCHAR* text, char* buffer, size_t size);

// Security attributes of the named mutexes shared by the GUI and the service: the mode of their lock
// files (every account may open, wait on and release; only root changes them).
struct ZOV_SECURITY_ATTRIBUTES {
    unsigned mode;
    BOOL bInheritHandle;
};
const ZOV_SECURITY_ATTRIBUTES* ZovGetSecurityAttributes();
// Windows privilege names ("SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege", ...)
// map to capabilities in the effective set.
BOOL ZovEnablePrivilege(const WCHAR* privilege, BOOL enable);

// System information. The system counts as supported, as the newest Windows version known (8).
BOOL ZovGetOsType(WCHAR* buffer, size_t size);
BOOL ZovOsIsWin8();
BOOL ZovOsIsWin7();
BOOL ZovOsIsVista();
BOOL ZovOsIs2003();
BOOL ZovOsIsXP();
BOOL ZovOsIs2000();
BOOL ZovOsIsNotSupport();
BOOL ZovOsIsAmd64();
BOOL ZovOsIsIA64();
BOOL ZovOsIsWin64();
BOOL ZovOsIsSupport();
DWORD ZovGetFreePhyMem();
DWORD ZovGetProcessorCoreCount();
DWORD ZovGetLogicalProcessorCoreCount();
BOOL ZovIs64BitOS();

// A version record and the OS text and flags it gives (pure; the queries above use the running
// system's record).
struct ZovOsVersion {
    enum Platform { Win32s = 0, Win9x = 1, NT = 2, Other = 3, Linux = 4 } platform = Linux;
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
    bool workstation = true;  // product type
    bool r2 = false;          // Server 2003 R2
    WString csdVersion;       // service-pack text ("Service Pack 1", "B", "A" ...)
    WString edition;          // edition word with a trailing blank ("Professional ")
    WORD architecture = 9;    // 0 x86, 6 Itanium, 9 x64
    bool extended = true;     // the extended record was had
    WString linuxName;        // PRETTY_NAME of /etc/os-release, for the Linux platform
    WString linuxRelease;     // uname release
};
struct ZovOsFlags {
    bool detected = false;
    WString text;
    bool notSupported = false, win8 = false, win7 = false, vista = false, s2003 = false, xp = false,
         w2000 = false, amd64 = false, ia64 = false;
};
ZovOsFlags ZovOsFlagsOf(const ZovOsVersion& version);

// Build number.
WString ZovEncryptBuildNum();
// stamp: 14 digits YYYYMMDDhhmmss; the packed date-time formatted with format ("%lu"), in a heap
// block (libzovpub_xfree). Null for a bad stamp.
WCHAR* libzovpub_encrypt_build_num(const WCHAR* format, const WCHAR* stamp);
// Packs a 14-digit stamp; false for a bad one.
bool ZovPackBuildStamp(WStringView stamp, DWORD& packed);
// Byte date-time: century, year, month, day, (ignored), hour, minute, (ignored).
DWORD libzovpub_convert_systime_dword(const BYTE* dateTime);
// ffs(u32): the C library's ffs (<strings.h>) has the same meaning: 1-based lowest set bit, 0 for 0.
