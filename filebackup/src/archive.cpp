/*
 * Reads and writes file archives made of numbered volumes, and the directory that lists their
 * contents. Writing runs in a fixed order: BeginWrite, AddComment, AppendFile per file,
 * AddDirArea, then AddBackupHdr, which closes the archive. Reading goes from Open to GetDirArea
 * and then to GetFile for single entries, with Seek and Read hiding the volume borders. Offsets
 * kept in entries and headers count data bytes only, without the volume headers, and both sides
 * share this count. The directory is held in an unnamed temporary file, so areas can be changed in
 * place before they are packed. Failures return false, or -1 from Open, with the reason in the
 * last error.
 */
#include "archive.h"

#include "zovfile/zovfile.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zovfile {

namespace w32 = platform::win32;

// The old descriptor is closed before the new one is taken over. Without the self test, a move
// onto itself would close the descriptor it is meant to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.Release();
    }
    return *this;
}

void Fd::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // With -1 stored, a second Close does nothing and cannot hit a number that the system has
    // since given to another file.
    fd_ = -1;
}

// Loops because write may accept fewer bytes than asked; p and n move on by what was taken. On
// failure part of the data may already be in the file.
bool WriteAll(int fd, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return ErrnoFail();
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes or fails: an end of file before that gives ERROR_HANDLE_EOF, so a short
// read never passes as success. The descriptor's own file position is neither used nor moved.
bool PreadAll(int fd, void* data, size_t n, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off_t(offset));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return ErrnoFail();
        }
        if (r == 0)
            return Fail(ERROR_HANDLE_EOF);
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

std::string TempFolder() {
    const char* t = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used. Trailing slashes go, but a lone "/" stays: "/var/tmp//"
    // becomes "/var/tmp".
    std::string dir = t && *t == '/' ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// ---- CVolFile ----

void CVolFile::Reset() {
    vol_.Close();
    InitVolHdr(vh);
    InitBakHdr(bh);
    first = current = lastNumber = 0;
    length = pos_ = 0;
}

// The folder is joined without a separator, so it must already end in one.
std::string CVolFile::VolumePath(int n) const {
    return folder + NameToPosix(base) + std::to_string(n) + ".zir";
}

WString CVolFile::VolumeName(int n) const {
    return base + U16(std::to_string(n)) + u".zir";
}

// Creates no file: the first Write does that, when it finds no open volume. bh.volumeSize must be
// set by then, as it is the size limit of every volume.
void CVolFile::BeginWrite(const std::string& dir, const WString& b, int firstVolume) {
    vol_.Close();
    folder = dir;
    base = b;
    first = current = firstVolume;
    length = pos_ = 0;
}

// Appends to the archive, starting new volumes as needed. pos_ is the place within the volume
// file, header included, while length counts data bytes over all volumes. volumeSize must be
// greater than kVolHdrSize, otherwise no volume has room for data.
bool CVolFile::Write(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t limit = bh.volumeSize;
    while (n > 0) {
        if (!vol_.Valid()) {
            std::string path = VolumePath(current);
            // A new volume never replaces a file: an existing name means another job got there first.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                ErrnoFail();
                Trace("VolFile", "CVolFile::Write: create '%s' failed", path.c_str());
                return false;
            }
            vol_ = Fd(fd);
            // While writing, current is the number of the next volume to create. It moves on
            // before the header is written, so Delete also covers a volume whose header failed.
            vh.volume = current++;
            uint8_t raw[kVolHdrSize];
            EncodeVolHdr(vh, raw);
            if (!WriteAll(fd, raw, sizeof raw)) {
                Trace("VolFile", "CVolFile::Write: Write data failed");
                return false;
            }
            pos_ = kVolHdrSize;
        }
        // Takes what still fits in this volume; the rest goes round the loop into the next one.
        // With 300 bytes of room and n = 1000, 300 are written here and 700 remain.
        size_t k = size_t(std::min<uint64_t>(n, limit - pos_));
        if (!WriteAll(vol_.Get(), p, k)) {
            Trace("VolFile", "CVolFile::Write: Write data failed");
            return false;
        }
        p += k;
        n -= k;
        pos_ += k;
        length += k;
        // A full volume is closed at once, but its successor is created only when more data
        // arrives, so an archive that ends exactly at the border gets no extra volume.
        if (pos_ >= limit)
            vol_.Close();
    }
    return true;
}

// Must be the first Write after BeginWrite, because GetComment looks for the text at data offset
// 0.
bool CVolFile::AddComment(const WString& comment) {
    std::vector<uint8_t> raw(comment.size() * 2);
    for (size_t i = 0; i < comment.size(); ++i) Put16(raw.data() + 2 * i, comment[i]);
    // The length is in bytes, not characters: 10 characters are stored as 20. Zero means no
    // comment, and nothing is written then.
    bh.commentLength = uint16_t(raw.size());
    if (raw.empty())
        return true;
    if (!Write(raw.data(), raw.size())) {
        Trace("VolFile", "CVolFile::AddComment: Write comment failed");
        return false;
    }
    return true;
}

// Must be the last write. Open looks for this header in the final kBakHdrSize bytes of the last
// volume, so it has to lie there in one piece.
bool CVolFile::AddBackupHdr() {
    uint64_t limit = bh.volumeSize;
    if (vol_.Valid() && limit - pos_ > 0 && limit - pos_ < kBakHdrSize) {
        // The header never spans two volumes: pad this one to its full size.
        if (::ftruncate(vol_.Get(), off_t(limit)) != 0) {
            ErrnoFail();
            Trace("VolFile", "CVolFile::AddBackupHdr: SetEOF failed");
            return false;
        }
        // The padding counts as data. Otherwise the offset arithmetic of Seek, which assumes full
        // volumes, would no longer match. With 10 bytes left, length grows by 10 and the header
        // opens the next volume.
        length += limit - pos_;
        vol_.Close();
    }
    // The total includes the header itself; GetFile relies on this when it keeps entries clear of
    // the last kBakHdrSize bytes.
    bh.total = length + kBakHdrSize;
    uint8_t raw[kBakHdrSize];
    EncodeBakHdr(bh, raw);
    // The checksum is taken from the encoded bytes, so it can only be put into them afterwards, at
    // offset 4.
    bh.crc = BakHdrCrc(raw);
    Put32(raw + 4, bh.crc);
    if (!Write(raw, sizeof raw)) {
        Trace("VolFile", "CVolFile::AddBackupHdr: Write BakHdr failed");
        return false;
    }
    // Write has already closed the volume if the header filled it exactly, hence the test.
    if (vol_.Valid() && ::fsync(vol_.Get()) != 0)
        return ErrnoFail();
    vol_.Close();
    return true;
}

// Removes what this object wrote, and belongs to the writing side only, where current is one past
// the last volume created: first = 1 and current = 4 removes 1, 2 and 3. A file already gone is no
// error, and a failed removal does not stop the loop.
void CVolFile::Delete() {
    vol_.Close();
    for (int i = first; i < current; ++i) {
        std::string path = VolumePath(i);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            TraceWarn("VolFile", "Delete file '%s' failed", path.c_str());
    }
}

// Takes a name with its number but without ".zir" and returns the volume number or -1. On entry
// readHeader asks for the backup header; on return it tells whether bh and first were filled. A
// volume without a usable backup header therefore still returns its number, with readHeader false
// and ZOV_ERR_NOT_MAIN_VOL as last error.
int CVolFile::Open(const std::string& dir, const WString& name, bool& readHeader) {
    std::string path = dir + NameToPosix(name) + ".zir";
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        ErrnoFail();
        readHeader = false;
        return -1;
    }
    uint8_t raw[kBakHdrSize];
    VolHdr h;
    if (!PreadAll(fd.Get(), raw, kVolHdrSize, 0)) {
        readHeader = false;
        Fail(ZOV_ERR_NOT_VOL);
        return -1;
    }
    DecodeVolHdr(raw, h);
    if (DWORD err = CheckVolHdr(h)) {
        readHeader = false;
        Fail(err);
        return -1;
    }
    // The number comes from the volume header and must be the end of the name. This splits names
    // whose base ends in a digit: "Data21" with volume 1 gives the base "Data2", where cutting all
    // digits would give "Data".
    std::string digits = std::to_string(h.volume);
    WString wd = U16(digits);
    if (name.size() <= wd.size() || name.compare(name.size() - wd.size(), wd.size(), wd) != 0 ||
        Trim(WStringView(name).substr(0, name.size() - wd.size())).empty()) {
        readHeader = false;
        Fail(ZOV_ERR_BAD_VOL);
        return -1;
    }
    folder = dir;
    base = Trim(WStringView(name).substr(0, name.size() - wd.size()));
    vh = h;
    lastNumber = h.volume;
    if (readHeader) {
        struct stat st;
        BakHdr b;
        // The size is tested first, since the offset from the end would wrap below zero in a
        // shorter file.
        bool ok = ::fstat(fd.Get(), &st) == 0 && uint64_t(st.st_size) >= kVolHdrSize + kBakHdrSize &&
                  PreadAll(fd.Get(), raw, kBakHdrSize, uint64_t(st.st_size) - kBakHdrSize);
        if (ok) {
            DecodeBakHdr(raw, b);
            ok = CheckBakHdr(raw, b) == 0;
        }
        // The first volume is worked out from this volume's number, the total and the volume size.
        // A negative result means these do not fit together and is treated like a bad header.
        int64_t f = ok ? FirstVolume(h.volume, b.total, b.volumeSize) : -1;
        if (!ok || f < 0) {
            readHeader = false;
            Fail(ZOV_ERR_NOT_MAIN_VOL);
        } else {
            bh = b;
            first = int(f);
        }
    }
    vol_.Close();
    // No volume stays open and -1 names none, so a Seek must come before the first Read.
    current = -1;
    return h.volume;
}

// Opens volume n for reading and checks that it belongs to the archive given to Open. Each failure
// goes to the owner, and only the answer 1 tries again; without an owner the first failure is
// final. After a failure no volume is open.
bool CVolFile::OpenVolume(int n) {
    vol_.Close();
    std::string path = VolumePath(n);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        DWORD err = 0;
        if (fd < 0) {
            err = w32::ErrnoToWin32(errno);
        } else {
            uint8_t raw[kVolHdrSize];
            VolHdr h;
            if (!PreadAll(fd, raw, sizeof raw, 0)) {
                err = ZOV_ERR_NOT_VOL;
            } else {
                DecodeVolHdr(raw, h);
                err = CheckVolHdr(h);
                // A volume of another run copied in under this name does not belong here.
                if (!err && (h.volume != n || h.time != vh.time))
                    err = ZOV_ERR_BAD_VOL;
            }
            if (!err) {
                // vol_ takes the descriptor only once the checks have passed; before that it is
                // closed by hand.
                vol_ = Fd(fd);
                current = n;
                pos_ = kVolHdrSize;
                return true;
            }
            ::close(fd);
        }
        // The error is set before the question so that the owner can look it up, and set again by
        // Fail because the question may change it.
        w32::SetLastError(err);
        if (!owner_ || owner_->AskRetry(STR_OPEN_VOL_FAIL, VolumeName(n)) != 1)
            return Fail(err);
    }
}

// Turns a data offset into a volume and a place in it. With 1000 data bytes per volume and first =
// 1, offset 2500 is volume 3, at 500 past its header; offset 1000 is the start of volume 2. A
// volume that is already open is kept. volumeSize must be greater than kVolHdrSize, or the
// division has no valid divisor.
bool CVolFile::Seek(uint64_t offset) {
    uint64_t per = bh.volumeSize - kVolHdrSize;
    uint64_t v = uint64_t(first) + offset / per;
    if (v > uint64_t(INT32_MAX) || ((!vol_.Valid() || current != int(v)) && !OpenVolume(int(v)))) {
        // The error is fetched before the trace call, which could overwrite it.
        DWORD err = v > uint64_t(INT32_MAX) ? DWORD(ERROR_SEEK) : platform::win32::GetLastError();
        Trace("VolFile", "Seek failed");
        return Fail(err);
    }
    pos_ = offset % per + kVolHdrSize;
    return true;
}

// Reads on from the place set by Seek and crosses into following volumes by itself. It fails if a
// volume ends before its expected bytes; part of the buffer may be filled by then.
bool CVolFile::Read(void* data, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(data);
    uint64_t limit = bh.volumeSize;
    while (n > 0) {
        if (!vol_.Valid() || pos_ >= limit) {
            // With a volume open, the next number follows; with none open, current itself has to
            // be opened. OpenVolume puts pos_ behind the header of the new volume.
            int next = vol_.Valid() ? current + 1 : current;
            if (!OpenVolume(next))
                return false;
        }
        size_t k = size_t(std::min<uint64_t>(n, limit - pos_));
        if (!PreadAll(vol_.Get(), p, k, pos_)) {
            Trace("VolFile", "CVolFile::Read: Read data failed");
            return false;
        }
        p += k;
        n -= k;
        pos_ += k;
    }
    return true;
}

bool CVolFile::GetComment(WString& comment) {
    comment.clear();
    // Clears the lowest bit so that only whole UTF-16 units are read: a length of 21 is read as 20
    // bytes, or 10 characters. The length comes from the archive, so it is held against
    // kMaxComment and the total before memory is taken.
    uint32_t c = bh.commentLength & ~1u;
    if (c == 0)
        return true;
    if (c > kMaxComment || uint64_t(c) + kBakHdrSize > bh.total)
        return Fail(ZOV_ERR_NOT_MAIN_VOL);
    std::vector<uint8_t> raw(c);
    if (!Seek(0) || !Read(raw.data(), c)) {
        Trace("VolFile", "CVolFile::GetComment: Read comment failed");
        return false;
    }
    for (uint32_t i = 0; i < c; i += 2) comment += char16_t(Get16(raw.data() + i));
    return true;
}

// ---- CBakFile ----

OpenFailHook g_openFailHook = nullptr;

// Builds one list with a dot before and after each extension: lists "zip.rar" and "jpg" give
// ".zip.rar.jpg.". ShouldCompress depends on this form.
CBakFile::CBakFile(ArchiveOwner* owner) : CVolFile(owner), in_(16384), out_(16384) {
    noCompress = u".";
    for (UINT i = 0; i < 5; ++i) {
        WString list = ZovGetComprFileType(i, FALSE);
        if (!list.empty())
            noCompress += list + u".";
    }
}

// Decides by size and extension only. Files up to 256 bytes are stored as they are, and a name
// with no extension, or with a dot at its end, is compressed.
bool CBakFile::ShouldCompress(uint64_t size, WStringView name) const {
    if (vh.compression == 0 || size <= 256)
        return false;
    size_t dot = name.rfind(u'.');
    if (dot == WStringView::npos || dot + 1 >= name.size())
        return true;
    // The dots on both sides make only whole extensions match, so "gz" is not found inside
    // ".tgz.".
    WString ext = u"." + WString(name.substr(dot + 1)) + u".";
    // Case-insensitive search of ".ext." in the list.
    for (size_t i = 0; i + ext.size() <= noCompress.size(); ++i)
        if (EqualsNoCase(WStringView(noCompress).substr(i, ext.size()), ext))
            return false;
    return true;
}

namespace {

// zlib's two streams, ended with their owner whatever way the codec leaves.
class CDeflate {
public:
    CDeflate() = default;
    // A copy would share zlib's internal state, and both owners would end it.
    CDeflate(const CDeflate&) = delete;
    CDeflate& operator=(const CDeflate&) = delete;
    ~CDeflate() {
        // A stream that was never set up, or whose set-up failed, must not be ended.
        if (ready_)
            deflateEnd(&z);
    }
    bool Initialize(int level) {
        ready_ = deflateInit(&z, level) == Z_OK;
        if (!ready_) {
            Trace("BakFile", "Init deflate failed");
            return Fail(ZOV_ERR_INIT_DEF);
        }
        return true;
    }
    int Deflate(int flush) { return deflate(&z, flush); }
    // Zeroed because deflateInit reads the allocator fields; null there selects zlib's own
    // allocator.
    z_stream z{};

private:
    bool ready_ = false;
};

class CInflate {
public:
    CInflate() = default;
    CInflate(const CInflate&) = delete;
    CInflate& operator=(const CInflate&) = delete;
    ~CInflate() {
        if (ready_)
            inflateEnd(&z);
    }
    bool Initialize() {
        ready_ = inflateInit(&z) == Z_OK;
        if (!ready_) {
            Trace("BakFile", "Init inflate failed");
            return Fail(ZOV_ERR_INIT_INF);
        }
        return true;
    }
    int Inflate() { return inflate(&z, Z_NO_FLUSH); }
    // Zeroed for inflateInit, which reads the input fields as well as the allocator ones.
    z_stream z{};

private:
    bool ready_ = false;
};

}  // namespace

// Makes one read step, which may return less than wanted; success with got = 0 means end of file.
// It is also where the writing side notices a cancel. readFailed is set only for a real read
// error, so the caller can tell a bad source from a failed archive write.
bool CBakFile::ReadSource(int src, uint8_t* buf, size_t want, size_t& got, bool& readFailed) {
    got = 0;
    if (owner_ && owner_->Cancelled())
        return Fail(ERROR_CANCELLED);
    for (;;) {
        ssize_t r = want ? ::read(src, buf, want) : 0;
        if (r >= 0) {
            got = size_t(r);
            // Progress while writing counts source bytes, not compressed ones.
            if (owner_)
                owner_->UpdateProgress(got);
            return true;
        }
        if (errno != EINTR)
            break;
    }
    ErrnoFail();
    Trace("BakFile", "Read data failed");
    readFailed = true;
    return false;
}

namespace {
// Blocks up to this size are compressed and inflated in one call; larger ones are streamed.
constexpr uint64_t kWholeBlock = 8u << 20;
// Reading in such steps gives ReadSource a chance to cancel within a large block. On the way out
// it is the unit that Emit can turn into a hole.
constexpr size_t kPiece = 16384;
}  // namespace

// The states kept between files must go back through libdeflate's own free functions.
void CBakFile::DeflateStateFree::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}
void CBakFile::DeflateStateFree::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

// Compresses a file of up to kWholeBlock bytes in one call, with both forms in memory. The entry
// gets the number of bytes actually read, which is lower than recorded if the file shrank.
bool CBakFile::AddCompressBuffer(int src, uint64_t recorded, DirEntry& e, bool& readFailed) {
    const int level = vh.compression == 2 ? 9 : 6;
    // The compressor is kept from file to file and replaced only when the level changes.
    if (!deflater_ || deflaterLevel_ != level) {
        deflater_.reset(libdeflate_alloc_compressor(level));
        deflaterLevel_ = level;
        if (!deflater_) {
            Trace("BakFile", "Init deflate failed");
            return Fail(ZOV_ERR_INIT_DEF);
        }
    }
    whole_.resize(size_t(recorded));
    // Read up to the recorded size, or to an early end of file.
    size_t total = 0;
    while (total < recorded) {
        size_t got = 0;
        if (!ReadSource(src, whole_.data() + total, std::min<size_t>(kPiece, size_t(recorded) - total), got,
                        readFailed))
            return false;
        if (got == 0)
            break;
        total += got;
    }
    // Sized to libdeflate's upper bound, so even data that does not shrink fits.
    wholeOut_.resize(libdeflate_zlib_compress_bound(deflater_.get(), total));
    // Writes the zlib format, the same as CDeflate. The reader chooses between whole and streamed
    // inflating by size alone, so both writers must produce it.
    size_t stored =
        libdeflate_zlib_compress(deflater_.get(), whole_.data(), total, wholeOut_.data(), wholeOut_.size());
    if (stored == 0) {
        Trace("BakFile", "Deflate data failed, Ret=%d", Z_BUF_ERROR);
        return Fail(ZOV_ERR_DEFLATE);
    }
    if (!Write(wholeOut_.data(), stored))
        return false;
    e.stored = stored;
    e.size = total;
    // The checksum covers the plain data, so it also proves the inflated result when reading.
    e.crc = uint32_t(crc32(crc32(0, nullptr, 0), whole_.data(), uInt(total)));
    return true;
}

// Compresses up to recorded bytes and fills stored, size and crc of the entry. Beyond kWholeBlock
// it streams through in_ and out_, so memory use does not grow with the file.
bool CBakFile::AddCompressFile(int src, uint64_t recorded, DirEntry& e, bool& readFailed) {
    if (recorded <= kWholeBlock)
        return AddCompressBuffer(src, recorded, e, readFailed);
    CDeflate def;
    if (!def.Initialize(vh.compression == 2 ? 9 : 6))
        return false;
    z_stream& z = def.z;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    e.stored = 0;
    for (;;) {
        size_t got = 0;
        if (!ReadSource(src, in_.data(), size_t(std::min<uint64_t>(in_.size(), recorded - total)), got,
                        readFailed))
            return false;
        total += got;
        crc = crc32(crc, in_.data(), uInt(got));
        // Finish at the recorded size or at an early end of file, whichever comes first.
        int flush = got == 0 || total >= recorded ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in_.data();
        z.avail_in = uInt(got);
        int ret;
        // Repeats while the output buffer comes back full, because deflate may then hold more.
        // Room left over means that it has taken all the input.
        do {
            z.next_out = out_.data();
            z.avail_out = uInt(out_.size());
            ret = def.Deflate(flush);
            if (ret == Z_STREAM_ERROR) {
                Trace("BakFile", "Deflate data failed, Ret=%d", ret);
                return Fail(ZOV_ERR_DEFLATE);
            }
            size_t produced = out_.size() - z.avail_out;
            if (produced && !Write(out_.data(), produced))
                return false;
            e.stored += produced;
        } while (z.avail_out == 0);
        if (ret == Z_STREAM_END)
            break;
    }
    e.size = total;
    e.crc = uint32_t(crc);
    return true;
}

// Copies up to recorded bytes unchanged. stored stays 0 to mark data kept as is; its length is
// then the entry's size.
bool CBakFile::AddUncompressFile(int src, uint64_t recorded, DirEntry& e, bool& readFailed) {
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    std::vector<uint8_t> buf(32768);
    while (total < recorded) {
        size_t got = 0;
        if (!ReadSource(src, buf.data(), size_t(std::min<uint64_t>(buf.size(), recorded - total)), got,
                        readFailed))
            return false;
        if (got == 0)
            break;  // the file shrank: what was read is the copy
        if (!Write(buf.data(), got))
            return false;
        crc = crc32(crc, buf.data(), uInt(got));
        total += got;
    }
    e.stored = 0;
    e.size = total;
    e.crc = uint32_t(crc);
    return true;
}

// Writes one file as block header, data and tail, and completes its entry. The file is opened as
// leaf below dirfd; path serves only the hook and messages. The result separates a source that
// cannot be read from an archive that cannot be written, and openFailed singles out a failure to
// open.
AppendResult CBakFile::AppendFile(int dirfd, const std::string& leaf, const std::string& path,
                                  WStringView name, DirEntry& e, bool& sizeChanged) {
    sizeChanged = false;
    openFailed = false;
    // Such an entry gets no data of its own, so nothing is opened or written.
    if (e.ref >= 0)
        return AppendResult::Ok;
    if (g_openFailHook && g_openFailHook(path)) {
        Fail(ERROR_SHARING_VIOLATION);
        openFailed = true;
        return AppendResult::SourceFailed;
    }
    // O_NOATIME is refused with EPERM for a file of another owner, so the open is repeated without
    // it.
    int fd = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ErrnoFail();
        Trace("BakFile", "File %s not found", path.c_str());
        openFailed = true;
        return AppendResult::SourceFailed;
    }
    Fd src(fd);
    struct stat st;
    // The check is made on the open descriptor, so it holds for the very file that is read next.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(ERROR_ACCESS_DENIED);
        Trace("BakFile", "File is a reparse point");
        return AppendResult::SourceFailed;
    }
    // Kept aside because the copy functions replace e.size with the number of bytes read.
    uint64_t recorded = e.size;
    e.offset = 0;
    e.stored = 0;
    e.crc = 0;
    e.attributes &= ~ATTR_COMPRESSED;
    // An empty file gets no block at all; GetFile returns early for it in the same way.
    if (recorded == 0)
        return AppendResult::Ok;
    // Settled before the block header is written, as the header carries the attribute.
    bool compress = ShouldCompress(recorded, name);
    if (compress)
        e.attributes |= ATTR_COMPRESSED;

    uint8_t raw[kBlkHdrSize];
    BlkHdr bhd{};
    std::memcpy(bhd.magic, "BLKH", 4);
    bhd.attributes = e.attributes;
    for (size_t i = 0; i < 14 && i < name.size(); ++i) bhd.shortName[i] = name[i];
    EncodeBlkHdr(bhd, raw);
    if (!Write(raw, sizeof raw)) {
        Trace("BakFile", "Write BlkHdr failed");
        return AppendResult::ArchiveFailed;
    }
    // Taken after the block header, so the entry points straight at the data and GetFile need not
    // skip anything.
    uint64_t dataOffset = length;
    bool readFailed = false;
    bool ok = compress ? AddCompressFile(fd, recorded, e, readFailed)
                       : AddUncompressFile(fd, recorded, e, readFailed);
    if (!ok) {
        // Tested first: a cancel leaves readFailed false and would otherwise be reported as an
        // archive failure.
        if (owner_ && owner_->Cancelled())
            return AppendResult::Cancelled;
        return readFailed ? AppendResult::SourceFailed : AppendResult::ArchiveFailed;
    }
    // The file may have grown since the scan; what was read up to the recorded size is the copy.
    char extra;
    // Either fewer bytes came than recorded, say 900 of 1000, or all 1000 came and one more can be
    // read. The extra read is made only in the second case.
    if (e.size != recorded || ::read(fd, &extra, 1) > 0)
        sizeChanged = true;
    // The file shrank to nothing after its header was written. The block stays in the archive, but
    // the entry becomes that of an empty file, with offset 0.
    if (e.size == 0) {
        e.attributes &= ~ATTR_COMPRESSED;
        e.stored = 0;
        e.crc = 0;
    } else {
        e.offset = dataOffset;
    }
    BlkTail tail{};
    tail.crc = e.crc;
    tail.stored = e.stored;
    std::memcpy(tail.magic, "BLKT", 4);
    uint8_t traw[kBlkTailSize];
    EncodeBlkTail(tail, traw);
    if (!Write(traw, sizeof traw)) {
        Trace("BakFile", "Write BlkTail failed");
        return AppendResult::ArchiveFailed;
    }
    return AppendResult::Ok;
}

// Receives plain data on its way out, updating checksum, count and progress. With fd = -1 nothing
// is written, which is how an archive is tested without restoring.
bool CBakFile::Emit(Output& out, const uint8_t* p, size_t n) {
    // Runs of zeros become holes, so sparse files come back sparse.
    if (out.fd >= 0 && n >= 4096 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0) {
        // The first byte is zero and each byte equals its neighbour, so all n are zero. Seeking
        // does not lengthen the file, so holes tells GetFile to set the length at the end.
        if (::lseek(out.fd, off_t(n), SEEK_CUR) < 0)
            return ErrnoFail();
        out.holes = true;
    } else if (out.fd >= 0 && !WriteAll(out.fd, p, n)) {
        return false;
    }
    // Skipped zeros enter the checksum and the count too, as they are part of the file.
    out.crc = crc32(out.crc, p, uInt(n));
    out.produced += n;
    if (owner_)
        owner_->UpdateProgress(n);
    return true;
}

// Inflates a whole block in memory. GetCompressFile has limited both sizes before they are used
// for buffers here.
bool CBakFile::GetCompressBuffer(const DirEntry& e, Output& out) {
    if (!inflater_) {
        inflater_.reset(libdeflate_alloc_decompressor());
        if (!inflater_) {
            Trace("BakFile", "Init inflate failed");
            return Fail(ZOV_ERR_INIT_INF);
        }
    }
    if (owner_ && owner_->Cancelled())
        return Fail(ERROR_CANCELLED);
    whole_.resize(size_t(e.stored));
    if (!Read(whole_.data(), whole_.size()))
        return false;
    wholeOut_.resize(size_t(e.size));
    size_t got = 0;
    switch (libdeflate_zlib_decompress(inflater_.get(), whole_.data(), whole_.size(), wholeOut_.data(),
                                       wholeOut_.size(), &got)) {
        case LIBDEFLATE_SUCCESS:
            break;  // a short result fails the size check of the caller
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return Fail(ZOV_ERR_INFLATE);  // more output than the entry's size
        default:
            Trace("BakFile", "Inflate data failed, Ret=%d", Z_DATA_ERROR);
            return Fail(ZOV_ERR_INFLATE);
    }
    // Handed on in pieces, so that runs of zeros still become holes.
    for (size_t at = 0; at < got; at += kPiece)
        if (!Emit(out, wholeOut_.data() + at, std::min(kPiece, got - at)))
            return false;
    return true;
}

// Both sizes come from the archive and both must be small for the one-call path: at most 8 MiB
// plain and 9 MiB stored. Otherwise the data is streamed.
bool CBakFile::GetCompressFile(const DirEntry& e, Output& out) {
    if (e.size <= kWholeBlock && e.stored <= kWholeBlock + kWholeBlock / 8)
        return GetCompressBuffer(e, out);
    CInflate inf;
    if (!inf.Initialize())
        return false;
    z_stream& z = inf.z;
    uint64_t remaining = e.stored;
    for (;;) {
        if (owner_ && owner_->Cancelled())
            return Fail(ERROR_CANCELLED);
        // All stored bytes are used up but the stream has not ended, so it was cut short.
        if (remaining == 0) {
            Trace("BakFile", "Inflate data failed, Ret=%d", Z_BUF_ERROR);
            return Fail(ZOV_ERR_INFLATE);
        }
        size_t n = size_t(std::min<uint64_t>(in_.size(), remaining));
        if (!Read(in_.data(), n))
            return false;
        remaining -= n;
        z.next_in = in_.data();
        z.avail_in = uInt(n);
        // Goes on while the output came back full or input is left. Z_BUF_ERROR here only means
        // that no progress is possible without more input, so it leads back to the next read.
        do {
            z.next_out = out_.data();
            z.avail_out = uInt(out_.size());
            int ret = inf.Inflate();
            if (ret == Z_NEED_DICT || (ret < 0 && ret != Z_BUF_ERROR)) {
                Trace("BakFile", "Inflate data failed, Ret=%d", ret);
                return Fail(ZOV_ERR_INFLATE);
            }
            size_t got = out_.size() - z.avail_out;
            // More output than the entry's size is a damaged or hostile stream.
            if (out.produced + got > e.size)
                return Fail(ZOV_ERR_INFLATE);
            if (got && !Emit(out, out_.data(), got))
                return false;
            // A stream that ends too early also returns true here; GetFile then finds produced
            // below e.size.
            if (ret == Z_STREAM_END)
                return true;
            if (ret == Z_BUF_ERROR)
                break;
        } while (z.avail_out == 0 || z.avail_in > 0);
    }
}

// The length is e.size, as e.stored is 0 for data kept as is.
bool CBakFile::GetUncompressFile(const DirEntry& e, Output& out) {
    std::vector<uint8_t> buf(32768);
    uint64_t remaining = e.size;
    while (remaining > 0) {
        if (owner_ && owner_->Cancelled())
            return Fail(ERROR_CANCELLED);
        size_t n = size_t(std::min<uint64_t>(buf.size(), remaining));
        if (!Read(buf.data(), n) || !Emit(out, buf.data(), n))
            return false;
        remaining -= n;
    }
    return true;
}

// Restores the data of one entry to fd, or only tests it with fd = -1. The descriptor must be that
// of an empty file at position 0, since holes and the final length are counted from there. Size
// and checksum are known only at the end, so after a failure the file may already hold data that
// the caller must not keep.
bool CBakFile::GetFile(const DirEntry& e, int fd) {
    if (e.size == 0)
        return true;  // an empty file has no block
    bool compressed = (e.attributes & ATTR_COMPRESSED) != 0;
    // Each comparison below makes the following subtraction possible without wrapping. With a
    // total of 10,000 and an offset of 9,000, stored = 1,200 fails because only 1,000 bytes
    // remain; what remains after the data must still hold the backup header.
    uint64_t stored = compressed ? e.stored : e.size;
    // Bounded by the real length of the data, compressed or not.
    if (e.offset < bh.commentLength || e.offset > bh.total || stored > bh.total - e.offset ||
        bh.total - e.offset - stored < kBakHdrSize || (compressed && stored == 0 && e.size != 0)) {
        Trace("BakFile", "File entry error");
        return Fail(ZOV_ERR_FILE_ENTRY);
    }
    if (!Seek(e.offset))
        return false;
    Output out{fd, crc32(0, nullptr, 0), 0, false};
    if (!(compressed ? GetCompressFile(e, out) : GetUncompressFile(e, out)))
        return false;
    // A file that ends in a hole would otherwise stop at its last written byte.
    if (out.holes && ::ftruncate(fd, off_t(out.produced)) != 0)
        return ErrnoFail();
    if (out.produced != e.size || uint32_t(out.crc) != e.crc) {
        Trace("BakFile", "CRC error");
        return Fail(ERROR_CRC);
    }
    return true;
}

// Packs the directory file into the archive and notes its place in bh, without a block header or
// tail. It must run before AddBackupHdr, which encodes these fields. The sizes are 32-bit there,
// hence the limit.
bool CBakFile::AddDirArea(CDirFile& dir, uint64_t rootSize, uint64_t rootCount) {
    uint64_t size = dir.Size();
    if (size == 0 || size > 0xFFFFFFFFull)
        return Fail(ZOV_ERR_DIR_TOO_MANY);
    DirEntry e{};
    e.ref = -1;
    bh.dirOffset = length;
    // The copy functions read from the current file position, so it has to be put back to the
    // start.
    if (::lseek(dir.Handle(), 0, SEEK_SET) != 0)
        return ErrnoFail();
    bool readFailed = false;
    bool ok = vh.compression ? AddCompressFile(dir.Handle(), size, e, readFailed)
                             : AddUncompressFile(dir.Handle(), size, e, readFailed);
    if (!ok)
        return false;
    // A directory read only in part would be useless, so unlike a file it may not come out
    // shorter.
    if (e.size != size || e.stored > 0xFFFFFFFFull)
        return Fail(ZOV_ERR_DIR_TOO_MANY);
    bh.dirSize = uint32_t(size);
    bh.dirStored = uint32_t(e.stored);
    bh.dirCrc = e.crc;
    bh.rootSize = uint32_t(rootSize);
    bh.rootCount = uint32_t(rootCount);
    return true;
}

// Unpacks the directory into a fresh temporary file. The header fields are dressed up as an entry,
// so GetFile applies its usual checks of bounds, size and checksum.
bool CBakFile::GetDirArea(CDirFile& dir) {
    DirEntry e{};
    e.offset = bh.dirOffset;
    e.size = bh.dirSize;
    e.stored = bh.dirStored;
    e.crc = bh.dirCrc;
    e.attributes = vh.compression ? ATTR_COMPRESSED : 0;
    // An archive written with compression may still hold its directory as is.
    if (bh.dirStored == 0)
        e.attributes = 0;
    if (!dir.Create())
        return false;
    if (!GetFile(e, dir.Handle()))
        return false;
    // GetFile wrote through the bare descriptor, past WriteAt, so size_ is still 0 and has to be
    // read from the file.
    if (!dir.Refresh())
        return false;
    if (dir.Size() != bh.dirSize)
        return Fail(ZOV_ERR_DIR_ENTRY);
    dir.root = Area{0, bh.rootSize, bh.rootCount};
    return true;
}

// ---- CDirFile ----

bool CDirFile::Create() {
    fd_.Close();
    size_ = 0;
    std::string dir = TempFolder();
    // O_TMPFILE gives a file without a name. Where that fails, a named one is made and unlinked at
    // once; either way the file disappears when its descriptor is closed.
    int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string tmpl = dir + "/dirXXXXXX";
        // Replaces the X's in tmpl with the real name, which the unlink needs.
        fd = ::mkstemp(tmpl.data());
        if (fd < 0)
            return ErrnoFail();
        ::unlink(tmpl.c_str());
    }
    fd_ = Fd(fd);
    return true;
}

bool CDirFile::Refresh() {
    struct stat st;
    if (::fstat(fd_.Get(), &st) != 0)
        return ErrnoFail();
    size_ = uint64_t(st.st_size);
    return true;
}

// Adds data at the end and returns where it went. The size stays within 32 bits, as AddDirArea
// would refuse more.
bool CDirFile::Append(const void* data, size_t n, uint64_t& offset) {
    offset = size_;
    if (size_ + n > 0xFFFFFFFFull)
        return Fail(ZOV_ERR_DIR_TOO_MANY);
    if (!WriteAt(data, n, size_))
        return false;
    return true;
}

// Writes at a given place, either over old data or past the end.
bool CDirFile::WriteAt(const void* data, size_t n, uint64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = n;
    uint64_t o = offset;
    while (left > 0) {
        ssize_t w = ::pwrite(fd_.Get(), p, left, off_t(o));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            Trace("DirFile", "Write entry failed");
            return ErrnoFail();
        }
        p += w;
        left -= size_t(w);
        o += uint64_t(w);
    }
    // Grows only when the write passes the end: with size 100, 20 bytes at 90 give 110, and 20
    // bytes at 10 leave 100.
    size_ = std::max(size_, offset + n);
    return true;
}

bool CDirFile::ReadAt(void* data, size_t n, uint64_t offset) const {
    // In an empty file the test is skipped and PreadAll reports the end of file instead.
    if (offset > size_ && size_ != 0)
        return Fail(ZOV_ERR_DIR_ENTRY);
    return PreadAll(fd_.Get(), data, n, offset);
}

bool CDirFile::LoadEntry(const Area& a, uint32_t index, DirEntry& e) const {
    uint8_t raw[kEntrySize];
    // Entries have a fixed size and stand at the front of the area, so index 3 is at a.offset + 3
    // * kEntrySize. Any read failure is reported as a damaged entry.
    if (index >= a.count || !ReadAt(raw, sizeof raw, a.offset + uint64_t(index) * kEntrySize)) {
        Trace("DirFile", "Read entry failed");
        return Fail(ZOV_ERR_DIR_ENTRY);
    }
    DecodeEntry(raw, e);
    return true;
}

// Overwrites an entry in place. The index is not checked, so it must be below a.count.
bool CDirFile::SaveEntry(const Area& a, uint32_t index, const DirEntry& e) {
    uint8_t raw[kEntrySize];
    EncodeEntry(e, raw);
    return WriteAt(raw, sizeof raw, a.offset + uint64_t(index) * kEntrySize);
}

// The name offset counts from the start of the area, and names is where the entries end. With
// names = 200, an offset of 200 and a length of 8, the name is 4 characters and the area needs at
// least 210 bytes, two of them for the terminator.
bool CDirFile::GetEntryName(const std::vector<uint8_t>& area, uint64_t names, const DirEntry& e,
                            WString& name) {
    // Inside the area after the entries, whole UTF-16 units, terminated.
    uint64_t no = e.nameOffset, nl = e.nameLength;
    if (no < names || (nl & 1) || no + nl + 2 > area.size() || Get16(area.data() + no + nl) != 0) {
        Trace("DirFile", "Read entry name failed");
        return Fail(ZOV_ERR_DIR_ENTRY);
    }
    name.resize(nl / 2);
    for (uint64_t k = 0; k < nl / 2; ++k) name[k] = char16_t(Get16(area.data() + no + 2 * k));
    return true;
}

// Loads a whole area with one read and decodes its entries and names. One bad name fails the call,
// and items may then hold the entries before it.
bool CDirFile::ReadArea(const Area& a, std::vector<Item>& items) const {
    items.clear();
    // The entries must leave room for the names after them (a count that would overflow the product too).
    if (a.count == 0 || a.size == 0 || a.count > (a.size - 1) / kEntrySize || a.offset > size_ ||
        a.size > size_ - a.offset)
        return Fail(ZOV_ERR_DIR_ENTRY);
    // The size has been held against the real file by now, so a damaged value cannot ask for more
    // memory than the directory takes.
    std::vector<uint8_t> raw(a.size);
    if (!PreadAll(fd_.Get(), raw.data(), raw.size(), a.offset))
        return false;
    uint64_t names = a.count * kEntrySize;
    items.reserve(a.count);
    for (uint64_t i = 0; i < a.count; ++i) {
        Item it;
        DecodeEntry(raw.data() + i * kEntrySize, it.e);
        // Keeps the entry's position in the area, the index that LoadEntry and SaveEntry take.
        it.index = uint32_t(i);
        if (!GetEntryName(raw, names, it.e, it.name))
            return false;
        items.push_back(std::move(it));
    }
    return true;
}

// Reads a folder's entry as an area: offset, size, and stored as the number of entries. True with
// a count of 0 means a folder without contents, so the caller must test the count before ReadArea,
// which refuses empty areas. A parent at 1000 with size 500 needs its child at 1500 or later, so
// each level lies further on and a descent must end.
bool CDirFile::ChildArea(const Area& parent, const DirEntry& e, Area& child) {
    child = Area{e.offset, e.size, e.stored};
    if (child.offset == 0 && child.count == 0)
        return true;  // folder without area
    // The writer appends every child area after its parent's; anything else is a loop or damage.
    if (child.offset < parent.offset + parent.size)
        return Fail(ZOV_ERR_DIR_ENTRY);
    return true;
}

bool CDirFile::Load(CBakFile& src) {
    return src.GetDirArea(*this);
}

// Needs items sorted by CompareNoCase. A binary search finds the first name that is equal without
// regard to case; the loop after it then prefers the exact spelling. Among "README", "Readme" and
// "readme", "Readme" gives 1 and "ReadMe" gives 0. No match gives -1.
int FindInArea(const std::vector<Item>& items, WStringView name) {
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (platform::win32::CompareNoCase(items[mid].name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    int firstMatch = -1;
    for (size_t i = lo; i < items.size() && EqualsNoCase(items[i].name, name); ++i) {
        if (items[i].name == name)
            return int(i);
        if (firstMatch < 0)
            firstMatch = int(i);
    }
    return firstMatch;
}

// Names base + digits + ".zir" in folder, with their numbers.
std::vector<std::pair<std::string, int64_t>> NumberedVolumes(const std::string& folder, WStringView base) {
    std::vector<std::pair<std::string, int64_t>> out;
    DIR* d = ::opendir(folder.c_str());
    // A folder that cannot be opened looks the same as one without volumes.
    if (!d)
        return out;
    while (dirent* de = ::readdir(d)) {
        WString w = NameFromPosix(de->d_name);
        // At least one digit must fit between the base and the four characters of ".zir".
        if (w.size() <= base.size() + 4 || !EqualsNoCase(WStringView(w).substr(0, base.size()), base))
            continue;
        if (!EqualsNoCase(WStringView(w).substr(w.size() - 4), u".zir"))
            continue;
        WStringView digits = WStringView(w).substr(base.size(), w.size() - 4 - base.size());
        // Ten digits are enough for INT32_MAX and keep stoll from overflowing; larger ten-digit
        // numbers are dropped below. A name alone can be ambiguous: "Data21.zir" counts as 21 for
        // "Data" and as 1 for "Data2".
        bool ok = !digits.empty() && digits.size() <= 10;
        for (char16_t c : digits) ok = ok && c >= u'0' && c <= u'9';
        if (!ok)
            continue;
        int64_t v = std::stoll(Utf8(digits));
        if (v > INT32_MAX)
            continue;
        struct stat st;
        std::string full = folder + de->d_name;
        // lstat does not follow links, so a link to a volume is left out, in line with the
        // O_NOFOLLOW opens.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.emplace_back(de->d_name, v);
    }
    ::closedir(d);
    // Directory order is arbitrary; sorting by value puts 2 before 10, which sorting by name would
    // not.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

}  // namespace zovfile
