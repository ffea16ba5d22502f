/*
 * Creates files and folders relative to an open parent folder, so that checks, creation and
 * renaming all use the same folder even if its path changes meanwhile. A TempTarget goes through
 * Create or CreateAt, writing by way of Handle, then Commit; Abandon, also run by the destructor,
 * removes whatever was not committed. The folder functions all end in MakeFolderAt, and
 * MakeFolders passes the folder opened for one level on to the next. AdoptOwner serves both files
 * and folders.
 */
#include "target.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace zovfile {

namespace w32 = platform::win32;

namespace {

// The owner a new item leaf of dirfd takes: that of the file it replaces, else that of its folder.
bool OwnerFor(int dirfd, const std::string& leaf, uid_t& uid, gid_t& gid) {
    struct stat st;
    // A link or folder at leaf does not count as a replaced file, so the folder's owner is used.
    // That also covers a folder just made under this name.
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        if (::fstat(dirfd, &st) != 0)
            return false;
    }
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// Only root creates items for someone else; a failure here costs nothing but the owner. The owner is
// given to fd when open, else to leaf itself.
void AdoptOwner(int dirfd, const std::string& leaf, int fd) {
    if (::geteuid() != 0)
        return;
    uid_t uid;
    gid_t gid;
    if (!OwnerFor(dirfd, leaf, uid, gid) || (uid == 0 && gid == 0))
        return;
    if (fd >= 0)
        (void)::fchown(fd, uid, gid);
    else
        (void)::fchownat(dirfd, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

// Splits a path into its folder, opened for lookups, and its last name.
bool OpenParent(const std::string& path, Fd& dir, std::string& leaf) {
    size_t slash = path.find_last_of('/');
    // "a/b" gives "a" and "b", "/x" gives "/" and "x", and a bare "x" gives "." and "x". A
    // trailing slash leaves leaf empty.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
    dir = Fd(OpenFolderPath(folder));
    return dir.Valid();
}

}  // namespace

bool TempTarget::Create(const std::string& target) {
    Abandon();
    target_ = target;
    if (!OpenParent(target, dir_, leaf_)) {
        Trace("ZovFile", "Create file '%s' failed", target.c_str());
        return false;
    }
    return Open(target);
}

bool TempTarget::CreateAt(int dirfd, const std::string& leaf, const std::string& target) {
    Abandon();
    target_ = target;
    leaf_ = leaf;
    // A duplicate is kept so that Abandon can close dir_ while the caller's dirfd stays open.
    dir_ = Fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.Valid()) {
        Trace("ZovFile", "Create file '%s' failed", target.c_str());
        return ErrnoFail();
    }
    return Open(target);
}

bool TempTarget::Open(const std::string& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // O_EXCL is what guarantees a new file; the random suffix only makes a clash unlikely. A clash
    // is retried, up to 16 tries in all, and any other error ends the loop at once.
    for (int tries = 0; tries < 16; ++tries) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%012llx",
                      static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
        // Cutting the leaf at 200 bytes gives at most 1 + 200 + 8 + 12 = 221 bytes, below the
        // usual 255-byte limit for a name.
        std::string tmp = "." + leaf_.substr(0, 200) + ".zovtmp-" + suffix;
        int fd =
            ::openat(dir_.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = Fd(fd);
            tmp_ = tmp;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    // errno must outlive the trace, since ErrnoFail reads it afterwards.
    Trace("ZovFile", "Create file '%s' failed", target.c_str());
    return ErrnoFail();
}

bool TempTarget::Commit(bool readOnly) {
    int fd = fd_.Get();
    if (fd < 0)
        return Fail(ERROR_INVALID_HANDLE);
    // Must come before the rename: the owner is read from the file still standing at leaf, which
    // the rename replaces.
    AdoptOwner(dir_.Get(), leaf_, fd);
    if (readOnly) {
        // Clears the write bits for everyone, so 0644 becomes 0444. The descriptor already open is
        // not affected.
        struct stat st;
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & ~0222) != 0)
            return ErrnoFail();
    }
    // Closing can report a late write error, so it comes before the rename and a failure leaves
    // the old target in place. tmp_ stays set on each failure here, so Abandon still removes the
    // file.
    if (::close(fd_.Release()) != 0)
        return ErrnoFail();
    // rename replaces a link at the target rather than following it.
    if (::renameat(dir_.Get(), tmp_.c_str(), dir_.Get(), leaf_.c_str()) != 0)
        return ErrnoFail();
    tmp_.clear();
    return true;
}

// The file is removed before dir_ is closed because its name is relative to dir_.
void TempTarget::Abandon() {
    fd_.Close();
    if (!tmp_.empty()) {
        DWORD err = w32::GetLastError();
        ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
        w32::SetLastError(err);
        tmp_.clear();
    }
    dir_.Close();
}

bool MakeFolder(const std::string& path) {
    Fd dir;
    std::string leaf;
    return OpenParent(path, dir, leaf) && MakeFolderAt(dir.Get(), leaf);
}

bool MakeFolderAt(int dirfd, const std::string& name, Fd* out) {
    struct stat st;
    bool created = false;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode))
            return Fail(ERROR_DIRECTORY);
    } else if (::mkdirat(dirfd, name.c_str(), 0777) == 0) {
        // Only a folder made by this call is given an owner; an existing one keeps its own. The
        // branch below handles a folder that appeared between the check and mkdirat.
        created = true;
    } else if (errno != EEXIST || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return ErrnoFail();
    } else if (!S_ISDIR(st.st_mode)) {
        return Fail(ERROR_DIRECTORY);
    }
    if (created)
        AdoptOwner(dirfd, name, -1);
    // O_NOFOLLOW makes this fail if a link has taken the folder's place since the check.
    if (out) {
        *out = Fd(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out->Valid())
            return ErrnoFail();
    }
    return true;
}

// Repeated and trailing slashes are skipped, so "/a//b/" makes a and then b. Folders already made
// stay when a later level fails.
bool MakeFolders(const std::string& path) {
    Fd cur(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.Valid())
        return ErrnoFail();
    size_t st = 0;
    while (st < path.size()) {
        size_t e = path.find('/', st);
        if (e == std::string::npos)
            e = path.size();
        std::string comp = path.substr(st, e - st);
        st = e + 1;
        if (comp.empty())
            continue;
        Fd next;
        if (!MakeFolderAt(cur.Get(), comp, &next))
            return false;
        cur = std::move(next);
    }
    return true;
}

}  // namespace zovfile
