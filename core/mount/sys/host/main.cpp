// Zovmount: the host that runs the mount driver. It starts the driver, serves the control device
// on its socket and unit 1 through FUSE, and unloads the driver when it is told to stop.
//
//   Zovmount [--admin-group NAME] [--no-fuse]
//
// Only root, the host's own user and members of the admin group (default "sudo") may open the
// control device.
#include "fuse_unit.h"

#include "zovmount/mount.h"
#include "zovmount/paths.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/dirs.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace platform::kernel;

namespace {

volatile sig_atomic_t g_stop = 0;
zovmount::FuseUnit* g_fuse = nullptr;

void OnSignal(int) {
    g_stop = 1;
    if (g_fuse)
        g_fuse->Exit();
}

}  // namespace

int main(int argc, char** argv) {
    std::string adminGroup = "sudo";
    bool useFuse = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--admin-group" && i + 1 < argc)
            adminGroup = argv[++i];
        else if (a == "--no-fuse")
            useFuse = false;
        else {
            std::fprintf(stderr, "usage: Zovmount [--admin-group NAME] [--no-fuse]\n");
            return 2;
        }
    }
    // One host at a time: a second one finds the control device answering.
    {
        ControlHandle probe;
        if (probe.Open(zovmount::ControlSocketPath())) {
            std::fprintf(stderr, "Zovmount: already running\n");
            return 1;
        }
    }
    gid_t admin = gid_t(-1);
    if (struct group* gr = getgrnam(adminGroup.c_str()))
        admin = gr->gr_gid;

    DriverObject driver;
    NTSTATUS st = zovmount::DriverEntry(&driver);
    if (!NT_SUCCESS(st)) {
        ZOVTRACE(ZOV_TRACE_ERROR, 0, "main", u"Driver start failed, status=0x%x", st);
        return 1;
    }
    const uid_t self = geteuid();
    ControlServer server;
    auto check = [admin, self](const ClientIdentity& who) {
        return who.uid == 0 || who.uid == self || (admin != gid_t(-1) && who.InGroup(admin));
    };
    if (!server.Start(zovmount::ControlSocketPath(), zovmount::UnitDevice(0), check, admin)) {
        ZOVTRACE(ZOV_TRACE_ERROR, 0, "main", u"Control device failed: %S", std::strerror(errno));
        zovmount::DriverUnload(&driver);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zovmount::FuseUnit fuse;
    bool fuseUp = useFuse && fuse.Mount(zovmount::UnitFolder());
    if (useFuse && !fuseUp)
        ZOVTRACE(ZOV_TRACE_ERROR, 0, "main", u"Unit %u cannot be served", zovmount::kDiskUnit);
    {
        std::ofstream pid(zovmount::HostPidFile(), std::ios::trunc);
        pid << getpid() << "\n";
    }
    if (fuseUp) {
        g_fuse = &fuse;
        if (!g_stop)
            fuse.Loop();
        g_fuse = nullptr;
        fuse.Unmount();
    } else {
        while (!g_stop) pause();
    }
    server.Stop();
    zovmount::DriverUnload(&driver);
    unlink(zovmount::HostPidFile().c_str());
    return 0;
}
