// Shared helpers of the image library tests: a private folder per test, the first-error capture,
// the independent Python reader as a child process, and in-place record patches.
#pragma once

#include "set_writer.h"
#include "zovimg/zovimg.h"
#include "image_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zovtest {

inline std::u16string W(const std::string& s) {
    return zovimg::text::FromUtf8(s);
}
inline std::string N(const std::u16string& s) {
    return zovimg::text::ToUtf8(s);
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zovimg_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string Folder() const { return path + "/"; }
};

// Captures every first-error report and answers questions with a chosen answer.
struct Reports {
    static inline std::vector<std::string> shown;
    static inline int answer = 0;
    static inline int asked = 0;
    static inline WCHAR buffer[5120];
    static int Dialog(THREAD_GUI_DATA*, int, int options, const WCHAR* text) {
        shown.push_back(N(text));
        if (options == 112) {
            ++asked;
            return answer;
        }
        return 8;
    }
    // With flag null every report reaches the dialog, so tests can see all of them.
    static void Install(int* flag = nullptr) {
        shown.clear();
        answer = 0;
        asked = 0;
        buffer[0] = 0;
        libzovimg_set_dialog_hook(&Dialog);
        libzovimg_set_thread_gui(reinterpret_cast<THREAD_GUI_DATA*>(&shown), buffer, flag);
    }
    static bool Saw(const std::string& part) {
        for (auto& s : shown)
            if (s.find(part) != std::string::npos)
                return true;
        return false;
    }
    static std::string All() {
        std::string r;
        for (auto& s : shown) r += s + "\n";
        return r;
    }
};

// Runs the independent reader; its exit status.
inline int RunZirReader(const std::vector<std::string>& args, const std::string& stdout_file = "/dev/null") {
    const char* src = std::getenv("ZOV_SOURCE_DIR");
    std::string script = std::string(src ? src : "/work/main") + "/tests/tools/zir_reader.py";
    std::vector<std::string> argv = {"python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        FILE* out = std::fopen(stdout_file.c_str(), "w");
        if (out)
            dup2(fileno(out), 1);
        execvp("python3", a.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Parses, changes and reseals one record of a file.
template <class R>
void PatchRecord(const std::string& path, uint64_t offset, size_t sum_offset,
                 const std::function<void(R&)>& change) {
    auto bytes = ReadFile(path);
    R r = R::Parse(bytes.data() + offset);
    change(r);
    zir::SealRecord(r, bytes.data() + offset, sum_offset);
    WriteFile(path, bytes);
}
inline void PatchHeader(const std::string& path, const std::function<void(zir::ZIR_IMAGE_HEADER&)>& change) {
    PatchRecord<zir::ZIR_IMAGE_HEADER>(path, 0, zir::kHeaderSumOffset, change);
}
inline void PatchTailer(const std::string& path, const std::function<void(zir::ZIR_IMAGE_TAILER&)>& change) {
    uint64_t size = std::filesystem::file_size(path);
    PatchRecord<zir::ZIR_IMAGE_TAILER>(path, size - zir::ZIR_IMAGE_TAILER::kSize, zir::kTailerSumOffset,
                                       change);
}

inline IMAGE_PART* FindPart(SNAP_DATA* snap, uint32_t signature) {
    return libzovimg_get_part_from_signature(libzovimg_get_image_disks_list(snap), signature);
}

inline SNAP_DATA* SnapByFirstVol(_STORAGE_DATA_* s, uint32_t first_vol) {
    for (auto& p : s->snaps)
        if (p->first_vol == first_vol)
            return p.get();
    return nullptr;
}

// Reads a whole partition through the library in chunks of `chunk` sectors.
inline bool ReadWhole(IMAGE_PART* p, std::vector<uint8_t>& out, uint32_t chunk = 777) {
    out.assign(p->length * 512, 0xEE);
    for (uint64_t s = 0; s < p->length; s += chunk) {
        uint32_t n = uint32_t(std::min<uint64_t>(chunk, p->length - s));
        if (libzovimg_read_sectors(p, s, n, out.data() + s * 512) != n)
            return false;
    }
    return true;
}

}  // namespace zovtest
