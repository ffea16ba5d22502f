// The control device as a Unix socket: the byte layout of one device-control request and its reply,
// the server that hands requests from connected clients to a device, and the client side
// ("open the device, send a control code") that user-mode callers use.
//
// A connection is one open handle. The server greets every connection with a status word: success,
// or STATUS_ACCESS_DENIED for a peer that may not open the device, after which it hangs up.
#pragma once

#include "platform/kernel/kernel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::kernel {

constexpr uint32_t kControlRequestMagic = 0x52434D5A;  // "ZMCR"
constexpr uint32_t kControlReplyMagic = 0x50524D5A;    // "ZMRP"
constexpr uint32_t kControlMaxBuffer = 65536;

#pragma pack(push, 1)
struct CONTROL_REQUEST {
    uint32_t magic;
    uint32_t code;
    uint32_t input_length;
    uint32_t output_length;
    // input bytes follow
};
struct CONTROL_REPLY {
    uint32_t magic;
    uint32_t status;
    uint32_t information;
    uint32_t output_length;  // bytes that follow
};
struct CONTROL_GREETING {
    uint32_t magic;
    uint32_t status;
};
#pragma pack(pop)
static_assert(sizeof(CONTROL_REQUEST) == 16);
static_assert(sizeof(CONTROL_REPLY) == 16);
static_assert(sizeof(CONTROL_GREETING) == 8);

// The POSIX path a "\DosDevices\<name>" link is published at: RuntimeDir()/zovkernel/<name>.
std::string DosDevicePath(const std::string& name);

// Serves a device through a listening socket. Each connection runs on its own thread and sends
// create, device-control and close requests to the device, with the peer's identity.
class ControlServer {
public:
    // May a peer open the device? (root and the admin group, say)
    using PeerCheck = std::function<bool(const ClientIdentity&)>;
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at path (mode 0660, group `group` when it is not -1). False with errno.
    bool Start(const std::string& path, DeviceObject* device, PeerCheck check, gid_t group = gid_t(-1));
    // Stops listening and waits for every connection to end (their handles are closed).
    void Stop();

private:
    struct State;
    static void AcceptLoop(State* st);
    static void Serve(State* st, int fd);

    std::shared_ptr<State> state_;
};

// The user-mode side: a handle to a control device.
class ControlHandle {
public:
    ControlHandle() = default;
    ~ControlHandle() { Close(); }
    ControlHandle(ControlHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ControlHandle& operator=(ControlHandle&& o) noexcept;
    ControlHandle(const ControlHandle&) = delete;
    ControlHandle& operator=(const ControlHandle&) = delete;

    // Opens "\\.\<name>" (the socket at DosDevicePath(name)) or a socket path. FALSE with the last
    // error: ERROR_FILE_NOT_FOUND when nobody serves it, ERROR_ACCESS_DENIED when refused.
    BOOL Open(const std::string& nameOrPath);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Sends one control code. Like DeviceIoControl: TRUE when the request succeeded, *returned = the
    // bytes placed in out; FALSE with the last error mapped from the status (and *status set).
    BOOL DeviceIoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                         uint32_t* returned, NTSTATUS* status = nullptr);

private:
    int fd_ = -1;
};

}  // namespace platform::kernel
