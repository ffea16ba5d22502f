// A backup job: the entry points, the job built from the parameter record and the reporting triple,
// the settings and sizing, and the start and end of a backup.
#include "backup_job.h"

#include "seams.h"
#include "single_job.h"
#include "sibling.h"

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "platform/win32/window.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace zovbak {
namespace {

// Runs one backup job per process, either on a thread of its own (ZovStartBackup) or on the
// caller's (ZovBackupThread). Both go through Claim, which takes this flag before it builds a
// BackupJob. Run then loads the settings, starts the pipeline, checks the parameters, creates the
// writer, totals the used sectors and backs up the selected partitions one after another. A failed
// step ends the sequence, and volumes already begun are aborted. EndJob stops the workers, gives
// the flag back and posts the result to the owner window.
std::atomic<int> g_busy{0};

// Each pass takes a key and its number, and getline swallows the rest of the line, so a line
// without a unit parses as well. The figure is in KiB: 2097152 gives 2048. Without the key or the
// file the result is 0, which PackagesFor turns into its smallest pool.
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

}  // namespace

// A later job in the same process is sized from the first figure, even if memory has filled up or
// been freed since.
uint64_t FreeMiB() {
    static const uint64_t mib = AvailableMiB();  // measured once per process
    return mib;
}

Hooks& TestHooks() {
    static Hooks hooks;
    return hooks;
}

// Test and set are one atomic step, so of two callers at the same moment only one gets true.
// Whoever gets true must see to it that ReleaseJob is called, on failure paths too, or no further
// job can start.
bool ClaimJob() {
    int expected = 0;
    return g_busy.compare_exchange_strong(expected, 1);
}

void ReleaseJob() {
    g_busy = 0;
}

// Only a snapshot: the answer may be out of date on return. Code that wants to start a job must
// rely on ClaimJob instead.
bool JobRunning() {
    return g_busy.load() != 0;
}

// Three or four processors leave one for the other threads: 4 gives 3 compressors. An unknown
// count, which hardware_concurrency reports as 0, gives 1.
int CompressorsFor(unsigned cpus) {
    if (cpus <= 2)
        return 1;
    if (cpus <= 4)
        return int(cpus) - 1;
    return 4;
}

// Steps by free MiB, each bound belonging to the larger size: 255 gives 100 packages, 256 gives
// 200.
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
    // Any nonzero number in the file counts as on, so 5 becomes 1.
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

// Selecting the whole disk overrides the partition's own mark, but not the first test: a partition
// that cannot be backed up stays out either way.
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

// One more than the highest number found behind the base name, or 0 when no image matches. With
// base "disk", the images disk0.zir and Disk7.zir give 8. On -1 the reason goes to `why`, which
// may be null.
int64_t FirstVolumeNumber(const WString& folder, const WString& base, WString* why) {
    std::string dir;
    if (!ZovPosixPath(folder, dir)) {
        if (why)
            *why = u"invalid destination folder!";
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
        // At least one character must stand between base name and extension, so "disk.zir" does
        // not count for base "disk".
        if (name.size() <= base.size() + 4 ||
            !platform::win32::EqualsNoCase(WStringView(name).substr(0, base.size()), lowBase))
            continue;
        WStringView mid = WStringView(name).substr(base.size(), name.size() - base.size() - 4);
        uint64_t n = 0;
        bool big = false;
        // Digits are read up to the first other character: "disk12a.zir" counts as 12, and
        // "disk_old.zir" as 0, which makes the next volume 1. The bound is tested after each
        // digit, so n cannot wrap.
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
        // 2147483647 is still accepted as a number, but the one after it would not fit the int
        // that holds the first volume number.
        if (int64_t(n) >= 0x7FFFFFFF)
            overflow = true;
        highest = std::max<int64_t>(highest, int64_t(n));
    }
    ::closedir(d);
    if (overflow) {
        if (why)
            *why = u"no volume number is left for this base name!";
        return -1;
    }
    return highest + 1;
}

BackupJob::BackupJob(DISK_BACKUP_PARAM& p, _DISK_INFOMATION* d, const void* user, const ReportTarget& target)
    : rep(target), param(p), disks(d), token(user), clock(TestHooks().now), readahead(rep, user) {}

// Seconds since the epoch, from the test clock when one is installed, else from the system.
int64_t BackupJob::Now() const {
    return clock ? clock() : int64_t(std::time(nullptr));
}

// Checks and copies of the job's parameters, the first volume number and the match of every partition
// to its base.
bool BackupJob::zov_backup_data_init() {
    DISK_BACKUP_PARAM* p = &param;
    kind =
        (p->kind == ZOV_BACKUP_INCREMENTAL || p->kind == ZOV_BACKUP_DIFFERENTIAL) ? p->kind : ZOV_BACKUP_FULL;
    if (p->volume_limit < ZOV_MIN_VOLUME_LIMIT) {
        ZOVBAK_FAIL(rep, u"volume size limit below 10485760 bytes!");
        return false;
    }
    // Folder and base name together may have up to 583 characters (583 + 16 = 599).
    if (p->folder.empty() || p->base_name.empty() || p->folder.size() + p->base_name.size() + 16 > 599) {
        ZOVBAK_FAIL(rep, u"image folder and name are empty or too long!");
        return false;
    }
    int disk_count = 0;
    parts.clear();
    for (_DISK_INFOMATION* d = disks; d; d = d->next) {
        auto sel = SelectedParts(d);
        if (sel.empty())
            continue;
        ++disk_count;
        for (BACKUP_PARTITION_INFO* part : sel) {
            // The length is in sectors; the largest accepted value, 0xFFFFFFFF sectors of 512
            // bytes, is one sector short of 2 TiB.
            if (part->length > 0xFFFFFFFFull) {
                ZOVBAK_FAIL(rep, u"partition larger than 2 TiB cannot be stored!");
                return false;
            }
            PartWork w;
            w.part = part;
            w.disk = d;
            w.sibling = part->head.protected_disk != 0;
            parts.push_back(std::move(w));
        }
    }
    if (disk_count == 0) {
        ZOVBAK_FAIL(rep, u"no partition selected!");
        return false;
    }
    // Only disks with a selected partition were counted, so further disks in the list do no harm.
    if (disk_count > int(zir::kMaxDisks)) {
        ZOVBAK_FAIL(rep, u"more than 24 disks selected!");
        return false;
    }
    // Starting at zero skips the folder scan and also sets the writer's replace option below.
    // Otherwise numbering goes on after the images already there.
    if (p->start_at_zero) {
        p->first_volume = 0;
    } else {
        WString why;
        int64_t first = FirstVolumeNumber(p->folder, p->base_name, &why);
        if (first < 0) {
            ZOVBAK_FAIL(rep, why);
            return false;
        }
        p->first_volume = int(first);
    }
    storage = libzovimg_get_storage_data();
    if (!MatchPartitions(*this))
        return false;

    // Read once, so that a new set's signature and the time handed to the writer are the same
    // second.
    const int64_t now = Now();
    // A storage without snapshots counts as not loaded: there is no set to join, so the signature
    // falls back to the time for every kind of backup.
    const bool loaded = storage && !storage->snaps.empty();
    WriterOptions o;
    o.folder = p->folder;
    o.base_name = p->base_name;
    o.comment = p->comment;
    o.volume_limit = p->volume_limit;
    o.replace = p->start_at_zero != 0;
    o.first_volume = uint32_t(p->first_volume);
    o.kind = uint32_t(kind);
    o.compression = uint32_t(compression);
    o.debug = settings.debug != 0;
    // Room for half the packages at their largest frame size. The lower bound keeps one frame when
    // a test sets a single package (1 / 2 = 0).
    o.buffer_bytes = size_t(std::max(packages / 2, 1)) * zir::kMaxWrittenFrame;
    // A new full set takes the time as its signature; anything else joins the loaded set.
    o.signature = (kind == ZOV_BACKUP_FULL && !p->append) || !loaded ? uint32_t(now) : storage->signature;
    // Incremental and differential images continue the loaded set: a highest sequence of 3 gives
    // 4. With nothing loaded, -1 + 1 gives 0.
    o.inner_seq = kind == ZOV_BACKUP_FULL
                      ? 0
                      : uint32_t(std::max(loaded ? libzovimg_get_max_inner_snap_seq(storage) : -1, -1) + 1);
    o.now = now;
    o.disks = disks;
    o.sibling_record = static_cast<const uint8_t*>(p->sibling_record);
    o.fail_reopen_first = TestHooks().fail_reopen_first.load() != 0;
    writer = std::make_unique<Writer>(o, rep);
    return true;
}

// Settings, package count and compression must be set before zov_backup_data_init, which copies
// them into the writer's options. The writer is created last there, so a non-null writer means
// that the checks passed. A specific reason is reported before the general messages here.
bool BackupJob::init_backup() {
    settings = ReadSettings();
    const Settings& s = settings;
    // Logged only when a setting differs from its default; an ordinary job says nothing.
    if (s.debug || s.single || !s.speed_read || s.runs_before_vss) {
        auto tf = [](int v) { return WString(v ? u"TRUE" : u"FALSE"); };
        ZOVBAK_WARN(rep, u"    BackupInDebug=" + tf(s.debug) + u", BackupBySingleThread=" + tf(s.single) +
                             u", SpeedImageRead=" + tf(s.speed_read) +
                             u", SpeedIncrementalBackup=FALSE, GetRunListBeforeVss=" + tf(s.runs_before_vss));
    }
    // worker_data_init
    auto& h = TestHooks();
    compressors = h.compressors ? h.compressors : CompressorsFor(std::thread::hardware_concurrency());
    packages = h.packages ? h.packages : PackagesFor(FreeMiB());
    // Values outside 0..2 count as normal, in the header as in the compressors.
    compression = (param.compression >= 0 && param.compression <= 2) ? param.compression : 1;
    PipelineOptions po;
    po.packages = packages;
    po.compressors = compressors;
    po.single = s.single != 0;
    po.debug = s.debug != 0;
    // A test level from 0 to 9 wins; any other value leaves the choice to the job's compression
    // setting.
    po.level = h.level >= 0 && h.level <= 9 ? h.level : zir::CompressionLevel(uint32_t(compression));
    po.token = token;
    po.corrupt_compression = h.corrupt_compression.load() != 0;
    pipeline = std::make_unique<Pipeline>(po, rep);
    bool worker = pipeline->Init();
    if (!worker)
        ZOVBAK_FAIL(rep, u"worker data init failed!");
    bool data = worker && zov_backup_data_init();
    if (worker && !data)
        ZOVBAK_FAIL(rep, u"backup data init failed!");
    if (!worker || !data) {
        ZOVBAK_FAIL(rep, u"init thread data failed!");
        return false;
    }
    return true;
}

// Brings the used-sector counts up to date before the data is read, because their sum is the full
// scale of the progress display. False only when a sibling-protected partition's map cannot be
// had.
bool BackupJob::prepare_for_backup() {
    THREAD_GUI_DATA* g = rep.gui();
    g->startTime = DWORD(std::time(nullptr));
    rep.Prompt(Text("STR_PREPARING_BAK"));
    rep.Info(Text("STR_PREPARING_BAK"));
    // A provisional scale, replaced below once the sectors are summed.
    g->ops->set_progress_total(g, 10000);
    rep.PostProgress();
    uint64_t total = 0;
    const uint8_t* record = static_cast<const uint8_t*>(param.sibling_record);
    for (PartWork& w : parts) {
        if (w.sibling) {
            std::vector<zovbak::Run> runs;
            uint64_t used = 0;
            if (!SiblingUsedRuns(w.part, record, rep, runs, used))
                return false;
        } else if (w.part->file_system && w.part->file_system->ops && w.part->file_system->ops->used_bytes) {
            // The file system is read through the partition, which is opened for the count; one that
            // cannot be opened keeps its count, and its backup reports why.
            if (!w.part->ops)
                w.part->ops = zov_get_part_operation();
            if (w.part->ops->open(w.part) == 0) {
                w.part->file_system->ops->used_bytes(w.part);
                w.part->ops->close(w.part);
            }
        }
        total += w.part->head.used_sectors;
    }
    // An empty sum becomes 1, so the progress total is not zero.
    g->ops->set_progress_total(g, total ? total : 1);
    rep.Info(WString(Text("STR_DONE")) + u"\r\n");
    rep.PostProgress();
    return true;
}

// Runs for failed jobs as well as finished ones. The window gets the first volume number on
// success and -1 on failure.
void BackupJob::EndJob(bool ok) {
    THREAD_GUI_DATA* g = rep.gui();
    WPARAM result = ok && writer ? WPARAM(writer->FirstVolume()) : WPARAM(-1);
    if (ok) {
        rep.Prompt(Text("STR_FINISHED"));
        rep.Info(WString(u"\r\n") + Text("STR_BAK_FINISH") + u"\r\n");
    } else {
        rep.Prompt(Text("STR_ERROR_OCCUR"));
        rep.Info(WString(u"\r\n") + Text("STR_ERROR_OCCUR") + u"\r\n");
    }
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        g->remaining = 0;
    }
    rep.PostProgress();
    // Reading ahead and the pipeline are shut down before the partition list they work from is
    // cleared.
    readahead.Stop();
    if (pipeline)
        pipeline->Release();
    parts.clear();
    SiblingReset();
    HWND owner;
    {
        platform::win32::MutexLock lock(g->hStringsMutex);
        // Copied while the job still holds the flag; after the release a new job may be using the
        // same record.
        owner = g->hwndOwner;
    }
    // Must come before ReleaseJob: the next job sets this to 1 in Run, and a late 0 from here
    // would overwrite it.
    g->threaded = 0;
    ReleaseJob();
    // Last act: the receiver may start the next job at once.
    if (owner)
        platform::win32::PostMessage(owner, WM_THREAD_TASK_DONE, result, 0);
}

// Expects the job flag to be held already; EndJob gives it back. The stop request is not cleared
// here, since one made between Claim and this point must still count.
void BackupJob::Run() {
    THREAD_GUI_DATA* g = rep.gui();
    g->threaded = 1;
    g->errorCount = 0;
    rep.ClearFlag();  // every job shows its own first error
    bool ok = false;
    try {
        ok = init_backup() && prepare_for_backup() && !rep.Halted() && writer->Begin();
        // Halted is asked after each partition, so a stop request or a counted error ends the job
        // even when the partition itself reported success.
        for (size_t i = 0; ok && i < parts.size(); ++i)
            ok = backup_one_part(*this, parts[i]) && !rep.Halted();
        // An error counted while finishing also fails the job, although Finish returned true.
        if (ok)
            ok = writer->Finish() && g->errorCount == 0;
    } catch (...) {
        // An exception becomes a counted error, so Abort and EndJob still run and the flag does
        // not stay taken.
        ++g->errorCount;
        ok = false;
    }
    // There is no writer when initialisation failed before creating it, and then no volume to
    // remove.
    if (!ok && writer)
        writer->Abort();
    EndJob(ok);
}

}  // namespace zovbak

using namespace zovbak;

namespace {

// The job handed to the thread being started (one at a time: the job flag is held).
std::atomic<BackupJob*> g_starting{nullptr};

// The started thread takes the job over and ends it.
DWORD backup_operation_thread(LPVOID) {
    // The exchange empties the slot and makes this thread the owner, so the job is deleted here
    // after Run.
    std::unique_ptr<BackupJob> job(g_starting.exchange(nullptr));
    if (job)
        job->Run();
    return 0;
}

// Builds the job for the parameter record, or null (the flag stays free) when it cannot run.
std::unique_ptr<BackupJob> Claim(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks, void* token) {
    // The target is captured once, so the job keeps reporting to it even if
    // libzovbak_set_thread_gui is called later.
    ReportTarget target = CurrentReportTarget();
    if (!param || !disks || !target.gui)
        return nullptr;
    if (!ClaimJob())
        return nullptr;  // one job at a time
    try {
        auto job = std::make_unique<BackupJob>(*param, disks, token, target);
        target.gui->threaded = 0;
        // Reset only after the flag is won; a refused call must not wipe the stop request of the
        // job that is running.
        target.gui->stop = 0;
        return job;
    } catch (...) {
        ReleaseJob();
        return nullptr;
    }
}

}  // namespace

ZOVBAK_API void libzovbak_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* flag) {
    SetReportTarget({gui, buffer, flag});
}

// 1 means that the thread was started, not that the backup succeeded; the outcome comes with
// WM_THREAD_TASK_DONE.
ZOVBAK_API int ZovStartBackup(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks) {
    std::unique_ptr<BackupJob> job;
    try {
        job = Claim(param, disks, nullptr);
        if (!job)
            return 0;
        // Set before the thread starts, as the thread may look for its job at once. Until the
        // start succeeds, this function still owns the job.
        g_starting = job.get();
        if (!libzovpub_start_thread(job->rep.gui(), backup_operation_thread)) {
            g_starting = nullptr;
            ZOVBAK_FAIL(job->rep, u"Starting backup thread failed!");
            ReleaseJob();
            return 0;
        }
        // The thread owns the job by now and may already have deleted it; release only drops the
        // pointer and does not touch the object.
        job.release();
        return 1;
    } catch (...) {
        if (job)
            ReleaseJob();
        return 0;
    }
}

// Blocks until the backup has ended. It returns 1 for a failed backup too, and 0 only when no job
// could be claimed.
ZOVBAK_API int ZovBackupThread(DISK_BACKUP_PARAM* param, _DISK_INFOMATION* disks, void* token) {
    std::unique_ptr<BackupJob> job;
    try {
        job = Claim(param, disks, token);
    } catch (...) {
        return 0;
    }
    if (!job)
        return 0;
    job->Run();
    return 1;
}

ZOVBAK_API int ZovBakJobRunning(void) {
    return JobRunning() ? 1 : 0;
}
