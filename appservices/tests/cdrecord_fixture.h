// Helpers of the disc-writing tests: a recording ICdNotify and IZovNotify2, the recorded transcripts,
// a stand-in wodim that replays them, and a fake MMC device answering with recorded bytes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"
#include "zovpub2/cdrecord.h"

namespace cdtest {

namespace fs = std::filesystem;

inline std::string Data(const std::string& name) {
    const char* src = std::getenv("ZOV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/appservices/tests/data/cdrecord/" + name;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

struct Report {
    UINT kind;
    std::string text;
    bool operator==(const Report& o) const { return kind == o.kind && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.kind << ", \"" << r.text << "\"}";
}

// Calls come from the listener thread; the test reads after the export returned.
class CdSink : public ICdNotify {
public:
    UINT Report(UINT kind, const WCHAR* text) override {
        std::lock_guard<std::mutex> hold(mu);
        reports.push_back({kind, platform::win32::ToUtf8(text)});
        return 0;
    }
    void Progress(DWORD percent, DWORD second) override {
        std::lock_guard<std::mutex> hold(mu);
        progress.push_back(percent);
        seconds += second;
    }
    BOOL IsCancelled() override {
        std::lock_guard<std::mutex> hold(mu);
        ++cancelAsked;
        return cancel;
    }
    void CountdownDone(BOOL done) override {
        std::lock_guard<std::mutex> hold(mu);
        countdowns += done ? 1 : 100;
        progressAtCountdown = progress.size();
    }

    std::mutex mu;
    std::vector<cdtest::Report> reports;
    std::vector<DWORD> progress;
    DWORD seconds = 0;
    int countdowns = 0;
    size_t progressAtCountdown = 0;
    int cancelAsked = 0;
    BOOL cancel = FALSE;
};

class Notify2 : public IZovNotify2 {
public:
    UINT Report(UINT kind, const WCHAR* text) override {
        std::lock_guard<std::mutex> hold(mu);
        reports.push_back({kind, platform::win32::ToUtf8(text)});
        return 0;
    }
    void Progress(DWORD, DWORD) override {}
    void Finished(int) override {}
    BOOL IsCancelled() override {
        std::lock_guard<std::mutex> hold(mu);
        ++asked;
        return cancelAfter >= 0 && asked > cancelAfter;
    }
    std::mutex mu;
    std::vector<cdtest::Report> reports;
    int asked = 0;
    int cancelAfter = -1;  // -1: never
};

// The program folder's Settings.ini [DiscTools] key.
inline void SetTool(const WCHAR* key, const std::string& path) {
    CZovCfg cfg(WString(g_strAppPath) + u"Settings.ini");
    cfg.SetStringValue(u"DiscTools", key, platform::win32::FromUtf8(path).c_str());
}

// A stand-in wodim in a folder of its own. Each run picks its reply by its mode argument: "scanbus",
// "prcap", "checkdrive", "atip", "eject", "load", "blank" or else "burn"; it prints <mode>.txt
// (or <mode>.<dev>.txt when there is one for its dev= value), appends its arguments one per line and
// "--" to <mode>.args, then becomes "sleep <mode>.sleep" when that file exists (a kill ends it all), else
// exits with <mode>.rc (default 0).
class FakeWodim {
public:
    explicit FakeWodim(const std::string& dir) : dir_(dir) {
        fs::create_directories(dir_);
        path_ = dir_ + "/wodim";
        WriteText(
            path_,
            "#!/bin/sh\n"
            "d=\"$(dirname \"$0\")\"\n"
            "m=burn; dev=\n"
            "for a in \"$@\"; do case \"$a\" in\n"
            "  -scanbus) m=scanbus;; -prcap) m=prcap;; -checkdrive) m=checkdrive;; -atip) m=atip;;\n"
            "  -eject) [ $# -eq 2 ] && m=eject;; -load) m=load;; -blank=*) m=blank;;\n"
            "  dev=*) dev=\"${a#dev=}\";; esac; done\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/$m.args\"; echo -- >> \"$d/$m.args\"\n"
            "if [ -f \"$d/$m.$dev.txt\" ]; then cat \"$d/$m.$dev.txt\"; elif [ -f \"$d/$m.txt\" ]; then cat "
            "\"$d/$m.txt\"; fi\n"
            "[ -f \"$d/$m.sleep\" ] && exec sleep \"$(cat \"$d/$m.sleep\")\"\n"
            "[ -f \"$d/$m.rc\" ] && exit \"$(cat \"$d/$m.rc\")\"\n"
            "exit 0\n",
            0755);
    }
    const std::string& Path() const { return path_; }
    void Reply(const std::string& mode, const std::string& transcript, int rc = 0) {
        fs::copy_file(Data(transcript), dir_ + "/" + mode + ".txt", fs::copy_options::overwrite_existing);
        WriteText(dir_ + "/" + mode + ".rc", std::to_string(rc));
    }
    void ReplyText(const std::string& mode, const std::string& text, int rc = 0) {
        WriteText(dir_ + "/" + mode + ".txt", text);
        WriteText(dir_ + "/" + mode + ".rc", std::to_string(rc));
    }
    void Sleep(const std::string& mode, int seconds) {
        WriteText(dir_ + "/" + mode + ".sleep", std::to_string(seconds));
    }
    // The argument vectors of the runs of a mode, argv[0] left out.
    std::vector<std::vector<std::string>> Runs(const std::string& mode) const {
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream in(ReadText(dir_ + "/" + mode + ".args"));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }
    void Forget(const std::string& mode) { fs::remove(dir_ + "/" + mode + ".args"); }

private:
    std::string dir_, path_;
};

// ---- A fake MMC device -----------------------------------------------------------------------------

struct Answer {
    std::vector<BYTE> data;  // empty with ok false: CHECK CONDITION with sense
    bool ok = true;
    BYTE key = 0, asc = 0, ascq = 0;
};

inline Answer Fail(BYTE key, BYTE asc, BYTE ascq) {
    Answer a;
    a.ok = false;
    a.key = key;
    a.asc = asc;
    a.ascq = ascq;
    return a;
}

// Bytes from "46 00 ..." text (recorded answers).
inline std::vector<BYTE> Hex(const std::string& text) {
    std::vector<BYTE> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<BYTE>(std::stoul(byte, nullptr, 16)));
    return out;
}

struct FakeDrive {
    std::string node;
    int host = 0, target = 0, lun = 0;
    bool addressed = true;
    std::vector<BYTE> inquiry;
    WCHAR letter = 0;
    std::map<BYTE, Answer> answers;           // by operation code
    std::vector<std::vector<BYTE>> commands;  // every command block received
    std::vector<DWORD> lengths;               // their allocation lengths
    int failEjectWithNoMedium = 0;            // START STOP UNIT eject answers 2/3A/02 this often
};

class FakeDevice : public zovcd::IMmcDevice {
public:
    explicit FakeDevice(FakeDrive& d) : d_(d) {}
    bool Execute(const BYTE* cdb, size_t len, BYTE* data, DWORD dataLength, BYTE* status,
                 BYTE* sense) override {
        d_.commands.emplace_back(cdb, cdb + len);
        d_.lengths.push_back(dataLength);
        Answer a;
        if (cdb[0] == 0x12) {
            a.data = d_.inquiry;
        } else if (cdb[0] == 0x1B) {
            if (cdb[4] == 2 && d_.failEjectWithNoMedium > 0) {
                --d_.failEjectWithNoMedium;
                a = Fail(2, 0x3A, 0x02);
            }
        } else {
            auto it = d_.answers.find(cdb[0]);
            a = it == d_.answers.end() ? Fail(5, 0x20, 0) : it->second;
        }
        if (!a.ok) {
            if (status)
                *status = 2;
            if (sense) {
                std::fill(sense, sense + 24, 0);
                sense[0] = 0x70;
                sense[2] = a.key;
                sense[7] = 10;
                sense[12] = a.asc;
                sense[13] = a.ascq;
            }
            return false;
        }
        if (status)
            *status = 0;
        if (sense)
            std::fill(sense, sense + 24, 0);
        // A real drive never writes past the allocation length.
        std::fill(data, data + dataLength, 0);
        std::copy(a.data.begin(), a.data.begin() + std::min<size_t>(a.data.size(), dataLength), data);
        return true;
    }
    bool GetScsiAddress(int& host, int& target, int& lun) override {
        host = d_.host;
        target = d_.target;
        lun = d_.lun;
        return d_.addressed;
    }

private:
    FakeDrive& d_;
};

// Answers of a drive from a recorded file: "<operation code> <bytes...>" or "<code> CHECK key asc ascq".
inline void LoadAnswers(FakeDrive& d, const std::string& file) {
    std::istringstream in(ReadText(Data(file)));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string op, rest;
        words >> op;
        std::getline(words, rest);
        const BYTE code = static_cast<BYTE>(std::stoul(op, nullptr, 16));
        if (rest.find("CHECK") != std::string::npos) {
            std::vector<BYTE> k = Hex(rest.substr(rest.find("CHECK") + 5));
            d.answers[code] = Fail(k.at(0), k.at(1), k.at(2));
        } else {
            d.answers[code].data = Hex(rest);
        }
    }
}

class FakeBackend : public zovcd::IMmcBackend {
public:
    std::vector<std::string> ListDevices() override {
        std::vector<std::string> out;
        for (auto& d : drives) out.push_back(d.node);
        return out;
    }
    std::unique_ptr<zovcd::IMmcDevice> Open(const std::string& node) override {
        ++opens;
        for (auto& d : drives)
            if (d.node == node && !refuseOpen)
                return std::make_unique<FakeDevice>(d);
        return nullptr;
    }
    WCHAR LetterOf(const std::string& node) override {
        for (auto& d : drives)
            if (d.node == node)
                return d.letter;
        return 0;
    }
    std::vector<FakeDrive> drives;
    bool refuseOpen = false;
    int opens = 0;
};

// INQUIRY answer of a CD-ROM device with these identity fields (blank-padded).
inline std::vector<BYTE> Inquiry(std::string vendor, std::string product, std::string revision) {
    std::vector<BYTE> d(96, 0);
    d[0] = 0x05;
    d[1] = 0x80;
    d[4] = 91;
    vendor.resize(8, ' ');
    product.resize(16, ' ');
    revision.resize(4, ' ');
    std::copy(vendor.begin(), vendor.end(), d.begin() + 8);
    std::copy(product.begin(), product.end(), d.begin() + 16);
    std::copy(revision.begin(), revision.end(), d.begin() + 32);
    return d;
}

}  // namespace cdtest
