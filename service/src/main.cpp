// ZovServ: the scheduler service. A registration switch writes or removes its registration and
// ends; without one the program serves on the system bus.
#include "module.h"
#include "registration.h"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe = n > 0 ? std::string(self, size_t(n)) : std::string();
    switch (zovserv::ParseCommandLine(args)) {
        case zovserv::Switch::RegServer:
        case zovserv::Switch::RegServerPerUser:
            return zovserv::Register(exe, false);
        case zovserv::Switch::Service:
            return zovserv::Register(exe, true);
        case zovserv::Switch::UnregServer:
        case zovserv::Switch::UnregServerPerUser:
            return zovserv::Unregister();
        case zovserv::Switch::Run:
            break;
    }
    return zovserv::RunService();
}
