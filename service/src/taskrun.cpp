/*
 * Runs scheduled backup tasks one at a time on a thread of their own. OnTick and RunNow copy the
 * chosen task into g_task and call StartThread; ThreadMain then announces the start, lets RunTask
 * do a disk or a file backup, mails the report and announces the end. running_ is the gate: while
 * it is set neither of them writes g_task, which is why the task thread can read it without a
 * lock. StopAndWait asks the job to halt and keeps the loop moving until the thread is gone.
 */
#include "taskrun.h"

#include "zovctrl_obj.h"

#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovbak/restore.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovfile/zovfile.h"
#include "zovimg/zovimg.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovpub2/disk_query.h"
#include "zovpub2/history_log.h"
#include "zovpub2/scheduler.h"
#include "zovserv/zovserv.h"

#include <ctime>

using namespace platform::win32;

namespace zovserv {

const ZOVSTR* ServLangTable();

namespace {

const WCHAR kSrc[] = u"ZovServ";
#define STRACE(level, error, ...) ZovTrace((level), (error), __func__, kSrc, __LINE__, __VA_ARGS__)

// The thread's entry is a lambda without captures, so it finds its object here; this allows for
// one runner at a time.
TaskRunner* g_runner = nullptr;

// The task being run or last run; written only while no task thread runs.
SCHEDULER_TASK g_task;

WString LangText(const WCHAR* key, const WCHAR* def) {
    const WCHAR* t = ZovGetLangText(ServLangTable(), key);
    return t ? t : def;
}

WString Now(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return FromUtf8(std::string(buf, n));
}

// Follows the folder's own style: "C:\bak" gets a backslash, "C:/bak" and "/mnt/bak" get '/'. An
// empty folder stays empty and does not turn into the root.
WString WithSeparator(WString folder) {
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\')
        folder += folder.find(u'\\') != WString::npos && folder[0] != u'/' ? u'\\' : u'/';
    return folder;
}

// Deletes the volumes of an earlier set of this folder and base name. 1 when every one is gone.
int RemoveOverWriteFiles(const WString& folder, const WString& base) {
    std::vector<WString> names;
    // Finding nothing counts as success, so the first run of an overwriting task is not taken for
    // a failed removal.
    if (!ZovGetOverWriteFiles(folder.c_str(), base.c_str(), names) || names.empty())
        return 1;
    const WString dir = WithSeparator(folder);
    int result = 1;
    for (const WString& n : names) {
        // One file that cannot be deleted does not spare the rest; it only turns the result to 0.
        if (!ZovRemoveFile((dir + n).c_str())) {
            STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Cannot delete file: %s%s", dir, n);
            result = 0;
        }
    }
    return result;
}

// A folder the job may write to: rooted, and an existing folder or a local drive's path. A network
// share is reached only once it is mounted as a local folder (no share connection is made here).
bool CheckBackupPath(const SCHEDULER_TASK& task) {
    const WString& p = task.strPath;
    const bool drive = p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/');
    const bool unc = p.size() > 2 && p[0] == u'\\' && p[1] == u'\\';
    if (p.empty() || !(p[0] == u'/' || drive || unc))
        return false;
    if (ZovIsDir(p.c_str()))
        return true;
    // A drive path is accepted even when the folder does not exist yet, whereas a path starting
    // with '/' must already be a folder.
    if (drive)
        return true;
    // Both ways out refuse the path; a network user in the task only adds the trace line.
    if (task.strNetUser.empty())
        return false;
    STRACE(ZOV_TRACE_ERROR, 0, u"Net error");
    return false;
}

}  // namespace

// The setting can shorten the tick down to 100 ms but cannot lengthen it beyond kTickMs: a value
// of 20 gives 100.
DWORD TickMs() {
    CZovCfg cfg;
    cfg.SetFileName(u"%sSettings.ini", WString(g_strAppPath));
    const int32_t ms = cfg.GetInt32Value(u"Service", u"TimerMs", int32_t(kTickMs));
    return ms < 100 ? 100 : ms > int32_t(kTickMs) ? kTickMs : DWORD(ms);
}

TaskRunner::TaskRunner(ServModule& module, CZovCtrl& ctrl) : m_(module), ctrl_(ctrl) {
    g_runner = this;
}

TaskRunner::~TaskRunner() {
    g_runner = nullptr;
}

// The schedule is not even asked while a task runs, because a due task would have to be copied
// into g_task, which the running thread is reading.
void TaskRunner::OnTick() {
    if (Running())
        return;
    SCHEDULER_TASK due;
    if (ZovIsTaskTimeOut(due)) {
        g_task = due;
        StartThread();
    }
}

// S_FALSE covers three refusals that the caller tells apart by *error: 0 when another task is
// running, the value left by ZovRunTaskFromServ when that call fails, and 2 when the thread could
// not be started.
HRESULT TaskRunner::RunNow(LONG signature, LONG* error) {
    if (Running()) {
        STRACE(ZOV_TRACE_WARN, 0, u"A task is running!");
        *error = 0;
        return S_FALSE;
    }
    SCHEDULER_TASK task;
    if (!ZovRunTaskFromServ(task, signature, error)) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Running task from service failed!");
        return S_FALSE;
    }
    g_task = task;
    if (!StartThread()) {
        *error = 2;
        return S_FALSE;
    }
    *error = 0;
    return S_OK;
}

void TaskRunner::Reload() {
    ZovLoadSchedulerFromServ();
}

bool TaskRunner::StartThread() {
    signature_ = g_task.nSignature;
    // Set before the thread exists. ThreadMain may finish and clear the flag before the start call
    // returns, and setting it afterwards would leave it true with nothing running.
    running_.store(true, std::memory_order_release);
    BOOL started = libzovpub_start_thread(&m_.gui, [](LPVOID) -> DWORD { return g_runner->ThreadMain(); });
    if (!started) {
        // A flag left set would keep every later task from running.
        STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Starting the task thread failed");
        running_.store(false, std::memory_order_release);
        return false;
    }
    // Kept for StopAndWait, which watches the thread itself and not running_: the flag is cleared
    // while ThreadMain still has a message to post.
    thread_ = m_.gui.hThread;
    return true;
}

DWORD TaskRunner::ThreadMain() {
    const SCHEDULER_TASK& task = g_task;
    // Before any client has connected, nothing runs: the task stays due.
    if (!ctrl_.Activated()) {
        running_.store(false, std::memory_order_release);
        return 0;
    }
    const LONG sig = task.nSignature;
    // The last argument tells the window which event it is: 0 for the start, 1 for the end.
    PostMessage(ctrl_.Window(), WM_TASK_RUN_EVENT_SERV, WPARAM(sig), 0);
    ctrl_.MailClear();
    const WString title = Format(
        LangText(u"STR_MAIL_TASK_TITLE", u"Starting scheduled backup task '%s' (%d)"), task.strName, sig);
    ctrl_.MailAppend(title + Format(u", %s %s...\r\n\r\n", Now("%x"), Now("%X")));
    CZovCtrl::WriteHistory(ZOV_LOG_INFO, title.c_str());
    const bool ok = RunTask();
    if (!ok) {
        ctrl_.MailAppend(u"\r\nFailed to backup\r\n");
        CZovCtrl::WriteHistory(ZOV_LOG_ERROR, Format(u"%s: Failed to backup", title).c_str());
    }
    // The report needs both a server and an address. It goes out after successful and failed runs
    // alike, and a failed sending does not change the task's result.
    if (!ZovMailGetField(task.mailMsg.szSmtpServer).empty() &&
        !ZovMailGetField(task.mailMsg.szMailAddr).empty()) {
        const WString body = ctrl_.MailText();
        if (!ZovSendMail(task.mailMsg, body.c_str()))
            STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Sending the report of task %d failed", sig);
    }
    ctrl_.MailClear();
    // The flag first: a client that hears of the end may start the next task at once.
    running_.store(false, std::memory_order_release);
    PostMessage(ctrl_.Window(), WM_TASK_RUN_EVENT_SERV, WPARAM(sig), 1);
    return ok ? 1 : 0;
}

bool TaskRunner::RunTask() {
    const SCHEDULER_TASK& task = g_task;
    if (!CheckBackupPath(task)) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Invalid path %s", task.strPath);
        return false;  // not stamped: the task is tried again while its schedule says so
    }
    if (task.bFileBak) {
        const bool ok = StartFileBak();
        // A file job is stamped with FALSE where the disk job passes its stop flag; the result of
        // StartFileBak alone decides the failure argument.
        ZovUpdateTaskLastTime(task.nSignature, FALSE, ok ? FALSE : TRUE);
        return ok;
    }
    m_.gui.threaded = 1;
    const bool ok = StartDiskBak();
    // Done after failed runs too, so the next task begins with a fresh disk list and no loaded
    // image.
    zov_uninit_disk();
    libzovimg_unload_image(libzovimg_get_storage_data());
    // A run that failed before the engine ran counted no error itself: it is still a failed run.
    ZovUpdateTaskLastTime(task.nSignature, m_.gui.stop ? TRUE : FALSE,
                          (!ok || m_.gui.errorCount) ? TRUE : FALSE);
    m_.gui.threaded = 0;
    return ok;
}

bool TaskRunner::StartDiskBak() {
    const SCHEDULER_TASK& task = g_task;
    THREAD_GUI_DATA* gui = &m_.gui;
    gui->ops->append_message_to_info_box(
        gui, LangText(u"STR_ANALYSING_DISKS", u"Getting disk information...").c_str());
    // The result is judged by these two fields at the end, so values from an earlier run must not
    // remain in them.
    gui->stop = 0;
    gui->errorCount = 0;
    {
        MutexLock lock(gui->hStringsMutex);
        gui->percent = gui->subPercent = 0;
    }
    gui->ops->set_progress_total(gui, 20);
    gui->ops->set_sub_progress_total(gui, 20, 1.0);
    gui->ops->update_percentage(gui);
    gui->ops->append_message_to_info_box(gui, u"\n");
    gui->ops->update_percentage(gui);
    gui->quiet = 1;

    DISK_BACKUP_PARAM p;
    p.folder = task.strPath;
    p.base_name = task.strBasename;
    p.append = task.bValidImage;
    p.kind = task.nBackType;
    p.compression = task.nCompressLevel;
    p.comment = task.strComment;
    p.start_at_zero = task.bOverWrite;
    // A size of 0 or less means no limit; the test also keeps a negative number from being cast to
    // a huge unsigned one by accident.
    p.volume_limit = task.nMaxFileSize > 0 ? UINT64(task.nMaxFileSize) : UINT64_MAX;
    p.no_shadow_copy = 0;
    _STORAGE_DATA_* storage = libzovimg_get_storage_data();
    bool removeOld = false;
    switch (task.nBackType) {
        case ZOV_BACKUP_INCREMENTAL:
        case ZOV_BACKUP_DIFFERENTIAL:
            // Both kinds build on an existing set. If none can be loaded, as on the first run into
            // an empty folder, the job becomes a full backup that appends to nothing.
            libzovimg_unload_image(storage);
            if (libzovimg_load_image2(storage, p.folder.c_str(), p.base_name.c_str(), 0) != 0) {
                p.kind = ZOV_BACKUP_FULL;
                p.append = 0;
            } else {
                p.append = 1;
            }
            // Overrides the task's bOverWrite, which counts for full backups only.
            p.start_at_zero = 0;
            break;
        case ZOV_BACKUP_FULL:
            libzovimg_unload_image(storage);
            if (task.bOverWrite) {
                removeOld = true;  // once the job can start, not before
                p.append = 0;
            } else {
                // Without overwriting, a full backup is appended when a set of this name loads,
                // and starts a new set when it does not.
                p.append =
                    libzovimg_load_image2(storage, p.folder.c_str(), p.base_name.c_str(), 0) == 0 ? 1 : 0;
            }
            break;
        default:
            STRACE(ZOV_TRACE_ERROR, 0, u"g_backup.back_type is invalid!");
            return false;
    }
    zov_init_disk_for_serv();
    _DISK_INFOMATION* disks = libzovdisk_get_disk_list();
    if (!disks) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Get disk list failed!");
        return false;
    }
    // The selection is made on a copy, so g_task stays as it was scheduled.
    SCHEDULER_TASK selection = task;
    if (!ZovSelectDisksParts(disks, selection)) {
        STRACE(ZOV_TRACE_ERROR, 0, u"select disks or parts failed!");
        return false;
    }
    // The disk list and the selection have succeeded by now, so a task that cannot start keeps its
    // old backup. RemoveOverWriteFiles returns 1 only when every old volume is gone; if one is
    // left, start_at_zero becomes 0.
    if (removeOld)
        p.start_at_zero = RemoveOverWriteFiles(p.folder, p.base_name);
    gui->quiet = 0;
    ZovBackupThread(&p, disks, nullptr);
    gui->quiet = 1;
    // The engine's call hands back nothing that is used here; a stop or a counted error in the
    // shared progress record is what marks the run as failed.
    const bool ok = gui->stop == 0 && gui->errorCount == 0;
    if (ok && task.bValidate) {
        // The newest snapshot: the loaded set's last by first volume.
        _STORAGE_DATA_* set = ZovLoadImage(p.folder.c_str(), p.base_name.c_str());
        if (set && !set->snaps.empty()) {
            RESTORE_PARAM v;
            v.folder = p.folder;
            v.base_name = p.base_name;
            // A borrowed pointer: the set owns the snapshot and must stay loaded until the
            // validation returns.
            v.psnap = set->snaps.back().get();
            const INT errors = gui->errorCount;
            gui->quiet = 0;
            ZovValidationThread(&v);
            gui->quiet = 1;
            gui->errorCount = errors;  // the validation does not change the task's result
        }
    }
    return ok;
}

bool TaskRunner::StartFileBak() {
    const SCHEDULER_TASK& task = g_task;
    // Each file task has its own selection list, named by its signature: task 7 reads
    // FileTask7.xml.
    const WString selection = ZovTaskFolder() + Format(u"FileTask%d.xml", task.nSignature);
    WORK_PARAM p;
    // The parameter block holds bare pointers into g_task and selection, so both must stay
    // unchanged until Start returns.
    p.folder = task.strPath.c_str();
    p.name = task.strBasename.c_str();
    p.selection = selection.c_str();
    p.excludeFlags = DWORD(task.nExcludeFlag);
    p.excludeExt = task.strExcludeType.c_str();
    p.volumeSize = task.nMaxFileSize > 0 ? ULONGLONG(task.nMaxFileSize) : ~0ULL;
    p.kind = BYTE(task.nBackType);
    p.compression = BYTE(task.nCompressLevel);
    p.comment = task.strComment.c_str();
    bool removeOld = false;
    switch (task.nBackType) {
        case ZOV_BACKUP_INCREMENTAL:
        case ZOV_BACKUP_DIFFERENTIAL: {
            // An incremental or differential backup needs a full one to refer to. When the set has
            // none, or its list cannot be read, this run becomes the full backup.
            std::vector<BAKFILE_INFO*> list;
            bool full = false;
            if (ZovGetAllBakInfo(p.folder, p.name, list))
                for (BAKFILE_INFO* i : list) full = full || i->kind == ZOV_BACKUP_FULL;
            ZovFreeAllBakInfo(list);
            if (!full)
                p.kind = ZOV_BACKUP_FULL;
            break;
        }
        case ZOV_BACKUP_FULL:
            removeOld = task.bOverWrite != 0;
            break;
        default:
            STRACE(ZOV_TRACE_ERROR, 0, u"back_type is invalid!");
            return false;
    }
    IZovWork* work = ZovCreateWork(ZOV_WORK_BACKUP);
    if (!work) {
        STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ZovCreateWork failed");
        return false;
    }
    // Only once the work object exists are the old volumes deleted. The result is not used, so a
    // volume that could not be deleted does not stop the backup.
    if (removeOld)
        RemoveOverWriteFiles(task.strPath, task.strBasename);
    // Handed to the control object so that StopWork, called from the loop thread, can reach the
    // job. It is taken back before the work is destroyed, so no stop request meets a freed object.
    ctrl_.SetWork(work);
    const bool ok = work->Start(&p, &ctrl_, FALSE) != 0;
    ctrl_.SetWork(nullptr);
    ZovDestroyWork(work);
    if (ok && task.bValidate) {
        std::vector<BAKFILE_INFO*> list;
        // The newest volume's name is copied out because the list entries are freed before the
        // validation starts.
        WString last;
        if (ZovGetAllBakInfo(p.folder, p.name, list) && !list.empty())
            last = list.back()->volumeName;
        ZovFreeAllBakInfo(list);
        if (!last.empty()) {
            if (IZovWork* check = ZovCreateWork(ZOV_WORK_VALIDATE)) {
                WORK_PARAM v;
                v.folder = p.folder;
                v.name = last.c_str();
                ctrl_.SetWork(check);
                // The result is ignored: the task's outcome is that of the backup alone.
                check->Start(&v, &ctrl_, FALSE);
                ctrl_.SetWork(nullptr);
                ZovDestroyWork(check);
            }
        }
    }
    return ok;
}

// Returns true at once when no task was ever started or the last one has ended. False means the
// job still runs after all the tries, and the caller must then not free anything the job uses.
bool TaskRunner::StopAndWait(int tries) {
    if (!thread_ || !thread_.IsRunning())
        return true;
    // A disk job halts at its next progress report; a file job at its next file.
    m_.gui.stop = 1;
    // Both kinds of stop are requested because it is not known here whether a disk or a file job
    // is running.
    ctrl_.StopWork();
    for (int i = 0; i < tries && thread_.IsRunning(); ++i) {
        // The job posts progress and waits for it to be shown: keep the window answering.
        m_.loop->Pump(200);
    }
    return !thread_.IsRunning();
}

}  // namespace zovserv
