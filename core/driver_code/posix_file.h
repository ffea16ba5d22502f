// File primitives of the image reader over POSIX calls. Every build of the reader reaches files only
// through these (or its own replacements with the same contracts).
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zovimg::posix {

// Opens an existing regular file for reading; -1 on failure.
inline int OpenRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// Reads up to n bytes at offset; the bytes read (short only at the end of the file), -1 on failure.
inline int64_t ReadAt(int fd, uint64_t offset, void* buf, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += uint64_t(r);
    }
    return int64_t(done);
}

inline int64_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

inline void Close(int fd) {
    if (fd >= 0)
        ::close(fd);
}

inline bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zovimg::posix
