/*
 * Stores a registry of keys and typed values, one file per hive, and serves the RegKey calls from
 * those files. No tree is kept between calls: WithHive takes the hive's lock, reads and parses the
 * whole file into a map, runs the caller's lambda on it and, when a writer reports a change,
 * writes a new file and renames it over the old one. RegKey works from a hive name and a path, so
 * the key is looked up afresh on each read or write, and its deletion by someone else shows up as
 * an error code. Names compare without regard to case, while the spelling given at creation is
 * kept.
 */
#include "platform/win32/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

// ---- Hive file layout ----------------------------------------------------------------------------
// Header, then keyCount key records. A key record is a KeyRecord, the key's path below the hive in
// UTF-16LE (pathUnits units, components joined by '\', the root key has an empty path), then
// valueCount value records: a ValueRecord, the name in UTF-16LE (nameUnits units), then dataSize bytes.
// All numbers little-endian. bodyCrc is the CRC-32 (IEEE) of everything after the header.

#pragma pack(push, 1)
struct HiveHeader {
    char magic[8];  // "ZOVHIVE\0"
    uint32_t version;
    uint32_t keyCount;
    uint64_t bodySize;
    uint32_t bodyCrc;
    uint32_t reserved;
};
struct KeyRecord {
    uint16_t pathUnits;
    uint32_t valueCount;
};
struct ValueRecord {
    uint16_t nameUnits;
    uint32_t type;
    uint32_t dataSize;
};
#pragma pack(pop)
// Serialize and Parse handle the fields one at a time and never lay these structs over the bytes,
// so a change of field order or width has to be repeated in both functions. The header adds up as
// 8 + 4 + 4 + 8 + 4 + 4 = 32 bytes, which holds only while packing is 1-byte for all three.
static_assert(sizeof(HiveHeader) == 32);
static_assert(sizeof(KeyRecord) == 6);
static_assert(sizeof(ValueRecord) == 10);

constexpr char kMagic[8] = {'Z', 'O', 'V', 'H', 'I', 'V', 'E', '\0'};
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxPathUnits = 0xFFFF;

// Table-driven, one byte per step, in the bit-reflected form: the low bit goes first and the
// polynomial is reversed to match. The table is built once, on first use, and initialisation of a
// function-local static is thread-safe. For n == 0 the two inversions cancel and the result is 0.
uint32_t Crc32(const BYTE* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class Writer {
public:
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Text(WStringView s) {
        for (char16_t c : s) U16(static_cast<uint16_t>(c));
    }
    void Bytes(const std::vector<BYTE>& b) { out.insert(out.end(), b.begin(), b.end()); }
    std::vector<BYTE> out;

private:
    // Shifting out the low byte first gives little-endian output whatever the byte order of the
    // host: U16(0x0102) appends 02, then 01.
    void Put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
};

// Bounds-checked counterpart of Writer. pos_ never passes n_, because every read compares its size
// with n_ - pos_ before moving; that also keeps the subtraction from wrapping. A failed read
// consumes nothing and returns false.
class Reader {
public:
    Reader(const BYTE* p, size_t n) : p_(p), n_(n) {}
    bool U16(uint16_t& v) { return Get(v, 2); }
    bool U32(uint32_t& v) { return Get(v, 4); }
    bool U64(uint64_t& v) { return Get(v, 8); }
    bool Text(size_t units, WString& s) {
        // Dividing the remaining bytes by two, instead of doubling units, avoids overflow for a
        // large count. With 5 bytes left, 2 units pass and 3 do not. After this check the U16
        // calls below cannot fail, so their results are ignored.
        if (units > (n_ - pos_) / 2)
            return false;
        s.resize(units);
        for (size_t i = 0; i < units; ++i) {
            uint16_t c = 0;
            U16(c);
            s[i] = static_cast<char16_t>(c);
        }
        return true;
    }
    bool Bytes(size_t count, std::vector<BYTE>& b) {
        if (count > n_ - pos_)
            return false;
        b.assign(p_ + pos_, p_ + pos_ + count);
        pos_ += count;
        return true;
    }
    bool AtEnd() const { return pos_ == n_; }

private:
    template <class T>
    bool Get(T& v, int n) {
        if (static_cast<size_t>(n) > n_ - pos_)
            return false;
        uint64_t x = 0;
        for (int i = 0; i < n; ++i) x |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
        pos_ += n;
        v = static_cast<T>(x);
        return true;
    }
    const BYTE* p_;
    size_t n_;
    size_t pos_ = 0;
};

// ---- The tree in memory --------------------------------------------------------------------------

struct KeyNode {
    WString path;  // as created
    std::vector<RegValue> values;
};
using Tree = std::map<WString, KeyNode>;  // by case-folded path; "" is the root key

// FoldCase maps one unit to one unit, so the folded path has the same length as the original and
// its '\' separators can be searched in the same way.
WString Fold(WStringView s) {
    WString f(s);
    for (auto& c : f) c = FoldCase(c);
    return f;
}

// True for direct children only. With parent "a", the child "a\b" passes; "a\b\c" fails on the
// second separator, and "ab" fails because a '\' has to follow the parent's path. The root has an
// empty path and no separator after it, hence its own branch.
bool IsChildOf(const WString& foldedChild, const WString& foldedParent) {
    if (foldedParent.empty())
        return !foldedChild.empty() && foldedChild.find(u'\\') == WString::npos;
    return foldedChild.size() > foldedParent.size() + 1 &&
           foldedChild.compare(0, foldedParent.size(), foldedParent) == 0 &&
           foldedChild[foldedParent.size()] == u'\\' &&
           foldedChild.find(u'\\', foldedParent.size() + 1) == WString::npos;
}

// Like IsChildOf but for any depth, so "a\b\c" is below "a". A key is not below itself, which is
// why DeleteIn tests for equality separately.
bool IsBelow(const WString& foldedChild, const WString& foldedParent) {
    if (foldedParent.empty())
        return !foldedChild.empty();
    return foldedChild.size() > foldedParent.size() + 1 &&
           foldedChild.compare(0, foldedParent.size(), foldedParent) == 0 &&
           foldedChild[foldedParent.size()] == u'\\';
}

// Keys go out in the map's folded order and values in the order they were added. The body is built
// first because the header in front of it needs its length and checksum. The 16-bit and 32-bit
// casts rely on callers having limited the lengths beforehand.
std::vector<BYTE> Serialize(const Tree& tree) {
    Writer body;
    for (const auto& [folded, node] : tree) {
        body.U16(static_cast<uint16_t>(node.path.size()));
        body.U32(static_cast<uint32_t>(node.values.size()));
        body.Text(node.path);
        for (const auto& v : node.values) {
            body.U16(static_cast<uint16_t>(v.name.size()));
            body.U32(v.type);
            body.U32(static_cast<uint32_t>(v.data.size()));
            body.Text(v.name);
            body.Bytes(v.data);
        }
    }
    Writer file;
    file.out.reserve(sizeof(HiveHeader) + body.out.size());
    for (char m : kMagic) file.out.push_back(static_cast<BYTE>(m));
    file.U32(kVersion);
    file.U32(static_cast<uint32_t>(tree.size()));
    file.U64(body.out.size());
    file.U32(Crc32(body.out.data(), body.out.size()));
    file.U32(0);
    file.Bytes(body.out);
    return file.out;
}

// Accepts a file only as a whole: on false the tree may hold the keys read so far, and the caller
// must not use it. Size and checksum are compared before any record is read, and the records must
// then fill the body exactly.
bool Parse(const std::vector<BYTE>& bytes, Tree& tree) {
    tree.clear();
    if (bytes.size() < sizeof(HiveHeader) || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    // This reader covers the 24 header bytes after the magic, exactly what the five reads below
    // take, so they cannot fail and their results are not tested.
    Reader head(bytes.data() + sizeof kMagic, sizeof(HiveHeader) - sizeof kMagic);
    uint32_t version, keyCount, crc, reserved;
    uint64_t bodySize;
    head.U32(version);
    head.U32(keyCount);
    head.U64(bodySize);
    head.U32(crc);
    head.U32(reserved);
    const BYTE* body = bytes.data() + sizeof(HiveHeader);
    const size_t size = bytes.size() - sizeof(HiveHeader);
    if (version != kVersion || bodySize != size || Crc32(body, size) != crc)
        return false;
    Reader r(body, size);
    for (uint32_t k = 0; k < keyCount; ++k) {
        uint16_t pathUnits;
        uint32_t valueCount;
        KeyNode node;
        if (!r.U16(pathUnits) || !r.U32(valueCount) || !r.Text(pathUnits, node.path))
            return false;
        for (uint32_t i = 0; i < valueCount; ++i) {
            uint16_t nameUnits;
            RegValue v;
            uint32_t dataSize;
            if (!r.U16(nameUnits) || !r.U32(v.type) || !r.U32(dataSize) || !r.Text(nameUnits, v.name) ||
                !r.Bytes(dataSize, v.data))
                return false;
            node.values.push_back(std::move(v));
        }
        WString folded = Fold(node.path);
        // Two paths that differ only in case fold to the same map key; such a file is rejected,
        // since one of the two nodes would be lost.
        if (!tree.emplace(std::move(folded), std::move(node)).second)
            return false;
    }
    if (!r.AtEnd())
        return false;
    // Lookups of the hive itself use the empty path, so the root has to exist even when the file
    // has no record for it. An existing root record is left as it is.
    tree.try_emplace(WString());
    return true;
}

// ---- Hive files and locking ----------------------------------------------------------------------

LONG Result(LONG code) {
    // Also sets the last error, to 0 on success, so that the return value and GetLastError agree.
    // Functions that get their code from WithHive can pass it on without calling this again.
    SetLastError(static_cast<DWORD>(code));
    return code;
}

LONG FromErrno(int err) {
    return static_cast<LONG>(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ErrnoToWin32(err));
}

LONG ReadHive(const std::string& file, Tree& tree) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A hive that was never written counts as an empty one with just its root key, so opening
        // the root succeeds and other lookups report not found.
        if (errno == ENOENT) {
            tree.clear();
            tree.try_emplace(WString());
            return ERROR_SUCCESS;
        }
        return FromErrno(errno);
    }
    std::vector<BYTE> bytes;
    BYTE buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FromErrno(errno);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return Parse(bytes, tree) ? ERROR_SUCCESS : kErrorBadDb;
}

// Replaces the hive file in one step: the bytes go to a temporary file beside it, which is then
// renamed over the old one, so a reader sees the old contents or the new, never a mixture. The
// process id separates the temporary names of different processes. The caller must hold the
// exclusive lock, which keeps two writers in one process off the same temporary file.
LONG WriteHive(const std::string& file, const Tree& tree) {
    std::vector<BYTE> bytes = Serialize(tree);
    std::string tmp = file + ".tmp." + std::to_string(::getpid());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return FromErrno(errno);
    size_t done = 0;
    // write may accept fewer bytes than asked for, so the loop goes on from where the last call
    // stopped. The error number is saved before unlink, which can overwrite errno.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::unlink(tmp.c_str());
            return FromErrno(e);
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; in the other order a crash could leave the
    // hive's name pointing to an incomplete file.
    if (::fsync(fd.Get()) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return FromErrno(e);
    }
    fd.Reset();
    // Syncing the directory makes the rename itself durable. The new file is already in place by
    // now, so a failure here does not change the result.
    UniqueFd dir(::open(RegistryDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.Get());
    return ERROR_SUCCESS;
}

// Runs fn on the hive's tree under the hive's lock; with write, saves the tree when fn changed it.
LONG WithHive(const std::string& hive, bool write, const std::function<LONG(Tree&, bool&)>& fn) {
    // The tree is local to this call. If fn returns an error, or leaves changed false, its edits
    // are dropped and the file stays untouched; when write is false, changed is ignored
    // altogether. fn runs while the lock is held, so it must not call another function that locks
    // the same hive: flock locks taken through separate opens conflict even within one process,
    // and a writer would wait for itself.
    const std::string dir = RegistryDir();
    const std::string base = dir + "/" + hive;
    UniqueFd lock;
    if (write) {
        if (!MakeDirs(dir, 0755))
            return Result(FromErrno(errno ? errno : EACCES));
        // The lock sits on a file of its own because WriteHive replaces the .reg file: a lock on
        // that file would stay with the replaced inode and would not exclude those who open the
        // new one.
        lock.Reset(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!lock)
            return Result(FromErrno(errno));
    } else {
        lock.Reset(::open((base + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // No lock file: nothing was ever written, or it is not ours to create; the rename keeps
        // reads whole either way.
    }
    if (lock) {
        // Writers exclude everyone and readers share. The exclusive lock covers both the read and
        // the write that follows, so two writers cannot start from the same old tree and lose one
        // another's change.
        while (::flock(lock.Get(), write ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR)
                return Result(FromErrno(errno));
        }
    }
    Tree tree;
    LONG rc = ReadHive(base + ".reg", tree);
    if (rc != ERROR_SUCCESS)
        return Result(rc);
    bool changed = false;
    rc = fn(tree, changed);
    if (rc == ERROR_SUCCESS && write && changed)
        rc = WriteHive(base + ".reg", tree);
    return Result(rc);  // the lock goes with the descriptor
}

// ---- Names ---------------------------------------------------------------------------------------

bool HiveOf(WStringView name, std::string& hive) {
    // The long and the short spelling both give the short name, which becomes the base of the file
    // name, so "HKEY_LOCAL_MACHINE" and "hklm" reach the same file. Since the result comes from
    // this table, a caller's text never gets into the file name as a hive.
    static const struct {
        const char16_t* longName;
        const char* shortName;
    } hives[] = {{u"HKEY_LOCAL_MACHINE", "HKLM"},
                 {u"HKEY_CURRENT_USER", "HKCU"},
                 {u"HKEY_CLASSES_ROOT", "HKCR"},
                 {u"HKEY_USERS", "HKU"},
                 {u"HKEY_CURRENT_CONFIG", "HKCC"}};
    for (const auto& h : hives) {
        if (EqualsNoCase(name, h.longName) || EqualsNoCase(name, FromAscii(h.shortName))) {
            hive = h.shortName;
            return true;
        }
    }
    return false;
}

// Checks and normalises a path below a key: components separated by single '\', none empty or too
// long; one leading or trailing '\' is tolerated.
bool CleanSubPath(WStringView sub, WString& out) {
    // Just one separator is removed at each end: "\A\B\" becomes "A\B", while "\\A" keeps a
    // leading '\' and fails below on its empty first component. An empty result is valid and means
    // the key itself. out is overwritten even when the answer is false.
    if (!sub.empty() && sub.front() == u'\\')
        sub.remove_prefix(1);
    if (!sub.empty() && sub.back() == u'\\')
        sub.remove_suffix(1);
    out.assign(sub);
    if (out.empty())
        return true;
    if (out.size() > kMaxPathUnits / 2)
        return false;
    // Walks the components: for "A\BC", start 0 and end 1 give length 1, then start 2 up to the
    // end of the string gives length 2.
    size_t start = 0;
    for (;;) {
        size_t end = out.find(u'\\', start);
        size_t len = (end == WString::npos ? out.size() : end) - start;
        if (len == 0 || len > kMaxKeyNameLength)
            return false;
        if (end == WString::npos)
            break;
        start = end + 1;
    }
    return out.find(u'\0') == WString::npos;
}

// Cuts at the first '\': "HKLM\Software\App" gives hive "HKLM" and sub "Software\App". Without a
// separator, substr takes the whole string as the hive name and sub becomes empty, which is the
// root key.
bool SplitFull(WStringView full, std::string& hive, WString& sub) {
    size_t cut = full.find(u'\\');
    if (!HiveOf(full.substr(0, cut), hive))
        return false;
    return CleanSubPath(cut == WStringView::npos ? WStringView() : full.substr(cut + 1), sub);
}

// An empty side adds no separator, so a child of the root does not begin with '\', and joining an
// empty subpath gives the key itself.
WString Join(const WString& a, const WString& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a + u'\\' + b;
}

bool ValidValueName(WStringView name) {
    return name.size() <= kMaxValueNameLength && name.find(u'\0') == WStringView::npos;
}

std::vector<BYTE> Utf16Bytes(WStringView s, bool terminate) {
    std::vector<BYTE> b;
    b.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        b.push_back(static_cast<BYTE>(c));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminate) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

WString Utf16FromBytes(const std::vector<BYTE>& b) {
    WString s;
    // Pairs the bytes low first. An odd last byte has no partner and is dropped, which can happen
    // because SetValue accepts any byte count for any type.
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    return s;
}

// Creating an existing key succeeds with created set to false and leaves the file alone. created
// may be null, and it is set before the save, so it means something only when the call returns
// success.
LONG CreateIn(const std::string& hive, const WString& path, bool* created) {
    return WithHive(hive, true, [&](Tree& tree, bool& changed) -> LONG {
        bool made = false;
        // Make every missing key from the top down.
        size_t pos = 0;
        // For "A\B" the prefixes are "A" and then "A\B"; for the empty path the single prefix is
        // the root, which exists already. try_emplace leaves existing keys, with their values and
        // spelling, as they were. Making the parents too keeps EnumKeys able to reach the new key
        // level by level.
        while (pos <= path.size()) {
            size_t end = path.find(u'\\', pos);
            if (end == WString::npos)
                end = path.size();
            WString prefix = path.substr(0, end);
            auto [it, inserted] = tree.try_emplace(Fold(prefix));
            if (inserted) {
                it->second.path = prefix;
                made = true;
            }
            if (end == path.size())
                break;
            pos = end + 1;
        }
        if (created)
            *created = made;
        changed = made;
        return ERROR_SUCCESS;
    });
}

LONG OpenIn(const std::string& hive, const WString& path) {
    return WithHive(hive, false, [&](Tree& tree, bool&) -> LONG {
        return tree.count(Fold(path)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// With tree_ false, a key that has subkeys is refused, as removing it alone would leave them
// without a parent. The root can never be deleted.
LONG DeleteIn(const std::string& hive, const WString& path, bool tree_) {
    if (path.empty())
        return Result(ERROR_ACCESS_DENIED);
    return WithHive(hive, true, [&](Tree& tree, bool& changed) -> LONG {
        WString folded = Fold(path);
        auto it = tree.find(folded);
        if (it == tree.end())
            return ERROR_FILE_NOT_FOUND;
        bool hasChildren = false;
        // The whole map is searched because a key's descendants need not follow it directly: "a b"
        // sorts between "a" and "a\b", since a space is lower than '\'.
        for (const auto& entry : tree) {
            if (IsBelow(entry.first, folded)) {
                hasChildren = true;
                break;
            }
        }
        if (hasChildren && !tree_)
            return ERROR_ACCESS_DENIED;
        for (auto j = tree.begin(); j != tree.end();) {
            if (j->first == folded || IsBelow(j->first, folded))
                j = tree.erase(j);
            else
                ++j;
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

std::string RegistryDir() {
    return StateDir() + "/registry";
}

// key is assigned only on success, so after a failure it still refers to whatever it did before.
// Open and the two subkey functions do the same.
LONG RegKey::Create(WStringView path, RegKey& key, bool* created) {
    std::string hive;
    WString sub;
    if (!SplitFull(path, hive, sub))
        return Result(ERROR_INVALID_PARAMETER);
    LONG rc = CreateIn(hive, sub, created);
    if (rc == ERROR_SUCCESS) {
        key.hive_ = hive;
        key.path_ = sub;
    }
    return rc;
}

LONG RegKey::Open(WStringView path, RegKey& key) {
    std::string hive;
    WString sub;
    if (!SplitFull(path, hive, sub))
        return Result(ERROR_INVALID_PARAMETER);
    LONG rc = OpenIn(hive, sub);
    if (rc == ERROR_SUCCESS) {
        key.hive_ = hive;
        key.path_ = sub;
    }
    return rc;
}

LONG RegKey::DeleteKey(WStringView path) {
    std::string hive;
    WString sub;
    if (!SplitFull(path, hive, sub))
        return Result(ERROR_INVALID_PARAMETER);
    return DeleteIn(hive, sub, false);
}

LONG RegKey::DeleteTree(WStringView path) {
    std::string hive;
    WString sub;
    if (!SplitFull(path, hive, sub))
        return Result(ERROR_INVALID_PARAMETER);
    return DeleteIn(hive, sub, true);
}

LONG RegKey::CreateSubKey(WStringView subPath, RegKey& key, bool* created) const {
    WString sub;
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    if (!CleanSubPath(subPath, sub))
        return Result(ERROR_INVALID_PARAMETER);
    // With an empty subPath, full equals path_, so the call gives back the same key and created
    // false.
    WString full = Join(path_, sub);
    // The parent must still exist, as a handle to a deleted key cannot make children.
    LONG rc = OpenIn(hive_, path_);
    if (rc != ERROR_SUCCESS)
        return Result(rc == ERROR_FILE_NOT_FOUND ? kErrorKeyDeleted : rc);
    rc = CreateIn(hive_, full, created);
    if (rc == ERROR_SUCCESS) {
        key.hive_ = hive_;
        key.path_ = full;
    }
    return rc;
}

LONG RegKey::OpenSubKey(WStringView subPath, RegKey& key) const {
    WString sub;
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    if (!CleanSubPath(subPath, sub))
        return Result(ERROR_INVALID_PARAMETER);
    // The parent is not checked separately here, so a deleted parent gives ERROR_FILE_NOT_FOUND,
    // where CreateSubKey gives kErrorKeyDeleted.
    WString full = Join(path_, sub);
    LONG rc = OpenIn(hive_, full);
    if (rc == ERROR_SUCCESS) {
        key.hive_ = hive_;
        key.path_ = full;
    }
    return rc;
}

WString RegKey::Path() const {
    return Join(FromAscii(hive_), path_);
}

LONG RegKey::SetValue(WStringView name, DWORD type, const void* data, size_t size) const {
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    // A null data pointer is accepted for size 0, which stores an empty value. The upper limit
    // comes from the 32-bit dataSize in the file.
    if (!ValidValueName(name) || (size && !data) || size > 0xFFFFFFFFu)
        return Result(ERROR_INVALID_PARAMETER);
    const BYTE* p = static_cast<const BYTE*>(data);
    return WithHive(hive_, true, [&](Tree& tree, bool& changed) -> LONG {
        auto it = tree.find(Fold(path_));
        if (it == tree.end())
            return kErrorKeyDeleted;
        auto& values = it->second.values;
        auto v = std::find_if(values.begin(), values.end(),
                              [&](const RegValue& x) { return EqualsNoCase(x.name, name); });
        // Overwriting keeps the value's position and the spelling of its first name; only type and
        // data change. An empty name is an ordinary entry here. push_back may move the elements,
        // so v is taken again afterwards.
        if (v == values.end()) {
            values.push_back(RegValue{WString(name), type, {}});
            v = values.end() - 1;
        }
        v->type = type;
        v->data.assign(p, p + size);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegKey::SetString(WStringView name, WStringView text, DWORD type) const {
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return Result(ERROR_INVALID_PARAMETER);
    // The terminator is stored as part of the data, so "AB" takes 6 bytes. GetString takes it off
    // again.
    auto b = Utf16Bytes(text, true);
    return SetValue(name, type, b.data(), b.size());
}

LONG RegKey::SetMultiString(WStringView name, const std::vector<WString>& texts) const {
    std::vector<BYTE> b;
    for (const auto& t : texts) {
        if (t.empty() || t.find(u'\0') != WString::npos)
            return Result(ERROR_INVALID_PARAMETER);  // an empty entry would end the list
        auto piece = Utf16Bytes(t, true);
        b.insert(b.end(), piece.begin(), piece.end());
    }
    // The extra empty entry closes the list: {"a", "bc"} becomes a 0 b c 0 0, which is 12 bytes.
    // An empty list is stored as this terminator alone.
    b.push_back(0);
    b.push_back(0);
    return SetValue(name, REG_MULTI_SZ, b.data(), b.size());
}

LONG RegKey::SetDword(WStringView name, DWORD value) const {
    BYTE b[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    return SetValue(name, REG_DWORD, b, sizeof b);
}

LONG RegKey::SetQword(WStringView name, uint64_t value) const {
    BYTE b[8];
    for (int i = 0; i < 8; ++i) b[i] = BYTE(value >> (8 * i));
    return SetValue(name, REG_QWORD, b, sizeof b);
}

LONG RegKey::SetBinary(WStringView name, const void* data, size_t size) const {
    return SetValue(name, REG_BINARY, data, size);
}

// type and data may each be null when not wanted. A missing value gives ERROR_FILE_NOT_FOUND and a
// missing key kErrorKeyDeleted, so callers can tell the two apart.
LONG RegKey::QueryValue(WStringView name, DWORD* type, std::vector<BYTE>* data) const {
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    return WithHive(hive_, false, [&](Tree& tree, bool&) -> LONG {
        auto it = tree.find(Fold(path_));
        if (it == tree.end())
            return kErrorKeyDeleted;
        for (const auto& v : it->second.values) {
            if (EqualsNoCase(v.name, name)) {
                if (type)
                    *type = v.type;
                if (data)
                    *data = v.data;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegKey::GetString(WStringView name, WString& text) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG rc = QueryValue(name, &type, &data);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return Result(kErrorUnsupportedType);
    WString s = Utf16FromBytes(data);
    // Ends the text at the first NUL, so characters stored after one are not returned. Data
    // without a terminator is accepted and used in full.
    size_t nul = s.find(u'\0');
    if (nul != WString::npos)
        s.resize(nul);
    text = std::move(s);
    return ERROR_SUCCESS;
}

LONG RegKey::GetMultiString(WStringView name, std::vector<WString>& texts) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG rc = QueryValue(name, &type, &data);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (type != REG_MULTI_SZ)
        return Result(kErrorUnsupportedType);
    WString s = Utf16FromBytes(data);
    texts.clear();
    size_t start = 0;
    // Reading a 0 b c 0 0: start 0 and end 1 give "a", start 2 and end 4 give "bc", then start 5
    // is itself a NUL and stops the loop. If the terminators are missing, the last entry runs to
    // the end of the data.
    while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        if (end == WString::npos)
            end = s.size();
        if (end == start)
            break;  // the empty entry ends the list
        texts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// A little-endian number of `size` bytes stored with `wanted` type.
LONG RegKey::GetNumber(WStringView name, DWORD wanted, size_t size, uint64_t& value) const {
    DWORD type = 0;
    std::vector<BYTE> d;
    LONG rc = QueryValue(name, &type, &d);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (type != wanted)
        return Result(kErrorUnsupportedType);
    // The size has to match exactly, as SetValue lets a number type be stored with any length;
    // shorter data would otherwise be indexed past its end.
    if (d.size() != size)
        return Result(ERROR_INVALID_DATA);
    value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t(d[i]) << (8 * i);
    return ERROR_SUCCESS;
}

LONG RegKey::GetDword(WStringView name, DWORD& value) const {
    uint64_t v = 0;
    LONG rc = GetNumber(name, REG_DWORD, 4, v);
    if (rc == ERROR_SUCCESS)
        value = DWORD(v);
    return rc;
}

LONG RegKey::GetQword(WStringView name, uint64_t& value) const {
    uint64_t v = 0;
    LONG rc = GetNumber(name, REG_QWORD, 8, v);
    if (rc == ERROR_SUCCESS)
        value = v;
    return rc;
}

LONG RegKey::DeleteValue(WStringView name) const {
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    return WithHive(hive_, true, [&](Tree& tree, bool& changed) -> LONG {
        auto it = tree.find(Fold(path_));
        if (it == tree.end())
            return kErrorKeyDeleted;
        auto& values = it->second.values;
        auto v = std::find_if(values.begin(), values.end(),
                              [&](const RegValue& x) { return EqualsNoCase(x.name, name); });
        if (v == values.end())
            return ERROR_FILE_NOT_FOUND;
        values.erase(v);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegKey::EnumKeys(std::vector<WString>& names) const {
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    return WithHive(hive_, false, [&](Tree& tree, bool&) -> LONG {
        WString folded = Fold(path_);
        if (!tree.count(folded))
            return kErrorKeyDeleted;
        names.clear();
        for (const auto& [k, node] : tree) {
            // Stored paths are full, so only the part after the last '\' is returned:
            // "Software\App" gives "App". The names come in folded order and in the spelling used
            // at creation.
            if (IsChildOf(k, folded)) {
                size_t cut = node.path.rfind(u'\\');
                names.push_back(cut == WString::npos ? node.path : node.path.substr(cut + 1));
            }
        }
        return ERROR_SUCCESS;
    });
}

LONG RegKey::EnumValues(std::vector<RegValue>& values) const {
    if (!IsValid())
        return Result(ERROR_INVALID_HANDLE);
    return WithHive(hive_, false, [&](Tree& tree, bool&) -> LONG {
        auto it = tree.find(Fold(path_));
        if (it == tree.end())
            return kErrorKeyDeleted;
        values = it->second.values;
        return ERROR_SUCCESS;
    });
}

}  // namespace platform::win32
