// Disk image fixtures: image files laid out by sfdisk/sgdisk, real file systems made by mkfs.vfat,
// mkntfs and mkfs.ext4 and filled with known files, checks by the file systems' own tools, and loop
// devices that are always detached. No root is needed except for LoopDevice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zovdisk::testfix {

// Runs a program (no shell) and waits; exit status, or -1 when it could not start. Its stdout, and
// its stderr unless `with_stderr` is false, goes to `output` when given.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr, bool with_stderr = true);

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

enum class Fs { None, Fat12, Fat16, Fat32, Ntfs, Ext4 };

struct File {
    std::string path;  // "/dir/name.txt"
    std::string content;
};

struct Part {
    Part() = default;
    Part(uint64_t s, uint64_t n, std::string t, bool log = false, Fs f = Fs::None)
        : start(s), sectors(n), type(std::move(t)), logical(log), fs(f) {}
    uint64_t start = 0;    // sector
    uint64_t sectors = 0;  // length
    std::string type;      // sfdisk type ("c", "7", "83", "5") or sgdisk code ("0700", "ef00", "8300")
    bool logical = false;  // MBR: inside the extended partition
    Fs fs = Fs::None;
    std::vector<File> files;
    std::string name;         // GPT name
    uint64_t attributes = 0;  // GPT attribute bits
};

// Files of `count` pseudo-random bytes each, distinct per seed.
std::vector<File> SampleFiles(int count, size_t bytes, uint32_t seed);

// Creates an image of `sectors` sectors with the table laid out by sfdisk (MBR) or sgdisk (GPT) and
// the file systems made and filled. False with the reason in `error`.
bool MakeDisk(const std::string& image, uint64_t sectors, bool gpt, const std::vector<Part>& parts,
              std::string& error);
// Makes a file system of `sectors` sectors at `start` in an existing image.
bool MakeFs(const std::string& image, uint64_t start, uint64_t sectors, Fs fs, const std::vector<File>& files,
            std::string& error);

// Copies `sectors` sectors at `start` of an image into a file of their own (for the checkers).
bool Extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& out);
// Runs the file system's own checker without repairing; true when it finds nothing wrong.
bool CheckFs(const std::string& fsImage, Fs fs, std::string* output = nullptr);
// Reads a file out of a file system image (mtype/ntfscat/debugfs).
bool ReadFsFile(const std::string& fsImage, Fs fs, const std::string& path, std::string& content);

// A loop device over an image file; detached when destroyed.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, unsigned sectorSize = 512);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

bool IsRoot();

}  // namespace zovdisk::testfix
