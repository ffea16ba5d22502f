// The sibling snapshot product in a backup: its folder from the registry, the boot code it replaced
// put back into the stored master boot record, and the used clusters of the partitions it protects.
// The product is not installed on this system: by default every query to it fails.
#include "sibling.h"

#include "platform/kernel/control_device.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zovbak {
namespace {

// The product as this system can reach it: its driver through the control device (absent unless
// something serves it); its map service has no counterpart here, so every query fails.
class AbsentProduct : public SiblingProduct {
public:
    bool QueryMap(uint8_t*) override { return false; }
    HRESULT Create() override { return REGDB_E_CLASSNOTREG; }
    HRESULT Query(uint32_t, void*, uint32_t) override { return REGDB_E_CLASSNOTREG; }
    bool ReadSectors(uint8_t disk, uint64_t sector, uint32_t count, void* buffer) override {
        CPyxDevice& pyx = PyxDevice();
        // The first read opens the device and later reads find it open; after a failed open the
        // next read tries again.
        if (!pyx.IsOpen() && pyx.Open() != S_OK)
            return false;
        return pyx.ReadSectorA(disk, sector, count, buffer) == S_OK;
    }
};

HRESULT FromWin32(DWORD error) {
    // Error 5 becomes 0x80070005. A zero error becomes E_FAIL, so a failed call is not mistaken
    // for S_OK.
    return error ? HRESULT(0x80070000u | (error & 0xFFFF)) : E_FAIL;
}

AbsentProduct g_absent;
// Holds no null: SetSiblingProduct puts g_absent in its place, which is why callers use Sibling()
// without a test.
std::atomic<SiblingProduct*> g_product{&g_absent};

constexpr uint8_t kOwnBootCode[4] = {0xFA, 0xE9, 0xE8, 0x00};
constexpr uint32_t kClusterSectors = 32;
constexpr uint32_t kMapBlock = 2048;
constexpr size_t kQueryBytes = 12304;
// Flags are 32-bit words, one per cluster: 2048 of them from byte 4104 end at 12296, inside the
// 12304 bytes of a query.
constexpr size_t kFlagsAt = 4104;
constexpr uint32_t kFirstIndex = 16;

bool IsOwnCode(const uint8_t* sector) {
    return std::memcmp(sector, kOwnBootCode, 4) == 0;
}

// The last map reply. While stale is set, the buffer holds no usable answer, whatever block says.
struct MapCache {
    std::vector<uint8_t> query = std::vector<uint8_t>(kQueryBytes);
    bool stale = true;
    uint64_t block = UINT64_MAX;
};
MapCache g_cache;
// Disks whose boot code was already attempted in this job, known by their address.
std::set<_DISK_INFOMATION*> g_repaired;

// Flag of one cluster index; false when the product could not be asked.
bool Used(uint64_t c, bool& used) {
    uint64_t block = c / kMapBlock;
    // Cluster 5000 lies in block 2: the query starts at index 4096 and the flag is number 904, at
    // byte 7720. The first cluster of a block is asked for afresh even when that block is cached.
    if (g_cache.stale || c % kMapBlock == 0 || block != g_cache.block) {
        std::fill(g_cache.query.begin(), g_cache.query.end(), 0);
        zir::Put32(g_cache.query.data(), 2);
        zir::Put32(g_cache.query.data() + 4, uint32_t(block * kMapBlock));
        if (!Sibling()->QueryMap(g_cache.query.data())) {
            // The buffer was overwritten by the request, so it must not be read as a map of unused
            // clusters on the next call.
            g_cache.stale = true;
            return false;
        }
        g_cache.stale = false;
        g_cache.block = block;
    }
    used = zir::Get32(g_cache.query.data() + kFlagsAt + (c % kMapBlock) * 4) != 0;
    return true;
}

}  // namespace

void SiblingDebug(const char* format, ...) {
    if (!std::getenv("ZOV_DEBUG_OUTPUT"))
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a longer text is cut to the
    // 1023 characters that fit.
    if (n > 0)
        (void)!::write(2, line, std::min<size_t>(size_t(n), sizeof line - 1));
}

HRESULT SiblingProduct::Query(uint32_t command, void* buffer, uint32_t size) {
    // A product that overrides only QueryMap answers command 56 through here; other commands, a
    // null buffer or a short one are refused before the map is asked.
    if (command != 56 || !buffer || size < kQueryBytes)
        return E_NOTIMPL;
    return QueryMap(static_cast<uint8_t*>(buffer)) ? S_OK : E_FAIL;
}

struct PyxHandle {
    platform::kernel::ControlHandle device;
};

CPyxDevice& PyxDevice() {
    static CPyxDevice device;
    return device;
}

bool CPyxDevice::IsOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return handle_ && handle_->device.IsOpen();
}

// The caller must hold lock_. It is not recursive, so handle_ is tested directly instead of
// through IsOpen. The reply overwrites the request in the same packet.
HRESULT CPyxDevice::Send(uint8_t* packet, uint32_t size) {
    if (size < kHeader)
        return E_INVALIDARG;
    uint32_t returned = 0;
    if (!handle_ || !handle_->device.DeviceIoControl(kControlCode, packet, size, packet, size, &returned))
        return FromWin32(platform::win32::GetLastError());
    // A request that succeeds without returning a byte still counts as a failure.
    return returned ? S_OK : E_FAIL;
}

HRESULT CPyxDevice::Info(uint32_t command, uint32_t size, std::vector<uint8_t>& reply) {
    try {
        reply.assign(size, 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    zir::Put32(reply.data(), size);
    std::memcpy(reply.data() + 4, "WCMD", 4);
    zir::Put32(reply.data() + 8, command);
    // The word after the header gives the size of what follows it: 2084 - 32 - 4 = 2048 for the
    // second block.
    if (command != kInfo1)
        zir::Put32(reply.data() + kHeader, size - kHeader - 4);
    HRESULT hr = Send(reply.data(), size);
    if (hr != S_OK)
        return hr;
    // The first block is judged by its byte 40, the others by the marker at byte 44, which is 8
    // bytes into their data.
    bool good = command == kInfo1 ? reply[40] != 0 : zir::Get32(reply.data() + kHeader + 4 + 8) == kMarker;
    return good ? S_OK : E_FAIL;
}

HRESULT CPyxDevice::Open() {
    std::lock_guard<std::mutex> lock(lock_);
    handle_ = std::make_unique<PyxHandle>();
    if (!handle_->device.Open("\\\\.\\KYVDravin")) {
        // Fetched before the handle is destroyed, so that closing it cannot replace the error.
        HRESULT hr = FromWin32(platform::win32::GetLastError());
        handle_.reset();
        return hr;
    }
    HRESULT hr = Info(kInfo1, 416, info1_);
    if (hr == S_OK)
        hr = Info(kInfo2, 2084, info2_);
    if (hr == S_OK)
        hr = Info(kInfo3, 12324, info3_);
    // The device counts as open only when all three blocks were read and passed their test.
    if (hr != S_OK)
        handle_.reset();
    return hr;
}

HRESULT CPyxDevice::ReadSectorA(uint8_t disk, uint64_t sector, uint32_t count, void* buffer) {
    if (!buffer || !count)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<uint8_t> packet(kReadHeader + size_t(kReadSectors) * 512);
    auto* out = static_cast<uint8_t*>(buffer);
    while (count) {
        // 300 sectors go out as 127, 127 and 46. If a later packet fails, the buffer already holds
        // the earlier sectors, so its contents count only on S_OK.
        const uint32_t n = std::min(count, kReadSectors);
        const uint32_t size = kReadHeader + n * 512;
        // The last reply still fills the packet and would otherwise go out as part of the next
        // request.
        std::fill(packet.begin(), packet.end(), 0);
        zir::Put32(packet.data(), size);
        std::memcpy(packet.data() + 4, "WCMD", 4);
        zir::Put32(packet.data() + 8, kRead);
        packet[34] = disk;
        zir::Put64(packet.data() + 36, sector);
        zir::Put32(packet.data() + 44, n);
        HRESULT hr = Send(packet.data(), size);
        if (hr != S_OK)
            return hr;
        std::memcpy(out, packet.data() + kReadHeader, size_t(n) * 512);
        out += size_t(n) * 512;
        sector += n;
        count -= n;
    }
    return S_OK;
}

void CPyxDevice::Release() {
    std::lock_guard<std::mutex> lock(lock_);
    handle_.reset();
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(info1_);
    std::vector<uint8_t>().swap(info2_);
    std::vector<uint8_t>().swap(info3_);
}

void CPyxDevice::Close() {
    Release();
}

void SetSiblingProduct(SiblingProduct* product) {
    // The product is not owned: it must stay alive until another one, or null, is installed.
    g_product = product ? product : &g_absent;
}

SiblingProduct* Sibling() {
    return g_product.load();
}

void SiblingReset() {
    PyxDevice().Release();  // the device is open from the first protected read to the job's end
    // A new job must not reuse flags from an earlier map, nor skip a disk because its address was
    // seen before.
    g_cache = MapCache{};
    g_repaired.clear();
}

WString FindSiblingProductFolder() {
    using platform::win32::RegKey;
    const struct {
        const WCHAR* key;
        const WCHAR* value;
    } places[] = {
        {u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\PYXSERV", u"ImagePath"},
        {u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorel", u"UninstallString"},
        {u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KYV-FIX", u"UninstallString"},
    };
    for (const auto& p : places) {
        RegKey key;
        if (RegKey::Open(p.key, key) != 0)
            continue;
        WString text;
        // An unusable value is no failure: the search goes on with the next place.
        if (key.GetString(p.value, text) != 0 || text.empty() || text.size() > 256)
            continue;
        size_t cut = text.find_last_of(u"\\/");
        if (cut == WString::npos)
            continue;
        return text.substr(0, cut);  // up to the last separator, which is dropped
    }
    return {};
}

// zov_normal_backup_change_protected_disk_mbr
void zov_normal_backup_change_protected_disk_mbr(_DISK_INFOMATION* disk, uint8_t* saved,
                                                 const uint8_t* record) {
    BACKUP_PARTITION_INFO* first = disk->part_list;
    if (!record || (first && first->head.protected_disk))
        return;
    // Entered before anything is tried, so an attempt that fails is not repeated for this disk in
    // the same job.
    if (!g_repaired.insert(disk).second)
        return;
    uint8_t now[512];
    if (disk->ops->open(disk, ZOV_OPEN_READ) != 0)
        return;
    bool read = disk->ops->read_sectors(disk, 0, 1, now) == 1;
    disk->ops->close(disk);
    // Both the sector on the disk now and the saved copy must start with the product's code;
    // otherwise the saved copy is left as it is.
    if (!read || !IsOwnCode(now) || !IsOwnCode(saved))
        return;
    WString folder = FindSiblingProductFolder();
    if (folder.empty())
        return;
    std::string path;
    if (!ZovPosixPath(folder + u"/Dravin.dat", path))
        return;
    const char* shown = path.c_str();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SiblingDebug("crete %s error=%x", shown, unsigned(platform::win32::ErrnoToWin32(errno)));
        return;
    }
    // The record gives a sector number inside the file: 10 means byte 5120. It is widened first,
    // since from sector 0x800000 on the product no longer fits 32 bits.
    const uint64_t offset = uint64_t(zir::Get32(record + 136)) * 512;
    std::vector<uint8_t> mbrs(4096);
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0) {
        SiblingDebug("Seek %s error=%x", shown, unsigned(platform::win32::ErrnoToWin32(errno)));
        ::close(fd);
        return;
    }
    size_t got = 0;
    DWORD error = ::ERROR_HANDLE_EOF;  // a file too short reads to its end
    while (got < mbrs.size()) {
        ssize_t n = ::read(fd, mbrs.data() + got, mbrs.size() - got);
        // A read broken off by a signal is repeated, and a short read just moves got forward.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = platform::win32::ErrnoToWin32(errno);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got != mbrs.size()) {
        SiblingDebug("Read %s error=%x", shown, unsigned(error));
        ::close(fd);
        return;
    }
    ::close(fd);
    // The first sector of the block must carry the boot signature, or none of the copies in it is
    // considered.
    if (zir::Get16(mbrs.data() + 0x1FE) != 0xAA55) {
        SiblingDebug("*(WORD*)(MbrBackup + 0x1fe)=%x !=0x55aa", unsigned(zir::Get16(mbrs.data() + 0x1FE)));
        return;
    }
    // A copy qualifies when its 64-byte partition table equals the saved one. The first such copy
    // is the fallback; one that also has the same disk signature at byte 440 wins and ends the
    // search.
    const uint8_t* chosen = nullptr;
    for (int i = 0; i < 6; ++i) {
        const uint8_t* s = mbrs.data() + i * 512;
        if (zir::Get16(s + 0x1FE) != 0xAA55 || std::memcmp(s + 446, saved + 446, 64) != 0)
            continue;
        if (!chosen)
            chosen = s;
        if (std::memcmp(s + 440, saved + 440, 4) == 0) {
            chosen = s;
            break;
        }
    }
    // A copy that itself starts with the product's code would restore nothing and is refused. Only
    // the 440 bytes of boot code are copied, so the saved disk signature and partition table stay.
    if (!chosen)
        SiblingDebug("pBackup is NULL!\r\n");
    else if (IsOwnCode(chosen))
        SiblingDebug(" IsOurMbr(pBackup) is ture\r\n");
    else
        std::memcpy(saved, chosen, 440);
}

bool SiblingUsedRuns(BACKUP_PARTITION_INFO* part, const uint8_t* record, Reporter& rep,
                     std::vector<Run>& runs, uint64_t& used) {
    ZOV_PART_HEAD& h = part->head;
    runs.clear();
    used = 0;
    h.sectors_per_cluster = kClusterSectors;
    std::memset(h.fs_bytes, 0, sizeof h.fs_bytes);
    h.fs_float = 0;
    // Outside the protected partitions no map is asked: the first 4 clusters, 128 sectors, stand
    // for the whole partition.
    if (!h.protected_part) {
        runs.push_back({0, 4 * kClusterSectors, kRunRead});
        used = 4 * kClusterSectors;
        h.used_sectors = used;
        h.free_sectors = part->length > used ? part->length - used : 0;
        return true;
    }
    if (!record) {
        ZOVBAK_FAIL(rep, u"libzovntfs get mod runlist: invalid parameters!");
        return false;
    }
    uint32_t entries = record[276];
    uint32_t index = h.sibling_part;
    // The length field of the entry must lie inside the 2048-byte record: index 32 ends at 2016,
    // while 33 would end at 2064.
    if (index >= entries || 432 + (index + 1) * 48 > 2048) {
        ZOVBAK_FAIL(rep, u"libzovntfs get mod runlist: invalid parameters!");
        return false;
    }
    // The map numbers the clusters of all protected partitions in one sequence, from 16 on, each
    // partition rounded up to whole clusters. With 100 and 64 sectors ahead of it, the third
    // starts at 16 + 4 + 2 = 22.
    uint64_t first = kFirstIndex;
    for (uint32_t i = 0; i < index; ++i)
        first += (zir::Get64(record + 432 + i * 48) + kClusterSectors - 1) / kClusterSectors;
    uint64_t length = zir::Get64(record + 432 + index * 48);
    uint64_t clusters = (length + kClusterSectors - 1) / kClusterSectors;
    // Forces a query for the first cluster, so no flag comes from the reply kept for an earlier
    // partition.
    g_cache.stale = true;
    h.length = length;
    // The length in the record replaces the one found on the disk, and the caller sees the change.
    part->length = length;
    uint64_t stretch = 0, count = 0;
    for (uint64_t c = 0; c < clusters; ++c) {
        bool u = false;
        if (!Used(first + c, u)) {
            // A cluster the product cannot account for must not silently drop out of the image.
            ZOVBAK_FAIL(rep, u"querying the used clusters of the protected partition failed!");
            return false;
        }
        if (u) {
            if (!count)
                stretch = c;
            ++count;
        }
        // A run is closed by an unused cluster or by the end of the partition. With clusters 0, 1
        // and 3 of 4 in use, the runs are 64 sectors from 0 and 32 from 96.
        if ((!u || c + 1 == clusters) && count) {
            runs.push_back({stretch * kClusterSectors, count * kClusterSectors, kRunRead});
            used += count * kClusterSectors;
            count = 0;
        }
    }
    // The last cluster may reach past the partition: at a length of 100, a run of 32 sectors from
    // 96 is cut to 4.
    if (!runs.empty() && runs.back().start + runs.back().count > length)
        runs.back().count = length - runs.back().start;
    h.used_sectors = used;
    // used counts whole clusters and can exceed length; the test keeps the unsigned difference
    // from wrapping.
    h.free_sectors = length > used ? length - used : 0;
    return true;
}

}  // namespace zovbak
