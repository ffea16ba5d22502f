#include "util.h"

#include "format.h"
#include "zovfile/zovfile.h"

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "zovpub/errors.h"
#include "zovpub/lang.h"
#include "zovpub/trace.h"
#include "platform/win32/text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zovfile {

namespace w32 = platform::win32;

// Formats into a fixed buffer, so a message is cut at 1023 bytes. When the level is off it returns
// before any formatting.
void TraceAt(DWORD level, const char* source, const char* fmt, ...) {
    // Callers trace a failure before reporting it: its errno and last error stay as they were.
    const int savedErrno = errno;
    const DWORD savedError = w32::GetLastError();
    if (!ZovTraceEnabled(level))
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    WString text = w32::FromUtf8(buf);
    // The text goes in as an argument, so percent signs in a file name are not read as format.
    ZovTrace(level, 0, nullptr, source, 0, u"%s", text);
    w32::SetLastError(savedError);
    errno = savedErrno;
}

namespace {
// The engine's language table under "ZovFile.dll"; a language file may replace the texts.
ZOVSTR g_table[kMsgCount + 1] = {
    {u"STR_RESTORE", u"Restore"},
    {u"STR_VALIDATE", u"Validate"},
    {u"STR_CREATE_VSS_DONE", u"Volume Shadow Service started for drive %c: successfully"},
    {u"STR_CREATE_VSS_FAILED",
     u"Volume Shadow Service is not supported for drive %c:(%s), running backup in archive mode"},
    {u"STR_ERRORREASON", u"Reason of the error"},
    {u"STR_USER_ABORT", u"User aborted the operation"},
    {u"STR_DIR_DATA", u"Directory data"},
    {u"STR_RES_START", u"%s start..."},
    {u"STR_RES_STOP", u"%s stopped"},
    {u"STR_RES_DIR_FAIL", u"Failed to %s directory '%s'"},
    {u"STR_RES_FILE_FAIL", u"Failed to %s file '%s'"},
    {u"STR_RES_CREATE_DIR", u"Creating %s directory"},
    {u"STR_RES_GET_INFO", u"Failed to read information from the backup file '%s%s'"},
    {u"STR_RES_GET_DIRDATA", u"Failed to read directory data from the backup file '%s%s'"},
    {u"STR_RES_TOTAL_FILE", u"There are %u files needed to %s..."},
    {u"STR_BAK_START", u"Backup starts ..."},
    {u"STR_BAK_STOP", u"Backup stopped"},
    {u"STR_BAK_FILE_FAIL", u"Failed to backup file '%s'"},
    {u"STR_BAK_CREATE_DIR", u"Create a backup directory"},
    {u"STR_BAK_CREATE_DIR_FAIL", u"Failed to create a backup directory"},
    {u"STR_BAK_WRITE_COMMENT", u"Write backup comments"},
    {u"STR_BAK_WRITE_COMMENT_FAIL", u"Failed to write backup comments"},
    {u"STR_BAK_TOTAL_FILE", u"There are %u files needed to backup..."},
    {u"STR_BAK_WRITE_DIRDATA", u"Write directory data"},
    {u"STR_BAK_WRITE_DIRDATA_FAIL", u"Failed to write directory data"},
    {u"STR_BAK_WRITE_HDR", u"Write the header-data of backup"},
    {u"STR_BAK_WRITE_HDR_FAIL", u"Failed to write the header-data of backup"},
    {u"STR_BAK_GET_RELY_INFO_FAIL", u"Failed to read information from the related backup '%s%s'"},
    {u"STR_BAK_NOT_FOUND_RELY", u"Cannot find the related volume"},
    {u"STR_BAK_GET_RELY_DIRDATA_FAIL", u"Failed to read directory data from the related backup '%s%s'"},
    {u"STR_ACCESS_DIRDATA_FAIL", u"Failed to access directory data"},
    {u"STR_OPEN_VOL_FAIL", u"Failed to open volume '%s'.\nCause: %s"},
    {u"STR_OPEN_FILE_FAIL", u"Failed to open file '%s'.\nCause: %s"},
    {u"STR_NEW_FILE_FAIL", u"Failed to create file '%s'.\nCause: %s"},
    {nullptr, nullptr},
};

// Lets the language texts be loaded once even when several threads ask for a message at the same
// time.
std::once_flag g_langOnce;
}  // namespace

// The index is a position in g_table, so the order of the entries there must match the indexes
// callers use. The texts are loaded on the first valid request, before any entry is read.
WString MsgText(int index) {
    if (index < 0 || index >= kMsgCount)
        return u"Invalid Index";
    std::call_once(g_langOnce, [] { ZovInitializeLang(g_table, ZOV_MODULE_FILE); });
    const WCHAR* t = g_table[index].text;
    return t ? WString(t) : WString();
}

// The type of the argument decides how it is printed; the letter after the percent sign only marks
// the place. "%lu of %s" with 3 and "x" gives "3 of x".
WString Format(WStringView fmt, std::initializer_list<FmtArg> args) {
    WString out;
    auto it = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char16_t c = fmt[i];
        // A percent sign at the very end has no letter to go with and is copied as it is.
        if (c != u'%' || i + 1 >= fmt.size()) {
            out += c;
            continue;
        }
        char16_t k = fmt[++i];
        if (k == u'%') {
            out += u'%';
            continue;
        }
        // Width and length modifiers carry no meaning for our texts; skip them.
        while ((k == u'l' || k == u'I' || k == u'6' || k == u'4' || (k >= u'0' && k <= u'9')) &&
               i + 1 < fmt.size())
            k = fmt[++i];
        // With too few arguments the placeholder vanishes from the output; surplus arguments are
        // ignored.
        if (it == args.end())
            continue;
        const FmtArg& a = *it++;
        if (const WString* s = std::get_if<WString>(&a)) {
            out += *s;
        } else if (const int64_t* v = std::get_if<int64_t>(&a)) {
            std::string n = std::to_string(*v);
            out += WString(n.begin(), n.end());
        } else {
            out += std::get<char16_t>(a);
        }
    }
    return out;
}

WString ErrorText(DWORD code) {
    return ZovFormatMessage(int32_t(code));
}

// Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
// 0xD83D and 0xDE00.
void AppendCodePoint(WString& out, uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
        out += char16_t(cp);
    }
}

// Empty parts are dropped, so leading, doubled and trailing backslashes add nothing. The names are
// not checked here, unlike in AppendComponents.
std::vector<WString> SplitComponents(WStringView rest) {
    std::vector<WString> out;
    size_t st = 0;
    while (st < rest.size()) {
        size_t e = rest.find(u'\\', st);
        if (e == WStringView::npos)
            e = rest.size();
        if (e > st)
            out.emplace_back(rest.substr(st, e - st));
        st = e + 1;
    }
    return out;
}

// Turns the bytes of a file name into UTF-16 from which NameToPosix restores the same bytes. A
// byte that is not part of acceptable UTF-8 becomes 0xDC00 plus its value, so a lone 0xE9 becomes
// 0xDCE9. Backslash and colon are ordinary characters in POSIX names but separators in Windows
// paths, so they become 0xF05C and 0xF03A.
WString NameFromPosix(std::string_view s) {
    WString out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, len = 4;
        }
        // len is still 0 for a stray continuation byte or an impossible lead byte. A sequence cut
        // off by the end of the string fails here too, before its missing bytes are read.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and the code points used as stand-ins round-trip as bytes.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xF05C || cp == 0xF03A))
            ok = false;
        if (!ok) {
            // Only one byte is consumed, so the next is judged afresh. ASCII does not get here,
            // which keeps the unit within 0xDC80 to 0xDCFF, the range NameToPosix looks for. A
            // name that really holds 0xF05C, bytes EF 81 9C, becomes three such units and is not
            // confused with a backslash.
            out += char16_t(0xDC00 + c);
            ++i;
            continue;
        }
        if (cp == '\\')
            cp = 0xF05C;
        if (cp == ':')
            cp = 0xF03A;
        AppendCodePoint(out, cp);
        i += len;
    }
    return out;
}

std::string NameToPosix(WStringView n) {
    std::string out;
    for (size_t i = 0; i < n.size(); ++i) {
        uint32_t cp = n[i];
        // This test must precede the surrogate tests, which would turn the unit into 0xFFFD. The
        // second half of a true pair does not arrive here because the pair branch steps over it.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += char(cp - 0xDC00);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n.size() && n[i + 1] >= 0xDC00 && n[i + 1] <= 0xDFFF) {
            // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (n[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // stands in and the original unit is lost.
            cp = 0xFFFD;
        }
        if (cp == 0xF05C)
            cp = '\\';
        if (cp == 0xF03A)
            cp = ':';
        // The number of bytes grows with the code point: 0xE9 takes two, C3 and A9.
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

WString ArchiveName(WStringView name) {
    WString out(name);
    for (char16_t& c : out) {
        if (c == u'\\')
            c = char16_t(0xF05C);
        if (c == u':')
            c = char16_t(0xF03A);
    }
    return out;
}

std::string Utf8(WStringView text) {
    return w32::ToUtf8(text);
}

bool IsSafeEntryName(WStringView n) {
    if (n.empty() || n == u"." || n == u"..")
        return false;
    for (char16_t c : n)
        if (c == u'\\' || c == u'/' || c == u':' || c == 0)
            return false;
    return true;
}

// Cuts the extension off in place, in any letter case: "day1.zir" becomes "day1". A name with
// nothing left before the extension after trimming is refused, and a refused name is not changed.
bool DelExtName(WString& name) {
    if (name.size() <= 4 || !EqualsNoCase(WStringView(name).substr(name.size() - 4), u".zir") ||
        Trim(WStringView(name).substr(0, name.size() - 4)).empty()) {
        Trace("ZovFile", "Invalid bakname '%s'", Utf8(name).c_str());
        return Fail(ZOV_ERR_BAKNAME);
    }
    name.resize(name.size() - 4);
    return true;
}

// Components are appended as they are checked, so after a failure posix already holds the earlier
// ones: "a\..\b" adds "/a" and then fails. Callers must not use posix after false.
bool AppendComponents(std::string& posix, WStringView rest) {
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == WStringView::npos)
            end = rest.size();
        WStringView comp = rest.substr(start, end - start);
        if (!comp.empty()) {
            if (!IsSafeEntryName(comp))
                return Fail(ERROR_INVALID_NAME);
            // A drive folder of "/" already ends in a slash, and a second one is avoided here.
            if (posix.empty() || posix.back() != '/')
                posix += '/';
            posix += NameToPosix(comp);
        }
        start = end + 1;
    }
    return true;
}

// Accepts a letter with its colon, or a server and share with nothing after them. The shortest
// network root, "\\a\b", has five characters. A further backslash lands in share, where
// IsSafeEntryName refuses it.
bool IsRootName(WStringView n) {
    if (n.size() == 2 && n[1] == u':' && ((n[0] >= u'A' && n[0] <= u'Z') || (n[0] >= u'a' && n[0] <= u'z')))
        return true;
    if (n.size() < 5 || n[0] != u'\\' || n[1] != u'\\')
        return false;
    WStringView rest = n.substr(2);
    size_t sep = rest.find(u'\\');
    if (sep == 0 || sep == WStringView::npos || sep + 1 >= rest.size())
        return false;
    WStringView server = rest.substr(0, sep), share = rest.substr(sep + 1);
    return IsSafeEntryName(server) && IsSafeEntryName(share);
}

// "C:\a\b" gives "C:" and "a\b", while "C:" and "C:\" both give an empty rest. "C:a" is refused
// because it does not start at the root of the drive. The components of rest are not checked here.
bool SplitRoot(WStringView p, WString& root, WString& rest) {
    if (p.size() >= 2 && p[1] == u':' && IsRootName(p.substr(0, 2))) {
        root = WString(p.substr(0, 2));
        if (p.size() > 2 && p[2] != u'\\')
            return Fail(ERROR_BAD_PATHNAME);
        rest = WString(p.size() > 3 ? p.substr(3) : WStringView());
        return true;
    }
    if (p.size() > 2 && p[0] == u'\\' && p[1] == u'\\') {
        size_t s1 = p.find(u'\\', 2);
        if (s1 == WStringView::npos)
            return Fail(ERROR_BAD_PATHNAME);
        size_t s2 = p.find(u'\\', s1 + 1);
        // Without a backslash after the share, s2 is npos and the whole path is the root.
        // "\\srv\data\a" gives "\\srv\data" and "a".
        root = WString(p.substr(0, s2));
        if (!IsRootName(root))
            return Fail(ERROR_BAD_PATHNAME);
        rest = WString(s2 == WStringView::npos ? WStringView() : p.substr(s2 + 1));
        return true;
    }
    return Fail(ERROR_BAD_PATHNAME);
}

bool SkipRoot(WStringView path, WString& root, WString& rest) {
    if (SplitRoot(path, root, rest))
        return true;
    Trace("ZovFile", "'%s' is not a absolute path", Utf8(path).c_str());
    return Fail(ERROR_BAD_PATHNAME);
}

namespace {
// Pairs a Windows root with the POSIX folder it stands for.
struct DriveEntry {
    WString root;  // "C:" or "\\server\share"
    std::string folder;
};

// Drive letters come from the platform's drive table (mounted file systems, virtual drives, or the
// $ZOV_DRIVE_TABLE override). Network roots have no letter: override lines "\\server\share /folder"
// stand for mounted shares.
std::vector<DriveEntry> DriveTable() {
    std::vector<DriveEntry> table;
    std::vector<w32::DriveInfo> drives;
    if (w32::GetDrives(drives))
        for (const w32::DriveInfo& d : drives)
            if (!d.mountPoint.empty())
                table.push_back({WString{char16_t(d.letter), u':'}, d.mountPoint});
    // The override file is read again on each call, so an edit to it takes effect with the next
    // conversion.
    const char* env = std::getenv("ZOV_DRIVE_TABLE");
    if (env && *env) {
        std::ifstream in(env);
        std::string line;
        while (std::getline(in, line)) {
            size_t sp = line.find(' ');
            if (line.rfind("\\\\", 0) != 0 || sp == std::string::npos)
                continue;
            // The first space ends the root, so a share name cannot contain one here, while the
            // folder may. Trailing carriage returns, spaces and slashes are then taken off the
            // folder, but "/" itself is kept.
            std::string key = line.substr(0, sp), folder = line.substr(sp + 1);
            while (!folder.empty() && (folder.back() == '\r' || folder.back() == ' ')) folder.pop_back();
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            WString root = w32::FromUtf8(key);
            if (IsRootName(root) && !folder.empty() && folder[0] == '/')
                table.push_back({root, folder});
        }
    }
    return table;
}
}  // namespace

// A path that starts with a slash is taken as POSIX already; only its characters are converted and
// its components are not checked. Otherwise the first table entry with the same root, ignoring
// case, supplies the folder. If "C:" stands for "/mnt/c", "C:\a" gives "/mnt/c/a".
bool WinToPosix(WStringView path, std::string& posix) {
    if (!path.empty() && path[0] == u'/') {
        posix = NameToPosix(path);
        return true;
    }
    WString root, rest;
    if (!SplitRoot(path, root, rest))
        return false;
    for (const DriveEntry& d : DriveTable()) {
        if (!EqualsNoCase(d.root, root))
            continue;
        posix = d.folder;
        if (!AppendComponents(posix, rest))
            return false;
        // AppendComponents drops empty parts, so a trailing backslash is carried over here as a
        // slash.
        if (!rest.empty() && rest.back() == u'\\' && posix.back() != '/')
            posix += '/';
        return true;
    }
    // A root of two characters can only be a drive letter with its colon; anything longer is a
    // network root.
    return Fail(root.size() == 2 ? ERROR_INVALID_DRIVE : ERROR_BAD_NETPATH);
}

bool PosixToWin(const std::string& posix, WString& win) {
    const DriveEntry* best = nullptr;
    for (const DriveEntry& d : DriveTable()) {
        const std::string& f = d.folder;
        // The character after the folder must be a slash or the end, so "/mnt/c" covers "/mnt/c/x"
        // but not "/mnt/cd".
        bool under = f == "/" || (posix.compare(0, f.size(), f) == 0 &&
                                  (posix.size() == f.size() || posix[f.size()] == '/'));
        if (under && (!best || f.size() > best->folder.size()))
            best = &d;
    }
    if (!best)
        return Fail(ERROR_PATH_NOT_FOUND);
    win = best->root;
    std::string rest = best->folder == "/" ? posix : posix.substr(best->folder.size());
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string comp = rest.substr(start, end - start);
        if (comp == "..")
            return Fail(ERROR_INVALID_NAME);
        if (!comp.empty() && comp != ".")
            win += u'\\' + NameFromPosix(comp);
        start = end + 1;
    }
    if (win.size() == 2 || (!posix.empty() && posix.back() == '/'))
        win += u'\\';
    return true;
}

// Orders names without regard to case and breaks ties by code unit, so names that differ only in
// case sit together yet stay distinct. The result is 0 only for identical strings, and a sorted
// list must be searched with this same order.
int CompareNames(WStringView a, WStringView b) {
    int c = w32::CompareNoCase(a, b);
    if (c != 0)
        return c;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool EqualsNoCase(WStringView a, WStringView b) {
    return w32::CompareNoCase(a, b) == 0;
}

// Removes the given characters from both ends only. Since e is the index of the last kept
// character, the length needs the extra one: for " ab " with a space to strip, b is 1, e is 2 and
// two characters remain.
WString Trim(WStringView s, WStringView chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == WStringView::npos)
        return WString();
    size_t e = s.find_last_not_of(chars);
    return WString(s.substr(b, e - b + 1));
}

// Counts steps of 100 nanoseconds from the start of 1601, which lies 11644473600 seconds before
// 1970. Zero seconds therefore gives 116444736000000000. The sum is made in signed arithmetic so
// that negative seconds, for times before 1970, come out right.
uint64_t TimespecToFt(long sec, long nsec) {
    return uint64_t(int64_t(sec) + 11644473600LL) * 10000000ULL + uint64_t(nsec) / 100;
}

// Gives the local wall clock in the same unit, not UTC. The broken-down local time is read back as
// if it were UTC, so 10:00 UTC in a zone two hours ahead is returned as 12:00.
uint64_t LocalNowFt() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt;
    localtime_r(&ts.tv_sec, &lt);
    time_t asUtc = timegm(&lt);
    return TimespecToFt(asUtc, ts.tv_nsec);
}

// The name must be the last path component alone, since a dot at its start marks the item hidden.
// Read-only follows the owner's write bit and is not set for folders.
uint32_t MakeAttributes(unsigned mode, std::string_view name) {
    uint32_t a = 0;
    if (S_ISDIR(mode)) {
        a |= ATTR_DIRECTORY;
    } else {
        a |= ATTR_ARCHIVE;
        if (!(mode & S_IWUSR))
            a |= ATTR_READONLY;
    }
    if (!name.empty() && name[0] == '.')
        a |= ATTR_HIDDEN;
    if (S_ISLNK(mode))
        a |= 0x400;
    return a;
}

// Describes the item itself, not what a link points to. info is reset first, so a failure leaves
// no values from an earlier call. Only regular files report a size.
bool GetInfoAt(int dirfd, const std::string& name, FileInfo& info) {
    info = FileInfo();
    struct statx sx;
    if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return ErrnoFail();
    info.exists = true;
    unsigned mode = sx.stx_mode;
    info.dir = S_ISDIR(mode);
    info.reg = S_ISREG(mode);
    info.link = S_ISLNK(mode);
    info.other = !info.dir && !info.reg && !info.link;
    info.size = info.reg ? sx.stx_size : 0;
    info.lastWrite = TimespecToFt(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Some file systems keep no creation time; the last write time then takes its place.
    bool hasBirth = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0;
    info.creation = hasBirth ? TimespecToFt(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : info.lastWrite;
    size_t slash = name.find_last_of('/');
    info.attributes = MakeAttributes(mode, slash == std::string::npos ? name : name.substr(slash + 1));
    info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.ino = sx.stx_ino;
    return true;
}

namespace {
// Longest piece of a path handed to one call; PATH_MAX counts the terminator.
constexpr size_t kPathPiece = PATH_MAX - 256;

}  // namespace

// Returns a descriptor the caller has to close, or -1 with the last error set. O_PATH is enough
// for lookups relative to the folder and does not require permission to read it.
int OpenFolderPath(const std::string& path) {
    int fd;
    if (path.size() < kPathPiece) {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            ErrnoFail();
        return fd;
    }
    // Past the limit: one piece at a time, each ending at a separator, relative to the last.
    std::string_view rest = path;
    fd = ::open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ErrnoFail(), -1;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // The slashes before a piece had to go, because openat would take the piece as absolute
        // and ignore fd. If nothing follows them, fd is already the folder wanted.
        if (rest.empty())
            break;
        size_t cut = rest.size();
        if (cut > kPathPiece) {
            // Cuts at the last slash within the limit. With Linux's PATH_MAX of 4096 a piece has
            // up to 3840 bytes, so a path of 5000 bytes needs at least two calls.
            cut = rest.rfind('/', kPathPiece);
            if (cut == std::string_view::npos || cut == 0) {
                cut = rest.find('/');  // one name longer than a piece: the call refuses it
                if (cut == std::string_view::npos)
                    cut = rest.size();
            }
        }
        std::string piece(rest.substr(0, cut));
        rest.remove_prefix(cut);
        int next = ::openat(fd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // errno is saved because closing the previous folder may change it before the result is
        // examined.
        int err = errno;
        ::close(fd);
        if (next < 0) {
            errno = err;
            return ErrnoFail(), -1;
        }
        fd = next;
    }
    return fd;
}

// A path near the length limit is looked up by its last name inside its opened parent folder.
// Trailing slashes are removed first on that route, or the last name would be empty.
bool GetInfo(const std::string& path, FileInfo& info) {
    if (path.size() < kPathPiece)
        return GetInfoAt(AT_FDCWD, path, info);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    int dir = OpenFolderPath(slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash));
    if (dir < 0) {
        info = FileInfo();
        return false;
    }
    // Without a slash, slash + 1 wraps round to 0 and the whole of p is the name.
    bool ok = GetInfoAt(dir, p.substr(slash + 1), info);
    DWORD err = w32::GetLastError();
    ::close(dir);
    if (!ok)
        w32::SetLastError(err);
    return ok;
}

namespace {
// Matches file systems that expose kernel state rather than stored files, by the type number
// statfs reports.
bool IsPseudoFsType(const struct statfs& sf) {
    switch (static_cast<unsigned long>(sf.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case 0x1cd1:  // devpts
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case BPF_FS_MAGIC:
        case 0x62656570:  // configfs
        case 0x6e736673:  // nsfs
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
            return true;
        default:
            break;
    }
    // /dev and /run are tmpfs mounts of their own: the walk stops at them as at any mount point.
    return false;
}
}  // namespace

// A path that cannot be queried counts as an ordinary file system. statfs follows links, so a link
// is judged by its destination.
bool IsPseudoFs(const std::string& path) {
    struct statfs sf;
    return statfs(path.c_str(), &sf) == 0 && IsPseudoFsType(sf);
}

// The same test for an item already open, with no second lookup by path that might reach something
// else.
bool IsPseudoFsFd(int fd) {
    struct statfs sf;
    return fstatfs(fd, &sf) == 0 && IsPseudoFsType(sf);
}

// Takes text laid out like /proc/swaps, a heading and then one line per swap area, and returns the
// names whose type starts with "file". Swap partitions are left out. Without a line break after
// the heading the result is empty.
std::vector<std::string> ParseSwapFiles(std::string_view text) {
    std::vector<std::string> files;
    size_t st = text.find('\n');  // the heading
    // st rests on the line break before the line to read. After the last line it becomes npos and
    // ends the loop; the empty line after a final break has no name and is skipped.
    while (st != std::string_view::npos && st < text.size()) {
        size_t end = text.find('\n', st + 1);
        std::string_view line = text.substr(st + 1, end == std::string_view::npos ? end : end - st - 1);
        st = end;
        std::string_view name = line.substr(0, line.find_first_of(" \t"));
        std::string_view type = line.substr(name.size());
        size_t tb = type.find_first_not_of(" \t");
        type = tb == std::string_view::npos ? std::string_view() : type.substr(tb);
        if (name.empty() || type.substr(0, 4) != "file")
            continue;
        std::string decoded;
        for (size_t i = 0; i < name.size(); ++i) {
            // Blanks in a name arrive as a backslash and three octal digits, so "\040" gives 0 *
            // 64 + 4 * 8 + 0 = 32, a space. Limiting the first digit to 3 keeps the value within a
            // byte, at most 255. Any other backslash is copied as it is.
            if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '3' &&
                name[i + 2] >= '0' && name[i + 2] <= '7' && name[i + 3] >= '0' && name[i + 3] <= '7') {
                decoded += char((name[i + 1] - '0') * 64 + (name[i + 2] - '0') * 8 + (name[i + 3] - '0'));
                i += 3;
            } else {
                decoded += name[i];
            }
        }
        files.push_back(decoded);
    }
    return files;
}

bool ErrnoFail() {
    w32::SetLastErrorFromErrno();
    return false;
}

// The constant false result lets a caller set the error and return in one statement.
bool Fail(DWORD code) {
    w32::SetLastError(code);
    return false;
}

}  // namespace zovfile
