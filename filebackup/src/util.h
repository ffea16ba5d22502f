// Engine-private helpers: trace, message texts and formatting, path translation between the Windows
// form kept in archives and selections and POSIX paths, name encoding, file facts from the file system.
#pragma once

#include "platform/win32/types.h"

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zovfile {

// Not yet in the platform's code list.
constexpr DWORD ERROR_BAD_PATHNAME = 161;

// Trace lines through the core trace; Trace is the error level.
void TraceAt(DWORD level, const char* source, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define Trace(...) TraceAt(0, __VA_ARGS__)
#define TraceInfo(...) TraceAt(3, __VA_ARGS__)
#define TraceWarn(...) TraceAt(1, __VA_ARGS__)

// Message table of the engine, English defaults, indexed as the engine's messages are.
enum Msg : int {
    STR_RESTORE,
    STR_VALIDATE,
    STR_CREATE_VSS_DONE,
    STR_CREATE_VSS_FAILED,
    STR_ERRORREASON,
    STR_USER_ABORT,
    STR_DIR_DATA,
    STR_RES_START,
    STR_RES_STOP,
    STR_RES_DIR_FAIL,
    STR_RES_FILE_FAIL,
    STR_RES_CREATE_DIR,
    STR_RES_GET_INFO,
    STR_RES_GET_DIRDATA,
    STR_RES_TOTAL_FILE,
    STR_BAK_START,
    STR_BAK_STOP,
    STR_BAK_FILE_FAIL,
    STR_BAK_CREATE_DIR,
    STR_BAK_CREATE_DIR_FAIL,
    STR_BAK_WRITE_COMMENT,
    STR_BAK_WRITE_COMMENT_FAIL,
    STR_BAK_TOTAL_FILE,
    STR_BAK_WRITE_DIRDATA,
    STR_BAK_WRITE_DIRDATA_FAIL,
    STR_BAK_WRITE_HDR,
    STR_BAK_WRITE_HDR_FAIL,
    STR_BAK_GET_RELY_INFO_FAIL,
    STR_BAK_NOT_FOUND_RELY,
    STR_BAK_GET_RELY_DIRDATA_FAIL,
    STR_ACCESS_DIRDATA_FAIL,
    STR_OPEN_VOL_FAIL,
    STR_OPEN_FILE_FAIL,
    STR_NEW_FILE_FAIL,
    kMsgCount
};
WString MsgText(int index);

// printf-style formatting with Windows meanings: %s text, %c one character, %d/%u numbers, %% itself.
using FmtArg = std::variant<WString, int64_t, char16_t>;
WString Format(WStringView fmt, std::initializer_list<FmtArg> args);
inline FmtArg A(WStringView s) {
    return WString(s);
}
inline FmtArg A(const char* s) {
    return WString(s, s + std::char_traits<char>::length(s));
}
inline FmtArg A(int64_t v) {
    return v;
}
inline FmtArg C(char16_t c) {
    return c;
}

// Text of an error code (Windows or the engine's own).
WString ErrorText(DWORD code);

// UTF-8 <-> UTF-16 for names on disk: bytes that are not UTF-8 become U+DC80..U+DCFF, and the two
// characters that would break an archive path ('\' and ':') become U+F05C and U+F03A, so every Linux
// name has one archive name and back.
WString NameFromPosix(std::string_view bytes);
std::string NameToPosix(WStringView name);
// Appends one code point as UTF-16 (a surrogate pair above U+FFFF).
void AppendCodePoint(WString& out, uint32_t cp);
// The non-empty components of a backslash-separated path.
std::vector<WString> SplitComponents(WStringView rest);
// A single name as archives hold it: '\' and ':' in their stand-in form.
WString ArchiveName(WStringView name);
inline WString U16(std::string_view ascii) {
    return WString(ascii.begin(), ascii.end());
}
std::string Utf8(WStringView text);

// An archive entry name that can be joined to a path: not empty, ".", "..", no '\', '/', ':' or NUL.
bool IsSafeEntryName(WStringView name);
// Strips ".zir" (any case) from a volume file name that keeps a non-empty base; else traces and fails
// with ZOV_ERR_BAKNAME.
bool DelExtName(WString& name);
// Appends each component of a Windows-form relative path to a POSIX path; unsafe names fail.
bool AppendComponents(std::string& posix, WStringView rest);
// "C:" or "\\server\share" (no trailing separator).
bool IsRootName(WStringView name);
// Splits an absolute Windows path into its root and the rest (no leading separator).
bool SplitRoot(WStringView path, WString& root, WString& rest);
// SplitRoot for paths that must be absolute: traces "'%s' is not a absolute path" when not.
bool SkipRoot(WStringView path, WString& root, WString& rest);
// Windows-form path -> POSIX through the drive table; a path starting with '/' is POSIX already.
bool WinToPosix(WStringView path, std::string& posix);
// POSIX path -> Windows form through the drive whose folder is its longest prefix.
bool PosixToWin(const std::string& posix, WString& win);

// Folder names compare case-insensitively with a fixed table; names equal but for case keep both,
// ordered by their units.
int CompareNames(WStringView a, WStringView b);
bool EqualsNoCase(WStringView a, WStringView b);
WString Trim(WStringView s, WStringView chars = u" \t\r\n");

// Facts about a path without following a final symlink.
struct FileInfo {
    bool exists = false;
    bool dir = false;
    bool reg = false;
    bool link = false;   // symlinks stand where Windows has reparse points
    bool other = false;  // FIFO, socket, device: skipped like reparse points
    uint64_t size = 0;
    uint64_t creation = 0;
    uint64_t lastWrite = 0;
    uint32_t attributes = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};
// Paths of any length: those past the system's limit are resolved a piece at a time.
bool GetInfo(const std::string& path, FileInfo& info);
// The same for one name in an open folder.
bool GetInfoAt(int dirfd, const std::string& name, FileInfo& info);
// Opens a folder by path (any length, links followed as the kernel does) for use as a base of
// *at calls (O_PATH); -1 with the last error set.
int OpenFolderPath(const std::string& path);
// Attribute bits made up from a stat result and the name.
uint32_t MakeAttributes(unsigned mode, std::string_view name);
// True for the kernel's pseudo file systems (/proc, /sys, /dev ...), which are never walked.
bool IsPseudoFs(const std::string& path);
bool IsPseudoFsFd(int fd);

// The swap files named in the kernel's swap table (the text of /proc/swaps): the first column of each
// line after the heading, with its octal escapes undone; partitions are left out.
std::vector<std::string> ParseSwapFiles(std::string_view procSwaps);

uint64_t TimespecToFt(long sec, long nsec);
uint64_t LocalNowFt();

// Sets the last error from errno and returns false.
bool ErrnoFail();
bool Fail(DWORD code);

}  // namespace zovfile
