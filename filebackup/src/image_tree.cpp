/*
 * Turns Windows-form paths on a mounted drive into items made of an open parent folder and a name,
 * so later opens start from a descriptor instead of a full path. Resolve starts at a root that
 * RootOf caches and steps down component by component; Child and OpenFolder do the same for a
 * caller walking a listing. The device and inode kept in FileInfo tie the steps together: an item
 * is looked up first and opened later, and what was opened must still be what was looked up. A
 * link comes back as its own result, so the caller decides what it means.
 */
#include "image_tree.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zovfile {

namespace {

FileInfo InfoOf(const struct stat& st, const std::string& name) {
    FileInfo i;
    i.exists = true;
    i.dir = S_ISDIR(st.st_mode);
    i.reg = S_ISREG(st.st_mode);
    i.link = S_ISLNK(st.st_mode);
    i.other = !i.dir && !i.reg && !i.link;
    i.size = i.reg ? uint64_t(st.st_size) : 0;
    i.lastWrite = TimespecToFt(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // struct stat carries no creation time, so the last write stands in for it.
    i.creation = i.lastWrite;
    i.attributes = MakeAttributes(st.st_mode, name);
    i.dev = st.st_dev;
    i.ino = st.st_ino;
    return i;
}

// "/mnt/x" and "a" give "/mnt/x/a"; a base already ending in a slash gets no second one.
std::string Join(const std::string& a, const std::string& b) {
    if (b == ".")
        return a;
    return a.empty() || a.back() == '/' ? a + b : a + "/" + b;
}

bool Same(const struct stat& st, const FileInfo& i) {
    return st.st_dev == i.dev && st.st_ino == i.ino;
}

ImageTree::Found MissingErrno() {
    ErrnoFail();
    return ImageTree::Found::Missing;
}

ImageTree::Found MissingWith(DWORD code) {
    Fail(code);
    return ImageTree::Found::Missing;
}

}  // namespace

const ImageTree::Root* ImageTree::RootOf(const WString& root) {
    auto it = roots_.find(root);
    if (it != roots_.end())
        return &it->second;
    std::string posix;
    if (!WinToPosix(root + u"\\", posix))
        return nullptr;
    // The drive's own folder comes from the drive table; below it nothing is followed.
    int fd = ::open(posix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ErrnoFail();
        return nullptr;
    }
    Root r;
    r.fd = std::make_shared<const Fd>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ErrnoFail();
        return nullptr;
    }
    r.dev = st.st_dev;
    r.posix = posix;
    // The pointer goes into the map, whose nodes stay put when other roots are added, so it holds
    // until Clear.
    return &roots_.emplace(root, std::move(r)).first->second;
}

ImageTree::Found ImageTree::Resolve(const WString& path, ImageItem& out) {
    WString root, rest;
    if (!SplitRoot(path, root, rest))
        return Found::Missing;
    const Root* r = RootOf(root);
    if (!r)
        return Found::Missing;
    std::vector<WString> parts = SplitComponents(rest);
    std::shared_ptr<const Fd> cur = r->fd;
    std::string shown = r->posix;
    struct stat st;
    if (::fstat(cur->Get(), &st) != 0)
        return MissingErrno();
    // With no components left the loop is not entered and the drive's root is the result. After a
    // later failure out still holds the last item reached, so callers must go by the return value.
    out = ImageItem{cur, ".", shown, InfoOf(st, "")};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!IsSafeEntryName(parts[i]))
            return MissingWith(ERROR_BAD_PATHNAME);
        const std::string name = NameToPosix(parts[i]);
        if (::fstatat(cur->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return MissingErrno();
        shown = Join(shown, name);
        if (S_ISLNK(st.st_mode))
            return Found::Link;
        if (st.st_dev != r->dev)
            return MissingWith(ERROR_PATH_NOT_FOUND);  // another file system mounted inside
        out = ImageItem{cur, name, shown, InfoOf(st, name)};
        if (i + 1 == parts.size())
            break;
        if (!S_ISDIR(st.st_mode))
            return MissingWith(ERROR_PATH_NOT_FOUND);
        int fd = ::openat(cur->Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ELOOP || errno == ENOTDIR ? Found::Link : MissingErrno();
        auto next = std::make_shared<const Fd>(fd);
        // The name could be swapped between fstatat and openat; comparing the opened folder with
        // the one looked up catches that before the walk goes deeper.
        struct stat now;
        if (::fstat(fd, &now) != 0 || !Same(now, out.info))
            return MissingWith(ERROR_PATH_NOT_FOUND);
        cur = std::move(next);
    }
    return Found::Item;
}

ImageTree::Found ImageTree::Child(const ImageItem& folder, const std::shared_ptr<const Fd>& folderFd,
                                  const std::string& name, ImageItem& out) const {
    struct stat st;
    if (::fstatat(folderFd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return MissingErrno();
    if (S_ISLNK(st.st_mode))
        return Found::Link;
    // A mount point shows up as a folder on another device than its parent; stopping here keeps a
    // walk inside the image.
    if (S_ISDIR(st.st_mode) && st.st_dev != folder.info.dev)
        return MissingWith(ERROR_PATH_NOT_FOUND);
    out = ImageItem{folderFd, name, Join(folder.shown, name), InfoOf(st, name)};
    return Found::Item;
}

std::shared_ptr<const Fd> ImageTree::OpenFolder(const ImageItem& folder) const {
    // Resolve's descriptors are O_PATH, which cannot be listed, so the folder is opened again for
    // reading.
    int fd =
        ::openat(folder.parent->Get(), folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ErrnoFail();
        return nullptr;
    }
    auto f = std::make_shared<const Fd>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !Same(st, folder.info)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return f;
}

int ImageTree::OpenFile(const ImageItem& file) const {
    int fd = ::openat(file.parent->Get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ErrnoFail();
        return -1;
    }
    struct stat st;
    // Type and identity are checked on the open descriptor, which a later rename cannot redirect.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Same(st, file.info)) {
        ::close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace zovfile
