// The recovery-console operations of the application services library, as the dialogs reach them.
#include "zovui/winpe.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "platform/win32/drives.h"
#include "zovpub2/apputil.h"
#include "zovpub2/recovery.h"

namespace {

// Keeps no state of its own: each call goes straight to the library, so callers see current values
// every time. EnumDrives is the only method that does more than forward.
class CPub2WinpeOps : public IZovWinpeOps {
public:
    // Lists removable and unreadable drives too, leaving the filtering to the callers. If the
    // drive table can't be read, the list is empty.
    std::vector<Drive> EnumDrives() override {
        std::vector<platform::win32::DriveInfo> table;
        std::vector<Drive> drives;
        if (!platform::win32::GetDrives(table))
            return drives;
        for (const auto& info : table) {
            Drive d;
            d.letter = WCHAR(info.letter);
            d.fixedType = platform::win32::GetDriveType(info.letter) == DRIVE_FIXED;
            struct stat st {};
            // Here st_rdev is needed, the device that the node stands for; st_dev would name the
            // file system holding the node. Without a block device, fixedTest keeps its initial
            // value.
            if (!info.device.empty() && ::stat(info.device.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                d.fixedTest = ZovIsFixedDevice(major(st.st_rdev), minor(st.st_rdev), "/sys");
            d.disk = ZovGetPartDiskNumber(d.letter, nullptr);
            struct statvfs vs {};
            // Counts the blocks open to ordinary users, without those reserved for root. Widening
            // first keeps the product in 64 bits: 1000 blocks of 4096 bytes give 4096000.
            if (!info.mountPoint.empty() && ::statvfs(info.mountPoint.c_str(), &vs) == 0)
                d.freeBytes = ULONGLONG(vs.f_bavail) * vs.f_frsize;
            drives.push_back(d);
        }
        return drives;
    }
    BOOL InstallWinpe(IZovNotify2* notify, WCHAR drive, int mode) override {
        return ZovInstallWinpe(notify, drive, mode);
    }
    WString RemoveWinpeFiles(WCHAR drive) override { return ZovRemoveWinpeFiles(drive); }
    // The boot-menu files count too: an install copies them.
    ULONGLONG WpeFilesExist(WString& missing) override { return ZovWpeFilesExist(missing, 2, 0); }
    BOOL IsNeedFixWinpe(WCHAR drive) override { return ZovIsNeedFixWinpe(drive); }
    long GetDiskType(long disk) override { return ZovGetDiskType(disk, nullptr); }
    BOOL IsGrubMbrInstall(long disk) override { return ZovIsGrubMbrInstall(disk); }
    BOOL UninstallGrubMbr(long disk, WCHAR drive) override { return ZovUninstallGrubMbr(disk, drive); }
    BOOL ChangeBakLocation(IZovNotify2* notify, WCHAR from, WCHAR to) override {
        return ZovChangeBakLocation(notify, from, to);
    }
    WCHAR GetSysDrive() override { return ZovGetSysDrive(); }
    WCHAR FindWinpeDrive() override { return ZovFindWinpeDrive(); }
};

}  // namespace

// Built on the first call and kept until the program ends. The caller gets a shared pointer to it
// and must not delete it.
IZovWinpeOps* ZovDefaultWinpeOps() {
    static CPub2WinpeOps ops;
    return &ops;
}
