// The program's command line and its registration: the D-Bus activation file, the bus policy and,
// for the service, the systemd unit, written under a root folder ($ZOV_REG_ROOT, default "/"); and
// the registration record in the registry store that says whether the program runs as a service.
#pragma once

#include <string>
#include <vector>

namespace zovserv {

enum class Switch { Run, RegServer, RegServerPerUser, UnregServer, UnregServerPerUser, Service };

// A switch is a word after "-" or "/", compared without regard to case; the first one recognised
// decides; other words are skipped.
Switch ParseCommandLine(const std::vector<std::string>& args);

struct RegPaths {
    std::string activation;  // <root>usr/share/dbus-1/system-services/org.zov.ZovServ.service
    std::string policy;      // <root>usr/share/dbus-1/system.d/org.zov.ZovServ.conf
    std::string unit;        // <root>etc/systemd/system/ZovServ.service
};
// The files under root (default: $ZOV_REG_ROOT, else "/").
RegPaths RegistrationPaths(std::string root = {});

// The group whose members may call the service besides root: Settings.ini [Service] AdminGroup of
// the program folder, default "sudo". Only a plain group name is taken.
std::string AdminGroupName();
bool IsPlainGroupName(const std::string& name);

// The file texts (exposed for tests).
std::string ActivationFileText(const std::string& exe, bool asService);
std::string PolicyFileText(const std::string& adminGroup);
std::string UnitFileText(const std::string& exe);

// A program path the files can carry: absolute, without quotes, backslashes, '%', '$' or control
// characters (they would change what the activation or the unit runs).
bool IsSafeProgramPath(const std::string& exe);

// "RegServer" (asService false) and "Service" (true). 0 on success, else the program's exit code
// after the message on stderr.
int Register(const std::string& exe, bool asService);
// "UnregServer": removes the files and the registration record.
int Unregister();
// True when the registration record says the program runs as a service.
bool RegisteredAsService();

}  // namespace zovserv
