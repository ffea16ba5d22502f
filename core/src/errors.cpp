/*
 * Turns error codes into readable text. ZovErrorText sends codes from ZOV_ERR_BASE to ZOV_ERR_LAST
 * through kOwnCodes to a key in the language table g_pubStrings, and searches the fixed list
 * kSystemTexts for the others. ZovFormatMessage builds on it to make one message with a label, the
 * code in hex and the text. For the extended internet error it adds the server response that the
 * same thread stored earlier with ZovSetInternetResponseText.
 */
#include "zovpub/errors.h"

#include <algorithm>
#include <array>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "zovpub/lang.h"
#include "startup.h"

namespace {

using platform::win32::GetLastError;
using platform::win32::SetLastError;

// The core library's language table: "Error code" first, then one entry per assigned code.
ZOVSTR g_pubStrings[] = {
    {u"STR_ERRORCODE", u"Error code"},
    {u"STR_ERR_UNKNOW", u"Unknown error"},
    {u"STR_ERR_INIT_DEF", u"Compression initialization failed."},
    {u"STR_ERR_INIT_INF", u"Failed to initialize inflate"},
    {u"STR_ERR_DEFLATE", u"Compression failed."},
    {u"STR_ERR_INFLATE", u"Failed to inflate the data"},
    {u"STR_ERR_BAKNAME", u"Invalid backup filename."},
    {u"STR_ERR_DIR_ENTRY", u"Invalid folder item."},
    {u"STR_ERR_FILE_ENTRY", u"Invalid file item."},
    {u"STR_ERR_BAD_VOL", u"Invalid volume file"},
    {u"STR_ERR_NOT_VOL", u"Isn't the volume file"},
    {u"STR_ERR_NOT_MAIN_VOL", u"Isn't the main volume of file"},
    {u"STR_ERR_RUNNING", u"The operation is still in progress"},
    {u"STR_ERR_DIR_NOT_MAP", u"Directory is not mapped"},
    {u"STR_ERR_DIRFILE_NOT_OPEN", u"Directory file is not opened"},
    {u"STR_ERR_RELY_VOL", u"Invalid relied volume file"},
    {u"STR_ERR_RELY_NOT_FOUND", u"Cannot find the relied volume"},
    {u"STR_ERR_DIR_TOO_MANY", u"Too many directories"},
    {u"STR_ERR_FMT_VER", u"Backup file format version is not correct"},
    // The mount driver lives in the program folder and runs in its host program on this system.
    {u"STR_ERR_MNT_DRV_NOTFOUND",
     u"Driver not found. Please make sure there is a 'Zovmount' program in the program folder."},
    {u"STR_ERR_MNT_DRV_LOAD", u"Loading driver failed. please reboot the computer to load device drivers!"},
    {u"STR_ERR_MNT_DRV_VER", u"Driver version is not correct"},
    {u"STR_ERR_MNT_DRV_NOTLOAD", u"Driver is not loaded"},
    {u"STR_ERR_MNT_PARAM", u"Invalid mount parameters"},
    {u"STR_ERR_MNT_BUF_SMALL", u"Mount buffer is too small"},
    {u"STR_ERR_TASK_UNKNOW", u"The selected task failed to start due to unknown errors"},
    {u"STR_ERR_TASK_RUNNING", u"A scheduled task is in process, please wait..."},
    {u"STR_ERR_TASK_NOT_FOUND", u"Cannot find the schedule task"},
    {u"STR_ERR_TASK_COPY", u"Copy schedule task data structure failed"},
    {nullptr, nullptr},
};

// Code -> key of its text. Looked up by code: the codes have a gap, so positions do not follow them.
struct OwnCode {
    // Must lie between ZOV_ERR_BASE and ZOV_ERR_LAST, or ZovErrorText will not look in this table
    // for it.
    DWORD code;
    // Has to match a key in g_pubStrings, as the text is looked up by this name.
    const WCHAR* key;
};
// Searched from start to end, so the order is free. A new code needs a row here and a text in
// g_pubStrings.
constexpr OwnCode kOwnCodes[] = {
    {ZOV_ERR_UNKNOW, u"STR_ERR_UNKNOW"},
    {ZOV_ERR_INIT_DEF, u"STR_ERR_INIT_DEF"},
    {ZOV_ERR_INIT_INF, u"STR_ERR_INIT_INF"},
    {ZOV_ERR_DEFLATE, u"STR_ERR_DEFLATE"},
    {ZOV_ERR_INFLATE, u"STR_ERR_INFLATE"},
    {ZOV_ERR_BAKNAME, u"STR_ERR_BAKNAME"},
    {ZOV_ERR_DIR_ENTRY, u"STR_ERR_DIR_ENTRY"},
    {ZOV_ERR_FILE_ENTRY, u"STR_ERR_FILE_ENTRY"},
    {ZOV_ERR_BAD_VOL, u"STR_ERR_BAD_VOL"},
    {ZOV_ERR_NOT_VOL, u"STR_ERR_NOT_VOL"},
    {ZOV_ERR_NOT_MAIN_VOL, u"STR_ERR_NOT_MAIN_VOL"},
    {ZOV_ERR_RUNNING, u"STR_ERR_RUNNING"},
    {ZOV_ERR_DIR_NOT_MAP, u"STR_ERR_DIR_NOT_MAP"},
    {ZOV_ERR_DIRFILE_NOT_OPEN, u"STR_ERR_DIRFILE_NOT_OPEN"},
    {ZOV_ERR_RELY_VOL, u"STR_ERR_RELY_VOL"},
    {ZOV_ERR_RELY_NOT_FOUND, u"STR_ERR_RELY_NOT_FOUND"},
    {ZOV_ERR_DIR_TOO_MANY, u"STR_ERR_DIR_TOO_MANY"},
    {ZOV_ERR_FMT_VER, u"STR_ERR_FMT_VER"},
    {ZOV_ERR_MNT_DRV_NOTFOUND, u"STR_ERR_MNT_DRV_NOTFOUND"},
    {ZOV_ERR_MNT_DRV_LOAD, u"STR_ERR_MNT_DRV_LOAD"},
    {ZOV_ERR_MNT_DRV_VER, u"STR_ERR_MNT_DRV_VER"},
    {ZOV_ERR_MNT_DRV_NOTLOAD, u"STR_ERR_MNT_DRV_NOTLOAD"},
    {ZOV_ERR_MNT_PARAM, u"STR_ERR_MNT_PARAM"},
    {ZOV_ERR_MNT_BUF_SMALL, u"STR_ERR_MNT_BUF_SMALL"},
    {ZOV_ERR_TASK_UNKNOW, u"STR_ERR_TASK_UNKNOW"},
    {ZOV_ERR_TASK_RUNNING, u"STR_ERR_TASK_RUNNING"},
    {ZOV_ERR_TASK_NOT_FOUND, u"STR_ERR_TASK_NOT_FOUND"},
    {ZOV_ERR_TASK_COPY, u"STR_ERR_TASK_COPY"},
};

// Texts of the Windows codes that the platform layer and the system set, in code order.
struct SystemText {
    // The search key of the table below. Codes without a row, such as 7, simply have no text.
    DWORD code;
    // Fixed English text: unlike the library's own messages, it does not pass through the language
    // table.
    const WCHAR* text;
};
// Must stay in rising order of code, because SystemTextOf does a binary search. A row put in the
// wrong place could be missed, or could hide its neighbours.
constexpr SystemText kSystemTexts[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough storage is available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough storage is available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {21, u"The device is not ready."},
    {23, u"Data error (cyclic redundancy check)."},
    {25, u"The drive cannot locate a specific area or track on the disk."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {65, u"Network access is denied."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {112, u"There is not enough space on the disk."},
    {120, u"This function is not supported on this system."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {128, u"There are no child processes to wait for."},
    {131, u"An attempt was made to move the file pointer before the beginning of the file."},
    {145, u"The directory is not empty."},
    {161, u"The specified path is invalid."},
    {170, u"The requested resource is in use."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"The program is not a valid application."},
    {206, u"The filename or extension is too long."},
    {232, u"The pipe is being closed."},
    {234, u"More data is available."},
    {267, u"The directory name is invalid."},
    {288, u"Attempt to release mutex not owned by caller."},
    {735, u"The wait was abandoned."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {1005, u"The volume does not contain a recognized file system."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1056, u"An instance of the service is already running."},
    {1062, u"The service has not been started."},
    {1167, u"The device is not connected."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1314, u"A required privilege is not held by the client."},
    {1326, u"The user name or password is incorrect."},
    {1392, u"The file or directory is corrupted and unreadable."},
    {1393, u"The disk structure is corrupted and unreadable."},
    {1400, u"Invalid window handle."},
    {1460, u"This operation returned because the timeout period expired."},
    // Network messages.
    {2102, u"The workstation driver is not installed."},
    {2138, u"The network is not present or not started."},
    {2202, u"The specified username is invalid."},
    {2250, u"The network connection could not be found."},
    // Internet messages.
    {12001, u"No more handles could be generated at this time."},
    {12002, u"The operation timed out."},
    {12003, u"An extended error was returned from the server."},
    {12004, u"An internal error occurred."},
    {12005, u"The URL is invalid."},
    {12006, u"The URL scheme could not be recognized, or is not supported."},
    {12007, u"The server name or address could not be resolved."},
    {12013,
     u"The request to connect and log on to an FTP server could not be completed because the supplied user "
     u"name is incorrect."},
    {12014,
     u"The request to connect and log on to an FTP server could not be completed because the supplied "
     u"password is incorrect."},
    {12015, u"The request to connect to and log on to an FTP server failed."},
    {12017, u"The operation was canceled."},
    {12029, u"A connection with the server could not be established."},
    {12030, u"The connection with the server was terminated abnormally."},
    {12031, u"The connection with the server was reset."},
    {12037, u"The date in the certificate is invalid or has expired."},
    {12038, u"The host name in the certificate is invalid or does not match."},
    {12044, u"The server is requesting client authentication."},
    {12045, u"The certificate authority is invalid or incorrect."},
    {12152, u"The server returned an invalid or unrecognized response."},
    {12157, u"An error occurred in the secure channel support."},
    {12175, u"A security error occurred."},
};

// Has its own row in kSystemTexts. ZovFormatMessage needs that text, since the server response is
// added only when the code has one.
constexpr DWORD kInternetExtendedError = 12003;

// Kept per thread, so a response stored by one thread never shows up in another thread's message.
thread_local WString t_internetResponse;

// Finds the key for the code, then asks the language table for its text. A code inside the range
// but without a row gives null.
const WCHAR* OwnText(DWORD code) {
    for (const auto& c : kOwnCodes)
        if (c.code == code)
            return ZovGetLangText(g_pubStrings, c.key);
    return nullptr;
}

const WCHAR* SystemTextOf(DWORD code) {
    // Finds the first row whose code is not below the wanted one. For code 7 that is the row of 8,
    // so the comparison below fails and the result is null.
    auto it = std::lower_bound(std::begin(kSystemTexts), std::end(kSystemTexts), code,
                               [](const SystemText& t, DWORD c) { return t.code < c; });
    // The end test must come first: a code above the last row, such as 20000, leaves no row to
    // look at.
    return it != std::end(kSystemTexts) && it->code == code ? it->text : nullptr;
}

}  // namespace

// Gives out the live table itself, not a copy, so a change made through the pointer shows in later
// messages. A pair of nulls marks its end.
ZOVSTR* ZovPubStringTable() {
    return g_pubStrings;
}

// Returns an empty string when the code has no text, so callers can test for empty. Code 5 gives
// "Access is denied."
WString ZovErrorText(DWORD code) {
    const WCHAR* t = code >= ZOV_ERR_BASE && code <= ZOV_ERR_LAST ? OwnText(code) : SystemTextOf(code);
    return t ? WString(t) : WString();
}

// With the default label, code 5 gives "Error code=0x00000005(Access is denied.)" and code 7,
// which has no text, gives just "Error code=0x00000007".
WString ZovFormatMessage(int32_t code) {
    // Read before anything else, because -1 asks for this value and the calls below may change it.
    DWORD saved = GetLastError();
    WString out;
    try {
        // -1 means the thread's last error, so 0xFFFFFFFF cannot be asked for as a code. Other
        // negative values keep their bits: -2147467259 is shown as 0x80004005.
        DWORD c = code == -1 ? saved : static_cast<DWORD>(code);
        const WCHAR* label = ZovGetLangText(g_pubStrings, u"STR_ERRORCODE");
        // The label comes from the language table, and the English words step in if it has none.
        out = platform::win32::Format(u"%s=0x%08x", label ? label : u"Error code", c);
        // Line breaks at either end are cut so that the closing bracket stays on the line of the
        // text. Breaks inside the text are kept.
        WString text = ZovErrorText(c);
        while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
        while (!text.empty() && (text.front() == u'\r' || text.front() == u'\n')) text.erase(0, 1);
        // Without a text the brackets are left out and the message ends after the number.
        if (!text.empty()) {
            out += u'(' + text + u')';
            // The response goes after the closing bracket on a line of its own, as it may be long
            // and have several lines.
            if (c == kInternetExtendedError && !t_internetResponse.empty())
                out += u"\r\n" + t_internetResponse;
        }
    } catch (...) {
    }
    // Also reached after an exception. The caller then gets whatever was built so far, and its
    // last error is as it was before the call.
    SetLastError(saved);
    return out;
}

// Call this on the thread that will format the message. The text is not cleared by use: it is
// added to each later message for code 12003 on this thread until it is replaced, and an empty
// text switches it off.
void ZovSetInternetResponseText(WStringView text) {
    try {
        // The chars are copied, so the caller's buffer may go away afterwards. A failed copy is
        // ignored, since it only costs extra detail in a message.
        t_internetResponse.assign(text);
    } catch (...) {
    }
}
