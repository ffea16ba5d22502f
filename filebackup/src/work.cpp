/*
 * Runs one job at a time per object. Start claims the running flag, lets BeforeWork check the
 * parameters, then Run calls DoWork and AfterWork on the caller's thread or on a detached one.
 * Stop merely raises a flag, which the job sees through Cancelled. The progress counters and the
 * start time are shared by InitWork, StartTransfer and UpdateProgress. The free functions map
 * folders and archive paths to POSIX, and ZovCreateWork and ZovDestroyWork manage the objects'
 * lifetime.
 */
#include "work.h"

#include "platform/win32/error.h"
#include "zovpub/util.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <new>
#include <thread>

namespace zovfile {

namespace w32 = platform::win32;

BOOL CZovWork::Start(WORK_PARAM* param, IZovNotify* notify, BOOL async) {
    bool expected = false;
    // Of several callers at once the exchange lets one in; the others fail here without touching
    // the running job's state.
    if (!running_.compare_exchange_strong(expected, true))
        return Fail(ZOV_ERR_RUNNING);
    BOOL ok = FALSE;
    try {
        // Runs on the caller's thread even for an async start, so a bad parameter comes back from
        // Start itself and Finished is not called.
        ok = param ? BeforeWork(param) : Fail(ERROR_INVALID_PARAMETER);
    } catch (const std::bad_alloc&) {
        ok = Fail(ERROR_OUTOFMEMORY);
    } catch (...) {
        ok = Fail(ERROR_GEN_FAILURE);
    }
    if (!ok) {
        running_.store(false);
        return FALSE;
    }
    notify_ = notify;
    if (!async)
        return Run();
    try {
        // The thread holds a bare this, so the object must outlive the run; ZovDestroyWork refuses
        // while running_ is set.
        std::thread([this] { Run(); }).detach();
    } catch (...) {
        // No thread exists to clear the flag, and leaving it set would make later starts fail as
        // running.
        running_.store(false);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
}

BOOL CZovWork::Run() {
    BOOL r = FALSE;
    try {
        r = DoWork();
    } catch (const std::bad_alloc&) {
        w32::SetLastError(ERROR_OUTOFMEMORY);
        r = FALSE;
    } catch (...) {
        r = FALSE;
    }
    try {
        // Called whether DoWork succeeded, failed or threw. An exception escaping here would leave
        // running_ set and, on the detached thread, end the process.
        AfterWork(r);
    } catch (...) {
    }
    // Once idle the owner may destroy us at any moment: touch no member after this store.
    IZovNotify* n = notify_;
    running_.store(false);
    if (n)
        n->Finished(r);
    return r;
}

BOOL CZovWork::Stop() {
    // Returns at once; the job ends when its own code next checks the flag. InitWork clears it for
    // the next run.
    cancel_.store(true);
    return TRUE;
}

// Checks both parameters before changing any member, so a refused call leaves the old state. stat
// follows links, so a link to a folder is accepted.
BOOL CZovWork::InitWork(const WCHAR* folder, const WCHAR* name) {
    std::string posix;
    if (!folder || !FolderToPosix(folder, posix)) {
        Trace("ZovFile", "Dir '%s' not found", folder ? Utf8(folder).c_str() : "");
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    struct stat st;
    if (::stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Trace("ZovFile", "Dir '%s' not found", posix.c_str());
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    WString n = name ? Trim(name) : WString();
    if (n.empty()) {
        Trace("ZovFile", "pBakName is null");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    cancel_.store(false);
    files_ = 0;
    curSize_ = curDone_ = jobDone_ = jobTotal_ = 0;
    folder_ = posix;
    name_ = n;
    bak_.Reset();
    bak_.folder = posix;
    bak_.base = n;
    return TRUE;
}

void CZovWork::AfterWork(BOOL) {
    sel_ = ZovSelNode();
    dir_.Close();
    bak_.Reset();
}

void CZovWork::StartTransfer() {
    jobDone_ = 0;
    // Set together with jobDone_, because the remaining time is computed from the bytes done since
    // this moment.
    start_ = std::chrono::steady_clock::now();
}

UINT CZovWork::ReportMessage(UINT kind, WStringView fmt, std::initializer_list<FmtArg> args) {
    if (!notify_)
        return 0;
    // After a stop, an error is shown as the user's abort, whatever text the caller passed.
    WString text = kind == ZOV_REPORT_ERROR && cancel_.load() ? MsgText(STR_USER_ABORT) : Format(fmt, args);
    return notify_->Report(kind, text.c_str());
}

// Returns 1 to retry, -1 to cancel the whole job, and 0 to go on without the item, which is also
// the result when no notify object is set.
int CZovWork::AskRetry(int msg, const WString& name) {
    DWORD err = w32::GetLastError();
    WString text = Format(MsgText(msg), {A(name), A(ErrorText(err))});
    UINT answer = notify_ ? notify_->Report(ZOV_MB_RETRY, text.c_str()) : 0;
    int r = 0;
    if (answer == ZOV_ID_RETRY) {
        r = 1;
    } else if (answer == ZOV_ID_CANCEL) {
        Stop();
        r = -1;
    }
    // Formatting and the callback may change the last error, so the caller gets back the one that
    // led to the question.
    w32::SetLastError(err);
    return r;
}

// The current file's percent goes in the high word, the job's in the low: 1 of 4 and 3 of 4 bytes
// give 25 << 16 | 75. Fractions are cut, so 999 of 1000 gives 99.
DWORD ProgressPercents(uint64_t curDone, uint64_t curSize, uint64_t jobDone, uint64_t jobTotal) {
    DWORD a = curSize ? DWORD(std::min<uint64_t>(curDone, curSize) * 100.0 / double(curSize)) : 0;
    DWORD b = jobTotal ? DWORD(std::min<uint64_t>(jobDone, jobTotal) * 100.0 / double(jobTotal)) : 0;
    return (std::min<DWORD>(a, 100) << 16) | std::min<DWORD>(b, 100);
}

// Assumes the average rate so far holds: 1,000,000 of 4,000,000 bytes in 2000 ms is 500 bytes per
// ms, so 6 seconds remain. Zero also stands for no estimate yet.
DWORD RemainingSeconds(uint64_t done, uint64_t total, double elapsedMs) {
    if (done == 0 || elapsedMs <= 0 || done >= total)
        return 0;
    double rate = double(done) / elapsedMs;  // bytes per millisecond
    double s = double(total - done) / rate / 1000.0;
    if (!std::isfinite(s) || s > 4e9)
        return 0xFFFFFFFFu;
    return DWORD(std::llround(s));
}

void CZovWork::UpdateProgress(uint64_t n) {
    if (!notify_ || (curSize_ == 0 && jobTotal_ == 0))
        return;
    // Clamped, so a file that yields more bytes than its announced size stays at 100 percent.
    if (curSize_)
        curDone_ = std::min(curDone_ + n, curSize_);
    if (jobTotal_)
        jobDone_ = std::min(jobDone_ + n, jobTotal_);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    notify_->Progress(ProgressPercents(curDone_, curSize_, jobDone_, jobTotal_),
                      RemainingSeconds(jobDone_, jobTotal_, ms));
}

bool FolderToPosix(const WCHAR* folder, std::string& posix) {
    WString f = Trim(folder);
    if (f.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    // The added separator follows the path's own form: "C:" becomes "C:\", "/mnt" becomes "/mnt/".
    if (f.back() != u'\\' && f.back() != u'/')
        f += f[0] == u'/' ? u'/' : u'\\';
    if (!WinToPosix(f, posix))
        return false;
    if (posix.empty() || posix.back() != '/')
        posix += '/';
    return true;
}

bool MapTarget(WStringView path, const std::string& dest, std::string& target) {
    WString root, rest;
    if (!SkipRoot(path, root, rest))
        return false;
    if (dest.empty())
        return WinToPosix(path, target);
    WString top;
    if (root.size() == 2) {
        // With destination /out, C:\data\x goes to /out/[Drive C]/data/x, so different drives stay
        // apart.
        top = u"[Drive " + WString(1, root[0]) + u"]";
    } else {
        // Searching from 2 skips the leading "\\": in \\server\share it stops at 8, giving "[share
        // at server]".
        size_t s = root.find(u'\\', 2);
        top = u"[" + root.substr(s + 1) + u" at " + root.substr(2, s - 2) + u"]";
    }
    target = dest + "/" + NameToPosix(top);
    return AppendComponents(target, rest);
}

}  // namespace zovfile

using namespace zovfile;

IZovWork* ZovCreateWork(DWORD type) {
    // Read anything and restore anywhere the process's capabilities allow (quietly none otherwise).
    static std::once_flag privileges;
    std::call_once(privileges, [] {
        // Asking for the privileges may set the last error, so the caller's value is put back.
        DWORD err = platform::win32::GetLastError();
        ZovEnablePrivilege(u"SeBackupPrivilege", TRUE);
        ZovEnablePrivilege(u"SeRestorePrivilege", TRUE);
        platform::win32::SetLastError(err);
    });
    IZovWork* w = nullptr;
    try {
        switch (type) {
            case ZOV_WORK_BACKUP:
                w = NewBackup();
                break;
            case ZOV_WORK_RESTORE:
                w = NewRestore(false);
                break;
            case ZOV_WORK_VALIDATE:
                w = NewRestore(true);
                break;
            case ZOV_WORK_RESIMAGE:
                w = NewResImage();
                break;
            default:
                Trace("ZovFile", "Invalid Type=%u", unsigned(type));
                platform::win32::SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
        }
    } catch (...) {
        Trace("ZovFile", "Out of memory");
        platform::win32::SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    TraceInfo("ZovFile", "Create Type=%u Workobj=%p", unsigned(type), static_cast<void*>(w));
    return w;
}

BOOL ZovDestroyWork(IZovWork* work) {
    if (!work)
        return TRUE;
    // The running thread still uses the object. Once the flag is down, Run touches no member, so
    // deletion may follow, even from Finished.
    if (work->IsRunning()) {
        TraceWarn("ZovFile", "Workobj=%p is running", static_cast<void*>(work));
        platform::win32::SetLastError(ZOV_ERR_RUNNING);
        return FALSE;
    }
    TraceInfo("ZovFile", "Delete Workobj=%p", static_cast<void*>(work));
    delete work;
    return TRUE;
}
