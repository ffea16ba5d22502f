/*
 * Builds a numbered list of disks, either from the table file named by ZOV_DISK_TABLE or from a
 * scan of /sys/block. Both sources yield lines of text that ListDisks splits into a path and
 * options, then completes with size and sysfs properties. A disk's number is its position in that
 * list, and DiskPath rebuilds the list to turn a number back into a path. Nothing is cached, so a
 * number holds good only while the source stays the same.
 */
#include "platform/win32/disktable.h"

#include "platform/win32/error.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::win32 {

namespace {

bool ReadSysValue(const std::string& file, std::string& value) {
    std::ifstream in(file);
    if (!in)
        return false;
    std::getline(in, value);
    return true;
}

// Whole-disk devices worth offering: not partitions, not empty, not ram or mapper devices.
bool IsCandidateDisk(const std::filesystem::path& dir) {
    const std::string name = dir.filename().string();
    if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 || name.rfind("dm-", 0) == 0 ||
        name.rfind("sr", 0) == 0 || name.rfind("fd", 0) == 0)
        return false;
    std::error_code ec;
    if (std::filesystem::exists(dir / "partition", ec))
        return false;
    std::string size;
    if (!ReadSysValue((dir / "size").string(), size))
        return false;
    // A drive without a medium reports zero sectors, and text that is not a number also parses to
    // zero.
    return std::strtoull(size.c_str(), nullptr, 10) != 0;
}

std::vector<std::string> MachineDisks() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
        if (IsCandidateDisk(e.path()))
            names.push_back(e.path().filename().string());
    }
    // Shorter names sort first, so "sdz" comes before "sdaa", which plain text order would
    // reverse.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    });
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back("/dev/" + n);
    return paths;
}

struct TableLine {
    std::string path;
    bool removable = false, usb = false;
};

// Trailing words "removable" and "usb" are the disk's properties, not part of its path.
TableLine SplitOptions(std::string line) {
    TableLine t;
    for (;;) {
        // Words are peeled off from the end: "/dev/sdb usb removable" loses "removable", then
        // "usb", and leaves "/dev/sdb". An unknown last word stops the loop, so "/img/my disk.img"
        // keeps its blank.
        size_t blank = line.find_last_of(" \t");
        if (blank == std::string::npos)
            break;
        std::string word = line.substr(blank + 1);
        if (word == "removable")
            t.removable = true;
        else if (word == "usb")
            t.usb = true;
        else
            break;
        line.erase(blank);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    }
    t.path = line;
    return t;
}

// Properties of a whole-disk block device from sysfs.
void SysProperties(const std::string& device, bool& removable, bool& usb) {
    // The flags are raised here but not cleared, so options given in the table stay in force.
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return;
    std::string sys =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::string value;
    if (ReadSysValue(sys + "/removable", value) && value == "1")
        removable = true;
    std::error_code ec;
    // The major:minor entry is a link; its resolved path runs through a "/usbN" folder when the
    // disk hangs on a USB bus.
    std::string real = std::filesystem::canonical(sys, ec).string();
    if (!ec && real.find("/usb") != std::string::npos)
        usb = true;
}

bool TableDisks(const char* file, std::vector<std::string>& paths) {
    std::ifstream in(file);
    if (!in) {
        SetLastErrorFromErrno();
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        line.erase(0, start);
        if (line[0] == '#')
            continue;
        // Options stay on the line here; ListDisks separates them later.
        paths.push_back(line);
    }
    return true;
}

}  // namespace

bool DiskSizeOfPath(const std::string& path, uint64_t& sizeBytes, bool* isBlockDevice) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Set before the size is read, so the caller learns the kind even if opening the device fails.
    if (isBlockDevice)
        *isBlockDevice = S_ISBLK(st.st_mode);
    if (S_ISREG(st.st_mode)) {
        sizeBytes = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    uint64_t size = 0;
    int rc = ::ioctl(fd, BLKGETSIZE64, &size);
    // close may overwrite errno, so the ioctl's error is saved first.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        SetLastErrorFromErrno(err);
        return false;
    }
    sizeBytes = size;
    return true;
}

std::vector<DiskEntry> ListDisks() {
    std::vector<std::string> paths;
    const char* table = std::getenv("ZOV_DISK_TABLE");
    // A table replaces the machine scan entirely. If it cannot be opened, the list is empty and
    // the last error tells why.
    if (table && *table) {
        if (!TableDisks(table, paths))
            return {};
    } else {
        paths = MachineDisks();
    }
    std::vector<DiskEntry> disks;
    for (size_t i = 0; i < paths.size(); ++i) {
        DiskEntry d;
        d.number = static_cast<int>(i);
        TableLine line = SplitOptions(paths[i]);
        d.path = line.path;
        d.removable = line.removable;
        d.usb = line.usb;
        uint64_t size = 0;
        bool blk = false;
        // A disk whose size cannot be read stays in the list with its defaults, because dropping
        // it would shift the numbers after it.
        if (DiskSizeOfPath(d.path, size, &blk)) {
            d.sizeBytes = size;
            d.isBlockDevice = blk;
        }
        if (blk)
            SysProperties(d.path, d.removable, d.usb);
        disks.push_back(std::move(d));
    }
    return disks;
}

bool DiskPath(int number, std::string& path) {
    auto disks = ListDisks();
    if (number < 0 || static_cast<size_t>(number) >= disks.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    path = disks[static_cast<size_t>(number)].path;
    return true;
}

}  // namespace platform::win32
