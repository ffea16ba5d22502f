// Disc writing through wodim, genisoimage and cdburn: command builders, the line parser of CCore and
// the exports.
#include "cdrecord_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/util.h"

using namespace platform::win32;

namespace zovcd {
namespace {

// Pairs of key and English text, closed by the null pair. STR_CD_TOOL_FAILED serves as a format
// string in RunAndWait, so any replacement must keep %s and %u in that order.
ZOVSTR g_lang[] = {
    {u"STR_WAIT_FOR_REFRESH", u"Waiting for the drive to become ready..."},
    {u"STR_CDRW_NAME", u"DVD/CD-RW Drive (%c:)"},
    {u"STR_EMPTY", u"Empty"},
    {u"STR_OPEN_EXCLUSIVE_FAILED", u"Unable to open recorder for exclusive access"},
    {u"STR_NO_CD_PRESENT", u"No media present"},
    {u"STR_NON_WRITABLE_CD", u"Non-Writable media"},
    {u"STR_NON_BLANK", u"Non-Blank"},
    {u"STR_WRITABLE", u"Writable"},
    {u"STR_NO_BLANK_CD", u"Media is not blank"},
    {u"STR_BLANK", u"Blank"},
    {u"STR_BLANK_CD", u"Media is blank"},
    {u"STR_CD_TOOL_FAILED", u"%s failed with exit code %u."},
    {nullptr, nullptr},
};
std::once_flag g_langOnce;

// Set while an operation owns g_Core, whose state has room for one run at a time. BusyLock takes
// it; ReleaseBusy clears it for a run that outlives its caller.
std::atomic<bool> g_busy{false};
std::atomic<UINT> g_selected{CD_NO_RECORDER};

// The position is the charset number callers pass in CREATEISOPARAMS, so entries must not be
// reordered or inserted in the middle.
const char* const kCharsets[] = {
    "cp10081",
    "cp10079",
    "cp10029",
    "cp10007",
    "cp10006",
    "cp10000",
    "koi8-u",
    "koi8-r",
    "cp1251",
    "cp1250",
    "cp874",
    "cp869",
    "cp866",
    "cp865",
    "cp864",
    "cp863",
    "cp862",
    "cp861",
    "cp860",
    "cp857",
    "cp855",
    "cp852",
    "cp850",
    "cp775",
    "cp737",
    "cp437",
    "iso8859-15",
    "iso8859-14",
    "iso8859-9",
    "iso8859-8",
    "iso8859-7",
    "iso8859-6",
    "iso8859-5",
    "iso8859-4",
    "iso8859-3",
    "iso8859-2",
    "iso8859-1",
    // The system's own 8-bit text: names on this system are UTF-8.
    "utf-8",
};
constexpr int32_t kCharsetCount = sizeof kCharsets / sizeof kCharsets[0];
// Position 36 is "iso8859-1", used for numbers outside the table.
constexpr int32_t kDefaultCharset = 36;

// Indexed by blankType, 0 to 3; EraseArguments turns other values into 3, "fast".
const char* const kBlankNames[] = {"all", "unclose", "session", "fast"};

constexpr const char* kSystemFolders = "/usr/sbin:/usr/bin:/sbin:/bin";

// A setting counts only when it is an absolute path. An empty or relative one is ignored and the
// program is looked up by name in the system folders.
std::string ConfiguredTool(const WCHAR* key, const char* name) {
    CZovCfg cfg(WString(g_strAppPath) + u"Settings.ini");
    std::string set = ToUtf8(cfg.GetStringValue(u"DiscTools", key, u""));
    if (!set.empty() && set[0] == '/')
        return set;
    return FindProgram(name, kSystemFolders);
}

// Plain substring search: a flag that merely contains the word matches too.
bool ContainsWord(const std::string& flags, const char* word) {
    return flags.find(word) != std::string::npos;
}

// Only s is lowered, so tail must be given in lower case. The cast keeps bytes above 127 from
// reaching tolower as negative numbers.
bool EndsWithNoCase(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i])
            return false;
    return true;
}

// The tool name of a message prefix ("wodim", "/usr/bin/wodim", "/cygdrive/c/x/cdrecord.exe").
std::string ToolName(const std::string& head) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
    std::string base = head.substr(head.rfind('/') + 1);
    for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (EndsWithNoCase(base, ".exe"))
        base.resize(base.size() - 4);
    return base;
}

}  // namespace

// Never waits: when another operation runs, the lock stays unheld with ERROR_BUSY and the caller
// has to test it.
BusyLock::BusyLock() {
    bool expected = false;
    held_ = g_busy.compare_exchange_strong(expected, true);
    if (!held_)
        SetLastError(ERROR_BUSY);
}

BusyLock::~BusyLock() {
    // A lock that failed to take the flag must not clear it, as it belongs to the running
    // operation.
    if (held_)
        g_busy = false;
}

// Clears the flag whoever holds it, so it is meant for the end of a run whose BusyLock was
// detached.
void ReleaseBusy() {
    g_busy = false;
}

// Recursive, so a function holding the lock may call another that takes it. Being a local static,
// it exists as soon as anyone asks for it, also during start-up.
std::recursive_mutex& DataLock() {
    static std::recursive_mutex lock;
    return lock;
}

UINT SelectedIndex() {
    return g_selected;
}

void SetSelectedIndex(UINT index) {
    g_selected = index;
}

// Never returns null: an unknown key gives an empty text. The table is initialised once, at the
// first request from any thread.
const WCHAR* CdText(const WCHAR* key) {
    std::call_once(g_langOnce, [] { ZovInitializeLang(g_lang, ZOV_MODULE_PUB2); });
    const WCHAR* text = ZovGetLangText(g_lang, key);
    return text ? text : u"";
}

const char* InputCharset(int32_t index) {
    return kCharsets[index >= 0 && index < kCharsetCount ? index : kDefaultCharset];
}

std::string CdrecordPath() {
    return ConfiguredTool(u"Cdrecord", "wodim");
}

std::string MkisofsPath() {
    return ConfiguredTool(u"Mkisofs", "genisoimage");
}

// Falls back to the program's own folder and not to the system folders. Whether the file exists
// shows only at launch.
std::string CdburnPath() {
    CZovCfg cfg(WString(g_strAppPath) + u"Settings.ini");
    std::string set = ToUtf8(cfg.GetStringValue(u"DiscTools", u"Cdburn", u""));
    if (!set.empty() && set[0] == '/')
        return set;
    return ZovProgramFolder() + "cdburn";
}

// True when the value has exactly 4 bytes and any of them is non-zero; the value's type is not
// looked at. A missing key or value means a real burn.
bool IsSimulateSet() {
    RegKey key;
    if (RegKey::Open(u"HKLM\\SOFTWARE\\BurnTestKey", key) != 0)
        return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.QueryValue(u"IsSimulate", &type, &data) != 0 || data.size() != 4)
        return false;
    return (data[0] | data[1] | data[2] | data[3]) != 0;
}

// Converts a caller's path for a tool's command line; empty means failure with the last error set
// here or left by the conversion. Insisting on a leading slash also keeps a file name that starts
// with "-" from being read as an option.
std::string ToolPath(const WCHAR* path) {
    std::string posix;
    if (!path || !*path || !ZovPosixPath(path, posix)) {
        if (!path || !*path)
            SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    if (posix.empty() || posix[0] != '/') {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    return posix;
}

// Builds the options without the program name, which WithArgv0 adds. An invalid blankType is
// corrected in the caller's structure as well.
std::vector<std::string> EraseArguments(ERASEPARAMS& params, const std::string& address, bool testWriting) {
    if (params.blankType < 0 || params.blankType > 3)
        params.blankType = 3;
    std::vector<std::string> args = {"-v", std::string("-blank=") + kBlankNames[params.blankType],
                                     "dev=" + address, "gracetime=" + std::to_string(params.graceTime)};
    if (params.force)
        args.push_back("-force");
    if (params.eject)
        args.push_back("-eject");
    if (params.simulate && testWriting)
        args.push_back("-dummy");
    return args;
}

// Translates the parameters into wodim options. Features the drive does not report are left out
// rather than requested, and the image comes last because wodim takes options before tracks.
std::vector<std::string> BurnArguments(const BURNISOPARAMS& p, const std::string& address,
                                       const CD_CAPS& caps, const std::string& flags, bool simulate,
                                       const std::string& path) {
    std::vector<std::string> args = {"-v", "dev=" + address, "gracetime=" + std::to_string(p.graceTime)};
    if (p.clone)
        args.push_back("-clone");
    if (p.fifoSize != 4)
        args.push_back("fs=" + std::to_string(p.fifoSize) + "m");
    if (p.eject)
        args.push_back("-eject");
    if (simulate)
        args.push_back("-dummy");
    switch (p.writeMode) {
        case 0:
            args.push_back("-sao");
            break;
        case 1:
            args.push_back("-tao");
            break;
        case 2:
            args.push_back("-tao");
            args.push_back("pregap=0");
            break;
        case 3:
            args.push_back("-raw96r");
            break;
        case 4:
            args.push_back("-raw16");
            break;
        case 5:
            args.push_back("-raw96p");
            break;
        default:
            break;
    }
    // The driver options must share one argument. Burnfree and a varirec value of 2 collect as
    // "burnfree,varirec=2,", and dropping the last comma gives "driveropts=burnfree,varirec=2".
    std::string opts;
    if (caps.features & CD_FEATURE_BURNFREE)
        opts += p.burnfree ? "burnfree," : "noburnfree,";
    if (p.audiomaster && ContainsWord(flags, "AUDIOMASTER"))
        opts += "audiomaster,";
    // wodim knows "forcespeed" only, and not forcing the speed is its default: "noforcespeed" is left
    // out, as wodim would refuse the whole option list for it.
    if (p.varirecOn && ContainsWord(flags, "VARIREC"))
        opts += "varirec=" + std::to_string(p.varirecValue) + ",";
    while (!opts.empty() && opts.back() == ',') opts.pop_back();
    if (!opts.empty())
        args.push_back("driveropts=" + opts);
    if (p.pad)
        args.push_back("-pad");
    if (!p.fix)
        args.push_back("-nofix");
    if (p.overburn)
        args.push_back("-overburn");
    if (p.swab && ContainsWord(flags, "SWABAUDIO"))
        args.push_back("-swab");
    if (p.ignsize)
        args.push_back("-ignsize");
    if (p.immed)
        args.push_back("-immed");
    // -1 leaves the choice of speed to the tool.
    if (p.speed != -1)
        args.push_back("speed=" + std::to_string(p.speed));
    // A cue sheet describes the tracks and needs its own option; other files are written as a
    // track directly.
    args.push_back(EndsWithNoCase(path, ".cue") ? "cuefile=" + path : path);
    return args;
}

// Fails with empty args when the path list, or the output in a run that writes an image, has no
// usable path. An invalid charset is corrected in the caller's structure.
bool IsoArguments(CREATEISOPARAMS& p, std::vector<std::string>& args) {
    if (p.charset < 0 || p.charset >= kCharsetCount)
        p.charset = kDefaultCharset;
    args.clear();
    std::string list = ToolPath(p.pathList);
    std::string out = p.printSizeOnly ? std::string() : ToolPath(p.output);
    if (list.empty() || (!p.printSizeOnly && out.empty()))
        return false;
    args = {"-V",
            ToUtf8(p.label ? p.label : u""),
            "-iso-level",
            std::to_string(p.isoLevelMinusOne + 1),
            "-input-charset",
            kCharsets[p.charset]};
    // rockRidgeJoliet wins over rockRidgeOnly, and jolietLong has an effect only together with it.
    if (p.rockRidgeJoliet) {
        args.insert(args.end(), {"-r", "-J"});
        if (p.jolietLong)
            args.push_back("-joliet-long");
    } else if (p.rockRidgeOnly) {
        args.push_back("-r");
    }
    if (p.udf)
        args.push_back("-udf");
    if (p.omitVersions)
        args.push_back("-N");
    if (p.dvdVideo)
        args.push_back("-dvd-video");
    if (p.bootable)
        args.insert(args.end(), {"-iso-level", "4", "-b", "BOOT/ETFSBOOT.COM", "-hide", "BOOT/ETFSBOOT.COM",
                                 "-no-emul-boot", "-boot-load-size", "8", "-hide", "boot.catalog"});
    if (p.printSizeOnly)
        args.push_back("-print-size");
    else
        args.insert(args.end(), {"-gui", "-o", out});
    args.insert(args.end(), {"-graft-points", "-path-list", list});
    return true;
}

}  // namespace zovcd

using namespace zovcd;

// ---- CCore ------------------------------------------------------------------------------------------

CCore& g_Core = *new CCore;

CCore::CCore() = default;

CCore::~CCore() {
    StopListener();
}

// Clears what the previous run left behind and must come before RunAndWait or Start, with the busy
// flag held. Most runs count as successful until an error is reported; a cdburn run must earn
// success through a line in its output.
void CCore::BeginOperation(int kind, ICdNotify* notify) {
    m_kind = kind;
    m_state = 0;
    m_success = kind != CD_OP_CDBURN;
    m_notify = notify;
    m_tracks.clear();
    m_totalMiB = 0;
    m_doneMiB = 0;
    m_track = 0;
    m_errorReported = false;
    m_cancelled = false;
}

// Sizes are in MiB, the unit of the tool's track lines. ZovBurnImage passes size >> 20, so an
// image of 734003200 bytes becomes {700}.
void CCore::SetTrackSizes(std::vector<ULONGLONG> sizes) {
    m_tracks = std::move(sizes);
    m_totalMiB = 0;
    for (ULONGLONG s : m_tracks) m_totalMiB += s;
}

// An error marks the run as failed even if the tool later exits with 0, and it keeps RunAndWait
// from adding its general message. Works without a notify object.
void CCore::Report(UINT kind, const WString& text) {
    if (kind == CD_REPORT_ERROR) {
        m_errorReported = true;
        m_success = false;
    }
    if (m_notify)
        m_notify->Report(kind, text.c_str());
}

// Receives the text after the "wodim: " prefix and translates known beginnings. The first match
// wins, and unknown text is dropped without affecting the result.
void CCore::CdrecordMessage(const char* m) {
    static const WCHAR kNoMedia[] = u"Unable to load drive media. Please insert a valid disc into the drive.";
    if (StartsWith(m, "Cannot load media.") || StartsWith(m, "No disk "))
        Report(CD_REPORT_ERROR, kNoMedia);
    else if (StartsWith(m, "Cannot blank"))
        Report(CD_REPORT_ERROR, u"Couldn't erase disc using the selected method.");
    else if (StartsWith(m, "Some drives do not"))
        Report(CD_REPORT_INFO, u"Some recorders does not support all erase modes.");
    else if (StartsWith(m, "Try again"))
        Report(CD_REPORT_INFO, u"You can try the erase entire disc method.");
    else if (StartsWith(m, "Inappropriate audio"))
        Report(CD_REPORT_ERROR, u"Inappropriate audio coding in file:" + FromUtf8(From(m, 30)));
    else if (StartsWith(m, "Unsupported ") && StartsWith(From(m, 12), "sector")) {
        // When the number cannot be read, the message is still reported, with size 0.
        long size = 0;
        if (std::sscanf(From(m, 12), "sector size %ld for", &size) != 1)
            size = 0;
        Report(CD_REPORT_ERROR, Format(u"Unsupported sector size of %d bytes.", size));
    } else if (StartsWith(m, "A write error"))
        Report(CD_REPORT_ERROR, u"A write error occurred. Please see program log for more details.");
    else if (StartsWith(m, "Cannot open new sess"))
        Report(CD_REPORT_ERROR, u"Could not open a new session.");
    else if (StartsWith(m, "WARNING:") && StartsWith(From(m, 9), "Data may not fit on cur"))
        Report(CD_REPORT_WARNING, u"The data may not fit on the current disc.");
    else if (StartsWith(m, "Could not write Lead-in."))
        Report(CD_REPORT_ERROR, u"A write error occurred. Failed to write lead-in.");
    else if (StartsWith(m, "Cannot init drive"))
        Report(CD_REPORT_ERROR, u"Failed to initialize the recorder.");
    else if (StartsWith(m, "DVD+RW has no -du"))
        Report(CD_REPORT_ERROR, u"DVD+RW discs can not be written in simulation mode.");
}

void CCore::MkisofsMessage(const char* m) {
    // The sentence and its space take 27 characters. "Invalid node - " adds 15, which puts the
    // path at 42.
    if (StartsWith(m, "No such file or directory.")) {
        // "... Invalid node - '<path>'."; other forms name the path after the first sentence.
        const char* rest = From(m, 27);
        const char* name = StartsWith(rest, "Invalid node - ") ? From(m, 42) : rest;
        Report(CD_REPORT_ERROR, u"Unable to locate the file:" + FromUtf8(name));
    } else if (StartsWith(m, "Directories too deep")) {
        char name[1024] = {};
        int depth = 0, limit = 0;
        // The width 1023 leaves room for the terminator. If just the numbers fail to parse, the
        // name already read is still shown, with zeros for the missing values.
        if (std::sscanf(m, "Directories too deep for '%1023[^']' (%d) max is %d.", name, &depth, &limit) <
            3) {
            if (std::strchr(m, '\'') == nullptr)
                name[0] = '\0';
        }
        WString text =
            Format(u"The directory structure is too deep for '%s' (%d), maximum allowed depth is %d.",
                   FromUtf8(name), depth, limit);
        // With Rock Ridge the tool only warns and goes on, and the image is good.
        Report(std::strstr(m, "ignored - continuing") ? CD_REPORT_WARNING : CD_REPORT_ERROR, text);
    }
}

// A tool's own message "<name or path>: <text>" of cdrecord/wodim or mkisofs/genisoimage.
bool CCore::ToolMessage(const char* line) {
    const char* colon = std::strstr(line, ": ");
    if (!colon || colon == line)
        return false;
    std::string head(line, colon);
    // A relative name with a space is no prefix. This keeps progress such as "Track 01: 12 of 700
    // MB" from being taken as a tool's message.
    if (head[0] != '/' && head.find(' ') != std::string::npos)
        return false;
    std::string name = ToolName(head);
    if (name == "cdrecord" || name == "wodim") {
        CdrecordMessage(colon + 2);
        return true;
    }
    if (name == "mkisofs" || name == "genisoimage") {
        MkisofsMessage(colon + 2);
        return true;
    }
    return false;
}

// Reads the figure from lines like "Track 01:  350 of  700 MB written". With one track of 700 MiB
// that reports (350 + 0) / 700 = 50 percent.
void CCore::TrackProgress(const char* line) {
    const char* p = line;
    if (*p == '.')
        ++p;
    // Only track lines: the tool's other lines during a track (errors, CDB dumps) hold no figure.
    if (!StartsWith(p, "Track "))
        return;
    p += 6;
    while (*p == ' ') ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (!*p)
        return;
    // Steps over the colon after the track number; strtoll then skips the blanks itself.
    ++p;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would make a good line
    // look bad.
    errno = 0;
    long long written = std::strtoll(p, &end, 10);
    if (end == p || errno != 0 || written < 0)
        return;
    // Images under 1 MiB give a total of 0. They get no progress, and the division is avoided.
    if (m_totalMiB != 0) {
        double percent = (static_cast<double>(written) + static_cast<double>(m_doneMiB)) /
                         static_cast<double>(m_totalMiB) * 100.0;
        if (m_notify)
            m_notify->Progress(static_cast<DWORD>(percent), 0);
    }
    // The full size marks the end of the track. Its size moves into m_doneMiB, so the next track
    // continues from there, and state 0 waits for the next "Starting new track".
    if (written != 0 && m_track >= 0 && static_cast<size_t>(m_track) < m_tracks.size() &&
        static_cast<ULONGLONG>(written) == m_tracks[m_track]) {
        m_doneMiB += m_tracks[m_track];
        ++m_track;
        m_state = 0;
    }
}

// Leaves state 0: "Last chance" starts the countdown (1), "Starting new track" announces track
// figures (2). FlushOutput makes the remaining transitions.
void CCore::BurnLine(const char* line) {
    if (StartsWith(line, "Last chance"))
        m_state = 1;
    else if (StartsWith(line, "Starting new track"))
        m_state = 2;
}

void CCore::IsoLine(const char* line) {
    float percent = 0;
    char word[64];
    // Skipped %*s fields are not counted, so 2 means the percentage and the time of day were both
    // found. The word itself is unused and merely proves that the line is complete.
    if (std::sscanf(line, "%f%% done, estimate finish %*s %*s %*s %63s", &percent, word) == 2) {
        if (m_notify && percent >= 0 && percent <= 100)
            m_notify->Progress(static_cast<DWORD>(percent), 0);
        return;
    }
    // Here the tool's message follows an arrow on the same line. ToolMessage refused the whole
    // line because of the spaces before the colon, so the part behind "> " is passed to it again.
    if (StartsWith(line, "Size of boot")) {
        const char* gt = std::strchr(line, '>');
        if (gt)
            ToolMessage(From(gt, 2));
    }
}

// Handles cdburn's lines, which carry no tool prefix. A percentage is reported if it lies between
// 0 and 100; the two closing phrases are what makes the run a success.
void CCore::CdburnLine(const char* line) {
    size_t n = std::strlen(line);
    if (n <= 8)
        return;
    if (n >= 6 && std::strcmp(line + n - 6, "% done") == 0) {
        std::string value(line, n - 6);
        double v = std::strtod(From(value.c_str(), 2), nullptr);
        if (m_notify && v >= 0 && v <= 100)
            m_notify->Progress(static_cast<DWORD>(v), 0);
    } else if (StartsWith(line, "Finished Writing") ||
               StartsWith(line, "Synchronizing Cache: burn successful!")) {
        m_success = true;
    }
}

// Takes the tool's output line by line. Tool messages are handled before the state is looked at,
// so an error during the countdown or a track is reported and leaves the state as it is.
void CCore::FlushOutput(const char* line) {
    if (m_kind == CD_OP_CDBURN) {
        CdburnLine(line);
        return;
    }
    if (StartsWith(line, "Cdrecord-ProDVD-Clone"))
        return;
    if (ToolMessage(line))
        return;
    switch (m_state) {
        case 1: {
            int seconds = 0;
            // A line such as "   9 seconds" keeps the countdown going. Zero, or any other text,
            // ends it once, and that line is not parsed further.
            if (std::sscanf(line, "%4d seconds", &seconds) == 1 && seconds != 0)
                return;
            m_state = 0;
            if (m_notify)
                m_notify->CountdownDone(TRUE);
            return;
        }
        case 2:
            // The line directly after "Starting new track" is skipped; figures are read from the
            // one after it.
            m_state = 3;
            return;
        case 3:
            TrackProgress(line);
            return;
        default:
            if (m_kind == CD_OP_BURN)
                BurnLine(line);
            else if (m_kind == CD_OP_ISO)
                IsoLine(line);
            return;
    }
}

void CCore::ProcessEnded() {
    // The callback is taken out of the member before the event is set. From then on a waiting
    // thread may begin another run and store its own callback, and this one may itself release the
    // busy flag.
    std::function<void()> onEnd = std::move(m_onEnd);
    m_onEnd = nullptr;
    m_ended.Set();
    if (onEnd)
        onEnd();
}

// Runs a tool to its end; args[0] must be the program name. Success needs three things: m_success
// still set, exit code 0 and no cancellation.
BOOL CCore::RunAndWait(const std::string& program, const std::vector<std::string>& args) {
    m_argv0 = args.empty() ? program : args[0];
    m_onEnd = nullptr;
    // Reset before the launch, since a tool that ends at once would otherwise have its signal
    // wiped out and the wait would never return.
    m_ended.Reset();
    if (program.empty() || !Launch(program, args, FALSE)) {
        if (program.empty())
            SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Cancel may have come after BeginOperation but before there was a process to kill. The flag
    // remembers it, and the tool is stopped here.
    if (m_cancelled)
        Kill();
    m_ended.Wait(INFINITE);
    const DWORD code = GetLastExitCode();
    const bool cancelled = m_cancelled;
    // Gives the user a reason when the tool failed without a message that was understood, for
    // example "wodim failed with exit code 255."
    if (!cancelled && code != 0 && !m_errorReported) {
        std::string name = m_argv0.substr(m_argv0.rfind('/') + 1);
        Report(CD_REPORT_ERROR, Format(CdText(u"STR_CD_TOOL_FAILED"), FromUtf8(name), code));
    }
    bool ok = m_success && code == 0 && !cancelled;
    if (m_notify && m_notify->IsCancelled())
        ok = false;
    if (!ok)
        SetLastError(cancelled ? ERROR_CANCELLED : ERROR_GEN_FAILURE);
    return ok ? TRUE : FALSE;
}

// Returns as soon as the tool runs; onEnd is called later from ProcessEnded. When the launch fails
// onEnd is dropped uncalled, so the caller still has to release what it holds.
BOOL CCore::Start(const std::string& program, const std::vector<std::string>& args,
                  std::function<void()> onEnd) {
    m_argv0 = args.empty() ? program : args[0];
    m_onEnd = std::move(onEnd);
    m_ended.Reset();
    if (program.empty() || !Launch(program, args, FALSE)) {
        m_onEnd = nullptr;
        if (program.empty())
            SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CCore::Cancel() {
    // Set before Kill, so a launch going on at the same moment sees it in RunAndWait.
    m_cancelled = true;
    return Kill();
}

// ---- Exports ----------------------------------------------------------------------------------------

namespace {

// A copy of the recorder's data, so a running operation does not depend on the device list staying
// unchanged.
struct Recorder {
    CD_DEVICE device;
    CD_CAPS caps;
    std::string flags;
    bool writer = false;
};

// The selected recorder; false (ERROR_NOT_READY) when none is selected.
bool Selected(Recorder& r) {
    // Held while index, count and the four values are read, so they describe the same device. It
    // is released before the tool runs.
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    UINT index = SelectedIndex();
    if (index >= static_cast<UINT>(g_DeviceManager.Count())) {
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    r.device = g_DeviceManager.Device(static_cast<int>(index));
    r.caps = g_DeviceManager.Caps(static_cast<int>(index));
    r.flags = g_DeviceManager.DriverFlags(static_cast<int>(index));
    r.writer = g_DeviceManager.IsWriter(static_cast<int>(index));
    return true;
}

// An operation on the selected recorder: the group taken and the recorder read. Not ok when another
// operation runs (ERROR_BUSY) or no recorder (or no writer, when one is needed) is selected.
struct RecorderOp {
    explicit RecorderOp(bool needWriter = false) {
        // The busy member is constructed before this body runs. If it failed, Selected is not
        // called, which keeps ERROR_BUSY as the last error.
        ok = busy && Selected(r);
        if (ok && needWriter && !r.writer) {
            SetLastError(ERROR_NOT_READY);
            ok = false;
        }
    }
    BusyLock busy;
    Recorder r;
    bool ok = false;
};

std::vector<std::string> WithArgv0(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

}  // namespace

// Requires a writer, unlike ZovLoadDisc, and waits until the tool has ended.
BOOL ZovEjectDisc() {
    RecorderOp op(true);
    if (!op.ok)
        return FALSE;
    const Recorder& r = op.r;
    g_Core.BeginOperation(CD_OP_TRAY, nullptr);
    std::string tool = CdrecordPath();
    return g_Core.RunAndWait(tool, WithArgv0(tool, {"-eject", "dev=" + FormatScsiAddress(r.device)}));
}

BOOL ZovLoadDisc(BOOL wait) {
    RecorderOp op;
    if (!op.ok)
        return FALSE;
    const Recorder& r = op.r;
    g_Core.BeginOperation(CD_OP_TRAY, nullptr);
    std::string tool = CdrecordPath();
    auto args = WithArgv0(tool, {"-load", "dev=" + FormatScsiAddress(r.device)});
    if (wait)
        return g_Core.RunAndWait(tool, args);
    // The destructor of op releases the busy flag if the start fails. Once the tool runs, its end
    // does so instead, hence the Detach below; without it the flag would be cleared while the tool
    // is still working.
    if (!g_Core.Start(tool, args, [] { ReleaseBusy(); }))
        return FALSE;
    op.busy.Detach();  // the tool's end releases the group
    return TRUE;
}

// Test writing is requested only if params.simulate is set and the recorder reports the ability.
BOOL ZovEraseDisc(ERASEPARAMS& params, ICdNotify* notify) {
    RecorderOp op;
    if (!op.ok)
        return FALSE;
    const Recorder& r = op.r;
    g_Core.BeginOperation(CD_OP_ERASE, notify);
    std::string tool = CdrecordPath();
    auto args =
        EraseArguments(params, FormatScsiAddress(r.device), (r.caps.features & CD_FEATURE_TEST_WRITE) != 0);
    return g_Core.RunAndWait(tool, WithArgv0(tool, args));
}

BOOL ZovBurnImage(BURNISOPARAMS& params, ICdNotify* notify, const WCHAR* path) {
    RecorderOp op;
    if (!op.ok)
        return FALSE;
    const Recorder& r = op.r;
    g_Core.BeginOperation(CD_OP_BURN, notify);
    ULONGLONG size = 0;
    std::string file = ToolPath(path);
    // An empty or missing image is refused before the tool starts. The message goes straight to
    // notify because no run exists yet whose result it could change.
    if (file.empty() || !ZovGetFileSize(path, size, 0) || size == 0) {
        if (notify)
            notify->Report(CD_REPORT_ERROR,
                           Format(u"Failed to get size file %s.", path ? path : u"").c_str());
        return FALSE;
    }
    g_Core.SetTrackSizes({size >> 20});
    std::string tool = CdrecordPath();
    // Simulation comes from the registry switch here, not from the parameters as it does for
    // erasing.
    auto args = BurnArguments(params, FormatScsiAddress(r.device), r.caps, r.flags, IsSimulateSet(), file);
    return g_Core.RunAndWait(tool, WithArgv0(tool, args));
}

// Addresses the drive by letter, so it needs the busy flag but no selected recorder. Lower-case
// letters are accepted.
BOOL ZovBurnImage2(ICdNotify* notify, const WCHAR* path, WCHAR drive) {
    BusyLock busy;
    if (!busy)
        return FALSE;
    // Only a success line of the tool makes the run a success (BeginOperation leaves the flag clear).
    g_Core.BeginOperation(CD_OP_CDBURN, notify);
    std::string file = ToolPath(path);
    WCHAR letter = ToUpper(drive);
    if (file.empty() || letter < u'A' || letter > u'Z') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string tool = CdburnPath();
    // Must be set before the launch. LC_ALL=C keeps the output in the English wording that the
    // line parser compares with.
    g_Core.SetChildEnvironment({"LC_ALL=C", "ZOV_CDRECORD=" + CdrecordPath()});  // the wodim cdburn runs
    std::string target = {static_cast<char>(letter), ':'};
    return g_Core.RunAndWait(tool, WithArgv0(tool, {target, file}));
}

// Uses up the path list: that file is removed after success and failure alike, so callers must not
// rely on it afterwards. A failed run also removes its output, which may be incomplete.
BOOL ZovCreateImage(CREATEISOPARAMS& params, ICdNotify* notify) {
    BusyLock busy;
    if (!busy)
        return FALSE;
    g_Core.BeginOperation(CD_OP_ISO, notify);
    std::vector<std::string> args;
    BOOL ok = FALSE;
    if (IsoArguments(params, args)) {
        std::string tool = MkisofsPath();
        ok = g_Core.RunAndWait(tool, WithArgv0(tool, args));
    }
    // Saved because removing the files may change the last error, and the caller needs the one
    // from the run.
    DWORD err = GetLastError();
    // Print-size mode writes no image, so there is nothing of ours to remove.
    if (!ok && !params.printSizeOnly && params.output && *params.output)
        ZovRemoveFile(params.output);
    if (params.pathList && *params.pathList)
        ZovRemoveFile(params.pathList);
    SetLastError(err);
    return ok;
}

// Takes no busy flag, as the operation to be stopped is holding it. It acts on whatever g_Core is
// running, not just on image creation.
BOOL ZovStopImage() {
    return g_Core.Cancel();
}
