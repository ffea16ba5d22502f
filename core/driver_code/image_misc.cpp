// Volume names, single-volume queries, checksums and dates.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "image_text.h"

#include <climits>
#include <cstring>

namespace ZOV_READER_NS {

namespace {

// Builds and takes apart volume file names, reads and checks the header and tailer records of a
// single volume, and answers queries about one file or a loaded storage. The path queries open the
// file, pass the descriptor to the shared header or tailer check, and parse the raw bytes only
// after that check succeeds. A volume's number comes from its header, not from its name;
// get_imagefile_info then rebuilds the name from that number and refuses a file whose path
// disagrees. Failure conventions differ: some functions return 0 for failure and others -1, so
// look at the callee before testing a result.
constexpr char kSource[] = "..\\driver_code\\image_misc.cpp";
// Has to stay a macro: __LINE__ and __func__ then expand at the failing call, whereas a helper
// function would report its own position.
#define ZOV_FAIL(...) ReportError(kSource, __LINE__, __func__, __VA_ARGS__)

// Counted in UTF-16 units over the whole name: folder, separator, base, number and extension.
constexpr size_t kMaxNameChars = 599;

std::string U8(std::u16string_view s) {
    return text::ToUtf8(s);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Runs for a failed open too, so cfg::Close then receives the negative descriptor.
    ~Fd() { cfg::Close(fd); }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

// Joins folder, base, decimal volume number and extension: "/b", "disk" and 12 give
// "/b/disk12.zir". parse_image_pathfilename is the reverse, and get_imagefile_info relies on the
// two agreeing.
std::u16string create_image_name(std::u16string_view folder, std::u16string_view base, int32_t vol) {
    if (folder.empty() || base.empty() || vol < 0) {
        ZOV_FAIL("!path || !basename || vol < 0");
        return {};
    }
    std::u16string name(folder);
    if (!text::IsSeparator(name.back()))
        name += u'/';
    name += base;
    name += text::FromUtf8(std::to_string(vol));
    name += u".zir";
    // A cut name could make two volume numbers share one file: refuse instead.
    if (name.size() > kMaxNameChars) {
        ZOV_FAIL("image name too long: %zu characters", name.size());
        return {};
    }
    return name;
}

int is_image_file(const char16_t* name) {
    if (!name)
        return 0;
    std::u16string_view n(name);
    // The strict comparison demands at least one character before the extension, so a bare ".zir"
    // is refused. Case is ignored.
    return n.size() > 4 && text::EqualNoCase(n.substr(n.size() - 4), u".zir") ? 1 : 0;
}

// Compares at most n characters after lower-casing; the sign of the result gives the order.
int my_strnicmp(const char16_t* a, const char16_t* b, size_t n) {
    if (n == 0)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        int ca = text::Lower(a[i]), cb = text::Lower(b[i]);
        // The zero test ends the loop when both strings finish together, returning 0 and keeping
        // the loop from reading past the terminators.
        if (ca != cb || a[i] == 0)
            return ca - cb;
    }
    return 0;
}

// Adds up whole 32-bit words modulo 2^32. Trailing bytes that do not fill a word are left out: a
// length of 10 sums the words at 0 and 4.
uint32_t calc_struct_sum32(const void* rec, uint32_t len) {
    uint32_t s = 0;
    const uint8_t* p = static_cast<const uint8_t*>(rec);
    for (uint32_t i = 0; i + 4 <= len; i += 4) s += zir::Get32(p + i);
    return s;
}

int check_struct_sum32(const void* rec, uint32_t len, const void* sum_field) {
    // The caller passes the address of the sum field, which must lie inside the same record,
    // because ChecksumOk wants its offset.
    size_t off = static_cast<const uint8_t*>(sum_field) - static_cast<const uint8_t*>(rec);
    return zir::ChecksumOk(static_cast<const uint8_t*>(rec), len, off) ? 1 : 0;
}

void dword_convert_systime(uint32_t packed, uint8_t* out8) {
    if (out8)
        zir::UnpackTime(packed, out8);
}

// Fills buf, which must hold ZIR_IMAGE_HEADER::kSize bytes, and returns 0 only when every check
// passes. On failure buf may already hold the refused bytes, so callers must not use it.
int read_image_header(int fd, const std::string& name, uint8_t* buf) {
    int64_t n = cfg::ReadAt(fd, 0, buf, zir::ZIR_IMAGE_HEADER::kSize);
    if (n < 0) {
        ZOV_FAIL("llseek failed, %s\n", name.c_str());
        return -1;
    }
    if (n != int64_t(zir::ZIR_IMAGE_HEADER::kSize)) {
        ZOV_FAIL("nBytesRead != sizeof(ZIR_IMAGE_HEADER), %s\n", name.c_str());
        return -1;
    }
    // The checksum comes before parsing, so the tag and range checks below judge only bytes whose
    // sum matched.
    if (!zir::ChecksumOk(buf, zir::ZIR_IMAGE_HEADER::kSize, zir::kHeaderSumOffset)) {
        ZOV_FAIL("read image header: !libzovimg_check_struct_sum32, %s\n", name.c_str());
        return -1;
    }
    auto h = zir::ZIR_IMAGE_HEADER::Parse(buf);
    if (std::memcmp(h.tag, zir::kImageTag, sizeof h.tag) != 0) {
        ZOV_FAIL("magic error, %s\n", name.c_str());
        return -1;
    }
    if (h.num_disks == 0 || h.num_disks > zir::kMaxDisks) {
        ZOV_FAIL("num_disks is not a valid, %s\n", name.c_str());
        return -1;
    }
    if (h.total_vol > zir::kMaxVolumes) {
        ZOV_FAIL("too many image volume, %s\n", name.c_str());
        return -1;
    }
    // The volume that is its own first_vol_copy must state how many volumes there are. Version 1.0
    // is exempt, and later volumes may carry 0.
    if (h.first_vol_copy == h.vol && h.total_vol == 0 && !(h.major == 1 && h.minor == 0)) {
        ZOV_FAIL("pheader->total_vol == 0: %s ", name.c_str());
        return -1;
    }
    return 0;
}

int read_image_tailer(int fd, uint8_t* buf) {
    int64_t size = cfg::FileSize(fd);
    constexpr int64_t kTail = zir::ZIR_IMAGE_TAILER::kSize;
    // Requires room for a header and a tailer, which also keeps the offset below from going
    // negative and the tailer from overlapping the header.
    if (size < kTail + int64_t(zir::ZIR_IMAGE_HEADER::kSize))
        return -1;
    if (cfg::ReadAt(fd, uint64_t(size - kTail), buf, kTail) != kTail)
        return -1;
    if (!zir::ChecksumOk(buf, kTail, zir::kTailerSumOffset))
        return -1;
    auto t = zir::ZIR_IMAGE_TAILER::Parse(buf);
    if (std::memcmp(t.tag, zir::kImageTag, sizeof t.tag) != 0)
        return -1;
    // A total_vol of 0 is refused only when reserved and last_vol are both non-zero.
    if (t.reserved != 0 && t.last_vol != 0 && t.total_vol == 0)
        return -1;
    return 0;
}

// Returns an empty string both for no comment and for a failed read, so callers cannot tell these
// apart.
std::u16string read_comment(int fd, uint64_t offset, uint32_t bytes, uint32_t major, uint32_t minor) {
    if (bytes == 0 || offset == 0)
        return {};
    // The stored length comes from the file; clamping it keeps the read within raw.
    uint32_t want = bytes < zir::kMaxCommentBytes ? bytes : zir::kMaxCommentBytes;
    uint8_t raw[zir::kMaxCommentBytes] = {};
    int64_t got = cfg::ReadAt(fd, offset, raw, want);
    if (got <= 0)
        return {};
    std::u16string out;
    if (zir::Version(major, minor) >= zir::Version(3, 2)) {
        // Only whole 16-bit units count: with 5 bytes read, the units at 0 and 2 are taken and the
        // last byte is dropped. A zero unit ends the text early.
        for (int64_t i = 0; i + 1 < got && out.size() < zir::kMaxCommentChars; i += 2) {
            char16_t c = char16_t(zir::Get16(raw + i));
            if (c == 0)
                break;
            out += c;
        }
    } else {
        // 8-bit comments of old versions: widened as Latin-1.
        for (int64_t i = 0; i < got && out.size() < zir::kMaxCommentChars; ++i) {
            if (raw[i] == 0)
                break;
            out += char16_t(raw[i]);
        }
    }
    return out;
}

int get_image_header(std::u16string_view path, uint8_t* header610) {
    std::string name = U8(path);
    Fd f(cfg::OpenRead(name));
    // For a file that did open, read_image_header has already reported the specific reason before
    // the general message here.
    if (f.fd < 0 || read_image_header(f.fd, name, header610) != 0) {
        ZOV_FAIL("Opening %s failed!", name.c_str());
        return -1;
    }
    return 0;
}

int zov_get_image_tailer(uint8_t* tailer601, std::u16string_view path) {
    std::string name = U8(path);
    Fd f(cfg::OpenRead(name));
    if (f.fd < 0) {
        ZOV_FAIL("Opening %s failed!", name.c_str());
        return -1;
    }
    if (read_image_tailer(f.fd, tailer601) != 0) {
        ZOV_FAIL("Reading tailer of %s failed!", name.c_str());
        return -1;
    }
    return 0;
}

int32_t zov_get_image_vol(std::u16string_view path) {
    uint8_t h[zir::ZIR_IMAGE_HEADER::kSize];
    if (get_image_header(path, h) != 0)
        return -1;
    uint32_t vol = zir::ZIR_IMAGE_HEADER::Parse(h).vol;
    // Numbers above INT32_MAX become -1, the same value as a failed read, instead of wrapping to
    // other negative numbers.
    return vol > uint32_t(INT32_MAX) ? -1 : int32_t(vol);
}

// Returns 1 only if the extension, header and tailer all pass. The two outputs are written on
// success alone and keep their old values otherwise.
int ZovIsDiskVol(std::u16string_view path, uint32_t* major, uint32_t* minor) {
    if (!major || !minor || path.empty())
        return 0;
    // is_image_file needs a terminated string, which a view does not guarantee, hence the copy.
    std::u16string p(path);
    if (!is_image_file(p.c_str()))
        return 0;
    uint8_t h[zir::ZIR_IMAGE_HEADER::kSize], t[zir::ZIR_IMAGE_TAILER::kSize];
    if (get_image_header(path, h) != 0 || zov_get_image_tailer(t, path) != 0)
        return 0;
    auto hdr = zir::ZIR_IMAGE_HEADER::Parse(h);
    *major = hdr.major;
    *minor = hdr.minor;
    return 1;
}

// Splits a path into file name, folder and base, reading the header to learn how many trailing
// digits belong to the volume number. Each output may be null; on failure those given are cleared.
int parse_image_pathfilename(std::u16string_view path, std::u16string* file, std::u16string* folder,
                             std::u16string* base) {
    auto fail = [&] {
        if (file)
            file->clear();
        if (folder)
            folder->clear();
        if (base)
            base->clear();
        return 0;
    };
    std::u16string p(path);
    if (p.empty() || !is_image_file(p.c_str())) {
        ZOV_FAIL("!pathname || !is_image_file: %s", U8(path).c_str());
        return fail();
    }
    uint8_t h[zir::ZIR_IMAGE_HEADER::kSize];
    if (get_image_header(path, h) != 0) {
        ZOV_FAIL("Getting header of %s failed!", U8(path).c_str());
        return fail();
    }
    uint32_t vol = zir::ZIR_IMAGE_HEADER::Parse(h).vol;
    if (vol > uint32_t(INT32_MAX)) {
        ZOV_FAIL("Getting vol of %s failed!", U8(path).c_str());
        return fail();
    }
    size_t slash = p.find_last_of(u'/');
    if (slash == std::u16string::npos) {
        ZOV_FAIL("!temp: %s", U8(path).c_str());
        return fail();
    }
    // The folder keeps its final slash, so create_image_name adds no second one.
    std::u16string dir = p.substr(0, slash + 1), name = p.substr(slash + 1);
    size_t dot = name.find_last_of(u'.');
    if (dot == std::u16string::npos) {
        ZOV_FAIL("!ext : %s", U8(path).c_str());
        return fail();
    }
    std::u16string b = name.substr(0, dot);
    size_t digits = std::to_string(vol).size();
    // Removes at most as many digits as the header's number has, so a base ending in digits
    // survives: "disk12" with volume 2 leaves "disk1", with volume 12 it leaves "disk".
    for (size_t i = 0; i < digits && !b.empty() && b.back() >= u'0' && b.back() <= u'9'; ++i) b.pop_back();
    if (name.empty() || b.empty()) {
        ZOV_FAIL("!*filename || !*basename : %s", U8(path).c_str());
        return fail();
    }
    if (file)
        *file = name;
    if (folder)
        *folder = dir;
    if (base)
        *base = b;
    return 1;
}

// Gathers everything in a local record and moves it to info at the end, so after a failure info
// holds only default values.
int get_imagefile_info(std::u16string_view path, IMAGEFILE_INFO* info, bool want_names, bool want_comment) {
    if (!info)
        return 0;
    *info = IMAGEFILE_INFO{};
    if (path.empty()) {
        ZOV_FAIL("!path_name");
        return 0;
    }
    uint8_t hb[zir::ZIR_IMAGE_HEADER::kSize];
    if (get_image_header(path, hb) != 0) {
        ZOV_FAIL("Getting image header failed!");
        return 0;
    }
    auto h = zir::ZIR_IMAGE_HEADER::Parse(hb);
    std::u16string file, folder, base;
    if (!parse_image_pathfilename(path, &file, &folder, &base)) {
        ZOV_FAIL("parse_image_pathfilename failed!");
        return 0;
    }
    std::u16string rebuilt = create_image_name(folder, base, int32_t(h.vol));
    if (rebuilt.empty()) {
        ZOV_FAIL("create_image_name failed!");
        return 0;
    }
    // Catches renamed files: "disk.zir" holding volume 3 has no digits to strip, is rebuilt as
    // "disk3.zir" and is refused for its length.
    if (rebuilt.size() != path.size()) {
        ZOV_FAIL("_tcsclen(path_name) != _tcsclen(name)");
        return 0;
    }
    if (!text::EqualNoCase(rebuilt, path)) {
        ZOV_FAIL("my_strnicmp failed!");
        return 0;
    }
    const uint32_t v = zir::Version(h.major, h.minor);
    const bool v10 = h.major == 1 && h.minor == 0;
    IMAGEFILE_INFO r;
    r.time = zir::WidenTime(h.snap_time);
    r.signature = h.signature;
    r.inner_seq = h.inner_seq;
    r.first_vol_copy = h.first_vol_copy;
    r.vol = h.vol;
    r.major = h.major;
    r.minor = h.minor;
    // Snapshots before version 3.0 are reported as full whatever their kind field says.
    r.kind = (v10 || v < zir::Version(3, 0)) ? zir::kSnapFull : h.kind;
    r.compression = zir::MapCompression(h.major, h.minor, h.compression);
    const bool first = h.vol == h.first_vol_copy;
    // Which volume fields are taken from the header depends on the version. From 3.0 on, a volume
    // that is not the first copy keeps 0 for first_vol and total_vol.
    if (v10) {
        r.vol = r.first_vol = 0;
        r.total_vol = h.total_vol;
    } else if (v < zir::Version(3, 0)) {
        r.first_vol = r.total_vol = 0;
    } else if (first) {
        r.first_vol = h.first_vol;
        r.total_vol = h.total_vol;
    }
    if (want_names) {
        r.folder = folder;
        r.base = base;
    }
    if (want_comment) {
        std::string name = U8(path);
        Fd f(cfg::OpenRead(name));
        if (f.fd < 0) {
            ZOV_FAIL("Opening %s failed!", name.c_str());
            return 0;
        }
        // Version 1.0 files and first volumes have the comment located by the header, later
        // volumes from 3.0 on by the tailer. Other volumes get none, and an unreadable tailer
        // leaves the comment empty without failing the query.
        if (v10 || first) {
            r.comment = read_comment(f.fd, h.comment_offset, h.comment_length, h.major, h.minor);
        } else if (v >= zir::Version(3, 0)) {
            uint8_t tb[zir::ZIR_IMAGE_TAILER::kSize];
            if (read_image_tailer(f.fd, tb) == 0) {
                auto t = zir::ZIR_IMAGE_TAILER::Parse(tb);
                r.comment = read_comment(f.fd, t.comment_offset, t.comment_length, h.major, h.minor);
            }
        }
    }
    *info = std::move(r);
    return 1;
}

// Finds the lowest and highest volume used by the loaded snapshots; note that last precedes first
// in the parameters. Snapshots covering volumes 0 to 2 and 3 to 4 give first 0 and last 4.
int get_imagefile_range(_STORAGE_DATA_* s, uint32_t* last, uint32_t* first) {
    if (!s || !last || !first) {
        ZOV_FAIL("!pstorage");
        return -1;
    }
    // Signed: a snapshot read from a later volume has a count of 0 and adds first - 1.
    int64_t lo = INT32_MAX, hi = 0;
    for (auto& snap : s->snaps) {
        if (!snap) {
            ZOV_FAIL("!psnap");
            return -1;
        }
        int64_t f = snap->first_vol, l = f + int64_t(snap->total_vol) - 1;
        if (f < lo)
            lo = f;
        if (l > hi)
            hi = l;
    }
    // True for an empty list, where lo is still INT32_MAX and hi is 0, and for a lone snapshot
    // with first_vol 3 and count 0, which gives 3 and 2.
    if (hi < lo) {
        ZOV_FAIL("*min_seq > *max_seq");
        return -1;
    }
    *first = uint32_t(lo);
    *last = uint32_t(hi);
    return 0;
}

// Looks for the stored partition that can serve as base for a live one, or returns null. The
// result still belongs to the storage.
IMAGE_PART* zov_match_part_from_storage(const LIVE_PART_KEY& live, _STORAGE_DATA_* s, int mode,
                                        IMAGE_PART* const* taken, size_t taken_count) {
    if (!s)
        return nullptr;
    auto is_taken = [&](IMAGE_PART* p) {
        // Equal record signatures also count as taken, so the same signature found in another
        // snapshot is not handed out twice. Null entries are skipped.
        for (size_t i = 0; i < taken_count; ++i)
            if (taken[i] == p || (taken[i] && taken[i]->rec.signature == p->rec.signature))
                return true;
        return false;
    };
    auto same_disk = [&](const IMAGE_DISK* d) {
        // Signatures decide only when both are known; if either is 0, the disk's position is
        // compared instead.
        if (live.disk_signature != 0 && d->rec.disk_signature != 0)
            return live.disk_signature == d->rec.disk_signature;
        return live.disk_index == d->index;
    };
    // A base on the same disk wins over an equal partition of another disk.
    for (int pass = 0; pass < 2; ++pass) {
        // Walks from the last snapshot to the first, so the later entry wins among equals. The
        // decrement inside the condition lets the unsigned index stop after 0.
        for (size_t i = s->snaps.size(); i-- > 0;) {
            SNAP_DATA* snap = s->snaps[i].get();
            // In differential mode only a full snapshot can be the base.
            if (mode == zir::kSnapDifferential && snap->kind != zir::kSnapFull)
                continue;
            for (IMAGE_DISK* d = snap->FirstDisk(); d; d = d->next) {
                if (pass == 0 && !same_disk(d))
                    continue;
                for (IMAGE_PART* p = zov_disk_next_partition(d, nullptr); p;
                     p = zov_disk_next_partition(d, p)) {
                    if (p->IsContainer())
                        continue;
                    // A caller that takes the kind from the type byte alone gives 0 for GPT entries.
                    const bool same_kind = p->fs_kind == live.fs_kind || p->type_fs_kind == live.fs_kind;
                    if (p->start == live.start && p->length == live.length && same_kind && !is_taken(p))
                        return p;
                }
            }
        }
    }
    return nullptr;
}

}  // namespace ZOV_READER_NS
