// The disk engines in a window test's process, as the program's start-up hands them out: the progress
// record given to the disk, image and backup libraries, the CRC table, the file-system handlers and
// the machine's disk model (the disk table's image files).
#pragma once

#include "zovbak/zovbak.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/thread_gui.h"
#include "zovwin/strtable.h"

#include "image_types.h"
#include "resource.h"
#include "winapp.h"

namespace zovwin_test {

inline WCHAR g_engineBuffer[5120];
inline int g_engineFirstError = 0;

// false when the progress record or the disk model cannot be made.
inline bool StartDiskEngines() {
    if (!libzovpub_init_thread_gui_data(&g_threadGui))
        return false;
    libzovpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, kZovWinTitle);
    libzovdisk_set_thread_gui(&g_threadGui, g_engineBuffer, &g_engineFirstError);
    libzovimg_set_thread_gui(&g_threadGui, g_engineBuffer, &g_engineFirstError);
    libzovbak_set_thread_gui(&g_threadGui, g_engineBuffer, &g_engineFirstError);
    libzovpub_crc32_reset(0xEDB88320);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
    return zov_init_disk() == 0;
}

inline void StopDiskEngines() {
    libzovimg_unload_image(libzovimg_get_storage_data());
    zov_uninit_disk();
    libzovpub_destory_thread_gui_data(&g_threadGui);
}

}  // namespace zovwin_test
