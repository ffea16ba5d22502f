/*
 * Gives mounted file systems Windows drive letters and converts paths between the two forms. The
 * lookups and conversions by drive start at BuildTable, which parses the kernel's mount list, adds
 * folders that stand for virtual drives, and returns a cached table while its inputs are
 * unchanged. Without an override from ZOV_DRIVE_TABLE, letters are remembered in drives.table
 * under the state folder, so a file system gets the same letter again. That file is shared between
 * processes under a file lock, while mutexes guard the state inside one process. Failures are
 * reported as false or a type code, mostly with the last error set.
 */
#include "platform/win32/drives.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::win32 {

namespace {

// Returns false so that a caller can set the error and fail in one statement.
bool FailCode(DWORD code) {
    SetLastError(code);
    return false;
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One line of mountinfo. root is the folder inside the file system that is mounted, so "/" there
// means the file system is mounted whole; mountPoint is where it appears.
struct Mount {
    std::string id;  // unique per mount instance
    unsigned major = 0, minor = 0;
    std::string root, mountPoint, fsType, source;
};

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. The first digit stops at 3 because "\377" is
        // 255, the largest value a byte holds.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out.push_back(static_cast<char>(v));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string MountInfoText() {
    std::string text;
    // The result is not checked: empty text parses to no mounts, and the automatic table then
    // still offers "/" as C.
    ReadWholeFile("/proc/self/mountinfo", text, 64u << 20);
    return text;
}

std::vector<Mount> ParseMounts(const std::string& text) {
    std::vector<Mount> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, mp, opts, field;
        if (!(f >> id >> parent >> devno >> root >> mp >> opts))
            continue;
        // The number of optional fields varies, so they are skipped up to the lone "-" before the
        // type and source. A line without it runs out here and is dropped by the next read.
        while (f >> field && field != "-") {
        }
        Mount m;
        if (!(f >> m.fsType >> m.source))
            continue;
        if (sscanf(devno.c_str(), "%u:%u", &m.major, &m.minor) != 2)
            continue;
        m.id = id;
        m.root = Unescape(root);
        m.mountPoint = Unescape(mp);
        m.source = Unescape(m.source);
        // The kernel's order is kept, since FindMount relies on a later mount covering an earlier
        // one.
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::vector<Mount> ReadMounts() {
    return ParseMounts(MountInfoText());
}

// File-system names by statfs magic, for folders the mount table does not describe.
std::string FsTypeOfPath(const std::string& path) {
    struct statfs sfs;
    if (statfs(path.c_str(), &sfs) != 0)
        return "";
    // The cast keeps magics with the top bit set, such as 0x9123683E, from comparing as negative
    // numbers where the field is a signed 32-bit one.
    switch (static_cast<unsigned long>(sfs.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x858458f6:
            return "ramfs";
        case 0x9660:
            return "iso9660";
        case 0x15013346:
            return "udf";
        case 0x6969:
            return "nfs";
        case 0xFF534D42:
            return "cifs";
        case 0xFE534D42:
            return "smb3";
        case 0x517B:
            return "smbfs";
        case 0x4d44:
            return "vfat";
        case 0x5346544e:
            return "ntfs";
        case 0x7366746e:
            return "ntfs3";
        case 0x65735546:
            return "fuseblk";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x794c7630:
            return "overlay";
        case 0x2011BAB0:
            return "exfat";
        default:
            return "";
    }
}

// An unlisted name counts as a fixed disk. An empty one gives DRIVE_UNKNOWN, which tells the
// callers to look further.
UINT TypeOfFs(const std::string& fsType) {
    static const char* const kCd[] = {"iso9660", "udf"};
    static const char* const kRemote[] = {"nfs", "nfs4",       "cifs", "smb3", "smbfs",
                                          "9p",  "fuse.sshfs", "afs",  "ceph"};
    static const char* const kRam[] = {"tmpfs", "ramfs"};
    for (auto* t : kCd)
        if (fsType == t)
            return DRIVE_CDROM;
    for (auto* t : kRemote)
        if (fsType == t)
            return DRIVE_REMOTE;
    for (auto* t : kRam)
        if (fsType == t)
            return DRIVE_RAMDISK;
    return fsType.empty() ? DRIVE_UNKNOWN : DRIVE_FIXED;
}

bool IsRemovableDevice(const std::string& device) {
    struct stat st;
    if (device.empty() || stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    char sys[128];
    // This path is a link into the device tree. The kernel follows it before applying "..", so the
    // second attempt below reaches the folder of the disk that holds the partition.
    snprintf(sys, sizeof(sys), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    std::string text;
    // A partition has no "removable" of its own: its disk is the parent folder.
    if (ReadWholeFile(std::string(sys) + "/removable", text, 64) ||
        ReadWholeFile(std::string(sys) + "/../removable", text, 64))
        return !text.empty() && text[0] == '1';
    return false;
}

// ---- file-system identity and labels (udev links, else libblkid when present) ----

std::string LinkNameFor(const char* folder, const std::string& device) {
    // Both sides are resolved before comparing, because the device itself may be a link, as the
    // names under /dev/mapper usually are.
    char real[PATH_MAX];
    if (!realpath(device.c_str(), real))
        return "";
    DIR* d = opendir(folder);
    if (!d)
        return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string(folder) + "/" + e->d_name;
        char target[PATH_MAX];
        if (realpath(link.c_str(), target) && strcmp(target, real) == 0) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    // udev escapes unsafe characters as \xHH.
    std::string out;
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i] == '\\' && i + 3 < found.size() && found[i + 1] == 'x') {
            // "My\x20Disk" becomes "My Disk": two hex digits make one byte, and i moves past the
            // whole four-character escape.
            out.push_back(static_cast<char>(strtol(found.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(found[i]);
        }
    }
    return out;
}

// libblkid is loaded at run time, so the program also starts where it is not installed. The handle
// stays open because the function pointers are used for the life of the process.
struct Blkid {
    using NewProbe = void* (*)(const char*);
    using FreeProbe = void (*)(void*);
    using DoProbe = int (*)(void*);
    using Lookup = int (*)(void*, const char*, const char**, size_t*);
    NewProbe newProbe = nullptr;
    FreeProbe freeProbe = nullptr;
    DoProbe doProbe = nullptr;
    Lookup lookup = nullptr;

    static const Blkid& Get() {
        static Blkid b = [] {
            Blkid r;
            void* h = dlopen("libblkid.so.1", RTLD_NOW | RTLD_LOCAL);
            if (!h)
                return r;
            r.newProbe = reinterpret_cast<NewProbe>(dlsym(h, "blkid_new_probe_from_filename"));
            r.freeProbe = reinterpret_cast<FreeProbe>(dlsym(h, "blkid_free_probe"));
            r.doProbe = reinterpret_cast<DoProbe>(dlsym(h, "blkid_do_safeprobe"));
            r.lookup = reinterpret_cast<Lookup>(dlsym(h, "blkid_probe_lookup_value"));
            // All four functions or none: ProbeDevice tests newProbe alone and then calls the
            // others unchecked.
            if (!r.newProbe || !r.freeProbe || !r.doProbe || !r.lookup)
                r = Blkid{};
            return r;
        }();
        return b;
    }
};

bool ProbeDevice(const std::string& device, std::string& uuid, std::string& label) {
    const Blkid& b = Blkid::Get();
    if (!b.newProbe)
        return false;
    void* pr = b.newProbe(device.c_str());
    if (!pr)
        return false;
    // Zero means one clear result. Finding nothing, or signatures that contradict each other,
    // gives another value.
    bool ok = b.doProbe(pr) == 0;
    if (ok) {
        const char* v = nullptr;
        size_t len = 0;
        // The value belongs to the probe, so it is copied into the string before freeProbe.
        if (b.lookup(pr, "UUID", &v, &len) == 0 && v)
            uuid = v;
        if (b.lookup(pr, "LABEL", &v, &len) == 0 && v)
            label = v;
    }
    b.freeProbe(pr);
    return ok;
}

struct VolumeTags {
    std::string uuid, label;
};

VolumeTags TagsOf(const std::string& device) {
    VolumeTags t;
    if (device.empty())
        return t;
    // The udev links need no right to read the device, so they are tried first. Probing is left
    // for a missing UUID, and a label it finds replaces the one from the link.
    t.uuid = LinkNameFor("/dev/disk/by-uuid", device);
    t.label = LinkNameFor("/dev/disk/by-label", device);
    if (t.uuid.empty())
        ProbeDevice(device, t.uuid, t.label);
    return t;
}

// This text form is also what drives.table stores, so the two can be compared as strings.
std::string DevNo(const Mount& m) {
    return std::to_string(m.major) + ":" + std::to_string(m.minor);
}

// Probing opens the device, so results are kept per mount instance (a new mount gets a new id).
std::string IdentityOf(const Mount& m) {
    static std::mutex cacheMutex;
    static std::map<std::string, std::string> cache;
    std::string key = m.id + "|" + DevNo(m) + "|" + m.source;
    {
        // The lock is released before probing, so a slow device does not hold up other threads.
        // Two threads may then probe the same device, and the later result is stored.
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find(key);
        if (it != cache.end())
            return it->second;
    }
    std::string uuid = TagsOf(m.source).uuid;
    // The prefix tells how the file system was recognised. BuildTableUncached looks for "dev:" to
    // decide whether a match by device number is allowed.
    std::string id = uuid.empty() ? "dev:" + DevNo(m) : "uuid:" + uuid;
    std::lock_guard<std::mutex> lock(cacheMutex);
    // A simple bound: mounts that come and go would otherwise grow the map without end. Dropped
    // entries are probed again when needed.
    if (cache.size() > 256)
        cache.clear();
    cache[key] = id;
    return id;
}

// ---- the letter table ----

std::string VirtualRoot() {
    return RuntimeDir() + "/drives";
}

bool IsMountPoint(const std::string& path) {
    struct stat st, up;
    if (stat(path.c_str(), &st) != 0 || stat((path + "/..").c_str(), &up) != 0)
        return false;
    // Crossing a mount changes the device number between a folder and its parent. The root is its
    // own parent, so there the inodes are equal instead.
    return st.st_dev != up.st_dev || st.st_ino == up.st_ino;
}

// The result points into the given vector, so it is valid only while that vector is unchanged;
// null means nothing is mounted there.
const Mount* FindMount(const std::vector<Mount>& mounts, const std::string& mountPoint) {
    const Mount* found = nullptr;
    for (const auto& m : mounts)
        if (m.mountPoint == mountPoint)
            found = &m;  // the last one is on top
    return found;
}

void AddVirtualDrives(const std::vector<Mount>& mounts, std::map<char, DriveInfo>& table) {
    std::string root = VirtualRoot();
    for (char c = 'A'; c <= 'Z'; ++c) {
        // Letters already in the table win, so an override line or the root's C hides a virtual
        // folder of the same letter.
        if (table.count(c))
            continue;
        std::string folder = root + "/" + c;
        struct stat st;
        // lstat keeps a symbolic link from counting as a claimed letter. A folder with nothing
        // mounted on it still becomes a drive, and GetDriveType reports it as having no root.
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        DriveInfo d;
        d.letter = c;
        d.mountPoint = folder;
        d.isVirtual = true;
        if (const Mount* m = FindMount(mounts, folder)) {
            d.device = m->source;
            d.fsType = m->fsType;
            // The device number is taken as identity directly, which avoids probing the device.
            d.identity = "dev:" + std::to_string(m->major) + ":" + std::to_string(m->minor);
        }
        table[c] = d;
    }
}

bool ReadOverride(const std::string& file, std::map<char, DriveInfo>& table) {
    std::string text;
    if (!ReadWholeFile(file, text, 1 << 20))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#')
            continue;
        line = line.substr(p);
        // The shortest line that passes has four characters, such as "D: /". With "d: /mnt/data/"
        // the letter becomes D and the folder "/mnt/data".
        if (line.size() < 4 || !IsLetter(line[0]) || line[1] != ':' || (line[2] != ' ' && line[2] != '\t'))
            continue;
        std::string folder = line.substr(line.find_first_not_of(" \t", 2));
        if (folder.empty() || folder[0] != '/')
            continue;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        DriveInfo d;
        d.letter = Upper(line[0]);
        d.mountPoint = folder;
        d.fsType = FsTypeOfPath(folder);
        d.identity = "path:" + folder;
        // A later line for the same letter replaces the earlier one.
        table[d.letter] = d;
    }
    return true;
}

// Makes threads of this process take turns assigning letters; drives.lock does the same between
// processes.
std::mutex g_tableMutex;

// A letter given to a file system: "X <identity> <major:minor>" lines. The device number lets a
// process that cannot read the UUID (no rights to probe) still find the letter root gave.
struct Assignment {
    char letter = 0;
    std::string identity, devno;
};

std::vector<Assignment> LoadAssignments(const std::string& text) {
    std::vector<Assignment> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string letter;
        Assignment a;
        // A line that fails this test is dropped, and so disappears from the file the next time
        // the table is written.
        if (!(f >> letter >> a.identity) || letter.size() != 1 || !IsLetter(letter[0]))
            continue;
        // The device number may be missing. It then stays empty, and the search by device number
        // passes over the entry.
        f >> a.devno;
        a.letter = Upper(letter[0]);
        out.push_back(a);
    }
    return out;
}

struct TableCache {
    std::string key;
    std::map<char, DriveInfo> table;
};

// Joins into one string what the table depends on: the mount text, the override name, the two
// folders, the stamp of the table file and the virtual letters present. A new source for the table
// must be added here too, or changes to it go unnoticed.
std::string CacheKey(const std::string& mountInfo, const char* over) {
    std::string key = mountInfo;
    key += '\n';
    key += over ? over : "";
    key += '\n' + StateDir() + '\n' + RuntimeDir() + '\n';
    struct stat st;
    std::string tableFile = over && *over ? std::string(over) : StateDir() + "/drives.table";
    // Inode, time in nanoseconds and size together reveal a file that was replaced as well as one
    // that was edited in place.
    if (stat(tableFile.c_str(), &st) == 0)
        key += std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    // Virtual drives without a mount appear in no mount line, so their folders are looked up one
    // by one.
    for (char c = 'A'; c <= 'Z'; ++c) {
        std::string folder = VirtualRoot() + "/" + c;
        if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            key += c;
    }
    return key;
}

void BuildTableUncached(const std::string& mountInfo, const char* over, std::map<char, DriveInfo>& table);

// The table is rebuilt only when the mounts, the table file or the virtual drives change: path
// conversion calls this for every path.
void BuildTable(std::map<char, DriveInfo>& table) {
    static std::mutex cacheMutex;
    static TableCache cache;
    const char* over = std::getenv("ZOV_DRIVE_TABLE");
    std::string info = MountInfoText();
    std::string key = CacheKey(info, over);
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // An empty key means nothing has been stored yet; CacheKey itself returns at least its
        // line breaks.
        if (!cache.key.empty() && cache.key == key) {
            table = cache.table;
            return;
        }
    }
    BuildTableUncached(info, over, table);
    // The key is taken again: the build itself may have written the table file.
    std::string after = CacheKey(info, over);
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The key still holds the mount text that was actually parsed. If mounts changed during the
    // build, the next call sees a different key and builds again.
    cache.key = after;
    cache.table = table;
}

void BuildTableUncached(const std::string& mountInfo, const char* over, std::map<char, DriveInfo>& table) {
    table.clear();
    std::vector<Mount> mounts = ParseMounts(mountInfo);
    // An override bypasses the saved letters, the state folder and the locks. Only virtual drives
    // are added to what it lists.
    if (over && *over) {
        ReadOverride(over, table);
        AddVirtualDrives(mounts, table);
        return;
    }
    std::lock_guard<std::mutex> lock(g_tableMutex);
    std::string vroot = VirtualRoot() + "/";
    // Candidate file systems: the root, and block devices mounted whole (not bind mounts of a part).
    std::map<std::string, DriveInfo> byIdentity;
    std::map<std::string, std::string> devnoOf;
    std::vector<std::string> order;
    DriveInfo rootDrive;
    for (const auto& m : mounts) {
        // A later "/" line overwrites the earlier one, so the mount on top describes C.
        if (m.mountPoint == "/") {
            rootDrive.letter = 'C';
            rootDrive.mountPoint = "/";
            rootDrive.device = m.source;
            rootDrive.fsType = m.fsType;
            continue;
        }
        // Major 0 marks file systems without a block device number of their own, such as tmpfs and
        // network mounts. They get no letter here.
        if (m.root != "/" || m.major == 0 || m.source.rfind("/dev/", 0) != 0)
            continue;
        // Mounts inside the virtual drive folders get their letter from AddVirtualDrives, so a
        // second one is avoided.
        if (m.mountPoint.rfind(vroot, 0) == 0)
            continue;
        std::string id = IdentityOf(m);
        auto it = byIdentity.find(id);
        if (it != byIdentity.end()) {
            // A file system mounted twice gets one letter, at the shorter path: "/mnt/data" wins
            // over "/srv/export/data". With equal lengths the first stays.
            if (m.mountPoint.size() < it->second.mountPoint.size())
                it->second.mountPoint = m.mountPoint;
            continue;
        }
        DriveInfo d;
        d.mountPoint = m.mountPoint;
        d.device = m.source;
        d.fsType = m.fsType;
        d.identity = id;
        byIdentity[id] = d;
        devnoOf[id] = DevNo(m);
        // The maps sort by identity, so this list keeps the mount order in which letters are
        // handed out.
        order.push_back(id);
    }
    // No mount line described "/", for example because the list could not be read. C is provided
    // all the same.
    if (!rootDrive.letter) {
        rootDrive.letter = 'C';
        rootDrive.mountPoint = "/";
        rootDrive.fsType = FsTypeOfPath("/");
    }
    // The root's identity keeps a later device from being given its letter.
    for (const auto& m : mounts)
        if (m.mountPoint == "/")
            rootDrive.identity = (m.major ? IdentityOf(m) : "root");
    // C goes in before the virtual drives, so that a folder named C cannot claim it.
    table['C'] = rootDrive;
    AddVirtualDrives(mounts, table);

    std::string state = StateDir();
    std::string tablePath = state + "/drives.table";
    int lockFd = -1;
    // The lock spans reading, choosing and writing; without it two processes could give one letter
    // to different file systems. If the folder or the lock file cannot be made, the work goes on
    // unlocked.
    if (MakeDirs(state, 0755)) {
        lockFd = ::open((state + "/drives.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd >= 0)
            flock(lockFd, LOCK_EX);
    }
    std::string text;
    ReadWholeFile(tablePath, text, 1 << 20);
    std::vector<Assignment> assigned = LoadAssignments(text);
    bool changed = false;
    // A and B are not handed out to file systems, as if they were in use.
    auto taken = [&](char c) { return c < 'C' || table.count(c) != 0; };
    // Returns a pointer into assigned, which adding or erasing entries would invalidate. The loop
    // that uses it does neither. Example: this process sees "dev:8:17" while the file says "D
    // uuid:12AB-34CD 8:17"; the identities differ, but the device number leads to D.
    auto find = [&](const std::string& id) -> Assignment* {
        for (auto& a : assigned)
            if (a.identity == id)
                return &a;
        // Without rights to read the UUID, the device number finds the letter root gave.
        if (id.rfind("dev:", 0) == 0)
            for (auto& a : assigned)
                if (!a.devno.empty() && a.devno == devnoOf[id])
                    return &a;
        return nullptr;
    };
    // Known file systems first, so a newcomer cannot take a known letter.
    for (const auto& id : order) {
        Assignment* a = find(id);
        if (!a || taken(a->letter))
            continue;
        // A device may get another number after a restart or replugging. The saved one is
        // refreshed so that the fallback in find keeps working.
        if (a->devno != devnoOf[id]) {
            a->devno = devnoOf[id];
            changed = true;
        }
        DriveInfo d = byIdentity[id];
        d.letter = a->letter;
        table[d.letter] = d;
    }
    // Second pass, for file systems still without a letter: new ones, and known ones whose letter
    // is in use, for instance by a virtual drive. The root's file system mounted elsewhere counts
    // as placed through C.
    for (const auto& id : order) {
        bool placed = false;
        for (auto& [c, d] : table)
            if (!d.isVirtual && d.identity == id)
                placed = true;
        if (placed)
            continue;
        // A letter saved for an absent file system is left free at first, so an unplugged disk
        // finds its old letter when it returns.
        auto reserved = [&](char c) {
            for (const auto& a : assigned)
                if (a.letter == c)
                    return true;
            return false;
        };
        char letter = 0;
        for (char c = 'D'; c <= 'Z' && !letter; ++c)
            if (!taken(c) && !reserved(c))
                letter = c;
        // All letters reserved: reuse one whose file system is not mounted now.
        for (char c = 'D'; c <= 'Z' && !letter; ++c)
            if (!taken(c))
                letter = c;
        // D to Z are all in use, so this file system stays without a letter.
        if (!letter)
            continue;
        // Removes the former owner of the letter and the old entry of this file system. The line
        // added next is then the only one with either.
        std::erase_if(assigned, [&](const Assignment& a) { return a.letter == letter || a.identity == id; });
        assigned.push_back(Assignment{letter, id, devnoOf[id]});
        changed = true;
        DriveInfo d = byIdentity[id];
        d.letter = letter;
        table[letter] = d;
    }
    // Writing only on a change matters beyond the saved work: replacing the file alters the cache
    // key, so other processes would rebuild their tables.
    if (changed) {
        std::string out;
        for (const auto& a : assigned)
            out += std::string(1, a.letter) + " " + a.identity + " " + a.devno + "\n";
        WriteFileAtomic(tablePath, out.data(), out.size(), 0644);  // best effort: letters stay in memory
    }
    // Closing the descriptor releases the lock, after the new table has been written.
    if (lockFd >= 0)
        ::close(lockFd);
}

// Components of a Windows path after the drive, split at '\' and '/'; false on "..", NUL or ':'.
bool SplitWindows(WStringView rest, std::vector<std::string>& parts) {
    size_t i = 0;
    // The bound includes the end, so the last component is handled too. Empty components and "."
    // are dropped: "\a\\.\b" gives "a" and "b".
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && rest[j] != u'\\' && rest[j] != u'/') ++j;
        WStringView comp = rest.substr(i, j - i);
        if (!comp.empty() && comp != u".") {
            if (comp == u"..")
                return false;
            for (char16_t c : comp)
                if (c == 0 || c == u':')
                    return false;
            parts.push_back(ToUtf8(comp));
        }
        i = j + 1;
    }
    return true;
}

}  // namespace

bool GetDrives(std::vector<DriveInfo>& drives) {
    std::map<char, DriveInfo> table;
    BuildTable(table);
    drives.clear();
    // The map is ordered, so the drives come out from A to Z.
    for (auto& [c, d] : table) drives.push_back(d);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool GetDrive(char letter, DriveInfo& drive) {
    if (!IsLetter(letter))
        return FailCode(ERROR_INVALID_DRIVE);
    std::map<char, DriveInfo> table;
    BuildTable(table);
    auto it = table.find(Upper(letter));
    if (it == table.end())
        return FailCode(ERROR_INVALID_DRIVE);
    drive = it->second;
    return true;
}

DWORD GetLogicalDrives() {
    std::map<char, DriveInfo> table;
    BuildTable(table);
    DWORD mask = 0;
    // Bit 0 stands for A. With C and Z present the mask is 0x4 | 0x2000000 = 0x2000004.
    for (auto& [c, d] : table) mask |= 1u << (c - 'A');
    return mask;
}

UINT GetDriveType(char letter) {
    DriveInfo d;
    if (!GetDrive(letter, d))
        return DRIVE_NO_ROOT_DIR;
    // With nothing mounted, the folder would otherwise show the type of the file system that holds
    // the runtime folder.
    if (d.isVirtual && !IsMountPoint(d.mountPoint))
        return DRIVE_NO_ROOT_DIR;
    std::string fs = d.fsType.empty() ? FsTypeOfPath(d.mountPoint) : d.fsType;
    UINT type = TypeOfFs(fs);
    if (type == DRIVE_FIXED && IsRemovableDevice(d.device))
        return DRIVE_REMOVABLE;
    // The file system has no known name, but the folder can be used, so it counts as a fixed disk.
    if (type == DRIVE_UNKNOWN && IsDirectory(d.mountPoint))
        return DRIVE_FIXED;
    return type;
}

UINT GetDriveTypeOfPath(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return DRIVE_NO_ROOT_DIR;
    std::string fs = FsTypeOfPath(path);
    UINT type = TypeOfFs(fs);
    // An sshfs mount shows why this second look is needed: statfs reports the general FUSE magic,
    // which maps to "fuseblk" and so to a fixed disk. The mount line says "fuse.sshfs", which
    // makes it remote.
    if (type == DRIVE_FIXED || type == DRIVE_UNKNOWN) {
        // The mount table names the device, and file systems statfs does not know (fuse.*).
        const Mount* best = nullptr;
        std::vector<Mount> mounts = ReadMounts();
        // Matching goes by device number rather than by path, and the last match is used.
        for (const auto& m : mounts)
            if (makedev(m.major, m.minor) == st.st_dev)
                best = &m;
        if (best) {
            UINT t = TypeOfFs(best->fsType);
            if (t != DRIVE_FIXED && t != DRIVE_UNKNOWN)
                return t;
            if (IsRemovableDevice(best->source))
                return DRIVE_REMOVABLE;
        }
        return DRIVE_FIXED;
    }
    return type;
}

bool GetVolumeInformation(char letter, WString& label, DWORD& serial, WString& fsName) {
    DriveInfo d;
    if (!GetDrive(letter, d))
        return false;
    if (d.isVirtual && !IsMountPoint(d.mountPoint))
        return FailCode(ERROR_NOT_READY);
    VolumeTags tags = TagsOf(d.device);
    label = FromUtf8(tags.label);
    serial = 0;
    std::string hex;
    // Keeps the hex digits alone, so "1A2B-3C4D" becomes "1A2B3C4D" and the serial 0x1A2B3C4D.
    for (char c : tags.uuid)
        if (isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(c);
    // An NTFS serial is 64-bit and Windows shows its low half; others show their first 32 bits.
    if (hex.size() == 16)
        hex = hex.substr(8);
    // Sixteen digits were cut to their last eight above, so "01D6A1B2C3D4E5F6" gives 0xC3D4E5F6. A
    // long UUID gives its first eight digits, and fewer than eight leave the serial at 0.
    if (hex.size() >= 8)
        serial = static_cast<DWORD>(strtoul(hex.substr(0, 8).c_str(), nullptr, 16));
    // Linux type names are turned into the ones Windows programs compare with. Others are passed
    // on in capitals, so "ext4" becomes "EXT4".
    std::string fs = d.fsType.empty() ? FsTypeOfPath(d.mountPoint) : d.fsType;
    if (fs == "vfat")
        fs = "FAT32";
    else if (fs == "msdos")
        fs = "FAT";
    else if (fs == "ntfs" || fs == "ntfs3" || fs == "fuseblk")
        fs = "NTFS";
    else if (fs == "iso9660")
        fs = "CDFS";
    fsName = ToUpper(FromUtf8(fs));
    SetLastError(ERROR_SUCCESS);
    return true;
}

std::string VirtualDriveFolder(char letter) {
    return VirtualRoot() + "/" + Upper(letter);
}

// Claims a letter by creating its folder, without mounting anything there. A letter of 0 asks for
// a free one; on failure assigned stays 0 and folder stays empty.
bool AddVirtualDrive(char letter, char& assigned, std::string& folder) {
    assigned = 0;
    folder.clear();
    if (letter && !IsLetter(letter))
        return FailCode(ERROR_INVALID_DRIVE);
    std::string root = VirtualRoot();
    if (!MakeDirs(root, 0755))
        return FailCode(ERROR_PATH_NOT_FOUND);
    // The table is read once for the whole search. A letter taken by another process after that is
    // caught by mkdir in claim.
    std::map<char, DriveInfo> table;
    BuildTable(table);
    auto claim = [&](char c) {
        if (table.count(c))
            return FailCode(ERROR_ALREADY_EXISTS);
        std::string f = VirtualDriveFolder(c);
        // mkdir is the claim: two processes cannot both create it.
        if (::mkdir(f.c_str(), 0755) != 0) {
            if (errno == EEXIST)
                return FailCode(ERROR_ALREADY_EXISTS);
            SetLastErrorFromErrno();
            return false;
        }
        assigned = c;
        folder = f;
        SetLastError(ERROR_SUCCESS);
        return true;
    };
    if (letter)
        return claim(Upper(letter));
    // The search runs from Z down, while file systems get letters from D up, so the two meet late.
    for (char c = 'Z'; c >= 'D'; --c) {
        if (claim(c))
            return true;
        // Only a taken letter moves the search on. Another error, such as missing rights, ends it
        // and remains as the last error.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return FailCode(ERROR_ALREADY_EXISTS);
}

bool RemoveVirtualDrive(char letter) {
    if (!IsLetter(letter))
        return FailCode(ERROR_INVALID_DRIVE);
    std::string f = VirtualDriveFolder(letter);
    struct stat st;
    if (lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FailCode(ERROR_INVALID_DRIVE);
    // The caller has to unmount first; the letter is given up only when its folder is no longer a
    // mount point.
    if (IsMountPoint(f))
        return FailCode(ERROR_BUSY);
    // rmdir refuses a folder that still has entries, so files left in it are not deleted.
    if (::rmdir(f.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

char DriveLetterOf(WStringView path) {
    // The range test must come before the cast: U+0143 cut to one byte is 0x43, which would pass
    // for the letter C.
    if (path.size() >= 2 && path[1] == u':' && path[0] < 128 && IsLetter(static_cast<char>(path[0])))
        return Upper(static_cast<char>(path[0]));
    return 0;
}

// Converts the text without looking for the file, so the case of names is passed on unchanged.
// posix is cleared first and stays empty on failure.
bool WindowsPathToPosix(WStringView path, std::string& posix) {
    posix.clear();
    if (path.empty())
        return FailCode(ERROR_PATH_NOT_FOUND);
    // A NUL would end the path early once it is used as a C string.
    for (char16_t c : path)
        if (c == 0)
            return FailCode(ERROR_INVALID_NAME);
    if (path[0] == u'/') {
        // Already POSIX: '\' is an ordinary character here. ".." is refused all the same.
        std::string p = ToUtf8(path);
        size_t i = 0;
        while (i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos)
                j = p.size();
            // The whole component must be "..", so a name such as "a..b" is accepted.
            if (p.compare(i, j - i, "..") == 0)
                return FailCode(ERROR_INVALID_NAME);
            i = j + 1;
        }
        posix = p;
        return true;
    }
    WStringView rest = path;
    // The long-path prefix is dropped only in front of a drive letter. "\\?\UNC\server" has none
    // and is refused as an invalid name.
    if (rest.size() >= 4 && (rest.substr(0, 4) == u"\\\\?\\" || rest.substr(0, 4) == u"//?/")) {
        rest = rest.substr(4);
        if (!DriveLetterOf(rest))
            return FailCode(ERROR_INVALID_NAME);
    }
    // Two leading separators mean a device name such as "\\.\X", which is invalid here, or a
    // network share, which gets its own error.
    if (rest.size() >= 2 && (rest[0] == u'\\' || rest[0] == u'/') && (rest[1] == u'\\' || rest[1] == u'/')) {
        if (rest.size() >= 3 && (rest[2] == u'.' || rest[2] == u'?'))
            return FailCode(ERROR_INVALID_NAME);
        return FailCode(ERROR_BAD_NETPATH);
    }
    char letter = DriveLetterOf(rest);
    if (!letter)
        return FailCode(ERROR_INVALID_NAME);
    rest = rest.substr(2);
    // "C:dir" is relative to a current folder this system does not keep.
    if (!rest.empty() && rest[0] != u'\\' && rest[0] != u'/')
        return FailCode(ERROR_INVALID_NAME);
    std::vector<std::string> parts;
    // Names are checked before GetDrive, so a malformed path fails without reading the mounts.
    if (!SplitWindows(rest, parts))
        return FailCode(ERROR_INVALID_NAME);
    DriveInfo d;
    if (!GetDrive(letter, d))
        return FailCode(ERROR_INVALID_DRIVE);
    std::string out = d.mountPoint;
    for (const auto& p : parts) {
        // A mount point of "/" already ends in a slash: "C:\a" becomes "/a", while "D:\a" on
        // "/mnt/d" becomes "/mnt/d/a".
        if (out.empty() || out.back() != '/')
            out += '/';
        out += p;
    }
    posix = out;
    return true;
}

bool PosixPathToWindows(const std::string& posixIn, WString& path) {
    path.clear();
    if (posixIn.empty() || posixIn[0] != '/')
        return FailCode(ERROR_INVALID_NAME);
    std::string posix = posixIn;
    while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
    std::vector<DriveInfo> drives;
    GetDrives(drives);
    const DriveInfo* best = nullptr;
    for (const auto& d : drives) {
        const std::string& mp = d.mountPoint;
        // The character after the mount point has to be a slash, so "/mnt/data2" does not count as
        // lying under "/mnt/data".
        bool under =
            mp == "/" || posix == mp ||
            (posix.size() > mp.size() && posix.compare(0, mp.size(), mp) == 0 && posix[mp.size()] == '/');
        // The longest mount point wins, because "/" contains every path and would otherwise hide
        // the drives mounted below it.
        if (under && (!best || mp.size() > best->mountPoint.size()))
            best = &d;
    }
    if (!best)
        return FailCode(ERROR_INVALID_DRIVE);
    // Cuts off the mount point and the slash after it; the mount point itself leaves an empty
    // rest.
    std::string rest = best->mountPoint == "/"                  ? posix.substr(1)
                       : posix.size() > best->mountPoint.size() ? posix.substr(best->mountPoint.size() + 1)
                                                                : "";
    // Refused as the other direction refuses it: ".." and names the Windows form cannot carry.
    for (size_t i = 0; i <= rest.size();) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        if (rest.compare(i, j - i, "..") == 0)
            return FailCode(ERROR_INVALID_NAME);
        i = j + 1;
    }
    // A backslash inside a name would become a separator on the way back, and SplitWindows refuses
    // a colon.
    if (rest.find('\\') != std::string::npos || rest.find(':') != std::string::npos)
        return FailCode(ERROR_INVALID_NAME);
    // With D on "/mnt/data", "/mnt/data/a/b" becomes "D:\a\b", and "/mnt/data" alone becomes
    // "D:\".
    std::string out = std::string(1, best->letter) + ":\\";
    for (char c : rest) out.push_back(c == '/' ? '\\' : c);
    path = FromUtf8(out);
    return true;
}

namespace {
// Brings separators and case to one form and drops repeated and trailing separators, so
// "C:/Foo//bar/" equals "c:\foo\BAR". The result serves comparison only: the double separator that
// starts a network path shrinks to one as well.
WString NormalizeForCompare(WStringView p) {
    WString out;
    out.reserve(p.size());
    for (char16_t c : p) {
        char16_t n = (c == u'/') ? u'\\' : FoldCase(c);
        if (n == u'\\' && !out.empty() && out.back() == u'\\')
            continue;
        out.push_back(n);
    }
    while (out.size() > 1 && out.back() == u'\\') out.pop_back();
    return out;
}
}  // namespace

int ComparePathNoCase(WStringView a, WStringView b) {
    WString x = NormalizeForCompare(a), y = NormalizeForCompare(b);
    // The order follows the code units of the normalized text, not the rules of a language. The
    // result is -1, 0 or 1.
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

bool PathIsUnderNoCase(WStringView path, WStringView prefix) {
    WString p = NormalizeForCompare(path), q = NormalizeForCompare(prefix);
    // An empty prefix matches nothing, although as plain text it would start any path.
    if (q.empty())
        return false;
    if (p.size() < q.size() || p.compare(0, q.size(), q) != 0)
        return false;
    // A component has to end where the prefix ends: "C:\ab" is not under "C:\a", but "C:\a\b" is,
    // and so is "C:\a" itself. Trailing separators were stripped, so a prefix still ending in one
    // is the lone "\".
    return p.size() == q.size() || q.back() == u'\\' || p[q.size()] == u'\\';
}

}  // namespace platform::win32
