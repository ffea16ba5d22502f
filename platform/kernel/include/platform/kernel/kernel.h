// What a kernel driver uses of its kernel, in user space: status codes, device objects in a name
// space with symbolic links, I/O requests with pending and completion, per-unit request queues with
// a lock and an event, system threads, pool memory, file I/O by path, and the identity of the client
// that sent a request (with impersonation for file opens).
#pragma once

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::kernel {

using NTSTATUS = uint32_t;

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = 0xC0000013;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
constexpr NTSTATUS STATUS_DRIVER_INTERNAL_ERROR = 0xC0000183;

inline bool NT_SUCCESS(NTSTATUS s) {
    return s < 0x80000000u;
}

// The Windows error a status maps to, for callers in user mode.
DWORD StatusToWin32Error(NTSTATUS status);

// ---- client identity ----------------------------------------------------------------------------

struct ClientIdentity {
    bool valid = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups

    // The identity of the calling process.
    static ClientIdentity OfCurrentProcess();
    // The peer of a connected Unix socket, as it was when it connected.
    static ClientIdentity OfSocketPeer(int fd);
    bool InGroup(gid_t g) const;
};

// While it lives, file opens by this thread are checked against the identity (file-system uid, gid
// and groups of this thread only). A process that is not root can only be itself: an identity other
// than its own then makes every open fail with EACCES. An invalid identity leaves the thread as it is.
class Impersonation {
public:
    explicit Impersonation(const ClientIdentity& who);
    ~Impersonation();
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    // False when the identity could not be taken; opens are then refused.
    bool Ok() const { return ok_; }

private:
    bool active_ = false, ok_ = true;
    uid_t saved_uid_ = 0;
    gid_t saved_gid_ = 0;
    std::vector<gid_t> saved_groups_;
};

// True when the calling thread impersonates an identity it could not take.
bool ImpersonationRefusesOpens();

// ---- pool memory --------------------------------------------------------------------------------

// Zero-filled; null when it cannot be had.
void* ExAllocatePoolZero(size_t bytes);
void ExFreePool(void* p);

// ---- file I/O by path ---------------------------------------------------------------------------

// A kernel path ("\??\C:\dir\file", "\??\/dir/file" or "/dir/file") as a POSIX path; "" when it is
// neither an absolute POSIX path nor a drive path.
std::string KernelPathToPosix(const std::u16string& path);

// Opens an existing regular file for reading under the thread's impersonation; -1 with errno.
int ZwOpenFileRead(const std::string& path);
// Reads up to n bytes at offset (short only at the end); -1 on failure.
int64_t ZwReadFileAt(int fd, uint64_t offset, void* buf, uint64_t n);
int64_t ZwQueryFileSize(int fd);
void ZwClose(int fd);
// True when the path names a regular file the thread may open.
bool ZwFileExists(const std::string& path);

// ---- devices and requests -----------------------------------------------------------------------

enum class IrpMajor { Create, Close, Read, Write, DeviceControl };
constexpr int kIrpMajorCount = 5;

struct DeviceObject;
struct DriverObject;

struct Irp {
    IrpMajor major = IrpMajor::Create;
    DeviceObject* device = nullptr;
    // Device control, buffered: the input bytes are copied in; the same buffer carries the output
    // (sized max(input, output)).
    uint32_t ioctl = 0;
    uint32_t input_length = 0, output_length = 0;
    std::vector<uint8_t> system_buffer;
    // Read and write, direct: the caller's buffer.
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t* user_buffer = nullptr;
    ClientIdentity requestor;
    NTSTATUS status = STATUS_PENDING;
    uint64_t information = 0;
    bool pending = false;
    // Runs once when the driver completes the request, on the completing thread.
    std::function<void(Irp&)> on_complete;
};

// Completes a request: sets its status and information and runs its completion.
void IoCompleteRequest(Irp& irp, NTSTATUS status, uint64_t information);
inline void IoMarkIrpPending(Irp& irp) {
    irp.pending = true;
}

using DispatchFn = std::function<NTSTATUS(DeviceObject*, Irp&)>;

struct DriverObject {
    DispatchFn major[kIrpMajorCount];
    std::function<void(DriverObject*)> unload;
    std::vector<DeviceObject*> devices;
};

constexpr uint32_t FILE_READ_ONLY_DEVICE = 0x00000002;

struct DeviceExtension {
    virtual ~DeviceExtension() = default;
};

struct DeviceObject {
    std::string name;
    DriverObject* driver = nullptr;
    std::unique_ptr<DeviceExtension> extension;
    std::atomic<uint32_t> characteristics{0};
    std::atomic<uint32_t> alignment_requirement{0};
    std::atomic<int32_t> reference_count{0};  // open handles
};

// Sends a request to a device's driver. The result is the dispatch's status; for STATUS_PENDING
// the completion runs later.
NTSTATUS IoCallDriver(DeviceObject* device, Irp& irp);
// Sends a request and waits for its completion; returns its final status.
NTSTATUS IoCallDriverAndWait(DeviceObject* device, Irp& irp);

// The name space: "\Device\..." names, directories and symbolic links, one per process.
NTSTATUS ZwCreateDirectoryObject(const std::string& name);
void ZwCloseDirectoryObject(const std::string& name);
NTSTATUS IoCreateDevice(DriverObject* driver, std::unique_ptr<DeviceExtension> ext, const std::string& name,
                        uint32_t characteristics, DeviceObject** out);
void IoDeleteDevice(DeviceObject* device);
NTSTATUS IoCreateSymbolicLink(const std::string& link, const std::string& target);
void IoDeleteSymbolicLink(const std::string& link);
// A device by name, following one symbolic link; null when there is none.
DeviceObject* ObLookupDevice(const std::string& name);

// A queue of pending requests with its lock and the event that wakes its one consumer.
class RequestQueue {
public:
    void Push(Irp* irp);
    // The head, or null when empty.
    Irp* Pop();
    bool Empty();
    const platform::win32::Event& Wake() const { return event_; }

private:
    std::mutex lock_;
    std::deque<Irp*> items_;
    platform::win32::Event event_{false, false};
};

// A system thread running fn until it returns.
platform::win32::Thread PsCreateSystemThread(std::function<void()> fn);

}  // namespace platform::kernel
