// Shared by the recovery console, boot menu and one-click folder tests: a sandbox whose disk table,
// drive table and system folder name only what the test made, byte helpers over image files and the
// outside checkers (sha256sum, sfdisk).
#pragma once

#include "zovdisk_testfix/fixture.h"
#include "zovpub2/recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace recovery_testing {

namespace tf = zovdisk::testfix;

inline std::string ReadBytes(const std::string& path, uint64_t offset, size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::string data(size, '\0');
    in.read(data.data(), std::streamsize(size));
    data.resize(size_t(in.gcount()));
    return data;
}

inline void WriteBytes(const std::string& path, uint64_t offset, const std::string& data) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(offset));
    out.write(data.data(), std::streamsize(data.size()));
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// sha256sum of the first `bytes` bytes of a file, by the outside tool.
inline std::string Sha256(const std::string& path, size_t bytes, const std::string& scratch) {
    WriteAll(scratch, ReadBytes(path, 0, bytes));
    std::string out;
    tf::Run({"sha256sum", scratch}, &out, false);
    return out.substr(0, 64);
}

// sfdisk --verify of an image: true when it reports no problem.
inline bool SfdiskVerify(const std::string& image, std::string* output = nullptr) {
    std::string out;
    int rc = tf::Run({"sfdisk", "--verify", image}, &out);
    if (output)
        *output = out;
    return rc == 0 && out.find("No errors detected") != std::string::npos;
}

inline std::string SfdiskDump(const std::string& image) {
    std::string out;
    tf::Run({"sfdisk", "-d", image}, &out, false);
    return out;
}

// Environment pointed at the sandbox's own tables; restored on destruction.
class Sandbox {
public:
    Sandbox() {
        Set("ZOV_DISK_TABLE", dir_.File("disks.txt"));
        Set("ZOV_DRIVE_TABLE", dir_.File("drives.txt"));
        Set("ZOV_STATE_DIR", dir_.File("state"));
        Set("ZOV_RUNTIME_DIR", dir_.File("run"));
        WriteAll(dir_.File("disks.txt"), "");
        WriteAll(dir_.File("drives.txt"), "");
    }
    ~Sandbox() {
        for (const auto& [name, old] : saved_) {
            if (old.first)
                setenv(name.c_str(), old.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const tf::TempDir& dir() const { return dir_; }
    std::string File(const std::string& name) const { return dir_.File(name); }
    void Set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = getenv(name.c_str());
            saved_[name] = {old != nullptr, old ? old : ""};
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Disk table lines, disk number = position.
    void SetDisks(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        WriteAll(dir_.File("disks.txt"), text);
    }
    // Drive letters over folders; each folder is created.
    void SetDrives(const std::vector<std::pair<char, std::string>>& drives) {
        std::string text;
        for (const auto& [letter, folder] : drives) {
            std::filesystem::create_directories(folder);
            text += std::string(1, letter) + ": " + folder + "\n";
        }
        WriteAll(dir_.File("drives.txt"), text);
    }

private:
    tf::TempDir dir_;
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// A notifier that records what it is told and can cancel after a number of status lines.
class RecordingNotify : public IZovNotify2 {
public:
    UINT Report(UINT kind, const WCHAR* text) override {
        if (kind == 259) {
            ++statusLines;
            status.push_back(text ? text : u"");
        } else {
            messages.push_back({kind, text ? text : u""});
        }
        return 0;
    }
    void Progress(DWORD percents, DWORD) override { lastPercent = percents; }
    void Finished(int) override {}
    BOOL IsCancelled() override { return cancelAfter >= 0 && statusLines > cancelAfter; }

    std::vector<std::pair<UINT, WString>> messages;
    std::vector<WString> status;
    int statusLines = 0;
    int cancelAfter = -1;
    DWORD lastPercent = 0;
};

// A partition of an image on a loop device of its own, its NTFS mounted on a folder; undone in reverse.
class MountedPart {
public:
    MountedPart(const std::string& image, uint64_t start, uint64_t sectors, const std::string& folder)
        : folder_(folder) {
        std::string out;
        if (tf::Run({"losetup", "-f", "--show", "-o", std::to_string(start * 512), "--sizelimit",
                     std::to_string(sectors * 512), image},
                    &out, false) != 0)
            return;
        device_ = out.substr(0, out.find('\n'));
        std::filesystem::create_directories(folder);
        mounted_ = tf::Run({"ntfs-3g", device_, folder}) == 0;
    }
    ~MountedPart() { Unmount(); }
    void Unmount() {
        if (mounted_)
            tf::Run({"umount", folder_});
        mounted_ = false;
        if (!device_.empty())
            tf::Run({"losetup", "-d", device_});
        device_.clear();
    }
    bool ok() const { return mounted_; }

private:
    std::string folder_, device_;
    bool mounted_ = false;
};

}  // namespace recovery_testing
