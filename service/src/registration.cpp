/*
 * Turns the command line into a switch and carries out registration, which lets the bus start the
 * program on demand. Register checks the program's path, then writes the unit (for a service
 * only), the bus policy, the activation file and finally the class entries; Unregister removes
 * them all. The path and the group name go into the file texts unescaped, so IsSafeProgramPath and
 * IsPlainGroupName must have passed them first. The LocalService value written here is what
 * RegisteredAsService later reads at start.
 */
#include "registration.h"

#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub2/scheduler.h"
#include "zovserv/zovserv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>

using namespace platform::win32;
namespace fs = std::filesystem;

namespace zovserv {

namespace {

// The ids in braces repeat kAppId and kClsidZovCtrl; a change to one has to be made in both
// places.
const WCHAR kAppIdKey[] = u"HKCR\\AppID\\{EEA7C010-DB44-40D0-8D90-3FD3167B2F95}";
const WCHAR kAppIdExeKey[] = u"HKCR\\AppID\\ZovServ.exe";
const WCHAR kClsidKey[] = u"HKCR\\CLSID\\{5117EA2E-A655-4313-904E-5A951A6DA405}";
const WCHAR kProgIdKey[] = u"HKCR\\ZovServ.ZovCtrl.1";
const WCHAR kVerIndepKey[] = u"HKCR\\ZovServ.ZovCtrl";

// Takes the argument first, then ZOV_REG_ROOT, then "/". The result ends in '/', since
// RegistrationPaths appends relative paths directly: "/tmp/r" becomes "/tmp/r/".
std::string RootFolder(std::string root) {
    if (root.empty()) {
        const char* env = std::getenv("ZOV_REG_ROOT");
        root = env && *env ? env : "/";
    }
    if (root.back() != '/')
        root += '/';
    return root;
}

// Written whole or not at all, readable by everyone, writable by root only.
bool WriteFile(const std::string& path, const std::string& text) {
    // The error code is not looked at: a folder that could not be made shows up as a failed open
    // below.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the old file in a single step.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        // Buffered data may fail only when it is written out, so the stream is flushed before its
        // state decides whether the rename may happen.
        out.flush();
        if (!out)
            return false;
    }
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Only the AppID key with its name and the CLSID key decide the result; the remaining entries are
// written as far as possible and their failures are ignored.
bool RegisterClassEntries(const std::string& exe, bool asService) {
    RegKey k;
    if (RegKey::Create(kAppIdKey, k) != ERROR_SUCCESS || k.SetString(u"", u"ZovServ") != ERROR_SUCCESS)
        return false;
    // RegisteredAsService reads this value. Deleting it in the other case lets "RegServer" turn an
    // earlier service registration back into a plain local server.
    if (asService)
        k.SetString(u"LocalService", u"ZovServ");
    else
        k.DeleteValue(u"LocalService");
    RegKey e;
    if (RegKey::Create(kAppIdExeKey, e) == ERROR_SUCCESS)
        e.SetString(u"AppID", FromAscii(kAppId));
    RegKey c;
    if (RegKey::Create(kClsidKey, c) != ERROR_SUCCESS)
        return false;
    c.SetString(u"", u"ZovCtrl Class");
    c.SetString(u"AppID", FromAscii(kAppId));
    RegKey sub;
    if (c.CreateSubKey(u"LocalServer32", sub) == ERROR_SUCCESS)
        sub.SetString(u"", FromUtf8(exe));
    if (c.CreateSubKey(u"ProgID", sub) == ERROR_SUCCESS)
        sub.SetString(u"", u"ZovServ.ZovCtrl.1");
    if (c.CreateSubKey(u"VersionIndependentProgID", sub) == ERROR_SUCCESS)
        sub.SetString(u"", u"ZovServ.ZovCtrl");
    RegKey p;
    if (RegKey::Create(kProgIdKey, p) == ERROR_SUCCESS) {
        p.SetString(u"", u"ZovCtrl Class");
        if (p.CreateSubKey(u"CLSID", sub) == ERROR_SUCCESS)
            sub.SetString(u"", FromAscii(kClsidZovCtrl));
    }
    if (RegKey::Create(kVerIndepKey, p) == ERROR_SUCCESS) {
        p.SetString(u"", u"ZovCtrl Class");
        if (p.CreateSubKey(u"CLSID", sub) == ERROR_SUCCESS)
            sub.SetString(u"", FromAscii(kClsidZovCtrl));
        if (p.CreateSubKey(u"CurVer", sub) == ERROR_SUCCESS)
            sub.SetString(u"", u"ZOVServ.ZOVCTRL.1");
    }
    return true;
}

void Complain(const char* text) {
    std::fprintf(stderr, "ZovServ: %s\n", text);
    ZOVTRACE(ZOV_TRACE_ERROR, 0, "Register", u"%S", text);
}

}  // namespace

// Index 0 is the program's own name and is skipped. With the arguments "foo /regserver" the first
// word has no prefix and is passed over, and the second gives RegServer. "--Service" leaves
// "-Service" after the prefix, matches nothing and is skipped too.
Switch ParseCommandLine(const std::vector<std::string>& args) {
    static const struct {
        const char* word;
        Switch value;
    } kSwitches[] = {
        {"RegServer", Switch::RegServer},     {"RegServerPerUser", Switch::RegServerPerUser},
        {"UnregServer", Switch::UnregServer}, {"UnregServerPerUser", Switch::UnregServerPerUser},
        {"Service", Switch::Service},
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || (a[0] != '-' && a[0] != '/'))
            continue;
        const char* word = a.c_str() + 1;
        for (const auto& s : kSwitches)
            if (strcasecmp(word, s.word) == 0)
                return s.value;
    }
    return Switch::Run;
}

RegPaths RegistrationPaths(std::string root) {
    const std::string r = RootFolder(std::move(root));
    RegPaths p;
    p.activation = r + "usr/share/dbus-1/system-services/" + kBusName + ".service";
    p.policy = r + "usr/share/dbus-1/system.d/" + kBusName + ".conf";
    p.unit = r + "etc/systemd/system/" + kServiceName + ".service";
    return p;
}

// The name ends up inside a quoted XML attribute of the policy, so quotes, '<' and '&' must not
// pass. Digits, '-' and '.' are taken only after the first character: "web-1" passes, "1web" does
// not.
bool IsPlainGroupName(const std::string& name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    return true;
}

// Read when the policy is written and again at each start of the service. After a change of the
// setting the policy file still names the old group until the program is registered again.
std::string AdminGroupName() {
    CZovCfg cfg;
    cfg.SetFileName(u"%sSettings.ini", WString(g_strAppPath));
    const std::string name = ToUtf8(cfg.GetStringValue(u"Service", u"AdminGroup", u"sudo"));
    return IsPlainGroupName(name) ? name : std::string("sudo");
}

bool IsSafeProgramPath(const std::string& exe) {
    if (exe.empty() || exe[0] != '/')
        return false;
    // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative,
    // fall below 0x20 and be refused. Spaces are allowed because both files put the path in
    // quotes.
    for (unsigned char c : exe)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '%' || c == '$' || c == '\'')
            return false;
    return true;
}

std::string ActivationFileText(const std::string& exe, bool asService) {
    std::string t = "[D-BUS Service]\nName=" + std::string(kBusName) + "\nExec=\"" + exe + "\"\nUser=root\n";
    // With this line the bus asks systemd to start the unit; without it the bus runs Exec itself.
    if (asService)
        t += "SystemdService=" + std::string(kServiceName) + ".service\n";
    return t;
}

// The bus applies the default context first, then group rules, then user rules, and a later match
// wins. So the default deny holds for everybody except root and the group's members. Within the
// default policy the two allows must follow the deny to reopen introspection and ping. Only root
// may own the name.
std::string PolicyFileText(const std::string& adminGroup) {
    const std::string q = "\"" + std::string(kBusName) + "\"";
    auto allow = [&](const std::string& who, bool own) {
        return "  <policy " + who + ">\n" + (own ? "    <allow own=" + q + "/>\n" : std::string()) +
               "    <allow send_destination=" + q + "/>\n    <allow receive_sender=" + q +
               "/>\n  </policy>\n";
    };
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n" +
           allow("user=\"root\"", true) + allow("group=\"" + adminGroup + "\"", false) +
           "  <policy context=\"default\">\n    <deny send_destination=" + q +
           "/>\n    <allow send_destination=" + q +
           " send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n    <allow send_destination=" + q +
           " send_interface=\"org.freedesktop.DBus.Peer\"/>\n    <deny receive_sender=" + q +
           " receive_type=\"signal\"/>\n  </policy>\n</busconfig>\n";
}

// With Type=dbus systemd counts the unit as started once BusName is owned, which fits RunService
// requesting the name last.
std::string UnitFileText(const std::string& exe) {
    // Demand start: no [Install] section; the bus starts it. The stop waits up to 40 s for a job.
    return "[Unit]\nDescription=ZovServ\nRequires=dbus.socket\nAfter=dbus.socket\n\n"
           "[Service]\nType=dbus\nBusName=" +
           std::string(kBusName) + "\nExecStart=\"" + exe +
           "\"\nUser=root\nTimeoutStopSec=60\nKillMode=mixed\n";
}

int Register(const std::string& exe, bool asService) {
    ZovRegPsDll(TRUE);  // the interface glue is built in: nothing else to register
    if (!IsSafeProgramPath(exe)) {
        Complain("the program's path cannot be registered");
        return 1;
    }
    const std::string group = AdminGroupName();
    const RegPaths p = RegistrationPaths();
    if (asService) {
        std::error_code ec;
        // A service of that name is left as it is.
        if (!fs::exists(p.unit, ec) && !WriteFile(p.unit, UnitFileText(exe))) {
            Complain(errno == EACCES || errno == EPERM || errno == EROFS ? "Could not open Service Manager"
                                                                         : "Could not start service");
            return 1;
        }
    }
    // The activation file comes after the unit it may name and after the policy, so the bus is not
    // told how to start a program whose other files could not be written.
    if (!WriteFile(p.policy, PolicyFileText(group)) ||
        !WriteFile(p.activation, ActivationFileText(exe, asService))) {
        Complain("Could not open Service Manager");
        return 1;
    }
    if (!RegisterClassEntries(exe, asService)) {
        Complain("Could not register the class entries");
        return 1;
    }
    return 0;
}

// A file that is already missing counts as removed, so a second run also succeeds. A failed
// removal sets the result to 1 but does not stop the others, and the registry deletions do not
// affect it.
int Unregister() {
    const RegPaths p = RegistrationPaths();
    int rc = 0;
    for (const std::string& f : {p.activation, p.policy, p.unit})
        if (unlink(f.c_str()) != 0 && errno != ENOENT)
            rc = 1;
    for (const WCHAR* k : {kClsidKey, kProgIdKey, kVerIndepKey, kAppIdExeKey, kAppIdKey})
        RegKey::DeleteTree(k);
    return rc;
}

// Either sign is enough alone: systemd's INVOCATION_ID in the environment, or a LocalService value
// that is not empty.
bool RegisteredAsService() {
    if (const char* id = std::getenv("INVOCATION_ID"); id && *id)
        return true;  // started by systemd
    RegKey k;
    WString v;
    return RegKey::Open(kAppIdKey, k) == ERROR_SUCCESS && k.GetString(u"LocalService", v) == ERROR_SUCCESS &&
           !v.empty();
}

}  // namespace zovserv
