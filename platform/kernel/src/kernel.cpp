/*
 * Runs driver-style code in an ordinary process. A name leads through at most one link to a
 * device, IoCallDriver picks the handler by request type, and the driver completes the request at
 * once or later, perhaps from a RequestQueue served by its own thread; completion then runs the
 * sender's callback. All names sit in one table under one lock. File opens go through
 * ZwOpenFileRead, which obeys a per-thread refusal flag set by Impersonation.
 */
#include "platform/kernel/kernel.h"

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace platform::kernel {

DWORD StatusToWin32Error(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_INVALID_PARAMETER:
            return 87;
        case STATUS_INVALID_DEVICE_REQUEST:
            return 1;  // ERROR_INVALID_FUNCTION
        case STATUS_NO_MEDIA_IN_DEVICE:
            return 1112;  // ERROR_NO_MEDIA_IN_DRIVE
        case STATUS_ACCESS_DENIED:
            return 5;
        case STATUS_BUFFER_TOO_SMALL:
            return 122;  // ERROR_INSUFFICIENT_BUFFER
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return 2;
        case STATUS_INSUFFICIENT_RESOURCES:
            return 1450;  // ERROR_NO_SYSTEM_RESOURCES
        case STATUS_MEDIA_WRITE_PROTECTED:
            return 19;  // ERROR_WRITE_PROTECT
        // Statuses without a case, such as STATUS_OBJECT_NAME_COLLISION, end up here as a general
        // failure.
        default:
            return 31;  // ERROR_GEN_FAILURE
    }
}

// ---- identity ----

ClientIdentity ClientIdentity::OfCurrentProcess() {
    ClientIdentity id;
    id.valid = true;
    id.uid = geteuid();
    id.gid = getegid();
    int n = getgroups(0, nullptr);
    if (n > 0) {
        id.groups.resize(size_t(n));
        n = getgroups(n, id.groups.data());
        // The second call reports how many groups it really wrote; a failure gives an empty list.
        id.groups.resize(size_t(std::max(n, 0)));
    }
    return id;
}

ClientIdentity ClientIdentity::OfSocketPeer(int fd) {
    ClientIdentity id;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The identity becomes valid only at the end, so failing here returns one that callers can
    // tell is unusable.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return id;
    id.uid = cred.uid;
    id.gid = cred.gid;
    std::vector<gid_t> groups(64);
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    // On ERANGE the kernel puts the needed size in glen. With 100 groups the first 64 slots are
    // too few, glen comes back as 400 bytes, and the retry has 101 slots.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0 && errno == ERANGE) {
        groups.resize(glen / sizeof(gid_t) + 1);
        glen = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0)
            glen = 0;
    }
    groups.resize(glen / sizeof(gid_t));
    id.groups = std::move(groups);
    id.valid = true;
    return id;
}

bool ClientIdentity::InGroup(gid_t g) const {
    return gid == g || std::find(groups.begin(), groups.end(), g) != groups.end();
}

namespace {
// Per thread, so a refused identity on one thread does not block opens on others.
thread_local bool t_refuse_opens = false;
}

// setfsuid, setfsgid and the raw setgroups call change only the calling thread's credentials
// (glibc's setgroups would change every thread of the process).
Impersonation::Impersonation(const ClientIdentity& who) {
    // Neither active nor failed: Ok() stays true and the destructor has nothing to restore.
    if (!who.valid)
        return;
    if (geteuid() != 0) {
        ClientIdentity me = ClientIdentity::OfCurrentProcess();
        if (who.uid != me.uid) {
            ok_ = false;
            active_ = true;
            t_refuse_opens = true;
        }
        return;
    }
    // These calls return the previous id, and -1 is not a valid id, so this reads the current
    // value without changing it.
    saved_uid_ = uid_t(setfsuid(uid_t(-1)));
    saved_gid_ = gid_t(setfsgid(gid_t(-1)));
    int n = getgroups(0, nullptr);
    saved_groups_.resize(size_t(std::max(n, 0)));
    if (n > 0)
        saved_groups_.resize(size_t(std::max(getgroups(n, saved_groups_.data()), 0)));
    // Set before the first change, so the destructor restores the thread even if a later step
    // fails.
    active_ = true;
    if (syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) {
        ok_ = false;
        t_refuse_opens = true;
        return;
    }
    setfsgid(who.gid);
    // Moving the file-system uid away from 0 also drops root's capability to bypass file
    // permissions, while the effective uid stays 0.
    setfsuid(who.uid);
    // setfsuid and setfsgid do not report failure, so reading the ids back is the only way to know
    // they took effect.
    if (uid_t(setfsuid(uid_t(-1))) != who.uid || gid_t(setfsgid(gid_t(-1))) != who.gid) {
        ok_ = false;
        t_refuse_opens = true;
    }
}

// Must run on the thread that built the object, because the flag and the ids belong to that
// thread. The effective uid was never changed, so a root process still has the right to restore.
Impersonation::~Impersonation() {
    if (!active_)
        return;
    t_refuse_opens = false;
    if (geteuid() != 0)
        return;
    setfsuid(saved_uid_);
    setfsgid(saved_gid_);
    syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
}

bool ImpersonationRefusesOpens() {
    return t_refuse_opens;
}

// ---- pool ----

void* ExAllocatePoolZero(size_t bytes) {
    // calloc may return null for zero bytes; asking for one keeps null as a sign of failure only.
    return std::calloc(1, bytes ? bytes : 1);
}

void ExFreePool(void* p) {
    std::free(p);
}

// ---- files ----

std::string KernelPathToPosix(const std::u16string& path) {
    std::u16string p = path;
    if (p.rfind(u"\\??\\", 0) == 0)
        p = p.substr(4);
    if (!p.empty() && p[0] == u'/')
        return win32::ToUtf8(p);
    std::string out;
    if (p.size() >= 2 && p[1] == u':' && win32::WindowsPathToPosix(p, out))
        return out;
    return {};
}

int ZwOpenFileRead(const std::string& path) {
    // Without this stop, a thread that failed to take the client's identity would open the file
    // with the rights it still has.
    if (t_refuse_opens) {
        errno = EACCES;
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    // Checks the opened descriptor, not the path, so the file tested is the one returned. Anything
    // but a regular file gives EISDIR, set after close so that close cannot overwrite it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int64_t ZwReadFileAt(int fd, uint64_t offset, void* buf, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        // pread leaves the descriptor's own position alone, so threads can share it. Asking for
        // 100 bytes of a 60-byte file gets 60, then 0, and returns 60. An error midway returns -1
        // and drops the partial count.
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += uint64_t(r);
    }
    return int64_t(done);
}

int64_t ZwQueryFileSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void ZwClose(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool ZwFileExists(const std::string& path) {
    // Really opens the file, so one the impersonated client may not read counts as absent.
    int fd = ZwOpenFileRead(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// ---- requests ----

void IoCompleteRequest(Irp& irp, NTSTATUS status, uint64_t information) {
    irp.status = status;
    irp.information = information;
    if (irp.on_complete) {
        // Moved out first, so a second completion cannot run it again and the function outlives an
        // irp it frees.
        auto fn = std::move(irp.on_complete);
        irp.on_complete = nullptr;
        fn(irp);  // may free irp
    }
}

NTSTATUS IoCallDriver(DeviceObject* device, Irp& irp) {
    irp.device = device;
    if (!device || !device->driver || !device->driver->major[int(irp.major)]) {
        // Completes the request as well as returning the error, so a sender waiting for completion
        // is not left hanging.
        IoCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return device->driver->major[int(irp.major)](device, irp);
}

// Works whether the driver completes inside the call or later on another thread, as the final
// status is taken from the irp and not from the dispatch result. The driver must complete every
// request, or this never returns. A callback already on the irp runs first and must not free it,
// since its status is read afterwards.
NTSTATUS IoCallDriverAndWait(DeviceObject* device, Irp& irp) {
    platform::win32::Event done(true, false);
    auto chained = std::move(irp.on_complete);
    irp.on_complete = [&done, chained](Irp& r) {
        if (chained)
            chained(r);
        done.Set();
    };
    IoCallDriver(device, irp);
    done.Wait();
    return irp.status;
}

// ---- names ----

namespace {
// Keys are lower-cased, which makes lookups ignore case. The directories map counts open handles
// per name.
struct NameSpace {
    std::mutex lock;
    std::map<std::string, DeviceObject*> devices;
    std::map<std::string, std::string> links;
    std::map<std::string, int> directories;
};
NameSpace& Names() {
    static NameSpace ns;
    return ns;
}
std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

NTSTATUS ZwCreateDirectoryObject(const std::string& name) {
    auto& ns = Names();
    std::lock_guard<std::mutex> g(ns.lock);
    ++ns.directories[Lower(name)];
    return STATUS_SUCCESS;
}

void ZwCloseDirectoryObject(const std::string& name) {
    auto& ns = Names();
    std::lock_guard<std::mutex> g(ns.lock);
    auto it = ns.directories.find(Lower(name));
    if (it != ns.directories.end() && --it->second <= 0)
        ns.directories.erase(it);  // temporary: gone with its last handle
}

NTSTATUS IoCreateDevice(DriverObject* driver, std::unique_ptr<DeviceExtension> ext, const std::string& name,
                        uint32_t characteristics, DeviceObject** out) {
    auto& ns = Names();
    // Held across check and insert, so two creators of one name cannot both succeed. On a
    // collision out is not written and the extension is destroyed with the parameter.
    std::lock_guard<std::mutex> g(ns.lock);
    if (ns.devices.count(Lower(name)))
        return STATUS_OBJECT_NAME_COLLISION;
    auto* dev = new (std::nothrow) DeviceObject;
    if (!dev)
        return STATUS_INSUFFICIENT_RESOURCES;
    dev->name = name;
    dev->driver = driver;
    dev->extension = std::move(ext);
    dev->characteristics = characteristics;
    ns.devices[Lower(name)] = dev;
    if (driver)
        driver->devices.push_back(dev);
    *out = dev;
    return STATUS_SUCCESS;
}

// Takes the name away before freeing, so new lookups miss the device. Pointers handed out earlier
// become invalid, so the caller must know that nobody uses them. Links to the name remain.
void IoDeleteDevice(DeviceObject* device) {
    if (!device)
        return;
    {
        auto& ns = Names();
        std::lock_guard<std::mutex> g(ns.lock);
        ns.devices.erase(Lower(device->name));
    }
    if (device->driver) {
        auto& v = device->driver->devices;
        v.erase(std::remove(v.begin(), v.end(), device), v.end());
    }
    delete device;
}

NTSTATUS IoCreateSymbolicLink(const std::string& link, const std::string& target) {
    auto& ns = Names();
    std::lock_guard<std::mutex> g(ns.lock);
    if (ns.links.count(Lower(link)))
        return STATUS_OBJECT_NAME_COLLISION;
    // The target is lower-cased because lookup uses it directly as a device key. It need not exist
    // yet.
    ns.links[Lower(link)] = Lower(target);
    return STATUS_SUCCESS;
}

void IoDeleteSymbolicLink(const std::string& link) {
    auto& ns = Names();
    std::lock_guard<std::mutex> g(ns.lock);
    ns.links.erase(Lower(link));
}

DeviceObject* ObLookupDevice(const std::string& name) {
    auto& ns = Names();
    std::lock_guard<std::mutex> g(ns.lock);
    std::string key = Lower(name);
    // A link wins over a device of the same name. A link that leads to another link finds nothing,
    // because the second search covers devices only.
    if (auto l = ns.links.find(key); l != ns.links.end())
        key = l->second;
    auto it = ns.devices.find(key);
    return it == ns.devices.end() ? nullptr : it->second;
}

// ---- queues and threads ----

void RequestQueue::Push(Irp* irp) {
    {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(irp);
    }
    // Signalled after the item is in, so the woken consumer finds it, and after unlocking, so it
    // need not wait for the lock.
    event_.Set();
}

// Leaves the event alone. Several pushes can merge into one wake-up, so the consumer should pop
// until it gets null.
Irp* RequestQueue::Pop() {
    std::lock_guard<std::mutex> g(lock_);
    if (items_.empty())
        return nullptr;
    Irp* irp = items_.front();
    items_.pop_front();
    return irp;
}

bool RequestQueue::Empty() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.empty();
}

platform::win32::Thread PsCreateSystemThread(std::function<void()> fn) {
    return platform::win32::Thread::Start([fn = std::move(fn)]() -> DWORD {
        fn();
        return 0;
    });
}

}  // namespace platform::kernel
