// Copy of chosen files out of a disk image mounted at a drive letter into a destination folder.
#include "work.h"

#include "platform/win32/error.h"
#include "zovpub/dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace zovfile {

namespace w32 = platform::win32;

bool CopyToTemp(int src, const std::string& target, ArchiveOwner* owner, std::vector<uint8_t>& buf,
                bool readOnly);

class CZovResImage : public CZovWork {
public:
    CZovResImage() : CZovWork(ZOV_WORK_RESIMAGE), buf_(32768) {}

protected:
    BOOL BeforeWork(WORK_PARAM* p) override;
    BOOL DoWork() override;
    void AfterWork(BOOL result) override;

private:
    bool WalkElement(const ZovSelNode& el, const WString& parent);
    bool WalkDisk(const WString& win, const std::string& posix, dev_t dev, int depth);
    bool Action(const WString& win, const std::string& posix, bool asFile);
    bool Count(const std::string& posix, const WString& win, bool asFile);
    bool CopyItem(const WString& win, const std::string& posix);
    bool CopyFileW(const std::string& source, const std::string& target, bool readOnly);
    bool Target(const WString& win, std::string& target) const;
    bool MakeDirs(const std::string& path);

    std::string dest_;  // POSIX, ending with '/'
    BYTE overwrite_ = 0;
    bool copying_ = false;
    bool failed_ = false;
    std::vector<uint8_t> buf_;
};

BOOL CZovResImage::BeforeWork(WORK_PARAM* p) {
    if (!InitWork(p->folder, p->name))
        return FALSE;
    std::string selPath;
    if (!p->selection || !WinToPosix(p->selection, selPath))
        return Fail(ERROR_FILE_NOT_FOUND);
    ZovDumpFile(u"imageres.xml", NameFromPosix(selPath).c_str());
    if (!ZovLoadSelection(selPath, sel_))
        return FALSE;
    WString d = p->destination ? Trim(p->destination) : WString();
    if (p->overwrite > 2 || d.empty()) {
        Trace("ZovFile", "Invalid OverWrite=%d", int(p->overwrite));
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string posix;
    struct stat st;
    if (!FolderToPosix(d.c_str(), posix) || ::stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Trace("ZovFile", "Dest path '%s' not found", Utf8(d).c_str());
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    dest_ = posix;
    overwrite_ = p->overwrite;
    failed_ = false;
    return TRUE;
}

bool CZovResImage::Target(const WString& win, std::string& target) const {
    WString root, rest;
    if (!SplitRoot(win, root, rest))
        return false;
    target = dest_;
    size_t st = 0;
    while (st < rest.size()) {
        size_t e = rest.find(u'\\', st);
        if (e == WString::npos)
            e = rest.size();
        WStringView comp = WStringView(rest).substr(st, e - st);
        if (!comp.empty()) {
            if (!IsSafeEntryName(comp))
                return Fail(ERROR_INVALID_NAME);
            if (target.back() != '/')
                target += '/';
            target += NameToPosix(comp);
        }
        st = e + 1;
    }
    return true;
}

bool CZovResImage::WalkElement(const ZovSelNode& el, const WString& parent) {
    if (el.tag != u"d") {
        ReportMessage(ZOV_REPORT_ERROR, u"Invalid xml");
        return Fail(ERROR_INVALID_DATA);
    }
    WString path = parent + (parent.empty() ? el.name : ArchiveName(el.name));
    if (!parent.empty() && !IsSafeEntryName(ArchiveName(el.name)))
        return true;
    std::string posix;
    FileInfo fi;
    if (!WinToPosix(path, posix) || !GetInfo(posix, fi)) {
        ReportMessage(ZOV_REPORT_ERROR, u"Path '%s' not found", {A(path)});
        return true;
    }
    // Links in an image point into the live system, not into the image.
    if (fi.link || fi.other)
        return true;
    if (!Action(path, posix, false))
        return false;
    if (!fi.dir)
        return true;
    while (path.size() > 1 && path.back() == u'\\' && !(path.size() == 3 && path[1] == u':')) path.pop_back();
    WString base = path.back() == u'\\' ? path : path + u"\\";
    if (posix.back() != '/')
        posix += '/';
    if (el.Whole())
        return WalkDisk(base, posix, fi.dev, 0);
    for (const ZovSelNode& c : el.children)
        if (!WalkElement(c, base))
            return false;
    for (const WString& raw : el.files) {
        WString f = ArchiveName(raw);
        if (!IsSafeEntryName(f))
            continue;
        if (!Action(base + f, posix + NameToPosix(f), true))
            return false;
    }
    return true;
}

bool CZovResImage::WalkDisk(const WString& win, const std::string& posix, dev_t dev, int depth) {
    if (depth > 4096)
        return true;
    DIR* d = ::opendir(posix.c_str());
    if (!d)
        return true;
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        std::string p = posix + n;
        FileInfo fi;
        if (!GetInfo(p, fi) || fi.link || fi.other)
            continue;
        if (fi.dir && fi.dev != dev)
            continue;  // another file system mounted inside
        WString w = win + NameFromPosix(n);
        if (!Action(w, p, false))
            return false;
        if (fi.dir && !WalkDisk(w + u"\\", p + "/", dev, depth + 1))
            return false;
    }
    return true;
}

bool CZovResImage::Action(const WString& win, const std::string& posix, bool asFile) {
    return copying_ ? CopyItem(win, posix) : Count(posix, win, asFile);
}

bool CZovResImage::Count(const std::string& posix, const WString& win, bool asFile) {
    if (cancel_.load())
        return Fail(ERROR_CANCELLED);
    FileInfo fi;
    if (!GetInfo(posix, fi) || (asFile && !fi.reg)) {
        ReportMessage(ZOV_REPORT_ERROR, u"File '%s' not found", {A(win)});
        return true;
    }
    if (fi.reg) {
        ++files_;
        jobTotal_ += fi.size;
    }
    return true;
}

bool CZovResImage::MakeDirs(const std::string& path) {
    std::string cur;
    size_t st = 0;
    while (st < path.size()) {
        size_t e = path.find('/', st + 1);
        if (e == std::string::npos)
            e = path.size();
        cur = path.substr(0, e);
        st = e;
        if (cur.empty() || cur == "/")
            continue;
        struct stat s;
        if (::lstat(cur.c_str(), &s) == 0) {
            if (!S_ISDIR(s.st_mode))
                return Fail(ERROR_DIRECTORY);
            continue;
        }
        if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
            return ErrnoFail();
    }
    return true;
}

bool CopyToTemp(int src, const std::string& target, ArchiveOwner* owner, std::vector<uint8_t>& buf,
                bool readOnly) {
    size_t slash = target.find_last_of('/');
    std::string dir = target.substr(0, slash + 1), leaf = target.substr(slash + 1);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; ++tries) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%012llx",
                      static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
        tmp = dir + "." + leaf.substr(0, 200) + ".zovtmp-" + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        Trace("ZovFile", "Create file '%s' failed", target.c_str());
        return ErrnoFail();
    }
    Fd out(fd);
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(src, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR)
                continue;
            Trace("ZovFile", "Read file failed");
            ok = ErrnoFail();
            break;
        }
        if (r == 0)
            break;
        if (owner && owner->Cancelled()) {
            ok = Fail(ERROR_CANCELLED);
            break;
        }
        if (!WriteAll(fd, buf.data(), size_t(r))) {
            Trace("ZovFile", "Write file '%s' failed", target.c_str());
            ok = false;
            break;
        }
        if (owner)
            owner->UpdateProgress(uint64_t(r));
    }
    if (ok && readOnly) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & ~0222) != 0)
            ok = ErrnoFail();
    }
    if (ok && ::close(out.Release()) != 0)
        ok = ErrnoFail();
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0)
        ok = ErrnoFail();
    if (!ok) {
        DWORD err = w32::GetLastError();
        ::unlink(tmp.c_str());
        w32::SetLastError(err);
    }
    return ok;
}

bool CZovResImage::CopyFileW(const std::string& source, const std::string& target, bool readOnly) {
    ReportMessage(ZOV_REPORT_STATUS, u"%s", {A(NameFromPosix(target))});
    // Non-blocking open: a FIFO swapped in after the check must not hang the job.
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Trace("ZovFile", "Open file '%s' failed", source.c_str());
        return ErrnoFail();
    }
    Fd src(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return CopyToTemp(fd, target, this, buf_, readOnly);
}

bool CZovResImage::CopyItem(const WString& win, const std::string& posix) {
    if (cancel_.load())
        return Fail(ERROR_CANCELLED);
    FileInfo fi;
    if (!GetInfo(posix, fi) || fi.link || fi.other)
        return true;
    std::string target;
    if (!Target(win, target)) {
        failed_ = true;
        return true;
    }
    if (fi.reg) {
        curSize_ = fi.size;
        curDone_ = 0;
        FileInfo ti;
        bool exists = GetInfo(target, ti);
        bool skip = exists && (overwrite_ == 2 || (overwrite_ == 1 && !(ti.lastWrite < fi.lastWrite)));
        if (skip) {
            UpdateProgress(fi.size);
            return true;
        }
    }
    for (;;) {
        bool ok;
        if (fi.dir) {
            ok = MakeDirs(target);
        } else {
            size_t slash = target.find_last_of('/');
            ok = MakeDirs(target.substr(0, slash)) &&
                 CopyFileW(posix, target, (fi.attributes & ATTR_READONLY) != 0);
        }
        if (ok)
            return true;
        if (cancel_.load())
            return false;
        int a = AskRetry(STR_NEW_FILE_FAIL, NameFromPosix(target));
        if (a == 1)
            continue;
        if (a == 0) {
            ReportMsg(ZOV_REPORT_ERROR, STR_RES_FILE_FAIL, {A(MsgText(STR_RESTORE)), A(win)});
            failed_ = true;
            return true;
        }
        return false;
    }
}

BOOL CZovResImage::DoWork() {
    WString op = MsgText(STR_RESTORE);
    ReportMsg(ZOV_REPORT_INFO, STR_RES_START, {A(op)});
    copying_ = false;
    for (const ZovSelNode& c : sel_.children)
        if (!WalkElement(c, WString()))
            return FALSE;
    ReportMsg(ZOV_REPORT_INFO, STR_RES_TOTAL_FILE, {A(int64_t(files_)), A(op)});
    if (files_ == 0)
        return TRUE;
    curDone_ = 0;
    StartTransfer();
    copying_ = true;
    for (const ZovSelNode& c : sel_.children)
        if (!WalkElement(c, WString()))
            return FALSE;
    return failed_ ? FALSE : TRUE;
}

void CZovResImage::AfterWork(BOOL result) {
    ReportMsg(ZOV_REPORT_INFO, STR_RES_STOP, {A(MsgText(STR_RESTORE))});
    // Folder attributes have no Linux form; NORMAL on the destination leaves it as it is.
    CZovWork::AfterWork(result);
}

IZovWork* NewResImage() {
    return new CZovResImage();
}

}  // namespace zovfile
