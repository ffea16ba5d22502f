// Settings of a second build of the image reader used by the tests: the mount driver's shape
// (4 cache units, the first error kept, nobody to ask).
#pragma once

#include "posix_file.h"

#include <cstddef>
#include <string>

#define ZOV_READER_NS zovimg::second

namespace zovimg::second::cfg {

constexpr size_t kCacheSlots = 4;

using posix::Close;
using posix::FileSize;
using posix::IsFile;
using posix::OpenRead;
using posix::ReadAt;

void ReportError(const std::u16string& text);
inline int Ask(int, int, const std::u16string&) {
    return 0;
}

}  // namespace zovimg::second::cfg
