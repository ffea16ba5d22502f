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

// The owner a new item at path takes: that of the item it replaces, else that of its folder.
bool OwnerFor(const std::string& path, uid_t& uid, gid_t& gid) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        size_t slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (::stat(folder.c_str(), &st) != 0)
            return false;
    }
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// Only root creates items for someone else; a failure here costs nothing but the owner.
void AdoptOwner(int fd, const std::string& path) {
    if (::geteuid() != 0)
        return;
    uid_t uid;
    gid_t gid;
    if (OwnerFor(path, uid, gid) && (uid != 0 || gid != 0))
        (void)::fchown(fd, uid, gid);
}

}  // namespace

bool TempTarget::Create(const std::string& target) {
    Abandon();
    target_ = target;
    size_t slash = target.find_last_of('/');
    std::string dir = target.substr(0, slash + 1), leaf = target.substr(slash + 1);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int tries = 0; tries < 16; ++tries) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%012llx",
                      static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
        std::string tmp = dir + "." + leaf.substr(0, 200) + ".zovtmp-" + suffix;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = Fd(fd);
            tmp_ = tmp;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    Trace("ZovFile", "Create file '%s' failed", target.c_str());
    return ErrnoFail();
}

bool TempTarget::Commit(bool readOnly) {
    int fd = fd_.Get();
    if (fd < 0)
        return Fail(ERROR_INVALID_HANDLE);
    AdoptOwner(fd, target_);
    if (readOnly) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & ~0222) != 0)
            return ErrnoFail();
    }
    if (::close(fd_.Release()) != 0)
        return ErrnoFail();
    // rename replaces a link at the target rather than following it.
    if (::rename(tmp_.c_str(), target_.c_str()) != 0)
        return ErrnoFail();
    tmp_.clear();
    return true;
}

void TempTarget::Abandon() {
    fd_.Close();
    if (!tmp_.empty()) {
        DWORD err = w32::GetLastError();
        ::unlink(tmp_.c_str());
        w32::SetLastError(err);
        tmp_.clear();
    }
}

bool MakeFolder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? true : Fail(ERROR_DIRECTORY);
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) ? true : Fail(ERROR_DIRECTORY);
        return ErrnoFail();
    }
    if (::geteuid() == 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            AdoptOwner(fd, path);
            ::close(fd);
        }
    }
    return true;
}

bool MakeFolders(const std::string& path) {
    size_t st = 0;
    while (st < path.size()) {
        size_t e = path.find('/', st + 1);
        if (e == std::string::npos)
            e = path.size();
        std::string cur = path.substr(0, e);
        st = e;
        if (cur.empty() || cur == "/")
            continue;
        if (!MakeFolder(cur))
            return false;
    }
    return true;
}

}  // namespace zovfile
