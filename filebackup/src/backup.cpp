// File backup: numbering, the related archive, the directory build and the transfer.
#include "work.h"

#include "platform/win32/error.h"
#include "zovpub/dump.h"
#include "zovpub/vss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>

namespace zovfile {

namespace {

// Stores the selected files as a numbered archive, either complete or relative to an earlier one.
// DoWork picks the number and loads the related directory, Build writes the folder tree into the
// temporary directory dir_, and BackupFile reads that tree back, appends the file data and
// completes the entries. The directory and then the header go into the archive last, since the
// entries are final only after the transfer. Both walks pass an open folder handle down and look
// names up relative to it. An unreadable folder or file is reported and its entry marked deleted,
// while cancellation or a failed archive write ends the job.
struct NameLess {
    bool operator()(const WString& a, const WString& b) const { return CompareNames(a, b) < 0; }
};

// A name chosen for a folder area. When hasRel is set, rel is its entry in the related archive,
// which Build compares with the file's present size and time.
struct Cand {
    bool hasRel = false;
    DirEntry rel{};
};

// One usable top-level selection. The trailing backslash matters: without it the path names a
// single file and Build never expands it.
struct SelRoot {
    WString path;  // Windows form; a folder ends with '\'
    const ZovSelNode* node;
};

// The names in the open folder dirfd (opened for lookups only); needs the right to read it.
bool ListNames(int dirfd, std::vector<std::string>& names) {
    names.clear();
    // dirfd is an O_PATH handle, which cannot be read, so the folder is opened again through it.
    // This is the step that needs read permission.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ErrnoFail();
    // On success d owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // The error is recorded before close, which could overwrite errno.
        ErrnoFail();
        ::close(fd);
        return false;
    }
    // readdir returns null both at the end and on failure; clearing errno first lets the test
    // after the loop tell them apart.
    errno = 0;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    bool ok = errno == 0 || ErrnoFail();
    ::closedir(d);
    return ok;
}

// A subfolder of dirfd for lookups, or a root folder by its path; never through a link.
int OpenFolder(int dirfd, const std::string& name) {
    // With O_PATH a folder that may be entered but not listed still opens. O_NOFOLLOW makes the
    // open fail if the name has become a link.
    int fd = dirfd < 0 ? OpenFolderPath(name)
                       : ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        ErrnoFail();
    return fd;
}

// Child d element named comp: the exact match first, else one equal ignoring case.
const ZovSelNode* FindChild(const ZovSelNode& node, WStringView comp) {
    // Remembers the first match that differs in case; it is returned only when the loop finds no
    // exact one.
    const ZovSelNode* loose = nullptr;
    for (const ZovSelNode& c : node.children) {
        if (c.tag != u"d")
            continue;
        WString n = ArchiveName(c.name);
        if (n == comp)
            return &c;
        if (!loose && EqualsNoCase(n, comp))
            loose = &c;
    }
    return loose;
}

// The local path of an item named name in the folder path/posix: a root name goes through the drive
// table, anything below is joined to its folder.
bool EntryPosix(const WString& path, const std::string& posix, const WString& name, std::string& out) {
    // At the top level name is a root such as C:, and the added backslash makes it the path of the
    // root folder.
    if (path.empty())
        return WinToPosix(name + u"\\", out);
    out = posix + NameToPosix(name);
    return true;
}

// What stays of an entry that is left out: its name, marked deleted.
DirEntry DeletedEntry(const DirEntry& e) {
    // The name position is kept because the name is already written in the area and SaveEntry
    // replaces just the entry. Both walks skip such an entry later.
    DirEntry d{};
    d.attributes = ATTR_DELETED;
    d.nameOffset = e.nameOffset;
    d.nameLength = e.nameLength;
    return d;
}

bool StartsWithNoCase(WStringView s, WStringView prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// The backup job. BeforeWork takes over the parameters, DoWork runs the stages and AfterWork
// releases what the stages opened, also after a failure.
class CZovBackup : public CZovWork {
public:
    CZovBackup() : CZovWork(ZOV_WORK_BACKUP), rel_(this) {}

protected:
    BOOL BeforeWork(WORK_PARAM* p) override;
    BOOL DoWork() override;
    void AfterWork(BOOL result) override;

private:
    // Sets the number of the new archive and, for kinds 2 and 3, leaves the related archive's
    // directory in relDir_.
    bool NumberVolumes();
    // Builds the area of the folder open as dirfd (-1 for the root level). A folder that cannot be
    // listed or entered is reported and left out: gone is set and nothing is written.
    bool Build(Area& rec, const WString& path, const std::string& posix, const Area* relArea, int depth,
               int dirfd, bool& gone);
    // Walks the areas that Build wrote and stores the data of entries whose ref is -1. The
    // parameters describe the same folder as in Build, with dirfd -1 at the root level.
    bool BackupFile(const Area& rec, const WString& path, const std::string& posix, int depth, int dirfd);
    bool Excluded(const WString& path, int dirfd, const WString& name, const FileInfo& fi, dev_t parentDev);
    // Must be called before anything else can change the last error, because the report takes its
    // reason from there.
    void LeaveOut(const WString& path);
    bool OpenVssVolume(char16_t letter);

    BYTE kind_ = 1;
    // UTF-16, cut to at most 30720 units.
    WString comment_;
    DWORD excludeFlags_ = 0;
    // Extensions in the form ".avi.mp3.", with a dot on both sides so that whole extensions can be
    // matched.
    WString excludeExt_;
    std::string tempFolder_;
    FileInfo tempInfo_;
    // Set once the temporary folder has been met and left out; the comparison is not made again in
    // this job.
    bool tempMatched_ = false;
    // Number of the archive this one builds on, or -1.
    int related_ = -1;
    CBakFile rel_;
    CDirFile relDir_;
    bool hasRel_ = false;
    // Filled by Build at the root level and read by it at the levels below, so the root level has
    // to run first.
    std::vector<SelRoot> roots_;
    std::set<std::pair<dev_t, ino_t>> swapFiles_;  // the kernel's swap files, never backed up
    // Drive of the last snapshot attempt, whether or not it succeeded; 0 before the first one.
    char16_t vssLetter_ = 0;
    std::string vssPath_;  // the held snapshot's folder, empty when none
};

BOOL CZovBackup::BeforeWork(WORK_PARAM* p) {
    if (!InitWork(p->folder, p->name))
        return FALSE;
    if (p->kind < 1 || p->kind > 3)
        return Fail(ERROR_INVALID_PARAMETER);
    kind_ = p->kind;
    std::string selPath;
    if (!p->selection || !WinToPosix(p->selection, selPath))
        return Fail(ERROR_FILE_NOT_FOUND);
    ZovDumpFile(u"filebak.xml", NameFromPosix(selPath).c_str());
    if (!ZovLoadSelection(selPath, sel_))
        return FALSE;
    comment_ = p->comment ? WString(p->comment) : WString();
    if (comment_.size() > 30720) {
        // If the last unit kept were the first half of a surrogate pair, it is dropped too, which
        // leaves 30719 units.
        size_t cut = 30720;
        if (comment_[cut - 1] >= 0xD800 && comment_[cut - 1] <= 0xDBFF)
            --cut;  // keep pairs whole
        comment_.resize(cut);
    }
    bak_.vh.kind = kind_;
    bak_.bh.volumeSize = std::max<uint64_t>(p->volumeSize, kMinVolume);
    // Values above 2 fall back to 1.
    bak_.vh.compression = p->compression > 2 ? 1 : p->compression;
    excludeFlags_ = p->excludeFlags;
    WString ext = p->excludeExt ? Trim(p->excludeExt, u". \t\r\n") : WString();
    // For "avi.mp3" this gives ".avi.mp3."; dots and blanks at the ends are trimmed first so the
    // outer dots are not doubled.
    excludeExt_ = ext.empty() ? WString() : u"." + ext + u".";
    // The folder is later recognised by device and inode, so links in its path are resolved first.
    char* real = ::realpath(TempFolder().c_str(), nullptr);
    tempFolder_ = real ? std::string(real) : std::string();
    std::free(real);
    if (tempFolder_.empty() || !GetInfo(tempFolder_, tempInfo_)) {
        TraceWarn("ZovFile", "Get temp path failed");
        // An empty path switches off the exclusion of the temporary folder; the backup itself goes
        // on.
        tempFolder_.clear();
    }
    tempMatched_ = false;
    swapFiles_.clear();
    std::ifstream swaps("/proc/swaps");
    std::string table((std::istreambuf_iterator<char>(swaps)), std::istreambuf_iterator<char>());
    for (const std::string& f : ParseSwapFiles(table)) {
        // Device and inode identify a swap file under whatever path the walk reaches it. One that
        // cannot be examined is not remembered.
        struct stat st;
        if (::stat(f.c_str(), &st) == 0)
            swapFiles_.insert({st.st_dev, st.st_ino});
    }
    bak_.vh.time = LocalNowFt();
    related_ = -1;
    hasRel_ = false;
    roots_.clear();
    vssLetter_ = 0;
    vssPath_.clear();
    return TRUE;
}

bool CZovBackup::NumberVolumes() {
    // -1 means none found. With no volumes present the new archive therefore gets number 0.
    int64_t highest = -1, newest = -1, newestFull = -1;
    for (const auto& [n, v] : NumberedVolumes(folder_, name_)) {
        if (v > INT32_MAX - 1)
            continue;  // the next number would not fit
        WString w = NameFromPosix(n);
        // Counted before the volume is opened, so the number of a damaged or foreign volume is not
        // used again either.
        highest = std::max(highest, v);
        CVolFile probe;
        bool readHeader = true;
        // Cuts off the four characters of ".zir", as Open expects the name without them.
        WString stem = w.substr(0, w.size() - 4);
        if (probe.Open(folder_, stem, readHeader) < 0 || !readHeader)
            continue;
        // A file name alone can be ambiguous: data12.zir fits base "data" with number 12 and base
        // "data1" with number 2. The base found by Open decides.
        if (!EqualsNoCase(probe.base, name_))
            continue;
        newest = std::max(newest, v);
        if (probe.vh.kind == 1)
            newestFull = std::max(newestFull, v);
    }
    bak_.BeginWrite(folder_, name_, int(highest + 1));
    if (kind_ == 1)
        return true;
    // Kind 2 builds on the newest archive of any kind, kind 3 on the newest of kind 1. With
    // archive 0 of kind 1 and archives 1 and 2 of kind 2, kind 2 relates to 2 and kind 3 to 0; the
    // new number is 3 in both cases.
    related_ = int(kind_ == 2 ? newest : newestFull);
    if (related_ < 0) {
        ReportMsg(ZOV_REPORT_WARNING, STR_BAK_NOT_FOUND_RELY);
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    WString relName = name_ + U16(std::to_string(related_));
    bool readHeader = true;
    if (rel_.Open(folder_, relName, readHeader) < 0 || !readHeader) {
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_GET_RELY_INFO_FAIL, {A(relName), A(".zir")});
        return false;
    }
    if (!relDir_.Load(rel_)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_GET_RELY_DIRDATA_FAIL, {A(relName), A(".zir")});
        return false;
    }
    hasRel_ = true;
    // Goes into the archive, so that a reader can find the archive that unchanged entries lead
    // back to.
    bak_.bh.related = related_;
    return true;
}

bool CZovBackup::Excluded(const WString& path, int dirfd, const WString& name, const FileInfo& fi,
                          dev_t parentDev) {
    // Anything that is neither a regular file nor a folder is left out, as are links and names
    // that no longer exist.
    if (!fi.exists || fi.link || fi.other)
        return true;
    if (path.size() == 3 && path[1] == u':') {
        if (EqualsNoCase(name, u"pagefile.sys") || EqualsNoCase(name, u"hiberfil.sys") ||
            EqualsNoCase(name, u"System Volume Information"))
            return true;
    }
    if (fi.reg) {
        // Like pagefile.sys: the kernel's paging space, not data.
        if (swapFiles_.count({fi.dev, fi.ino}))
            return true;
        if ((excludeFlags_ & 1) && (fi.attributes & ATTR_SYSTEM))
            return true;
        if ((excludeFlags_ & 2) && (fi.attributes & ATTR_HIDDEN))
            return true;
        if ((excludeFlags_ & 4) && !excludeExt_.empty()) {
            // The part after the last dot counts, and a name ending in a dot has no extension.
            size_t dot = name.rfind(u'.');
            if (dot != WString::npos && dot + 1 < name.size()) {
                WString ext = u"." + name.substr(dot + 1) + u".";
                // For song.MP3 the text ".MP3." is tried at every position of ".avi.mp3." and
                // matches at 4. The dots keep a partial extension such as "p3" from matching.
                for (size_t i = 0; i + ext.size() <= excludeExt_.size(); ++i)
                    if (EqualsNoCase(WStringView(excludeExt_).substr(i, ext.size()), ext))
                        return true;
            }
        }
        return false;
    }
    // Folders: the temporary folder, pseudo file systems and other drives' mount points.
    if (!tempMatched_ && !tempFolder_.empty() && fi.dev == tempInfo_.dev && fi.ino == tempInfo_.ino) {
        tempMatched_ = true;
        return true;
    }
    // A different device than the parent folder's means something else is mounted here.
    if (fi.dev != parentDev)
        return true;
    Fd fd(::openat(dirfd, NameToPosix(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that cannot be opened is not excluded here: Build then fails to open it as well and
    // reports it, instead of dropping it silently.
    return fd.Valid() && IsPseudoFsFd(fd.Get());
}

void CZovBackup::LeaveOut(const WString& path) {
    DWORD err = platform::win32::GetLastError();
    // Drops the trailing backslash for display, but keeps it for a drive root such as C:\.
    WString shown = path.size() > 3 && path.back() == u'\\' ? path.substr(0, path.size() - 1) : path;
    Trace("ZovFile", "Backup dir '%s' failed.", Utf8(shown).c_str());
    ReportMessage(ZOV_REPORT_ERROR, MsgText(STR_RES_DIR_FAIL) + u". " + MsgText(STR_ERRORREASON) + u": %s",
                  {A("backup"), A(shown), A(ErrorText(err))});
}

bool CZovBackup::Build(Area& rec, const WString& path, const std::string& posix, const Area* relArea,
                       int depth, int dirfd, bool& gone) {
    // The early successful returns leave this empty area, which callers read as nothing to store.
    rec = Area();
    gone = false;
    // Bounds the recursion; BackupFile applies the same limit.
    if (depth > 4096)
        return Fail(ZOV_ERR_DIR_ENTRY);
    // Keeps the names in CompareNames order, the order in which they are written and which a
    // lookup in a sorted area relies on. Names that compare equal share one entry.
    std::map<WString, Cand, NameLess> map;
    // Items of the related archive that still exist are carried over.
    if (relArea && relArea->count) {
        std::vector<Item> items;
        if (!relDir_.ReadArea(*relArea, items))
            return false;
        for (const Item& it : items) {
            if (IsDeleted(it.e))
                continue;
            // Names read from an archive are checked before they become part of a local path.
            if (path.empty() ? !IsRootName(it.name) : !IsSafeEntryName(it.name))
                continue;
            std::string p;
            if (path.empty() && !EntryPosix(path, posix, it.name, p))
                continue;
            FileInfo fi;
            if (path.empty() ? !GetInfo(p, fi) : !GetInfoAt(dirfd, NameToPosix(it.name), fi)) {
                // No access means the folder's content cannot be judged, so the folder is left out
                // rather than its items being taken for deleted. Other failures drop just the
                // item.
                if (platform::win32::GetLastError() == ERROR_ACCESS_DENIED) {
                    LeaveOut(path);
                    gone = true;
                    return true;
                }
                continue;
            }
            // The item stays even when the present selection does not name it.
            Cand& c = map[it.name];
            c.hasRel = true;
            c.rel = it.e;
        }
    }
    // The selected names of this folder.
    if (path.empty()) {
        for (const ZovSelNode& d : sel_.children) {
            if (d.tag != u"d")
                continue;
            WString n = d.name;
            // A selection may also be written in POSIX form. It is turned into the Windows form
            // used here, and a final slash, which marks a folder, is carried over.
            if (!n.empty() && n[0] == u'/') {
                WString win;
                bool isDir = n.size() > 1 && n.back() == u'/';
                if (!PosixToWin(NameToPosix(n), win))
                    continue;
                if (isDir && win.back() != u'\\')
                    win += u'\\';
                n = win;
            }
            WString root, rest;
            std::string p;
            if (!SplitRoot(n, root, rest) || !WinToPosix(n, p))
                continue;
            FileInfo fi;
            if (!GetInfo(p, fi)) {
                // A root behind a folder that cannot be entered: the walk down reports that folder.
                if (platform::win32::GetLastError() != ERROR_ACCESS_DENIED)
                    continue;
            } else if (fi.link || fi.other) {
                continue;
            }
            if (fi.dir && n.back() != u'\\')
                n += u'\\';
            roots_.push_back({n, &d});
            // This level stores just the root; the rest of the path is followed from roots_
            // further down. try_emplace keeps a related entry that is already there.
            map.try_emplace(root);
        }
    } else {
        for (const SelRoot& r : roots_) {
            if (path.size() < r.path.size() && StartsWithNoCase(r.path, path)) {
                WString next = r.path.substr(path.size());
                size_t sep = next.find(u'\\');
                if (sep != WString::npos)
                    next.resize(sep);
                if (!next.empty())
                    map.try_emplace(next);
                continue;
            }
            if (!StartsWithNoCase(path, r.path) || r.path.back() != u'\\')
                continue;
            const ZovSelNode* node = r.node;
            bool all = true;
            WString remain = path.substr(r.path.size());
            size_t st = 0;
            while (st < remain.size()) {
                size_t e = remain.find(u'\\', st);
                if (e == WString::npos)
                    e = remain.size();
                WStringView comp = WStringView(remain).substr(st, e - st);
                st = e + 1;
                if (comp.empty())
                    continue;
                if (node->Whole())
                    break;
                const ZovSelNode* c = FindChild(*node, comp);
                if (!c) {
                    all = false;
                    break;
                }
                node = c;
            }
            if (node->Whole()) {
                // A whole folder is listed from disk; otherwise the names come from the selection
                // and need not exist, which the checks on each row sort out.
                std::vector<std::string> names;
                if (!ListNames(dirfd, names)) {
                    LeaveOut(path);
                    gone = true;
                    return true;
                }
                for (const std::string& n : names) map.try_emplace(NameFromPosix(n));
            } else if (all) {
                for (const ZovSelNode& c : node->children)
                    if (c.tag == u"d" && IsSafeEntryName(ArchiveName(c.name)))
                        map.try_emplace(ArchiveName(c.name));
                for (const WString& f : node->files)
                    if (IsSafeEntryName(ArchiveName(f)))
                        map.try_emplace(ArchiveName(f));
            }
        }
    }
    if (cancel_.load())
        return Fail(ERROR_CANCELLED);

    // Exclusions and the facts of each remaining name.
    struct Row {
        WString name;
        Cand cand;
        FileInfo fi;
        std::string posix;
    };
    std::vector<Row> rows;
    // Supplies the device number against which Excluded recognises mount points.
    struct stat parent {};
    if (!path.empty())
        ::fstat(dirfd, &parent);
    for (auto& [name, cand] : map) {
        Row r{name, cand, {}, {}};
        if (path.empty()) {
            if (!WinToPosix(name + u"\\", r.posix))
                continue;
            GetInfo(r.posix, r.fi);
            if (!r.fi.dir)
                continue;
        } else {
            if (!IsSafeEntryName(name))
                continue;
            r.posix = posix + NameToPosix(name);
            // A folder that can be read but not searched gives no facts of its items.
            if (!GetInfoAt(dirfd, NameToPosix(name), r.fi) &&
                platform::win32::GetLastError() == ERROR_ACCESS_DENIED) {
                LeaveOut(path);
                gone = true;
                return true;
            }
            if (Excluded(path, dirfd, name, r.fi, parent.st_dev))
                continue;
        }
        rows.push_back(std::move(r));
    }
    // An empty folder is no error: its entry stays, with an area of zero items. At the root level
    // DoWork treats it as a failure.
    if (rows.empty())
        return true;

    // The folder area: entries in name order, then the names.
    uint64_t count = rows.size();
    // Fixed-size entries come first, then each name with two bytes per unit and a two-byte
    // terminator. For "a.txt" and "docs" the names take 12 and 10 bytes, so the second begins 12
    // bytes after the first.
    uint64_t size = count * kEntrySize;
    for (const Row& r : rows) {
        // nameLength has 16 bits and counts bytes: 32767 units give 65534 and fit, 32768 give
        // 65536 and do not.
        if (r.name.size() * 2 > 0xFFFF)
            return Fail(ERROR_FILENAME_EXCED_RANGE);
        size += r.name.size() * 2 + 2;
    }
    // Offsets of names inside the area are stored in 32 bits.
    if (size > 0xFFFFFFFFull)
        return Fail(ZOV_ERR_DIR_TOO_MANY);
    // Starts zeroed, which supplies the name terminators that are not written below.
    std::vector<uint8_t> area(size);
    std::vector<DirEntry> entries(count);
    uint64_t nameOff = count * kEntrySize;
    for (size_t i = 0; i < count; ++i) {
        const Row& r = rows[i];
        DirEntry& e = entries[i];
        bool isDir = r.fi.dir;
        // Same size and write time count as unchanged: the old entry is reused and no data is
        // stored again.
        if (r.cand.hasRel && !isDir && !IsFolder(r.cand.rel) && r.cand.rel.size == r.fi.size &&
            r.cand.rel.lastWrite == r.fi.lastWrite) {
            e = r.cand.rel;
            // In the related archive -1 means its own data, seen from here archive related_. A
            // higher ref already names an older archive and stays. If archive 2 builds on 1, an
            // entry with -1 becomes 1 and one with 0 stays 0.
            if (e.ref == -1)
                e.ref = related_;
        } else {
            e = DirEntry{};
            e.ref = -1;
            if (!r.fi.exists) {
                e.attributes = ATTR_DELETED;
            } else {
                e.attributes = r.fi.attributes;
                if (path.empty())
                    e.attributes &= ~(ATTR_HIDDEN | ATTR_SYSTEM);
                e.creation = r.fi.creation;
                e.lastWrite = r.fi.lastWrite;
                e.size = r.fi.size;
            }
        }
        // For a folder these fields hold its child area, which is not known before the child is
        // built.
        if (isDir)
            e.offset = e.size = e.stored = 0;
        // Also replaces the name position of a reused entry, which was valid in the old area.
        e.nameOffset = uint32_t(nameOff);
        e.nameLength = uint16_t(r.name.size() * 2);
        for (size_t k = 0; k < r.name.size(); ++k) Put16(area.data() + nameOff + 2 * k, r.name[k]);
        nameOff += r.name.size() * 2 + 2;
        EncodeEntry(e, area.data() + i * kEntrySize);
    }
    uint64_t offset;
    if (!dir_.Append(area.data(), area.size(), offset))
        return false;
    rec = Area{offset, size, count};

    // Subfolders are built after their parent, so every child area lies after it.
    for (size_t i = 0; i < count; ++i) {
        DirEntry& e = entries[i];
        const Row& r = rows[i];
        if (e.attributes == ATTR_DELETED)
            continue;
        if (IsFolder(e)) {
            Area relChild;
            const Area* relPtr = nullptr;
            // If the related archive has no usable area for this folder, the child is built
            // without one and its files are stored as new.
            if (r.cand.hasRel && IsFolder(r.cand.rel) && relArea &&
                CDirFile::ChildArea(*relArea, r.cand.rel, relChild) && relChild.count) {
                relPtr = &relChild;
            }
            Area child;
            WString childPath = path + r.name + u"\\";
            std::string childPosix = r.posix + (r.posix.back() == '/' ? "" : "/");
            bool childGone = false;
            // Opened relative to the parent's handle, so the path above is not resolved again. The
            // handle stays open while everything below is built.
            Fd fd(OpenFolder(dirfd, dirfd < 0 ? r.posix : NameToPosix(r.name)));
            if (!fd.Valid()) {
                LeaveOut(childPath);
                childGone = true;
            } else if (!Build(child, childPath, childPosix, relPtr, depth + 1, fd.Get(), childGone)) {
                return false;
            }
            if (childGone) {
                // Left out with everything below it, as a file that cannot be read.
                e = DeletedEntry(e);
            } else {
                // The area was appended with zeros here; SaveEntry now puts the child's offset,
                // size and count in place.
                e.offset = child.offset;
                e.size = child.size;
                e.stored = child.count;
            }
            if (!dir_.SaveEntry(rec, uint32_t(i), e))
                return false;
        } else if (e.ref == -1) {
            // Counts just the files whose data this archive has to store, for the report and the
            // progress total.
            ++files_;
            jobTotal_ += e.size;
        }
    }
    return true;
}

bool CZovBackup::OpenVssVolume(char16_t letter) {
    // One attempt per drive and job: the answer, good or bad, is remembered.
    if (letter == vssLetter_)
        return !vssPath_.empty();
    // At most one snapshot is held, so that of the previous drive is given up first.
    if (!vssPath_.empty())
        ZovStopVss();
    vssLetter_ = letter;
    vssPath_.clear();
    WString result;
    if (ZovStartVss(letter, result) && !result.empty()) {
        vssPath_ = NameToPosix(result);
        // The caller appends a path that begins with a slash.
        if (vssPath_.back() == '/')
            vssPath_.pop_back();
        ReportMsg(ZOV_REPORT_INFO, STR_CREATE_VSS_DONE, {C(letter)});
        return true;
    }
    Trace("ZovFile", "Create vss failed, Drive=%c: Result=%s", char(letter), Utf8(result).c_str());
    ReportMsg(ZOV_REPORT_ERROR, STR_CREATE_VSS_FAILED, {C(letter), A(result)});
    return false;
}

bool CZovBackup::BackupFile(const Area& rec, const WString& path, const std::string& posix, int depth,
                            int dirfd) {
    if (rec.count == 0)
        return true;
    if (depth > 4096)
        return Fail(ZOV_ERR_DIR_ENTRY);
    std::vector<Item> items;
    if (!dir_.ReadArea(rec, items))
        return false;
    for (Item& it : items) {
        if (cancel_.load())
            return Fail(ERROR_CANCELLED);
        DirEntry& e = it.e;
        if (IsDeleted(e))
            continue;
        std::string p;
        if (!EntryPosix(path, posix, it.name, p))
            continue;
        if (IsFolder(e)) {
            // The reverse of what Build stored: for a folder, stored holds the number of items.
            Area child{e.offset, e.size, e.stored};
            // A folder gone since the build fails its files one by one.
            Fd fd(child.count ? OpenFolder(dirfd, dirfd < 0 ? p : NameToPosix(it.name)) : -1);
            if (!BackupFile(child, path + it.name + u"\\", p + (p.back() == '/' ? "" : "/"), depth + 1,
                            fd.Get()))
                return false;
            continue;
        }
        // The data is in an earlier archive.
        if (e.ref >= 0)
            continue;
        curDone_ = 0;
        curSize_ = e.size;
        WString win = path + it.name;
        ReportMessage(ZOV_REPORT_STATUS, u"%s%s", {A(path), A(it.name)});
        // AppendFile replaces the size in e with what was really read, so the expected size is
        // kept for the progress sums.
        uint64_t recorded = e.size;
        AppendResult res;
        for (;;) {
            bool changed = false;
            res = bak_.AppendFile(dirfd, NameToPosix(it.name), p, it.name, e, changed);
            if (res == AppendResult::Ok && changed) {
                ReportMessage(ZOV_REPORT_WARNING, u"File '%s' changed while it was backed up", {A(win)});
                uint64_t got = e.size;
                // Progress was planned with the old size. If 100 bytes were expected and 60 read,
                // the missing 40 are credited here, never beyond the total.
                if (got < recorded)
                    jobDone_ = std::min(jobTotal_, jobDone_ + (recorded - got));
            }
            // Another attempt is made only when the source could not be opened. A file that fails
            // while being read is not started again.
            if (res != AppendResult::SourceFailed || !bak_.openFailed)
                break;
            if (win.size() > 2 && win[1] == u':' && OpenVssVolume(win[0])) {
                // The same file in the drive's snapshot: snapshot folder + the path below the drive.
                std::string rel;
                WString below = win.substr(3);
                // Converts the part below the drive name by name: C:\data\a.txt becomes
                // /data/a.txt, appended to the snapshot folder.
                for (size_t st = 0; st < below.size();) {
                    size_t end = below.find(u'\\', st);
                    if (end == WString::npos)
                        end = below.size();
                    rel += "/" + NameToPosix(WStringView(below).substr(st, end - st));
                    st = end + 1;
                }
                res = bak_.AppendFile(vssPath_ + rel, it.name, e, changed);
                if (res != AppendResult::SourceFailed || !bak_.openFailed)
                    break;
            }
            // Any answer but retry leaves the loop with the failure still in res, which is handled
            // below.
            if (AskRetry(STR_OPEN_FILE_FAIL, win) != 1)
                break;
        }
        if (res == AppendResult::Cancelled)
            return Fail(ERROR_CANCELLED);
        if (res != AppendResult::Ok) {
            Trace("ZovFile", "Backup file '%s' failed.", Utf8(win).c_str());
            ReportMsg(ZOV_REPORT_ERROR, STR_BAK_FILE_FAIL, {A(win)});
            // A failed archive write leaves nothing sound to add to: the job ends.
            if (res == AppendResult::ArchiveFailed || cancel_.load())
                return false;
            // Credits the part of the skipped file that was not read: with 100 bytes expected and
            // 30 done, 70 are added.
            jobDone_ = std::min(jobTotal_, jobDone_ + (recorded - std::min(recorded, curDone_)));
            e = DeletedEntry(e);
        }
        // Writes back the final entry, either completed by AppendFile or marked deleted, before
        // the directory is copied into the archive.
        if (!dir_.SaveEntry(rec, it.index, e))
            return false;
    }
    return true;
}

BOOL CZovBackup::DoWork() {
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_START);
    // Has to come first: it starts the new archive and loads the related directory that Build
    // compares with.
    if (!NumberVolumes())
        return FALSE;
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_CREATE_DIR);
    Area root;
    Area relRoot = hasRel_ ? relDir_.root : Area();
    bool gone = false;
    if (!dir_.Create() || !Build(root, WString(), std::string(), hasRel_ ? &relRoot : nullptr, 0, -1, gone) ||
        root.count == 0) {
        // Build can succeed and still find nothing to store. No error is set then, so one is
        // supplied for the caller.
        if (root.count == 0 && platform::win32::GetLastError() == 0)
            Fail(ERROR_FILE_NOT_FOUND);
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_CREATE_DIR_FAIL);
        return FALSE;
    }
    // The directory is written to the archive too and counts towards the progress.
    jobTotal_ += dir_.Size();
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_WRITE_COMMENT);
    if (!bak_.AddComment(comment_)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_WRITE_COMMENT_FAIL);
        return FALSE;
    }
    StartTransfer();
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_TOTAL_FILE, {A(int64_t(files_))});
    if (!BackupFile(root, WString(), std::string(), 0, -1)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_ACCESS_DIRDATA_FAIL);
        return FALSE;
    }
    curDone_ = 0;
    curSize_ = 0;
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_WRITE_DIRDATA);
    ReportMsg(ZOV_REPORT_STATUS, STR_DIR_DATA);
    // Follows the file data because BackupFile was still changing entries until now.
    if (!bak_.AddDirArea(dir_, root.size, root.count)) {
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_WRITE_DIRDATA_FAIL);
        return FALSE;
    }
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_WRITE_HDR);
    if (!bak_.AddBackupHdr()) {
        ReportMsg(ZOV_REPORT_ERROR, STR_BAK_WRITE_HDR_FAIL);
        return FALSE;
    }
    return TRUE;
}

void CZovBackup::AfterWork(BOOL result) {
    ReportMsg(ZOV_REPORT_INFO, STR_BAK_STOP);
    // After a failure or cancellation no partial archive stays behind; Delete removes just the
    // volumes of this run.
    if (!result)
        bak_.Delete();
    relDir_.Close();
    rel_.Reset();
    roots_.clear();
    // A snapshot lasts until the end of the job, since later files of the same drive may need it.
    if (!vssPath_.empty())
        ZovStopVss();
    vssPath_.clear();
    vssLetter_ = 0;
    comment_.clear();
    CZovWork::AfterWork(result);
}

IZovWork* NewBackup() {
    return new CZovBackup();
}

}  // namespace zovfile
