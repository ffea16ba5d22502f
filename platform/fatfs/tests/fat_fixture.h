// Test helpers: FAT images made by mkfs.vfat and filled by mtools with names of every kind Windows
// shows differently (lower-case and mixed-case 8.3 names, long names), known last-write times, a
// volume label, a read-only file and a fragmented file; and mtools' own listing of them, as
// path -> "size date time" (size "<DIR>" for folders) in mdir's words.
#pragma once

#include "platform/win32/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fattest {

// Runs a program found in the system folders; its exit status, standard output in *out.
inline int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    using namespace platform::win32;
    std::string path = FindProgram(args[0], "/usr/bin:/bin:/usr/sbin:/sbin");
    if (path.empty())
        return -1;
    std::vector<std::string> argv = args;
    argv[0] = path;
    Process p;
    SpawnOptions opt;
    opt.stdOut = out ? Stdio::Pipe : Stdio::Null;
    opt.stdErr = Stdio::Null;
    opt.extraEnv = {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"};
    if (!p.Spawn(path, argv, opt))
        return -1;
    if (out) {
        UniqueFd fd = p.TakeStdOut();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    }
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

inline void Put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Noise(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

struct Sample {
    std::string image;
    std::map<std::string, std::string> files;  // path below the root -> contents
    std::map<std::string, time_t> times;       // path below the root -> last-write time
};

// Stage folder file with a known last-write time (local wall clock, even seconds as FAT keeps).
inline void Staged(const std::string& stage, const std::string& rel, const std::string& bytes,
                   const char* when) {
    Put(stage + "/" + rel, bytes);
    Run({"touch", "-d", when, stage + "/" + rel});
}

// A FAT image of `bits` (12, 16 or 32) in `dir`, made and filled by the real tools.
inline bool MakeSample(const std::string& dir, int bits, Sample& s) {
    s.image = dir + "/fat" + std::to_string(bits) + ".img";
    const char* size = bits == 12 ? "1440K" : bits == 16 ? "16M" : "40M";
    if (Run({"truncate", "-s", size, s.image}) != 0 ||
        Run({"mkfs.vfat", "-F", std::to_string(bits), "-n", "MYLABEL", s.image}) != 0)
        return false;
    const std::string st = dir + "/stage" + std::to_string(bits);
    s.files = {
        {"filler.bin", Noise(bits == 12 ? 6000 : 20000, 9)},
        {"lower.txt", "all lower case\n"},
        {"UPPER.TXT", "all upper case\n"},
        {"MixedCase.Txt", "mixed case\n"},
        {"lowbase.TXT", "lower name, upper extension\n"},
        {"UPBASE.txt", "upper name, lower extension\n"},
        {"A long file name with spaces.text", "long\n"},
        {"readonly.txt", "keep me\n"},
        {"docs/inner.doc", Noise(3000, 1)},
        {"docs/Caf\xc3\xa9 na\xc3\xafve.txt", "accents\n"},
        {"docs/empty.dat", ""},
        {"Sub Folder/deeper/leaf.txt", "leaf\n"},
    };
    const char* when[] = {"2021-03-04 05:06:08", "2023-05-17 13:45:22", "1999-12-31 23:59:58",
                          "2024-02-29 12:00:00", "2010-07-01 00:00:02", "2030-01-15 08:30:40"};
    size_t i = 0;
    for (auto& [rel, bytes] : s.files) Staged(st, rel, bytes, when[i++ % 6]);
    auto keepTime = [&](const std::string& rel) {
        struct stat sb;
        if (::stat((st + "/" + rel).c_str(), &sb) == 0)
            s.times[rel] = sb.st_mtime;
    };
    auto mc = [&](const std::string& from, const std::string& to) {
        return Run({"mcopy", "-m", "-o", "-i", s.image, from, to}) == 0;
    };
    // The filler goes first and is deleted at the end, so the big file's chain has a gap.
    if (!mc(st + "/filler.bin", "::/"))
        return false;
    for (const char* name : {"lower.txt", "UPPER.TXT", "MixedCase.Txt", "lowbase.TXT", "UPBASE.txt",
                             "A long file name with spaces.text", "readonly.txt"})
        if (!mc(st + "/" + name, "::/"))
            return false;
    if (Run({"mmd", "-i", s.image, "::/docs", "::/Sub Folder", "::/Sub Folder/deeper"}) != 0)
        return false;
    for (const char* name : {"inner.doc", "Caf\xc3\xa9 na\xc3\xafve.txt", "empty.dat"})
        if (!mc(st + "/docs/" + name, "::/docs/"))
            return false;
    if (!mc(st + "/Sub Folder/deeper/leaf.txt", "::/Sub Folder/deeper/"))
        return false;
    if (Run({"mattrib", "-i", s.image, "+r", "::/readonly.txt"}) != 0 ||
        Run({"mdel", "-i", s.image, "::/filler.bin"}) != 0)
        return false;
    s.files.erase("filler.bin");
    const std::string big = Noise(bits == 12 ? 40000 : 300000, 2);
    Staged(st, "docs/big.bin", big, "2022-11-11 11:11:10");
    if (!mc(st + "/docs/big.bin", "::/docs/"))
        return false;
    s.files["docs/big.bin"] = big;
    for (auto& f : s.files) keepTime(f.first);
    return true;
}

inline std::string TrimSpaces(const std::string& s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// mdir's view of every entry below `folder` ("" for the root): path -> "size date time".
inline bool Mdir(const std::string& image, std::map<std::string, std::string>& out,
                 const std::string& folder = "") {
    std::string text;
    if (Run({"mdir", "-a", "-i", image, "::/" + folder}, &text) != 0)
        return false;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> sub;
    while (std::getline(in, line)) {
        if (line.size() < 13 || line[0] == ' ' || line.rfind("Directory for", 0) == 0)
            continue;
        // short name, size, date, time, then the long name when there is one
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        size_t d = 0;
        while (d < w.size() && !(w[d].size() == 10 && w[d][4] == '-' && w[d][7] == '-')) ++d;
        if (d < 2 || d + 1 >= w.size() || d > 3)
            continue;
        const std::string& size = w[d - 1];
        const std::string& date = w[d];
        const std::string& time = w[d + 1];
        size_t at = line.find(" " + date + " ");
        at = line.find(time, at + date.size() + 1) + time.size();
        std::string longName = TrimSpaces(line.substr(at));
        std::string shortName = d == 3 ? w[0] + "." + w[1] : w[0];
        std::string name = !longName.empty() ? longName : shortName;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder.empty() ? name : folder + "/" + name;
        out[path] = size + " " + date + " " + time;
        if (size == "<DIR>")
            sub.push_back(path);
    }
    for (const std::string& s : sub)
        if (!Mdir(image, out, s))
            return false;
    return true;
}

// The same words for a time as mdir prints: "YYYY-MM-DD H:MM" in local time.
inline std::string MdirTime(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    return buf;
}

// The words of every entry below root as seen through the file system.
inline std::map<std::string, std::string> Listing(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string size = S_ISDIR(st.st_mode) ? "<DIR>" : std::to_string(st.st_size);
        out[std::filesystem::relative(e.path(), root).string()] = size + " " + MdirTime(st.st_mtime);
    }
    return out;
}

}  // namespace fattest
