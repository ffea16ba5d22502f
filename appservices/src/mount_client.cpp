// The mount client. The driver runs in its host program; a drive letter is a virtual drive whose
// folder gets unit 1's file system: unit 1's file on a read-only loop device, probed and mounted
// read-only, never with set-id, device or program rights.
#include "zovpub2/mount_client.h"
#include "zovpub2/zovctrl.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "zovmount/paths.h"
#include "zovpub/errors.h"
#include "zovpub/trace.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

using namespace platform::win32;
using platform::kernel::ControlHandle;
using namespace zovmount;

namespace {

const WCHAR kSrc[] = u"ZovMount";
// A macro and not a function, so that __func__ and __LINE__ name the place of the call.
#define MTRACE(level, error, ...) ZovTrace((level), (error), __func__, kSrc, __LINE__, __VA_ARGS__)

constexpr char kToolPath[] = "/usr/bin:/bin:/usr/sbin:/sbin";

// Guards g_programFolder, which ZovMountSetProgramFolder may write while another thread builds a
// path from it.
std::mutex g_folderLock;
std::string g_programFolder;

// A folder set through ZovMountSetProgramFolder wins; otherwise the folder is cut from the path of
// the running executable: "/opt/x/tool" has its last slash at 6, so 7 characters, "/opt/x/", are
// kept. The result ends in a slash in each case, and callers append a file name directly.
std::string ProgramFolder() {
    std::lock_guard<std::mutex> g(g_folderLock);
    if (!g_programFolder.empty())
        return g_programFolder;
    char buf[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/') + 1);
}

std::string HostProgram() {
    return ProgramFolder() + "Zovmount";
}

// Folds a drive letter to upper case. Anything outside a-z and A-Z gives 0, which callers use as
// "not a drive letter".
char Letter(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return char(c - u'a' + 'A');
    if (c >= u'A' && c <= u'Z')
        return char(c);
    return 0;
}

// Tells whether something is mounted exactly on this folder, by comparing the fifth field of each
// mountinfo line. The folder must be spelled as the kernel lists it, without a trailing slash.
bool IsMountPoint(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        size_t p = 0;
        // Stops at the fourth space, the one before the mount point. In "36 35 98:0 / /mnt/z rw"
        // that is position 12; the next space is at 19, so 19 - 12 - 1 = 6 characters, "/mnt/z",
        // are compared. A line with fewer spaces is skipped.
        for (int i = 0; i < 4 && p != std::string::npos; ++i) p = line.find(' ', p + 1);
        if (p == std::string::npos)
            continue;
        size_t e = line.find(' ', p + 1);
        if (line.compare(p + 1, e - p - 1, folder) == 0)
            return true;
    }
    return false;
}

// Whatever made the open fail, the caller sees ZOV_ERR_MNT_DRV_NOTLOAD. The trace comes first
// because SetLastError replaces the original code.
BOOL OpenDriver(ControlHandle& h) {
    if (!h.Open(ControlSocketPath())) {
        MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open device '%s' failed.", u"\\\\.\\Zovmount");
        SetLastError(ZOV_ERR_MNT_DRV_NOTLOAD);
        return FALSE;
    }
    return TRUE;
}

// A borrowed pointer, separate for each thread. The identity it points to must stay alive until
// the same thread sets another one or null.
thread_local const platform::kernel::ClientIdentity* t_requestor = nullptr;

// Opens the driver under the requestor's identity: the calling thread alone takes its uid, gid and
// groups for the connect (the driver captures them from the socket) and is root again afterwards.
BOOL OpenDriverAsRequestor(ControlHandle& h) {
    const platform::kernel::ClientIdentity* who = t_requestor;
    // With no valid requestor, without root rights to switch identity, or with root itself as
    // requestor, there is nothing to take on and the plain open is used.
    if (!who || !who->valid || geteuid() != 0 || who->uid == 0)
        return OpenDriver(h);
    // Raw calls: the C library's wrappers would change every thread of the process.
    std::vector<gid_t> groups = who->groups;
    const gid_t myGid = getegid();
    // The first getgroups call, with size 0, just returns the count; max turns its -1 on failure
    // into an empty list.
    std::vector<gid_t> mine(size_t(std::max(getgroups(0, nullptr), 0)));
    if (!mine.empty() && getgroups(int(mine.size()), mine.data()) < 0)
        mine.clear();
    // Groups and gid go first: once the effective uid is no longer 0, the thread has lost the
    // right to change them. The -1 arguments leave the real and saved ids alone, which keeps the
    // way back to uid 0 open.
    bool ok = syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
              syscall(SYS_setresgid, -1, who->gid, -1) == 0 && syscall(SYS_setresuid, -1, who->uid, -1) == 0;
    BOOL opened = ok ? OpenDriver(h) : FALSE;
    // Kept across the restore and the traces, and set again at the end, so that the caller gets
    // the error of the open.
    const DWORD e = GetLastError();
    // The reverse order: uid 0 must be back before the gid and groups can be set. This also runs
    // when the switch failed, since it may have stopped half way.
    bool back = syscall(SYS_setresuid, -1, 0, -1) == 0 && syscall(SYS_setresgid, -1, myGid, -1) == 0 &&
                syscall(SYS_setgroups, mine.size(), mine.data()) == 0;
    if (!back)
        _exit(70);  // never go on with a caller's identity
    if (!ok) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"Taking the caller's identity failed");
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(e);
    return opened;
}

// Succeeds when the driver answers with exactly kDriverVersion. The quiet flag drops just the
// trace of a failed open, which is expected while InstallDriver polls a starting host; a wrong
// version is still traced.
BOOL CheckDriver(bool quiet = false) {
    ControlHandle h;
    if (!h.Open(ControlSocketPath())) {
        if (!quiet)
            MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open device '%s' failed.", u"\\\\.\\Zovmount");
        SetLastError(ZOV_ERR_MNT_DRV_NOTLOAD);
        return FALSE;
    }
    uint32_t in = 0, version = 0, got = 0;
    if (!h.DeviceIoControl(IOCTL_ZOV_GET_VERSION, &in, 4, &version, 4, &got)) {
        MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Get driver version failed");
        version = 0;
    }
    if (version != kDriverVersion) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"Driver version incorrect, %d!=%d", version, kDriverVersion);
        SetLastError(ZOV_ERR_MNT_DRV_VER);
        return FALSE;
    }
    return TRUE;
}

// The host that runs from the program folder, by its pid file; 0 when there is none.
pid_t RunningHost() {
    std::ifstream in(HostPidFile());
    long pid = 0;
    // A missing, empty or malformed pid file ends here as "no host".
    if (!(in >> pid) || pid <= 0)
        return 0;
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return 0;
    char want[4096];
    // The exe link in /proc holds a resolved path, so the expected path must have its symbolic
    // links resolved too before the two can be compared.
    if (!realpath(HostProgram().c_str(), want))
        return 0;
    // Only our own host is ever signalled, never whatever process now has that number.
    return std::string(buf, size_t(n)) == want ? pid_t(pid) : 0;
}

// Asks the host to end and waits up to 25 * 200 ms = 5 seconds. Having no host to stop counts as
// success.
BOOL StopDriver() {
    pid_t pid = RunningHost();
    if (pid == 0)
        return TRUE;
    kill(pid, SIGTERM);
    // RunningHost is asked anew each time, so the wait ends as soon as the pid no longer belongs
    // to our host program.
    for (int i = 0; i < 25 && RunningHost() == pid; ++i) Sleep(200);
    bool stopped = RunningHost() != pid;
    MTRACE(ZOV_TRACE_INFO, 0, u"Status of service '%s' is: %u", u"Zovmount", stopped ? 1u : 4u);
    return stopped;
}

// Replaces a running host by a fresh one and returns 1 once it answers with the right version,
// else 0. ZovStartDriver calls it while holding the install mutex, as it would otherwise stop a
// host that another process is starting.
int InstallDriver() {
    StopDriver();
    const std::string path = HostProgram();
    if (access(path.c_str(), X_OK) != 0) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"Driver '%s' not found.", FromUtf8(path));
        SetLastError(ZOV_ERR_MNT_DRV_NOTFOUND);
        return 0;
    }
    Process host;
    SpawnOptions opt;
    opt.newSession = true;  // a daemon: no terminal's signals reach it; it reports through its trace
    opt.stdOut = Stdio::Null;
    opt.stdErr = Stdio::Null;
    if (!host.Spawn(path, {path}, opt)) {
        MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create service '%s' failed, Path=%s", u"Zovmount",
               FromUtf8(path));
        return 0;
    }
    bool up = false;
    // Polls for about 250 * 20 ms = 5 seconds. Wait serves as the pause and also notices a host
    // that has already ended, in which case more polling is pointless.
    for (int i = 0; i < 250 && !up; ++i) {
        up = CheckDriver(true);
        if (!up && host.Wait(20) == WAIT_OBJECT_0)
            break;
    }
    host.Close();  // the host outlives this call
    MTRACE(ZOV_TRACE_INFO, 0, u"Start service '%s' is: %d", u"Zovmount", up ? 1 : 0);
    return up ? 1 : 0;
}

// ---- the drive letter's file system ----

struct Fd {
    // The descriptor is owned and closed by the destructor; a negative value means none. Do not
    // copy an Fd, or the same number is closed twice.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Gives the first line, or an empty string if the file can't be opened. LoopsOf relies on this: a
// loop device with no file attached has no backing_file entry and so matches no real path.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// Loop devices whose backing file is the unit's file.
std::vector<std::string> LoopsOf(const std::string& backing) {
    std::vector<std::string> out;
    DIR* d = opendir("/sys/block");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("loop", 0) != 0)
            continue;
        if (ReadLine("/sys/block/" + n + "/loop/backing_file") == backing)
            out.push_back("/dev/" + n);
    }
    closedir(d);
    return out;
}

// Attaches the file read-only. The returned descriptor keeps the device until the caller closes it;
// the device detaches itself once nothing holds it (autoclear).
int AttachLoop(const std::string& file, std::string& dev) {
    // Needed just until the device is configured: the kernel then holds its own reference to the
    // file, so closing this one on return does no harm.
    Fd backing(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (backing.fd < 0)
        return -1;
    Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (ctl.fd < 0)
        return -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // This names a free device but does not reserve it, so another process can take it before
        // LOOP_CONFIGURE. Hence the loop of up to 20 attempts.
        int n = ioctl(ctl.fd, LOOP_CTL_GET_FREE);
        if (n < 0)
            return -1;
        dev = "/dev/loop" + std::to_string(n);
        int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_config cfg{};
        cfg.fd = uint32_t(backing.fd);
        cfg.block_size = 512;
        // With autoclear the device goes away at its last close, so the descriptor returned here
        // has to stay open until the mount holds the device.
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        // File, block size and flags are set in one request, so the device never shows the file in
        // writable form. The read-ahead set on success is 8192 * 512 bytes = 4 MiB.
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            // Every miss of the file system's cache is a request to the mount host: read ahead in
            // large steps (in 512-byte sectors; a refusal only costs speed).
            ioctl(fd, BLKRASET, 8192UL);
            return fd;
        }
        // Saved first, because close may overwrite errno.
        int e = errno;
        close(fd);
        if (e != EBUSY)  // another process took the free device first: ask again
            return -1;
    }
    return -1;
}

// Returns the file system's type name, or an empty string if the device can't be read, holds no
// known file system, or carries signatures of several that contradict each other.
std::string ProbeType(const std::string& dev) {
    std::string type;
    blkid_probe pr = blkid_new_probe_from_filename(dev.c_str());
    if (!pr)
        return type;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
    const char* v = nullptr;
    // The value belongs to the probe, so it is copied into the string before blkid_free_probe.
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v)
        type = v;
    blkid_free_probe(pr);
    return type;
}

// Runs a file-system program (a system tool by name, or ours by its path) until it has mounted.
bool RunTool(const std::string& name, const std::vector<std::string>& args) {
    std::string path = FindProgram(name, kToolPath);
    if (path.empty()) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"Program '%S' not found", name.c_str());
        return false;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    SpawnOptions opt;
    opt.stdOut = Stdio::Null;  // file-system daemons talk on stdout; their errors stay on stderr
    if (!p.Spawn(path, argv, opt))
        return false;
    // Success needs a program that returns once the mount is up and serves it from the background.
    // One that stays in the foreground is killed after 60 seconds and counts as failed.
    if (p.Wait(60000) != WAIT_OBJECT_0) {
        p.Kill();
        return false;
    }
    // Starts as a failure, so that an exit code that can't be read is not taken for success.
    DWORD code = 1;
    p.GetExitCode(&code);
    return code == 0;
}

bool MountFileSystem(const std::string& dev, const std::string& folder) {
    const std::string type = ProbeType(dev);
    const unsigned long flags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (type.empty()) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"No file system found on '%S'", dev.c_str());
        return false;
    }
    int rc = -1;
    // The device is read-only, so a journal or log can't be replayed; the options for ext, xfs and
    // btrfs turn that off, where the mount could otherwise be refused. For xfs, nouuid also allows
    // an image whose UUID matches a file system that is already mounted.
    if (type == "ext2" || type == "ext3" || type == "ext4")
        rc = mount(dev.c_str(), folder.c_str(), type.c_str(), flags, "noload");  // a live image's journal
    else if (type == "xfs")
        rc = mount(dev.c_str(), folder.c_str(), "xfs", flags, "norecovery,nouuid");
    else if (type == "btrfs")
        rc = mount(dev.c_str(), folder.c_str(), "btrfs", flags, "rescue=nologreplay");
    else if (type == "ntfs")
        return RunTool("ntfs-3g", {"-o", "ro,nosuid,nodev,noexec", dev, folder});
    else if (type == "vfat" || type == "msdos")  // our own server: names, times and entries as Windows shows
        return RunTool(ProgramFolder() + "ZovFatFs", {"-o", "ro,nosuid,nodev,noexec", dev, folder});
    else
        rc = mount(dev.c_str(), folder.c_str(), type.c_str(), flags, nullptr);
    // Reached just by the mount() branches, for which errno is valid; the two tool branches have
    // returned the result of RunTool.
    if (rc != 0)
        MTRACE(ZOV_TRACE_ERROR, 0, u"Mount of %S (%S) failed: %S", dev.c_str(), type.c_str(),
               strerror(errno));
    return rc == 0;
}

// Waits until nothing holds a loop device of the unit's file any more (a file-system process may
// still be ending after its unmount).
void DetachLoops() {
    const std::string file = UnitFilePath(kDiskUnit);
    // Clearing a device that is still in use takes effect when its last user closes it, which is
    // why the wait below is needed.
    for (const auto& dev : LoopsOf(file)) {
        Fd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0)
            ioctl(fd.fd, LOOP_CLR_FD, 0);
    }
    // Gives up without an error after 500 * 20 ms = 10 seconds.
    for (int i = 0; i < 500 && !LoopsOf(file).empty(); ++i) Sleep(20);
}

// Builds the drive in steps: the virtual drive supplies the folder, the loop device the block
// device, and the mount joins them. A failing step undoes the earlier ones, so no letter stays
// behind without a file system.
bool LinkDriveLetter(char letter, uint32_t unit) {
    char assigned = 0;
    std::string folder;
    if (!AddVirtualDrive(letter, assigned, folder))
        return false;
    std::string dev;
    int keep = AttachLoop(UnitFilePath(unit), dev);
    if (keep < 0) {
        MTRACE(ZOV_TRACE_ERROR, 0, u"Loop device for '%S' failed: %S", UnitFilePath(unit).c_str(),
               strerror(errno));
        RemoveVirtualDrive(letter);
        return false;
    }
    bool ok = MountFileSystem(dev, folder);
    // From here the mount alone keeps the device, and unmounting lets it detach. On failure this
    // close must come before DetachLoops, which would otherwise wait for our own descriptor.
    close(keep);
    if (!ok) {
        DetachLoops();
        RemoveVirtualDrive(letter);
    }
    return ok;
}

// Undoes a successful IOCTL_ZOV_PART_OPEN when the drive could not be linked. It reports failure
// just in the trace, as its caller is already returning an error.
void SendClose(char letter) {
    ControlHandle h;
    if (!OpenDriver(h))
        return;
    _MOUNT_INFORMATION mi{};
    mi.drive_letter = char16_t(letter);
    uint32_t got = 0;
    if (!h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, &mi, kMountInfoSize, &mi, kMountInfoSize, &got))
        MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"IOCTL_ZOV_PART_CLOSE failed");
}

std::u16string TextOf(const _MOUNT_INFORMATION* mi) {
    std::u16string t;
    // The text may fill the whole array without a terminating zero, so the array size bounds the
    // loop too.
    for (size_t i = 0; i < std::size(mi->data) && mi->data[i]; ++i) t += mi->data[i];
    return t;
}

}  // namespace

// Adds the trailing slash that HostProgram and MountFileSystem count on. An empty folder brings
// back the executable's own folder.
void ZovMountSetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_folderLock);
    g_programFolder = folder;
    if (!g_programFolder.empty() && g_programFolder.back() != '/')
        g_programFolder += '/';
}

// Affects just the mounts made later on the calling thread. Pass null when the request is done,
// before the identity is destroyed.
void ZovMountSetRequestor(const platform::kernel::ClientIdentity* who) {
    t_requestor = who;
}

BOOL ZovStopDriverForTesting() {
    return StopDriver();
}

// Each round first checks the driver and, if that fails, installs it or waits for the process that
// is doing so. Neither way reports success by itself: the CheckDriver of the next round decides.
extern "C" BOOL ZovStartDriver() {
    try {
        // The named mutex keeps other processes from installing at the same time; callers of this
        // process take turns here, so none stops a host another one has just started.
        static std::mutex inProcess;
        std::lock_guard<std::mutex> turn(inProcess);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (CheckDriver()) {
                MTRACE(ZOV_TRACE_INFO, 0, u"Start driver successful");
                return TRUE;
            }
            NamedMutex m = NamedMutex::Create(u"TARNWICK_DRIVE_LOAD_MUTEX");
            if (!m) {
                MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create mutex failed");
                MTRACE(ZOV_TRACE_ERROR, 0, u"Start driver failed");
                return FALSE;
            }
            // An existing name means that another process is installing; wait for it instead of
            // stopping its host.
            if (m.AlreadyExisted()) {
                int i = 0;
                // Up to 20 * 200 ms = 4 seconds. Our own handle must be closed before each new
                // Create, since it would keep the name alive and the mutex would always look
                // taken.
                for (; i < 20 && m.AlreadyExisted(); ++i) {
                    Sleep(200);
                    m.Close();
                    m = NamedMutex::Create(u"TARNWICK_DRIVE_LOAD_MUTEX");
                }
                if (!m || m.AlreadyExisted()) {
                    MTRACE(ZOV_TRACE_ERROR, 0, u"Start driver failed");
                    return FALSE;
                }
                // The other installer is done. Leaving this round releases the mutex, and the next
                // one checks the host it started.
                continue;
            }
            if (InstallDriver() < 1) {
                MTRACE(ZOV_TRACE_ERROR, 0, u"Start driver failed");
                return FALSE;
            }
        }
        MTRACE(ZOV_TRACE_ERROR, 0, u"Start driver failed");
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// Opens the partition in the driver, then links it to the drive letter; a failed link gives the
// partition back. Exceptions become ERROR_GEN_FAILURE, as they must not cross the C interface.
extern "C" BOOL InternalMount(_MOUNT_INFORMATION* info, DWORD size, DWORD unit) {
    try {
        char letter = info ? Letter(info->drive_letter) : 0;
        if (!info || size != kMountInfoSize || !letter || unit >= kUnitCount) {
            MTRACE(ZOV_TRACE_ERROR, 0, u"Invalid params, pMntInfo=0x%p, Size=%d", (const void*)info, size);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::u16string name = std::u16string(1, char16_t(letter)) + u":";
        DriveInfo d;
        // A real drive, or a virtual one with something mounted, blocks the letter. A virtual
        // drive with an empty folder is a leftover and may be used again.
        if (GetDrive(letter, d) && (!d.isVirtual || IsMountPoint(d.mountPoint))) {
            MTRACE(ZOV_TRACE_ERROR, 0, u"Volume '%s' already exist", u"\\\\.\\" + name);
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        ControlHandle h;
        // The open that claims the partition carries the requestor's identity, which the driver
        // reads from the socket. The closing calls use the process's own.
        if (!OpenDriverAsRequestor(h))
            return FALSE;
        uint32_t got = 0;
        BOOL ok = h.DeviceIoControl(IOCTL_ZOV_PART_OPEN, info, kMountInfoSize, info, kMountInfoSize, &got);
        // Two separate failures: the request did not get through, or the driver answered with a
        // refusal in the result field.
        if (!ok || info->result != kMountResultOk) {
            MTRACE(ZOV_TRACE_ERROR, ok ? 0 : ZOV_TRACE_LAST_ERROR, u"IOCTL_ZOV_PART_OPEN failed");
            return FALSE;
        }
        h.Close();
        if (!LinkDriveLetter(letter, unit)) {
            // Read before the trace and SendClose, which can both change the last error.
            DWORD e = GetLastError();
            MTRACE(ZOV_TRACE_ERROR, 0, u"Add dos device failed");
            // The driver holds the partition: give it back, or every later mount is refused.
            SendClose(letter);
            SetLastError(e ? e : ERROR_GEN_FAILURE);
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// Takes the mount apart from the top: file system, loop devices, the driver's partition, drive
// letter. Each layer uses the one below it, so the order matters.
extern "C" BOOL InternalUnmount(_MOUNT_INFORMATION* info, DWORD size) {
    try {
        char letter = info ? Letter(info->drive_letter) : 0;
        if (!info || size != kMountInfoSize || !letter) {
            MTRACE(ZOV_TRACE_ERROR, 0, u"Invalid params, pMntInfo=0x%p, Size=%d", (const void*)info, size);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::u16string vol = u"\\\\.\\" + std::u16string(1, char16_t(letter)) + u":";
        const std::string folder = VirtualDriveFolder(letter);
        if (IsMountPoint(folder)) {
            // Without flags, a volume with open files is refused as busy. Returning here leaves
            // the loop device, partition and letter in place, so the call can be repeated.
            if (umount2(folder.c_str(), 0) != 0) {
                SetLastError(ErrnoToWin32(errno));
                MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Dismount volume '%s' failed", vol);
                return FALSE;
            }
        } else {
            // Still give the partition back: a half-made mount must not block every later one.
            MTRACE(ZOV_TRACE_WARN, 0, u"Open volume '%s' failed", vol);
        }
        // The loop devices read the unit's file, which the driver serves, so they should let go of
        // it before the partition is closed.
        DetachLoops();
        ControlHandle h;
        if (!OpenDriver(h))
            return FALSE;
        uint32_t got = 0;
        BOOL ok = h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, info, kMountInfoSize, info, kMountInfoSize, &got);
        if (!ok)
            MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"IOCTL_ZOV_PART_CLOSE failed");
        DriveInfo d;
        // The letter is removed even if the close request failed; that failure is still returned
        // through ok.
        if (GetDrive(letter, d) && d.isVirtual && !RemoveVirtualDrive(letter)) {
            MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Remove dos device failed");
            return FALSE;
        }
        return ok;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// Reports through state alone. A reply counts as mounted from kMountInfoHead + 2 bytes on; a
// shorter one gives ZOV_MOUNT_STATE_SHORT_REPLY.
extern "C" void InternalMountStatus(_MOUNT_INFORMATION* info, DWORD size, DWORD* state) {
    try {
        if (!info || !state || size != kMountInfoSize) {
            MTRACE(ZOV_TRACE_ERROR, 0, u"Invalid params, pMntInfo=0x%p, Size=%d", (const void*)info, size);
            if (state)
                *state = ZOV_MOUNT_STATE_BAD_ARGS;
            return;
        }
        ControlHandle h;
        if (!OpenDriver(h)) {
            *state = ZOV_MOUNT_STATE_NO_DRIVER;
            return;
        }
        uint32_t got = 0;
        if (!h.DeviceIoControl(IOCTL_ZOV_PART_QUERY, nullptr, 0, info, kMountInfoSize, &got)) {
            MTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"IOCTL_ZOV_PART_QUERY failed");
            *state = ZOV_MOUNT_STATE_QUERY_FAILED;
            return;
        }
        *state = got < kMountInfoHead + 2 ? ZOV_MOUNT_STATE_SHORT_REPLY : ZOV_MOUNT_STATE_MOUNTED;
    } catch (...) {
        // The exception may come from the trace of bad arguments, where state can be null.
        if (state)
            *state = ZOV_MOUNT_STATE_BAD_ARGS;
    }
}

namespace {
// Root mounts in its own process (as the recovery environment does); every other caller goes
// through the scheduler service, which may mount for it.
bool InProcess() {
    return geteuid() == 0;
}

// Returns null, after a trace, when no service is connected; callers treat that as a failed
// request.
IZovCtrl* Service() {
    if (!g_pCtrl)
        MTRACE(ZOV_TRACE_ERROR, 0, u"Com service not init");
    return g_pCtrl;
}

// The record is packed: its fields go to the trace as plain copies.
struct Fields {
    // A zero letter is shown as a space, so that no null character ends up in the trace text.
    WCHAR letter;
    uint32_t result, seq, signature, first, last;
    explicit Fields(const _MOUNT_INFORMATION& mi)
        : letter(mi.drive_letter ? WCHAR(mi.drive_letter) : u' '),
          result(mi.result),
          seq(mi.inner_seq),
          signature(mi.signature),
          first(mi.first_vol),
          last(mi.last_vol) {}
};
}  // namespace

// Succeeds when the call went through and the record's result is also kMountResultOk. The service
// path returns 0 for success, unlike InternalMount.
extern "C" BOOL ZovMountDrive(_MOUNT_INFORMATION* info, DWORD size) {
    BOOL ok = FALSE;
    if (InProcess())
        ok = InternalMount(info, size, kDiskUnit);
    else if (IZovCtrl* ctrl = Service(); ctrl && info)
        ok = ctrl->Mount(LONG(kDiskUnit), reinterpret_cast<BYTE*>(info), size, 0) == 0;
    if (ok && info->result == kMountResultOk)
        return TRUE;
    // The record is read for the trace just when its size is right; a smaller buffer would be read
    // past its end.
    if (info && size == kMountInfoSize) {
        const Fields f(*info);
        MTRACE(
            ZOV_TRACE_ERROR, 0,
            u"Mount drive %c: failed, error=%d, snap_seq=%d, signature=%d, min_seq=%d, max_seq=%d, path=%s",
            f.letter, f.result, f.seq, f.signature, f.first, f.last, TextOf(info));
    }
    return FALSE;
}

// Builds a zeroed record that carries just the letter. The driver's answer comes back in the same
// record and is checked in addition to the return value.
extern "C" BOOL ZovUnmountDrive(WCHAR letter) {
    _MOUNT_INFORMATION mi{};
    mi.drive_letter = letter;
    BOOL ok = FALSE;
    if (InProcess())
        ok = InternalUnmount(&mi, kMountInfoSize);
    else if (IZovCtrl* ctrl = Service())
        ok = ctrl->Umount(reinterpret_cast<BYTE*>(&mi), kMountInfoSize, 0) == 0;
    if (ok && mi.result == kMountResultOk)
        return TRUE;
    const Fields f(mi);
    MTRACE(ZOV_TRACE_ERROR, 0,
           u"Unmount drive %c: failed, drive_letter=%c, error=%d, snap_seq=%d, signature=%d, min_seq=%d, "
           u"max_seq=%d, path=%s",
           letter, f.letter, f.result, f.seq, f.signature, f.first, f.last, TextOf(&mi));
    return FALSE;
}

// Returns the letter as the driver wrote it, without folding its case, or 0 when nothing is
// mounted or the state can't be found out.
extern "C" WCHAR ZovGetMountedDrive() {
    _MOUNT_INFORMATION mi{};
    DWORD state = 0;
    if (InProcess()) {
        InternalMountStatus(&mi, kMountInfoSize, &state);
    } else if (IZovCtrl* ctrl = Service()) {
        ULONG st = 0;
        // The service's state is taken over just when the call itself succeeded; otherwise state
        // stays 0 and is traced as such.
        if (ctrl->MountStatus(reinterpret_cast<BYTE*>(&mi), kMountInfoSize, &st) == 0)
            state = st;
    }
    if (state == ZOV_MOUNT_STATE_MOUNTED && Letter(mi.drive_letter))
        return mi.drive_letter;
    const Fields f(mi);
    MTRACE(ZOV_TRACE_WARN, 0,
           u"MountStatus failed, State=%d, drive_letter=%c, error=%d, snap_seq=%d, signature=%d, min_seq=%d, "
           u"max_seq=%d, path=%s",
           state, f.letter, f.result, f.seq, f.signature, f.first, f.last, std::u16string());
    return 0;
}
