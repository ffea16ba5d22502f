// zovvss X: <ready fd> <stop fd> <caller pid>
//
// Makes a read-only snapshot of drive X: and holds it for its caller. The answer goes into the
// registry value Result under HKLM\SOFTWARE\KYV\zovvss\<caller pid>: the path of the snapshot's
// read-only view (then the ready event is set), or a text saying why there is none (then the program
// ends without setting it). The snapshot is removed when the stop event is set, when the caller ends,
// or on SIGTERM/SIGINT/SIGHUP.
//
// Back ends: a btrfs read-only subvolume snapshot (beside the data, in "<mount>/.zovvss-<pid>"), and an
// LVM snapshot of a logical volume, mounted read-only under RuntimeDir()/vss/<pid>.
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/dirs.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

using namespace platform::win32;

namespace {

// The caller's pid is added below this key, so several callers can hold snapshots at once without
// overwriting each other's result.
constexpr const char16_t* kKey = u"HKLM\\SOFTWARE\\KYV\\zovvss";
constexpr const char16_t* kResult = u"Result";

// Accepts digits only: no sign, no spaces, no empty text. The limit is tested after each digit, so
// v cannot overflow with the small limits used here. With a maximum of 1048576, "1048577" fails at
// its last digit. On failure value keeps what it had.
bool ParseNumber(const char* s, long long max, long long& value) {
    if (!s || !*s)
        return false;
    long long v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > max)
            return false;
    }
    value = v;
    return true;
}

// Runs a tool (no shell) with its output captured; the exit code, or -1 when it could not start.
int RunTool(const std::string& name, std::vector<std::string> args, std::string& output) {
    // When the tool could not be started, output holds the reason, so callers can add it to their
    // message just like a tool's own error text.
    output.clear();
    std::string path = FindProgram(name, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (path.empty()) {
        output = name + " is not installed";
        return -1;
    }
    args.insert(args.begin(), path);
    SpawnOptions o;
    // Keeps the tools' messages and number formats independent of the user's language.
    o.extraEnv = {"LC_ALL=C"};
    o.stdOut = Stdio::Pipe;
    // Error text joins the normal output, so a failed command explains itself in the Result value.
    o.stdErr = Stdio::ToStdOut;
    Process p;
    if (!p.Spawn(path, args, o)) {
        output = name + " cannot be started";
        return -1;
    }
    // The pipe is read to its end before waiting. In the other order, a tool that fills the pipe
    // would block while this program waits for it to exit.
    UniqueFd out = p.TakeStdOut();
    char buf[4096];
    long n;
    while ((n = ReadPipe(out.Get(), buf, sizeof buf, INFINITE)) > 0)
        output.append(buf, static_cast<size_t>(n));
    p.Wait(INFINITE);
    // Starts as a failure, so an exit code that cannot be fetched is not taken for success.
    DWORD code = 1;
    p.GetExitCode(&code);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return static_cast<int>(code);
}

// The drive's own type is preferred; the magic number is the fallback. ext2, 3 and 4 share one
// magic, hence the joint name. It has to begin with "ext", because LvmSnapshot chooses its mount
// options by that prefix.
std::string FsName(const DriveInfo& d, const struct statfs& st) {
    if (!d.fsType.empty())
        return d.fsType;
    switch (static_cast<unsigned long>(st.f_type)) {
        case EXT4_SUPER_MAGIC:
            return "ext2/3/4";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case TMPFS_MAGIC:
            return "tmpfs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlay";
        default: {
            char hex[32];
            snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
            return std::string("type ") + hex;
        }
    }
}

// One way of making a snapshot. Create either succeeds and fills path, or fills why and cleans up
// after itself, since main does not call Remove after a failed Create. After a success main calls
// Remove once, before it exits.
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool Create(std::string& path, std::string& why) = 0;
    virtual void Remove() = 0;
};

// The snapshot lies inside the volume it was taken from and can be read there at once, so no mount
// is needed.
class BtrfsSnapshot : public Backend {
public:
    BtrfsSnapshot(std::string mount, long long caller) : mount_(std::move(mount)), caller_(caller) {}
    bool Create(std::string& path, std::string& why) override {
        struct stat st {};
        if (::stat(mount_.c_str(), &st) != 0 || st.st_ino != 256) {  // 256: a subvolume's root
            why = mount_ + " is not the root of a btrfs subvolume";
            return false;
        }
        // Avoids a double slash: "/" gives "/.zovvss-123" and "/data" gives "/data/.zovvss-123".
        snap_ = mount_ + (mount_.back() == '/' ? "" : "/") + ".zovvss-" + std::to_string(caller_);
        std::string out;
        // This normally fails because there is nothing to delete, so its result is ignored. It
        // must come before the new snapshot, which needs the name free.
        RunTool("btrfs", {"subvolume", "delete", snap_}, out);  // one left by a crashed run
        if (RunTool("btrfs", {"subvolume", "snapshot", "-r", mount_, snap_}, out) != 0) {
            why = "btrfs snapshot of " + mount_ + " failed: " + out;
            // An empty name tells Remove that there is nothing to delete.
            snap_.clear();
            return false;
        }
        path = snap_;
        return true;
    }
    void Remove() override {
        std::string out;
        if (!snap_.empty())
            RunTool("btrfs", {"subvolume", "delete", snap_}, out);
    }

private:
    std::string mount_;
    long long caller_;
    std::string snap_;
};

// Works on the block device below the file system: finds its volume group, makes a copy-on-write
// snapshot there and mounts that in a private folder. The members record how far Create got, so
// Remove can undo a partial run too.
class LvmSnapshot : public Backend {
public:
    LvmSnapshot(std::string device, std::string fs, long long caller)
        : device_(std::move(device)), fs_(std::move(fs)), caller_(caller) {}
    bool Create(std::string& path, std::string& why) override {
        std::string out;
        // Bytes without a unit suffix, so the answer reads as two names and a plain number, such
        // as "vg0 home 1073741824".
        if (RunTool("lvs",
                    {"--noheadings", "--nosuffix", "--units", "b", "-o", "vg_name,lv_name,lv_size", device_},
                    out) != 0) {
            why = device_ + " is not an LVM logical volume: " + out;
            return false;
        }
        std::istringstream in(out);
        unsigned long long size = 0;
        if (!(in >> vg_ >> lv_ >> size)) {
            why = "lvs gave no volume for " + device_;
            return false;
        }
        // Room for a tenth of the volume to change while the snapshot is held (at least 64 MiB).
        unsigned long long cow = std::max<unsigned long long>(size / 10, 64ull << 20);
        // Rounds up to whole 512-byte sectors. For a 1 GiB volume a tenth is 107374182 bytes,
        // which becomes 107374592; a 500 MiB volume gets the 64 MiB minimum.
        cow = (cow + 511) / 512 * 512;
        name_ = "zovvss_" + std::to_string(caller_);
        RunTool("lvremove", {"-f", vg_ + "/" + name_}, out);  // one left by a crashed run
        if (RunTool("lvcreate", {"-s", "-n", name_, "-L", std::to_string(cow) + "b", vg_ + "/" + lv_}, out) !=
            0) {
            why = "lvcreate of a snapshot of " + vg_ + "/" + lv_ + " failed: " + out;
            // Nothing was created, so Remove must not try to delete a volume of this name.
            name_.clear();
            return false;
        }
        folder_ = RuntimeDir() + "/vss/" + std::to_string(caller_);
        // The snapshot carries the same UUID as the mounted original, which xfs refuses unless
        // told nouuid. norecovery and noload skip replaying the journal, which would need to write
        // to a view meant to be read-only.
        std::string options = "ro,nosuid,nodev,noexec";
        if (fs_ == "xfs")
            options += ",nouuid,norecovery";
        else if (fs_.rfind("ext", 0) == 0)
            options += ",noload";
        if (!MakeDirs(folder_, 0700) ||
            RunTool("mount", {"-o", options, "/dev/" + vg_ + "/" + name_, folder_}, out) != 0) {
            why = "the snapshot " + vg_ + "/" + name_ + " does not mount: " + out;
            // mounted_ is still false here, so this removes just the folder and the snapshot
            // volume.
            Remove();
            return false;
        }
        mounted_ = true;
        path = folder_;
        return true;
    }
    // The order matters: a mounted volume cannot be removed, so the view is unmounted first. The
    // folder and the volume go after it.
    void Remove() override {
        std::string out;
        if (mounted_)
            RunTool("umount", {folder_}, out);
        mounted_ = false;
        if (!folder_.empty())
            ::rmdir(folder_.c_str());
        if (!name_.empty())
            RunTool("lvremove", {"-f", vg_ + "/" + name_}, out);
        name_.clear();
    }

private:
    std::string device_, fs_;
    long long caller_;
    std::string vg_, lv_, name_, folder_;
    bool mounted_ = false;
};

// The device-mapper's block major, or -1 when the kernel has none.
int DeviceMapperMajor() {
    // The number is assigned when the kernel starts, so it is looked up rather than fixed. The
    // file lists character devices first; the flag keeps a match from that part from counting.
    // Headings do not begin with a number and so fail to parse. A line "253 device-mapper" gives
    // 253.
    std::ifstream f("/proc/devices");
    std::string line;
    bool block = false;
    while (std::getline(f, line)) {
        if (line == "Block devices:")
            block = true;
        std::istringstream in(line);
        int major;
        std::string name;
        if (block && (in >> major >> name) && name == "device-mapper")
            return major;
    }
    return -1;
}

}  // namespace

// Exit codes: 2 for wrong arguments, 3 when the registry or the ready event cannot be written, 1
// when there is no snapshot and Result says why, and 0 after a snapshot was held and released.
int main(int argc, char** argv) {
    long long ready = -1, stop = -1, caller = -1;
    if (argc != 5 || std::strlen(argv[1]) != 2 || argv[1][1] != ':' || argv[1][0] < 'A' || argv[1][0] > 'Z' ||
        !ParseNumber(argv[2], 1 << 20, ready) || !ParseNumber(argv[3], 1 << 20, stop) ||
        !ParseNumber(argv[4], 1 << 22, caller) || caller == 0) {
        std::fprintf(stderr, "usage: zovvss X: <ready event> <stop event> <caller pid>\n");
        return 2;
    }
    const char letter = argv[1][0];

    // Opened before anything else is tried, because every later failure is reported through this
    // key.
    RegKey key;
    const WString keyPath = WString(kKey) + u"\\" + FromAscii(std::to_string(caller));
    if (RegKey::Create(keyPath, key) != ERROR_SUCCESS) {
        std::fprintf(stderr, "zovvss: the registry key cannot be written\n");
        return 3;
    }
    // Records the reason and returns the exit code, so a failing step can end main in one
    // statement. The fixed prefix lets the caller tell a reason from a path. Long tool output is
    // cut to 256 UTF-16 units, prefix included.
    auto fail = [&](const std::string& why) {
        WString text = FromUtf8("ZOVVSS_NO_SNAPSHOT: " + why);
        if (text.size() > 256)
            text.resize(256);
        key.SetString(kResult, text);
        return 1;
    };

    ChildEvent readyEvent, stopEvent;
    if (!readyEvent.Adopt(static_cast<int>(ready)) || !stopEvent.Adopt(static_cast<int>(stop)))
        return fail("the ready and stop events were not inherited");
    // A pidfd becomes readable when its process ends, so it can be polled with the events. Opening
    // it before the snapshot is made means that a caller ending meanwhile is still noticed in the
    // wait below.
    UniqueFd callerFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(caller), 0u)));
    if (!callerFd)
        return fail("the caller " + std::to_string(caller) + " is not running");

    // Ask for the end signals by descriptor, so the snapshot is removed whichever way we are told.
    sigset_t ends;
    sigemptyset(&ends);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, s);
    // Without blocking, the default action would end the program and leave the snapshot behind. A
    // signal that comes while the snapshot is being made stays pending and ends the wait as soon
    // as it starts.
    sigprocmask(SIG_BLOCK, &ends, nullptr);
    UniqueFd signals(::signalfd(-1, &ends, SFD_CLOEXEC));

    DriveInfo drive;
    if (!GetDrive(letter, drive))
        return fail(std::string(1, letter) + ": is not a drive of this machine");
    struct statfs fs {};
    if (::statfs(drive.mountPoint.c_str(), &fs) != 0)
        return fail(drive.mountPoint + " cannot be examined");
    const std::string fsName = FsName(drive, fs);
    const std::string where = std::string(1, letter) + ": (" + drive.mountPoint + ", " + fsName + ")";

    std::unique_ptr<Backend> backend;
    // Decided by the magic number that statfs reports, not by the name in fsName, which may come
    // from the drive's own record.
    if (static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC) {
        backend = std::make_unique<BtrfsSnapshot>(drive.mountPoint, caller);
    } else {
        const int dm = DeviceMapperMajor();
        struct stat dev {};
        if (dm < 0 || ::access("/dev/mapper/control", F_OK) != 0)
            return fail(where +
                        " cannot be snapshotted: this machine has no device-mapper, and the "
                        "file system is not btrfs");
        // The major number shows only that the device belongs to the device-mapper, which also
        // serves encrypted and other volumes. Whether it is a logical volume is settled by lvs in
        // Create.
        if (drive.device.empty() || ::stat(drive.device.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode) ||
            static_cast<int>(major(dev.st_rdev)) != dm)
            return fail(where + " cannot be snapshotted: it is neither btrfs nor on an LVM logical volume");
        backend = std::make_unique<LvmSnapshot>(drive.device, fsName, caller);
    }

    std::string path, why;
    if (!backend->Create(path, why))
        return fail(where + ": " + why);
    // The path is stored before the event is set, so a caller woken by the event finds it. If
    // either step fails, nobody would learn of the snapshot, so it is removed at once.
    if (key.SetString(kResult, FromUtf8(path)) != ERROR_SUCCESS || !readyEvent.Set()) {
        backend->Remove();
        return 3;
    }

    // Hold the snapshot until told to stop or the caller has gone.
    pollfd fds[3] = {{stopEvent.Fd(), POLLIN, 0}, {callerFd.Get(), POLLIN, 0}, {signals.Get(), POLLIN, 0}};
    // Waits without a time limit until one of the descriptors is readable; which one does not
    // matter, as they all lead to removal. An interrupted poll is started again. Without a signal
    // descriptor the third entry is left out.
    while (::poll(fds, signals ? 3 : 2, -1) < 0 && errno == EINTR) {
    }
    backend->Remove();
    return 0;
}
