/*
 * Gives the recovery code its drive and path lookup, its copy and checksum loops, and its
 * reporting. An Operation object claims the single running slot and publishes the notify pointer
 * and byte counters as globals; the copy and checksum loops report through these and poll them for
 * cancellation. The caller sets g_TotalBytes after creating the Operation, since the constructor
 * clears it. Paths are built from a drive's mount point by a lookup that ignores case, so
 * Windows-style names work on case-sensitive file systems. Failures are passed on through the last
 * error code, which the message function preserves.
 */
#include "recovery_common.h"

#include "zovpub2/apputil.h"
#include "zovpub2/bootmenu.h"

#include "platform/win32/dirs.h"
#include "platform/win32/disktable.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"
#include "zovpub/errors.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/util.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace platform::win32;

namespace zovpub2::recovery {

// Borrowed from the caller for the life of the Operation and never deleted here. It is null at
// other times, so each use checks it first.
IZovNotify2* g_pNotify = nullptr;
uint64_t g_TotalBytes = 0;
uint64_t g_CopiedBytes = 0;

namespace {

// The extended attribute through which ntfs-3g exposes the NTFS attribute word, in big-endian byte
// order.
constexpr char kNtfsAttrib[] = "system.ntfs_attrib_be";

// Held by the running operation; a second one, from any thread, is refused rather than waiting.
std::atomic<bool> g_operationBusy{false};

ZOVSTR g_strings[] = {
    {kStrFileNotExist, u"The following file is missing:\n%s"},
    {kStrNotMbrDisk, u"The disk%u isn't with a DOS type partition table!"},
    {kStrModifyMbrFailed, u"Modifying mbr failed!"},
    {kStrGrubStart, u"Boot up "},
    {kStrGrubRestart, u"Restart the computer"},
    {kStrGrubShutdown, u"Power off the computer"},
    {kStrBakLocSameSysDrv,
     u"The drive which stores the backup files can not be the same as the system drive %c:."},
    {nullptr, nullptr},
};

// Meant for one-line files such as those in sysfs; the line end is removed so that the value can
// be compared or used as a path.
bool ReadLine(const std::string& file, std::string& value) {
    if (!ReadWholeFile(file, value, 4096))
        return false;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return true;
}

// Returns the path unchanged if it cannot be resolved, so callers check afterwards whether the
// result exists.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A block device's identity for matching disk-table entries: its device number, and for a loop
// device its backing file and byte offset.
struct BlockId {
    dev_t dev = 0;
    std::string backing;
    uint64_t offset = 0;
};

BlockId IdOfSysBlock(const std::string& sys) {
    BlockId id;
    std::string devText;
    unsigned ma = 0, mi = 0;
    // The file holds the two numbers as text: "8:16" becomes makedev(8, 16). If it cannot be read,
    // dev stays 0.
    if (ReadLine(sys + "/dev", devText) && sscanf(devText.c_str(), "%u:%u", &ma, &mi) == 2)
        id.dev = makedev(ma, mi);
    std::string v;
    // Only loop devices have these entries; for other disks backing stays empty and offset 0.
    if (ReadLine(sys + "/loop/backing_file", v))
        id.backing = RealPath(v);
    if (ReadLine(sys + "/loop/offset", v))
        id.offset = strtoull(v.c_str(), nullptr, 10);
    return id;
}

}  // namespace

WString LangText(const WCHAR* key) {
    static std::once_flag once;
    // The table is prepared on first use, once even when several threads ask for text together. An
    // unknown key gives an empty string, not null.
    std::call_once(once, [] { ZovInitializeLang(g_strings, ZOV_MODULE_PUB2); });
    const WCHAR* t = ZovGetLangText(g_strings, key);
    return t ? WString(t) : WString();
}

bool IsDriveLetter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR UpperLetter(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? WCHAR(c - u'a' + u'A') : c;
}

// Root comes back without trailing slashes: "/mnt/c/" becomes "/mnt/c", and "/" becomes empty.
// That suits FindPath and JoinPath, but system calls need "/" put back for the empty case.
bool DriveRoot(WCHAR drive, std::string& root) {
    DriveInfo d;
    if (!IsDriveLetter(drive) || !GetDrive(char(drive), d)) {
        SetLastError(ERROR_INVALID_DRIVE);
        return false;
    }
    root = d.mountPoint;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return true;
}

UINT DriveTypeOf(WCHAR letter) {
    if (!IsDriveLetter(letter))
        return DRIVE_NO_ROOT_DIR;
    UINT t = GetDriveType(char(letter));
    // A fixed drive is looked at again through its mount path, and that answer replaces the first
    // one.
    if (t == DRIVE_FIXED) {
        std::string root;
        if (DriveRoot(letter, root))
            t = GetDriveTypeOfPath(root.empty() ? "/" : root);
    }
    return t;
}

// Tries the partition lookup first and falls back to the mounted file system. Start is optional
// and is written only when a disk was found.
int DriveDiskNumber(WCHAR drive, uint64_t* start) {
    ULONGLONG first = 0;
    LONG n = ZovGetPartDiskNumber(drive, &first);
    if (n >= 0) {
        if (start)
            *start = first;
        return int(n);
    }
    return FolderDiskNumber(drive, start);
}

// A drive the drive table names by folder, or a partition on a loop device over an image file of the
// disk table: found through the device number of the mounted file system.
int FolderDiskNumber(WCHAR drive, uint64_t* start) {
    std::string root;
    if (!DriveRoot(drive, root))
        return -1;
    struct stat st;
    if (::stat(root.empty() ? "/" : root.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    // The entry in /sys/dev/block is a link named by major and minor number; resolving it leads to
    // the device's own directory, whose parent is needed below.
    std::string sys = RealPath("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev)));
    uint64_t first = 0;
    std::string v;
    if (PathExists(sys + "/partition")) {
        // Sysfs counts the start in 512-byte sectors whatever the sector size of the disk: 2048
        // gives 1048576 bytes.
        if (ReadLine(sys + "/start", v))
            first = strtoull(v.c_str(), nullptr, 10) * 512;
        // A partition's directory lies inside that of its disk, so dropping the last part turns
        // ".../sda/sda1" into ".../sda".
        sys = sys.substr(0, sys.rfind('/'));
    }
    // Also ends the search for file systems without a block device, whose number has no entry in
    // sysfs.
    if (!PathExists(sys + "/dev")) {
        SetLastError(ERROR_NOT_FOUND);
        return -1;
    }
    BlockId id = IdOfSysBlock(sys);
    // The start is wanted relative to the image file, so the loop device's own offset is added. A
    // partition at 1048576 on a loop device with offset 512 starts at 1049088.
    first += id.offset;
    for (const DiskEntry& d : ListDisks()) {
        struct stat ds;
        if (::stat(d.path.c_str(), &ds) != 0)
            continue;
        // Block devices are compared by device number, since one disk can have several paths. An
        // image file is matched by the resolved path of the loop device's backing file.
        bool match = S_ISBLK(ds.st_mode)
                         ? ds.st_rdev == id.dev
                         : (S_ISREG(ds.st_mode) && !id.backing.empty() && RealPath(d.path) == id.backing);
        if (match) {
            if (start)
                *start = first;
            return d.number;
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return -1;
}

// Adds a slash only where one is missing: "/" and "a" give "/a". An empty first part also gives
// "/a", which is how the stripped root from DriveRoot becomes an absolute path.
std::string JoinPath(const std::string& a, const std::string& b) {
    if (b.empty())
        return a;
    return (a.empty() || a.back() != '/') ? a + "/" + b : a + b;
}

WString Wide(const std::string& utf8) {
    return FromUtf8(utf8);
}

// Accepts both slash styles and drops empty parts, so "windows//system32/" gives two components.
std::vector<std::string> SplitComponents(const std::string& rel) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find_first_of("/\\", i);
        if (j == std::string::npos)
            j = rel.size();
        if (j > i)
            parts.push_back(rel.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// Resolves one component at a time. An exact name wins; otherwise the folder is listed and the
// first name equal without regard to case is taken, so "windows/system32" can find
// "Windows/System32". The result is always a path, even if nothing exists there, so callers test
// it themselves.
std::string FindPath(const std::string& base, const std::string& rel) {
    std::string path = base;
    bool exists = true;
    for (const std::string& comp : SplitComponents(rel)) {
        std::string chosen = comp;
        if (exists) {
            std::string folder = path.empty() ? "/" : path;
            if (!PathExists(JoinPath(folder, comp))) {
                std::vector<FindData> entries;
                // Cleared before the listing, so that a failed listing counts as no match. From
                // then on the remaining components are appended as given, without touching the
                // disk.
                exists = false;
                if (ListDirectory(folder, "*", entries)) {
                    for (const auto& e : entries)
                        if (EqualsNoCase(FromUtf8(e.name), FromUtf8(comp))) {
                            chosen = e.name;
                            exists = true;
                            break;
                        }
                }
            }
        }
        path = JoinPath(path, chosen);
    }
    return path;
}

// A folder that cannot be listed gives the same empty result as one without matches.
std::vector<std::string> MatchFiles(const std::string& folder, const std::string& pattern) {
    std::vector<FindData> entries;
    std::vector<std::string> out;
    if (!ListDirectory(folder, pattern, entries))
        return out;
    for (const auto& e : entries)
        if (e.isRegular)
            out.push_back(e.name);
    return out;
}

std::string ProgramFolder() {
    std::string p = ZovProgramFolder();
    if (p.empty() || p.back() != '/')
        p += '/';
    return p;
}

std::string ConsoleSourceFolder() {
    CZovCfg cfg(Wide(ProgramFolder() + "Settings.ini"));
    std::string src = ToUtf8(cfg.GetStringValue(u"Settings", u"ConsoleSource", u""));
    // Only an absolute path is accepted; an empty or relative setting falls back to the program
    // folder.
    if (src.empty() || src[0] != '/')
        return ProgramFolder();
    if (src.back() != '/')
        src += '/';
    return src;
}

// ---- the running operation ----

Operation::Operation(IZovNotify2* notify) {
    bool expected = false;
    // Exactly one caller can change false to true. The acquire here pairs with the release in the
    // destructor, so the new owner sees the globals as the last one left them.
    if (!g_operationBusy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        SetLastError(ERROR_BUSY);
        return;
    }
    owner_ = true;
    g_pNotify = notify;
    g_TotalBytes = 0;
    g_CopiedBytes = 0;
}

Operation::~Operation() {
    if (!owner_)
        return;
    // Must come before the slot is released; the other way round, this could wipe the pointer a
    // new operation has just set.
    g_pNotify = nullptr;
    g_operationBusy.store(false, std::memory_order_release);
}

UINT NotifyMessageList(UINT kind, const WCHAR* format, FormatArgs args) {
    // Saved first and restored at the end, because formatting, tracing and the callback may change
    // it. Callers can therefore report and then return false with their own error intact.
    DWORD err = GetLastError();
    WString text = FormatList(format ? format : u"", args);
    // Kind 5 is used within the library: it adds a second line of error text and goes out as
    // ZOV_REPORT_ERROR. Other kinds pass unchanged.
    if (kind == 5) {
        text += u"\r\n" + ZovFormatMessage(-1);
        kind = ZOV_REPORT_ERROR;
    }
    RTRACE(ZOV_TRACE_ERROR, 0, u"%s", text);
    UINT answer = g_pNotify ? g_pNotify->Report(kind, text.c_str()) : 0;
    SetLastError(err);
    return answer;
}

void NotifyProgress(uint64_t bytes) {
    g_CopiedBytes += bytes;
    // Capped so that a file which grew after the total was taken cannot push the result over 100.
    // With 512 of 2048 bytes the percentage is 25; with a total of 0 it stays 0.
    if (g_CopiedBytes > g_TotalBytes)
        g_CopiedBytes = g_TotalBytes;
    DWORD percent = g_TotalBytes ? DWORD(double(g_CopiedBytes) / double(g_TotalBytes) * 100.0) : 0;
    if (g_pNotify)
        g_pNotify->Progress(percent & 0xFFFF, 0);
}

bool IsCancelled() {
    return g_pNotify && g_pNotify->IsCancelled();
}

// Copies in blocks of 64 KB and reports each block as progress. On cancellation or an error after
// the target was opened, the partial target is deleted, so a false result leaves no half-written
// file to be taken for a whole one.
bool CopyFileWithProgress(const std::string& source, const std::string& target) {
    if (g_pNotify)
        g_pNotify->Report(ZOV_REPORT_STATUS, Wide(target).c_str());
    File in, out;
    if (!in.Open(source, Access::Read, OPEN_EXISTING, kFileRegularOnly)) {
        NotifyMessage(5, u"Failed to open source file %s.", Wide(source));
        return false;
    }
    if (!out.Open(target, Access::ReadWrite, CREATE_ALWAYS, kFileNoFollow)) {
        NotifyMessage(5, u"Failed to create destination file %s.", Wide(target));
        return false;
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        size_t got = 0;
        bool readOk = in.Read(buffer.data(), buffer.size(), got);
        // A good read of zero bytes is the end of the file. Success also needs the flush, since a
        // write error may show up only there.
        if (readOk && got == 0) {
            if (out.Flush())
                return true;
            break;
        }
        // Checked between reading and writing a block. Cancelling sets ERROR_CANCELLED and gives
        // no error message, unlike the failures that leave the loop.
        if (IsCancelled()) {
            out.Close();
            DeleteFile(target);
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        if (!readOk || !out.Write(buffer.data(), got))
            break;
        NotifyProgress(got);
    }
    // Reported before the clean-up, while the last error still belongs to the failed step.
    NotifyMessage(5, u"Failed to copy %s to %s.", Wide(source), Wide(target));
    out.Close();
    DeleteFile(target);
    return false;
}

bool CopyFolderFiles(const std::string& pattern, const std::string& targetFolder,
                     const std::string& sourceFolder) {
    // Copying a folder onto itself would empty each file as it is opened with CREATE_ALWAYS, so
    // this counts as already done.
    if (PathEqualsNoCase(Wide(targetFolder), Wide(sourceFolder)))
        return true;
    if (!IsDirectory(targetFolder) && !MakeDirs(targetFolder, 0755)) {
        NotifyMessage(0, u"Failed to create directory %s.", Wide(targetFolder));
        return false;
    }
    bool ok = true;
    for (const auto& name : MatchFiles(sourceFolder, pattern)) {
        std::string target = JoinPath(targetFolder, name);
        // An older target marked read-only could refuse to be replaced. The result is ignored
        // because the target often does not exist yet.
        SetDosAttributes(target, FILE_ATTRIBUTE_NORMAL);
        // The first failure ends the loop. Files already copied stay, and it is for the caller to
        // remove them, as ZovChangeBakLocation does.
        ok = CopyFileWithProgress(JoinPath(sourceFolder, name), target);
        if (!ok)
            break;
    }
    return ok;
}

bool GetFileCrc32(const std::string& path, uint32_t& crcOut) {
    File f;
    if (!f.Open(path, Access::Read, OPEN_EXISTING, kFileRegularOnly)) {
        NotifyMessage(5, u"Failed to open file %s.", Wide(path));
        return false;
    }
    std::vector<uint8_t> buffer(65536);
    // Calling crc32 with a null buffer yields the starting value zlib requires. The output
    // parameter is written only after the whole file was read.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        if (IsCancelled()) {
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        size_t got = 0;
        if (!f.Read(buffer.data(), buffer.size(), got)) {
            NotifyMessage(5, u"Failed to read file %s.", Wide(path));
            return false;
        }
        if (got == 0)
            break;
        crc = crc32(crc, buffer.data(), uInt(got));
        // Checksum reads count as progress as well, so a total that covers CompareFileCrc has to
        // include both files.
        NotifyProgress(got);
    }
    crcOut = uint32_t(crc);
    return true;
}

bool CompareFileCrc(const std::string& source, const std::string& copy) {
    if (g_pNotify)
        g_pNotify->Report(ZOV_REPORT_STATUS, Wide(copy).c_str());
    uint32_t a = 0, b = 0;
    if (!GetFileCrc32(source, a) || !GetFileCrc32(copy, b))
        return false;
    if (a != b) {
        NotifyMessage(0, u"File %s crc is incorrect.", Wide(copy));
        // Set after the message, to replace the older code that NotifyMessageList restores.
        SetLastError(ERROR_CRC);
        return false;
    }
    return true;
}

uint64_t SumFileSizes(const std::string& folder, const std::string& pattern, UINT unit) {
    std::vector<FindData> entries;
    uint64_t sum = 0;
    if (!ListDirectory(folder, pattern, entries))
        return 0;
    for (const auto& e : entries) {
        uint64_t s = e.size;
        // Rounds each size up to a multiple of unit, for space counted in whole clusters: with
        // unit 4096, 5000 becomes 8192 and 4096 stays. Unit 0 keeps exact sizes.
        if (unit != 0 && s % unit != 0)
            s += unit - s % unit;
        sum += s;
    }
    return sum;
}

bool SetDosAttributes(const std::string& path, DWORD attributes) {
    // NTFS through ntfs-3g keeps the real attribute word; elsewhere the platform's stand-in.
    uint8_t be[4];
    if (::getxattr(path.c_str(), kNtfsAttrib, be, sizeof be) == sizeof be) {
        uint32_t word = uint32_t(be[0]) << 24 | uint32_t(be[1]) << 16 | uint32_t(be[2]) << 8 | be[3];
        constexpr uint32_t kOurs = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        // Replaces just the read-only, hidden and system bits and keeps the rest. A word of 0x21,
        // read-only and archive, becomes 0x20 when FILE_ATTRIBUTE_NORMAL is asked for.
        word = (word & ~kOurs) | (attributes & kOurs);
        uint8_t out[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
        if (::setxattr(path.c_str(), kNtfsAttrib, out, sizeof out, 0) == 0)
            return true;
        SetLastErrorFromErrno();
        return false;
    }
    return SetFileAttributes(path, attributes);
}

// Creates the missing folders one level at a time, reusing an existing one whose name differs only
// in case. Made holds the deepest folder reached, also after a failure. Attributes are applied to
// new folders only.
bool CreateFolders(const std::string& root, const std::string& rel, DWORD attributes, std::string& made) {
    made = root;
    for (const std::string& comp : SplitComponents(rel)) {
        std::string next = FindPath(made, comp);
        if (!IsDirectory(next)) {
            // A failed mkdir is accepted if the folder is there by now, as when another process
            // created it in between.
            if (::mkdir(next.c_str(), 0755) != 0 && !IsDirectory(next)) {
                SetLastErrorFromErrno();
                return false;
            }
            SetDosAttributes(next, attributes);
        }
        made = next;
    }
    return true;
}

bool WriteSystemFile(const std::string& path, const void* data, size_t size) {
    // The file may carry the read-only attribute set at the end of an earlier call, which would
    // hinder rewriting it.
    SetDosAttributes(path, FILE_ATTRIBUTE_NORMAL);
    File f;
    if (!f.Open(path, Access::ReadWrite, CREATE_ALWAYS, kFileNoFollow)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create file '%s' failed.", Wide(path));
        return false;
    }
    if ((size && !f.Write(data, size)) || !f.Flush()) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write file '%s' failed.", Wide(path));
        return false;
    }
    f.Close();
    // Applied last, once the content is flushed and the file closed, so the read-only mark cannot
    // get in the way of the write.
    SetDosAttributes(path, kHiddenSystemReadOnly);
    return true;
}

// Searches the mounted drives for a saved boot sector of the same disk and stores it at
// backupPath. The search ends at the first one that fits; if none does, nothing is written.
void CopyExistingBackup(long disk, const uint8_t* head, const std::string& backupPath) {
    std::vector<DriveInfo> drives;
    GetDrives(drives);
    for (const auto& d : drives) {
        std::string candidate = FindPath(d.mountPoint, "grubfiles/grubmbr.bak");
        if (candidate == backupPath || !IsRegularFile(candidate))
            continue;
        std::string data;
        // Only a file of exactly ZOV_GRLDR_SIZE bytes is considered, which also makes the access
        // at offset 440 below stay within the data.
        if (!ReadWholeFile(candidate, data, ZOV_GRLDR_SIZE) || data.size() != ZOV_GRLDR_SIZE)
            continue;
        const uint8_t* saved = reinterpret_cast<const uint8_t*>(data.data());
        // Bytes 440 to 443 of a master boot record hold the disk signature, so equal values tie
        // the backup to this disk. A copy that already contains this program's own loader is
        // passed over, as it is not the old boot code.
        if (IsMyGrldrMbr(saved) || memcmp(saved + 440, head + 440, 4) != 0)
            continue;
        if (SaveOldMbr(saved, backupPath))
            RTRACE(ZOV_TRACE_INFO, 0, u"Disk%d: backup '%s' copied.", int(disk), Wide(candidate));
        return;
    }
}

}  // namespace zovpub2::recovery
