/*
 * Answers a snapshot product's queries and its driver's control requests from memory and plain
 * image files. SiblingDouble overrides the product interface directly, and its public fields
 * switch failures on and count calls. PyxDriverDouble works one level lower: Start publishes a
 * device, and each control request passes through the driver's handler to Control, whose status
 * then completes the request. The free functions lay down what the product would leave on a
 * machine: a registry value, a data file and a record whose words add up to 0.
 */
#include "sibling_double.h"

#include <sys/stat.h>

#include "platform/win32/dirs.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zovbak::testing {

namespace {
constexpr WCHAR kUninstallKey[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorel";
}

// One buffer carries both request and answer. The first word must be 2, the second is the first
// cluster asked for, and 2048 answer words follow from byte 4104, so the buffer needs 12296 bytes.
// Refused queries are counted too.
bool SiblingDouble::QueryMap(uint8_t* buffer) {
    ++map_queries;
    if (fail_map || zir::Get32(buffer) != 2)
        return false;
    uint32_t first = zir::Get32(buffer + 4);
    for (uint32_t i = 0; i < 2048; ++i) {
        // Clusters beyond the end of `used` are reported as 0, so a test need only fill the part
        // it cares about.
        size_t c = size_t(first) + i;
        zir::Put32(buffer + 4104 + i * 4, c < used.size() && used[c] ? 1 : 0);
    }
    return true;
}

// With failing_creates at 2, the first two calls fail and the third succeeds, while creates ends
// at 3.
HRESULT SiblingDouble::Create() {
    ++creates;
    if (failing_creates > 0) {
        --failing_creates;
        return REGDB_E_CLASSNOTREG;
    }
    return S_OK;
}

HRESULT SiblingDouble::Query(uint32_t command, void* buffer, uint32_t size) {
    // Only command 6 is answered here; the base class handles the others.
    if (command == 6) {
        if (fail_type || !buffer || size < 4)
            return E_FAIL;
        zir::Put32(static_cast<uint8_t*>(buffer), type_word);
        return S_OK;
    }
    return SiblingProduct::Query(command, buffer, size);
}

// The disk number is ignored, so every disk shows the same image.
bool SiblingDouble::ReadSectors(uint8_t, uint64_t sector, uint32_t count, void* buffer) {
    int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::pread(fd, buffer, size_t(count) * 512, off_t(sector * 512));
    ::close(fd);
    // A read that runs past the end of the image comes back short and counts as a failure.
    return n == ssize_t(size_t(count) * 512);
}

bool InstallRegistry(const std::string& folder) {
    platform::win32::RegKey key;
    if (platform::win32::RegKey::Create(kUninstallKey, key) != 0)
        return false;
    return key.SetString(u"UninstallString", platform::win32::FromUtf8(folder + "/uninstall.exe")) == 0;
}

void RemoveRegistry() {
    platform::win32::RegKey::DeleteTree(kUninstallKey);
}

bool WriteDataFile(const std::string& folder, uint64_t at, const std::vector<uint8_t>& sectors) {
    int fd = ::open((folder + "/Dravin.dat").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The file is `at` sectors of zeros and then 4096 bytes of data: at = 3 gives 1536 + 4096 =
    // 5632 bytes. Shorter input leaves zeros behind it, and longer input is cut at 4096.
    std::vector<uint8_t> all(at * 512 + 4096, 0);
    std::memcpy(all.data() + at * 512, sectors.data(), std::min<size_t>(sectors.size(), 4096));
    bool ok = ::write(fd, all.data(), all.size()) == ssize_t(all.size());
    ::close(fd);
    return ok;
}

std::vector<uint8_t> MakeRecord(const std::vector<uint64_t>& lengths, uint32_t data_sector) {
    std::vector<uint8_t> r(2048, 0);
    zir::Put32(r.data(), 2048);
    zir::Put32(r.data() + 8, 0x55AA55AA);
    zir::Put32(r.data() + 136, data_sector);
    // Entries are 48 bytes apart from byte 432, so 34 fit in the record. A list of 40 lengths is
    // announced as 40 here while the loop below writes 34.
    r[276] = uint8_t(lengths.size());
    // The count may claim more entries than fit; only those that fit are written.
    for (size_t i = 0; i < lengths.size() && 432 + i * 48 + 8 <= r.size(); ++i)
        zir::Put64(r.data() + 432 + i * 48, lengths[i]);
    // The checksum word at byte 4 is still 0 while summing. If the other words add up to 0x10, it
    // becomes 0xFFFFFFF0 and the total wraps to 0.
    uint32_t sum = 0;
    for (size_t i = 0; i < 2048; i += 4) sum += zir::Get32(r.data() + i);
    zir::Put32(r.data() + 4, zir::Get32(r.data() + 4) - sum);  // the words add up to 0
    return r;
}

PyxDriverDouble::PyxDriverDouble(std::string disk_image) : image_(std::move(disk_image)) {
    using namespace platform::kernel;
    auto done = [](DeviceObject*, Irp& irp) {
        IoCompleteRequest(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    };
    driver_.major[int(IrpMajor::Create)] = done;
    driver_.major[int(IrpMajor::Close)] = done;
    // A successful request reports its whole output length as returned, a failed one reports 0
    // bytes.
    driver_.major[int(IrpMajor::DeviceControl)] = [this](DeviceObject*, Irp& irp) {
        NTSTATUS st = Control(irp);
        IoCompleteRequest(irp, st, NT_SUCCESS(st) ? irp.output_length : 0);
        return st;
    };
    device_.name = "KYVDravin";
    device_.driver = &driver_;
}

PyxDriverDouble::~PyxDriverDouble() {
    // The handlers use this object and its device, so the server is stopped while both still
    // exist.
    server_.Stop();
}

bool PyxDriverDouble::Start() {
    std::string path = platform::kernel::DosDevicePath("KYVDravin");
    // The device is published at a file path, so its parent folder is made first.
    platform::win32::MakeDirs(path.substr(0, path.find_last_of('/')), 0700);
    // The callback accepts every client.
    return server_.Start(path, &device_, [](const platform::kernel::ClientIdentity&) { return true; });
}

platform::kernel::NTSTATUS PyxDriverDouble::Control(platform::kernel::Irp& irp) {
    using namespace platform::kernel;
    // The request is read from this buffer and the answer is written over it. A request needs 32
    // bytes or more, the tag at byte 4 and a first word equal to its input length.
    std::vector<uint8_t>& b = irp.system_buffer;
    if (irp.ioctl != CPyxDevice::kControlCode || b.size() < 32 || std::memcmp(b.data() + 4, "WCMD", 4) != 0 ||
        zir::Get32(b.data()) != irp.input_length)
        return STATUS_INVALID_PARAMETER;
    switch (zir::Get32(b.data() + 8)) {
        case CPyxDevice::kInfo1:
            b[40] = 1;
            return STATUS_SUCCESS;
        case CPyxDevice::kInfo2:
        case CPyxDevice::kInfo3:
            zir::Put32(b.data() + 36 + 8, bad_marker ? 0 : CPyxDevice::kMarker);
            return STATUS_SUCCESS;
        case CPyxDevice::kRead: {
            const uint64_t sector = zir::Get64(b.data() + 36);
            const uint32_t count = zir::Get32(b.data() + 44);
            // Sector data starts at byte 48, so a read of 8 sectors needs 48 + 4096 = 4144 bytes.
            if (b.size() < 48 + size_t(count) * 512)
                return STATUS_BUFFER_TOO_SMALL;
            const size_t disk = b[34];
            if (!disks.empty() && disk >= disks.size())
                return STATUS_UNSUCCESSFUL;
            int fd = ::open((disks.empty() ? image_ : disks[disk]).c_str(), O_RDONLY | O_CLOEXEC);
            // A failed open gives n = -1 and so ends in the same status as a short read. Both
            // still count as a packet, unlike requests turned away above.
            ssize_t n = fd < 0 ? -1 : ::pread(fd, b.data() + 48, size_t(count) * 512, off_t(sector * 512));
            if (fd >= 0)
                ::close(fd);
            ++packets;
            largest = std::max(largest.load(), count);
            return n == ssize_t(count) * 512 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace zovbak::testing
