// Post-restore fixes: drive-letter scripts, the boot-time check exclusion and the boot configuration.
#include "postfix.h"

#include "restore_engine.h"

#include "zovdisk/zovdisk.h"

#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"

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

// Arguments beyond those the format names are ignored, so one helper serves scripts with one, two
// or three values. A letter travels as an int and is printed by %c. Output past 255 characters is
// cut, so a longer script has to be joined from several calls, as the whole-disk scripts do.
std::string Format(const char* fmt, int a, int b = 0, int c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

class QuietPipe : public CConsolePipe {
public:
    // Stopped here, while the FlushOutput override below is still in place: once this destructor
    // is done, virtual calls on the object go to the base class.
    ~QuietPipe() override { StopListener(); }
    void FlushOutput(const char*) override {}
};

// Runs a tool that lies in the program's own folder; PATH is not searched. A tool that is missing
// or not executable gives false before anything is launched. The tool's output is dropped, so the
// result of Launch is all a caller learns.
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

// An extended partition only holds logical ones and has no volume of its own, so the letter steps
// leave it out.
bool ActiveNonContainer(BACKUP_PARTITION_INFO* p) {
    return zov_partition_is_active(p) && !(p->head.flags & ZOV_PART_FLAG_EXTENDED);
}

}  // namespace

// Asks the loader which module holds this very function, so code linked into a shared library gets
// the library's folder, not the executable's. The trailing slash stays on, which lets RunTool
// append a bare name.
std::string ProgramFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ProgramFolder), &info) || !info.dli_fname)
        return {};
    std::string dir = info.dli_fname;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the result is then empty.
    return dir.substr(0, dir.find_last_of('/') + 1);
}

// A known letter is removed by name first; the bare REMOVE then takes a letter the record does not
// know of. NOERR lets the script go on when either finds nothing to remove.
std::string RemoveLetterScript(int disk, int partition, char letter) {
    if (IsLetter(letter))
        return Format(
            "SELECT DISK %d\r\nSELECT PARTITION %d\r\nREMOVE LETTER=%c NOERR\r\nREMOVE NOERR\r\nEXIT\r\n",
            disk, partition, letter);
    return Format("SELECT DISK %d\r\nSELECT PARTITION %d\r\nREMOVE NOERR\r\nEXIT\r\n", disk, partition);
}

// With NOERR a refused letter does not stop the script, so success of the run does not prove the
// assignment; PartFixes checks it with LettersPresent.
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
        // The 6 is the length of the closing "EXIT\r\n", so the finished script is at most 2047
        // bytes. A partition's commands go in whole or not at all: a block of 57 bytes still fits
        // after 1984 (1984 + 57 + 6 = 2047) but not after 1985, and the partitions from there on
        // are left out.
        if (s.size() + part.size() + 6 > 2047)
            break;
        s += part;
    }
    return s + "EXIT\r\n";
}

// Takes the letters GiveDiskLetters put in the records; a partition without one is passed over.
// The size limit works as in RemoveDiskLettersScript.
std::string AssignDiskLettersScript(_DISK_INFOMATION* disk) {
    std::string s = Format("SELECT DISK %d\r\n", int(disk->disk_number));
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        if (!ActiveNonContainer(p) || !IsLetter(char(p->head.drive_letter)))
            continue;
        std::string part =
            Format("SELECT PARTITION %d\r\nASSIGN LETTER=%c NOERR\r\n", Number(p), p->head.drive_letter);
        // ACTIVE works on the partition selected last, so it must stay in the same block, after
        // its SELECT PARTITION.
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

// diskpart reads its commands from a file, so the script goes into a fresh private folder, which
// is removed again whether or not the run succeeded.
bool RunDiskpartScript(const std::string& script) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zovdp.XXXXXX";
    // mkdtemp replaces the X's in place, so the file path can only be built from `dir` after this
    // call.
    if (!::mkdtemp(dir.data()))
        return false;  // mkdtemp makes it 0700
    std::string path = dir + "/scripts.txt";
    // O_EXCL makes the open fail if the name already exists, so nothing but a newly created file
    // is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A short write counts as failure; otherwise diskpart would run a script cut off in the
    // middle.
    bool ok = fd >= 0 && ::write(fd, script.data(), script.size()) == ssize_t(script.size());
    if (fd >= 0)
        ::close(fd);
    // The script is deleted right after this call, so RunTool must not return before diskpart has
    // read it. The file goes before the folder, as rmdir removes only an empty one.
    if (ok)
        ok = RunTool("diskpart", {"/s", path});
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return ok;
}

// Characters that are not letters are dropped: "c1d" gives "/x", "C:", "D:".
std::vector<std::string> ExcludeArguments(const std::string& letters) {
    std::vector<std::string> args{"/x"};
    for (char c : letters)
        if (IsLetter(c))
            args.push_back(std::string(1, char(std::toupper(static_cast<unsigned char>(c)))) + ":");
    return args;
}

bool ExcludeFromCheck(const std::string& letters) {
    std::vector<std::string> args = ExcludeArguments(letters);
    // A size of 1 means "/x" alone, with no volume to exclude; the tool is then not run and the
    // result is false.
    return args.size() > 1 && RunTool("chkntfs", args);
}

// Points one element of one boot entry at a drive, for example /store S /set ID osdevice
// partition=D:. Identifier and letter are checked before they reach the command line. With an
// empty store the option is left out and bcdedit works on the system store.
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

// Gives the letter in upper case, or 0 for none, so callers can use the result as a condition too.
char Letter(BACKUP_PARTITION_INFO* p) {
    char c = char(p->head.drive_letter);
    return IsLetter(c) ? char(std::toupper(static_cast<unsigned char>(c))) : 0;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The length test comes first because s.size() - n would wrap around for a string shorter than
    // the suffix.
    return s.size() >= n && StartsWithNoCase(s.substr(s.size() - n), suffix);
}

// Sets one element unless its value is "boot", which names the boot partition and stays.
int SetUnlessBoot(const std::string& store, const BCD_ENTRY& e, const char* element, const std::string& now,
                  char letter) {
    // The result is a failure count of 0 or 1 that callers add up. An entry that is left alone,
    // also one without an identifier, counts as 0.
    if (now == "boot" || e.identifier.empty())
        return 0;
    return SetBcdDevice(store, e.identifier, element, letter) ? 0 : 1;
}

}  // namespace

// Block devices are told apart by the device number they stand for, so two nodes of one disk are
// equal. Files are told apart by filesystem and inode, so links to one image are equal. An empty
// path or a failed stat returns before `ok` is set.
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

// The block flag must agree too: a file's st_dev can equal the st_rdev of the device its
// filesystem lies on.
bool SameThing(const Identity& a, const Identity& b) {
    return a.ok && b.ok && a.block == b.block && a.dev == b.dev && a.ino == b.ino;
}

bool TableEntryIs(int number, const std::string& path) {
    std::string entry;
    if (number < 0 || !platform::win32::DiskPath(number, entry))
        return false;
    // Equal paths are accepted without a stat; only differing ones, such as a link and its target,
    // need the identity check.
    if (entry == path)
        return true;
    return SameThing(IdentityOf(entry), IdentityOf(path));
}

// Bit 0 of the mask is A, so C is bit 2: a mask of 0xC means C and D are taken and the result
// starts with E. The order is ascending, and the functions that hand out letters take from the
// front.
std::string FreeLetters() {
    DWORD used = platform::win32::GetLogicalDrives();
    std::string free;
    for (char c = 'C'; c <= 'Z'; ++c)
        if (!(used & (1u << (c - 'A'))))
            free += c;
    return free;
}

// A letter already in the record is kept. Otherwise the first free one is moved from `free` into
// the record, so that it cannot be given twice.
bool GivePartitionLetter(BACKUP_PARTITION_INFO* part, std::string& free) {
    if (Letter(part))
        return true;
    if (free.empty())
        return false;
    part->head.drive_letter = uint8_t(free.front());
    free.erase(0, 1);
    return true;
}

// Replaces the letters in the records even where one is set, unlike GivePartitionLetter. With
// "EFG" and two partitions they get E and F, and "G" remains. When letters run out, the remaining
// partitions keep what they had and the result is false.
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

// An empty list gives true, as there is nothing to miss.
bool LettersPresent(const std::string& letters) {
    for (char c : letters) {
        platform::win32::DriveInfo drive;
        if (!platform::win32::GetDrive(c, drive))
            return false;
    }
    return true;
}

// Repairs the boot store from what the source's records say about its entries, and returns the
// number of failed changes. A missing disk, boot partition or usable store also counts as 1.
int FixBcdByRecord(_DISK_INFOMATION* disk, _DISK_INFOMATION* source) {
    if (!disk || !source)
        return 1;
    // Records name partitions by their start on the source disk. The restored partition may start
    // elsewhere, so comparisons go through its source when it has one.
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
    // The store is reached through the boot partition's letter. The code below reads entries[0]
    // unchecked, so a true result has to mean a listing with at least one entry.
    if (!manager || !UsableStoreOf(Letter(manager), store, listing))
        return 1;
    int failed =
        SetUnlessBoot(store, listing.entries[0], "device", listing.entries[0].device, Letter(manager));
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) {
        // The boot fields are read from the source partition's record, while letters come from the
        // restored partition.
        BACKUP_PARTITION_INFO* rec = p->source ? p->source : p;
        if (!IsPrimary(p) || !Letter(p) || rec->head.bcd_named == 0)
            continue;
        for (int slot = 0; slot < 3; ++slot) {
            uint32_t index = rec->head.bcd_index[slot];
            // Index 0 marks an unused slot, as entry 0 was dealt with above. An index past the end
            // does not match this listing and is passed over.
            if (index == 0 || index >= listing.entries.size())
                continue;
            // Zero means that the system lies on this same partition. Otherwise it is the source
            // start of another one: with 206848, osdevice gets the letter of the partition that
            // began at 206848 on the source, while device still gets this one's.
            uint64_t other = rec->head.bcd_other_start[slot];
            BACKUP_PARTITION_INFO* os = other ? nullptr : p;
            for (auto* q = zov_disk_next_partition(disk, nullptr); q && !os;
                 q = zov_disk_next_partition(disk, q))
                if (ActiveNonContainer(q) && source_start(q) == other)
                    os = q;
            // Checked before either element is changed, so an entry is not left with a new device
            // and an old osdevice.
            if (!os || !Letter(os))
                continue;
            const BCD_ENTRY& e = listing.entries[index];
            failed += SetUnlessBoot(store, e, "device", e.device, Letter(p));
            // Setting an element an entry lacks would add it, so osdevice is touched only where
            // the listing shows one.
            if (!e.osdevice.empty())
                failed += SetUnlessBoot(store, e, "osdevice", e.osdevice, Letter(os));
        }
    }
    return failed;
}

// Works without records: it matches each entry's loader path with the partitions that hold such a
// loader. It returns the number of failed changes, or 1 when there is no disk, bootable primary
// partition with a letter, or usable store.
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
        // The first pass takes only partitions not chosen yet, the second any that fits. With two
        // partitions holding winload and three such entries, the third entry gets the first
        // partition again. The marks are shared by both loader kinds.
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
        // Skipped before choose is called, since an entry that cannot be changed would otherwise
        // use up a partition.
        if (e.identifier.empty())
            continue;
        if (EndsWithNoCase(e.path, "ntldr")) {
            // An ntldr entry gets only its device set. An entry whose loader is found on no
            // partition stays as it is and is not counted as failed.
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

// For a single restored partition there is nothing to choose: each entry whose loader kind this
// partition holds is pointed at it. The partition must carry both a loader and the store,
// otherwise the result is 1.
int FixBcdOnePartition(BACKUP_PARTITION_INFO* part) {
    char letter = part ? Letter(part) : 0;
    std::string store;
    BCD_LISTING listing;
    // These run before the letter is tested, so both must accept 0.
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

// ---- the sequences of a restore: the letters before a copy, the fixes after it, in their order ----

using rjob::Pause;
using rjob::RealDisk;
using rjob::ReloadTable;
using rjob::RestoreJob;
using rjob::SourceOf;

namespace {

void FixWarn(RestoreJob& job, const WString& text) {
    // The text is passed as an argument, not as the format, so a percent sign in a device path is
    // printed as it stands.
    ZovTrace(ZOV_TRACE_WARN, 0, __func__, __FILE__, __LINE__, u"%s", text);
    ZOVRES_WARN(job, text);
}

// Letters move in the recovery environment only on Windows 7, elsewhere on every system but Windows
// 2000; this system is neither.
bool LetterCondition(RESTORE_PARAM* param) {
    return param->recovery_env == 0;
}

// diskpart selects a disk by its number in the platform disk table: a script runs only when that entry
// is the very device or image file the destination was opened from.
bool ScriptTarget(RestoreJob& job, _DISK_INFOMATION* disk) {
    _DISK_INFOMATION* real = RealDisk(disk);
    // Both numbers must agree because the scripts are built with the number of `disk`, while the
    // table is checked with that of the real disk.
    if (disk->disk_number == real->disk_number &&
        postfix::TableEntryIs(int(real->disk_number),
                              platform::win32::ToUtf8(std::u16string(real->device_path))))
        return true;
    FixWarn(job, platform::win32::Format(
                     WStringView(
                         u"disk %u of the disk table is not the destination %s; its drive letters and boot "
                         u"configuration are left as they are"),
                     real->disk_number, WString(real->device_path)));
    return false;
}

void Settle(_DISK_INFOMATION* disk) {
    unsigned parts = 0;
    for (auto* p = zov_disk_next_partition(disk, nullptr); p; p = zov_disk_next_partition(disk, p)) ++parts;
    // Grows with the number of partitions: four give 1000 * 4 + 5000 = 9000.
    Pause(1000 * parts + 5000);
}

// An image file has no drive letters to move: the letter steps pass it over without a word.
bool HasLetters(_DISK_INFOMATION* disk) {
    return RealDisk(disk)->is_block_device != 0;
}

// The first partition with a known source disk decides for the whole disk. Null sends
// WholeDiskFixes to the loader search.
_DISK_INFOMATION* SourceDiskOf(_DISK_INFOMATION* rd) {
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        if (BACKUP_PARTITION_INFO* src = SourceOf(p); src && src->disk)
            return src->disk;
    return nullptr;
}

}  // namespace

// Before a whole disk is written: the letters of its partitions go.
void RemoveDiskLetters(RestoreJob& job, _DISK_INFOMATION* rd) {
    RESTORE_PARAM* param = &job.param;
    // ScriptTarget comes last because it warns when it fails; an image file or the recovery
    // environment has to drop out before that.
    if (!LetterCondition(param) || !HasLetters(rd) || !ScriptTarget(job, rd))
        return;
    // The partitions are listed from the real disk, not from `rd`. A failure only warns, and the
    // restore goes on.
    if (!postfix::RunDiskpartScript(postfix::RemoveDiskLettersScript(RealDisk(rd))))
        ZOVRES_WARN(job, u"Disk: removing drive letter failed!");
}

// Before one partition is written: its letter goes.
void RemovePartLetter(RestoreJob& job, BACKUP_PARTITION_INFO* dst) {
    RESTORE_PARAM* param = &job.param;
    if (!LetterCondition(param) || !HasLetters(dst->disk) || !ScriptTarget(job, dst->disk))
        return;
    if (!postfix::RunDiskpartScript(postfix::RemoveLetterScript(
            int(dst->disk->disk_number), int(dst->part_number ? dst->part_number : dst->head.part_number),
            char(dst->head.drive_letter))))
        ZOVRES_WARN(job, u"Partition: removing drive letter failed!");
}

// The order matters: free letters are noted before the table is reloaded, stray letters are
// cleared before the planned ones are assigned, and the boot store comes last because it is
// reached by letter.
void WholeDiskFixes(RestoreJob& job, _DISK_INFOMATION* rd) {
    RESTORE_PARAM* param = &job.param;
    std::string free = postfix::FreeLetters();
    // GiveDiskLetters eats up `free`, but the cleaning step below needs the full list.
    const std::string was_free = free;
    if (!postfix::GiveDiskLetters(rd, free))
        ZOVRES_WARN(job, u"Disk: No enough free drive letter!!");
    // Without a reloaded table the system does not know the new partitions, so neither letters nor
    // boot store can be worked on.
    if (!ReloadTable(job, rd, u"Disk: Reloading Partition Table failed!"))
        return;
    if (!ScriptTarget(job, rd))
        return;
    const int n = int(rd->disk_number);
    if (LetterCondition(param) && HasLetters(rd)) {
        postfix::RunDiskpartScript(postfix::RecoverDiskScript(n));
        Settle(rd);
        // A letter that was free at the start and is in use now was given out since then. Taking
        // it back makes room for the planned assignment.
        postfix::RunDiskpartScript(postfix::RemoveFreeLettersScript(n, was_free));
        Pause(2000);
        const std::string letters = postfix::DiskLetters(rd);
        // The script ignores refused letters through NOERR, so the letters themselves are looked
        // up as well.
        if (!postfix::RunDiskpartScript(postfix::AssignDiskLettersScript(rd)) ||
            !postfix::LettersPresent(letters))
            ZOVRES_WARN(job, u"Disk: assigning drive letter failed!!");
        // One call: each call replaces the list of excluded volumes.
        if (!letters.empty())
            postfix::ExcludeFromCheck(letters);
    }
    // This part stands outside the letter condition, so it also runs when the letter steps were
    // passed over. The failure counts are not used.
    _DISK_INFOMATION* source = SourceDiskOf(rd);
    if (source && source->boot_kind == 2)
        postfix::FixBcdByRecord(rd, source);
    else
        postfix::FixBcdByLoader(rd);
}

// Like WholeDiskFixes for one partition, but the neighbours stay untouched: a letter the record
// already has is kept, no other letters are removed, and a failed reload does not end the
// sequence.
void PartFixes(RestoreJob& job, BACKUP_PARTITION_INFO* src, BACKUP_PARTITION_INFO* dst) {
    RESTORE_PARAM* param = &job.param;
    _DISK_INFOMATION* disk = dst->disk;
    std::string free = postfix::FreeLetters();
    if (!postfix::GivePartitionLetter(dst, free))
        ZOVRES_WARN(job, u"Partition: No enough free drive letter!");
    ReloadTable(job, disk, u"Disk: Reloading Partition Table failed!");
    if (disk->is_block_device)
        Pause(5000);
    if (!ScriptTarget(job, disk))
        return;
    // Read only now, as GivePartitionLetter may just have changed it.
    const char letter = char(dst->head.drive_letter);
    if (LetterCondition(param) && HasLetters(disk)) {
        postfix::RunDiskpartScript(postfix::RecoverDiskScript(int(disk->disk_number)));
        if (!postfix::RunDiskpartScript(postfix::AssignLetterScript(
                int(disk->disk_number), int(dst->part_number ? dst->part_number : dst->head.part_number),
                letter)) ||
            !postfix::LettersPresent(std::string(1, letter)))
            ZOVRES_WARN(job, u"Partition: assigning drive letter failed!");
        postfix::ExcludeFromCheck(std::string(1, letter));
    }
    // The boot store is touched only if the job asks for a bootable partition or it is one
    // already, if it is primary on both source and destination, and if a loader is found on it.
    if (!(param->set_bootable || zov_partition_is_bootable(dst)))
        return;
    if (!zov_partition_is_primary(dst) || !zov_partition_is_primary(src))
        return;
    if (!postfix::HoldsNtldr(letter) && !postfix::HoldsWinload(letter))
        return;
    postfix::FixBcdOnePartition(dst);
}

}  // namespace zovbak::postfix
