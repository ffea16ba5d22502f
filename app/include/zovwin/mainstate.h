// The main program's process-wide state: the choices the wizard pages hand to each other and to the
// progress page. Values persist from one wizard to the next in one program run; Reset is for tests.
#pragma once

#include "platform/win32/types.h"

struct _DISK_INFOMATION;

// Work types of the wizards (g_nWorkType).
enum : int {
    ZOV_WT_BAKDISK = 0,
    ZOV_WT_RESDISK = 1,
    ZOV_WT_CLONE = 2,
    ZOV_WT_VALIDATE = 3,
    ZOV_WT_MOUNT = 4,
    ZOV_WT_BAKFILE = 5,
    ZOV_WT_RESFILE = 6,
};

struct MainState {
    int workType = ZOV_WT_BAKDISK;
    WString archiveFolder, archiveName, archiveFile;
    int archiveKind = 0;          // 2 file archive, 3 disk image
    void* snapshot = nullptr;     // the chosen snapshot of the loaded image
    BOOL protectedImage = FALSE;  // the image holds a protected system
    BOOL delKyvFix = FALSE;
    _DISK_INFOMATION* diskList = nullptr;  // the machine's disks, as last scanned
    // Partitions are named by their list index rather than a drive letter. Most partitions on this
    // system have no letter, so the mode is on.
    bool partitionNumberMode = true;
    // Start-up's decisions.
    bool winpe = false;
    bool cmdMode = false;
    LONG sysDisk = -1;  // -1: not known

    void Reset() { *this = MainState(); }
};

MainState& ZovWinState();
