// The backup options' split size: the size combo's text read as a number with a unit, its minimums,
// and the largest file a destination's file system takes.
#pragma once

#include "platform/win32/types.h"

constexpr ULONGLONG ZOV_MAX_FILE_NTFS = 0xFFFFFFF0000ull;  // 16 TiB less 64 KiB
constexpr ULONGLONG ZOV_MAX_FILE_OTHER = 0xFFFFFFFFull;    // 4 GiB less 1
constexpr ULONGLONG ZOV_MIN_DISK_VOLUME = 10485760;
constexpr ULONGLONG ZOV_MIN_FILE_VOLUME = 1024;

// "650MB CD Drive" -> 650 MiB, "1.5 gb" -> 1.5 GiB, "-2GB" -> 2 GiB, "3000" -> 3000 bytes, "" -> 0.
// Sizes beyond what any file system takes are clamped to ZOV_MAX_FILE_NTFS.
ULONGLONG ZovParseSplitSize(WStringView text);

// The minimum volume size of a disk or a file backup.
ULONGLONG ZovMinSplitSize(bool disk);

// The automatic split size for a destination whose file system has this name ("NTFS" without regard
// to case), or none could be asked (empty).
ULONGLONG ZovMaxFileSizeForFileSystem(WStringView fsName);
