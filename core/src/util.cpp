/*
 * Win32-style helpers on Linux: file and directory operations, text conversion, privileges, system
 * and machine facts, and build numbers. The file functions turn the given path into a POSIX one
 * through ZovPosixPath, make system calls on it, and report failure as FALSE with the last error
 * set. The system and machine answers come from two function-local statics, in Os() and
 * MachineFigures(), filled on first use and unchanged afterwards. ZovOsFlagsOf and
 * ZovPackBuildStamp work on passed-in values alone, while other functions gather the real ones.
 */
#include "zovpub/util.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/heap.h"
#include "zovpub/trace.h"

using platform::win32::FromUtf8;
using platform::win32::SetLastError;
using platform::win32::SetLastErrorFromErrno;
using platform::win32::ToUtf8;

// A path starting with / is taken as POSIX already and is only converted to UTF-8; other paths are
// treated as Windows paths. The two refusals at the top leave posix untouched.
bool ZovPosixPath(WStringView path, std::string& posix) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // System calls stop at the first zero, so such a path would name a different, shorter one.
    if (path.find(u'\0') != WStringView::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (path[0] == u'/') {
        posix = ToUtf8(path);
        return true;
    }
    return platform::win32::WindowsPathToPosix(path, posix);
}

WString ZovExecutableName() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 3)
        return WString();
    std::string exe(buf, static_cast<size_t>(n));
    return FromUtf8(exe.substr(exe.rfind('/') + 1));
}

namespace {

bool Posix(const WCHAR* path, std::string& out) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return ZovPosixPath(path, out);
}

// READONLY maps to the write bits; "normal" makes the file writable by its owner again.
bool ApplyAttributes(const std::string& p, DWORD attributes) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        return false;
    // READONLY turns 0644 into 0444 and normal turns 0444 back into 0644, while the 07777 mask
    // carries set-id and sticky bits along. Both stat and chmod follow links.
    mode_t mode = st.st_mode & 07777;
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    // No chmod when nothing changes, since it could fail for a file owned by someone else although
    // the mode already fits.
    if (want == mode)
        return true;
    return ::chmod(p.c_str(), want) == 0;
}

}  // namespace

BOOL ZovIsDir(const WCHAR* path) {
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Whatever exists and is not a directory counts as a file, devices and pipes included.
BOOL ZovIsFile(const WCHAR* path) {
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Rounds up to a multiple of unit, not to a count of units: 5000 bytes with unit 4096 leave a
// remainder of 904, so 3192 is added and the result is 8192. Unit 0 gives the exact byte count,
// and size is 0 on failure.
BOOL ZovGetFileSize(const WCHAR* path, ULONGLONG& size, DWORD unit) {
    size = 0;
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    ULONGLONG s = static_cast<ULONGLONG>(st.st_size);
    if (unit != 0 && s % unit != 0)
        s += unit - s % unit;
    size = s;
    return TRUE;
}

BOOL ZovIsFileReadable(const WCHAR* path) {
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // Our writers hold an open-file lock on what they write (file.h kFileWriteLock): such a file is
    // being written and not readable yet.
    struct flock fl {};
    // Asks whether a shared lock on the whole file (start and length 0) would be granted, without
    // taking it. Other readers' shared locks do not conflict. The zeroed struct matters, as this
    // command requires l_pid to be 0.
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    BOOL ok = TRUE;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
        SetLastError(ERROR_SHARING_VIOLATION);
        ok = FALSE;
    }
    ::close(fd);
    return ok;
}

BOOL ZovRemoveFile(const WCHAR* path) {
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    struct stat st;
    // lstat and the regular-file test keep the mode change off a link's target, because
    // ApplyAttributes follows links while unlink removes the link itself.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ApplyAttributes(p, FILE_ATTRIBUTE_NORMAL);
    if (::unlink(p.c_str()) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Refuses drive roots, links, the file system root and mount points. These checks come before the
// mode change, so a refused directory keeps its mode.
BOOL ZovDeleteDir(const WCHAR* path, BOOL recursive) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WString w = path;
    while (!w.empty() && (w.back() == u'\t' || w.back() == u'\r' || w.back() == u'\n' || w.back() == u'\\' ||
                          w.back() == u'/' || w.back() == u' '))
        w.pop_back();
    std::string p;
    if (w.empty() || (w.size() == 2 && w[1] == u':')) {
        // Nothing left, or the root of a drive: never removed.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!ZovPosixPath(w, p))
        return FALSE;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The trailing slashes had to go: with one left, lstat would follow a link and describe its
    // target, and the link test below would miss it.
    struct stat st, parent;
    if (::lstat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(S_ISLNK(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY);
        return FALSE;
    }
    // For /srv/data/old this is /srv/data/. A different device number there means the directory is
    // a mount point; an equal inode means it is its own parent, as the root is.
    std::string up = p.substr(0, p.rfind('/') + 1);
    if (p == "/" || up.empty() || ::stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev ||
        parent.st_ino == st.st_ino) {
        // The root, or the root of a mounted file system.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Entries can be removed only from a writable directory, so the owner's write bit is restored
    // before a recursive delete.
    ApplyAttributes(p, FILE_ATTRIBUTE_NORMAL);
    if (!recursive) {
        if (::rmdir(p.c_str()) != 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    }
    // remove_all never follows symbolic links: a link inside is removed, not what it points to.
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    // Part of the tree may be gone already when an error is reported.
    if (ec) {
        SetLastErrorFromErrno(ec.value());
        return FALSE;
    }
    return TRUE;
}

// An existing directory is a success and still gets the attributes. Missing parents are created
// too, but the attributes go to the last directory alone.
BOOL ZovCreateDir(const WCHAR* path, DWORD attributes) {
    std::string p;
    if (!Posix(path, p))
        return FALSE;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    } else {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec) {
            SetLastErrorFromErrno(ec.value());
            return FALSE;
        }
    }
    if (!ApplyAttributes(p, attributes)) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Looks for the name with a separator on both sides, ignoring case, so the list itself must begin
// and end with one: in ;red;blue; the name blue is found and blu is not.
BOOL ZovFindName(const WCHAR* list, const WCHAR* name, WCHAR separator) {
    if (!list || !name)
        return FALSE;
    WString needle;
    needle += separator;
    needle += name;
    needle += separator;
    WString hay = platform::win32::ToLower(list);
    return hay.find(platform::win32::ToLower(needle)) != WString::npos ? TRUE : FALSE;
}

// The text after the last dot is looked up, so a.tar.gz is searched as gz in a list like .zip.gz.
// and a name without a dot, or ending in one, does not match.
BOOL ZovFindExtName(const WCHAR* list, const WCHAR* fileName) {
    if (!list || !fileName)
        return FALSE;
    WStringView f = fileName;
    size_t dot = f.rfind(u'.');
    if (dot == WStringView::npos || dot + 1 == f.size())
        return FALSE;
    WString ext(f.substr(dot + 1));
    return ZovFindName(list, ext.c_str(), u'.');
}

// size counts WCHARs including the terminator, so at most size - 1 units are copied. Null text
// gives an empty string.
void ZovCharToTChar(const char* text, WCHAR* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    WString w = FromUtf8(text ? text : "");
    size_t n = std::min(w.size(), size - 1);
    // Never end on the first half of a pair.
    if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF)
        --n;
    std::memcpy(buffer, w.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
}

// size counts bytes here. For the bytes 61 C3 A9 and size 3, n starts at 2, where A9 is a
// continuation byte, so it steps back to 1 and only 61 is kept.
void ZovTCharToChar(const WCHAR* text, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    std::string s = ToUtf8(text ? WStringView(text) : WStringView());
    size_t n = std::min(s.size(), size - 1);
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, s.data(), n);
    buffer[n] = 0;
}

const ZOV_SECURITY_ATTRIBUTES* ZovGetSecurityAttributes() {
    static const ZOV_SECURITY_ATTRIBUTES sa{0644, FALSE};
    return &sa;
}

namespace {

struct PrivilegeCaps {
    const char16_t* name;
    std::initializer_list<int> caps;
};
// Some capabilities stand under several names: switching off SeSecurityPrivilege also takes
// CAP_SYS_ADMIN from SeManageVolumePrivilege.
const PrivilegeCaps kPrivileges[] = {
    {u"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}},
    {u"SeRestorePrivilege", {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}},
    {u"SeShutdownPrivilege", {CAP_SYS_BOOT}},
    {u"SeDebugPrivilege", {CAP_SYS_PTRACE}},
    {u"SeTakeOwnershipPrivilege", {CAP_FOWNER, CAP_CHOWN}},
    {u"SeSecurityPrivilege", {CAP_SYS_ADMIN}},
    {u"SeManageVolumePrivilege", {CAP_SYS_ADMIN}},
};

}  // namespace

// Changes the effective set of the calling thread and leaves the permitted set alone, so a
// privilege switched off can be switched on again. Nothing is applied before capset, hence a
// capability missing halfway through the list leaves the thread as it was.
BOOL ZovEnablePrivilege(const WCHAR* privilege, BOOL enable) {
    WString name = privilege ? WString(privilege) : WString();
    const PrivilegeCaps* found = nullptr;
    for (const auto& p : kPrivileges)
        if (platform::win32::EqualsNoCase(name, p.name))
            found = &p;
    if (!found) {
        SetLastError(ERROR_NOT_FOUND);
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ZovEnablePrivilege", nullptr, 0,
                 u"Lookup failed, pPrivilege=%s", name);
        return FALSE;
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) {
        SetLastErrorFromErrno();
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ZovEnablePrivilege", nullptr, 0,
                 u"Open token failed, pPrivilege=%s", name);
        return FALSE;
    }
    for (int cap : found->caps) {
        // The sets are split into 32-bit words: CAP_SYS_ADMIN, number 21, is bit 21 of data[0],
        // and number 33 would be bit 1 of data[1].
        uint32_t bit = 1u << (cap % 32);
        int i = cap / 32;
        if (enable) {
            if (!(data[i].permitted & bit)) {
                SetLastError(ERROR_PRIVILEGE_NOT_HELD);
                ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ZovEnablePrivilege", nullptr, 0,
                         u"Adjust failed, pPrivilege=%s", name);
                return FALSE;
            }
            data[i].effective |= bit;
        } else {
            data[i].effective &= ~bit;
        }
    }
    if (::syscall(SYS_capset, &hdr, data) != 0) {
        SetLastErrorFromErrno();
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"ZovEnablePrivilege", nullptr, 0,
                 u"Adjust failed, pPrivilege=%s", name);
        return FALSE;
    }
    return TRUE;
}

// ---- Operating system ----

ZovOsFlags ZovOsFlagsOf(const ZovOsVersion& v) {
    ZovOsFlags f;
    f.detected = true;
    using P = ZovOsVersion::Platform;
    // Tests the character at index 1 of csdVersion, so a space followed by C matches the letters
    // BC and adds OSR2.
    auto csd = [&](const char16_t* letters) {
        return !v.csdVersion.empty() && v.csdVersion.size() >= 2 &&
               WString(letters).find(v.csdVersion[1]) != WString::npos;
    };
    switch (v.platform) {
        case P::Win32s:
            f.text = u"Microsoft Win32s\n";
            f.notSupported = true;
            return f;
        case P::Win9x:
            if (v.major == 4 && v.minor == 0) {
                f.text = u"Microsoft Windows 95 ";
                if (csd(u"BC"))
                    f.text += u"OSR2 ";
            } else if (v.major == 4 && v.minor == 10) {
                f.text = u"Microsoft Windows 98 ";
                if (csd(u"AB"))
                    f.text += u"SE ";
            } else if (v.major == 4 && v.minor == 90) {
                f.text = u"Microsoft Windows Millennium Edition\n";
            }
            f.notSupported = true;
            return f;
        case P::Linux: {
            // This system runs the newest Windows generation's code paths.
            f.win8 = true;
            f.amd64 = v.architecture == 9;
            f.ia64 = v.architecture == 6;
            f.text = v.linuxName.empty() ? WString(u"Linux ") : v.linuxName + u" ";
            if (!v.linuxRelease.empty())
                f.text += platform::win32::Format(u"(Linux %s)\n", v.linuxRelease);
            return f;
        }
        case P::Other:
            f.notSupported = true;
            return f;
        case P::NT:
            break;
    }
    f.ia64 = v.architecture == 6;
    f.amd64 = v.architecture == 9;
    bool known = true;
    if (v.major == 6 && v.minor == 2) {
        f.text = v.workstation ? u"Windows 8 " : u"Windows Server 2012 ";
        f.win8 = true;
    } else if (v.major == 6 && v.minor == 1) {
        f.text = v.workstation ? u"Windows 7 " : u"Windows Server 2008 \"R2\" ";
        f.win7 = true;
    } else if (v.major == 6 && v.minor == 0) {
        f.text = v.workstation ? u"Windows Vista " : u"Windows Server 2008 ";
        f.vista = true;
    } else if (v.major == 5 && v.minor == 2) {
        // XP x64 shares version 5.2 with Server 2003, so it ends up with both the xp and s2003
        // flags; amd64 has to be set before this test.
        if (v.r2)
            f.text = u"Microsoft Windows Server 2003 \"R2\" ";
        else if (v.workstation && f.amd64) {
            f.text = u"Microsoft Windows XP Professional x64 Edition ";
            f.xp = true;
        } else
            f.text = u"Microsoft Windows Server 2003, ";
        f.s2003 = true;
    } else if (v.major == 5 && v.minor == 1) {
        f.text = u"Microsoft Windows XP ";
        f.xp = true;
    } else if (v.major == 5 && v.minor == 0) {
        f.text = u"Microsoft Windows 2000 ";
        f.w2000 = true;
    } else if (v.major <= 4) {
        f.text = u"Microsoft Windows NT ";
        f.notSupported = true;
    } else {
        // A version outside the table, such as 6.3, returns early with no generation flag set.
        known = false;
    }
    if (!known)
        return f;
    f.text += v.edition;
    if (v.major == 4 && v.csdVersion == u"Service Pack 6")
        f.text += platform::win32::Format(u"Service Pack 6a (Build %d)\n", v.build & 0xFFFF);
    else
        f.text += platform::win32::Format(u"%s (Build %d)\n", v.csdVersion, v.build & 0xFFFF);
    return f;
}

namespace {

// Takes the value of the first PRETTY_NAME line and drops a surrounding pair of double quotes. A
// file that cannot be opened yields no lines and so gives Linux.
WString ReadOsRelease() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 12, "PRETTY_NAME=") == 0) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return FromUtf8(v);
        }
    }
    return u"Linux";
}

const ZovOsFlags& Os() {
    static const ZovOsFlags flags = [] {
        ZovOsVersion v;
        v.platform = ZovOsVersion::Linux;
        struct utsname u;
        if (::uname(&u) == 0) {
            v.linuxRelease = FromUtf8(u.release);
            std::string m = u.machine;
            // Codes as ZovOsFlagsOf reads them: 9 sets amd64, so 64-bit ARM is reported as amd64
            // too, 6 sets ia64, and 0 sets neither.
            v.architecture = m == "x86_64" || m == "aarch64" ? 9 : m == "ia64" ? 6 : 0;
        }
        v.linuxName = ReadOsRelease();
        return ZovOsFlagsOf(v);
    }();
    return flags;
}

struct Machine {
    DWORD totalPhys = 0, freePhys = 0, totalVirt = 0, freeVirt = 0;
    DWORD processors = 1, cores = 1, logical = 1;
    bool is64 = false;
};

const Machine& MachineFigures() {
    // Measured once, on the first call, and kept for the life of the process, the free-memory
    // figures included.
    static const Machine m = [] {
        Machine r;
        struct sysinfo si;
        if (::sysinfo(&si) == 0) {
            // Sizes come in blocks of mem_unit bytes, with 0 taken as 1. The shift by 20 turns
            // bytes into MiB: 8589934592 bytes become 8192.
            uint64_t unit = si.mem_unit ? si.mem_unit : 1;
            r.totalPhys = static_cast<DWORD>((si.totalram * unit) >> 20);
            r.freePhys = static_cast<DWORD>((si.freeram * unit + si.bufferram * unit) >> 20);
            r.totalVirt = static_cast<DWORD>(((si.totalram + si.totalswap) * unit) >> 20);
            r.freeVirt = static_cast<DWORD>(((si.freeram + si.freeswap) * unit) >> 20);
        }
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        r.processors = n > 0 ? static_cast<DWORD>(n) : 1;
        r.logical = r.processors;
        // Cores: distinct (package, core) pairs of the online processors.
        std::set<std::pair<int, int>> cores;
        for (long cpu = 0; cpu < 4096; ++cpu) {
            std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            std::ifstream pk(base + "physical_package_id"), co(base + "core_id");
            int p = 0, c = 0;
            if (!(pk >> p) || !(co >> c)) {
                // Offline processors may lack topology files, leaving gaps in the numbers. With 4
                // online as 0, 1, 3 and 4, number 2 is below the count and skipped, while 5 is not
                // and ends the loop.
                if (cpu >= r.processors)
                    break;
                continue;
            }
            cores.insert({p, c});
        }
        // Two threads of one core give the same pair, so 4 processors on 2 cores leave 2 entries.
        // Without readable topology each processor counts as a core.
        r.cores = cores.empty() ? r.processors : static_cast<DWORD>(cores.size());
        r.is64 = sizeof(void*) == 8;
        return r;
    }();
    return m;
}

}  // namespace

BOOL ZovGetOsType(WCHAR* buffer, size_t size) {
    if (!buffer || size == 0)
        return FALSE;
    const ZovOsFlags& f = Os();
    WString t = f.detected ? f.text : WString(u"unknown operating system");
    size_t n = std::min(t.size(), size - 1);
    std::memcpy(buffer, t.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return f.detected ? TRUE : FALSE;
}

BOOL ZovOsIsWin8() {
    return Os().win8;
}
BOOL ZovOsIsWin7() {
    return Os().win7;
}
BOOL ZovOsIsVista() {
    return Os().vista;
}
BOOL ZovOsIs2003() {
    return Os().s2003;
}
BOOL ZovOsIsXP() {
    return Os().xp;
}
BOOL ZovOsIs2000() {
    return Os().w2000;
}
BOOL ZovOsIsNotSupport() {
    return Os().notSupported;
}
BOOL ZovOsIsAmd64() {
    return Os().amd64;
}
BOOL ZovOsIsIA64() {
    return Os().ia64;
}
BOOL ZovOsIsWin64() {
    return Os().amd64 || Os().ia64;
}
// TRUE for a recognised generation; on Linux it rests on the win8 flag that ZovOsFlagsOf sets.
BOOL ZovOsIsSupport() {
    const ZovOsFlags& f = Os();
    return f.w2000 || f.xp || f.s2003 || f.vista || f.win7 || f.win8;
}
DWORD ZovGetFreePhyMem() {
    return MachineFigures().freePhys;
}
DWORD ZovGetProcessorCoreCount() {
    return MachineFigures().cores;
}
DWORD ZovGetLogicalProcessorCoreCount() {
    return MachineFigures().logical;
}
BOOL ZovIs64BitOS() {
    return MachineFigures().is64;
}

// ---- Build number ----

bool ZovPackBuildStamp(WStringView stamp, DWORD& packed) {
    // On failure packed is left alone, which is why the callers start it at 0.
    if (stamp.size() != 14)
        return false;
    int d[7];
    for (int i = 0; i < 7; ++i) {
        char16_t a = stamp[2 * i], b = stamp[2 * i + 1];
        if (a < u'0' || a > u'9' || b < u'0' || b > u'9')
            return false;
        d[i] = (a - u'0') * 10 + (b - u'0');
    }
    // The first pair takes the top 5 bits, then year, month, day, hour and minute take 7, 4, 5, 5
    // and 6, 32 in all; seconds are checked but not stored. 20010203040506 runs through 20, 2561,
    // 40978, 1311299 and 41961572 to 2685540613. Values are added, not masked, so each must fit
    // its width.
    uint64_t v = d[0];
    v = v * 128 + d[1];
    v = v * 16 + d[2];
    v = v * 32 + d[3];
    v = v * 32 + d[4];
    v = v * 64 + d[5];
    packed = static_cast<DWORD>(v);
    return true;
}

namespace {

// YYYYMMDDhhmmss of the moment this file was compiled.
WString BuildStamp() {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;  // "Mmm dd yyyy"
    const char* time = __TIME__;  // "hh:mm:ss"
    int month = 1;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(date, kMonths[i], 3) == 0)
            month = i + 1;
    // A one-digit day is padded with a space instead of a zero, so the space has to count as 0.
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    std::string s = std::string(date + 7, 4) + (month < 10 ? "0" : "") + std::to_string(month) +
                    (day < 10 ? "0" : "") + std::to_string(day) + std::string(time, 2) +
                    std::string(time + 3, 2) + std::string(time + 6, 2);
    return FromUtf8(s);
}

}  // namespace

WString ZovEncryptBuildNum() {
    DWORD packed = 0;
    ZovPackBuildStamp(BuildStamp(), packed);
    return platform::win32::Format(u"%lu", packed);
}

// format receives the packed DWORD as its one argument. A null argument or a stamp that is not 14
// digits gives null; otherwise the caller owns the returned copy.
WCHAR* libzovpub_encrypt_build_num(const WCHAR* format, const WCHAR* stamp) {
    DWORD packed = 0;
    if (!format || !stamp || !ZovPackBuildStamp(stamp, packed))
        return nullptr;
    WString s = platform::win32::Format(format, packed);
    return libzovpub_strdup(s.c_str());
}

// Same bit layout as ZovPackBuildStamp, but from binary fields: bytes 20, 1, 2, any, 3, 4, 5 give
// 2685540613 as well. Byte 3 is skipped and byte 6 is the last one read, so t must hold at least 7
// bytes.
DWORD libzovpub_convert_systime_dword(const BYTE* t) {
    if (!t)
        return 0;
    uint64_t v = t[0];
    v = v * 128 + t[1];
    v = v * 16 + t[2];
    v = v * 32 + t[4];
    v = v * 32 + t[5];
    v = v * 64 + t[6];
    return static_cast<DWORD>(v);
}
