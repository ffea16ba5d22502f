// The engines of the disk wizards in a window test's own process, as the program starts them: the
// progress record with its message buffer and first-error flag handed to the disk model, the image
// library and the disk engine, the CRC table, the file-system handlers and the pages' templates.
#pragma once

#include "platform/mfc/testing/qt_app.h"
#include "resource.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovui/zovui.h"
#include "zovwin/strtable.h"

namespace zovwin_engines {

inline WCHAR g_buffer[5120];
inline int g_flag = 0;

// False when the progress record cannot be made.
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

}  // namespace zovwin_engines
