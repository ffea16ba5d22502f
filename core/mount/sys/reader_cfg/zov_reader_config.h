// Settings of the image reader inside the mount driver: 4 cache units, files through the kernel
// layer under the mounting client's identity, first errors kept in the driver's own buffer, and
// nobody to ask (a unit that cannot be read fails the read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define ZOV_READER_NS zovmount::reader

namespace zovmount::reader::cfg {

constexpr size_t kCacheSlots = 4;

int OpenRead(const std::string& path);
int64_t ReadAt(int fd, uint64_t offset, void* buf, uint64_t n);
int64_t FileSize(int fd);
void Close(int fd);
bool IsFile(const std::string& path);

void ReportError(const std::u16string& text);
inline int Ask(int, int, const std::u16string&) {
    return 0;
}

}  // namespace zovmount::reader::cfg
