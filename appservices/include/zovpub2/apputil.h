// The application services library's smaller services: the mail hand-off, the recovery-environment
// test, restart and shutdown, starting programs, drive and disk queries, the update-check settings,
// formatting for the GUI, and the library's folders.
//
// Folders. Data files (scheduler.xml, Task/, log/, Settings.ini) live in the program folder of the
// core library (ZovProgramFolder(), moved by $ZOV_PROGRAM_DIR for tests). The library's programs
// (ZovMail, diskpart, Wpeutil, ZovServ) are started from the folder this library was loaded from,
// which is the same folder once installed.
#pragma once

#include "platform/win32/file.h"
#include "platform/win32/filemap.h"
#include "platform/win32/process.h"
#include "platform/win32/types.h"
#include "zovpub2/mailmsg.h"

#include <string>

// The update-server settings.
struct ZOVURL {
    WString strServer;
    WORD nPort = 80;
    WString strObject;
};

// The file-system kind of a drive.
enum PART_FILE_SYS : int { PART_FS_OTHER = 0, PART_FS_FAT = 1, PART_FS_FAT32 = 2, PART_FS_NTFS = 3 };

// Called by ZovEnumDrive for each present drive: (letter, drive type, context) -> stop here.
using ZOV_ENUM_DRIVE_PROC = BOOL (*)(WCHAR letter, UINT driveType, void* context);

// ---- Mail -----------------------------------------------------------------------------------------

// Starts the mail program with the report (settings and UTF-8 body in an inherited mapping). With a
// process pointer the caller receives the mail program; otherwise it is let go here. Nothing waits
// for it: its exit code tells whether the mail was accepted (0 sent, other failed).
BOOL ZovSendMail(const MAILMSG& message, const WCHAR* body, platform::win32::Process* process = nullptr);
// The mapping of ZovSendMail: the MAILMSG, then the body as UTF-8 with its NUL. FALSE on failure.
BOOL CreateMailMsg(const MAILMSG& message, const WCHAR* body, platform::win32::FileMapping& mapping);
WString UTF8ToTStr(const char* text);
std::string TStrToUTF8(const WCHAR* text);

// ---- System ---------------------------------------------------------------------------------------

// TRUE in the recovery environment: the registry store's "HKLM\Software\Microsoft\Windows
// NT\CurrentVersion" value IsZovWpe is "Yes" or InstallType is "WindowsPE", or the marker file named
// by Settings.ini [Settings] WinpeMarker exists.
BOOL ZovIsWinpe();
// Restarts (reboot) or powers off the machine through logind on the system bus. FALSE with the last
// error set when logind cannot be asked or refuses; never reports success without the request having
// been accepted.
BOOL ZovExitWindows(BOOL reboot);
// Starts a command line (split with Windows rules into an argument vector; never through a shell).
// A program given without a folder is looked up in the library's folder, then in $PATH, with or
// without a trailing ".exe". With wait holding a non-zero time-out in ms, waits up to that time and
// replaces it with the exit code (259 while the program still runs). showState is accepted and
// ignored (every program runs without a window of ours).
BOOL ZovRunProgram(const WString& commandLine, DWORD* wait, int showState);
// Has every disk's partition table read again (the diskpart "Rescan" script).
BOOL ZovRescanDisk();
// Calls proc for each present drive from C: to Z:; the first letter for which it returns TRUE, or 0.
WCHAR ZovEnumDrive(ZOV_ENUM_DRIVE_PROC proc, void* context);
PART_FILE_SYS ZovGetFileSystem(WCHAR letter);
// Bytes per cluster (the file system's allocation unit), 0 on failure.
DWORD ZovGetClusterSize(WCHAR letter);
// The disk-table number of the disk holding the drive's partition, and the partition's start in
// bytes; -1 when it cannot be had.
LONG ZovGetPartDiskNumber(WCHAR letter, ULONGLONG* start);
// Has the system read one disk's partition table again.
BOOL ZovReloadPartTable(const WCHAR* devicePath);

// ---- Update settings ------------------------------------------------------------------------------

BOOL ZovSetUpdateInterval(DWORD days);
// The interval in days; fills the server, port and object path.
DWORD ZovGetUpdateOption(ZOVURL& url);
// Whether an automatic update check is due now (stores the check time when it is).
BOOL ZovIsCheckedTime();

// ---- Formatting -----------------------------------------------------------------------------------

// "532 bytes", "1.30 KB", "22.9 KB", "2.28 MB", "117 GB": three significant digits, cut, not rounded.
WString ZovFormatSize(ULONGLONG bytes);
// Short date and time ("%x %X") of a FILETIME, without time-zone conversion.
WString ZovFormatTime(const FILETIME& time);
// "2 minute(s) 5 second(s) remaining"; empty for 0.
WString ZovFormatRemainTime(DWORD seconds);
// The packed date-time of an image unpacked (seconds 0) without time-zone conversion.
FILETIME ZovImgTimeToFileTime(DWORD packed);

// ---- Library --------------------------------------------------------------------------------------

// The library's load steps (run once, by its constructor): recovery flag, folders, history log,
// language table. Calling it again does nothing.
void ZovPub2Initialize();
void ZovPub2Uninitialize();
// The recovery-environment flag as set at load.
BOOL ZovPub2IsWinpe();
// The folder the library's programs are started from, with a trailing '/'.
std::string ZovPub2ProgramFolder();
// The running executable's name (a null log source stands for it).
WString ZovPub2ExecutableName();

// Test seams: a fixed clock for the due-time, update and log code (seconds since 1970; 0 = the real
// clock), and another folder to start programs from (empty = the library's folder).
void ZovPub2SetTestClock(int64_t seconds);
int64_t ZovPub2Now();
void ZovPub2SetProgramFolderForTesting(const std::string& folder);
// Test seam: the recovery-environment flag as if set at load.
void ZovPub2SetWinpeForTesting(BOOL winpe);
