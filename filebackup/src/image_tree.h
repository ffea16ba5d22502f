// Items below a mounted image drive, reached one component at a time from the drive's open root:
// no link is followed (a link in an image points into the running system, not into the image) and no
// other file system is entered.
#pragma once

#include "archive.h"
#include "util.h"

#include <map>
#include <memory>
#include <string>

namespace zovfile {

// One item: the open folder it lies in and its name there ("." for a drive's root).
struct ImageItem {
    std::shared_ptr<const Fd> parent;
    std::string name;
    std::string shown;  // POSIX path for traces
    FileInfo info;
};

class ImageTree {
public:
    enum class Found { Item, Missing, Link };

    // The item at an absolute Windows-form path on a drive ("X:\dir\file", trailing separator or not).
    Found Resolve(const WString& path, ImageItem& out);
    // A child met in a folder's listing: Missing when it is gone or is on another file system.
    Found Child(const ImageItem& folder, const std::shared_ptr<const Fd>& folderFd, const std::string& name,
                ImageItem& out) const;
    // The folder itself, opened for listing and as the parent of its children; null with the last
    // error set when it cannot be opened or is no longer the same folder.
    std::shared_ptr<const Fd> OpenFolder(const ImageItem& folder) const;
    // The file opened for reading (not blocking on a FIFO swapped in); -1 with the last error set.
    int OpenFile(const ImageItem& file) const;
    void Clear() { roots_.clear(); }

private:
    struct Root {
        std::shared_ptr<const Fd> fd;
        std::string posix;
        dev_t dev = 0;
    };
    const Root* RootOf(const WString& root);

    std::map<WString, Root> roots_;
};

}  // namespace zovfile
