// The service's one object, CZovCtrl: the adaptor of IZovCtrl with its two event interfaces, its
// hidden window (messages 1127, 1387, 1388, 2024, 2025) and the service's IZovNotify; and the
// process-wide state of the running service.
#pragma once

#include "servloop.h"

#include "platform/kernel/kernel.h"
#include "platform/win32/sync.h"
#include "zovfile/zovfile.h"
#include "zovpub/thread_gui.h"
#include "zovserv/ZovServ_adaptor.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zovserv {

// Messages of the object's window, posted by the task thread.
constexpr UINT WM_TASK_RUN_EVENT_SERV = WM_USER + 103;   // 1127: wParam signature, lParam 0 start / 1 end
constexpr UINT WM_WORK_REPORT_MESSAGE = WM_USER + 363;   // 1387: wParam kind, lParam text
constexpr UINT WM_WORK_REPORT_PROGRESS = WM_USER + 364;  // 1388: wParam percents, lParam seconds
static_assert(WM_WORK_REPORT_MESSAGE == 1387 && WM_WORK_REPORT_PROGRESS == 1388);

class TaskRunner;

// What the running program holds (one per process).
struct ServModule {
    ServiceLoop* loop = nullptr;
    bool asService = false;
    gid_t adminGid = gid_t(-1);
    // The progress record the disk library, the image library and the disk engine report through.
    THREAD_GUI_DATA gui;
    std::vector<WCHAR> buffer = std::vector<WCHAR>(5120, 0);
    int firstError = 0;
    TaskRunner* runner = nullptr;
};

// A method's caller, from its credentials on the bus.
struct Caller {
    std::string sender;
    platform::kernel::ClientIdentity id;
};

class CZovCtrl final : public sdbus::AdaptorInterfaces<org::zov::ZovServ::IZovCtrl_adaptor,
                                                       org::zov::ZovServ::ISchEvent_adaptor,
                                                       org::zov::ZovServ::IGuiEvent_adaptor>,
                       public IZovNotify {
public:
    // Publishes the object (before the bus name is taken).
    explicit CZovCtrl(ServModule& module);
    ~CZovCtrl();

    // True once a permitted client has called: the object's window and file event exist.
    bool Activated() const { return activated_.load(std::memory_order_acquire); }
    HWND Window() const;
    // Attached clients (a plain local server ends when the last one has gone).
    size_t AttachedCount() const { return attached_.size(); }
    bool EverAttached() const { return everAttached_; }

    // May this identity call? root, or a member of the admin group.
    static bool Permitted(const platform::kernel::ClientIdentity& who, gid_t adminGid);

    // Window messages (loop thread).
    LRESULT OnMessage(const platform::win32::MSG& msg);

    // IZovNotify, called on the task thread by a file work object.
    UINT Report(UINT kind, const WCHAR* text) override;
    void Progress(DWORD percents, DWORD remainingSeconds) override;
    void Finished(int result) override;

    // A line of the history log with the service as its source.
    static void WriteHistory(DWORD type, const WCHAR* text);

    // The mail text of the current task (task thread and loop thread).
    void MailClear();
    void MailAppend(WStringView text);
    WString MailText();

    // The running file work object (stopped when the service stops).
    void SetWork(IZovWork* work);
    void StopWork();

private:
    std::tuple<int32_t, std::vector<uint8_t>> Mount(const int32_t& DeviceNumber,
                                                    const std::vector<uint8_t>& pBuf,
                                                    const uint32_t& nBufSize,
                                                    const uint16_t& DriveLetter) override;
    std::tuple<int32_t, std::vector<uint8_t>> Umount(const std::vector<uint8_t>& pBuf,
                                                     const uint32_t& nBufSize,
                                                     const uint16_t& DriveLetter) override;
    std::tuple<int32_t, std::vector<uint8_t>, uint32_t> MountStatus(const uint32_t& nBufSize) override;
    int32_t TestThreadStart() override;
    int32_t TestThreadStop() override;
    int32_t TestThreadPause(const int32_t& nValue) override;
    int32_t TestThreadResume(const int32_t& nRet) override;
    std::tuple<int32_t, int32_t> RunScheduleTask(const int32_t& nSigHigh, const int32_t& nSigLow) override;
    int32_t ReloadScheduleSettings() override;
    std::tuple<int32_t, int32_t, int32_t, int32_t> GetTaskStatus() override;
    int32_t SetZovCtrlApp(const int32_t& zovctrl_app) override;
    int32_t HoldOneClickFiles() override;
    int32_t ReleaseOneClickFiles() override;
    int32_t Attach() override;
    int32_t Detach() override;

    // The caller of the method being handled; throws AccessDenied for one who may not call.
    Caller Check();
    // Makes the window and the file event at the first permitted call.
    void Activate();
    void OnNameOwnerChanged(sdbus::Message& msg);
    void ClientGone(const std::string& name);
    LRESULT HandleMessage(const platform::win32::MSG& msg);
    void OnGuiProgress();
    void OnGuiDialog();

    ServModule& m_;
    std::atomic<bool> activated_{false};
    platform::win32::Event fileEvent_ = platform::win32::Event::Null();
    std::atomic<UINT> reportAnswer_{0};
    std::set<std::string> attached_;
    bool everAttached_ = false;
    // The mount made for a client, unmounted when that client leaves the bus.
    std::string mountOwner_;
    char16_t mountLetter_ = 0;
    sdbus::Slot nameWatch_;

    std::mutex mailLock_;
    WString mail_;
    std::mutex workLock_;
    IZovWork* work_ = nullptr;
};

}  // namespace zovserv
