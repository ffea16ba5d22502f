// Disc writing through console tools, recorder discovery and disc media status.
//
// The tools: "cdrecord" is wodim, "mkisofs" is genisoimage (both from the system folders), "cdburn" is
// the stand-in in the program folder. Settings.ini [DiscTools] Cdrecord, Mkisofs and Cdburn may name
// other absolute paths. Every tool is started with an argument vector, never through a shell; labels
// and paths are single arguments, and file paths are made absolute so that none can read as an option.
//
// One operation of this group runs at a time in a process: a second one is refused with ERROR_BUSY
// while the first (or a tray load started without waiting) still runs. ZovStopImage ends only the
// running operation's own tool, and a cancelled operation never reports success. A tool's exit code
// decides its success together with the lines it prints.
#pragma once

#include "platform/win32/types.h"
#include "zovpub/console_pipe.h"
#include "zovpub2/notify2.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Report kinds of ICdNotify.
constexpr UINT CD_REPORT_ERROR = 256;
constexpr UINT CD_REPORT_WARNING = 257;
constexpr UINT CD_REPORT_INFO = 258;

// Implemented by the caller; all calls come from the thread that runs the tool's listener, while the
// export that was given the notifier has not returned.
class ICdNotify {
public:
    virtual UINT Report(UINT kind, const WCHAR* text) = 0;
    virtual void Progress(DWORD percent, DWORD second) = 0;
    virtual void Reserved() {}  // never called
    virtual BOOL IsCancelled() = 0;
    virtual void CountdownDone(BOOL done) = 0;

protected:
    ~ICdNotify() = default;
};

// Parameter records; a flag is nonzero for yes.
struct ERASEPARAMS {
    int32_t graceTime = 0;
    int32_t blankType = 3;  // 0 all, 1 unclose, 2 session, 3 fast; others become 3 here
    int32_t force = 0;
    int32_t eject = 0;
    int32_t simulate = 0;
};

struct BURNISOPARAMS {
    int32_t burnfree = 0;
    int32_t eject = 0;
    int32_t fix = 1;
    int32_t pad = 0;
    int32_t clone = 0;
    int32_t swab = 0;
    int32_t immed = 0;
    int32_t varirecOn = 0;
    int32_t overburn = 0;
    int32_t forcespeed = 1;
    int32_t ignsize = 0;
    int32_t audiomaster = 0;
    int32_t speed = -1;     // -1: the tool's choice
    int32_t writeMode = 0;  // 0 sao, 1 tao, 2 tao pregap=0, 3 raw96r, 4 raw16, 5 raw96p
    int32_t varirecValue = 0;
    int32_t fifoSize = 4;  // MB; 4 is the tool's default
    int32_t graceTime = 0;
};

struct CREATEISOPARAMS {
    int32_t isoLevelMinusOne = 1;
    int32_t charset = 36;  // index into the input character sets; others become 36 here
    int32_t bootable = 0;
    int32_t rockRidgeJoliet = 0;
    int32_t jolietLong = 0;
    int32_t udf = 0;
    int32_t rockRidgeOnly = 0;
    int32_t omitVersions = 0;
    int32_t printSizeOnly = 0;
    int32_t dvdVideo = 0;
    const WCHAR* label = nullptr;
    const WCHAR* output = nullptr;
    const WCHAR* pathList = nullptr;
};

// Operation kinds of CCore.
constexpr int CD_OP_NONE = -1;
constexpr int CD_OP_TRAY = 0;
constexpr int CD_OP_ERASE = 1;
constexpr int CD_OP_CDBURN = 3;
constexpr int CD_OP_BURN = 4;
constexpr int CD_OP_ISO = 6;

// Runs one disc tool and turns its output lines into progress, countdown and error reports.
class CCore : public CConsolePipe {
public:
    CCore();
    ~CCore() override;

    void FlushOutput(const char* line) override;
    void ProcessEnded() override;

    void BeginOperation(int kind, ICdNotify* notify);
    // The MiB of each track, in order (the burn's total is their sum).
    void SetTrackSizes(std::vector<ULONGLONG> sizes);
    // Runs program with args (argv[0] is program) and waits. TRUE when it started, ended with exit
    // code 0, no error line was reported, no cancel was asked and the notifier (if any) does not
    // answer IsCancelled with TRUE.
    BOOL RunAndWait(const std::string& program, const std::vector<std::string>& args);
    // Starts it without waiting; onEnd runs on the listener thread when the tool has ended.
    BOOL Start(const std::string& program, const std::vector<std::string>& args, std::function<void()> onEnd);
    // Ends the running tool of this object only; the running operation then fails.
    BOOL Cancel();

    bool Succeeded() const { return m_success; }
    int Kind() const { return m_kind; }
    int ParseState() const { return m_state; }
    ULONGLONG TotalMiB() const { return m_totalMiB; }
    ULONGLONG FinishedMiB() const { return m_doneMiB; }
    int TrackIndex() const { return m_track; }
    // Whether an error line was reported during the operation.
    bool ErrorReported() const { return m_errorReported; }

private:
    void Report(UINT kind, const WString& text);
    void CdrecordMessage(const char* text);
    void MkisofsMessage(const char* text);
    bool ToolMessage(const char* line);
    void TrackProgress(const char* line);
    void BurnLine(const char* line);
    void IsoLine(const char* line);
    void CdburnLine(const char* line);

    bool m_success = false;
    int m_kind = CD_OP_NONE;
    int m_state = 0;
    ULONGLONG m_totalMiB = 0;
    ULONGLONG m_doneMiB = 0;
    int m_track = 0;
    std::vector<ULONGLONG> m_tracks;
    ICdNotify* m_notify = nullptr;
    std::string m_argv0;  // the running tool's argv[0], which prefixes its own messages
    bool m_errorReported = false;
    std::atomic<bool> m_cancelled{false};
    std::function<void()> m_onEnd;
    platform::win32::Event m_ended{true, false};
};

// ---- Recorder discovery ---------------------------------------------------------------------------

constexpr int CD_MAX_DEVICES = 128;
constexpr UINT CD_NO_RECORDER = 128;

// Device types of the bus scan.
constexpr int CD_TYPE_CDROM = 0;

// Write abilities and features of the capability record.
constexpr DWORD CD_WRITE_CDR = 0x2;
constexpr DWORD CD_WRITE_CDRW = 0x8;
constexpr DWORD CD_WRITE_DVDR = 0x40;
constexpr DWORD CD_WRITE_DVDRAM = 0x100;
constexpr DWORD CD_FEATURE_TEST_WRITE = 0x100;
constexpr DWORD CD_FEATURE_BURNFREE = 0x200;

struct CD_DEVICE {
    BYTE removable = 0;
    int32_t type = -1;
    WCHAR vendor[9] = {};
    WCHAR product[17] = {};
    WCHAR revision[6] = {};
    WCHAR letter = 0;
    int32_t bus = -1;
    int32_t target = -1;
    int32_t lun = -1;
};

struct CD_CAPS {
    DWORD write = 0;
    DWORD features = 0;
};

// Runs the bus scan, capability and driver passes of wodim and keeps the device table.
class CDeviceManager : public CConsolePipe {
public:
    CDeviceManager();
    ~CDeviceManager() override;

    void FlushOutput(const char* line) override;

    // Scan mode: -1 none, 0 bus scan, 1 capabilities, 2 driver check.
    void SetScanMode(int mode);
    int ScanMode() const { return m_mode; }
    // The device the capability and driver passes are reading.
    void SetCurrent(int index);
    void ClearTable();
    // The three passes; FALSE when cancelled between them.
    BOOL Probe(IZovNotify2* notify);
    // Matches each CD-ROM device to its optical device node and drive letter.
    void MatchDevices();

    int Count() const;
    CD_DEVICE Device(int index) const;
    CD_CAPS Caps(int index) const;
    std::string DriverFlags(int index) const;
    // The optical device node ("/dev/sr0") matched to a device, "" when none was found.
    std::string Node(int index) const;
    bool IsWriter(int index) const;

private:
    void BusScanLine(const char* line);
    void CapabilityLine(const char* line);
    void DriverLine(const char* line);

    int m_mode = -1;
    std::vector<CD_DEVICE> m_devices;
    int m_count = 0;
    std::vector<std::string> m_flags;
    int m_flagIndex = 0;
    std::vector<CD_CAPS> m_caps;
    int m_capIndex = 0;
    std::vector<std::string> m_nodes;
};

// "%d,%d,%d" of bus, target and LUN.
std::string FormatScsiAddress(const CD_DEVICE& device);

// ---- Disc media status ------------------------------------------------------------------------------

struct CD_DISC_STATUS {
    BOOL writable = FALSE;
    ULONGLONG capacity = 0;
    BOOL known = FALSE;
    BOOL dvd = FALSE;
    BOOL blank = FALSE;
    BOOL erasable = FALSE;
    WString mediaName;
};

constexpr ULONGLONG CD_DEFAULT_DVD_CAPACITY = 4682940416ULL;
constexpr ULONGLONG CD_DEFAULT_CD_CAPACITY = 734003200ULL;

namespace zovcd {

// One MMC device. Data always flow from the device.
class IMmcDevice {
public:
    virtual ~IMmcDevice() = default;
    // TRUE when the command completed with SCSI status 0. status and the 24 sense bytes are given back
    // when the pointers are not null (sense zero-filled when there is none).
    virtual bool Execute(const BYTE* cdb, size_t cdbLength, BYTE* data, DWORD dataLength, BYTE* status,
                         BYTE* sense) = 0;
    // Host, target and LUN as the kernel numbers them.
    virtual bool GetScsiAddress(int& host, int& target, int& lun) = 0;
};

// Where optical devices come from: SG_IO on the machine's /dev/srN by default, a fake in tests.
class IMmcBackend {
public:
    virtual ~IMmcBackend() = default;
    virtual std::vector<std::string> ListDevices() = 0;
    virtual std::unique_ptr<IMmcDevice> Open(const std::string& node) = 0;
    // The drive letter of a device node, 0 when it has none.
    virtual WCHAR LetterOf(const std::string& node) = 0;
};

// Installs a backend (not owned); null restores the default. Returns the previous one (null for the
// default).
IMmcBackend* SetMmcBackend(IMmcBackend* backend);
// Replaces the 500 ms sleeps between tries (tests); an empty function restores the real sleep.
void SetSleepForTesting(std::function<void(DWORD)> sleep);

// The library's disc status (a copy) and its parts, exposed for tests.
CD_DISC_STATUS GetDiscStatus();
void ResetDiscStatus();
void SetMediaFromProfile(CD_DISC_STATUS& status, DWORD profile);
// One query through MMC commands of the selected recorder's device.
BOOL QueryMediaScsi();
// One query through "cdrecord -atip" of the selected recorder; gives the known flag.
BOOL QueryMediaTool();
// Parses "cdrecord -atip" output into status; TRUE when a current profile was read.
bool ParseAtipLines(const std::vector<std::string>& lines, CD_DISC_STATUS& status);

// Command builders: the arguments after argv[0]. They clamp the caller's record as the exports do.
std::vector<std::string> EraseArguments(ERASEPARAMS& params, const std::string& address, bool testWriting);
std::vector<std::string> BurnArguments(const BURNISOPARAMS& params, const std::string& address,
                                       const CD_CAPS& caps, const std::string& driverFlags, bool simulate,
                                       const std::string& path);
// FALSE (last error ERROR_INVALID_PARAMETER) for a missing output, path list or label.
bool IsoArguments(CREATEISOPARAMS& params, std::vector<std::string>& args);
// The input character set of an index (after clamping).
const char* InputCharset(int32_t index);

// The tools' paths: Settings.ini [DiscTools] or the defaults.
std::string CdrecordPath();
std::string MkisofsPath();
std::string CdburnPath();
// HKLM\SOFTWARE\BurnTestKey IsSimulate.
bool IsSimulateSet();
// A wide path as an absolute POSIX path; "" (last error set) when it cannot be converted.
std::string ToolPath(const WCHAR* path);

}  // namespace zovcd

// The process's one core and device manager. They live until the process ends (never destroyed: the
// platform's thread-local lock state is gone by the time a library's globals would be).
extern CCore& g_Core;
extern CDeviceManager& g_DeviceManager;

// Disc writing.
BOOL ZovEjectDisc();
BOOL ZovLoadDisc(BOOL wait);
// Waits for the tool (so its notifier is never called after the return).
BOOL ZovEraseDisc(ERASEPARAMS& params, ICdNotify* notify);
BOOL ZovBurnImage(BURNISOPARAMS& params, ICdNotify* notify, const WCHAR* path);
BOOL ZovBurnImage2(ICdNotify* notify, const WCHAR* path, WCHAR drive);
BOOL ZovCreateImage(CREATEISOPARAMS& params, ICdNotify* notify);
BOOL ZovStopImage();

// Recorder discovery.
BOOL ZovProbeRecorder(IZovNotify2* notify);
BOOL ZovSelectRecorder(UINT index, WCHAR& letter);
BOOL ZovGetDiscName(UINT index, WString& name, WString& description);
UINT ZovGetDeviceCount();

// Disc media status.
BOOL ZovGetRecorderInfo(IZovNotify2* notify);
BOOL ZovIsDiscReady();
BOOL ZovGetDiscInfo(ULONGLONG& capacity, BOOL& blank, BOOL& erasable);
void ZovGetDiscText(WCHAR letter, WString& text, WString& state);
void ZovStartStopUnit();
