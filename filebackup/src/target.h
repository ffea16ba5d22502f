// Creating restored files and folders: data goes to a temporary file beside the target and replaces
// it only once complete and checked; nothing follows a link planted where a target goes. When the
// process runs as root, what it creates is given to the owner of what it replaces, else to the owner
// of the folder it lands in, so a restore into a user's tree leaves no root-owned files there.
#pragma once

#include "archive.h"

#include <string>

namespace zovfile {

class TempTarget {
public:
    TempTarget() = default;
    TempTarget(const TempTarget&) = delete;
    TempTarget& operator=(const TempTarget&) = delete;
    ~TempTarget() { Abandon(); }

    // Opens a new temporary file in the target's folder; false with the last error set.
    bool Create(const std::string& target);
    // The same for the item leaf of the open folder dirfd; target is its whole path, for the trace.
    bool CreateAt(int dirfd, const std::string& leaf, const std::string& target);
    int Handle() const { return fd_.Get(); }
    // Applies read-only and the owner, then renames the temporary file over the target.
    bool Commit(bool readOnly);
    // Removes the temporary file (keeping the last error).
    void Abandon();

private:
    bool Open(const std::string& target);
    std::string target_, leaf_, tmp_;
    Fd dir_, fd_;
};

// One folder level: an existing folder is accepted, anything else in its place (a link) refused.
bool MakeFolder(const std::string& path);
// The same for name in the open folder dirfd; out, when given, receives the folder opened for lookups.
bool MakeFolderAt(int dirfd, const std::string& name, Fd* out = nullptr);
// Every missing folder of path, each as MakeFolder.
bool MakeFolders(const std::string& path);

}  // namespace zovfile
