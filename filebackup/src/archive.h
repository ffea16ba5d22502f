// Reading and writing archive volumes: the stream across volume files (CVolFile), file blocks with
// compression and checksums (CBakFile), and the temporary directory file (CDirFile).
#pragma once

#include "format.h"
#include "util.h"

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace zovfile {

// What the archive classes need of the work object that owns them.
class ArchiveOwner {
public:
    // 1 retry, 0 skip, -1 stop.
    virtual int AskRetry(int msg, const WString& name) = 0;
    virtual void UpdateProgress(uint64_t bytes) = 0;
    virtual bool Cancelled() const = 0;

protected:
    ~ArchiveOwner() = default;
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { Close(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void Close();

private:
    int fd_ = -1;
};

bool WriteAll(int fd, const void* data, size_t n);
bool PreadAll(int fd, void* data, size_t n, uint64_t offset);

class CVolFile {
public:
    explicit CVolFile(ArchiveOwner* owner = nullptr) : owner_(owner) { Reset(); }
    virtual ~CVolFile() = default;
    CVolFile(const CVolFile&) = delete;
    CVolFile& operator=(const CVolFile&) = delete;

    void Reset();
    void SetOwner(ArchiveOwner* owner) { owner_ = owner; }

    // Writing. folder is a POSIX folder ending with '/'.
    void BeginWrite(const std::string& folder, const WString& base, int first);
    bool Write(const void* data, size_t n);
    bool AddComment(const WString& comment);
    bool AddBackupHdr();
    // Deletes the volumes this run created.
    void Delete();
    void CloseVolume() { vol_.Close(); }

    // Reading. name is the volume file name without ".zir"; returns the volume number or -1.
    int Open(const std::string& folder, const WString& name, bool& readHeader);
    bool OpenVolume(int n);
    bool Seek(uint64_t offset);
    bool Read(void* data, size_t n);
    bool GetComment(WString& comment);

    std::string VolumePath(int n) const;
    WString VolumeName(int n) const;

    VolHdr vh;
    BakHdr bh;
    int first = 0;
    int current = 0;      // writing: number of the next volume; reading: number of the open volume
    int lastNumber = 0;   // number read from the last opened header
    uint64_t length = 0;  // stream length written so far
    std::string folder;
    WString base;

protected:
    ArchiveOwner* owner_;
    Fd vol_;
    uint64_t pos_ = 0;  // position inside the open volume
};

// Test seam: when set and it returns true for a source path, opening that source fails with
// ERROR_SHARING_VIOLATION, as a locked file does elsewhere.
using OpenFailHook = bool (*)(const std::string& path);
__attribute__((visibility("default"))) extern OpenFailHook g_openFailHook;

enum class AppendResult { Ok, SourceFailed, ArchiveFailed, Cancelled };

class CDirFile;

class CBakFile : public CVolFile {
public:
    explicit CBakFile(ArchiveOwner* owner = nullptr);

    // Whether a file of this size and name is compressed under the archive's settings.
    bool ShouldCompress(uint64_t size, WStringView name) const;
    // Writes one file block and completes the entry. The file is opened without following links and
    // must be a regular file; its size may change under us: what was read is what is recorded.
    AppendResult AppendFile(const std::string& path, WStringView name, DirEntry& entry, bool& sizeChanged) {
        return AppendFile(AT_FDCWD, path, path, name, entry, sizeChanged);
    }
    // The same for file leaf of the open folder dirfd; path is its whole path, for the trace.
    AppendResult AppendFile(int dirfd, const std::string& leaf, const std::string& path, WStringView name,
                            DirEntry& entry, bool& sizeChanged);
    // Reads one file's data (to out when >= 0) and checks it.
    bool GetFile(const DirEntry& entry, int out);
    bool AddDirArea(CDirFile& dir, uint64_t rootSize, uint64_t rootCount);
    bool GetDirArea(CDirFile& dir);

    WString noCompress;       // ".avi.mp3." form
    bool openFailed = false;  // the last AppendFile could not open its source

private:
    // Where a file's data goes on reading, and what has been seen of it.
    struct Output {
        int fd;  // < 0: verify only
        unsigned long crc;
        uint64_t produced;
        bool holes;
    };
    // The two codecs in both directions. Writing stores up to recorded bytes of src (less when the file
    // ends early) and completes size, stored size and CRC of e.
    bool AddCompressFile(int src, uint64_t recorded, DirEntry& e, bool& readFailed);
    bool AddUncompressFile(int src, uint64_t recorded, DirEntry& e, bool& readFailed);
    bool GetCompressFile(const DirEntry& e, Output& out);
    bool GetUncompressFile(const DirEntry& e, Output& out);
    // One read of a source with cancel, retry on EINTR and progress.
    bool ReadSource(int src, uint8_t* buf, size_t want, size_t& got, bool& readFailed);
    bool Emit(Output& out, const uint8_t* p, size_t n);
    // A block that fits into one buffer goes through one whole-buffer call each way.
    bool AddCompressBuffer(int src, uint64_t recorded, DirEntry& e, bool& readFailed);
    bool GetCompressBuffer(const DirEntry& e, Output& out);
    std::vector<uint8_t> in_, out_;
    struct DeflateStateFree {
        void operator()(libdeflate_compressor* c) const;
        void operator()(libdeflate_decompressor* d) const;
    };
    std::unique_ptr<libdeflate_compressor, DeflateStateFree> deflater_;
    int deflaterLevel_ = 0;
    std::unique_ptr<libdeflate_decompressor, DeflateStateFree> inflater_;
    std::vector<uint8_t> whole_, wholeOut_;
};

// A folder area of the directory.
struct Area {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t count = 0;
};

struct Item {
    DirEntry e;
    WString name;
    uint32_t index;
};

class CDirFile {
public:
    CDirFile() = default;
    bool Create();
    void Close() { fd_.Close(); }
    bool IsOpen() const { return fd_.Valid(); }
    uint64_t Size() const { return size_; }
    // Takes the size from the file after something wrote to its handle directly.
    bool Refresh();
    int Handle() const { return fd_.Get(); }

    bool Append(const void* data, size_t n, uint64_t& offset);
    bool WriteAt(const void* data, size_t n, uint64_t offset);
    bool ReadAt(void* data, size_t n, uint64_t offset) const;
    bool LoadEntry(const Area& area, uint32_t index, DirEntry& e) const;
    bool SaveEntry(const Area& area, uint32_t index, const DirEntry& e);
    // Reads a whole folder area with every bound checked (ZOV_ERR_DIR_ENTRY when it is malformed).
    bool ReadArea(const Area& area, std::vector<Item>& items) const;
    // Child area of a folder entry inside parent, checked to lie after the parent (no cycles).
    static bool ChildArea(const Area& parent, const DirEntry& e, Area& child);
    // Copies the directory of an opened archive into a new temporary file.
    bool Load(CBakFile& src);

    Area root;

private:
    // The name of entry e of an area read whole (names = where its names begin).
    static bool GetEntryName(const std::vector<uint8_t>& area, uint64_t names, const DirEntry& e,
                             WString& name);
    Fd fd_;
    uint64_t size_ = 0;
};

// Looks up name in a sorted area: the exact match, else the first equal ignoring case. -1 if none.
int FindInArea(const std::vector<Item>& items, WStringView name);

// The files base + decimal digits + ".zir" (regular files only) of folder with their numbers, in
// ascending order; names compare case-insensitively.
std::vector<std::pair<std::string, int64_t>> NumberedVolumes(const std::string& folder, WStringView base);

// The temporary folder (TMPDIR or /tmp), without trailing '/'.
std::string TempFolder();

}  // namespace zovfile
