// diskpart: runs a script of disk commands (diskpart /s <file>, or the commands on standard input).
//
//   SELECT DISK n | SELECT PARTITION n | SELECT VOLUME X
//   ASSIGN LETTER=X      give the selected partition a drive letter
//   REMOVE [LETTER=X]    take a letter (or every letter) from the selected partition or volume
//   ACTIVE               mark the selected MBR primary partition as the one that boots
//   RECOVER | RESCAN     have the system read the selected disk's (or every disk's) table again
//   LIST PARTITION | REM ... | EXIT
// Any command may carry NOERR: its failure is reported and the script goes on; otherwise the first
// failure ends the script. Exit codes: 0 done, 2 a command was not understood, 3 the script cannot be
// read, 4 a command failed.
//
// Disks are those of the disk table (\\.\PHYSICALDRIVE<n>). A letter given to a partition is kept in
// the registry store as the system does it (HKLM\SYSTEM\MountedDevices, "\DosDevices\X:" = the disk
// signature and the partition's byte offset, or the GPT partition's own GUID), and claims its letter
// in the drive table as a drive folder; a partition of a block-device disk is mounted there. Rescans
// go to the kernel with BLKPG, partition by partition, so partitions in use are never dropped.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "parttable.h"
#include "zovfsfix/fsfix.h"
#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

extern char** environ;

namespace {

namespace w32 = platform::win32;

constexpr int kExitSyntax = 2;
constexpr int kExitScript = 3;
constexpr int kExitFailed = 4;
constexpr size_t kMaxScript = 64 * 1024;
constexpr const char16_t* kMountedDevices = u"HKLM\\SYSTEM\\MountedDevices";

#pragma pack(push, 1)
// What a letter is bound to: a partition of an MBR disk by the disk's signature and the byte offset,
// a GPT partition by its own GUID behind a fixed tag.
struct MbrVolumeId {
    uint32_t diskSignature;
    uint64_t byteOffset;
};
static_assert(sizeof(MbrVolumeId) == 12);
struct GptVolumeId {
    char tag[8];  // "DMIO:ID:"
    uint8_t partitionGuid[16];
};
static_assert(sizeof(GptVolumeId) == 24);
#pragma pack(pop)

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

char LetterOf(const std::string& s) {
    std::string u = Upper(s);
    if ((u.size() == 1 || (u.size() == 2 && u[1] == ':')) && u[0] >= 'A' && u[0] <= 'Z')
        return u[0];
    return 0;
}

WString ValueName(char letter) {
    return w32::FromUtf8(std::string("\\DosDevices\\") + letter + ":");
}

std::vector<BYTE> VolumeIdOf(const diskpart::Table& table, const diskpart::Partition& p) {
    std::vector<BYTE> id;
    if (table.gpt) {
        GptVolumeId g;
        memcpy(g.tag, "DMIO:ID:", 8);
        memcpy(g.partitionGuid, p.gptUnique, 16);
        id.resize(sizeof(g));
        memcpy(id.data(), &g, sizeof(g));
    } else {
        MbrVolumeId m{table.mbrSignature, p.start * 512};
        id.resize(sizeof(m));
        memcpy(id.data(), &m, sizeof(m));
    }
    return id;
}

// Letters bound in the registry store, with what they are bound to.
std::map<char, std::vector<BYTE>> Bindings() {
    std::map<char, std::vector<BYTE>> out;
    w32::RegKey key;
    if (w32::RegKey::Open(kMountedDevices, key) != ERROR_SUCCESS)
        return out;
    std::vector<w32::RegValue> values;
    key.EnumValues(values);
    for (const auto& v : values) {
        std::string name = Upper(w32::ToUtf8(v.name));
        if (name.size() == 14 && name.rfind("\\DOSDEVICES\\", 0) == 0 && name[13] == ':' && name[12] >= 'A' &&
            name[12] <= 'Z' && v.type == REG_BINARY)
            out[name[12]] = v.data;
    }
    return out;
}

// Output goes to an unnamed file rather than a pipe: a FUSE driver stays behind as a daemon holding
// whatever it was given, and our own caller waits for the end of our output.
bool RunProgram(const std::string& program, const std::vector<std::string>& argv, std::string& error) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Nothing else of ours reaches a daemon that outlives us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (out >= 0)
            ::close(out);
        error = "The mount program cannot be started.";
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        error = "The volume could not be mounted.";
        char text[1024];
        ssize_t n = out >= 0 ? pread(out, text, sizeof(text) - 1, 0) : -1;
        if (n > 0) {
            text[n] = 0;
            error += "\n";
            error += text;
            while (!error.empty() && error.back() == '\n') error.pop_back();
        }
    }
    if (out >= 0)
        ::close(out);
    return ok;
}

std::string Program(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string("/usr/bin/") + name;
}

// FAT and NTFS go through their FUSE drivers (the kernel here has neither); the rest through mount.
// The mount table names the device either way, so that the drive table knows the volume.
bool MountVolume(const std::string& device, const std::string& folder, std::string& error) {
    uint8_t boot[4096] = {};
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("The volume cannot be opened: ") + strerror(errno);
        return false;
    }
    ssize_t n = pread(fd, boot, sizeof(boot), 0);
    ::close(fd);
    platform::fsfix::BootSectorInfo info;
    if (n >= 512 && platform::fsfix::ParseBootSector(boot, static_cast<size_t>(n), info)) {
        if (info.kind == platform::fsfix::FsKind::kNtfs)
            return RunProgram(Program("ntfs-3g"), {"ntfs-3g", "-o", "nosuid,nodev", device, folder}, error);
        return RunProgram(Program("fusefat"),
                          {"fusefat", "-o", "rw+,nosuid,nodev,fsname=" + device, device, folder}, error);
    }
    return RunProgram(Program("mount"), {"mount", "-o", "nosuid,nodev", device, folder}, error);
}

// A kernel partition of a block-device disk, from sysfs.
struct KernelPartition {
    uint32_t number = 0;
    uint64_t start = 0, sectors = 0;
    std::string name;  // "sda1", "loop0p1"
};

bool SysfsDir(const std::string& device, std::string& dir) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char real[4096];
    if (!realpath(path, real))
        return false;
    dir = real;
    return true;
}

uint64_t ReadNumber(const std::string& path) {
    std::string text;
    if (!w32::ReadWholeFile(path, text, 64))
        return 0;
    return strtoull(text.c_str(), nullptr, 10);
}

std::vector<KernelPartition> KernelPartitions(const std::string& device) {
    std::vector<KernelPartition> out;
    std::string dir;
    if (!SysfsDir(device, dir))
        return out;
    std::string base = dir.substr(dir.rfind('/') + 1);
    // Partition folders are named after the disk: "<disk><n>" or "<disk>p<n>".
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, base.c_str(), base.size()) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    for (const auto& name : names) {
        std::string sub = dir + "/" + name;
        if (!w32::PathExists(sub + "/partition"))
            continue;
        KernelPartition k;
        k.number = static_cast<uint32_t>(ReadNumber(sub + "/partition"));
        k.start = ReadNumber(sub + "/start");
        k.sectors = ReadNumber(sub + "/size");
        k.name = name;
        out.push_back(k);
    }
    return out;
}

bool Blkpg(int fd, int op, uint32_t number, uint64_t start, uint64_t sectors) {
    blkpg_partition part{};
    part.start = static_cast<long long>(start * 512);
    part.length = static_cast<long long>(sectors * 512);
    part.pno = static_cast<int>(number);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof(part);
    arg.data = &part;
    return ioctl(fd, BLKPG, &arg) == 0;
}

struct Session {
    int diskNumber = -1;
    std::string diskPath;
    bool diskIsDevice = false;
    uint32_t partition = 0;
    char volume = 0;

    bool Fail(const std::string& message) {
        printf("\n%s\n", message.c_str());
        return false;
    }

    bool OpenTable(int& fd, diskpart::Table& table, bool write) {
        fd = ::open(diskPath.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return Fail(std::string("The disk cannot be opened: ") + strerror(errno));
        uint64_t size = 0;
        std::string error;
        if (!w32::DiskSizeOfPath(diskPath, size) || !diskpart::ReadTable(fd, size, table, error)) {
            ::close(fd);
            fd = -1;
            return Fail(error.empty() ? "The disk size cannot be read." : error);
        }
        return true;
    }

    bool SelectedPartition(diskpart::Table& table, diskpart::Partition& part) {
        if (diskNumber < 0)
            return Fail("There is no disk selected.\nPlease select a disk and try again.");
        if (!partition)
            return Fail("There is no partition selected.\nPlease select a partition and try again.");
        int fd;
        if (!OpenTable(fd, table, false))
            return false;
        ::close(fd);
        for (const auto& p : table.partitions)
            if (p.number == partition) {
                part = p;
                return true;
            }
        return Fail("The selected partition no longer exists.");
    }

    bool SelectDisk(const std::string& arg) {
        char* end = nullptr;
        long n = strtol(arg.c_str(), &end, 10);
        std::string path;
        if (arg.empty() || *end || n < 0 || !w32::DiskPath(static_cast<int>(n), path))
            return Fail("The disk you specified is not valid.");
        diskNumber = static_cast<int>(n);
        diskPath = path;
        uint64_t size;
        w32::DiskSizeOfPath(path, size, &diskIsDevice);
        partition = 0;
        volume = 0;
        printf("\nDisk %d is now the selected disk.\n", diskNumber);
        return true;
    }

    bool SelectPartition(const std::string& arg) {
        if (diskNumber < 0)
            return Fail("There is no disk selected.\nPlease select a disk and try again.");
        char* end = nullptr;
        long n = strtol(arg.c_str(), &end, 10);
        diskpart::Table table;
        int fd;
        if (arg.empty() || *end || n <= 0)
            return Fail("The partition you specified is not valid.");
        if (!OpenTable(fd, table, false))
            return false;
        ::close(fd);
        for (const auto& p : table.partitions)
            if (p.number == static_cast<uint32_t>(n)) {
                partition = p.number;
                volume = 0;
                printf("\nPartition %u is now the selected partition.\n", partition);
                return true;
            }
        return Fail("The partition you specified is not valid.\nPlease select a valid partition.");
    }

    bool SelectVolume(const std::string& arg) {
        char letter = LetterOf(arg);
        w32::DriveInfo drive;
        if (!letter || (!Bindings().count(letter) && !w32::GetDrive(letter, drive)))
            return Fail("The volume you selected is not valid or does not exist.");
        volume = letter;
        partition = 0;
        printf("\nVolume %c is the selected volume.\n", volume);
        return true;
    }

    std::string PartitionDevice(const diskpart::Partition& p) {
        if (!diskIsDevice)
            return "";
        for (const auto& k : KernelPartitions(diskPath))
            if (k.number == p.number && k.start == p.start)
                return "/dev/" + k.name;
        return "";
    }

    bool Assign(const std::string& arg) {
        char letter = LetterOf(arg);
        if (!letter || letter < 'C')
            return Fail("The arguments specified for this command are not valid.");
        diskpart::Table table;
        diskpart::Partition part;
        if (!SelectedPartition(table, part))
            return false;
        if (part.extended)
            return Fail("The selected partition cannot be given a drive letter.");
        std::vector<BYTE> id = VolumeIdOf(table, part);
        auto bound = Bindings();
        if (bound.count(letter) && bound[letter] == id) {
            printf("\nDiskPart successfully assigned the drive letter or mount point.\n");
            return true;
        }
        w32::DriveInfo drive;
        if (bound.count(letter) || w32::GetDrive(letter, drive))
            return Fail("The specified drive letter is not free to be assigned.");
        // The partition keeps one letter: an earlier one gives way.
        for (const auto& [other, otherId] : bound)
            if (otherId == id && !Release(other))
                return false;
        char assigned = 0;
        std::string folder;
        if (!w32::AddVirtualDrive(letter, assigned, folder))
            return Fail("The specified drive letter is not free to be assigned.");
        std::string device = PartitionDevice(part);
        if (diskIsDevice && device.empty()) {
            w32::RemoveVirtualDrive(letter);
            return Fail("The system does not know the partition yet.\nRun RECOVER on the disk first.");
        }
        if (!device.empty()) {
            std::string error;
            if (!MountVolume(device, folder, error)) {
                w32::RemoveVirtualDrive(letter);
                return Fail("Virtual Disk Service error:\n" + error);
            }
        }
        w32::RegKey key;
        if (w32::RegKey::Create(kMountedDevices, key) != ERROR_SUCCESS ||
            key.SetBinary(ValueName(letter), id.data(), id.size()) != ERROR_SUCCESS) {
            if (!device.empty())
                umount2(folder.c_str(), 0);
            w32::RemoveVirtualDrive(letter);
            return Fail("The drive letter cannot be recorded.");
        }
        printf("\nDiskPart successfully assigned the drive letter or mount point.\n");
        return true;
    }

    // Takes one letter away: unmounts its folder, frees the letter, forgets the binding.
    bool Release(char letter) {
        std::string folder = w32::VirtualDriveFolder(letter);
        if (w32::IsDirectory(folder)) {
            struct stat st, up;
            bool mounted = stat(folder.c_str(), &st) == 0 && stat((folder + "/..").c_str(), &up) == 0 &&
                           st.st_dev != up.st_dev;
            if (mounted && umount2(folder.c_str(), 0) != 0)
                return Fail("Virtual Disk Service error:\nThe volume is in use.");
            if (!w32::RemoveVirtualDrive(letter))
                return Fail("The drive letter cannot be freed.");
        }
        w32::RegKey key;
        if (w32::RegKey::Open(kMountedDevices, key) == ERROR_SUCCESS) {
            LONG rc = key.DeleteValue(ValueName(letter));
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
                return Fail("The drive letter cannot be recorded.");
        }
        printf("\nDiskPart successfully removed the drive letter or mount point.\n");
        return true;
    }

    bool Remove(const std::string& arg) {
        char wanted = 0;
        if (!arg.empty() && !(wanted = LetterOf(arg)))
            return Fail("The arguments specified for this command are not valid.");
        std::vector<char> letters;
        auto bound = Bindings();
        if (volume) {
            if (wanted && wanted != volume)
                return Fail("The drive letter is not assigned to the selected volume.");
            // Only letters given to partitions are taken back; a letter of a file system the machine
            // mounted otherwise (its own disks, a mounted image) is left alone.
            if (!bound.count(volume))
                return Fail(
                    "The letter belongs to a file system this machine has mounted; it is not removed.");
            letters.push_back(volume);
        } else {
            diskpart::Table table;
            diskpart::Partition part;
            if (!SelectedPartition(table, part))
                return false;
            std::vector<BYTE> id = VolumeIdOf(table, part);
            for (const auto& [letter, target] : bound)
                if (target == id && (!wanted || wanted == letter))
                    letters.push_back(letter);
            if (wanted && letters.empty())
                return Fail("The drive letter is not assigned to the selected partition.");
        }
        if (letters.empty())
            return Fail("There is no drive letter or mount point to remove.");
        for (char letter : letters)
            if (!Release(letter))
                return false;
        if (volume)
            volume = 0;
        return true;
    }

    bool Active() {
        diskpart::Table table;
        diskpart::Partition part;
        if (!SelectedPartition(table, part))
            return false;
        if (table.gpt)
            return Fail(
                "The selected disk is not a fixed MBR disk.\n"
                "The ACTIVE command can only be used on fixed MBR disks.");
        if (part.logical || part.extended)
            return Fail("The selected partition cannot be marked active.");
        int fd;
        if (!OpenTable(fd, table, true))
            return false;
        std::string error;
        bool ok = diskpart::SetActive(fd, table, part.number, error);
        ::close(fd);
        if (!ok)
            return Fail(error);
        printf("\nDiskPart marked the current partition as active.\n");
        return true;
    }

    // Brings the kernel's partitions of one disk in line with its table: partitions that changed or
    // went are deleted, new ones added. A partition in use refuses to go (EBUSY) and fails the rescan.
    bool RescanDisk(int number, const std::string& path) {
        bool device = false;
        uint64_t size = 0;
        if (!w32::DiskSizeOfPath(path, size, &device))
            return Fail("Disk " + std::to_string(number) + " cannot be opened.");
        if (!device) {
            printf("\nDisk %d is a disk image file: there is nothing to rescan.\n", number);
            return true;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail(std::string("The disk cannot be opened: ") + strerror(errno));
        diskpart::Table table;
        std::string error;
        bool ok = diskpart::ReadTable(fd, size, table, error);
        if (!ok && error == "The disk has no partition table.")
            ok = true;
        if (!ok) {
            ::close(fd);
            return Fail(error);
        }
        auto wanted = [&](uint32_t n, uint64_t& start, uint64_t& sectors) {
            for (const auto& p : table.partitions)
                if (p.number == n) {
                    start = p.start;
                    // The kernel gives an extended container two sectors, so that it overlaps nothing.
                    sectors = p.extended ? 2 : p.sectors;
                    return true;
                }
            return false;
        };
        std::vector<uint32_t> present;
        for (const auto& k : KernelPartitions(path)) {
            uint64_t start, sectors;
            if (wanted(k.number, start, sectors) && start == k.start && sectors == k.sectors) {
                present.push_back(k.number);
                continue;
            }
            if (!Blkpg(fd, BLKPG_DEL_PARTITION, k.number, 0, 0)) {
                int err = errno;
                ::close(fd);
                return Fail("Partition " + std::to_string(k.number) +
                            " cannot be removed from the system: " + strerror(err));
            }
        }
        for (const auto& p : table.partitions) {
            bool have = false;
            for (uint32_t n : present) have = have || n == p.number;
            uint64_t start, sectors;
            if (have || !wanted(p.number, start, sectors))
                continue;
            if (!Blkpg(fd, BLKPG_ADD_PARTITION, p.number, start, sectors)) {
                int err = errno;
                ::close(fd);
                return Fail("Partition " + std::to_string(p.number) +
                            " cannot be added to the system: " + strerror(err));
            }
        }
        ::close(fd);
        printf("\nDiskPart has finished scanning your configuration.\n");
        return true;
    }

    bool Recover() {
        if (diskNumber < 0)
            return Fail("There is no disk selected.\nPlease select a disk and try again.");
        return RescanDisk(diskNumber, diskPath);
    }

    bool Rescan() {
        for (const auto& d : w32::ListDisks())
            if (!RescanDisk(d.number, d.path))
                return false;
        return true;
    }

    bool ListPartitions() {
        if (diskNumber < 0)
            return Fail("There is no disk selected.\nPlease select a disk and try again.");
        diskpart::Table table;
        int fd;
        if (!OpenTable(fd, table, false))
            return false;
        ::close(fd);
        printf("\n  Partition ###  Type              Offset (sectors)  Size (sectors)\n");
        for (const auto& p : table.partitions)
            printf("%c Partition %-3u  %-16s  %16llu  %14llu\n", p.number == partition ? '*' : ' ', p.number,
                   p.extended  ? "Extended"
                   : p.logical ? "Logical"
                               : "Primary",
                   static_cast<unsigned long long>(p.start), static_cast<unsigned long long>(p.sectors));
        return true;
    }
};

// One command line; false when it failed. syntax tells a command that was not understood.
bool RunLine(Session& s, const std::string& line, bool& exit, bool& syntax) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    bool noerr = false;
    while (in >> word) {
        if (Upper(word) == "NOERR")
            noerr = true;
        else
            words.push_back(word);
    }
    if (words.empty() || Upper(words[0]) == "REM")
        return true;
    std::string cmd = Upper(words[0]);
    std::string object = words.size() > 1 ? Upper(words[1]) : "";
    auto value = [&](const char* key) -> std::string {
        std::string prefix = std::string(key) + "=";
        for (size_t i = 1; i < words.size(); ++i)
            if (Upper(words[i]).rfind(prefix, 0) == 0)
                return words[i].substr(prefix.size());
        return "";
    };
    bool ok;
    syntax = false;
    if (cmd == "EXIT") {
        exit = true;
        printf("\nLeaving DiskPart...\n");
        return true;
    } else if (cmd == "SELECT" && words.size() == 3 && object == "DISK") {
        ok = s.SelectDisk(words[2]);
    } else if (cmd == "SELECT" && words.size() == 3 && object == "PARTITION") {
        ok = s.SelectPartition(words[2]);
    } else if (cmd == "SELECT" && words.size() == 3 && object == "VOLUME") {
        ok = s.SelectVolume(words[2]);
    } else if (cmd == "ASSIGN" && words.size() == 2 && !value("LETTER").empty()) {
        ok = s.Assign(value("LETTER"));
    } else if (cmd == "REMOVE" && (words.size() == 1 || (words.size() == 2 && !value("LETTER").empty()))) {
        ok = s.Remove(value("LETTER"));
    } else if (cmd == "ACTIVE" && words.size() == 1) {
        ok = s.Active();
    } else if (cmd == "RECOVER" && words.size() == 1) {
        ok = s.Recover();
    } else if (cmd == "RESCAN" && words.size() == 1) {
        ok = s.Rescan();
    } else if (cmd == "LIST" && words.size() == 2 && object == "PARTITION") {
        ok = s.ListPartitions();
    } else {
        printf("\nThe arguments specified for this command are not valid.\n");
        ok = false;
        syntax = true;
    }
    return ok || noerr;
}

int Run(int argc, char** argv) {
    std::string text;
    if (argc == 3 && Upper(argv[1]) == "/S") {
        if (!w32::IsRegularFile(argv[2]) || !w32::ReadWholeFile(argv[2], text, kMaxScript)) {
            printf("The script file cannot be read: %s\n", argv[2]);
            return kExitScript;
        }
    } else if (argc == 1) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0 && text.size() < kMaxScript) text.append(buf, n);
    } else {
        printf("Usage: diskpart [/s <script>]\n");
        return kExitSyntax;
    }
    Session session;
    std::istringstream lines(text);
    std::string line;
    bool exit = false;
    while (!exit && std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool syntax = false;
        if (!RunLine(session, line, exit, syntax)) {
            fflush(stdout);
            return syntax ? kExitSyntax : kExitFailed;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        printf("%s\n", e.what());
        return kExitFailed;
    }
}
