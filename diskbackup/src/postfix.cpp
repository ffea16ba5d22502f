// Post-restore fixes: drive-letter scripts, the boot-time check exclusion and the boot configuration.
#include "postfix.h"

#include "zovdisk/zovdisk.h"

#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zovbak::postfix {
namespace {

bool IsLetter(char c) {
    return (c >= 'C' && c <= 'Z') || (c >= 'c' && c <= 'z');
}

std::string Format(const char* fmt, int a, int b = 0, int c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

class QuietPipe : public CConsolePipe {
public:
    ~QuietPipe() override { StopListener(); }
    void FlushOutput(const char*) override {}
};

bool RunTool(const char* name, const std::vector<std::string>& args) {
    std::string program = ProgramFolder() + name;
    if (::access(program.c_str(), X_OK) != 0)
        return false;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    QuietPipe pipe;
    return pipe.Launch(program, argv, TRUE) != FALSE;
}

// The number diskpart selects a partition by: its device number, the record's number when it has none.
int Number(BACKUP_PARTITION_INFO* p) {
    return int(p->part_number ? p->part_number : p->head.part_number);
}

bool ActiveNonContainer(BACKUP_PARTITION_INFO* p) {
    return zov_partition_is_active(p) && !(p->head.flags & ZOV_PART_FLAG_EXTENDED);
}

}  // namespace

std::string ProgramFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ProgramFolder), &info) || !info.dli_fname)
        return {};
    std::string dir = info.dli_fname;
    return dir.substr(0, dir.find_last_of('/') + 1);
}

std::string RemoveLetterScript(int disk, int partition, char letter) {
    if (IsLetter(letter))
        return Format(
            "SELECT DISK %d\r\nSELECT PARTITION %d\r\nREMOVE LETTER=%c NOERR\r\nREMOVE NOERR\r\nEXIT\r\n",
            disk, partition, letter);
    return Format("SELECT DISK %d\r\nSELECT PARTITION %d\r\nREMOVE NOERR\r\nEXIT\r\n", disk, partition);
}

std::string AssignLetterScript(int disk, int partition, char letter) {
    return Format("SELECT DISK %d\r\nSELECT PARTITION %d\r\nASSIGN LETTER=%c NOERR\r\nEXIT\r\n", disk,
                  partition, letter);
}

std::string RecoverDiskScript(int disk) {
    return Format("SELECT DISK %d\r\n", disk) + "RECOVER NOERR\r\nEXIT\r\n";
}

std::string RemoveDiskLettersScript(_DISK_INFOMATION* disk) {
    std::string s = Format("SELECT DISK %d\r\n", int(disk->disk_number));
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!ActiveNonContainer(p))
            continue;
        char letter = char(p->head.drive_letter);
        std::string part = IsLetter(letter)
                               ? Format("SELECT PARTITION %d\r\nREMOVE LETTER=%c NOERR\r\nREMOVE NOERR\r\n",
                                        Number(p), letter)
                               : Format("SELECT PARTITION %d\r\nREMOVE NOERR\r\n", Number(p));
        if (s.size() + part.size() + 6 > 2047)
            break;
        s += part;
    }
    return s + "EXIT\r\n";
}

std::string AssignDiskLettersScript(_DISK_INFOMATION* disk) {
    std::string s = Format("SELECT DISK %d\r\n", int(disk->disk_number));
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!ActiveNonContainer(p) || !IsLetter(char(p->head.drive_letter)))
            continue;
        std::string part =
            Format("SELECT PARTITION %d\r\nASSIGN LETTER=%c NOERR\r\n", Number(p), p->head.drive_letter);
        if (zov_partition_is_bootable(p))
            part += "ACTIVE\r\n";
        if (s.size() + part.size() + 6 > 2047)
            break;
        s += part;
    }
    return s + "EXIT\r\n";
}

std::string RemoveFreeLettersScript(int disk, const std::string& letters) {
    std::string s = Format("SELECT DISK %d\r\n", disk);
    // diskpart stops at the first failure without NOERR, and a letter that is still free fails its
    // SELECT: every letter must be tried.
    for (char c : letters) s += Format("SELECT VOLUME %c NOERR\r\nREMOVE NOERR\r\n", c);
    return s + "EXIT\r\n";
}

bool RunDiskpartScript(const std::string& script) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zovdp.XXXXXX";
    if (!::mkdtemp(dir.data()))
        return false;  // mkdtemp makes it 0700
    std::string path = dir + "/scripts.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && ::write(fd, script.data(), script.size()) == ssize_t(script.size());
    if (fd >= 0)
        ::close(fd);
    if (ok)
        ok = RunTool("diskpart", {"/s", path});
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return ok;
}

std::vector<std::string> ExcludeArguments(const std::string& letters) {
    std::vector<std::string> args{"/x"};
    for (char c : letters)
        if (IsLetter(c))
            args.push_back(std::string(1, char(std::toupper(static_cast<unsigned char>(c)))) + ":");
    return args;
}

bool ExcludeFromCheck(const std::string& letters) {
    std::vector<std::string> args = ExcludeArguments(letters);
    return args.size() > 1 && RunTool("chkntfs", args);
}

bool IsBcdIdentifier(const std::string& id) {
    if (id.size() < 3 || id.front() != '{' || id.back() != '}')
        return false;
    return std::all_of(id.begin() + 1, id.end() - 1,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

bool NamesPartition(const std::string& device, char* letter) {
    if (device.size() != 12 || !StartsWithNoCase(device, "partition=") || device[11] != ':' ||
        !std::isalpha(static_cast<unsigned char>(device[10])))
        return false;
    if (letter)
        *letter = char(std::toupper(static_cast<unsigned char>(device[10])));
    return true;
}

CParseBcdFile::~CParseBcdFile() {
    StopListener();
}

void CParseBcdFile::FlushOutput(const char* text) {
    if (!parse || !listing_ || listing_->error)
        return;
    std::string line = text;
    if (line.rfind("-------", 0) == 0) {
        // Thirty entries are the most a listing holds; one more puts it in error.
        if (listing_->entries.size() >= kMaxBcdEntries) {
            listing_->error = true;
            return;
        }
        listing_->entries.push_back({});
        listing_->entries.back().title = Trim(previous_);
        return;
    }
    previous_ = line.substr(0, 127);
    if (listing_->entries.empty())
        return;
    BCD_ENTRY& e = listing_->entries.back();
    struct Field {
        const char* prefix;
        size_t skip;
        std::string BCD_ENTRY::*member;
    };
    static const Field kFields[] = {
        {"Identifier ", 11, &BCD_ENTRY::identifier}, {"description", 12, &BCD_ENTRY::description},
        {"device", 7, &BCD_ENTRY::device},           {"osdevice", 9, &BCD_ENTRY::osdevice},
        {"timeout", 8, &BCD_ENTRY::timeout},         {"path", 5, &BCD_ENTRY::path},
    };
    for (const Field& f : kFields) {
        if (StartsWithNoCase(line, f.prefix)) {
            e.*f.member = line.size() > f.skip ? Trim(line.substr(f.skip)) : std::string();
            return;
        }
    }
}

bool ListBcd(const std::string& store, BCD_LISTING& listing) {
    listing = BCD_LISTING{};
    listing.store = store;
    std::string program = ProgramFolder() + "bcdedit";
    if (::access(program.c_str(), X_OK) != 0)
        return false;
    std::vector<std::string> argv{program};
    if (!store.empty()) {
        argv.push_back("/store");
        argv.push_back(store);
    }
    argv.push_back("/v");
    CParseBcdFile pipe(&listing);
    pipe.parse = true;
    bool ran = pipe.Launch(program, argv, TRUE) != FALSE;
    return ran && !listing.error;
}

bool SetBcdDevice(const std::string& store, const std::string& id, const char* element, char letter) {
    if (!IsBcdIdentifier(id) || !std::isalpha(static_cast<unsigned char>(letter)))
        return false;
    std::vector<std::string> args;
    if (!store.empty())
        args = {"/store", store};
    args.insert(args.end(), {"/set", id, element, std::string("partition=") + letter + ":"});
    return RunTool("bcdedit", args);
}

// ---- what the fix sequences stand on ----

namespace {

bool IsPrimary(BACKUP_PARTITION_INFO* p) {
    return zov_partition_is_active(p) && zov_partition_is_primary(p) &&
           !(p->head.flags & ZOV_PART_FLAG_EXTENDED);
}

char Letter(BACKUP_PARTITION_INFO* p) {
    char c = char(p->head.drive_letter);
    return IsLetter(c) ? char(std::toupper(static_cast<unsigned char>(c))) : 0;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && StartsWithNoCase(s.substr(s.size() - n), suffix);
}

// Sets one element unless its value is "boot", which names the boot partition and stays.
int SetUnlessBoot(const std::string& store, const BCD_ENTRY& e, const char* element, const std::string& now,
                  char letter) {
    if (now == "boot" || e.identifier.empty())
        return 0;
    return SetBcdDevice(store, e.identifier, element, letter) ? 0 : 1;
}

}  // namespace

Identity IdentityOf(const std::string& path) {
    Identity id;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return id;
    id.ok = true;
    id.block = S_ISBLK(st.st_mode);
    id.dev = id.block ? st.st_rdev : st.st_dev;
    id.ino = id.block ? 0 : st.st_ino;
    return id;
}

bool SameThing(const Identity& a, const Identity& b) {
    return a.ok && b.ok && a.block == b.block && a.dev == b.dev && a.ino == b.ino;
}

bool TableEntryIs(int number, const std::string& path) {
    std::string entry;
    if (number < 0 || !platform::win32::DiskPath(number, entry))
        return false;
    if (entry == path)
        return true;
    return SameThing(IdentityOf(entry), IdentityOf(path));
}

std::string FreeLetters() {
    DWORD used = platform::win32::GetLogicalDrives();
    std::string free;
    for (char c = 'C'; c <= 'Z'; ++c)
        if (!(used & (1u << (c - 'A'))))
            free += c;
    return free;
}

bool GivePartitionLetter(BACKUP_PARTITION_INFO* part, std::string& free) {
    if (Letter(part))
        return true;
    if (free.empty())
        return false;
    part->head.drive_letter = uint8_t(free.front());
    free.erase(0, 1);
    return true;
}

bool GiveDiskLetters(_DISK_INFOMATION* disk, std::string& free) {
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!ActiveNonContainer(p))
            continue;
        if (free.empty())
            return false;
        p->head.drive_letter = uint8_t(free.front());
        free.erase(0, 1);
    }
    return true;
}

std::string DiskLetters(_DISK_INFOMATION* disk) {
    std::string letters;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p))
        if (ActiveNonContainer(p) && Letter(p))
            letters += Letter(p);
    return letters;
}

bool LettersPresent(const std::string& letters) {
    for (char c : letters) {
        platform::win32::DriveInfo drive;
        if (!platform::win32::GetDrive(c, drive))
            return false;
    }
    return true;
}

std::string FindOnDrive(char letter, const std::string& relative) {
    platform::win32::DriveInfo drive;
    if (!IsLetter(letter) || !platform::win32::GetDrive(letter, drive) || drive.mountPoint.empty())
        return {};
    std::string path = drive.mountPoint;
    size_t from = 0;
    while (from <= relative.size()) {
        size_t to = relative.find('/', from);
        std::string part = relative.substr(from, to == std::string::npos ? std::string::npos : to - from);
        from = to == std::string::npos ? relative.size() + 1 : to + 1;
        if (part.empty())
            continue;
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return {};
        std::string found;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() == part.size() && StartsWithNoCase(name, part.c_str())) {
                found = name;
                break;
            }
        }
        ::closedir(dir);
        if (found.empty())
            return {};
        path += "/" + found;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

bool HoldsNtldr(char letter) {
    return !FindOnDrive(letter, "ntldr").empty();
}

bool HoldsWinload(char letter) {
    return !FindOnDrive(letter, "Windows/system32/winload.exe").empty();
}

bool StoreOf(char letter, std::string& store) {
    store = FindOnDrive(letter, "Boot/BCD");
    if (!store.empty())
        return true;
    // The running system's own store serves a partition its boot manager names.
    BCD_LISTING system;
    char named = 0;
    if (ListBcd("", system) && !system.entries.empty() && NamesPartition(system.entries[0].device, &named) &&
        named == char(std::toupper(static_cast<unsigned char>(letter)))) {
        store.clear();
        return true;
    }
    return false;
}

bool UsableStoreOf(char letter, std::string& store, BCD_LISTING& listing) {
    return StoreOf(letter, store) && ListBcd(store, listing) && listing.Usable();
}

int FixBcdByRecord(_DISK_INFOMATION* disk, _DISK_INFOMATION* source) {
    if (!disk || !source)
        return 1;
    auto source_start = [](BACKUP_PARTITION_INFO* p) -> uint64_t {
        return p->source ? p->source->start : p->start;
    };
    BACKUP_PARTITION_INFO* manager = nullptr;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p && !manager;
         p = zov_disk_next_partition(disk, p))
        if (IsPrimary(p) && Letter(p) && source_start(p) == source->boot_part_start)
            manager = p;
    std::string store;
    BCD_LISTING listing;
    if (!manager || !UsableStoreOf(Letter(manager), store, listing))
        return 1;
    int failed =
        SetUnlessBoot(store, listing.entries[0], "device", listing.entries[0].device, Letter(manager));
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        BACKUP_PARTITION_INFO* rec = p->source ? p->source : p;
        if (!IsPrimary(p) || !Letter(p) || rec->head.bcd_named == 0)
            continue;
        for (int slot = 0; slot < 3; ++slot) {
            uint32_t index = rec->head.bcd_index[slot];
            if (index == 0 || index >= listing.entries.size())
                continue;
            uint64_t other = rec->head.bcd_other_start[slot];
            BACKUP_PARTITION_INFO* os = other ? nullptr : p;
            for (auto* q = zov_disk_next_partition(disk, nullptr); q && !os;
                 q = zov_disk_next_partition(disk, q))
                if (ActiveNonContainer(q) && source_start(q) == other)
                    os = q;
            if (!os || !Letter(os))
                continue;
            const BCD_ENTRY& e = listing.entries[index];
            failed += SetUnlessBoot(store, e, "device", e.device, Letter(p));
            if (!e.osdevice.empty())
                failed += SetUnlessBoot(store, e, "osdevice", e.osdevice, Letter(os));
        }
    }
    return failed;
}

int FixBcdByLoader(_DISK_INFOMATION* disk) {
    if (!disk)
        return 1;
    BACKUP_PARTITION_INFO* boot = nullptr;
    std::vector<BACKUP_PARTITION_INFO*> primaries;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!IsPrimary(p) || !Letter(p))
            continue;
        primaries.push_back(p);
        if (!boot && zov_partition_is_bootable(p))
            boot = p;
    }
    std::string store;
    BCD_LISTING listing;
    if (!boot || !UsableStoreOf(Letter(boot), store, listing))
        return 1;
    int failed = SetUnlessBoot(store, listing.entries[0], "device", listing.entries[0].device, Letter(boot));
    std::vector<bool> marked(primaries.size(), false);
    // The next partition holding the loader, those not chosen yet first.
    auto choose = [&](bool (*holds)(char)) -> BACKUP_PARTITION_INFO* {
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < primaries.size(); ++i)
                if ((pass == 1 || !marked[i]) && holds(Letter(primaries[i]))) {
                    marked[i] = true;
                    primaries[i]->head.bcd_named = 3;
                    return primaries[i];
                }
        return nullptr;
    };
    for (size_t i = 1; i < listing.entries.size(); ++i) {
        const BCD_ENTRY& e = listing.entries[i];
        if (e.identifier.empty())
            continue;
        if (EndsWithNoCase(e.path, "ntldr")) {
            if (BACKUP_PARTITION_INFO* p = choose(HoldsNtldr))
                failed += SetUnlessBoot(store, e, "device", e.device, Letter(p));
        } else if (EndsWithNoCase(e.path, "winload.exe")) {
            if (BACKUP_PARTITION_INFO* p = choose(HoldsWinload)) {
                failed += SetUnlessBoot(store, e, "device", e.device, Letter(p));
                failed += SetUnlessBoot(store, e, "osdevice", e.osdevice, Letter(p));
            }
        }
    }
    return failed;
}

int FixBcdOnePartition(BACKUP_PARTITION_INFO* part) {
    char letter = part ? Letter(part) : 0;
    std::string store;
    BCD_LISTING listing;
    const bool ntldr = HoldsNtldr(letter), winload = HoldsWinload(letter);
    if (!letter || !(ntldr || winload) || !UsableStoreOf(letter, store, listing))
        return 1;
    int failed = SetUnlessBoot(store, listing.entries[0], "device", listing.entries[0].device, letter);
    for (size_t i = 1; i < listing.entries.size(); ++i) {
        const BCD_ENTRY& e = listing.entries[i];
        if (ntldr && EndsWithNoCase(e.path, "ntldr")) {
            failed += SetUnlessBoot(store, e, "device", e.device, letter);
        } else if (winload && EndsWithNoCase(e.path, "winload.exe")) {
            failed += SetUnlessBoot(store, e, "device", e.device, letter);
            failed += SetUnlessBoot(store, e, "osdevice", e.osdevice, letter);
        }
    }
    return failed;
}

}  // namespace zovbak::postfix
