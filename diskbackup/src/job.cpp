// Job state, entry points, reporting, settings and sizing of the disk image engine.
#include "engine.h"

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "platform/win32/window.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace zovbak {
namespace {

ZOVSTR g_lang[] = {
    {u"STR_DONE", u"Done"},
    {u"STR_FAILED", u"Failed"},
    {u"STR_CANCELED", u"Canceled"},
    {u"STR_ERROR_OCCUR", u"Unknown error occured, stop!"},
    {u"STR_FINISHED", u"Finished"},
    {u"STR_1CLICK_RES_PROMPT", u"Restoring system..."},
    {u"STR_PREPARING_BAK", u"Preparing backup..."},
    {u"STR_PREPARING_RES", u"Preparing restore..."},
    {u"STR_PREPARING_CLONE", u"Preparing cloning..."},
    {u"STR_PREPARING_VALID", u"Preparing validation..."},
    {u"STR_ACCESS_DISK_FAILED", u"Accessing disk failed, Retry?"},
    {u"STR_BAK_PROMPT", u"Backup %c: ..."},
    {u"STR_BAK_LOCK_INFO", u"Locking drive %c:"},
    {u"STR_BAK_UNLOCK_INFO", u"Unlocking drive %c:"},
    {u"STR_BAK_FINISH", u"Backup finished successfully"},
    {u"STR_CLONE_PROMPT", u"Clone to %c:..."},
    {u"STR_CLONE_FINISH", u"Clone finished successfully"},
    {u"STR_RES_PROMPT", u"Restore to %c:..."},
    {u"STR_RES_FINISH", u"Restore finished successfully"},
    {u"STR_VALID_PART_PROMPT", u"Validate %c: ..."},
    {u"STR_VALID_FINISH", u"Validation finished successfully"},
    {u"STR_DISK_READ_FAILED", u"Reading disk failed, Retry?"},
    {u"STR_DISK_WRITE_FAILED", u"Writting disk failed, Retry?"},
    {nullptr, nullptr},
};

__attribute__((constructor)) void LoadLanguage() {
    ZovInitializeLang(g_lang, ZOV_MODULE_BAK);
}
__attribute__((destructor)) void UnloadLanguage() {
    ZovUninitializeLang(g_lang);
}

constexpr size_t kBufferChars = 5120;

void Show(const WString& message, INT kind, bool count, bool use_flag) {
    Job& j = TheJob();
    if (!j.buffer || !j.gui) {
        if (count && j.gui)
            ++j.gui->errorCount;
        return;
    }
    bool show;
    {
        std::lock_guard<std::mutex> lock(j.report_lock);
        size_t n = std::min(message.size(), kBufferChars - 1);
        std::memcpy(j.buffer, message.data(), n * sizeof(WCHAR));
        j.buffer[n] = 0;
        show = !j.flag || *j.flag == 0;
        if (show && use_flag && j.flag)
            *j.flag = 1;
    }
    if (show && j.gui->ops) {
        WString copy(message.substr(0, kBufferChars - 1));
        ZovThrowDlg(j.gui, kind, ZOV_ANSWER_OK, u"%s", copy.c_str());
    }
    if (count)
        ++j.gui->errorCount;
}

WString Where(const char* source, int line, const char* function) {
    return W8(std::string(source) + "(" + std::to_string(line) + ")-" + function + ".");
}

uint64_t AvailableMiB() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return value / 1024;
    }
    return 0;
}

uint64_t FreeMiB() {
    static const uint64_t mib = AvailableMiB();  // measured once per process
    return mib;
}

}  // namespace

WString W8(const std::string& utf8) {
    return platform::win32::FromUtf8(utf8);
}

Job& TheJob() {
    static Job job;
    return job;
}

Hooks& TestHooks() {
    static Hooks hooks;
    return hooks;
}

int64_t Now() {
    auto& h = TestHooks();
    return h.now ? h.now() : int64_t(std::time(nullptr));
}

bool Halted() {
    THREAD_GUI_DATA* g = TheJob().gui;
    return g && (g->errorCount.load() != 0 || g->stop.load() != 0);
}

void Report(const char* source, int line, const char* function, const WString& text) {
    Show(Where(source, line, function) + text, ZOV_DLG_ERROR, true, true);
}

void Warn(const char* source, int line, const char* function, const WString& text) {
    Show(Where(source, line, function) + text, ZOV_DLG_WARNING, false, false);
}

const WCHAR* Text(const char* key) {
    WString k = W8(key);
    const WCHAR* t = ZovGetLangText(g_lang, k.c_str());
    return t ? t : u"";
}

void Prompt(const WString& text) {
    THREAD_GUI_DATA* g = TheJob().gui;
    if (g && g->ops)
        g->ops->set_prompt_message(g, text.c_str());
}

void Info(const WString& text) {
    THREAD_GUI_DATA* g = TheJob().gui;
    if (g && g->ops)
        g->ops->append_message_to_info_box(g, text.c_str());
}

void PostProgress() {
    THREAD_GUI_DATA* g = TheJob().gui;
    if (g && g->ops)
        g->ops->update_percentage(g);
}

int CompressorsFor(unsigned cpus) {
    if (cpus <= 2)
        return 1;
    if (cpus <= 4)
        return int(cpus) - 1;
    return 4;
}

int PackagesFor(uint64_t mib) {
    if (mib >= 512)
        return 300;
    if (mib >= 256)
        return 200;
    if (mib >= 128)
        return 100;
    if (mib >= 64)
        return 60;
    return 30;
}

Settings ReadSettings() {
    CZovCfg cfg;
    cfg.SetFileName(u"%sSettings.ini", static_cast<const WCHAR*>(g_strAppPath));
    auto flag = [&](const WCHAR* key, int def) {
        int v = cfg.GetInt32Value(u"Adjustment", key, def);
        return v == 0 ? 0 : 1;
    };
    Settings s;
    s.debug = flag(u"BackupInDebug", 0);
    s.single = flag(u"BackupBySingleThread", 0);
    s.speed_read = flag(u"SpeedImageRead", 1);
    s.runs_before_vss = flag(u"GetRunListBeforeVss", 0);
    return s;
}

bool PartSelected(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (!zov_partition_is_backup(part))
        return false;
    return disk->whole_disk || part->selected;
}

std::vector<BACKUP_PARTITION_INFO*> SelectedParts(_DISK_INFOMATION* disk) {
    std::vector<BACKUP_PARTITION_INFO*> out;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(disk, nullptr); p;
         p = zov_disk_next_partition(disk, p))
        if (PartSelected(disk, p))
            out.push_back(p);
    return out;
}

int64_t FirstVolumeNumber(const WString& folder, const WString& base) {
    std::string dir;
    if (!ZovPosixPath(folder, dir)) {
        ZOVBAK_FAIL(u"invalid destination folder!");
        return -1;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return 0;  // nothing there yet; creating the first volume reports a missing folder
    int64_t highest = -1;
    bool overflow = false;
    const WString lowBase = platform::win32::ToLower(base);
    while (dirent* e = ::readdir(d)) {
        WString name = W8(e->d_name);
        if (name.size() < 4 ||
            !platform::win32::EqualsNoCase(WStringView(name).substr(name.size() - 4), u".zir"))
            continue;
        struct stat st;
        std::string full = dir + "/" + e->d_name;
        if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (!libzovimg_is_image_file(name.c_str()))
            continue;
        if (name.size() <= base.size() + 4 ||
            !platform::win32::EqualsNoCase(WStringView(name).substr(0, base.size()), lowBase))
            continue;
        WStringView mid = WStringView(name).substr(base.size(), name.size() - base.size() - 4);
        uint64_t n = 0;
        bool big = false;
        for (char16_t c : mid) {
            if (c < u'0' || c > u'9')
                break;
            n = n * 10 + (c - u'0');
            if (n > 0x7FFFFFFF) {
                big = true;
                break;
            }
        }
        if (big)
            continue;  // a number that overflows is skipped
        if (int64_t(n) >= 0x7FFFFFFF)
            overflow = true;
        highest = std::max<int64_t>(highest, int64_t(n));
    }
    ::closedir(d);
    if (overflow) {
        ZOVBAK_FAIL(u"no volume number is left for this base name!");
        return -1;
    }
    return highest + 1;
}

}  // namespace zovbak

using namespace zovbak;

namespace {

// Checks and copies of the job's parameters (zov_backup_data_init).
bool BackupDataInit() {
    Job& j = TheJob();
    DISK_BACKUP_PARAM* p = j.param;
    j.kind =
        (p->kind == ZOV_BACKUP_INCREMENTAL || p->kind == ZOV_BACKUP_DIFFERENTIAL) ? p->kind : ZOV_BACKUP_FULL;
    if (p->volume_limit < ZOV_MIN_VOLUME_LIMIT) {
        ZOVBAK_FAIL(u"volume size limit below 10485760 bytes!");
        return false;
    }
    if (p->folder.empty() || p->base_name.empty() || p->folder.size() + p->base_name.size() + 16 > 599) {
        ZOVBAK_FAIL(u"image folder and name are empty or too long!");
        return false;
    }
    int disks = 0;
    j.parts.clear();
    for (_DISK_INFOMATION* d = j.disks; d; d = d->next) {
        auto sel = SelectedParts(d);
        if (sel.empty())
            continue;
        ++disks;
        for (BACKUP_PARTITION_INFO* part : sel) {
            if (part->length > 0xFFFFFFFFull) {
                ZOVBAK_FAIL(u"partition larger than 2 TiB cannot be stored!");
                return false;
            }
            PartWork w;
            w.part = part;
            w.disk = d;
            w.sibling = part->head.protected_disk != 0;
            j.parts.push_back(std::move(w));
        }
    }
    if (disks == 0) {
        ZOVBAK_FAIL(u"no partition selected!");
        return false;
    }
    if (disks > int(zir::kMaxDisks)) {
        ZOVBAK_FAIL(u"more than 24 disks selected!");
        return false;
    }
    if (p->start_at_zero) {
        p->first_volume = 0;
    } else {
        int64_t first = FirstVolumeNumber(p->folder, p->base_name);
        if (first < 0)
            return false;
        p->first_volume = int(first);
    }
    j.storage = libzovimg_get_storage_data();
    return MatchPartitions();
}

bool InitBackup() {
    Job& j = TheJob();
    j.settings = ReadSettings();
    const Settings& s = j.settings;
    if (s.debug || s.single || !s.speed_read || s.runs_before_vss) {
        auto tf = [](int v) { return WString(v ? u"TRUE" : u"FALSE"); };
        ZOVBAK_WARN(u"    BackupInDebug=" + tf(s.debug) + u", BackupBySingleThread=" + tf(s.single) +
                    u", SpeedImageRead=" + tf(s.speed_read) +
                    u", SpeedIncrementalBackup=FALSE, GetRunListBeforeVss=" + tf(s.runs_before_vss));
    }
    // worker_data_init
    auto& h = TestHooks();
    j.compressors = h.compressors ? h.compressors : CompressorsFor(std::thread::hardware_concurrency());
    j.packages = h.packages ? h.packages : PackagesFor(FreeMiB());
    // Values outside 0..2 count as normal, in the header as in the compressors.
    j.compression = (j.param->compression >= 0 && j.param->compression <= 2) ? j.param->compression : 1;
    bool worker = j.pipeline.Init(j.packages, j.compressors, s.single, s.debug,
                                  zir::CompressionLevel(uint32_t(j.compression)));
    if (!worker)
        ZOVBAK_FAIL(u"worker data init failed!");
    bool data = worker && BackupDataInit();
    if (worker && !data)
        ZOVBAK_FAIL(u"backup data init failed!");
    if (!worker || !data) {
        ZOVBAK_FAIL(u"init thread data failed!");
        return false;
    }
    return true;
}

// prepare_for_backup
bool PrepareForBackup() {
    Job& j = TheJob();
    THREAD_GUI_DATA* g = j.gui;
    g->startTime = DWORD(std::time(nullptr));
    Prompt(Text("STR_PREPARING_BAK"));
    Info(Text("STR_PREPARING_BAK"));
    g->ops->set_progress_total(g, 10000);
    PostProgress();
    uint64_t total = 0;
    for (PartWork& w : j.parts) {
        if (w.sibling) {
            std::vector<Run> runs;
            uint64_t used = 0;
            if (!SiblingUsedRuns(w.part, runs, used))
                return false;
        } else if (w.part->file_system && w.part->file_system->ops && w.part->file_system->ops->used_bytes) {
            w.part->file_system->ops->used_bytes(w.part);
        }
        total += w.part->head.used_sectors;
    }
    g->ops->set_progress_total(g, total ? total : 1);
    Info(WString(Text("STR_DONE")) + u"\r\n");
    PostProgress();
    return true;
}

void EndJob(bool ok) {
    Job& j = TheJob();
    THREAD_GUI_DATA* g = j.gui;
    WPARAM result = ok ? WPARAM(j.writer.FirstVolume()) : WPARAM(-1);
    if (ok) {
        Prompt(Text("STR_FINISHED"));
        Info(WString(u"\r\n") + Text("STR_BAK_FINISH") + u"\r\n");
    } else {
        Prompt(Text("STR_ERROR_OCCUR"));
        Info(WString(u"\r\n") + Text("STR_ERROR_OCCUR") + u"\r\n");
    }
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        g->remaining = 0;
    }
    PostProgress();
    j.pipeline.Release();
    j.parts.clear();
    SiblingReset();
    HWND owner;
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        owner = g->hwndOwner;
    }
    j.param = nullptr;
    j.disks = nullptr;
    j.token = nullptr;
    g->threaded = 0;
    j.busy = 0;
    // Last act: the receiver may start the next job at once.
    if (owner)
        platform::win32::PostMessage(owner, WM_THREAD_TASK_DONE, result, 0);
}

void RunBackup() {
    Job& j = TheJob();
    THREAD_GUI_DATA* g = j.gui;
    g->threaded = 1;
    g->errorCount = 0;
    {
        std::lock_guard<std::mutex> lock(j.report_lock);
        if (j.flag)
            *j.flag = 0;  // every job shows its own first error
    }
    bool ok = InitBackup() && PrepareForBackup() && !Halted() && j.writer.Begin();
    for (size_t i = 0; ok && i < j.parts.size(); ++i) ok = BackupOnePart(j.parts[i]) && !Halted();
    if (ok)
        ok = j.writer.Finish() && g->errorCount == 0;
    if (!ok)
        j.writer.Abort();
    EndJob(ok);
}

DWORD BackupThreadProc(LPVOID) {
    try {
        RunBackup();
    } catch (...) {
        Job& j = TheJob();
        j.writer.Abort();
        ++j.gui->errorCount;
        EndJob(false);
    }
    return 0;
}

bool Claim(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks, void* token) {
    Job& j = TheJob();
    if (!param || !disks || !j.gui)
        return false;
    int expected = 0;
    if (!j.busy.compare_exchange_strong(expected, 1))
        return false;  // one job at a time
    j.param = param;
    j.disks = disks;
    j.token = token;
    j.gui->threaded = 0;
    j.gui->stop = 0;
    return true;
}

}  // namespace

ZOVBAK_API void libzovbak_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* flag) {
    Job& j = TheJob();
    std::lock_guard<std::mutex> lock(j.report_lock);
    j.gui = gui;
    j.buffer = buffer;
    j.flag = flag;
    if (flag)
        *flag = 0;
}

ZOVBAK_API int ZovStartBackup(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks) {
    try {
        if (!Claim(param, disks, nullptr))
            return 0;
        if (!libzovpub_start_thread(TheJob().gui, BackupThreadProc)) {
            ZOVBAK_FAIL(u"Starting backup thread failed!");
            TheJob().busy = 0;
            return 0;
        }
        return 1;
    } catch (...) {
        TheJob().busy = 0;
        return 0;
    }
}

ZOVBAK_API int ZovBackupThread(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks, void* token) {
    try {
        if (!Claim(param, disks, token))
            return 0;
    } catch (...) {
        return 0;
    }
    BackupThreadProc(nullptr);
    return 1;
}

ZOVBAK_API int ZovBakJobRunning(void) {
    return TheJob().busy.load();
}
