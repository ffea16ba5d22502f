/*
 * Starts the service, serves until the loop ends, then takes everything down again. RunService
 * fills one ServModule that the backup libraries, the control object and the task runner share:
 * the progress record, the message buffer and the first error. Stop signals are blocked before
 * anything else, and the bus name is requested only when the rest is ready. The exit code is 1
 * after a failed start or a caught exception, 2 when a running job would not stop, and otherwise
 * 0.
 */
#include "module.h"

#include "registration.h"
#include "servloop.h"
#include "taskrun.h"
#include "zovctrl_obj.h"

#include "platform/win32/msgbox.h"
#include "platform/win32/text.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/heap.h"
#include "zovpub/lang.h"
#include "zovpub/runs.h"
#include "zovpub/trace.h"
#include "zovpub2/scheduler.h"
#include "zovserv/zovserv.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

using namespace platform::win32;

namespace zovserv {

namespace {

const WCHAR kSrc[] = u"ZovServ";
#define STRACE(level, error, ...) ZovTrace((level), (error), __func__, kSrc, __LINE__, __VA_ARGS__)

ZOVSTR g_lang[] = {
    {u"STR_MSG_EXIT_WORK", u"Are you sure you want to exit before the operation is finished?"},
    {u"STR_ANALYSING_DISKS", u"Getting disk information..."},
    {u"STR_MAIL_TASK_TITLE", u"Starting scheduled backup task '%s' (%d)"},
    {nullptr, nullptr},
};

// A group the system does not know gives gid_t(-1), which must not be taken for a real id.
gid_t AdminGid() {
    const std::string name = AdminGroupName();
    if (struct group* g = getgrnam(name.c_str()))
        return g->gr_gid;
    return gid_t(-1);
}

}  // namespace

const ZOVSTR* ServLangTable() {
    return g_lang;
}

int RunService() {
    // A signal mask is inherited by threads created later, so this precedes any call that could
    // start one; an unblocked thread would take SIGTERM's default action and end the process.
    ServiceLoop::BlockStopSignals();
    ServModule m;
    m.asService = RegisteredAsService();
    m.adminGid = AdminGid();
    // Nobody can be asked in the service: every box gets its default answer.
    SetMessageBoxHook(
        [](HWND, WStringView, WStringView, UINT type) { return DefaultMessageBoxAnswer(type); });

    ZovInitializeLang(g_lang, ZOV_MODULE_SERV);
    if (!libzovpub_init_thread_gui_data(&m.gui)) {
        STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Initializing the progress record failed");
        ZovUninitializeLang(g_lang);
        return 1;
    }
    m.gui.quiet = 1;
    libzovpub_set_strings(&m.gui, u"Tandrel", u"", u"", u"", u"", u"");
    m.firstError = 0;
    libzovdisk_set_thread_gui(&m.gui, m.buffer.data(), &m.firstError);
    libzovimg_set_thread_gui(&m.gui, m.buffer.data(), &m.firstError);
    libzovbak_set_thread_gui(&m.gui, m.buffer.data(), &m.firstError);
    std::srand(unsigned(std::time(nullptr)));
    libzovpub_crc32_reset(0xEDB88320);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();

    if (!ZovScheduleInitFromServ()) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Schedule init failed!");
        libzovpub_destory_thread_gui_data(&m.gui);
        ZovUninitializeLang(g_lang);
        return 1;
    }
    int rc = 0;
    try {
        ServiceLoop loop;
        m.loop = &loop;
        {
            // The runner keeps a reference to ctrl, so it is declared second and destroyed first;
            // both end while the loop still exists.
            CZovCtrl ctrl(m);
            TaskRunner runner(m, ctrl);
            m.runner = &runner;
            loop.SetTimer(TickMs(), [&runner] { runner.OnTick(); });
            // The name last: a failed start is a failed activation, never a half-made server.
            loop.Bus().requestName(kBusName);
            STRACE(ZOV_TRACE_INFO, 0, u"Serving as %S", m.asService ? "a service" : "a local server");
            loop.Run();
            // StopAndWait pumps the loop, and a tick there could start the next due task just as
            // the running one ends.
            loop.SetTimer(0, nullptr);
            // 200 passes that wait at most 200 ms each give about 40 s, inside the unit's
            // TimeoutStopSec=60.
            if (!runner.StopAndWait(200)) {
                // The job still runs: nothing it uses may be freed under it.
                STRACE(ZOV_TRACE_ERROR, 0, u"The running task did not stop; ending without releasing it");
                ZovTraceClose();
                // _exit runs no destructors, so the trace is closed by hand first.
                _exit(2);
            }
            // A bus connection that is already lost may throw here; swallowing that keeps an
            // ordinary stop from ending with code 1.
            try {
                loop.Bus().releaseName(kBusName);
            } catch (...) {
            }
            m.runner = nullptr;
        }
        m.loop = nullptr;
    } catch (const sdbus::Error& e) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Bus failure: %S", e.what());
        std::fprintf(stderr, "ZovServ: %s\n", e.what());
        rc = 1;
    } catch (const std::exception& e) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Service failure: %S", e.what());
        rc = 1;
    }
    // Reached after a caught exception as well as after a normal end.
    libzovimg_unload_image(libzovimg_get_storage_data());
    zov_uninit_disk();
    libzovpub_destory_thread_gui_data(&m.gui);
    libzovpub_run_uninit();
    if (WCHAR* leaks = libzovpub_print_tracemem()) {
        std::fprintf(stderr, "%s\n", ToUtf8(leaks).c_str());
        libzovpub_xfree(leaks);
    }
    libzovpub_free_tracemem();
    ZovUninitializeLang(g_lang);
    return rc;
}

}  // namespace zovserv
