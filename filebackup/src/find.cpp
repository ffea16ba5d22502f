// Archive information, the list of volumes a new backup replaces, the find interface over an archive's
// directory, and the no-compression lists.
#include "work.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace zovfile {

namespace w32 = platform::win32;

namespace {

// The position in this array is the index ZovGetComprFileType takes, and the same number ends the
// "FileType" key in Settings.ini, so reordering the rows would pair saved lists with the wrong
// defaults.
const char* const kBuiltIn[5] = {
    "avi.asf.wmv.vob.rm.rmvb.qt.mov.mp4.mpe.mpg.mpeg.mkv.flv.3gp",
    "au.aif.wma.mpa.mp3.ra.ram.cda",
    "jpg.jpge.jp2.gif.png.pcx.tif.tiff",
    "rar.zip.cab.7z.gz.gzip.ace.arj.bz2.bzip2.tbz.tb2.lzh.tgz",
    "chm.wim.gho",
};

// The path checks shared by the information and find functions.
struct CZovFind {
    // Splits a volume path into its folder (POSIX, with '/'), the folder as given, and the stem.
    static bool ParsePath(const WCHAR* path, std::string& folder, WString& shownFolder, WString& stem);
};

// Fails unless the path is rooted and names an existing regular file. "/data/Backup2.zir" gives
// the folder "/data/" and the name "Backup2.zir", from which DelExtName then takes the extension;
// its result decides the return value.
bool CZovFind::ParsePath(const WCHAR* path, std::string& folder, WString& shownFolder, WString& stem) {
    WString p = path ? Trim(path) : WString();
    std::string posix;
    WString root, rest;
    if ((p.empty() || p[0] != u'/') && !SkipRoot(p, root, rest))
        return false;
    if (!WinToPosix(p, posix))
        return false;
    struct stat st;
    if (::stat(posix.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Trace("ZovFile", "File '%s' not found", posix.c_str());
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // The slash stays on the folder, because callers append a file name to it directly.
    size_t slash = posix.find_last_of('/');
    folder = posix.substr(0, slash + 1);
    // The shown folder is cut from the caller's own text, so the separator depends on whether that
    // text began with '/'.
    size_t ws = p.find_last_of(p[0] == u'/' ? u'/' : u'\\');
    shownFolder = p.substr(0, ws + 1);
    stem = NameFromPosix(posix.substr(slash + 1));
    return DelExtName(stem);
}

// Needs a volume whose Open left the header flag true, since the volume range and comment are
// taken from it. Callers check that flag first.
void FillInfo(CVolFile& v, BAKFILE_INFO& info) {
    info.volumeName = v.VolumeName(v.lastNumber);
    info.type = 2;
    info.major = v.vh.major;
    info.minor = v.vh.minor;
    info.time = v.vh.time;
    info.kind = v.vh.kind;
    info.compression = v.vh.compression;
    // Both numbers start as the last volume; ZovGetFileBakInfo replaces volume afterwards when an
    // earlier one was asked for.
    info.volume = info.last = v.lastNumber;
    info.first = v.first;
    WString comment;
    if (v.GetComment(comment))
        info.comment = comment;
}

// The extra backslash serves the root test only: "D:" is tested as "D:\", while FolderToPosix
// still gets the trimmed text as given.
bool AbsoluteFolder(const WCHAR* folder, std::string& posix) {
    WString f = folder ? Trim(folder) : WString();
    WString root, rest;
    if (f.empty() || f[0] != u'/') {
        if (!SkipRoot(f + (!f.empty() && f.back() == u'\\' ? u"" : u"\\"), root, rest))
            return false;
    }
    return FolderToPosix(f.c_str(), posix);
}

// The folder and base name parameters of the functions that look at every archive of a name.
bool FolderAndBase(const WCHAR* folder, const WCHAR* baseName, std::string& posix, WString& base) {
    if (!AbsoluteFolder(folder, posix))
        return false;
    base = baseName ? Trim(baseName) : WString();
    return base.empty() ? Fail(ERROR_INVALID_PARAMETER) : true;
}

// The state behind an HZOVFIND: the loaded directory, the entries of the folder last reached, and
// the position of the walk through them. ZovFindOpen creates it and ZovFindClose deletes it.
struct FindHandle {
    CBakFile bak;
    CDirFile dir;
    std::vector<Item> items;
    // True only after GoTo has reached its folder; NextLive refuses to walk without it.
    bool mapped = false;
    // Index of the next entry to look at, not of the one last returned.
    size_t walk = 0;
};

// Walks down from the root area, one read per component: {"C:", "Docs"} reads the root area, then
// that of "C:", then that of "Docs". No components leaves the root area itself in items. Clearing
// mapped first means a descent that fails halfway cannot be listed.
bool GoTo(FindHandle& h, const std::vector<WString>& comps) {
    if (!h.dir.IsOpen())
        return Fail(ZOV_ERR_DIRFILE_NOT_OPEN);
    h.mapped = false;
    h.items.clear();
    Area cur = h.dir.root;
    if (!h.dir.ReadArea(cur, h.items))
        return false;
    for (const WString& c : comps) {
        int i = FindInArea(h.items, c);
        if (i < 0 || !IsFolder(h.items[i].e))
            return Fail(ERROR_PATH_NOT_FOUND);
        Area child;
        const DirEntry& e = h.items[i].e;
        // Without an offset or a stored length there is no child area to read, so such a folder
        // cannot be entered.
        if (e.offset == 0 || e.stored == 0)
            return Fail(ERROR_PATH_NOT_FOUND);
        // The child is worked out from the area holding its entry, which is why cur must move down
        // together with items.
        if (!CDirFile::ChildArea(cur, e, child))
            return false;
        // e refers into h.items, so the child is read into a separate list and swapped in only
        // once e is no longer needed.
        std::vector<Item> next;
        if (!h.dir.ReadArea(child, next))
            return false;
        h.items = std::move(next);
        cur = child;
    }
    h.mapped = true;
    h.walk = 0;
    return true;
}

void Fill(const Item& it, tagZOVFINDDATA& d) {
    d.name = it.name;
    d.crc = it.e.crc;
    d.creationTime = it.e.creation;
    d.lastWriteTime = it.e.lastWrite;
    // The top byte is withheld from the caller: 0x12000010 is reported as 0x00000010.
    d.attributes = it.e.attributes & 0x00FFFFFF;
    bool folder = (it.e.attributes & ATTR_DIRECTORY) != 0;
    d.size = folder ? 0 : it.e.size;
    d.stored = it.e.stored;
}

// Moves walk past an entry before testing it, so deleted entries are skipped for good. At the end
// walk stays put, and further calls keep giving ERROR_NO_MORE_FILES; an empty folder gives it at
// once.
bool NextLive(FindHandle& h, tagZOVFINDDATA* data) {
    if (!h.mapped)
        return Fail(ZOV_ERR_DIR_NOT_MAP);
    while (h.walk < h.items.size()) {
        const Item& it = h.items[h.walk++];
        if (IsDeleted(it.e))
            continue;
        Fill(it, *data);
        return true;
    }
    return Fail(ERROR_NO_MORE_FILES);
}

}  // namespace

}  // namespace zovfile

using namespace zovfile;

// If the named volume holds the main header, that answers everything. Otherwise later volumes are
// searched for the one that closes the same archive, and the call still succeeds with the volume
// header's data when none is found.
BOOL ZovGetFileBakInfo(const WCHAR* path, BAKFILE_INFO& info) {
    try {
        std::string folder;
        WString shown, stem;
        if (!CZovFind::ParsePath(path, folder, shown, stem))
            return FALSE;
        CVolFile v;
        bool readHeader = true;
        int n = v.Open(folder, stem, readHeader);
        if (n < 0)
            return FALSE;
        info.folder = shown;
        info.baseName = v.base;
        if (readHeader) {
            FillInfo(v, info);
            return TRUE;
        }
        info.time = v.vh.time;
        bool found = false;
        for (const auto& [file, num] : NumberedVolumes(folder, v.base)) {
            // The volume being sought comes after ours, so lower numbers and our own are passed
            // over without opening them.
            if (num <= n)
                continue;
            CVolFile last;
            bool rh = true;
            WString w = NameFromPosix(file);
            // Drops the four characters of the extension, as Open takes a stem: "Backup20.zir"
            // becomes "Backup20".
            if (last.Open(folder, w.substr(0, w.size() - 4), rh) < 0 || !rh)
                continue;
            // The last volume of this archive: same base, same backup time, and it spans our number.
            if (!EqualsNoCase(last.base, v.base) || last.vh.time != v.vh.time || last.first > n)
                continue;
            FillInfo(last, info);
            found = true;
            break;
        }
        // Must follow the loop: FillInfo has written the last volume's number, name and first
        // volume, and these lines put back the volume asked about. info.last keeps the number of
        // the last one.
        info.volume = n;
        info.volumeName = v.VolumeName(n);
        info.first = -1;
        if (!found) {
            info.major = v.vh.major;
            info.minor = v.vh.minor;
            info.kind = v.vh.kind;
            info.compression = v.vh.compression;
            info.type = 2;
        }
        return TRUE;
    } catch (...) {
        return Fail(ERROR_OUTOFMEMORY);
    }
}

// The list owns its records, so it may hold only pointers made with new, or null. ZovGetAllBakInfo
// calls this on entry, which means a list passed there must be initialised.
BOOL ZovFreeAllBakInfo(std::vector<BAKFILE_INFO*>& list) {
    for (BAKFILE_INFO* p : list) delete p;
    list.clear();
    return TRUE;
}

// Gives one record for each volume that carries a main header, so the earlier volumes of a split
// archive add none. The list is emptied first and again on an exception.
BOOL ZovGetAllBakInfo(const WCHAR* folder, const WCHAR* baseName, std::vector<BAKFILE_INFO*>& list) {
    ZovFreeAllBakInfo(list);
    try {
        std::string posix;
        WString base;
        if (!FolderAndBase(folder, baseName, posix, base))
            return FALSE;
        for (const auto& [file, num] : NumberedVolumes(posix, base)) {
            CVolFile v;
            bool rh = true;
            WString w = NameFromPosix(file);
            // The file name alone does not settle the archive, so the base found by Open is
            // compared with the one requested.
            if (v.Open(posix, w.substr(0, w.size() - 4), rh) < 0 || !rh || !EqualsNoCase(v.base, base))
                continue;
            auto info = std::make_unique<BAKFILE_INFO>();
            FillInfo(v, *info);
            list.push_back(info.release());
        }
        std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->last < b->last; });
        return list.empty() ? Fail(ERROR_FILE_NOT_FOUND) : TRUE;
    } catch (...) {
        ZovFreeAllBakInfo(list);
        return Fail(ERROR_OUTOFMEMORY);
    }
}

// Matches are added to names without clearing it. Files that cannot be opened are passed over.
BOOL ZovGetOverWriteFiles(const WCHAR* folder, const WCHAR* baseName, std::vector<WString>& names) {
    try {
        std::string posix;
        WString base;
        if (!FolderAndBase(folder, baseName, posix, base))
            return FALSE;
        for (const auto& [file, num] : NumberedVolumes(posix, base)) {
            // Only a volume whose own header carries this number is ours: "Backup20.zir" may be
            // volume 0 of the archive "Backup2".
            Fd fd(::open((posix + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // 114 bytes cover both layouts tested below: the second keeps its number at offset
            // 110, four bytes long.
            uint8_t raw[114];
            if (!fd.Valid())
                continue;
            ssize_t got = ::pread(fd.Get(), raw, sizeof raw, 0);
            bool ours = false;
            // A short read is possible, so each branch checks the length before trusting its
            // fields. Offset 8 is where EncodeVolHdr puts the volume number.
            if (got >= ssize_t(kVolHdrSize) && std::memcmp(raw, "EGOV", 4) == 0) {
                // Going through int32_t keeps the sign: a stored 0xFFFFFFFF compares as -1, not
                // 4294967295.
                ours = int64_t(int32_t(Get32(raw + 8))) == num;
            } else if (got >= 114 && std::memcmp(raw + 8, "ZIR.IMAGE", 9) == 0) {
                ours = int64_t(int32_t(Get32(raw + 110))) == num;
            }
            if (ours)
                names.push_back(NameFromPosix(file));
        }
        return names.empty() ? FALSE : TRUE;
    } catch (...) {
        return Fail(ERROR_OUTOFMEMORY);
    }
}

// The caller owns the returned handle and must pass it to ZovFindClose. Only a volume with the
// main header will do.
HZOVFIND ZovFindOpen(const WCHAR* path) {
    try {
        std::string folder;
        WString shown, stem;
        if (!CZovFind::ParsePath(path, folder, shown, stem))
            return nullptr;
        auto h = std::make_unique<FindHandle>();
        bool rh = true;
        if (h->bak.Open(folder, stem, rh) < 0)
            return nullptr;
        if (!rh) {
            Fail(ZOV_ERR_NOT_MAIN_VOL);
            return nullptr;
        }
        if (!h->dir.Load(h->bak))
            return nullptr;
        // The find calls read through h->dir alone, so the volume need not stay open.
        h->bak.CloseVolume();
        return h.release();
    } catch (...) {
        Fail(ERROR_OUTOFMEMORY);
        return nullptr;
    }
}

// An empty path lists the root area, "C:\Docs\" lists what is in Docs, and "C:\Docs" returns the
// entry of Docs itself.
BOOL ZovFindFirst(HZOVFIND find, const WCHAR* path, tagZOVFINDDATA* data) {
    if (!find || !data)
        return Fail(ERROR_INVALID_PARAMETER);
    try {
        FindHandle& h = *static_cast<FindHandle*>(find);
        WString p = path ? Trim(path) : WString();
        if (p.empty()) {
            if (!GoTo(h, {}))
                return FALSE;
            return NextLive(h, data) ? TRUE : FALSE;
        }
        WString root, rest;
        if (!SplitRoot(p, root, rest))
            return Fail(ERROR_BAD_PATHNAME);
        std::vector<WString> comps = SplitComponents(rest);
        // Roots are entries of the root area, so the root is looked up as the first component.
        // This also guarantees that comps.back() below exists.
        comps.insert(comps.begin(), root);
        if (p.back() == u'\\') {
            if (!GoTo(h, comps))
                return FALSE;
            return NextLive(h, data) ? TRUE : FALSE;
        }
        WString leaf = comps.back();
        comps.pop_back();
        if (!GoTo(h, comps))
            return FALSE;
        int i = FindInArea(h.items, leaf);
        // A single entry was asked for, so the walk is put at its end and ZovFindNext reports no
        // more files instead of the neighbours. GoTo resets walk, so this must come after it.
        h.walk = h.items.size();
        if (i < 0 || IsDeleted(h.items[i].e))
            return Fail(ERROR_FILE_NOT_FOUND);
        Fill(h.items[i], *data);
        return TRUE;
    } catch (...) {
        return Fail(ERROR_OUTOFMEMORY);
    }
}

// Continues in the folder the last ZovFindFirst reached; before a successful one it fails with
// ZOV_ERR_DIR_NOT_MAP.
BOOL ZovFindNext(HZOVFIND find, tagZOVFINDDATA* data) {
    if (!find || !data)
        return Fail(ERROR_INVALID_PARAMETER);
    return NextLive(*static_cast<FindHandle*>(find), data) ? TRUE : FALSE;
}

BOOL ZovFindClose(HZOVFIND find) {
    delete static_cast<FindHandle*>(find);
    return TRUE;
}

WString ZovGetComprFileType(UINT index, BOOL builtIn) {
    // Larger indexes share the last row, which keeps the kBuiltIn access in range.
    if (index > 4)
        index = 4;
    WString value;
    if (!builtIn) {
        CZovCfg cfg(WString(g_strAppPath) + u"Settings.ini");
        value = cfg.GetStringValue(u"ComprFileType", U16("FileType" + std::to_string(index)).c_str());
    }
    // Outer dots and blanks go before the empty test, so ".zip.rar. " becomes "zip.rar" and a
    // setting of just "." falls back to the built-in list.
    value = Trim(value, u". \t\r\n");
    if (value.empty())
        value = U16(kBuiltIn[index]);
    return value;
}

// A null list is written as an empty value.
BOOL ZovSetComprFileType(UINT index, const WCHAR* list) {
    // A line break would start a new key of the file.
    WString value;
    for (const WCHAR* p = list; p && *p; ++p)
        if (*p != u'\r' && *p != u'\n')
            value += *p;
    CZovCfg cfg(WString(g_strAppPath) + u"Settings.ini");
    return cfg.SetStringValue(u"ComprFileType", U16("FileType" + std::to_string(index)).c_str(),
                              value.c_str());
}
