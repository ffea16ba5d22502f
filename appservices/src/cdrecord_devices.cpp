// Recorder discovery: the bus scan, capability and driver passes of wodim, the device table and the
// matching of devices to optical device nodes and drive letters.
#include "cdrecord_internal.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"

using namespace platform::win32;
using namespace zovcd;

namespace {

// Fills a device table by running an external tool in passes and parsing its text output. Probe
// sets the scan mode and the current row before each launch, and FlushOutput passes each line to
// the parser for that mode. Parallel arrays share one row index: the bus scan creates the rows,
// and the later passes and MatchDevices add capabilities, driver flags, node and letter. The order
// matters, since the capability pass needs the device type and the driver pass needs the write
// bits. Table access goes through DataLock, and the exported functions at the end read the
// finished rows.
const char* const kTypeNames[] = {"CD-ROM",  "Communication", "Disk",    "Juke Box", "Optical Storage",
                                  "Printer", "Processor",     "Scanner", "Tape",     "WORM"};

void TrimRight(WString& s) {
    while (!s.empty() && s.back() == u' ') s.pop_back();
}

// The unit count includes the terminator, so it must be at least 1. The text is cut first and
// trimmed after, so a cut that ends in blanks leaves none behind.
void Store(const WString& text, WCHAR* field, size_t units) {
    WString cut = text.substr(0, units - 1);
    TrimRight(cut);
    std::fill(field, field + units, u'\0');
    std::copy(cut.begin(), cut.end(), field);
}

// Reads "'<text>'" at pos; false when the quotes are missing.
bool Quoted(const WString& s, size_t& pos, WString& out) {
    // On failure neither pos nor out changes. On success pos lands just past the closing quote:
    // for "'AB' 'C'" from 0, out is AB and pos is 4, the blank.
    if (pos >= s.size() || s[pos] != u'\'')
        return false;
    size_t end = s.find(u'\'', pos + 1);
    if (end == WString::npos)
        return false;
    out = s.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
}

// The field as 8-bit text padded with blanks to its INQUIRY width.
std::string Padded(const WCHAR* field, size_t width) {
    std::string s = ToUtf8(field);
    // Both pads and cuts, so the result is exactly width bytes.
    s.resize(width, ' ');
    return s;
}

}  // namespace

std::string FormatScsiAddress(const CD_DEVICE& d) {
    return std::to_string(d.bus) + "," + std::to_string(d.target) + "," + std::to_string(d.lun);
}

// Never deleted, so the object stays usable while other statics are destroyed, and its destructor
// does not run at exit.
CDeviceManager& g_DeviceManager = *new CDeviceManager;

// The arrays get their full size here, so a row index below CD_MAX_DEVICES is valid even beyond
// m_count.
CDeviceManager::CDeviceManager()
    : m_devices(CD_MAX_DEVICES), m_flags(CD_MAX_DEVICES), m_caps(CD_MAX_DEVICES), m_nodes(CD_MAX_DEVICES) {}

CDeviceManager::~CDeviceManager() {
    StopListener();
}

void CDeviceManager::SetScanMode(int mode) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    m_mode = mode;
}

void CDeviceManager::SetCurrent(int index) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    m_capIndex = index;
    m_flagIndex = index;
}

void CDeviceManager::ClearTable() {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    m_count = 0;
    // Clears every row, not just the first m_count, because the getters accept any index below
    // CD_MAX_DEVICES.
    for (int i = 0; i < CD_MAX_DEVICES; ++i) {
        m_devices[i] = CD_DEVICE{};
        m_caps[i] = CD_CAPS{};
        m_flags[i].clear();
        m_nodes[i].clear();
    }
}

int CDeviceManager::Count() const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return m_count;
}

// Returns a copy, so the caller can use it after the lock is released. An index out of range gives
// an empty device.
CD_DEVICE CDeviceManager::Device(int index) const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return index >= 0 && index < CD_MAX_DEVICES ? m_devices[index] : CD_DEVICE{};
}

CD_CAPS CDeviceManager::Caps(int index) const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return index >= 0 && index < CD_MAX_DEVICES ? m_caps[index] : CD_CAPS{};
}

std::string CDeviceManager::DriverFlags(int index) const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return index >= 0 && index < CD_MAX_DEVICES ? m_flags[index] : std::string();
}

std::string CDeviceManager::Node(int index) const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    return index >= 0 && index < CD_MAX_DEVICES ? m_nodes[index] : std::string();
}

// False for every row until the capability pass has set a write bit, and for rows at or past
// m_count.
bool CDeviceManager::IsWriter(int index) const {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    if (index < 0 || index >= m_count || m_devices[index].type != CD_TYPE_CDROM)
        return false;
    return (m_caps[index].write & (CD_WRITE_CDR | CD_WRITE_CDRW | CD_WRITE_DVDR | CD_WRITE_DVDRAM)) != 0;
}

void CDeviceManager::FlushOutput(const char* line) {
    if (StartsWith(line, "Cdrecord-ProDVD-Clone"))
        return;
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    switch (m_mode) {
        case 0:
            BusScanLine(line);
            break;
        case 1:
            CapabilityLine(line);
            break;
        case 2:
            DriverLine(line);
            break;
        default:
            break;
    }
}

void CDeviceManager::BusScanLine(const char* line) {
    if (m_count >= CD_MAX_DEVICES || line[0] != '\t')
        return;
    int bus = 0, target = 0, lun = 0, pos = -1;
    const char* rest = "";
    // The suppressed %*d and the %n are not counted, hence 3. Since pos changes only after the
    // closing bracket matched, it proves the whole prefix: "\t1,0,0\t100) 'A'" gives bus 1 and pos
    // 12, the opening quote.
    if (std::sscanf(line, "\t%d,%d,%d\t%*d) %n", &bus, &target, &lun, &pos) == 3 && pos > 0)
        rest = line + pos;
    else
        bus = target = lun = 0;
    // Empty slots ("*"), unknown ones ("?"), the host adaptor and devices without identity.
    if (!*rest || *rest == '*' || *rest == '?' || *rest == 'H' || StartsWith(rest, "'' '' ''"))
        return;
    CD_DEVICE& d = m_devices[m_count];
    d = CD_DEVICE{};
    m_caps[m_count] = CD_CAPS{};
    m_flags[m_count].clear();
    m_nodes[m_count].clear();
    // The row counts from here on, even if the quoted names below fail to parse. Such a row ends
    // up with type -1.
    ++m_count;
    d.bus = bus;
    d.target = target;
    d.lun = lun;

    WString text = FromUtf8(rest).substr(0, 1024);
    WString vendor, product, revision, type;
    size_t p = 0;
    // Each ++p steps over the single blank between fields, and the && chain runs it only after
    // that blank has been checked. Any mismatch leaves type empty.
    if (Quoted(text, p, vendor) && p < text.size() && text[p] == u' ' && Quoted(text, ++p, product) &&
        p < text.size() && text[p] == u' ' && Quoted(text, ++p, revision) && p < text.size() &&
        text[p] == u' ')
        type = text.substr(p + 1);
    if (type.rfind(u"Removable ", 0) == 0) {
        d.removable = 1;
        type = type.substr(10);
    }
    d.type = -1;
    // The array index is the type code, so the order of kTypeNames must not change. "Removable
    // CD-ROM" has lost its first 10 characters by now and matches at 0.
    for (int i = 0; i < 10; ++i)
        if (type.rfind(FromUtf8(kTypeNames[i]), 0) == 0) {
            d.type = i;
            break;
        }
    Store(vendor, d.vendor, 9);
    Store(product, d.product, 17);
    Store(revision, d.revision, 6);
}

void CDeviceManager::CapabilityLine(const char* line) {
    if (m_capIndex < 0 || m_capIndex >= CD_MAX_DEVICES || !StartsWith(line, "  Does "))
        return;
    const char* t = line + 7;
    // A denied ability leaves its bit as the bus scan zeroed it; bits are only ever added here.
    if (StartsWith(t, "not"))
        return;
    CD_CAPS& c = m_caps[m_capIndex];
    if (StartsWith(t, "write ")) {
        t += 6;
        // The trailing blank keeps CD-RW from matching as CD-R, and DVD-RAM from matching as DVD-R
        // below.
        if (StartsWith(t, "CD-R "))
            c.write |= CD_WRITE_CDR;
        else if (StartsWith(t, "CD-RW "))
            c.write |= CD_WRITE_CDRW;
        else if (StartsWith(t, "DVD-R "))
            c.write |= CD_WRITE_DVDR;
        else if (StartsWith(t, "DVD-RAM "))
            c.write |= CD_WRITE_DVDRAM;
    } else if (StartsWith(t, "support ")) {
        t += 8;
        if (StartsWith(t, "test writing"))
            c.features |= CD_FEATURE_TEST_WRITE;
        else if (StartsWith(t, "Buffer-Underrun-Free "))
            c.features |= CD_FEATURE_BURNFREE;
    }
}

void CDeviceManager::DriverLine(const char* line) {
    if (m_flagIndex < 0 || m_flagIndex >= CD_MAX_DEVICES || !StartsWith(line, "Driver flags   :"))
        return;
    // The prefix is 16 characters; starting at 17 also skips the one after the colon. A later
    // flags line replaces an earlier one.
    m_flags[m_flagIndex] = std::string(From(line, 17)).substr(0, 2047);
}

BOOL CDeviceManager::Probe(IZovNotify2* notify) {
    if (!notify)
        return FALSE;
    notify->Report(CD_REPORT_INFO, CdText(u"STR_WAIT_FOR_REFRESH"));
    // The selection is an index into the table, so it is dropped before the rows are cleared.
    SetSelectedIndex(CD_NO_RECORDER);
    ResetDiscStatus();
    const std::string tool = CdrecordPath();

    SetScanMode(0);
    ClearTable();
    // Without a tool path the table stays empty, both loops below do nothing, and an uncancelled
    // probe still returns TRUE.
    if (!tool.empty())
        Launch(tool, {tool, "-scanbus"}, TRUE);
    MatchDevices();
    if (notify->IsCancelled())
        return FALSE;

    SetScanMode(1);
    for (int i = 0; i < Count(); ++i) {
        // Must precede the launch, because the parser writes to the current row.
        SetCurrent(i);
        CD_DEVICE d = Device(i);
        if (d.type != CD_TYPE_CDROM)
            continue;
        // A failed launch ends the pass; the devices not reached keep empty capabilities and do
        // not count as writers.
        if (tool.empty() || !Launch(tool, {tool, "-prcap", "dev=" + FormatScsiAddress(d)}, TRUE))
            break;
    }
    if (notify->IsCancelled())
        return FALSE;

    SetScanMode(2);
    for (int i = 0; i < Count(); ++i) {
        SetCurrent(i);
        if (!IsWriter(i))
            continue;
        if (tool.empty() || !Launch(tool, {tool, "-checkdrive", "dev=" + FormatScsiAddress(Device(i))}, TRUE))
            break;
    }
    return TRUE;
}

void CDeviceManager::MatchDevices() {
    IMmcBackend& b = CurrentBackend();
    std::vector<std::string> nodes = b.ListDevices();
    struct Seen {
        std::string node;
        int host, target, lun;
        bool addressed;
        std::vector<BYTE> inquiry;
    };
    std::vector<Seen> seen;
    // Nodes are opened and queried before DataLock is taken, so slow devices do not hold up
    // readers of the table.
    for (const auto& node : nodes) {
        auto dev = b.Open(node);
        if (!dev)
            continue;
        Seen s{node, -1, -1, -1, false, {}};
        s.addressed = dev->GetScsiAddress(s.host, s.target, s.lun);
        // A SCSI INQUIRY whose length byte, 192, must equal the buffer size. If it fails, the
        // inquiry stays empty and the node can match by address only.
        const BYTE cdb[6] = {0x12, 0, 0, 0, 192, 0};
        std::vector<BYTE> data(192);
        if (dev->Execute(cdb, sizeof cdb, data.data(), 192, nullptr, nullptr))
            s.inquiry = std::move(data);
        seen.push_back(std::move(s));
    }
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    // Gives each node to one row at most, so two identical drives matched by name get different
    // nodes.
    std::set<std::string> taken;
    for (int i = 0; i < m_count; ++i) {
        CD_DEVICE& d = m_devices[i];
        if (d.type != CD_TYPE_CDROM)
            continue;
        const Seen* match = nullptr;
        for (const auto& s : seen)
            if (!taken.count(s.node) && s.addressed && s.host == d.bus && s.target == d.target &&
                s.lun == d.lun) {
                match = &s;
                break;
            }
        if (!match) {
            // Whole fields, blank-padded: a short or empty name must not match a longer one.
            std::string id = Padded(d.vendor, 8) + Padded(d.product, 16) + Padded(d.revision, 4).substr(0, 4);
            for (const auto& s : seen)
                if (!taken.count(s.node) && s.inquiry.size() >= 36 &&
                    std::string(reinterpret_cast<const char*>(s.inquiry.data()) + 8, 28) == id) {
                    match = &s;
                    break;
                }
        }
        m_nodes[i] = match ? match->node : std::string();
        if (match)
            taken.insert(match->node);
        WCHAR letter = match ? b.LetterOf(match->node) : 0;
        // A question mark stands for both an unmatched device and a node without a drive letter.
        d.letter = letter ? letter : u'?';
    }
}

// ---- Exports ----------------------------------------------------------------------------------------

BOOL ZovProbeRecorder(IZovNotify2* notify) {
    BusyLock busy;
    if (!busy)
        return FALSE;
    return g_DeviceManager.Probe(notify);
}

BOOL ZovSelectRecorder(UINT index, WCHAR& letter) {
    // Held across the checks and the selection so the table cannot change in between. The calls
    // below lock it again, which the recursive mutex allows. On FALSE, letter is left untouched.
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    if (index >= static_cast<UINT>(g_DeviceManager.Count()) ||
        !g_DeviceManager.IsWriter(static_cast<int>(index)))
        return FALSE;
    SetSelectedIndex(index);
    letter = g_DeviceManager.Device(static_cast<int>(index)).letter;
    return TRUE;
}

BOOL ZovGetDiscName(UINT index, WString& name, WString& description) {
    std::lock_guard<std::recursive_mutex> hold(DataLock());
    if (index >= static_cast<UINT>(g_DeviceManager.Count()) ||
        !g_DeviceManager.IsWriter(static_cast<int>(index)))
        return FALSE;
    // Works for writers only, and leaves both strings alone when it returns FALSE.
    CD_DEVICE d = g_DeviceManager.Device(static_cast<int>(index));
    name = Format(CdText(u"STR_CDRW_NAME"), d.letter);
    description = Format(u"%s %s %s", d.vendor, d.product, d.revision);
    return TRUE;
}

// Counts all rows, not just writers, so an index below this count can still be refused by
// ZovSelectRecorder.
UINT ZovGetDeviceCount() {
    return static_cast<UINT>(g_DeviceManager.Count());
}
