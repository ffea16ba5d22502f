// The recovery console: its installation on a drive and removal, the check of the copied files, the
// path list an ISO builder is given, the boot menu loader in a disk's first sectors, the one-click
// backup folder and the drive finders.
//
// Drives are letters of the platform drive table, disks numbers of the platform disk table. File names
// of the console's tables are found without regard to case. The console's sources are taken from the
// folder that Settings.ini [Settings] ConsoleSource names, else from the program folder.
//
// Installation, move of the backup folder and verification share one notifier and one set of byte
// counters: while one runs, another is refused with FALSE and the last error ERROR_BUSY.
#pragma once

#include "platform/win32/file.h"
#include "platform/win32/types.h"
#include "zovpub2/notify2.h"

#include <string>
#include <vector>

// Results of ZovGetDiskType.
constexpr long ZOV_DISK_TYPE_NONE = 0;     // no boot signature
constexpr long ZOV_DISK_TYPE_MBR = 1;      // a plain MBR partition table
constexpr long ZOV_DISK_TYPE_GPT = 2;      // a GPT protective entry
constexpr long ZOV_DISK_TYPE_DYNAMIC = 3;  // a dynamic-disk entry

// The marker of an installed console in the system folder.
inline constexpr WCHAR ZOV_CONSOLE_MARKER[] = u"mszvsdmf.srg";
// The one-click backup folder in a drive's root.
inline constexpr WCHAR ZOV_BAKDIR_NAME[] = u"Tandrel 1-Click Backup Folder";

// ---- recovery console ----
// mode 0: full boot menu, loader on the system drive's disk; otherwise the short menu, loader on the
// drive's own disk.
BOOL ZovInstallWinpe(IZovNotify2* notify, WCHAR drive, int mode);
// The targets whose deletion failed (or that were kept), one per line ("%s\r\n" each). Only a drive
// that carries the console is touched.
WString ZovRemoveWinpeFiles(WCHAR drive);
// flags bit 0 adds the CD boot files, bit 1 the boot-menu files.
ULONGLONG ZovWpeFilesExist(WString& missing, UINT flags, UINT unit);
BOOL ZovIsNeedFixWinpe(WCHAR drive);
BOOL ZovVerifyFiles(IZovNotify2* notify, WCHAR drive, BOOL checkConsole, const std::vector<WString>& files);
// Writes the path list to a new private file in the temporary folder and returns its path.
BOOL ZovCreateIsoList(WString& path, BOOL withConsole, const std::vector<WString>* extra);
BOOL ZovWriteListItem(platform::win32::File& file, const WString& item);
// -1 when the disk cannot be read; otherwise ZOV_DISK_TYPE_*. The active entry's index goes to
// activeIndex (when not null) only when there is one.
long ZovGetDiskType(long disk, UINT* activeIndex);

// ---- boot menu loader ----
BOOL ZovIsGrubMbrInstall(long disk);
// drive: the console drive holding "grubfiles\grubmbr.bak".
BOOL ZovUninstallGrubMbr(long disk, WCHAR drive);

// ---- one-click backup folder and drive finders ----
ULONGLONG ZovGetBakFilesSize(WCHAR drive);
ULONGLONG ZovGetBakMinFreeSize(WCHAR drive);
BOOL ZovCreateBakDir(WCHAR drive);
BOOL ZovRenameBakDir(WCHAR drive);
WCHAR ZovFindBackupDrive();
BOOL ZovChangeBakLocation(IZovNotify2* notify, WCHAR from, WCHAR to);
BOOL ZovLockSnap(WCHAR drive, UINT seq, BOOL lock);
BOOL ZovIsLockedSnap(WCHAR drive, UINT seq);
BOOL ZovGetSnapExpire(WCHAR drive, UINT& expireDays);
BOOL ZovSetSnapExpire(WCHAR drive, UINT expireDays, BOOL autoDelete);
WCHAR ZovGetSysDrive();
BOOL ZovHasWinSysDir(WCHAR drive);
WCHAR ZovFindSysDrive();
WCHAR ZovFindWinpeDrive();

// The system folder that holds the console's marker: $ZOV_SYSTEM_DIR when set, else the machine state
// folder. The system drive is the drive that holds it.
std::string ZovSystemFolder();
