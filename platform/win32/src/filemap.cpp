/*
 * Provides a block of shared memory backed by a sealed memfd, either newly made by Create or taken
 * over from a descriptor number by Open. Both first drop what the object held, build the new
 * mapping in locals and store descriptor, address and size only on success, so a failed call
 * leaves the object empty.
 */
#include "platform/win32/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/win32/error.h"

namespace platform::win32 {

FileMapping::FileMapping(FileMapping&& other) noexcept {
    *this = std::move(other);
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        // Emptying the source keeps its own Close from unmapping the region that now belongs here.
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BOOL FileMapping::Create(size_t size, const char* name) {
    Close();
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UniqueFd fd(::memfd_create(name ? name : "zov-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (fd.Get() <= 2) {
        // Keep it off the standard stream numbers a child's dup2 would overwrite.
        fd.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
        if (!fd) {
            SetLastErrorFromErrno();
            return FALSE;
        }
    }
    // The size is set before the seals, because F_SEAL_GROW would make ftruncate fail on the new,
    // empty file. F_SEAL_SEAL then bars any later change to the seals.
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    fd_ = std::move(fd);
    data_ = p;
    size_ = size;
    return TRUE;
}

BOOL FileMapping::Open(int fdNumber) {
    Close();
    // Only a sealed memfd is accepted: its size cannot change under the mapping.
    int seals = fdNumber >= 0 ? ::fcntl(fdNumber, F_GET_SEALS) : -1;
    struct stat st {};
    if (seals < 0 || (seals & (F_SEAL_GROW | F_SEAL_SHRINK)) != (F_SEAL_GROW | F_SEAL_SHRINK) ||
        ::fstat(fdNumber, &st) != 0 || st.st_size <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Ownership is taken only after the checks, so a rejected number stays open for the caller.
    UniqueFd fd(fdNumber);
    ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
    size_t size = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno();
        fd.Release();  // not ours to close when it could not be used
        return FALSE;
    }
    fd_ = std::move(fd);
    data_ = p;
    size_ = size;
    return TRUE;
}

void FileMapping::Close() {
    if (data_)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    fd_.Reset();
}

}  // namespace platform::win32
