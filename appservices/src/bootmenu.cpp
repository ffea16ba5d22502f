// The boot menu loader in a disk's first 18 sectors, its recognition, installation and removal, and
// the menu files.
#include "zovpub2/bootmenu.h"

#include "recovery_common.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/dump.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"

#include <algorithm>
#include <cstring>

using namespace platform::win32;
using namespace zovpub2::recovery;

namespace {

// IsMyGrldrMbr searches for this text, which is two characters longer than the stored one. An
// image straight from ZovGrldrImage is therefore not recognised as installed until PrepareGrldrMbr
// has replaced the text.
constexpr char kMyText[] = "Missing MyMBR-helper.";  // 21 characters
constexpr char kStoredText[] = "Missing MBR-helper.";
constexpr size_t kMyTextLen = sizeof(kMyText) - 1;
// The 19 characters of kStoredText occupy bytes 415 to 433. With the code moved to 0x600, byte 415
// lies at 0x79F, the address the assertion below ties to the boot code.
constexpr size_t kStoredTextEnd = 433;  // offset of the stored text's last byte
constexpr size_t kHotKeyText = 0x1FE8;
// Four bytes past kHotKeyText, so PrepareGrldrMbr writes "SPACE" over the "key" of "hot-key" and
// leaves "hot-SPACE".
constexpr size_t kHotKeyName = 0x1FEC;

// Boot code of the stand-in: moves itself to 0:0600, reads sector 1 (the previous master boot
// record) to 0:7C00 and starts it; without a boot signature there it prints the text at 415 and halts.
// Bytes 2-7 are the option bytes.
constexpr uint8_t kBootCode[] = {0xeb, 0x06, 0x80, 0x00, 0x20, 0x39, 0xff, 0xff, 0xfa, 0x31, 0xc0, 0x8e, 0xd0,
                                 0xbc, 0x00, 0x7c, 0x8e, 0xd8, 0x8e, 0xc0, 0xfb, 0xfc, 0xbe, 0x00, 0x7c, 0xbf,
                                 0x00, 0x06, 0xb9, 0x00, 0x01, 0xf3, 0xa5, 0xea, 0x26, 0x06, 0x00, 0x00, 0xb8,
                                 0x01, 0x02, 0xbb, 0x00, 0x7c, 0xb9, 0x02, 0x00, 0xb6, 0x00, 0xcd, 0x13, 0x72,
                                 0x0d, 0x81, 0x3e, 0xfe, 0x7d, 0x55, 0xaa, 0x75, 0x05, 0xea, 0x00, 0x7c, 0x00,
                                 0x00, 0xbe, 0x9f, 0x07, 0xac, 0x84, 0xc0, 0x74, 0x09, 0xb4, 0x0e, 0xbb, 0x07,
                                 0x00, 0xcd, 0x10, 0xeb, 0xf2, 0xf4, 0xeb, 0xfd};
static_assert(0x600 + kStoredTextEnd - 18 == 0x79F, "the code prints the text at its start");

// The caller must keep `at` plus the length within the image. Without the terminator, the text
// relies on the bytes behind it being zero or being overwritten later.
void Put(GrldrImage& img, size_t at, const char* text, bool withZero = true) {
    size_t n = strlen(text) + (withZero ? 1 : 0);
    memcpy(img.data() + at, text, n);
}

GrldrImage BuildImage() {
    // Zero-filled first: sector 1 stays empty for the previous boot record, and the zeros behind
    // the stored text end it for the printing loop.
    GrldrImage img{};
    memcpy(img.data(), kBootCode, sizeof kBootCode);
    Put(img, kStoredTextEnd - 18, kStoredText, false);
    img[510] = 0x55;
    img[511] = 0xAA;
    // Sector 2 on: the loader body's texts, the search name of its main file and the hot-key name.
    Put(img, 1024, "ZVGRLDR stand-in boot record");
    Put(img, 1024 + 64, "zvgrldr");
    Put(img, 1024 + 80, "No zvgrldr");
    Put(img, 1024 + 96, "No ZVGRLDR");
    Put(img, 1024 + 112, "menu.lst");
    Put(img, kHotKeyText, "hot-key", false);
    return img;
}

// Last non-zero byte at or below 439, not below `floor` + 1.
size_t LastNonZero(const uint8_t* s, size_t floor) {
    // Byte 439 is the last one before the 72-byte block at 440 that installation takes over from
    // the disk, so the search never touches the partition table.
    size_t p = 439;
    while (p > floor && s[p] == 0) --p;
    return p;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Entry {
    uint8_t boot, type;
    unsigned sh, ss, sc, eh, es, ec;  // CHS start and end (head, sector, cylinder)
    uint32_t start, length;
    bool used;
};

// Unpacks table entry i (0 to 3) of a 512-byte sector. The cylinder has 10 bits, the upper two of
// which share a byte with the sector: bytes 0xC1 0xFF give sector 1 and cylinder 0x300 | 0xFF =
// 1023.
Entry ReadEntry(const uint8_t* sector0, int i) {
    const uint8_t* e = sector0 + 446 + 16 * i;
    Entry r{};
    r.boot = e[0];
    r.sh = e[1];
    r.ss = e[2] & 0x3F;
    r.sc = e[3] | (unsigned(e[2] & 0xC0) << 2);
    r.type = e[4];
    r.eh = e[5];
    r.es = e[6] & 0x3F;
    r.ec = e[7] | (unsigned(e[6] & 0xC0) << 2);
    r.start = Le32(e + 8);
    r.length = Le32(e + 12);
    // Judged on all 16 bytes, so an entry of type 0 with leftover data still counts as used; both
    // table checks depend on that.
    r.used = std::any_of(e, e + 16, [](uint8_t b) { return b != 0; });
    return r;
}

// Tells whether a linear sector number and a CHS triple name the same sector under the given
// geometry. With 255 heads and 63 sectors, sector 2048 is 0/32/33: 2048 / 63 = 32, remainder 32,
// plus 1 because sectors count from 1. The cylinder is compared modulo 1024, as the field has 10
// bits. Both heads and spt must be non-zero.
bool ChsMaps(unsigned c, unsigned h, unsigned s, uint64_t lba, unsigned heads, unsigned spt) {
    uint64_t perCyl = uint64_t(heads) * spt;
    return s >= 1 && (lba / perCyl) % 1024 == c && (lba % perCyl) / spt == h && lba % spt + 1 == s;
}

// Recognises an end address that sits at the limit of the CHS fields, which is how tables mark an
// end that CHS cannot express.
bool Saturated(const Entry& e) {
    return e.es == 63 && (e.eh >= 254 || e.ec >= 1022);
}

// Tests one candidate geometry against the used entries; a single mismatch rejects it. Lengths
// must be non-zero, or `last` would fall before the start.
bool HoldsGeometry(const Entry* entries, int count, unsigned heads, unsigned spt) {
    for (int i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        uint64_t last = uint64_t(e.start) + e.length - 1;
        bool large = last >= 16450498 || Saturated(e);
        if (large) {
            // CHS addressing ends at 1024 * 255 * 63 = 16450560 sectors. For partitions reaching
            // about that far just the 255/63 geometry is accepted, and a start or end at the field
            // limits passes without matching the linear number.
            if (heads != 255 || spt != 63)
                return false;
            bool startOk = ChsMaps(e.sc, e.sh, e.ss, e.start, heads, spt) ||
                           (e.start >= 16450560 && e.ss == 63 && (e.sh >= 254 || e.sc >= 1022));
            bool endOk = Saturated(e) || ChsMaps(e.ec, e.eh, e.es, last, heads, spt);
            if (!startOk || !endOk)
                return false;
            continue;
        }
        if (!ChsMaps(e.sc, e.sh, e.ss, e.start, heads, spt) || !ChsMaps(e.ec, e.eh, e.es, last, heads, spt))
            return false;
    }
    return true;
}

bool HasSignature(const uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA;
}

// Opens the raw disk. A negative number never reaches Open, so the last error is set here to give
// the trace and the caller a reason.
bool OpenDisk(long disk, bool write, File& file) {
    WString dev = Format(u"\\\\.\\PHYSICALDRIVE%d", int(disk));
    if (disk < 0 || !file.Open(dev, write ? Access::ReadWrite : Access::Read, OPEN_EXISTING)) {
        if (disk < 0)
            SetLastError(ERROR_FILE_NOT_FOUND);
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open disk%d failed.", int(disk));
        return false;
    }
    return true;
}

bool ReadHead(long disk, File& file, uint8_t* buffer, size_t size) {
    if (!file.ReadExactAt(0, buffer, size)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Read disk%d failed.", int(disk));
        return false;
    }
    return true;
}

// A failed flush counts as a failed write, so success is reported only after the data was handed
// on to the disk. On failure the sectors may already be partly changed.
bool WriteHead(long disk, File& file, const uint8_t* data, size_t size) {
    if (!file.WriteAt(0, data, size) || !file.Flush()) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Write disk%d failed.", int(disk));
        return false;
    }
    return true;
}

// Lets a refusal trace first and then set the error and return in one statement, so the code set
// here is what the caller finds.
bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// What the loader may not be written over, beyond the sector-0 kinds: the last error says why.
bool LoaderMayReplace(long disk, File& file, const uint8_t* head) {
    DWORD sectorSize = 0;
    // Offsets such as 512 for sector 1 and the 18-sector size assume 512-byte sectors; with
    // another size the boot record and loader body would land in the wrong place.
    if (!file.SectorSize(sectorSize) || sectorSize != 512) {
        RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d has sectors of %u bytes.", int(disk), unsigned(sectorSize));
        return Fail(ERROR_NOT_SUPPORTED);
    }
    for (int i = 0; i < 4; ++i) {
        Entry e = ReadEntry(head, i);
        if (e.type == 0xEE || e.type == 0xEF || e.type == 0x42) {
            RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d has a partition of type 0x%02X.", int(disk),
                   unsigned(e.type));
            return Fail(ERROR_NOT_SUPPORTED);
        }
        // Sectors 0 to 17 get overwritten, so a partition starting at 17 is refused while one
        // starting at 18 is accepted.
        if (e.used && e.type != 0 && e.start < ZOV_GRLDR_SECTORS) {
            RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d has a partition at sector %u.", int(disk), unsigned(e.start));
            return Fail(ERROR_INVALID_DATA);
        }
    }
    // Tested before the general data check below, so that a GPT disk is reported as unsupported
    // and not as holding another boot loader.
    if (memcmp(head + 512, "EFI PART", 8) == 0) {
        RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d has a GPT header.", int(disk));
        return Fail(ERROR_NOT_SUPPORTED);
    }
    // Our own loader also fills these sectors, hence the exception that makes a repeated
    // installation possible.
    if (!IsMyGrldrMbr(head) &&
        std::any_of(head + 512, head + ZOV_GRLDR_SIZE, [](uint8_t b) { return b != 0; })) {
        RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d has data in sectors 1-17 (another boot loader).", int(disk));
        return Fail(ERROR_ALREADY_EXISTS);
    }
    return true;
}

}  // namespace

// Built at the first call and shared from then on. PrepareGrldrMbr works on a copy, so the shared
// image never takes on disk-specific bytes.
const GrldrImage& ZovGrldrImage() {
    static const GrldrImage image = BuildImage();
    return image;
}

// Makes the image to be installed, with sector 1 and the bytes from 440 to 511 still to be filled
// in by InstallGrubMbr. Written without those, the disk would lose its partition table and the way
// back to its old boot code.
GrldrImage PrepareGrldrMbr() {
    GrldrImage img = ZovGrldrImage();
    std::fill(img.begin() + 512, img.begin() + 1024, 0);
    const uint8_t options[] = {0x81, 0x00, 0x20, 0x39, 0xFF, 0xFF};
    memcpy(img.data() + 2, options, sizeof options);
    memcpy(img.data() + kHotKeyName, "SPACE", 6);
    // The last text byte is 433, so the replacement starts at 433 - 18 = 415, where the boot code
    // expects it. Its 21 characters end at 435 and the terminator takes 436, still clear of 440.
    // The floor of 19 keeps the subtraction from going below zero.
    size_t last = LastNonZero(img.data(), 19);
    memcpy(img.data() + last - 18, kMyText, kMyTextLen + 1);
    return img;
}

// Finds the end of the last text before byte 440 and compares the 21 bytes ending there. For an
// installed image the search goes 439, 437, 435 and stops on the full stop, so the comparison
// starts at 415. It needs just the first sector. The search ends at 20 or higher, so the
// comparison cannot start before the buffer.
BOOL IsMyGrldrMbr(const uint8_t* s) {
    size_t p = 439;
    while (p > 21 && s[p] == 0 && s[p - 1] == 0) p -= 2;
    if (s[p] == 0)
        --p;
    BOOL mine = p + 1 >= kMyTextLen && memcmp(s + p + 1 - kMyTextLen, kMyText, kMyTextLen) == 0;
    RTRACE(ZOV_TRACE_INFO, 0, u"bMyMbr=%d", int(mine));
    return mine;
}

// Looser check that ignores CHS values. Returns the number of partitions, or 0 when the table is
// empty or breaks a rule: boot flags of 0 or 0x80, at most one active entry, empty entries
// entirely zero, and no overlaps.
int IsPlausiblePartitionTable(const uint8_t* s) {
    Entry e[4];
    int used = 0, active = 0;
    for (int i = 0; i < 4; ++i) {
        e[i] = ReadEntry(s, i);
        if (e[i].boot != 0 && e[i].boot != 0x80)
            return 0;
        if (e[i].boot == 0x80 && ++active > 1)
            return 0;
    }
    uint64_t starts[4], ends[4];
    for (int i = 0; i < 4; ++i) {
        if (e[i].type == 0) {
            if (e[i].used)
                return 0;
            continue;
        }
        // A sum past 32 bits wraps to a value not above the start, so the test below refuses it
        // together with zero lengths.
        uint32_t end = e[i].start + e[i].length;  // 32-bit, as stored
        if (e[i].start == 0 || end <= e[i].start)
            return 0;
        for (int j = 0; j < used; ++j) {
            // Ends are exclusive, so neighbours may touch: 63 to 163 followed by a start of 163
            // passes, while 162 is refused. Equal starts are refused as well.
            if (e[i].start > starts[j] ? e[i].start < ends[j] : starts[j] < end)
                return 0;
        }
        starts[used] = e[i].start;
        ends[used] = end;
        ++used;
    }
    return used;
}

// Strict check: the linear numbers and CHS values of the used entries must agree under at least
// one common geometry. Unlike IsPlausiblePartitionTable it accepts one entry lying wholly inside
// another and refuses just partial overlap.
BOOL ProbePartitionTable(const uint8_t* s) {
    Entry used[4];
    int count = 0;
    unsigned maxHead = 0, maxSector = 0;
    for (int i = 0; i < 4; ++i) {
        Entry e = ReadEntry(s, i);
        if (e.boot != 0 && e.boot != 0x80)
            return FALSE;
        if (!e.used)
            continue;
        if (e.start == 0 || e.length == 0)
            return FALSE;
        uint64_t end = uint64_t(e.start) + e.length;
        for (int j = 0; j < count; ++j) {
            uint64_t os = used[j].start, oe = os + used[j].length;
            bool inside = (e.start >= os && end <= oe) || (os >= e.start && oe <= end);
            bool apart = end <= os || e.start >= oe;
            if (!inside && !apart)
                return FALSE;
        }
        if (e.ss == 0 || e.es == 0)
            return FALSE;
        maxSector = std::max({maxSector, e.ss, e.es});
        if (e.start < maxSector || end < e.es)
            return FALSE;
        maxHead = std::max({maxHead, e.sh, e.eh});
        used[count++] = e;
    }
    // An empty table describes nothing: a file system written from sector 0 has one.
    if (count == 0)
        return FALSE;
    // Sectors count from 1 and heads from 0, so the highest values seen give the smallest possible
    // geometry: sector 63 needs 63 sectors per track, head 254 needs 255 heads. The search covers
    // at most 63 * 256 pairs.
    for (unsigned spt = std::max(maxSector, 1u); spt <= 63; ++spt)
        for (unsigned heads = maxHead + 1; heads <= 256; ++heads)
            if (HoldsGeometry(used, count, heads, spt))
                return TRUE;
    return FALSE;
}

// The order decides between overlapping signs: a valid partition table wins over file system
// marks, and the ext2 magic at 1080 is tested before the boot signature is required, since such a
// volume may lack one. The buffer must hold at least 1082 bytes.
int GetBootSectorType(const uint8_t* b) {
    if (HasSignature(b) && ProbePartitionTable(b))
        return ZOV_BOOT_TABLE;
    if (HasSignature(b) && IsPlausiblePartitionTable(b) > 0)
        return ZOV_BOOT_PLAUSIBLE;
    if ((b[1080] | b[1081] << 8) == 0xEF53)
        return ZOV_BOOT_EXT2;
    if (!HasSignature(b))
        return ZOV_BOOT_OTHER;
    if (memcmp(b + 54, "FAT", 3) == 0)
        return (b[38] == 0x28 || b[38] == 0x29) ? ZOV_BOOT_FAT16 : ZOV_BOOT_OTHER;
    if (memcmp(b + 82, "FAT32", 5) == 0)
        return (b[66] == 0x28 || b[66] == 0x29) ? ZOV_BOOT_FAT32 : ZOV_BOOT_OTHER;
    if (memcmp(b + 3, "NTFS", 4) == 0 && b[0] == 0xEB && b[1] == 0x52)
        return ZOV_BOOT_NTFS;
    return ZOV_BOOT_OTHER;
}

BOOL SaveOldMbr(const uint8_t* buffer, const std::string& path) {
    if (!WriteSystemFile(path, buffer, ZOV_GRLDR_SIZE))
        return FALSE;
    RTRACE(ZOV_TRACE_INFO, 0, u"Save mbr to file '%s' successful.", FromUtf8(path));
    return TRUE;
}

// Reads the backup from a fixed place on the drive, while InstallGrubMbr writes to a path given by
// its caller; removal finds the backup only when both name the same file. The size must match
// exactly, so a truncated file is never written to a disk. The buffer needs ZOV_GRLDR_SIZE bytes.
BOOL ReadBakMbrFile(WCHAR drive, uint8_t* buffer) {
    std::string root;
    if (!DriveRoot(drive, root)) {
        RTRACE(ZOV_TRACE_INFO, 0, u"Drive is invalid.");
        return FALSE;
    }
    std::string path = FindPath(root, "grubfiles/grubmbr.bak");
    File f;
    if (!f.Open(path, Access::Read, OPEN_EXISTING, kFileNoFollow | kFileRegularOnly)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Open file '%s' failed.", FromUtf8(path));
        return FALSE;
    }
    uint64_t size = 0;
    if (!f.Size(size) || size != ZOV_GRLDR_SIZE) {
        RTRACE(ZOV_TRACE_ERROR, 0, u"Size of file '%s' is %I64u.", FromUtf8(path), size);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (!f.ReadExactAt(0, buffer, ZOV_GRLDR_SIZE)) {
        RTRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Read file '%s' failed.", FromUtf8(path));
        return FALSE;
    }
    RTRACE(ZOV_TRACE_INFO, 0, u"Read mbr from file '%s' successful.", FromUtf8(path));
    return TRUE;
}

namespace {

// Opens the disk and reads its first 18 sectors; false unless the loader may go there.
bool ReadLoaderTarget(long disk, bool write, File& file, std::vector<uint8_t>& head) {
    head.assign(ZOV_GRLDR_SIZE, 0);
    if (!OpenDisk(disk, write, file) || !ReadHead(disk, file, head.data(), head.size()))
        return false;
    int kind = GetBootSectorType(head.data());
    if (kind != ZOV_BOOT_TABLE && kind != ZOV_BOOT_PLAUSIBLE) {
        RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d invalid mbr. fs=%d", int(disk), kind);
        ZovDumpDisk(u"zovmbr", DWORD(disk), 0, ZOV_GRLDR_SECTORS);
        SetLastError(ERROR_UNRECOGNIZED_VOLUME);
        return false;
    }
    return LoaderMayReplace(disk, file, head.data());
}

}  // namespace

BOOL CheckGrubMbrTarget(long disk) {
    File file;
    std::vector<uint8_t> head;
    return ReadLoaderTarget(disk, false, file, head) ? TRUE : FALSE;
}

// Order matters: the target is checked, the old sectors are saved, and only then is the disk
// written. A first installation whose backup fails leaves the disk untouched.
BOOL InstallGrubMbr(long disk, const std::string& backupPath) {
    File file;
    std::vector<uint8_t> head;
    if (!ReadLoaderTarget(disk, true, file, head))
        return FALSE;
    GrldrImage img = PrepareGrldrMbr();
    // Sector 0 is our loader here. Copying it into sector 1 would make the loader start itself and
    // would lose the original record.
    if (IsMyGrldrMbr(head.data())) {
        // A later installation: sector 1 already holds the record from before the first one.
        memcpy(img.data() + 512, head.data() + 512, 512);
        if (!PathExists(backupPath))
            CopyExistingBackup(disk, head.data(), backupPath);
    } else {
        memcpy(img.data() + 512, head.data(), 512);
        if (!SaveOldMbr(head.data(), backupPath))
            return FALSE;
    }
    // Bytes 440 to 511 hold the disk signature, the partition table and the boot signature. They
    // belong to the disk and must survive the change of boot code.
    memcpy(img.data() + 440, head.data() + 440, 72);
    if (!WriteHead(disk, file, img.data(), img.size()))
        return FALSE;
    RTRACE(ZOV_TRACE_INFO, 0, u"Write mbr to disk%d successful.", int(disk));
    return TRUE;
}

// FALSE also covers a disk that cannot be opened or read. The early test keeps a negative number
// from being traced as an error.
BOOL ZovIsGrubMbrInstall(long disk) {
    if (disk < 0)
        return FALSE;
    File file;
    uint8_t sector[512];
    if (!OpenDisk(disk, false, file) || !ReadHead(disk, file, sector, sizeof sector))
        return FALSE;
    return IsMyGrldrMbr(sector);
}

// Puts back the 18 saved sectors, or just sector 0 when no usable backup exists. A disk without
// our loader counts as success and is not written.
BOOL ZovUninstallGrubMbr(long disk, WCHAR drive) {
    File file;
    std::vector<uint8_t> head(ZOV_GRLDR_SIZE);
    if (!OpenDisk(disk, true, file) || !ReadHead(disk, file, head.data(), head.size()))
        return FALSE;
    if (!IsMyGrldrMbr(head.data()))
        return TRUE;
    std::vector<uint8_t> saved(ZOV_GRLDR_SIZE);
    // A backup that is itself a copy of our loader would put the loader back.
    bool useBackup = ReadBakMbrFile(drive, saved.data()) && !IsMyGrldrMbr(saved.data());
    if (!useBackup) {
        RTRACE(ZOV_TRACE_WARN, 0, u"Disk%d: no backup of its first sectors, sector 1 is put back.",
               int(disk));
        // The assignment shrinks `saved` to 512 bytes, so the write below covers sector 0 alone.
        // Without a boot signature in that record nothing is written.
        saved.assign(head.begin() + 512, head.begin() + 1024);
        if (!HasSignature(saved.data())) {
            RTRACE(ZOV_TRACE_ERROR, 0, u"Disk%d: sector 1 holds no master boot record.", int(disk));
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    // The current table is kept, not the saved one, because partitions may have changed since the
    // installation.
    memcpy(saved.data() + 440, head.data() + 440, 72);
    if (!WriteHead(disk, file, saved.data(), saved.size()))
        return FALSE;
    RTRACE(ZOV_TRACE_INFO, 0, u"Restore mbr of disk%d successful.", int(disk));
    return TRUE;
}

// ---- menu files ----

BOOL CreateMenulstFile(const std::string& path, const std::string& text) {
    // Text beyond 2047 bytes is cut off, possibly within a line, and the call still succeeds.
    if (!WriteSystemFile(path, text.data(), std::min<size_t>(text.size(), 2047)))
        return FALSE;
    RTRACE(ZOV_TRACE_INFO, 0, u"Create menu list file '%s' successful.", FromUtf8(path));
    return TRUE;
}

// Builds the menu in GRUB's format with CRLF line ends. `active` counts partitions from 0, so 0
// gives "root (hd0,0)". Since "default 0" picks the first title, the order of the entries decides
// what starts after the timeout.
std::string InstallMenuText(UINT active) {
    bool bootmgr = ZovOsIsWin7() || ZovOsIsVista();
    const char* loader = bootmgr ? "bootmgr" : "ntldr";
    const char* name = ZovOsIsWin7()    ? "Windows 7"
                       : ZovOsIsVista() ? "Windows Vista"
                       : ZovOsIs2003()  ? "Windows 2003"
                       : ZovOsIsXP()    ? "Windows XP"
                       : ZovOsIs2000()  ? "Windows 2000"
                                        : "Windows";
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\r\n"; };
    line("timeout 10");
    line("default 0");
    line("fontfile /grubfiles/fonts.gz");
    line("splashimage /grubfiles/grub_back.xpm.gz");
    line("");
    line("title Boot up the computer normally");
    line("root (hd0," + std::to_string(active) + ")");
    line("chainloader +1");
    line("boot");
    line("");
    line("title Boot up the computer into the Recovery Console");
    line("find --set-root /ZVNTLDR");
    line("chainloader /ZVNTLDR");
    line("boot");
    line("");
    line(std::string("title Boot up ") + name);
    line(std::string("find --set-root /") + loader);
    line(std::string("chainloader /") + loader);
    line("boot");
    line("");
    line("title Restart the computer");
    line("reboot");
    line("");
    line("title Power off the computer");
    line("halt");
    return t;
}

// The default entry here is the recovery system, found by searching for its file, so no partition
// number is needed. Titles come from the language texts and are stored as UTF-8.
std::string RecoveryMenuText() {
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\r\n"; };
    line("timeout 30");
    line("default 0");
    line("fontfile /grubfiles/fonts.gz");
    line("title " + ToUtf8(LangText(kStrGrubStart)) + " Tandrel 6.0");
    line("find --set-root /ZVNTLDR");
    line("chainloader /ZVNTLDR");
    line("boot");
    line("");
    line("title " + ToUtf8(LangText(kStrGrubRestart)));
    line("reboot");
    line("");
    line("title " + ToUtf8(LangText(kStrGrubShutdown)));
    line("halt");
    return t;
}

BOOL CreateInstallMenu(const std::string& path, UINT active) {
    return CreateMenulstFile(path, InstallMenuText(active));
}

BOOL CreateRecoveryMenu(const std::string& path) {
    return CreateMenulstFile(path, RecoveryMenuText());
}
