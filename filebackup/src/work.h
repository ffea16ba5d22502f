// The common base of the file jobs: start (synchronous or on its own thread), stop, reporting,
// the retry question and progress arithmetic.
#pragma once

#include "archive.h"
#include "zovfile/selection.h"
#include "zovfile/zovfile.h"

#include <atomic>
#include <chrono>
#include <initializer_list>

namespace zovfile {

class CZovWork : public IZovWork, public ArchiveOwner {
public:
    explicit CZovWork(DWORD type) : type_(type), bak_(this) {}
    ~CZovWork() override = default;

    BOOL Start(WORK_PARAM* param, IZovNotify* notify, BOOL async) override;
    BOOL Stop() override;
    BOOL IsRunning() override { return running_.load() ? TRUE : FALSE; }

    // ArchiveOwner
    int AskRetry(int msg, const WString& name) override;
    void UpdateProgress(uint64_t bytes) override;
    bool Cancelled() const override { return cancel_.load(); }

    UINT ReportMessage(UINT kind, WStringView fmt, std::initializer_list<FmtArg> args = {});
    UINT ReportMsg(UINT kind, int msg, std::initializer_list<FmtArg> args = {}) {
        return ReportMessage(kind, MsgText(msg), args);
    }

protected:
    BOOL InitWork(const WCHAR* folder, const WCHAR* name);
    void AfterWork(BOOL result) override;
    void StartTransfer();

    DWORD type_;
    IZovNotify* notify_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    CBakFile bak_;
    CDirFile dir_;
    ZovSelNode sel_;
    std::string folder_;  // POSIX, ending with '/'
    WString name_;
    uint32_t files_ = 0;
    uint64_t curSize_ = 0;
    uint64_t curDone_ = 0;
    uint64_t jobDone_ = 0;
    uint64_t jobTotal_ = 0;
    std::chrono::steady_clock::time_point start_;

private:
    BOOL Run();
};

// Percent and remaining-seconds arithmetic of the progress report, kept apart for testing.
DWORD ProgressPercents(uint64_t curDone, uint64_t curSize, uint64_t jobDone, uint64_t jobTotal);
DWORD RemainingSeconds(uint64_t done, uint64_t total, double elapsedMs);

IZovWork* NewBackup();
IZovWork* NewRestore(bool validate);
IZovWork* NewResImage();

// Folder parameter -> POSIX folder with trailing '/'.
bool FolderToPosix(const WCHAR* folder, std::string& posix);
// The archive paths the restore writes to: destination mapping or the original place.
bool MapTarget(WStringView archivePath, const std::string& destination, std::string& target);

}  // namespace zovfile
