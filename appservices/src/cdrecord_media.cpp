// Disc media status: MMC commands through SG_IO on the recorder's device, "cdrecord -atip" where the
// device cannot be asked, the display texts and the tray cycle.
#include "cdrecord_internal.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"

#ifndef SCSI_IOCTL_GET_IDLUN
// Tells what medium lies in the selected recorder. ZovGetRecorderInfo first asks the drive with
// MMC commands through an IMmcDevice, then falls back to the output of the writing tool, and both
// ways store their findings in one block, g_status. The getters and display texts read that block
// alone, so they show the state of the last refresh. Device commands run outside DataLock, which
// is held just for short reads and writes; BusyLock keeps a refresh and a tray cycle apart.
#define SCSI_IOCTL_GET_IDLUN 0x5382
#endif

using namespace platform::win32;

namespace zovcd {
namespace {

// Execute copies this many bytes to a non-null sense pointer, so the caller's buffer must hold at
// least 24.
constexpr DWORD kSenseBytes = 24;
constexpr unsigned kTimeoutMs = 60000;

// Owns the descriptor it is given and closes it on destruction.
class SgDevice : public IMmcDevice {
public:
    explicit SgDevice(int fd) : fd_(fd) {}
    ~SgDevice() override { ::close(fd_); }

    // Success needs both the SCSI status and the host status to be zero. When the arguments are
    // rejected or the ioctl itself fails, status and sense stay untouched, so a caller that reads
    // them must preset them.
    bool Execute(const BYTE* cdb, size_t cdbLength, BYTE* data, DWORD dataLength, BYTE* status,
                 BYTE* sense) override {
        BYTE senseBuffer[kSenseBytes] = {};
        if (!cdb || cdbLength == 0 || cdbLength > 16 || (dataLength && !data))
            return false;
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = dataLength ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        io.cmd_len = static_cast<unsigned char>(cdbLength);
        io.cmdp = const_cast<BYTE*>(cdb);
        io.dxferp = data;
        io.dxfer_len = dataLength;
        io.mx_sb_len = kSenseBytes;
        io.sbp = senseBuffer;
        io.timeout = kTimeoutMs;
        if (::ioctl(fd_, SG_IO, &io) < 0)
            return false;
        if (status)
            *status = io.status;
        if (sense)
            std::copy(senseBuffer, senseBuffer + kSenseBytes, sense);
        return io.status == 0 && io.host_status == 0;
    }

    bool GetScsiAddress(int& host, int& target, int& lun) override {
        struct {
            int dev_id;
            int host_unique_id;
        } idlun{};
        if (::ioctl(fd_, SCSI_IOCTL_GET_IDLUN, &idlun) < 0)
            return false;
        // dev_id packs the target in bits 0-7, the lun in bits 8-15 and the host in bits 24-31:
        // 0x02000100 gives host 2, target 0, lun 1.
        target = idlun.dev_id & 0xff;
        lun = (idlun.dev_id >> 8) & 0xff;
        host = (idlun.dev_id >> 24) & 0xff;
        return true;
    }

private:
    int fd_;
};

class SgBackend : public IMmcBackend {
public:
    std::vector<std::string> ListDevices() override {
        std::vector<std::string> nodes;
        std::error_code ec;
        // With the error code, a missing directory gives an empty list instead of an exception.
        for (const auto& e : std::filesystem::directory_iterator("/sys/class/block", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("sr", 0) == 0)
                nodes.push_back("/dev/" + name);
        }
        // Directory order is not fixed, so the list is sorted to be repeatable. The order is by
        // text: sr10 comes before sr2.
        std::sort(nodes.begin(), nodes.end());
        return nodes;
    }
    std::unique_ptr<IMmcDevice> Open(const std::string& node) override {
        // O_NONBLOCK lets the open succeed with an empty drive or an open tray, which the tray
        // cycle depends on.
        int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return std::make_unique<SgDevice>(fd);
    }
    WCHAR LetterOf(const std::string& node) override {
        std::vector<DriveInfo> drives;
        if (!GetDrives(drives))
            return 0;
        for (const auto& d : drives)
            if (d.device == node)
                return static_cast<WCHAR>(d.letter);
        return 0;
    }
};

SgBackend g_sgBackend;
// Not owned: an installed backend must outlive its use. Null selects g_sgBackend.
std::atomic<IMmcBackend*> g_backend{nullptr};
std::mutex g_sleepLock;
std::function<void(DWORD)> g_sleep;

// Guarded by DataLock; changes go through Update.
CD_DISC_STATUS g_status;

// SetMediaFromProfile starts with known, writable and dvd set, and the row's flags take away what
// does not hold. A row with neither flag, such as BD-RE, therefore counts as writable and as dvd.
struct Profile {
    DWORD number;
    const char16_t* name;
    bool clearDvd, clearWritable;
};
const Profile kProfiles[] = {
    {0x08, u"CD-ROM", true, true},
    {0x09, u"CD-R", true, false},
    {0x0A, u"CD-RW", true, false},
    {0x10, u"DVD-ROM", false, true},
    {0x11, u"DVD-R", false, false},
    {0x12, u"DVD-RAM", false, false},
    {0x13, u"DVD-RW RESTRICTEDOVERWRITE", false, false},
    {0x14, u"DVD-RW SEQUENTIAL", false, false},
    {0x15, u"DVD-R DL", false, false},
    {0x16, u"DVD-R DL", false, false},
    {0x1A, u"DVD+RW", false, false},
    {0x1B, u"DVD+R", false, false},
    {0x2A, u"DVD+RW DL", false, false},
    {0x2B, u"DVD+R DL", false, false},
    {0x40, u"BD-ROM", false, true},
    {0x41, u"BD-R SRM", false, false},
    {0x42, u"BD-R RRM", false, false},
    {0x43, u"BD-RE", false, false},
    {0x50, u"HD DVD-ROM", false, true},
    {0x51, u"HD DVD-R", false, false},
    {0x52, u"HD DVD-RAM", false, false},
};

// MMC replies are big-endian: the bytes 00 05 7E 40 give 360000.
DWORD Be32(const BYTE* p) {
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3];
}

// Sense key, additional sense code and qualifier of fixed or descriptor sense data.
void SenseCodes(const BYTE* sense, BYTE& key, BYTE& asc, BYTE& ascq) {
    // The top bit is not part of the response code, so it is masked off before the format is
    // compared.
    const BYTE form = sense[0] & 0x7f;
    if (form == 0x72 || form == 0x73) {
        key = sense[1] & 0x0f;
        asc = sense[2];
        ascq = sense[3];
    } else {
        key = sense[2] & 0x0f;
        asc = sense[12];
        ascq = sense[13];
    }
}

// A copy of the recorder's details, so that slow device work can go on without holding DataLock.
struct SelectedDevice {
    std::string node;
    std::string address;
    bool selected = false;
    bool writer = false;
};

SelectedDevice Selection() {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    SelectedDevice s;
    UINT index = SelectedIndex();
    // An index at or past the device count means no usable recorder; selected and writer then stay
    // false.
    if (index >= static_cast<UINT>(g_DeviceManager.Count()))
        return s;
    s.selected = true;
    s.writer = g_DeviceManager.IsWriter(static_cast<int>(index));
    s.node = g_DeviceManager.Node(static_cast<int>(index));
    s.address = FormatScsiAddress(g_DeviceManager.Device(static_cast<int>(index)));
    return s;
}

// The change runs under DataLock, so keep device commands and waits out of it or readers will
// stall.
template <typename F>
void Update(F change) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    change(g_status);
}

// Six half-second waits; TRUE when the user cancelled.
BOOL WaitOrCancel(IZovNotify2* notify) {
    for (int i = 0; i < 6; ++i) {
        // Looked at before each wait, so a cancel is normally noticed within half a second; one
        // that arrives during the last wait is left to the next call.
        if (notify->IsCancelled())
            return TRUE;
        SleepMs(500);
    }
    return FALSE;
}

// The capacity of the medium from READ FORMAT CAPACITIES, or where that lists no usable descriptor,
// from the free blocks of the invisible track (blank or appendable discs) or READ CAPACITY. False for
// no medium, or when the drive answers none of them.
bool ReadCapacity(IMmcDevice& dev, int discState, ULONGLONG& capacity) {
    BYTE buf[260] = {};
    capacity = 0;
    bool answered = false;
    // Asks for the four-byte header alone, whose byte 3 gives the length of the descriptor list.
    // The second command then fetches header and list together.
    const BYTE rfc4[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, 4, 0};
    if (dev.Execute(rfc4, sizeof rfc4, buf, 4, nullptr, nullptr)) {
        const DWORD listLength = buf[3];
        // A multiple of 8 held in one byte is at most 248, so length stays within 252 and fits the
        // command's length byte.
        if (listLength != 0 && listLength % 8 == 0) {
            const DWORD length = listLength + 4;  // at most 259: the buffer holds it
            const BYTE rfc[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(length), 0};
            std::fill(buf, buf + sizeof buf, 0);
            if (dev.Execute(rfc, sizeof rfc, buf, length, nullptr, nullptr)) {
                if ((buf[8] & 3) == 3)
                    return false;  // no medium
                answered = true;
                // A descriptor holds a 4-byte block count, a type byte and a 3-byte block length.
                // Those of type 1 with 2048-byte blocks are summed: 360000 blocks add 737280000
                // bytes. The count is widened first, since a 32-bit product would wrap from
                // 2097152 blocks on.
                for (DWORD i = 4; i + 8 <= length; i += 8) {
                    const DWORD blockLength =
                        (DWORD(buf[i + 5]) << 16) | (DWORD(buf[i + 6]) << 8) | buf[i + 7];
                    if (blockLength == 2048 && buf[i + 4] == 1)
                        capacity += ULONGLONG(Be32(buf + i)) * 2048;
                }
            }
        }
    }
    if (capacity != 0)
        return true;
    if (discState == 0 || discState == 1) {
        const BYTE rti[10] = {0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 48, 0};
        std::fill(buf, buf + sizeof buf, 0);
        if (dev.Execute(rti, sizeof rti, buf, 48, nullptr, nullptr)) {
            answered = true;
            // Bytes 16 to 19 count the free blocks, so for an appendable disc the capacity is the
            // room left, not the full size.
            capacity = ULONGLONG(Be32(buf + 16)) * 2048;
            if (capacity != 0)
                return true;
        }
    }
    const BYTE rcap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::fill(buf, buf + sizeof buf, 0);
    if (dev.Execute(rcap, sizeof rcap, buf, 8, nullptr, nullptr)) {
        answered = true;
        const DWORD blockLength = Be32(buf + 4);
        // The reply names the last block, hence the + 1, done in 64 bits so that 0xFFFFFFFF does
        // not wrap to 0: 359999 with 2048-byte blocks gives 737280000. A blank disc keeps 0 but
        // still counts as answered; QueryMediaScsi then raises it to the default.
        if (blockLength != 0 && discState != 0)
            capacity = (ULONGLONG(Be32(buf)) + 1) * blockLength;
    }
    return answered;
}

}  // namespace

IMmcBackend& CurrentBackend() {
    IMmcBackend* b = g_backend;
    return b ? *b : static_cast<IMmcBackend&>(g_sgBackend);
}

// Returns the pointer that was installed before, so that the caller can put it back; null goes
// back to SG_IO.
IMmcBackend* SetMmcBackend(IMmcBackend* backend) {
    return g_backend.exchange(backend);
}

void SetSleepForTesting(std::function<void(DWORD)> sleep) {
    std::lock_guard<std::mutex> hold(g_sleepLock);
    g_sleep = std::move(sleep);
}

void SleepMs(DWORD ms) {
    std::function<void(DWORD)> sleep;
    {
        std::lock_guard<std::mutex> hold(g_sleepLock);
        // Copied under the lock and called outside it, so a long sleep does not block
        // SetSleepForTesting.
        sleep = g_sleep;
    }
    if (sleep)
        sleep(ms);
    else
        Sleep(ms);
}

CD_DISC_STATUS GetDiscStatus() {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return g_status;
}

void ResetDiscStatus() {
    Update([](CD_DISC_STATUS& s) {
        WString name = std::move(s.mediaName);
        s = CD_DISC_STATUS{};
        s.mediaName = std::move(name);  // kept: it names the last medium read
    });
}

void SetMediaFromProfile(CD_DISC_STATUS& s, DWORD profile) {
    s.known = s.writable = s.dvd = TRUE;
    for (const auto& p : kProfiles)
        if (p.number == profile) {
            s.mediaName = p.name;
            if (p.clearDvd)
                s.dvd = FALSE;
            if (p.clearWritable)
                s.writable = FALSE;
            return;
        }
    // writable and dvd stay TRUE for an unlisted profile, so readers must test known first.
    s.mediaName = u"UNKNOWN";
    s.known = FALSE;
}

// Stores its findings in steps, and a failing step leaves the earlier ones in place: known may
// already be TRUE from the profile when a later command fails. A TRUE result means that the
// commands were answered; the profile may still be unknown.
BOOL QueryMediaScsi() {
    SelectedDevice sel = Selection();
    if (!sel.writer || sel.node.empty())
        return FALSE;
    std::unique_ptr<IMmcDevice> dev = CurrentBackend().Open(sel.node);
    if (!dev)
        return FALSE;
    BYTE buf[2048] = {};
    // A length of 8 asks for the header alone. Its bytes 6 and 7 hold the current profile: 00 1B
    // is DVD+R.
    const BYTE config[10] = {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    if (!dev->Execute(config, sizeof config, buf, 8, nullptr, nullptr))
        return FALSE;
    const DWORD profile = (DWORD(buf[6]) << 8) | buf[7];
    Update([&](CD_DISC_STATUS& s) { SetMediaFromProfile(s, profile); });

    // The length bytes 08 00 are 2048, the size of buf; change the two together.
    const BYTE discInfo[10] = {0x51, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0};
    std::fill(buf, buf + sizeof buf, 0);
    if (!dev->Execute(discInfo, sizeof discInfo, buf, sizeof buf, nullptr, nullptr))
        return FALSE;
    // Bits 0-1 of byte 2 are the disc state (0 blank, 1 appendable) and bit 4 says erasable, so
    // 0x10 is a blank rewritable disc.
    const int discState = buf[2] & 3;
    const bool erasable = (buf[2] & 0x10) != 0;
    Update([&](CD_DISC_STATUS& s) {
        s.erasable = erasable;
        s.blank = discState == 0;
    });

    BYTE again[192] = {};
    // The reply is not read. What counts is that the drive still answers; a failure ends this try
    // before a capacity is stored.
    if (!dev->Execute(config, sizeof config, again, 8, nullptr, nullptr))
        return FALSE;
    ULONGLONG capacity = 0;
    if (!ReadCapacity(*dev, discState, capacity))
        return FALSE;
    Update([&](CD_DISC_STATUS& s) {
        s.capacity = capacity;
        // A blank disc reported as 0 or too small is lifted to the default of its kind; other
        // discs keep the figure read.
        if (s.blank) {
            const ULONGLONG least = s.dvd ? CD_DEFAULT_DVD_CAPACITY : CD_DEFAULT_CD_CAPACITY;
            s.capacity = std::max(s.capacity, least);
        }
    });
    return TRUE;
}

// Line order matters: a "Current:" line sets known afresh, so a "No disk" line takes effect when
// it comes later. The result says whether a "Current:" line was seen, not whether a disc is
// present.
bool ParseAtipLines(const std::vector<std::string>& lines, CD_DISC_STATUS& s) {
    bool current = false;
    for (const auto& line : lines) {
        unsigned profile = 0;
        long leadOut = 0;
        if (std::sscanf(line.c_str(), "Current: 0x%4x", &profile) == 1) {
            SetMediaFromProfile(s, profile);
            current = true;
        } else if (line == "  Is erasable") {
            s.erasable = TRUE;
        } else if (line == "  Is not erasable") {
            s.erasable = FALSE;
        } else if (std::sscanf(line.c_str(), "  ATIP start of lead out: %ld", &leadOut) == 1 && leadOut > 0) {
            // The lead-out position is a block count: 359849 gives 736970752 bytes.
            s.capacity = ULONGLONG(leadOut) * 2048;
        } else if (line.find(": No disk / Wrong disk!") != std::string::npos) {
            s.known = FALSE;
        }
    }
    // The ATIP tells nothing of what was written: the medium is never taken for blank here.
    s.blank = FALSE;
    return current;
}

BOOL QueryMediaTool() {
    SelectedDevice sel = Selection();
    const std::string tool = CdrecordPath();
    if (tool.empty())
        return GetDiscStatus().known;
    std::vector<std::string> args = {tool, "-atip"};
    if (sel.selected)
        args.push_back("dev=" + sel.address);
    LineCollector run;
    if (!run.Launch(tool, args, TRUE))
        return GetDiscStatus().known;
    CD_DISC_STATUS s = GetDiscStatus();
    CD_DISC_STATUS parsed = s;
    // Cleared so that values from the earlier tries cannot pass for ones the tool reported. Other
    // fields, such as erasable, carry over when no line sets them.
    parsed.known = FALSE;
    parsed.capacity = 0;
    if (!ParseAtipLines(run.lines, parsed)) {
        bool noDisk = false;
        for (const auto& line : run.lines)
            noDisk = noDisk || line.find(": No disk / Wrong disk!") != std::string::npos;
        if (!noDisk)
            return s.known;  // the tool reached no drive: what the earlier tries found stands
        Update([](CD_DISC_STATUS& st) { st.known = FALSE; });
        return FALSE;
    }
    Update([&](CD_DISC_STATUS& st) { st = parsed; });
    return parsed.known;
}

}  // namespace zovcd

using namespace zovcd;

// Up to five tries each way, with the three-second wait after each failed one, so the waits alone
// reach 30 seconds when nothing is found. The status is reset after the busy check, so a refused
// call leaves the last result standing.
BOOL ZovGetRecorderInfo(IZovNotify2* notify) {
    if (!notify)
        return FALSE;
    BusyLock busy;
    if (!busy)
        return FALSE;
    notify->Report(CD_REPORT_INFO, CdText(u"STR_WAIT_FOR_REFRESH"));
    ResetDiscStatus();
    for (int i = 0; i < 5; ++i) {
        if (QueryMediaScsi())
            return TRUE;
        if (WaitOrCancel(notify))
            return FALSE;
    }
    for (int i = 0; i < 5; ++i) {
        if (QueryMediaTool()) {
            Update([](CD_DISC_STATUS& s) {
                // The tool's path reports no disc as blank, so the minimum in QueryMediaScsi does
                // not apply; without this a disc with no lead-out line would show 0 bytes.
                if (s.capacity == 0)
                    s.capacity = s.dvd ? CD_DEFAULT_DVD_CAPACITY : CD_DEFAULT_CD_CAPACITY;
            });
            return TRUE;
        }
        if (WaitOrCancel(notify))
            return FALSE;
    }
    return FALSE;
}

// Judged from the last refresh: a disc swapped since then goes unnoticed until ZovGetRecorderInfo
// runs again.
BOOL ZovIsDiscReady() {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return SelectedIndex() < static_cast<UINT>(g_DeviceManager.Count()) && g_status.known &&
           g_status.writable && g_status.blank;
}

// The return value is the dvd flag, not a success code; capacity is in bytes.
BOOL ZovGetDiscInfo(ULONGLONG& capacity, BOOL& blank, BOOL& erasable) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    capacity = g_status.capacity;
    blank = g_status.blank;
    erasable = g_status.erasable;
    return g_status.dvd;
}

void ZovGetDiscText(WCHAR letter, WString& text, WString& state) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    const CD_DISC_STATUS& s = g_status;
    // The order of the tests matters: an unknown medium may still have writable set, so known has
    // to be ruled out before the later branches.
    if (SelectedIndex() >= static_cast<UINT>(g_DeviceManager.Count())) {
        text = Format(u"%c: %s", letter, CdText(u"STR_EMPTY"));
        state = CdText(u"STR_OPEN_EXCLUSIVE_FAILED");
    } else if (!s.known) {
        text = Format(u"%c: %s", letter, CdText(u"STR_EMPTY"));
        state = CdText(u"STR_NO_CD_PRESENT");
    } else if (!s.writable) {
        text = Format(u"%c: %s %s", letter, CdText(u"STR_NON_WRITABLE_CD"), s.mediaName);
        state = CdText(u"STR_NON_WRITABLE_CD");
    } else if (!s.blank) {
        text =
            Format(u"%c: %s %s %s", letter, CdText(u"STR_NON_BLANK"), CdText(u"STR_WRITABLE"), s.mediaName);
        state = CdText(u"STR_NO_BLANK_CD");
    } else {
        text = Format(u"%c: %s %s %s", letter, CdText(u"STR_BLANK"), CdText(u"STR_WRITABLE"), s.mediaName);
        state = CdText(u"STR_BLANK_CD");
    }
}

void ZovStartStopUnit() {
    BusyLock busy;
    if (!busy)
        return;
    SelectedDevice sel = Selection();
    if (!sel.selected || sel.node.empty())
        return;
    std::unique_ptr<IMmcDevice> dev = CurrentBackend().Open(sel.node);
    if (!dev)
        return;
    auto startStop = [&](BYTE operation) {
        // Byte 4 selects the action: 2 ejects, 3 loads the tray and starts the disc.
        const BYTE cdb[6] = {0x1B, 0, 0, 0, operation, 0};
        BYTE status = 0, sense[kSenseBytes] = {};
        // A failed load ends here, while a failed eject goes on to its sense data. If the ioctl
        // itself failed, the sense bytes are still zero and no extra load is sent.
        if (dev->Execute(cdb, sizeof cdb, nullptr, 0, &status, sense) || operation == 3)
            return;
        BYTE key = 0, asc = 0, ascq = 0;
        SenseCodes(sense, key, asc, ascq);
        if (key == 2 && asc == 0x3A && ascq == 0x02) {  // no medium, tray open: close it
            const BYTE load[6] = {0x1B, 0, 0, 0, 3, 0};
            dev->Execute(load, sizeof load, nullptr, 0, nullptr, nullptr);
        }
    };
    startStop(2);
    startStop(3);
}
