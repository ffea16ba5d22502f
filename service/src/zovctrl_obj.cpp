/*
 * Serves the bus interface of ZovServ and passes what the task thread reports on to clients as bus
 * events. Each interface method starts with Check, which refuses callers without rights and, at
 * the first permitted call, lets Activate make the window and the file event. From then on the
 * task thread posts messages to that window; the loop thread handles them in HandleMessage and
 * emits the events, while Report waits for the file event so that its text stays alive. Attached
 * clients and the one remembered mount are tied to bus names, so a client's departure unmounts its
 * drive and may end a plain local server.
 */
#include "zovctrl_obj.h"

#include "taskrun.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovmount/mount_info.h"
#include "zovpub/heap.h"
#include "zovpub/trace.h"
#include "zovpub2/history_log.h"
#include "zovpub2/mount_client.h"
#include "zovserv/zovserv.h"

#include <algorithm>
#include <cstring>

using namespace platform::win32;
using platform::kernel::ClientIdentity;

namespace zovserv {

namespace {

const WCHAR kSrc[] = u"ZovServ";
// A macro, because __func__ and __LINE__ have to be those of the calling line.
#define STRACE(level, error, ...) ZovTrace((level), (error), __func__, kSrc, __LINE__, __VA_ARGS__)

// A text as the events carry it: UTF-16 units with the terminating zero, and their count.
std::vector<uint16_t> Units(const WCHAR* text) {
    // Null and empty text both give one unit, the zero; "ab" gives three, so the count sent with
    // an event is never 0.
    std::vector<uint16_t> u;
    if (text)
        for (const WCHAR* p = text; *p; ++p) u.push_back(uint16_t(*p));
    u.push_back(0);
    return u;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

}  // namespace

CZovCtrl::CZovCtrl(ServModule& module) : AdaptorInterfaces(module.loop->Bus(), kObjectPath), m_(module) {
    registerAdaptor();
    // The callback holds this, so the slot is kept in nameWatch_ and reset first in the
    // destructor.
    nameWatch_ = module.loop->Bus().addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
        "NameOwnerChanged'",
        [this](sdbus::Message& msg) { OnNameOwnerChanged(msg); });
}

CZovCtrl::~CZovCtrl() {
    // Bus callbacks and methods are cut off before the window goes, so none of them can run on a
    // half-closed object.
    nameWatch_.reset();
    unregisterAdaptor();
    if (activated_) {
        // Under the post mutex, so that no worker posts to a window that is going away.
        m_.gui.hPostMutex.Lock();
        libzovpub_set_window_handle(&m_.gui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
        m_.gui.hPostMutex.Unlock();
        m_.loop->DestroyWindow();
        activated_ = false;
    }
}

HWND CZovCtrl::Window() const {
    return activated_ ? m_.loop->Window() : nullptr;
}

bool CZovCtrl::Permitted(const ClientIdentity& who, gid_t adminGid) {
    if (!who.valid)
        return false;
    // Root passes before the group is looked at, so it may call even when no admin group is set.
    if (who.uid == 0)
        return true;
    // An adminGid of -1 means that there is no such group; without this test a caller whose gid
    // happened to be -1 would match it. Both the primary group and the supplementary ones count.
    return adminGid != gid_t(-1) && (who.gid == adminGid || who.InGroup(adminGid));
}

// Identifies the sender of the message now being handled and throws unless Permitted accepts it.
// It has to come first in a method, since it also makes the window that the later steps rely on.
Caller CZovCtrl::Check() {
    Caller c;
    const sdbus::Message* msg = getObject().getCurrentlyProcessedMessage();
    if (msg) {
        c.sender = msg->getSender();
        try {
            c.id.uid = msg->getCredsEuid();
            c.id.gid = msg->getCredsEgid();
            c.id.groups = msg->getCredsSupplementaryGids();
            // Set last: if one of the credential reads above throws, the identity stays invalid
            // and the caller is refused.
            c.id.valid = true;
        } catch (const sdbus::Error& e) {
            STRACE(ZOV_TRACE_ERROR, 0, u"Caller's credentials unknown: %S", e.what());
        }
    }
    if (!Permitted(c.id, m_.adminGid)) {
        STRACE(ZOV_TRACE_WARN, 0, u"Call of %S refused (uid %u)", c.sender.c_str(), DWORD(c.id.uid));
        throw sdbus::Error(kErrorAccessDenied, "Only root and the administrators may call ZovServ");
    }
    Activate();
    return c;
}

// Does its work once. The flag is set at the very end, so after a failure the next permitted call
// tries again.
void CZovCtrl::Activate() {
    if (activated_)
        return;
    try {
        fileEvent_ = Event(false, false);
    } catch (...) {
        STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create hFileEvent failed");
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "Create hFileEvent failed");
    }
    HWND wnd = m_.loop->CreateWindow([this](const MSG& msg) { return OnMessage(msg); });
    if (!wnd) {
        STRACE(ZOV_TRACE_ERROR, 0, u"Create wnd failed");
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "Create wnd failed");
    }
    m_.gui.hPostMutex.Lock();
    libzovpub_set_window_handle(&m_.gui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, wnd, nullptr);
    m_.gui.hPostMutex.Unlock();
    // The release store pairs with the acquire load in Activated: a thread that sees true also
    // sees the finished window and file event.
    activated_.store(true, std::memory_order_release);
}

// ---- clients ----

int32_t CZovCtrl::Attach() {
    Caller c = Check();
    attached_.insert(c.sender);
    // Never goes back to false. It lets the end of a task tell a server whose clients have all
    // left from one that nobody attached to.
    everAttached_ = true;
    return S_OK;
}

// Detaching counts as leaving the bus: a drive mounted for this client is unmounted as well.
int32_t CZovCtrl::Detach() {
    Caller c = Check();
    ClientGone(c.sender);
    return S_OK;
}

void CZovCtrl::OnNameOwnerChanged(sdbus::Message& msg) {
    std::string name, oldOwner, newOwner;
    msg >> name >> oldOwner >> newOwner;
    // An empty new owner means that the name is gone. Only unique names such as ":1.42" matter,
    // because senders are recorded under those; well-known names are passed over.
    if (newOwner.empty() && !name.empty() && name[0] == ':')
        ClientGone(name);
}

// Reached from Detach and from the loss of the bus name. A second call for the same client finds
// neither mount nor entry and does nothing.
void CZovCtrl::ClientGone(const std::string& name) {
    if (name == mountOwner_ && mountLetter_) {
        _MOUNT_INFORMATION mi{};
        mi.drive_letter = mountLetter_;
        if (InternalUnmount(&mi, zovmount::kMountInfoSize))
            STRACE(ZOV_TRACE_INFO, 0, u"Drive %c: of a client that left is unmounted", WCHAR(mountLetter_));
        else
            STRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR,
                   u"Unmounting drive %c: of a client that left failed", WCHAR(mountLetter_));
        // Forgotten even when the unmount failed, so it is not tried again for this client.
        mountOwner_.clear();
        mountLetter_ = 0;
    }
    // erase gives 0 for a client that never attached, so its leaving cannot end the loop. While a
    // task runs the loop goes on, and HandleMessage looks again when the task's end message
    // arrives.
    if (attached_.erase(name) && attached_.empty() && !m_.asService && !(m_.runner && m_.runner->Running()))
        m_.loop->Quit();  // a plain local server ends with its last client
}

// ---- mounting ----

std::tuple<int32_t, std::vector<uint8_t>> CZovCtrl::Mount(const int32_t& DeviceNumber,
                                                          const std::vector<uint8_t>& pBuf,
                                                          const uint32_t& nBufSize, const uint16_t&) {
    Caller c = Check();
    STRACE(ZOV_TRACE_INFO, 0, u"Enter mount");
    // The record is exactly the driver's; unit 0 is the control device, never a disk.
    if (pBuf.size() != zovmount::kMountInfoSize || nBufSize != pBuf.size() ||
        DeviceNumber != LONG(zovmount::kDiskUnit))
        return {E_INVALIDARG, pBuf};
    _MOUNT_INFORMATION mi;
    std::memcpy(&mi, pBuf.data(), sizeof mi);
    // The caller's identity applies to this one mount; it is cleared straight after the call,
    // while c still exists.
    ZovMountSetRequestor(&c.id);
    BOOL ok = InternalMount(&mi, nBufSize, DWORD(DeviceNumber));
    ZovMountSetRequestor(nullptr);
    if (ok) {
        // One mount is remembered, with its owner and letter, for ClientGone to undo.
        mountOwner_ = c.sender;
        mountLetter_ = mi.drive_letter;
    }
    return {ok ? S_OK : E_FAIL, Bytes(&mi, sizeof mi)};
}

std::tuple<int32_t, std::vector<uint8_t>> CZovCtrl::Umount(const std::vector<uint8_t>& pBuf,
                                                           const uint32_t& nBufSize, const uint16_t&) {
    Check();
    STRACE(ZOV_TRACE_INFO, 0, u"Enter unmount");
    if (pBuf.size() != zovmount::kMountInfoSize || nBufSize != pBuf.size())
        return {E_INVALIDARG, pBuf};
    _MOUNT_INFORMATION mi;
    std::memcpy(&mi, pBuf.data(), sizeof mi);
    BOOL ok = InternalUnmount(&mi, nBufSize);
    // Any permitted caller may unmount. Once the remembered drive is gone its record must go too,
    // or the owner's later departure would unmount that letter again.
    if (ok && mi.drive_letter == mountLetter_) {
        mountOwner_.clear();
        mountLetter_ = 0;
    }
    return {ok ? S_OK : E_FAIL, Bytes(&mi, sizeof mi)};
}

std::tuple<int32_t, std::vector<uint8_t>, uint32_t> CZovCtrl::MountStatus(const uint32_t& nBufSize) {
    Check();
    STRACE(ZOV_TRACE_INFO, 0, u"Enter mount status");
    _MOUNT_INFORMATION mi{};
    DWORD state = 0;
    InternalMountStatus(&mi, nBufSize, &state);
    // The reply is cut to the size asked for and never exceeds the record: a request for 16 bytes
    // gets the first 16, a huge one gets sizeof mi.
    return {S_OK, Bytes(&mi, std::min<size_t>(nBufSize, sizeof mi)), state};
}

// ---- the rest of the interface ----

int32_t CZovCtrl::TestThreadStart() {
    Check();
    // Thrown after Check, so a caller without rights gets the access error and not this one.
    throw sdbus::Error(kErrorNotSupported, "TestThreadStart is not implemented");
}

int32_t CZovCtrl::TestThreadStop() {
    Check();
    throw sdbus::Error(kErrorNotSupported, "TestThreadStop is not implemented");
}

// Pausing through the progress record's events could swallow a worker's own signal and hang it;
// nothing in the system pauses or resumes, so neither is offered.
int32_t CZovCtrl::TestThreadPause(const int32_t&) {
    Check();
    throw sdbus::Error(kErrorNotSupported, "Pausing a task is not supported");
}

int32_t CZovCtrl::TestThreadResume(const int32_t&) {
    Check();
    throw sdbus::Error(kErrorNotSupported, "Resuming a task is not supported");
}

int32_t CZovCtrl::HoldOneClickFiles() {
    Check();
    throw sdbus::Error(kErrorNotSupported, "HoldOneClickFiles is not implemented");
}

int32_t CZovCtrl::ReleaseOneClickFiles() {
    Check();
    throw sdbus::Error(kErrorNotSupported, "ReleaseOneClickFiles is not implemented");
}

int32_t CZovCtrl::SetZovCtrlApp(const int32_t&) {
    Check();
    return S_OK;
}

std::tuple<int32_t, int32_t> CZovCtrl::RunScheduleTask(const int32_t&, const int32_t& nSigLow) {
    Check();
    LONG error = 0;
    // Only the low signature is used. With no runner the answer is S_FALSE with error 0.
    HRESULT hr = m_.runner ? m_.runner->RunNow(nSigLow, &error) : S_FALSE;
    return {hr, error};
}

int32_t CZovCtrl::ReloadScheduleSettings() {
    Check();
    if (m_.runner)
        m_.runner->Reload();
    return S_OK;
}

std::tuple<int32_t, int32_t, int32_t, int32_t> CZovCtrl::GetTaskStatus() {
    Check();
    if (m_.runner && m_.runner->Running())
        return {S_OK, m_.runner->RunningSignature(), 0, 0};
    // The last value is 1 when idle and 0 while a task runs; the signature is 0 when idle.
    return {S_OK, 0, 0, 1};
}

// ---- the window ----

LRESULT CZovCtrl::OnMessage(const MSG& msg) {
    try {
        return HandleMessage(msg);
    } catch (const std::exception& e) {
        // The bus is gone: the loop ends; the workers are released all the same.
        STRACE(ZOV_TRACE_ERROR, 0, u"Event not sent: %S", e.what());
        // Which message failed is not known here, so both waits are ended: the one in Report and
        // that of a worker on the progress record.
        fileEvent_.Set();
        m_.gui.hGuiDone.Set();
        return 0;
    }
}

LRESULT CZovCtrl::HandleMessage(const MSG& msg) {
    switch (msg.message) {
        case WM_TASK_RUN_EVENT_SERV:
            emitStartRunTask(int32_t(msg.wParam), 0, int32_t(msg.lParam));
            // A plain local server whose clients left during the task ends after it.
            if (msg.lParam == 1 && !m_.asService && everAttached_ && attached_.empty())
                m_.loop->Quit();
            return 0;
        case WM_WORK_REPORT_MESSAGE: {
            // The task thread waits for the file event, so its text lives until then. Nobody can
            // be asked from here: the answer stays 0 (skip), which the event carries.
            reportAnswer_ = 0;
            const auto* text = reinterpret_cast<const WCHAR*>(msg.lParam);
            std::vector<uint16_t> u = Units(text);
            emitOnReportMessage(int32_t(msg.wParam), u, uint32_t(u.size()), 0);
            // Must follow the copying and sending of the text: Report returns on this event, and
            // its caller may then free the text.
            fileEvent_.Set();
            return 0;
        }
        case WM_WORK_REPORT_PROGRESS:
            // Nothing is signalled, since Progress does not wait for an answer.
            emitOnReportProgress(int32_t(msg.wParam), int32_t(msg.lParam));
            return 0;
        case WM_THREAD_GUI_PROGRESS:
            OnGuiProgress();
            return 0;
        case WM_THREAD_GUI_DIALOG:
            OnGuiDialog();
            return 0;
        default:
            return 0;
    }
}

void CZovCtrl::OnGuiProgress() {
    INT sub, percent;
    DWORD remaining;
    {
        MutexLock lock(m_.gui.hStringsMutex);
        sub = m_.gui.subPercent;
        percent = m_.gui.percent;
        remaining = m_.gui.remainingSeconds;
    }
    WString info;
    // Takes lines until none is pending, and frees each one. The event's text gets them without
    // separators, the mail with line ends: "a" and "b" become "ab" in the event and "a\r\nb\r\n"
    // in the mail.
    while (WCHAR* line = libzovpub_take_pending_info(&m_.gui)) {
        info += line;
        MailAppend(WString(line) + u"\r\n");
        WriteHistory(ZOV_LOG_INFO, line);
        libzovpub_xfree(line);
    }
    // The event has no place for prompts, so they are taken and freed unused.
    WCHAR* prompt = libzovpub_take_pending_prompt(&m_.gui);
    WCHAR* subPrompt = libzovpub_take_pending_sub_prompt(&m_.gui);
    libzovpub_xfree(prompt);
    libzovpub_xfree(subPrompt);
    std::vector<uint16_t> u = Units(info.c_str());
    // All that the event needs has been copied by now, so the worker goes on without waiting for
    // the bus, even if the emit throws.
    m_.gui.hGuiDone.Set();
    emitIdle_update_progress(sub, percent, int32_t(remaining), u, uint32_t(u.size()));
}

void CZovCtrl::OnGuiDialog() {
    INT kind;
    DWORD options;
    WString text;
    {
        // Kind, options and text are copied before the popup call, because that call releases the
        // worker, which may then change the record.
        MutexLock lock(m_.gui.hStringsMutex);
        kind = m_.gui.dialogKind;
        options = m_.gui.dialogOptions;
        if (m_.gui.dialogText)
            text = m_.gui.dialogText;
    }
    // The service's message-box hook gives the box's default answer; this also releases the worker.
    libzovpub_idle_popup_dialog(&m_.gui);
    DWORD answer;
    {
        MutexLock lock(m_.gui.hStringsMutex);
        answer = m_.gui.dialogAnswer;
    }
    std::vector<uint16_t> u = Units(text.c_str());
    emitPop_diglog(kind, int32_t(options), int32_t(answer), u, uint32_t(u.size()));
}

// ---- IZovNotify (task thread) ----

UINT CZovCtrl::Report(UINT kind, const WCHAR* text) {
    // The kinds from error to info are also kept in mail and history, with the history type
    // counted from 0 for an error. Null text adds an empty line to the mail and nothing to the
    // history.
    if (kind >= ZOV_REPORT_ERROR && kind <= ZOV_REPORT_INFO) {
        MailAppend(WString(text ? text : u"") + u"\r\n");
        WriteHistory(kind - ZOV_REPORT_ERROR, text);
    }
    // Without a window, or when posting fails, no one would set the file event, so 0 is returned
    // at once. The wait below wakes every 250 ms to see whether the window still exists.
    HWND wnd = Window();
    if (!wnd || !PostMessage(wnd, WM_WORK_REPORT_MESSAGE, WPARAM(kind), reinterpret_cast<LPARAM>(text)))
        return 0;
    // Until the window has fired the event, or is gone (the service is stopping).
    while (fileEvent_.Wait(250) != WAIT_OBJECT_0)
        if (!IsWindow(wnd))
            return 0;
    return reportAnswer_;
}

// Posts and returns; before activation there is no window and the progress is dropped.
void CZovCtrl::Progress(DWORD percents, DWORD remainingSeconds) {
    if (HWND wnd = Window())
        PostMessage(wnd, WM_WORK_REPORT_PROGRESS, WPARAM(percents), LPARAM(remainingSeconds));
}

void CZovCtrl::Finished(int) {}

void CZovCtrl::WriteHistory(DWORD type, const WCHAR* text) {
    // What the progress page would have logged for the same job; blank pieces are not lines.
    WString t = text ? text : u"";
    while (!t.empty() && (t.back() == u'\n' || t.back() == u'\r' || t.back() == u' ')) t.pop_back();
    // "Done\r\n" is logged as "Done"; null, or spaces and line ends alone, write nothing.
    if (!t.empty())
        ZovWriteLog(type, nullptr, u"%s", t);
}

void CZovCtrl::MailClear() {
    std::lock_guard<std::mutex> g(mailLock_);
    mail_.clear();
}

void CZovCtrl::MailAppend(WStringView text) {
    std::lock_guard<std::mutex> g(mailLock_);
    mail_.append(text);
}

WString CZovCtrl::MailText() {
    std::lock_guard<std::mutex> g(mailLock_);
    // Returns a copy made under the lock, so the other thread may go on appending.
    return mail_;
}

// Keeps a bare pointer and does not own the object; pass null before the object is destroyed.
void CZovCtrl::SetWork(IZovWork* work) {
    std::lock_guard<std::mutex> g(workLock_);
    work_ = work;
}

void CZovCtrl::StopWork() {
    // Held through Stop, so SetWork cannot swap the object out in the middle of the call.
    std::lock_guard<std::mutex> g(workLock_);
    if (work_ && work_->IsRunning())
        work_->Stop();
}

}  // namespace zovserv
