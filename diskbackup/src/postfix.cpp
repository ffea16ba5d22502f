// Post-restore fixes: drive-letter scripts, the boot-time check exclusion and the boot configuration.
#include "postfix.h"

#include "zovdisk/zovdisk.h"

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
                                        int(p->head.part_number), letter)
                               : Format("SELECT PARTITION %d\r\nREMOVE NOERR\r\n", int(p->head.part_number));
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
        std::string part = Format("SELECT PARTITION %d\r\nASSIGN LETTER=%c NOERR\r\n",
                                  int(p->head.part_number), p->head.drive_letter);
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
    for (char c : letters) s += Format("SELECT VOLUME %c\r\nREMOVE NOERR\r\n", c);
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

}  // namespace zovbak::postfix
