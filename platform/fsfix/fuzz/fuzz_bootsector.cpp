// Boot-sector parser and both repairs on arbitrary bytes: never read or write outside the buffer, and
// leave a refused buffer as it was.
#include "zovfsfix/fsfix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::fsfix::BootSectorInfo info;
    platform::fsfix::ParseBootSector(data, size, info);
    for (int ntfs = 0; ntfs < 2; ++ntfs) {
        std::vector<uint8_t> buffer(data, data + size);
        int rc = ntfs ? libzovntfs_fix_ntfs_bootsector(buffer.data(), 63, 255, 2048, buffer.size())
                      : libzovfat_fix_fat_bootsector(buffer.data(), 63, 255, 2048, buffer.size());
        if (rc != 0 && size > 0 && memcmp(buffer.data(), data, size) != 0)
            abort();
    }
    return 0;
}
