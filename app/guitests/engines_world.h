// The engines of the disk wizards in a window test's own process, as the program starts them: the
// progress record with its message buffer and first-error flag handed to the disk model, the image
// library and the disk engine, the CRC table, the file-system handlers and the pages' templates.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/mfc/testing/qt_app.h"
#include "resource.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/lang.h"
#include "zovui/zovui.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

namespace zovwin_engines {

inline WCHAR g_buffer[5120];
inline int g_flag = 0;

// Starts the application, the UI library, the program's language table and the engines; false when
// the progress record cannot be made.
inline bool Start() {
    platform::mfc::testing::TestApp();
    ZovUIInitialize();
    ZovInitializeLang(g_strTable, kZovWinModule);
    if (!libzovpub_init_thread_gui_data(&g_threadGui))
        return false;
    libzovpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, kZovWinTitle);
    libzovdisk_set_thread_gui(&g_threadGui, g_buffer, &g_flag);
    libzovimg_set_thread_gui(&g_threadGui, g_buffer, &g_flag);
    libzovbak_set_thread_gui(&g_threadGui, g_buffer, &g_flag);
    libzovpub_crc32_reset(0xEDB88320);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
    ZovWinRegisterPageTemplates();
    return true;
}

// Points the disk and drive tables at the test's files, starts everything as above and scans the
// disks; the tables' disks become the state's disk list.
inline bool Start(const std::string& diskTable, const std::string& driveTable) {
    setenv("ZOV_DISK_TABLE", diskTable.c_str(), 1);
    setenv("ZOV_DRIVE_TABLE", driveTable.c_str(), 1);
    if (!Start() || zov_init_disk() != 0)
        return false;
    ZovWinState().diskList = libzovdisk_get_disk_list();
    return true;
}

inline void Stop() {
    libzovimg_unload_image(libzovimg_get_storage_data());
    zov_uninit_disk();
    libzovpub_destory_thread_gui_data(&g_threadGui);
}

}  // namespace zovwin_engines
