// The disk engines of a window test, run in the test's process and reporting through the program's
// progress record: the disk model over the test's disk table, the image library and the disk engine.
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

// Points the disk and drive tables at the test's files, starts the application, the UI library and the
// program's language table, then the engines; the tables' disks become the state's disk list.
inline bool Start(const std::string& diskTable, const std::string& driveTable) {
    static WCHAR buffer[5120];
    static int flag = 0;
    setenv("ZOV_DISK_TABLE", diskTable.c_str(), 1);
    setenv("ZOV_DRIVE_TABLE", driveTable.c_str(), 1);
    platform::mfc::testing::TestApp();
    ZovUIInitialize();
    ZovInitializeLang(g_strTable, kZovWinModule);
    if (!libzovpub_init_thread_gui_data(&g_threadGui))
        return false;
    libzovpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, kZovWinTitle);
    libzovdisk_set_thread_gui(&g_threadGui, buffer, &flag);
    libzovimg_set_thread_gui(&g_threadGui, buffer, &flag);
    libzovbak_set_thread_gui(&g_threadGui, buffer, &flag);
    libzovpub_crc32_reset(0xEDB88320);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
    ZovWinRegisterPageTemplates();
    if (zov_init_disk() != 0)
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
