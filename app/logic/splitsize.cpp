/*
 * Reads a typed split size such as "700 MB" into bytes, and gives the size limits for split
 * volumes and for files on a given file system.
 */
#include "zovwin/splitsize.h"

#include <cmath>
#include <string>

#include "platform/win32/text.h"

ULONGLONG ZovParseSplitSize(WStringView text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u'\t' || text[i] == u' ' || text[i] == u'-' || text[i] == u'+'))
        ++i;
    // The number in standard decimal syntax, read from ASCII.
    std::string digits;
    size_t j = i;
    for (; j < text.size() && text[j] < 0x80; ++j) digits.push_back(char(text[j]));
    const char* begin = digits.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    // Text without a number, a negative value or an infinite one counts as 0.
    if (end == begin || !std::isfinite(value) || value < 0)
        value = 0;
    // One byte was stored for each character, so the length strtod consumed is also an offset in
    // the original text.
    size_t rest = i + size_t(end - begin);
    while (rest < text.size() &&
           (text[rest] == u' ' || text[rest] == u'\t' || text[rest] == u'\r' || text[rest] == u'\n'))
        ++rest;
    // Only two characters are compared, so "5 KBytes" gives 5120. A missing or unknown unit means
    // plain bytes.
    WStringView unit = text.substr(std::min(rest, text.size()), 2);
    double factor = 1;
    if (platform::win32::EqualsNoCase(unit, u"KB"))
        factor = 1024.0;
    else if (platform::win32::EqualsNoCase(unit, u"MB"))
        factor = 1048576.0;
    else if (platform::win32::EqualsNoCase(unit, u"GB"))
        factor = 1073741824.0;
    const double bytes = value * factor;
    // The limit is applied before the cast, since converting a double too large for the integer
    // type is undefined.
    if (bytes >= double(ZOV_MAX_FILE_NTFS))
        return ZOV_MAX_FILE_NTFS;
    return ULONGLONG(bytes);
}

ULONGLONG ZovMinSplitSize(bool disk) {
    return disk ? ZOV_MIN_DISK_VOLUME : ZOV_MIN_FILE_VOLUME;
}

ULONGLONG ZovMaxFileSizeForFileSystem(WStringView fsName) {
    return platform::win32::EqualsNoCase(fsName, u"NTFS") ? ZOV_MAX_FILE_NTFS : ZOV_MAX_FILE_OTHER;
}
