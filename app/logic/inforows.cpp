/*
 * Gathers the captions and values shown as details of a disk, partition, archive or path, and
 * reads the description of an image volume from its file. ZovDescribeImageVolume fills a
 * BAKFILE_INFO that ZovArchiveFill can turn into rows, so the two must agree on its conventions,
 * such as -1 for an unknown first volume. A null disk or partition gives an empty result. Captions
 * are indexes into the UI string table, and sizes are worked out from sectors of 512 bytes.
 */
#include "zovwin/inforows.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <fstream>

#include "platform/win32/drives.h"
#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovwin/disktree.h"
#include "zovwin/strtable.h"

using platform::win32::Format;

namespace {

// These are string table indexes and must move with the table. Some rows add a value to a base
// index, such as 194 + kind, so the strings there have to stay consecutive.
enum : int {
    kDrive = 4,
    kTipInvalid = 128,
    kTipFile = 129,
    kTipDisk = 130,
    kVersion = 185,
    kSequence = 186,
    kRange = 187,
    kNoComment = 199,
    kBakDate = 242,
    kBakMode = 243,
    kComprLevel = 244,
    kComment = 246,
    kUnknown = 339,
    kLogical = 363,
    kExtended = 364,
    kDisk = 365,
    kPartition = 366,
    kOriginal = 367,
    kLinuxName = 368,
    kFileSys = 369,
    kSize = 380,
    kHeads = 381,
    kCylinders = 382,
    kSecPerTrack = 383,
    kTotal = 384,
    kStart = 385,
    kUsed = 386,
    kUnused = 387,
    kPrimary = 396,
    kYes = 439,
    kNo = 440,
    kProtected = 441,
};

WString Label(int index) {
    return GetUIString(index) + u":";
}

}  // namespace

std::vector<InfoRow> ZovDiskRows(const _DISK_INFOMATION* disk) {
    if (!disk)
        return {};
    const ZOV_DISK_GEOMETRY g = disk->geometry;
    // The size is multiplied in 64 bits: 8388608 sectors are already 4294967296 bytes, one more
    // than 32 bits can hold.
    return {
        {Label(kSize), ZovFormatSize(ULONGLONG(g.total_sectors) * 512)},
        {Label(kHeads), Format(u"%u", DWORD(g.heads))},
        {Label(kSecPerTrack), Format(u"%u", DWORD(g.sectors_per_track))},
        {Label(kCylinders), Format(u"%u", DWORD(g.cylinders))},
        {Label(kTotal), Format(u"%I64u", ULONGLONG(g.total_sectors))},
    };
}

std::vector<InfoRow> ZovPartitionRows(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    if (!disk || !part)
        return {};
    // Partitions read back from an image, and those still planned, carry no device number (-1).
    const DWORD number = part->head.part_number;
    // Number 0 counts as unnumbered as well, and the row then reads as unknown.
    const bool numbered = number != 0 && number != 0xFFFFFFFFu;
    // Disk number 1 with partition number 2 gives /dev/hdb2.
    return {
        {Label(kLinuxName),
         numbered ? Format(u"/dev/hd%c%u", WCHAR(u'a' + disk->disk_number), number) : GetUIString(kUnknown)},
        {Label(kStart), Format(u"%I64u", ULONGLONG(part->head.start))},
        {Label(kTotal), Format(u"%I64u", ULONGLONG(part->head.length))},
    };
}

InfoFill ZovArchiveFill(const BAKFILE_INFO& info, const WString& path) {
    InfoFill f;
    f.iconSource = ZOV_ICON_SHELL;
    f.title = path;
    // Type 2 gets the file text and other types the disk text, including the 3 that
    // ZovDescribeImageVolume sets.
    f.description = GetUIString(info.type == 2 ? kTipFile : kTipDisk);
    FILETIME ft;
    // Splits the 64-bit time into the two halves that ZovDescribeImageVolume joined.
    ft.dwLowDateTime = DWORD(info.time);
    ft.dwHighDateTime = DWORD(info.time >> 32);
    // Kinds 0 to 3 select strings 194 to 197 and compression levels 0 to 2 select 37 to 39; higher
    // values read as unknown.
    f.rows = {
        {GetUIString(kVersion), Format(u"%d.%d", int(info.major), int(info.minor))},
        {GetUIString(kBakDate), ZovFormatTime(ft)},
        {GetUIString(kBakMode), GetUIString(info.kind <= 3 ? 194 + info.kind : kUnknown)},
        {GetUIString(kComprLevel), GetUIString(info.compression <= 2 ? 37 + info.compression : kUnknown)},
    };
    // Volume 4 of a snapshot in volumes 3 to 5 reads 4 (3-5), or just 4 when the range is unknown.
    // A negative volume means that no single volume is described, so only the range is shown.
    if (info.volume >= 0) {
        f.rows.push_back({GetUIString(kSequence),
                          info.first >= 0 ? Format(u"%d (%d-%d)", info.volume, info.first, info.last)
                                          : Format(u"%d", info.volume)});
    } else {
        f.rows.push_back({GetUIString(kRange),
                          info.first >= 0 ? Format(u"%d-%d", info.first, info.last) : GetUIString(kUnknown)});
    }
    f.rows.push_back({GetUIString(kComment), info.comment.empty() ? GetUIString(kNoComment) : info.comment});
    return f;
}

InfoFill ZovDiskFill(const _DISK_INFOMATION* disk, bool withProtected) {
    InfoFill f;
    if (!disk)
        return f;
    f.icon = ZOV_IMAGE_DISK;
    f.iconSource = ZOV_ICON_APP;
    f.title = Format(u"%s %u", GetUIString(kDisk), disk->disk_number);
    f.description = disk->name;
    f.rows = ZovDiskRows(disk);
    if (withProtected)
        f.rows.push_back({Label(kProtected), GetUIString(kNo)});
    return f;
}

InfoFill ZovPartitionFill(const BACKUP_PARTITION_INFO* part, bool imagePart, bool partitionNumberMode,
                          bool withProtected) {
    InfoFill f;
    if (!part)
        return f;
    f.icon = ZOV_IMAGE_PARTITION;
    f.iconSource = ZOV_ICON_APP_PART;
    const WCHAR letter = part->head.drive_letter ? WCHAR(part->head.drive_letter) : u'?';
    // For a partition from an image the original letter wins over partition number mode. A letter
    // of 0 shows as a question mark.
    if (imagePart)
        f.title = Format(u"%s %c:", GetUIString(kOriginal), letter);
    else if (partitionNumberMode)
        f.title = Format(u"%s %u", GetUIString(kPartition), part->list_index);
    else
        f.title = Format(u"%s %c:", GetUIString(kDrive), letter);
    // An extended partition is recognised by its logical partitions or by MBR type 0x05 or 0x0F,
    // and this is tested before primary or logical.
    const bool container = part->logical != nullptr || part->head.type == 0x05 || part->head.type == 0x0F;
    f.description = GetUIString(container ? kExtended : zov_partition_is_primary(part) ? kPrimary : kLogical);
    // Used is capped at the length so that the unsigned subtraction below cannot wrap: length 1000
    // with 1200 used gives 1000 used and 0 unused.
    const ULONGLONG length = part->head.length, used = std::min(ULONGLONG(part->head.used_sectors), length);
    // The row of two empty strings leaves a gap between the size rows and the sector rows.
    f.rows = {
        {Label(kFileSys), part->file_system ? WString(part->file_system->name) : WString()},
        {Label(kSize), ZovFormatSize(length * 512)},
        {Label(kUsed), ZovFormatSize(used * 512)},
        {Label(kUnused), ZovFormatSize((length - used) * 512)},
        {WString(), WString()},
        {Label(kStart), Format(u"%I64u", ULONGLONG(part->head.start))},
        {Label(kTotal), Format(u"%I64u", length)},
    };
    if (withProtected)
        f.rows.push_back({Label(kProtected), GetUIString(kNo)});
    return f;
}

InfoFill ZovPathFill(const WString& path) {
    InfoFill f;
    f.iconSource = ZOV_ICON_SHELL;
    // Trailing slashes are removed so that the path can equal a mount point in the loop below; a
    // lone slash is kept as the root.
    std::string posix = platform::win32::ToUtf8(path);
    while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
    struct stat st {};
    // If the path cannot be read, the result has its icon source but no rows.
    if (::stat(posix.c_str(), &st) != 0)
        return f;
    std::vector<platform::win32::DriveInfo> drives;
    platform::win32::GetDrives(drives);
    // A path that is itself a mount point is described as a drive and returns from inside the
    // loop; other paths go on to the file rows.
    for (const auto& d : drives) {
        if (d.mountPoint != posix)
            continue;
        // Device types 2 to 6 (removable, fixed, remote, CD-ROM, RAM disk) read 279 to 283.
        const UINT type = platform::win32::GetDriveType(d.letter);
        struct statvfs vfs {};
        // If the query fails the two size rows are still there, with empty values.
        const bool sized = ::statvfs(posix.c_str(), &vfs) == 0;
        // Both block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for
        // privileged users. A drive type outside 2 to 6 reads string 278.
        f.rows = {
            {GetUIString(370), GetUIString(type >= 2 && type <= 6 ? int(277 + type) : 278)},
            {GetUIString(kFileSys),
             d.fsType.empty() ? GetUIString(kUnknown) : platform::win32::FromUtf8(d.fsType)},
            {GetUIString(kUnused), sized ? ZovFormatSize(ULONGLONG(vfs.f_bavail) * vfs.f_frsize) : WString()},
            {GetUIString(kSize), sized ? ZovFormatSize(ULONGLONG(vfs.f_blocks) * vfs.f_frsize) : WString()},
        };
        return f;
    }
    ULONGLONG created = 0, accessed = 0, written = 0;
    platform::win32::GetFileTimes(posix, &created, &accessed, &written);
    auto time = [](ULONGLONG t) {
        FILETIME ft;
        ft.dwLowDateTime = DWORD(t);
        ft.dwHighDateTime = DWORD(t >> 32);
        return ZovFormatTime(ft);
    };
    // Only regular files get a size row; folders show just their times.
    if (S_ISREG(st.st_mode))
        f.rows.push_back({GetUIString(239), ZovFormatSize(ULONGLONG(st.st_size))});
    f.rows.push_back({GetUIString(240), time(created)});
    f.rows.push_back({GetUIString(241), time(written)});
    return f;
}

// Returns TRUE only for a readable volume of a supported version that still has its own name. info
// is written after the last check, so on FALSE it keeps what the caller had in it.
BOOL ZovDescribeImageVolume(const WString& path, BAKFILE_INFO& info, int* firstErrorFlag) {
    // Either path form; the image library reads the local one. Only a file that carries the image
    // header's mark goes to the library, which reports every volume it cannot read.
    std::string posix;
    if (!ZovPosixPath(path, posix))
        return FALSE;
    struct stat st {};
    // Folders, special files and files under 1212 bytes are turned away before anything is opened.
    if (::stat(posix.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1212)
        return FALSE;
    {
        char mark[17] = {};
        std::ifstream in(posix, std::ios::binary);
        // The mark is 9 characters at offset 8, which is why 17 bytes are read. The enclosing
        // block closes the stream before the library opens the file.
        if (!in.read(mark, sizeof mark) || std::memcmp(mark + 8, "ZIR.IMAGE", 9) != 0)
            return FALSE;
    }
    const WString local = platform::win32::FromUtf8(posix);
    UINT64 time = 0;
    DWORD signature = 0, innerSeq = 0, firstCopy = 0, vol = 0, first = 0, count = 0, major = 0, minor = 0,
          kind = 0, compression = 0;
    WCHAR *folder = nullptr, *base = nullptr, *comment = nullptr;
    const int saved = firstErrorFlag ? *firstErrorFlag : 0;
    // The caller's flag is -1 during the library call and gets its old value back afterwards, so
    // this probe leaves no trace in it.
    if (firstErrorFlag)
        *firstErrorFlag = -1;
    const int ok =
        libzovimg_get_imagefile_info(local.c_str(), &time, &signature, &innerSeq, &firstCopy, &vol, &first,
                                     &count, &major, &minor, &kind, &compression, &folder, &base, &comment);
    if (firstErrorFlag)
        *firstErrorFlag = saved;
    // These guards free the three library strings on each return below, the failing ones included,
    // so the raw pointers must not be kept past this function.
    struct Free {
        WCHAR* p;
        ~Free() { libzovimg_free(p); }
    } f1{folder}, f2{base}, f3{comment};
    // Versions up to 3.4 are accepted: 2.9 and 3.4 pass, 3.5 and 4.0 do not.
    if (!ok || major > 3 || (major == 3 && minor > 4))
        return FALSE;
    // The name built from folder, base and volume number must match the given file, ignoring case.
    // A renamed volume fails here, since its neighbours could not be found through the same naming
    // rule.
    WCHAR* rebuilt = libzovimg_create_image_name(folder, base, INT(vol));
    const bool same = rebuilt && platform::win32::EqualsNoCase(rebuilt, local);
    libzovimg_free(rebuilt);
    if (!same)
        return FALSE;
    info = BAKFILE_INFO();
    // Folder and file name in the caller's form.
    const size_t slash = path.find_last_of(u"\\/");
    info.folder = slash == WString::npos ? WString() : path.substr(0, slash + 1);
    info.baseName = base ? base : u"";
    info.volumeName = slash == WString::npos ? path : path.substr(slash + 1);
    info.type = 3;
    info.major = WORD(major);
    info.minor = WORD(minor);
    const FILETIME ft = ZovImgTimeToFileTime(DWORD(time));
    info.time = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    info.kind = BYTE(kind);
    info.compression = BYTE(compression);
    info.volume = INT(vol);
    // A count of 0 means this volume does not tell the range, and both ends become -1, which
    // ZovArchiveFill tests for. First 3 with a count of 2 gives 3 to 4.
    const bool firstOfSnapshot = count != 0;
    info.first = firstOfSnapshot ? INT(first) : -1;
    info.last = firstOfSnapshot ? INT(first + count - 1) : -1;
    info.comment = comment ? comment : u"";
    return TRUE;
}
