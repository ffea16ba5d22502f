/*
 * Serves a device to other processes over a Unix packet socket and holds the client end of the
 * same protocol. One thread accepts connections and gives each its own worker, which checks the
 * peer, sends Create to the driver, answers with a greeting and then turns request messages into
 * Irps, one at a time, until the connection ends and Close is sent. Stopping goes in order:
 * acceptor first, then connections, then workers. On the client side, Open waits for the greeting,
 * and DeviceIoControl is one message out and one back.
 */
#include "platform/kernel/control_device.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace platform::kernel {

using platform::win32::SetLastError;

std::string DosDevicePath(const std::string& name) {
    return platform::win32::RuntimeDir() + "/zovkernel/" + name;
}

// Shared by the acceptor, the workers and Stop. The lock guards conns and workers; the
// descriptors, device and check are set before the acceptor starts and only read by the threads.
struct ControlServer::State {
    int listen_fd = -1;
    int stop_fd = -1;
    std::string path;
    DeviceObject* device = nullptr;
    PeerCheck check;
    platform::win32::Thread acceptor;
    std::mutex lock;
    std::set<int> conns;
    std::vector<platform::win32::Thread> workers;
};

namespace {

// A packet socket sends a message whole or not at all, so any other count is a failure.
// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const void* data, size_t n) {
    return ::send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n);
}

bool FillAddr(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused rather than cut to a different path.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& path, DeviceObject* device, PeerCheck check, gid_t group) {
    Stop();
    auto st = std::make_shared<State>();
    st->path = path;
    st->device = device;
    st->check = std::move(check);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        platform::win32::MakeDirs(path.substr(0, slash), 0755);
    sockaddr_un addr;
    if (!FillAddr(path, addr))
        return false;
    st->listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (st->listen_fd < 0)
        return false;
    ::unlink(path.c_str());
    // Made without any access for others from the start; opened up to the group afterwards.
    mode_t old = ::umask(0177);
    // With the mask 0177 the socket file appears as 0600. Clients cannot connect until listen,
    // which comes last, after group and mode are set. A group of -1 leaves the group unchanged.
    int rc = ::bind(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || (group != gid_t(-1) && ::chown(path.c_str(), uid_t(-1), group) != 0) ||
        ::chmod(path.c_str(), 0660) != 0 || ::listen(st->listen_fd, 16) != 0) {
        int e = errno;
        ::close(st->listen_fd);
        errno = e;
        return false;
    }
    st->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    // Published only once setup has succeeded, so a failed Start leaves nothing for Stop to undo.
    // The acceptor gets a plain pointer, valid because Stop joins the threads before letting the
    // state go.
    state_ = st;
    st->acceptor = platform::win32::Thread::Start([p = st.get()]() -> DWORD {
        AcceptLoop(p);
        return 0;
    });
    return true;
}

void ControlServer::AcceptLoop(State* st) {
    for (;;) {
        pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accepting, so waiting connections cannot delay a stop. The event is never
        // read, so it stays signalled once written.
        if (fds[1].revents)
            return;
        int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        // Workers remove their own descriptors from conns at the same time, hence the lock. The
        // descriptor goes in before its worker starts, so the worker's final erase finds it.
        std::lock_guard<std::mutex> g(st->lock);
        st->conns.insert(c);
        st->workers.push_back(platform::win32::Thread::Start([st, c]() -> DWORD {
            Serve(st, c);
            return 0;
        }));
    }
}

void ControlServer::Serve(State* st, int fd) {
    ClientIdentity peer = ClientIdentity::OfSocketPeer(fd);
    // A peer whose identity cannot be read is refused even without a check; an empty check admits
    // any identified peer.
    bool allowed = peer.valid && (!st->check || st->check(peer));
    CONTROL_GREETING hello{kControlReplyMagic, allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED};
    if (allowed) {
        Irp create;
        create.major = IrpMajor::Create;
        create.requestor = peer;
        // Create runs before the greeting goes out, so a refusal by the driver reaches the client
        // as the result of its Open. Close is sent only to match a successful Create.
        allowed = NT_SUCCESS(IoCallDriverAndWait(st->device, create));
        if (!allowed)
            hello.status = create.status;
    }
    SendAll(fd, &hello, sizeof hello);
    if (allowed) {
        std::vector<uint8_t> msg(sizeof(CONTROL_REQUEST) + kControlMaxBuffer);
        for (;;) {
            ssize_t n = ::recv(fd, msg.data(), msg.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Covers a closed peer, the shutdown from Stop, a receive error and a message too
            // short for its header. All end the session.
            if (n < ssize_t(sizeof(CONTROL_REQUEST)))
                break;
            CONTROL_REQUEST req;
            std::memcpy(&req, msg.data(), sizeof req);
            // A request that fails the checks below gets this reply, and the connection stays
            // usable.
            CONTROL_REPLY rep{kControlReplyMagic, STATUS_INVALID_PARAMETER, 0, 0};
            std::vector<uint8_t> out;
            // The exact length match keeps the copy of the input within the bytes received.
            if (req.magic == kControlRequestMagic && req.input_length <= kControlMaxBuffer &&
                req.output_length <= kControlMaxBuffer && size_t(n) == sizeof req + req.input_length) {
                Irp irp;
                irp.major = IrpMajor::DeviceControl;
                irp.ioctl = req.code;
                irp.input_length = req.input_length;
                irp.output_length = req.output_length;
                // One zeroed buffer serves both directions: 8 bytes in and 32 out give 32 bytes,
                // the input in the first 8 and zeros after it, so no stale memory can reach the
                // client.
                irp.system_buffer.assign(std::max(req.input_length, req.output_length), 0);
                std::memcpy(irp.system_buffer.data(), msg.data() + sizeof req, req.input_length);
                irp.requestor = peer;
                rep.status = IoCallDriverAndWait(st->device, irp);
                uint64_t info = irp.information;
                rep.information = uint32_t(std::min<uint64_t>(info, UINT32_MAX));
                // Buffered I/O copies back what the driver reported, never beyond the caller's length.
                uint32_t back = uint32_t(std::min<uint64_t>(info, req.output_length));
                // A too-small buffer is an error status that still carries data. If the driver
                // reports 40 bytes and the caller gave room for 16, 16 are copied back while
                // information still says 40.
                if (NT_SUCCESS(rep.status) || rep.status == STATUS_BUFFER_TOO_SMALL) {
                    out.assign(irp.system_buffer.begin(), irp.system_buffer.begin() + back);
                    rep.output_length = back;
                }
            }
            std::vector<uint8_t> reply(sizeof rep + out.size());
            std::memcpy(reply.data(), &rep, sizeof rep);
            if (!out.empty())
                std::memcpy(reply.data() + sizeof rep, out.data(), out.size());
            if (!SendAll(fd, reply.data(), reply.size()))
                break;
        }
        Irp close;
        close.major = IrpMajor::Close;
        close.requestor = peer;
        IoCallDriverAndWait(st->device, close);
    }
    std::lock_guard<std::mutex> g(st->lock);
    // Closing under the lock keeps Stop from shutting down a descriptor number that has already
    // been closed and reused.
    if (st->conns.erase(fd))
        ::close(fd);
}

// Returns only after the workers have ended. A request already inside the driver is waited for, so
// the driver must still be able to complete it.
void ControlServer::Stop() {
    auto st = state_;
    if (!st)
        return;
    uint64_t one = 1;
    if (::write(st->stop_fd, &one, sizeof one) < 0) {
    }
    // Once the acceptor is gone, no connection or worker can be added behind the steps below.
    st->acceptor.Wait();
    std::vector<platform::win32::Thread> workers;
    {
        std::lock_guard<std::mutex> g(st->lock);
        // Shutdown wakes a worker blocked in recv but leaves the descriptor open; the worker
        // closes it.
        for (int c : st->conns) ::shutdown(c, SHUT_RDWR);
        // Moved out so the joins happen without the lock, which each worker needs for its last
        // step; waiting while holding it would deadlock.
        workers.swap(st->workers);
    }
    for (auto& w : workers) w.Wait();
    ::close(st->listen_fd);
    ::close(st->stop_fd);
    ::unlink(st->path.c_str());
    state_.reset();
}

// ---- client ----

ControlHandle& ControlHandle::operator=(ControlHandle&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        // The source gives up the descriptor, so its destructor cannot close what this handle now
        // owns.
        o.fd_ = -1;
    }
    return *this;
}

void ControlHandle::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

BOOL ControlHandle::Open(const std::string& nameOrPath) {
    Close();
    std::string path = nameOrPath;
    // "\\.\Name" loses its four-character prefix and becomes the socket path for "Name"; other
    // strings are used as paths unchanged.
    if (path.rfind("\\\\.\\", 0) == 0)
        path = DosDevicePath(path.substr(4));
    sockaddr_un addr;
    if (!FillAddr(path, addr)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        SetLastError(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    CONTROL_GREETING hello{};
    ssize_t n;
    // Connect can succeed while the connection is still queued, so acceptance is known only when
    // the greeting arrives.
    do n = ::recv(fd, &hello, sizeof hello, 0);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof hello) || hello.magic != kControlReplyMagic || !NT_SUCCESS(hello.status)) {
        ::close(fd);
        SetLastError(n == ssize_t(sizeof hello) ? StatusToWin32Error(hello.status) : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    fd_ = fd;
    return TRUE;
}

// Replies carry nothing to match them to a request, so calls on one handle must not overlap.
BOOL ControlHandle::DeviceIoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                                    uint32_t outLength, uint32_t* returned, NTSTATUS* status) {
    if (returned)
        *returned = 0;
    if (fd_ < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (inLength > kControlMaxBuffer || outLength > kControlMaxBuffer || (inLength && !in) ||
        (outLength && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<uint8_t> msg(sizeof(CONTROL_REQUEST) + inLength);
    CONTROL_REQUEST req{kControlRequestMagic, code, inLength, outLength};
    std::memcpy(msg.data(), &req, sizeof req);
    if (inLength)
        std::memcpy(msg.data() + sizeof req, in, inLength);
    if (!SendAll(fd_, msg.data(), msg.size())) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    std::vector<uint8_t> rep(sizeof(CONTROL_REPLY) + kControlMaxBuffer);
    ssize_t n;
    do n = ::recv(fd_, rep.data(), rep.size(), 0);
    while (n < 0 && errno == EINTR);
    CONTROL_REPLY r{};
    if (n < ssize_t(sizeof r)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    std::memcpy(&r, rep.data(), sizeof r);
    if (r.magic != kControlReplyMagic || r.output_length > outLength ||
        size_t(n) != sizeof r + r.output_length) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Data and count are handed over before the status is judged, so a call that fails with
    // STATUS_BUFFER_TOO_SMALL still delivers its partial output. Without a valid reply, status is
    // left untouched.
    if (r.output_length)
        std::memcpy(out, rep.data() + sizeof r, r.output_length);
    if (status)
        *status = r.status;
    if (returned)
        *returned = r.output_length;
    if (!NT_SUCCESS(r.status)) {
        SetLastError(StatusToWin32Error(r.status));
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform::kernel
