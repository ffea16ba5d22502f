// File restore and validation.
#include "target.h"
#include "work.h"

#include "platform/win32/error.h"
#include "zovpub/dump.h"

#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace zovfile {

namespace w32 = platform::win32;

namespace {

// The root counts as component 0: "C:\docs\a.txt" gives "C:", "docs", "a.txt". When SplitRoot
// refuses the path the list is empty, and IsSelected passes over such a selection root.
std::vector<WString> SplitPath(WStringView path) {
    std::vector<WString> comps;
    WString root, rest;
    if (!SplitRoot(path, root, rest))
        return comps;
    comps = SplitComponents(rest);
    comps.insert(comps.begin(), root);
    return comps;
}

// A name of the selection against one of the archive: exactly where the archive's folder holds
// names that differ only in case, else without regard to case.
bool NameMatch(WStringView selName, WStringView name, bool exact) {
    return exact ? selName == name : EqualsNoCase(selName, name);
}

bool InFiles(const ZovSelNode& node, WStringView name, bool exact) {
    for (const WString& f : node.files)
        if (NameMatch(ArchiveName(f), name, exact))
            return true;
    return false;
}

// For each item of a folder area, whether another live item has the same name but for case.
std::vector<bool> CaseTwins(const std::vector<Item>& items) {
    std::vector<size_t> order;
    for (size_t i = 0; i < items.size(); ++i)
        if (!IsDeleted(items[i].e))
            order.push_back(i);
    // Sorting the indices brings names that differ only in case next to each other, so comparing
    // neighbours finds them: "A.txt", "a.txt" and "b" give true, true, false. Deleted items keep
    // false.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return CompareNames(items[a].name, items[b].name) < 0; });
    std::vector<bool> twin(items.size(), false);
    for (size_t k = 1; k < order.size(); ++k) {
        if (EqualsNoCase(items[order[k - 1]].name, items[order[k]].name))
            twin[order[k - 1]] = twin[order[k]] = true;
    }
    return twin;
}

}  // namespace

// Whether an archive path (components) is selected: folders on the way to a selected item count.
// exact[i] asks for component i to match exactly (its folder in the archive has case twins of it).
bool IsSelected(const ZovSelNode& sel, const std::vector<WString>& comps, const std::vector<bool>& exact) {
    auto ex = [&](size_t i) { return i < exact.size() && exact[i]; };
    for (const ZovSelNode& d : sel.children) {
        if (d.tag != u"d")
            continue;
        std::vector<WString> rc = SplitPath(Trim(d.name));
        if (rc.empty())
            continue;
        // k counts the leading components that root and path share. For the root "C:\docs", the
        // path "C:" gives 1 and is on the way; "C:\tmp" also gives 1 but has parted from the root,
        // which is then dropped; "C:\docs\a.txt" gives 2 and the search goes on below the root's
        // node.
        size_t k = 0;
        while (k < rc.size() && k < comps.size() && NameMatch(rc[k], comps[k], ex(k))) ++k;
        if (k == comps.size() && k <= rc.size())
            return true;  // on the way to, or at, the root
        if (k < rc.size())
            continue;
        const ZovSelNode* node = &d;
        bool selected = true;
        for (size_t i = k; i < comps.size(); ++i) {
            const ZovSelNode* next = nullptr;
            // Several children may match when case is ignored. The first match is taken, but one
            // spelled exactly like the archive's name replaces it.
            for (const ZovSelNode& c : node->children)
                if (c.tag == u"d" && NameMatch(ArchiveName(c.name), comps[i], ex(i)) &&
                    (!next || ArchiveName(c.name) == comps[i]))
                    next = &c;
            if (next) {
                node = next;
                continue;
            }
            // No child folder matches, so node decides: a whole node covers what lies below it,
            // otherwise its file list is asked, and that only for the last component. A path that
            // runs out while children still match leaves selected true.
            selected = node->Whole() || (i + 1 == comps.size() && InFiles(*node, comps[i], ex(i)));
            break;
        }
        if (selected)
            return true;
    }
    return false;
}

// Restores or validates one archive in two walks over its directory. Mark picks the entries, saves
// ATTR_MARKED in them and adds up the totals; RestoreFile reads the areas again and handles the
// marked ones. Validation takes the same route but picks without a selection and writes no target
// files. False from either walk ends the job, while failed_ records trouble with single items and
// makes DoWork return FALSE at the end.
class CZovRestore : public CZovWork {
public:
    explicit CZovRestore(bool validate)
        : CZovWork(validate ? ZOV_WORK_VALIDATE : ZOV_WORK_RESTORE), validate_(validate), rel_(this) {}

protected:
    BOOL BeforeWork(WORK_PARAM* p) override;
    BOOL DoWork() override;
    void AfterWork(BOOL result) override;

private:
    bool Mark(const Area& area, const WString& path, int depth);
    // dirfd: the target folder of area, opened for lookups (-1 at the root level and for validation).
    bool RestoreFile(const Area& area, const WString& path, int depth, int dirfd);
    bool CreateDir(const WString& path, int dirfd, const WString& name, Fd& out);
    bool RestoreOne(const DirEntry& e, const WString& path, int dirfd, const WString& name);
    CBakFile* GetBackupFile(const DirEntry& e);
    bool Overwrite(const std::string& target, const DirEntry& e) const;
    bool ToTarget(const WString& path, std::string& target) const { return MapTarget(path, dest_, target); }

    bool validate_;
    WString op_;
    std::string dest_;  // POSIX, without trailing '/'; empty = original places
    BYTE overwrite_ = 0;
    CBakFile rel_;
    // The ref whose archive rel_ has open, or -1 for none.
    int relNumber_ = -1;
    bool failed_ = false;
    std::vector<bool> exact_;  // per component of the path being marked: its folder has case twins of it
};

BOOL CZovRestore::BeforeWork(WORK_PARAM* p) {
    if (!InitWork(p->folder, p->name))
        return FALSE;
    struct stat st;
    // The check needs the full file name, so it comes before DelExtName takes the extension off;
    // DoWork opens the archive by the shortened name.
    std::string file = folder_ + NameToPosix(name_);
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Trace("ZovFile", "File '%s' not found", file.c_str());
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (!DelExtName(name_))
        return FALSE;
    op_ = MsgText(validate_ ? STR_VALIDATE : STR_RESTORE);
    failed_ = false;
    relNumber_ = -1;
    dest_.clear();
    if (validate_)
        return TRUE;
    std::string selPath;
    if (!p->selection || !WinToPosix(p->selection, selPath))
        return Fail(ERROR_FILE_NOT_FOUND);
    ZovDumpFile(u"fileres.xml", NameFromPosix(selPath).c_str());
    if (!ZovLoadSelection(selPath, sel_))
        return FALSE;
    if (p->overwrite > 2) {
        Trace("ZovFile", "Invalid OverWrite=%d", int(p->overwrite));
        return Fail(ERROR_INVALID_PARAMETER);
    }
    overwrite_ = p->overwrite;
    WString d = p->destination ? Trim(p->destination) : WString();
    if (!d.empty()) {
        std::string posix;
        if (!FolderToPosix(d.c_str(), posix) || ::stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Trace("ZovFile", "Dest path '%s' not found", Utf8(d).c_str());
            return Fail(ERROR_PATH_NOT_FOUND);
        }
        while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
        dest_ = posix;
    }
    return TRUE;
}

// A target that is not there gets written. Otherwise mode 0 replaces, 2 keeps, and 1 replaces when
// the target is strictly older; equal times keep it.
bool CZovRestore::Overwrite(const std::string& target, const DirEntry& e) const {
    FileInfo fi;
    if (!GetInfo(target, fi) || overwrite_ == 0)
        return true;
    if (overwrite_ == 2)
        return false;
    return fi.lastWrite < e.lastWrite;
}

// Marks the chosen entries of this area and below. A refused name or a path with no target is
// reported, sets failed_ and skips that entry; false is for a cancel or a directory that cannot be
// read or saved. A folder is marked as soon as it is selected, even if none of its files end up
// marked.
bool CZovRestore::Mark(const Area& area, const WString& path, int depth) {
    if (area.count == 0)
        return true;
    std::vector<Item> items;
    if (depth > 4096 || !dir_.ReadArea(area, items))
        return Fail(ZOV_ERR_DIR_ENTRY);
    std::vector<bool> twins = CaseTwins(items);
    for (Item& it : items) {
        if (cancel_.load())
            return Fail(ERROR_CANCELLED);
        DirEntry& e = it.e;
        if (IsDeleted(e))
            continue;
        // Names come from outside: a name that would leave its folder is refused.
        if (path.empty() ? !IsRootName(it.name) : !IsSafeEntryName(it.name)) {
            Trace("ZovFile", "Invalid entry name in '%s'", Utf8(path).c_str());
            ReportMsg(ZOV_REPORT_ERROR, STR_RES_FILE_FAIL, {A(op_), A(path + it.name)});
            failed_ = true;
            continue;
        }
        WString p = path + it.name;
        // The cut drops flags left by deeper levels of earlier siblings: back at depth 1 after a
        // visit to depth 3, four entries shrink to one before this item's flag becomes index 1.
        exact_.resize(size_t(depth));
        exact_.push_back(twins[&it - items.data()]);
        if (!validate_ && !IsSelected(sel_, SplitPath(p + u"\\"), exact_))
            continue;
        if (IsFolder(e)) {
            Area child;
            if (!CDirFile::ChildArea(area, e, child))
                return false;
            e.attributes |= ATTR_MARKED;
            if (!dir_.SaveEntry(area, it.index, e))
                return false;
            if (!Mark(child, p + u"\\", depth + 1))
                return false;
            continue;
        }
        if (!validate_) {
            std::string target;
            if (!ToTarget(p, target)) {
                ReportMsg(ZOV_REPORT_ERROR, STR_RES_FILE_FAIL, {A(op_), A(p)});
                failed_ = true;
                continue;
            }
            // A file the overwrite mode keeps is neither counted nor marked, so leaving it is no
            // failure and does not weigh on the progress.
            if (!Overwrite(target, e))
                continue;
        }
        ++files_;
        jobTotal_ += e.size;
        e.attributes |= ATTR_MARKED;
        if (!dir_.SaveEntry(area, it.index, e))
            return false;
    }
    return true;
}

// On success out holds the open folder, which RestoreFile hands down as dirfd for the items
// inside. For validation nothing is made and out stays as it came.
bool CZovRestore::CreateDir(const WString& path, int dirfd, const WString& name, Fd& out) {
    if (validate_)
        return true;
    std::string target;
    bool ok = ToTarget(path, target);
    if (ok) {
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        // A link planted where a folder goes would send the files elsewhere. Below the root each folder
        // is made in its open parent, so depth is no limit.
        if (dirfd < 0) {
            ok = MakeFolder(target);
            if (ok) {
                out = Fd(OpenFolderPath(target));
                ok = out.Valid();
            }
        } else {
            ok = MakeFolderAt(dirfd, NameToPosix(name), &out);
        }
    }
    if (!ok) {
        ReportMsg(ZOV_REPORT_ERROR, STR_RES_DIR_FAIL, {A(op_), A(path)});
        Trace("ZovFile", "Create dir '%s' failed", target.c_str());
    }
    return ok;
}

// Gives the archive that holds the entry's data: this one for -1, else the earlier one named by
// ref. Entries with the same ref in a row reuse the open rel_; a different ref resets it, so a
// pointer from an earlier call must not be kept.
CBakFile* CZovRestore::GetBackupFile(const DirEntry& e) {
    if (e.ref == -1)
        return &bak_;
    if (e.ref == relNumber_ && relNumber_ >= 0)
        return &rel_;
    rel_.Reset();
    // Cleared before the open, so a failed attempt is not taken for a hit next time.
    relNumber_ = -1;
    // ref is the number of the earlier archive's last volume, where its backup header lies: base
    // "docs" and ref 3 give "docs3".
    WString relName = bak_.base + U16(std::to_string(e.ref));
    bool readHeader = true;
    if (e.ref < 0 || rel_.Open(folder_, relName, readHeader) < 0 || !readHeader) {
        Trace("ZovFile", "Invalid rely volume '%s%s'", Utf8(relName).c_str(), ".zir");
        Fail(ZOV_ERR_RELY_VOL);
        return nullptr;
    }
    relNumber_ = e.ref;
    return &rel_;
}

bool CZovRestore::RestoreOne(const DirEntry& e, const WString& path, int dirfd, const WString& name) {
    if (validate_) {
        // An empty file has no data to fetch, so it uses bak_ and does not depend on an earlier
        // archive being present. The -1 stands where a restore passes its output handle.
        CBakFile* src = e.size ? GetBackupFile(e) : &bak_;
        return src && src->GetFile(e, -1);
    }
    std::string target;
    if (!ToTarget(path, target))
        return false;
    // The source is settled before the target is touched.
    CBakFile* src = e.size ? GetBackupFile(e) : &bak_;
    if (!src)
        return false;
    TempTarget out;
    while (!out.CreateAt(dirfd, NameToPosix(name), target))
        if (AskRetry(STR_NEW_FILE_FAIL, NameFromPosix(target)) != 1)
            return false;
    // Only checked data replaces what is there.
    return src->GetFile(e, out.Handle()) && out.Commit((e.attributes & ATTR_READONLY) != 0);
}

// Works from the marks that Mark saved, so it must run after it and does not look at the selection
// again. A folder is made before its contents, since sub is the parent they are created in; if
// that fails, the whole branch is skipped.
bool CZovRestore::RestoreFile(const Area& area, const WString& path, int depth, int dirfd) {
    if (area.count == 0)
        return true;
    std::vector<Item> items;
    if (depth > 4096 || !dir_.ReadArea(area, items))
        return Fail(ZOV_ERR_DIR_ENTRY);
    for (Item& it : items) {
        if (cancel_.load())
            return Fail(ERROR_CANCELLED);
        const DirEntry& e = it.e;
        if (IsDeleted(e) || !(e.attributes & ATTR_MARKED))
            continue;
        WString p = path + it.name;
        if (IsFolder(e)) {
            Fd sub;
            if (!CreateDir(p + u"\\", dirfd, it.name, sub)) {
                failed_ = true;
                continue;
            }
            Area child;
            if (!CDirFile::ChildArea(area, e, child))
                return false;
            if (!RestoreFile(child, p + u"\\", depth + 1, sub.Get()))
                return false;
            continue;
        }
        curDone_ = 0;
        curSize_ = e.size;
        ReportMessage(ZOV_REPORT_STATUS, u"%s%s", {A(path), A(it.name)});
        // The mark belongs to the working copy of the directory, so it is taken off before the
        // entry is used for reading data.
        DirEntry clean = e;
        clean.attributes &= ~ATTR_MARKED;
        if (!RestoreOne(clean, p, dirfd, it.name)) {
            if (cancel_.load())
                return false;
            Trace("ZovFile", "%s file '%s' failed.", Utf8(op_).c_str(), Utf8(p).c_str());
            ReportMsg(ZOV_REPORT_ERROR, STR_RES_FILE_FAIL, {A(op_), A(p)});
            uint64_t size = e.size;
            // Credits the part that was not processed, so the progress can still reach the total:
            // with size 1000 and curDone_ 300, jobDone_ grows by 700, capped at jobTotal_. The
            // inner min keeps the unsigned difference from wrapping when curDone_ exceeds size.
            jobDone_ = std::min(jobTotal_, jobDone_ + (size - std::min(size, curDone_)));
            failed_ = true;
        }
    }
    return true;
}

BOOL CZovRestore::DoWork() {
    ReportMsg(ZOV_REPORT_INFO, STR_RES_START, {A(op_)});
    ReportMsg(ZOV_REPORT_INFO, STR_RES_CREATE_DIR, {A(op_)});
    bool readHeader = true;
    if (bak_.Open(folder_, name_, readHeader) < 0 || !readHeader) {
        ReportMsg(ZOV_REPORT_ERROR, STR_RES_GET_INFO, {A(name_), A(".zir")});
        return FALSE;
    }
    if (!dir_.Load(bak_)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_RES_GET_DIRDATA, {A(name_), A(".zir")});
        return FALSE;
    }
    if (!Mark(dir_.root, WString(), 0)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_ACCESS_DIRDATA_FAIL);
        return FALSE;
    }
    ReportMsg(ZOV_REPORT_INFO, STR_RES_TOTAL_FILE, {A(int64_t(files_)), A(op_)});
    // With no file to transfer, StartTransfer is left out. If an entry was refused during marking,
    // the normal path below is taken instead and ends in FALSE through failed_.
    if (files_ == 0 && !failed_) {
        // Folders alone are still created.
        if (!validate_ && !RestoreFile(dir_.root, WString(), 0, -1))
            return FALSE;
        return failed_ ? FALSE : TRUE;
    }
    StartTransfer();
    if (!RestoreFile(dir_.root, WString(), 0, -1)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_ACCESS_DIRDATA_FAIL);
        return FALSE;
    }
    // Every selected item had to come back (or check out) for the job to succeed.
    return failed_ ? FALSE : TRUE;
}

void CZovRestore::AfterWork(BOOL result) {
    ReportMsg(ZOV_REPORT_INFO, STR_RES_STOP, {A(op_)});
    rel_.Reset();
    relNumber_ = -1;
    CZovWork::AfterWork(result);
}

IZovWork* NewRestore(bool validate) {
    return new CZovRestore(validate);
}

}  // namespace zovfile
