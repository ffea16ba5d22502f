#include "sibling_double.h"

#include "platform/win32/registry.h"
#include "platform/win32/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace zovbak::testing {

namespace {
constexpr WCHAR kUninstallKey[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorel";
}

bool SiblingDouble::QueryMap(uint8_t* buffer) {
    ++map_queries;
    if (fail_map || zir::Get32(buffer) != 2)
        return false;
    uint32_t first = zir::Get32(buffer + 4);
    for (uint32_t i = 0; i < 2048; ++i) {
        size_t c = size_t(first) + i;
        zir::Put32(buffer + 4104 + i * 4, c < used.size() && used[c] ? 1 : 0);
    }
    return true;
}

bool SiblingDouble::ReadSectors(uint8_t, uint64_t sector, uint32_t count, void* buffer) {
    int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::pread(fd, buffer, size_t(count) * 512, off_t(sector * 512));
    ::close(fd);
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
    r[276] = uint8_t(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) zir::Put64(r.data() + 432 + i * 48, lengths[i]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 2048; i += 4) sum += zir::Get32(r.data() + i);
    zir::Put32(r.data() + 4, zir::Get32(r.data() + 4) - sum);  // the words add up to 0
    return r;
}

}  // namespace zovbak::testing
