// chkntfs: shows a volume's check state and sets which volumes the boot-time check leaves alone.
//
//   chkntfs X: [Y: ...]        the file system of each volume
//   chkntfs /x X: [Y: ...]     exclude these volumes (the list replaces the previous one)
//   chkntfs /d                 back to the defaults: every volume is checked when dirty
//
// The setting is the boot-execute line of the session manager in the registry store:
// "autocheck autochk /k:X /k:Y *". Other boot-execute lines are kept as they are.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

namespace {

namespace w32 = platform::win32;

constexpr const char* kSessionManager = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kDefaultCheck = "autocheck autochk *";

void Usage() {
    printf(
        "Displays or modifies the checking of disk at boot time.\n\n"
        "CHKNTFS volume [...]\n"
        "CHKNTFS /D\n"
        "CHKNTFS /X volume [...]\n\n"
        "  volume          Specifies the drive letter (followed by a colon).\n"
        "  /D              Restores the machine to the default behavior; all drives are\n"
        "                  checked at boot time and chkdsk is run on those that are dirty.\n"
        "  /X              Excludes a drive from the default boot-time check. Excluded\n"
        "                  drives are not accumulated between command invocations.\n");
}

// "C:" or "c:" -> 'C'; anything else 0.
char VolumeLetter(const std::string& arg) {
    if (arg.size() != 2 || arg[1] != ':')
        return 0;
    char c = arg[0];
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return (c >= 'A' && c <= 'Z') ? c : 0;
}

bool IsAutocheck(const WString& line) {
    std::string s = w32::ToUtf8(w32::ToLower(line));
    return s.rfind("autocheck autochk ", 0) == 0;
}

int SetCheckLine(const std::string& line) {
    w32::RegKey key;
    LONG rc = w32::RegKey::Create(w32::FromUtf8(kSessionManager), key);
    std::vector<WString> lines;
    if (rc == ERROR_SUCCESS) {
        rc = key.GetMultiString(u"BootExecute", lines);
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        printf("Unable to change the boot-time check settings (error %ld).\n", static_cast<long>(rc));
        return 1;
    }
    std::vector<WString> out;
    bool placed = false;
    for (const auto& l : lines) {
        if (IsAutocheck(l)) {
            if (!placed)
                out.push_back(w32::FromUtf8(line));
            placed = true;
        } else {
            out.push_back(l);
        }
    }
    if (!placed)
        out.insert(out.begin(), w32::FromUtf8(line));
    rc = key.SetMultiString(u"BootExecute", out);
    if (rc != ERROR_SUCCESS) {
        printf("Unable to change the boot-time check settings (error %ld).\n", static_cast<long>(rc));
        return 1;
    }
    return 0;
}

// Every letter named must be a drive that exists; nothing is changed otherwise.
bool CollectLetters(const std::vector<std::string>& args, size_t from, std::string& letters) {
    for (size_t i = from; i < args.size(); ++i) {
        char c = VolumeLetter(args[i]);
        if (!c) {
            printf("The parameter is incorrect: %s\n", args[i].c_str());
            return false;
        }
        w32::DriveInfo drive;
        if (!w32::GetDrive(c, drive)) {
            printf("Drive %c: does not exist.\n", c);
            return false;
        }
        if (letters.find(c) == std::string::npos)
            letters += c;
    }
    return true;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "/?") {
        Usage();
        return args.empty() ? 1 : 0;
    }
    std::string first = w32::ToUtf8(w32::ToLower(w32::FromUtf8(args[0])));
    if (first == "/d") {
        if (args.size() != 1) {
            Usage();
            return 1;
        }
        return SetCheckLine(kDefaultCheck);
    }
    if (first == "/x") {
        std::string letters;
        if (args.size() < 2) {
            Usage();
            return 1;
        }
        if (!CollectLetters(args, 1, letters))
            return 1;
        std::string line = "autocheck autochk";
        for (char c : letters) line += std::string(" /k:") + c;
        return SetCheckLine(line + " *");
    }
    std::string letters;
    if (!CollectLetters(args, 0, letters))
        return 1;
    for (char c : letters) {
        WString label, fsName;
        DWORD serial = 0;
        if (!w32::GetVolumeInformation(c, label, serial, fsName)) {
            printf("Cannot query state of drive %c:\n", c);
            return 1;
        }
        printf("The type of the file system is %s.\n", w32::ToUtf8(fsName).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        printf("%s\n", e.what());
        return 1;
    }
}
