// The partition-table reader on arbitrary disk contents: the input is the start of a disk whose size
// is taken from the first eight bytes, so that tables can point past what is there.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "../parttable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    uint64_t diskBytes;
    memcpy(&diskBytes, data, 8);
    diskBytes %= (1ull << 44);
    static int fd = memfd_create("disk", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data + 8, size - 8, 0) < 0)
        return 0;
    diskpart::Table table;
    std::string error;
    diskpart::ReadTable(fd, diskBytes, table, error);
    return 0;
}
