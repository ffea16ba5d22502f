// Copy of chosen files out of a disk image mounted at a drive letter into a destination folder.
#include "image_tree.h"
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

// Runs the same selection walk twice, switched by copying_: the first pass counts files and bytes
// and names the links, the second copies. Items reach either pass through Action. A false return
// ends the job, while trouble with a single item can be noted through Failed and the walk goes on,
// so the rest is still copied and the job ends as failed.
class CZovResImage : public CZovWork {
public:
    CZovResImage() : CZovWork(ZOV_WORK_RESIMAGE), buf_(32768) {}

protected:
    BOOL BeforeWork(WORK_PARAM* p) override;
    BOOL DoWork() override;
    void AfterWork(BOOL result) override;

private:
    enum class Side { None, Source, Target };

    bool Walk();
    bool WalkElement(const ZovSelNode& el, const WString& parent);
    bool WalkDisk(const WString& win, const ImageItem& folder, int depth);
    bool Action(const WString& win, const ImageItem& item, bool asFile);
    bool Count(const ImageItem& item, const WString& win, bool asFile);
    bool CopyItem(const WString& win, const ImageItem& item);
    bool CopyFileW(const ImageItem& source, const std::string& target, bool readOnly, Side& failed);
    bool Target(const WString& win, std::string& target) const;
    void LeftOut(const WString& win, bool selected);

    ImageTree tree_;
    std::string dest_;  // POSIX, ending with '/'
    BYTE overwrite_ = 0;
    bool copying_ = false;
    bool failed_ = false;
    DWORD failure_ = 0;  // the last error of the latest failed item, the job's when it fails
    std::vector<uint8_t> buf_;
    // Keeps the latest code here, since later calls may replace the last error before DoWork
    // returns it.
    void Failed(DWORD code) {
        failed_ = true;
        failure_ = code;
    }
};

namespace {

constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;

// Traces a failure and leaves its own error as the last error (a trace may touch errno).
bool FailTraced(DWORD code, const char* what, const std::string& path) {
    Trace("ZovFile", "%s '%s' failed", what, path.c_str());
    return Fail(code);
}

}  // namespace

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
    // Mode 0 replaces an existing file, 1 replaces it when it is older than the image's, 2 keeps
    // it. An empty destination is refused, as there is no fallback to the original places here.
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
    // Flags and cached roots of an earlier run must not carry over: the drive letter may have
    // another image behind it by now.
    failed_ = false;
    failure_ = 0;
    tree_.Clear();
    return TRUE;
}

// The drive root is dropped and the rest is rebuilt below dest_: with "/out/", the path
// "X:\docs\a.txt" becomes "/out/docs/a.txt".
bool CZovResImage::Target(const WString& win, std::string& target) const {
    WString root, rest;
    if (!SplitRoot(win, root, rest))
        return false;
    target = dest_;
    return AppendComponents(target, rest);
}

// A link is never followed. One the user chose fails the job; one met inside a chosen folder is only
// named, as links are left out of every walk.
void CZovResImage::LeftOut(const WString& win, bool selected) {
    if (copying_)
        return;  // named once, in the count pass
    ReportMessage(selected ? ZOV_REPORT_ERROR : ZOV_REPORT_WARNING, u"Link '%s' left out", {A(win)});
    if (selected)
        Failed(ERROR_STOPPED_ON_SYMLINK);
}

// A top element gives its whole path itself; a nested one is appended to parent, which already
// ends in a backslash. A tag other than "d" ends the job as bad data, while an unsafe nested name
// is passed over without a message.
bool CZovResImage::WalkElement(const ZovSelNode& el, const WString& parent) {
    if (el.tag != u"d") {
        ReportMessage(ZOV_REPORT_ERROR, u"Invalid xml");
        return Fail(ERROR_INVALID_DATA);
    }
    WString path = parent + (parent.empty() ? el.name : ArchiveName(el.name));
    if (!parent.empty() && !IsSafeEntryName(ArchiveName(el.name)))
        return true;
    ImageItem item;
    switch (tree_.Resolve(path, item)) {
        case ImageTree::Found::Missing:
            ReportMessage(ZOV_REPORT_ERROR, u"Path '%s' not found", {A(path)});
            return true;
        case ImageTree::Found::Link:
            LeftOut(path, true);
            return true;
        case ImageTree::Found::Item:
            break;
    }
    if (item.info.other)
        return true;
    if (!Action(path, item, false))
        return false;
    if (!item.info.dir)
        return true;
    while (path.size() > 1 && path.back() == u'\\' && !(path.size() == 3 && path[1] == u':')) path.pop_back();
    // By now path has no trailing backslash unless it is a bare "X:\", so base ends in exactly
    // one: "X:\docs" becomes "X:\docs\" and "X:\" stays.
    WString base = path.back() == u'\\' ? path : path + u"\\";
    if (el.Whole())
        return WalkDisk(base, item, 0);
    for (const ZovSelNode& c : el.children)
        if (!WalkElement(c, base))
            return false;
    for (const WString& raw : el.files) {
        WString f = ArchiveName(raw);
        if (!IsSafeEntryName(f))
            continue;
        ImageItem file;
        switch (tree_.Resolve(base + f, file)) {
            case ImageTree::Found::Link:
                LeftOut(base + f, true);
                continue;
            case ImageTree::Found::Missing:
                // Resolve leaves the last folder it reached in file, so without this reset a
                // missing file would pass for that folder.
                file = ImageItem{};  // counted as missing, skipped when copying
                break;
            case ImageTree::Found::Item:
                break;
        }
        if (!Action(base + f, file, true))
            return false;
    }
    return true;
}

// Lists one folder and goes down into its subfolders, to a limit of 4096 levels. A folder that
// cannot be opened still gives true, so its siblings are visited.
bool CZovResImage::WalkDisk(const WString& win, const ImageItem& folder, int depth) {
    if (depth > 4096)
        return true;
    std::shared_ptr<const Fd> fd = tree_.OpenFolder(folder);
    // closedir closes the descriptor that fdopendir was given, so it gets a duplicate; fd itself
    // must stay open as the parent of the children.
    DIR* d = fd ? ::fdopendir(::dup(fd->Get())) : nullptr;
    if (!d) {
        // Reported in the copy pass alone, or the same folder would be named twice. The error is
        // taken first because reporting may change it.
        if (copying_) {
            DWORD e = w32::GetLastError();
            ReportMsg(ZOV_REPORT_ERROR, STR_RES_DIR_FAIL, {A(MsgText(STR_RESTORE)), A(win)});
            Failed(e);
        }
        return true;
    }
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        WString w = win + NameFromPosix(n);
        ImageItem child;
        ImageTree::Found f = tree_.Child(folder, fd, n, child);
        if (f == ImageTree::Found::Link)
            LeftOut(w, false);
        if (f != ImageTree::Found::Item || child.info.other)
            continue;
        if (!Action(w, child, false))
            return false;
        if (child.info.dir && !WalkDisk(w + u"\\", child, depth + 1))
            return false;
    }
    return true;
}

bool CZovResImage::Action(const WString& win, const ImageItem& item, bool asFile) {
    return copying_ ? CopyItem(win, item) : Count(item, win, asFile);
}

bool CZovResImage::Count(const ImageItem& item, const WString& win, bool asFile) {
    if (cancel_.load())
        return Fail(ERROR_CANCELLED);
    if (!item.info.exists || (asFile && !item.info.reg)) {
        ReportMessage(ZOV_REPORT_ERROR, u"File '%s' not found", {A(win)});
        return true;
    }
    if (item.info.reg) {
        ++files_;
        jobTotal_ += item.info.size;
    }
    return true;
}

// failed follows the step in progress: the source while opening and reading, the target while
// creating, writing and committing. Commit is reached only after read returns 0, so a broken or
// cancelled copy is not committed.
bool CZovResImage::CopyFileW(const ImageItem& source, const std::string& target, bool readOnly,
                             Side& failed) {
    ReportMessage(ZOV_REPORT_STATUS, u"%s", {A(NameFromPosix(target))});
    failed = Side::Source;
    if (g_openFailHook && g_openFailHook(source.shown))
        return FailTraced(ERROR_SHARING_VIOLATION, "Open file", source.shown);
    Fd src(tree_.OpenFile(source));
    if (!src.Valid())
        return FailTraced(w32::GetLastError(), "Open file", source.shown);
    failed = Side::Target;
    TempTarget out;
    if (!out.Create(target))
        return false;
    // With full reads, 70000 bytes arrive as 32768, 32768 and 4464, then a 0 ends the loop. A
    // cancel is noticed between blocks.
    for (;;) {
        if (cancel_.load())
            return Fail(ERROR_CANCELLED);
        ssize_t r = ::read(src.Get(), buf_.data(), buf_.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed = Side::Source;
            return FailTraced(w32::ErrnoToWin32(errno), "Read file", source.shown);
        }
        if (r == 0)
            break;
        if (!WriteAll(out.Handle(), buf_.data(), size_t(r))) {
            DWORD e = w32::GetLastError();
            return FailTraced(e, "Write file", target);
        }
        UpdateProgress(uint64_t(r));
    }
    return out.Commit(readOnly);
}

bool CZovResImage::CopyItem(const WString& win, const ImageItem& item) {
    if (cancel_.load())
        return Fail(ERROR_CANCELLED);
    const FileInfo& fi = item.info;
    if (!fi.exists || fi.link || fi.other)
        return true;
    std::string target;
    if (!Target(win, target)) {
        Failed(w32::GetLastError());
        return true;
    }
    if (fi.reg) {
        curSize_ = fi.size;
        curDone_ = 0;
        FileInfo ti;
        bool exists = GetInfo(target, ti);
        // In mode 1 a target with the same time as the source is kept: the source must be strictly
        // newer.
        bool skip = exists && (overwrite_ == 2 || (overwrite_ == 1 && !(ti.lastWrite < fi.lastWrite)));
        if (skip) {
            // Count added this file to jobTotal_, so its bytes are credited here or the progress
            // would stop short of the total.
            UpdateProgress(fi.size);
            return true;
        }
    }
    for (;;) {
        bool ok;
        Side side = Side::Target;
        if (fi.dir) {
            ok = MakeFolders(target);
        } else {
            // A selected element may name a file directly, with none of its folders walked before,
            // so they are made here.
            size_t slash = target.find_last_of('/');
            ok = MakeFolders(target.substr(0, slash)) &&
                 CopyFileW(item, target, (fi.attributes & ATTR_READONLY) != 0, side);
        }
        if (ok)
            return true;
        if (cancel_.load())
            return false;
        // The question names the side that failed: the image's file or the one being written.
        int a = side == Side::Source ? AskRetry(STR_OPEN_FILE_FAIL, win)
                                     : AskRetry(STR_NEW_FILE_FAIL, NameFromPosix(target));
        // 1 starts the item over, 0 gives it up and goes on with the next, and other answers end
        // the job.
        if (a == 1)
            continue;
        if (a == 0) {
            DWORD e = w32::GetLastError();
            ReportMsg(ZOV_REPORT_ERROR, STR_RES_FILE_FAIL, {A(MsgText(STR_RESTORE)), A(win)});
            Failed(e);
            return true;
        }
        return false;
    }
}

bool CZovResImage::Walk() {
    for (const ZovSelNode& c : sel_.children)
        if (!WalkElement(c, WString()))
            return false;
    return true;
}

// Counts, then copies, over the same selection. When no regular file was counted the second pass
// is skipped. A chosen link noted in the first pass keeps failed_ set, so the job ends as failed
// even if the copies went well.
BOOL CZovResImage::DoWork() {
    WString op = MsgText(STR_RESTORE);
    ReportMsg(ZOV_REPORT_INFO, STR_RES_START, {A(op)});
    copying_ = false;
    if (!Walk())
        return FALSE;
    ReportMsg(ZOV_REPORT_INFO, STR_RES_TOTAL_FILE, {A(int64_t(files_)), A(op)});
    if (files_ != 0) {
        curDone_ = 0;
        StartTransfer();
        copying_ = true;
        if (!Walk())
            return FALSE;
    }
    if (!failed_)
        return TRUE;
    // Should the recorded code be 0, the general one keeps a failed job from carrying a success
    // code.
    return Fail(failure_ ? failure_ : ERROR_GEN_FAILURE);
}

// Reporting and the base class's own finish may change the last error, so DoWork's code is saved
// first and put back last.
void CZovResImage::AfterWork(BOOL result) {
    DWORD e = w32::GetLastError();
    ReportMsg(ZOV_REPORT_INFO, STR_RES_STOP, {A(MsgText(STR_RESTORE))});
    // Folder attributes have no Linux form; NORMAL on the destination leaves it as it is.
    CZovWork::AfterWork(result);
    tree_.Clear();
    w32::SetLastError(e);
}

IZovWork* NewResImage() {
    return new CZovResImage();
}

}  // namespace zovfile
