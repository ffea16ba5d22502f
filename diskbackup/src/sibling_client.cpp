// The main program's side of the sibling snapshot product: where its protected-system record lies
// and the record itself, read through its driver; its service object and product type; the
// identifier that ties its disks to ours. The product is never installed on this system, so all of
// this finds nothing unless a stand-in is put in its place.
#include "sibling.h"

#include "platform/win32/sync.h"
#include "zovpub/crc32.h"
#include "zovpub/util.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

namespace zovbak {
namespace {

constexpr uint8_t kOwnBootCode[4] = {0xFA, 0xE9, 0xE8, 0x00};
constexpr uint32_t kMarkerAt = 8, kCountAt = 276, kEntriesAt = 416, kEntryBytes = 48;

std::mutex g_lock;  // the record, the service object and the product type
std::vector<uint8_t> g_record;
uint8_t g_systemDisk = 0;
SiblingProduct* g_service = nullptr;
bool g_comInitialised = false;
DWORD g_retryMs = 1000;
bool g_typeKnown = false;
DWORD g_type = 1;

// Sector 0 of a disk through the disk library.
bool ReadFirstSector(_DISK_INFOMATION* disk, uint8_t* sector, uint32_t count = 1) {
    if (!disk || !disk->ops || disk->ops->open(disk, ZOV_OPEN_READ) != 0)
        return false;
    bool ok = disk->ops->read_sectors(disk, 0, count, sector) == int64_t(count);
    disk->ops->close(disk);
    return ok;
}

_DISK_INFOMATION* DiskWithLetter(_DISK_INFOMATION* model, WCHAR letter, uint32_t& disks) {
    _DISK_INFOMATION* found = nullptr;
    disks = 0;
    for (_DISK_INFOMATION* d = model; d; d = d->next) {
        ++disks;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p && !found;
             p = zov_disk_next_partition(d, p)) {
            WCHAR l = p->head.drive_letter;
            if (l >= u'a' && l <= u'z')
                l = WCHAR(l - u'a' + u'A');
            if (l && l == letter)
                found = d;
        }
    }
    return found;
}

}  // namespace

WCHAR SystemDriveLetter() {
    return u'C';
}

uint8_t PyxSystemDiskNumber() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_systemDisk;
}

uint32_t GetProtectSystemData() {
    return GetProtectSystemData(libzovdisk_get_disk_list(), SystemDriveLetter());
}

uint32_t GetProtectSystemData(_DISK_INFOMATION* model, WCHAR system_letter) {
    CPyxDevice& pyx = PyxDevice();
    if (pyx.Open() != S_OK) {
        SiblingDebug("Pyx.Open() failure in GetProtectSystemData()\r\n");
        return 0;
    }
    uint32_t disks = 0;
    _DISK_INFOMATION* system = DiskWithLetter(model, system_letter, disks);
    uint8_t ours[512] = {}, theirs[512];
    if (!system || !ReadFirstSector(system, ours))
        return 0;
    bool found = false;
    for (uint32_t n = 0; n < disks && n < 256 && !found; ++n) {
        if (pyx.ReadSectorA(uint8_t(n), 0, 1, theirs) == S_OK && std::memcmp(ours, theirs, 512) == 0) {
            std::lock_guard<std::mutex> lock(g_lock);
            g_systemDisk = uint8_t(n);
            found = true;
        }
    }
    if (!found || std::memcmp(ours, kOwnBootCode, 4) != 0)
        return 0;
    return zir::Get32(ours + 4);
}

bool PyxRecordValid(const uint8_t* r) {
    // The size comes from the disk: it bounds the sum, so it must lie inside the record and cover
    // the fields read from it.
    const uint32_t size = zir::Get32(r);
    if (size % 4 || size < kCountAt + 4 || size > kPyxRecordBytes ||
        zir::Get32(r + kMarkerAt) != CPyxDevice::kMarker)
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i += 4) sum += zir::Get32(r + i);
    return sum == 0 && r[kCountAt] <= kPyxMaxProtectedParts &&
           kEntriesAt + uint32_t(r[kCountAt]) * kEntryBytes <= kPyxRecordBytes;
}

uint8_t* PyxSystemRecord() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_record.empty() ? nullptr : g_record.data();
}

void PyxFreeSystemRecord() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<uint8_t>().swap(g_record);
}

BOOL GetProtectedDiskPartInfo() {
    return GetProtectedDiskPartInfo(libzovdisk_get_disk_list(), SystemDriveLetter());
}

BOOL GetProtectedDiskPartInfo(_DISK_INFOMATION* model, WCHAR system_letter) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_record.empty())
            g_record.assign(kPyxRecordBytes, 0);
    }
    SiblingDebug("begin  Sector = GetProtectSystemData()\r\n");
    const uint32_t sector = GetProtectSystemData(model, system_letter);
    SiblingDebug("Sector = GetProtectSystemData()=%ld \r\n", long(sector));
    BOOL ok = 0;
    std::vector<uint8_t> copy(kPyxRecordBytes);
    if (sector) {
        CPyxDevice& pyx = PyxDevice();
        if (pyx.Open() != S_OK) {
            SiblingDebug("hr = Pyx.Open(); is failure \r\n");
        } else {
            // The record is kept twice: 128 sectors past its sector, and 128 further.
            for (int times = 1; times <= 2 && !ok; ++times) {
                const uint64_t pos = uint64_t(sector) + 128u * uint64_t(times);
                SiblingDebug("ReadSectorA readsector times %d  pos=%ld\r\n", times, long(pos));
                if (pyx.ReadSectorA(PyxSystemDiskNumber(), pos, 4, copy.data()) != S_OK) {
                    SiblingDebug("hr =Pyx.ReadSectorA is failure \r\n");
                    break;
                }
                ok = PyxRecordValid(copy.data()) ? 1 : 0;
            }
        }
    }
    {
        // Only a record that passed its test is handed on; otherwise the buffer stays zero.
        std::lock_guard<std::mutex> lock(g_lock);
        if (ok)
            g_record = copy;
        else
            std::fill(g_record.begin(), g_record.end(), 0);
    }
    SiblingDebug("GetProtectedDiskPartInfo() return %d  \r\n", int(ok));
    return ok;
}

void SetPyxRetryDelay(DWORD ms) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_retryMs = ms;
}

HRESULT PyxOpen() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_service)
        return S_OK;
    g_comInitialised = true;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt <= 5; ++attempt) {  // the first try and up to 5 more
        if (attempt)
            platform::win32::Sleep(g_retryMs);
        SiblingProduct* product = Sibling();
        hr = product->Create();
        if (hr == S_OK) {
            g_service = product;
            return S_OK;
        }
    }
    g_comInitialised = false;
    g_service = nullptr;
    return hr;
}

void PyxRelease() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_service = nullptr;
    g_comInitialised = false;
}

bool PyxIsOpen() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_service != nullptr;
}

DWORD PyxGetProductType() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_typeKnown)
        return g_type;
    g_type = 1;
    uint8_t answer[4] = {};
    if (g_service && g_service->Query(6, answer, sizeof answer) == S_OK)
        g_type = (zir::Get32(answer) >> 8) & 0xFF;
    g_typeKnown = true;
    return g_type;
}

void PyxForgetProductType() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_typeKnown = false;
    g_type = 1;
}

BOOL RegisterPyxServPsDll() {
    if (!ZovOsIsWin64()) {
        SiblingDebug("is 32 OS!\r\n");
        return 0;
    }
    if (FindSiblingProductFolder().empty())
        return 0;
    // The proxy library is a Windows library registered by the Windows shell: nothing here runs it.
    SiblingDebug("PyxServPS32.dll: no regsvr32.exe on this system\r\n");
    return 0;
}

bool GetDiskIdentifier(_DISK_INFOMATION* disk, uint32_t& id) {
    uint8_t s[8 * 512];
    if (!ReadFirstSector(disk, s, 8))
        return false;
    bool gpt = false;
    if (zir::Get16(s + 510) == 0xAA55)
        for (int i = 0; i < 4; ++i) {
            const uint8_t type = s[446 + 16 * i + 4];
            gpt = gpt || type == 0xEE || type == 0xEF;
        }
    id = gpt ? libzovpub_crc32_calc(s + 512 + 56, 16) : zir::Get32(s + 440);
    return true;
}

BOOL PyxReportOs() {
    utsname u{};
    unsigned major = 0, minor = 0;
    if (::uname(&u) != 0 || std::sscanf(u.release, "%u.%u", &major, &minor) < 1) {
        SiblingDebug("GetVersionEx failure! return FALSE.\r\n");
        return 0;
    }
    // Architecture in the system's numbering: 0 x86, 6 Itanium, 9 x64, 12 ARM64, 0xFFFF unknown.
    const std::string machine = u.machine;
    unsigned arch = machine == "x86_64"                        ? 9
                    : machine == "aarch64"                     ? 12
                    : machine == "ia64"                        ? 6
                    : machine.size() == 4 && machine[0] == 'i' ? 0
                                                               : 0xFFFF;
    SiblingDebug(
        "OS: platform=%u product type=%u version=%u.%u suite mask=0x%x processor architecture=%u\r\n",
        unsigned(ZovOsVersion::Linux), 1u, major, minor, 0u, arch);
    return 1;
}

}  // namespace zovbak
