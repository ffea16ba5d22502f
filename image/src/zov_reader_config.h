// Build settings of the image reader inside libZovImg: 32 cache units, POSIX files, first errors
// to the caller's progress record and message buffer.
#pragma once

#include "posix_file.h"

#include <cstddef>
#include <string>

#define ZOV_READER_NS zovimg::lib

namespace zovimg::lib::cfg {

constexpr size_t kCacheSlots = 32;

using posix::Close;
using posix::FileSize;
using posix::IsFile;
using posix::OpenRead;
using posix::ReadAt;

// Writes a first-error report (exports.cpp).
void ReportError(const std::u16string& text);
// Asks the person behind the progress record; 0 when nobody can answer.
int Ask(int kind, int options, const std::u16string& text);

}  // namespace zovimg::lib::cfg
