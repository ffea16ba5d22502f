// Unnamed shared memory that a child can inherit: a memfd, mapped read/write.
//
// The creator sizes it once; the size is then sealed, so a child can neither grow nor shrink it under
// the parent's mapping. The descriptor is O_CLOEXEC in the parent: pass Fd() in
// SpawnOptions::inheritFds and its number on the child's command line; the child maps it with Open.
#pragma once

#include <cstddef>

#include "platform/win32/process.h"
#include "platform/win32/types.h"

namespace platform::win32 {

class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping() { Close(); }
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // A new zero-filled mapping of size bytes (size > 0). name only labels it (/proc/<pid>/fd).
    // FALSE with the last error set on failure.
    BOOL Create(size_t size, const char* name = "zov-mapping");
    // Maps an inherited or received mapping descriptor (in the child); on success it owns fd. The
    // size is the descriptor's. FALSE with ERROR_INVALID_HANDLE when fd is not a mapping made by
    // Create.
    BOOL Open(int fd);

    bool IsValid() const { return data_ != nullptr; }
    void* Data() const { return data_; }
    size_t Size() const { return size_; }
    int Fd() const { return fd_.Get(); }
    void Close();

private:
    UniqueFd fd_;
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace platform::win32
