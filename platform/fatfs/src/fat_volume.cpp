/*
 * Reads a FAT volume through one descriptor. Open checks the boot sector, derives the layout and
 * loads one allocation table into memory, and it must succeed before the other methods are used.
 * From then on Next answers from that table, Chain follows it into a cluster list, and ReadFolder
 * and Read turn cluster numbers into byte offsets for pread. ReadFolder passes the raw bytes to
 * ParseFolder, which joins long-name slots to their short entries. Damaged chains are cut at the
 * break or the first repeat, so callers can still use what comes before.
 */
#include "zovfat/fat_volume.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zovfat {

namespace {

// FAT fields are little-endian and often unaligned, so they are put together byte by byte instead
// of through a cast.
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Indexed by the byte minus 0x80; each value is the Unicode code point for that byte.
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Encodes one code point in one to four bytes; 0x20A7 becomes E2 82 A7. Surrogates are not checked
// here, so Utf16ToUtf8 replaces lone ones first.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// UTF-16 of a long name -> UTF-8; a lone surrogate reads as U+FFFD.
std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The low half is then skipped so that it is not read as a lone one.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        PutUtf8(out, c);
    }
    return out;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. "A" then "B" gives 0x41,
// then 0xA0 + 0x42 = 0xE2. It must run over the 11 raw bytes, padding included, because long-name
// slots store the sum of exactly those.
uint8_t ShortChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Strips the space padding, then lowers ASCII letters while the text is still single bytes, before
// the code page conversion. A field of nothing but spaces gives an empty string.
std::string TrimRight(const uint8_t* p, size_t n, bool lower) {
    while (n && p[n - 1] == ' ') --n;
    std::vector<uint8_t> b(p, p + n);
    if (lower)
        for (auto& c : b)
            if (c >= 'A' && c <= 'Z')
                c = uint8_t(c - 'A' + 'a');
    return OemToUtf8(b.data(), b.size());
}

// A name that can stand in a folder of the mounted tree.
bool Usable(const std::string& n) {
    // A slash would split the path, a zero byte would cut the C string given to FUSE, and the
    // stored "." and ".." entries are dropped here.
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

}  // namespace

std::string OemToUtf8(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) PutUtf8(out, bytes[i] < 0x80 ? bytes[i] : kCp437High[bytes[i] - 0x80]);
    return out;
}

// Splits the packed fields: time 0x6C2F is 27695, giving hour 13, minute 33 and 15 two-second
// steps, so 13:33:30.
time_t FatTimeToUnix(uint16_t date, uint16_t time) {
    struct tm tm {};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    // Checked before mktime, which would silently carry an out-of-range field into the next one: a
    // stored month 0 becomes -1 here, and 31 two-second steps make 62 seconds.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59) {
        tm = {};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    }
    // Lets mktime decide on daylight saving for that moment. The result depends on the time zone
    // of the process.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Long-name slots come before their short entry, last part first, so a name is collected backwards
// and used only if the run is complete and its checksum fits. Bytes short of a full 32-byte slot
// at the end are ignored. Entries are appended to out, and duplicates are judged against what it
// already holds.
void ParseFolder(const uint8_t* data, size_t bytes, const std::function<uint64_t(size_t)>& offsetOf,
                 std::vector<FatEntry>& out) {
    std::u16string lfn;
    int expect = 0;  // sequence number of the next long-name slot, 0 when none is pending
    uint8_t sum = 0;
    bool lfnOk = false;
    for (size_t i = 0; i + 32 <= bytes; i += 32) {
        const uint8_t* e = data + i;
        // A zero first byte marks the end of the folder; later slots may hold stale data and are
        // not looked at.
        if (e[0] == 0x00)
            break;
        // A deleted slot also breaks a long name in progress, or its parts could attach to a later
        // file.
        if (e[0] == 0xE5) {
            expect = 0;
            lfnOk = false;
            continue;
        }
        const uint8_t attr = e[11];
        if ((attr & 0x3F) == kAttrLongName) {
            const int ord = e[0] & 0x3F;
            // The flag 0x40 marks the first stored slot, whose number is the count of parts. 0x43
            // means three: room for 39 units is made, and slots 3, 2 and 1 must follow in that
            // order. The limit of 20 allows 260 units.
            if (e[0] & 0x40) {
                lfn.assign(size_t(ord) * 13, u'\0');
                expect = ord;
                sum = e[13];
                lfnOk = ord >= 1 && ord <= 20;
            } else if (!lfnOk || ord != expect || e[13] != sum) {
                lfnOk = false;
            }
            // After the last part expect is 0, so a stray slot numbered 0 would match it; ord >= 1
            // keeps the index below from wrapping under zero.
            if (lfnOk && ord == expect && ord >= 1) {
                static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k)
                    lfn[size_t(ord - 1) * 13 + size_t(k)] = char16_t(Get16(e + pos[k]));
                --expect;
            }
            continue;
        }
        // The sum is taken over the stored bytes, before the 0x05 replacement below. A mismatch
        // means the short entry was rewritten without its long name, which is then ignored.
        const bool haveLong = lfnOk && expect == 0 && ShortChecksum(e) == sum;
        // Cleared before any of the skips below, so that a name is used for one short entry at
        // most.
        lfnOk = false;
        expect = 0;
        if (attr & kAttrVolume)
            continue;  // the volume label, not a file
        uint8_t name[11];
        std::memcpy(name, e, 11);
        // 0xE5 in first place marks a deleted slot, so a name that really begins with that byte is
        // stored with 0x05 instead.
        if (name[0] == 0x05)
            name[0] = 0xE5;
        FatEntry f;
        std::string base = TrimRight(name, 8, false), ext = TrimRight(name + 8, 3, false);
        f.shortName = ext.empty() ? base : base + "." + ext;
        if (haveLong) {
            std::u16string n = lfn;
            // A name that fills its last slot has no terminator, so the whole text is used. A
            // shorter one ends at the zero, which also cuts off the filler after it.
            size_t end = n.find(u'\0');
            if (end != std::u16string::npos)
                n.resize(end);
            f.name = Utf16ToUtf8(n);
        }
        // Reached with no long name or with an empty one. Bit 0x08 lowers the base and 0x10 the
        // extension: README.TXT with 0x10 alone shows as README.txt.
        if (f.name.empty()) {
            std::string b = TrimRight(name, 8, e[12] & 0x08), x = TrimRight(name + 8, 3, e[12] & 0x10);
            f.name = x.empty() ? b : b + "." + x;
        }
        if (!Usable(f.name))
            continue;
        f.attributes = attr;
        f.firstCluster = uint32_t(Get16(e + 26)) | uint32_t(Get16(e + 20)) << 16;
        f.size = f.IsDir() ? 0 : Get32(e + 28);
        f.createTime = Get16(e + 14);
        f.createDate = Get16(e + 16);
        f.accessDate = Get16(e + 18);
        f.writeTime = Get16(e + 22);
        f.writeDate = Get16(e + 24);
        // The slot's place on the volume makes the id, so it is the same on each reading. Adding 2
        // keeps 0 unused and 1 for the root: byte offset 20480 gives 640 + 2 = 642.
        f.id = offsetOf(i / 32) / 32 + 2;
        // A damaged folder may name one file twice: the first one counts.
        bool dup = std::any_of(out.begin(), out.end(), [&](const FatEntry& o) { return o.name == f.name; });
        if (!dup)
            out.push_back(std::move(f));
    }
}

FatVolume::~FatVolume() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool FatVolume::Open(int fd, std::string& error) {
    // Stored before the first check, so the destructor closes the descriptor whichever way Open
    // ends.
    fd_ = fd;
    uint64_t devBytes = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        // stat reports no size for a block device, so the kernel is asked for it.
        if (::ioctl(fd, BLKGETSIZE64, &devBytes) != 0) {
            error = std::strerror(errno);
            return false;
        }
    } else {
        devBytes = uint64_t(st.st_size);
    }
    uint8_t b[512];
    if (::pread(fd, b, sizeof b, 0) != ssize_t(sizeof b)) {
        error = "the boot sector cannot be read";
        return false;
    }
    const uint32_t bps = Get16(b + 11), spc = b[13], reserved = Get16(b + 14), fats = b[16];
    const uint32_t rootEntries = Get16(b + 17);
    // The 16-bit count is zero when the volume needs the 32-bit field. The table size below
    // follows the same pattern.
    uint64_t total = Get16(b + 19);
    if (!total)
        total = Get32(b + 32);
    uint64_t fatSectors = Get16(b + 22);
    if (!fatSectors)
        fatSectors = Get32(b + 36);
    const bool bpsOk = bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Together
    // with the sector sizes this keeps a cluster between 512 bytes and 512 KiB, so later divisions
    // by it are defined.
    const bool spcOk = spc && !(spc & (spc - 1)) && spc <= 128;
    if (b[510] != 0x55 || b[511] != 0xAA || !bpsOk || !spcOk || !reserved || !fats || fats > 4 ||
        !fatSectors || !total) {
        error = "no FAT boot sector";
        return false;
    }
    if (total * bps > devBytes) {
        error = "the file system is larger than its device";
        return false;
    }
    sectorBytes_ = bps;
    clusterBytes_ = bps * spc;
    const uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bps - 1) / bps;
    // The data area follows the reserved sectors, the tables and the fixed root. With 1 reserved
    // sector, 2 tables of 9 and 224 root entries (14 sectors) it starts at sector 33; 2880 sectors
    // in all then leave 2847 one-sector clusters.
    const uint64_t dataSector = reserved + fats * fatSectors + rootSectors;
    if (dataSector >= total) {
        error = "the FAT boot sector is invalid";
        return false;
    }
    const uint64_t clusters = (total - dataSector) / spc;
    // The upper bound keeps the highest cluster number, clusters + 1, below the values FAT32
    // reserves for bad clusters and chain ends.
    if (clusters < 1 || clusters > 0x0FFFFFF5) {
        error = "the FAT boot sector is invalid";
        return false;
    }
    clusters_ = uint32_t(clusters);
    // The cluster count alone decides the type, by the standard limits; 2847 clusters make FAT12.
    bits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
    const uint64_t needBytes =
        bits_ == 12 ? (uint64_t(clusters_) + 2) * 3 / 2 + 1 : (uint64_t(clusters_) + 2) * bits_ / 8;
    // The table must have an entry for each cluster, including the two reserved numbers: 2849
    // entries of 12 bits take 4274 bytes, which fit in 9 sectors of 512. FAT32 keeps its root in a
    // cluster chain, so it must have no fixed root entries, and the other types must have some.
    if (needBytes > fatSectors * bps || (bits_ == 32 && rootEntries != 0) ||
        (bits_ != 32 && rootEntries == 0)) {
        error = "the FAT boot sector is invalid";
        return false;
    }
    uint32_t active = 0;
    // With bit 7 set the tables are not mirrored, and the low four bits name the one in use.
    // Otherwise the first is read.
    if (bits_ == 32 && (Get16(b + 40) & 0x80))
        active = Get16(b + 40) & 0x0F;
    if (active >= fats) {
        error = "the FAT boot sector is invalid";
        return false;
    }
    // Loads only the part that covers real clusters. The checks above bound it by the device size,
    // so a false header cannot ask for more memory than the device has bytes.
    fat_.resize(size_t(needBytes));
    const uint64_t fatOff = (reserved + active * fatSectors) * uint64_t(bps);
    for (size_t done = 0; done < fat_.size();) {
        ssize_t r = ::pread(fd, fat_.data() + done, std::min<size_t>(fat_.size() - done, 1 << 20),
                            off_t(fatOff + done));
        if (r <= 0) {
            error = "the FAT cannot be read";
            return false;
        }
        done += size_t(r);
    }
    dataOffset_ = dataSector * bps;
    if (bits_ == 32) {
        rootCluster_ = Get32(b + 44);
        if (rootCluster_ < 2 || rootCluster_ >= clusters_ + 2) {
            error = "the root folder's cluster is invalid";
            return false;
        }
        label_ = TrimRight(b + 71, 11, false);
    } else {
        rootOffset_ = (reserved + fats * fatSectors) * uint64_t(bps);
        rootBytes_ = uint64_t(rootEntries) * 32;
        label_ = TrimRight(b + 43, 11, false);
    }
    // A zero entry marks a free cluster. The count is taken from the table itself, not from a
    // stored summary.
    for (uint32_t c = 2; c < clusters_ + 2; ++c)
        if (Next(c) == 0)
            ++free_;
    // The root has no slot of its own, so an entry is made up. Id 1 is how ReadFolder recognises
    // it; its first cluster stays 0 on FAT12 and FAT16.
    root_ = FatEntry();
    root_.attributes = kAttrDirectory;
    root_.firstCluster = rootCluster_;
    root_.id = 1;
    return true;
}

// The caller must pass a number from 2 to clusters_ + 1, since the table is indexed without a
// check.
uint32_t FatVolume::Next(uint32_t c) const {
    if (bits_ == 12) {
        // Two 12-bit entries share three bytes: cluster 4 is the low 12 bits at byte 6, cluster 5
        // the high 12 bits at byte 7.
        size_t off = size_t(c) * 3 / 2;
        uint32_t w = Get16(fat_.data() + off);
        return (c & 1) ? w >> 4 : w & 0xFFF;
    }
    if (bits_ == 16)
        return Get16(fat_.data() + size_t(c) * 2);
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
    return Get32(fat_.data() + size_t(c) * 4) & 0x0FFFFFFF;
}

// Numbering starts at 2, so cluster 2 lies at the start of the data area. A smaller number would
// wrap in the subtraction.
uint64_t FatVolume::ClusterOffset(uint32_t c) const {
    return dataOffset_ + uint64_t(c - 2) * clusterBytes_;
}

bool FatVolume::Chain(uint32_t first, uint64_t limit, std::vector<uint32_t>& out) const {
    out.clear();
    // Values from here up to the top of the entry range all mark the end of a chain.
    const uint32_t eoc = bits_ == 12 ? 0xFF8 : bits_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
    uint32_t c = first;
    // A chain never holds more clusters than the volume: a longer one loops.
    while (out.size() < limit && out.size() <= clusters_) {
        // Catches a link to a free cluster (0), the reserved number 1, a bad-cluster mark and a
        // number outside the volume. The clusters gathered so far stay in out for the caller.
        if (c < 2 || c >= clusters_ + 2) {
            errno = EIO;
            return false;
        }
        out.push_back(c);
        c = Next(c);
        if (c >= eoc)
            return NoLoop(out);
    }
    if (out.size() < limit) {
        errno = EIO;
        return false;
    }
    return NoLoop(out);
}

// A chain that comes back to a cluster it passed loops: keep what comes before the first return.
bool FatVolume::NoLoop(std::vector<uint32_t>& chain) {
    // Sorting pairs of cluster and position puts repeats side by side in chain order, so the later
    // of two neighbours is a return. For 5, 6, 7, 6, 7 the returns are at positions 3 and 4; the
    // smaller one cuts the chain to 5, 6, 7.
    std::vector<std::pair<uint32_t, size_t>> seen(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) seen[i] = {chain[i], i};
    std::sort(seen.begin(), seen.end());
    size_t cut = chain.size();
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i].first == seen[i - 1].first)
            cut = std::min(cut, seen[i].second);
    if (cut == chain.size())
        return true;
    chain.resize(cut);
    errno = EIO;
    return false;
}

bool FatVolume::ReadFolder(const FatEntry& dir, std::vector<FatEntry>& out) const {
    out.clear();
    std::vector<uint8_t> data;
    std::vector<uint32_t> chain;
    // The FAT12 and FAT16 root is a fixed area in front of the data clusters, so it has no chain;
    // chain stays empty, which the offset function below relies on.
    if (dir.id == root_.id && bits_ != 32) {
        data.resize(size_t(rootBytes_));
        if (::pread(fd_, data.data(), data.size(), off_t(rootOffset_)) != ssize_t(data.size())) {
            errno = EIO;
            return false;
        }
    } else {
        // A folder holds at most 65536 entries.
        const uint64_t limit = std::max<uint64_t>(1, (65536ull * 32 + clusterBytes_ - 1) / clusterBytes_);
        std::vector<uint32_t> all;
        // A broken chain fails only when it yields no cluster at all; otherwise the entries before
        // the break are listed.
        if (!Chain(dir.firstCluster, limit, all) && all.empty())
            return false;
        chain = all;
        data.resize(chain.size() * size_t(clusterBytes_));
        for (size_t i = 0; i < chain.size(); ++i)
            if (::pread(fd_, data.data() + i * clusterBytes_, clusterBytes_,
                        off_t(ClusterOffset(chain[i]))) != ssize_t(clusterBytes_)) {
                errno = EIO;
                return false;
            }
    }
    const uint32_t perCluster = clusterBytes_ / 32;
    ParseFolder(
        data.data(), data.size(),
        [&](size_t slot) {
            // Maps a slot back to its place on the volume, since neighbouring slots may lie in
            // distant clusters. With 4096-byte clusters there are 128 slots in each, so slot 130
            // is 64 bytes into the chain's second cluster.
            if (chain.empty())
                return rootOffset_ + slot * 32;
            return ClusterOffset(chain[slot / perCluster]) + (slot % perCluster) * 32;
        },
        out);
    return true;
}

// Copies run by run until the request is filled. An error fails the whole call, even if earlier
// bytes have already been copied.
ssize_t FatVolume::Read(const FatEntry& file, const std::vector<uint32_t>& chain, uint64_t off, void* buf,
                        size_t n) const {
    if (off >= file.size)
        return 0;
    // Clips the request to the end of the file: size 1000, offset 900 and n 4096 leave 100 bytes.
    // The test above keeps the subtraction from wrapping.
    n = size_t(std::min<uint64_t>(n, file.size - off));
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buf);
    while (done < n) {
        const uint64_t pos = off + done;
        const size_t idx = size_t(pos / clusterBytes_);
        if (idx >= chain.size())
            return -EIO;  // the file's chain is shorter than its size
        // Consecutive clusters go in one read.
        size_t run = 1;
        while (idx + run < chain.size() && chain[idx + run] == chain[idx] + run) ++run;
        // Only the first piece usually starts inside a cluster. At position 5000 with 4096-byte
        // clusters the index is 1 and this is 904, which is taken off the length of the run.
        const uint64_t within = pos % clusterBytes_;
        const size_t len = size_t(std::min<uint64_t>(n - done, run * uint64_t(clusterBytes_) - within));
        ssize_t r = ::pread(fd_, out + done, len, off_t(ClusterOffset(chain[idx]) + within));
        if (r < 0)
            return -errno;
        // The device ended inside the file's data; without this the loop would never advance.
        if (r == 0)
            return -EIO;
        done += size_t(r);
    }
    return ssize_t(done);
}

}  // namespace zovfat
