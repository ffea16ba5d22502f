// Copy of chosen files out of a disk image mounted at a drive letter into a destination folder.
#include "target.h"
#include "work.h"

#include "platform/win32/error.h"
#include "zovpub/dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zovfile {

namespace w32 = platform::win32;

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
    return AppendComponents(target, rest);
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
    TempTarget out;
    if (!out.Create(target))
        return false;
    for (;;) {
        if (cancel_.load())
            return Fail(ERROR_CANCELLED);
        ssize_t r = ::read(fd, buf_.data(), buf_.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            Trace("ZovFile", "Read file '%s' failed", source.c_str());
            return ErrnoFail();
        }
        if (r == 0)
            break;
        if (!WriteAll(out.Handle(), buf_.data(), size_t(r))) {
            Trace("ZovFile", "Write file '%s' failed", target.c_str());
            return false;
        }
        UpdateProgress(uint64_t(r));
    }
    return out.Commit(readOnly);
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
            ok = MakeFolders(target);
        } else {
            size_t slash = target.find_last_of('/');
            ok = MakeFolders(target.substr(0, slash)) &&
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
