// cdburn: burns an ISO image to the recorder behind a drive letter, through wodim.
//
//   cdburn X: /path/image.iso
//
// The drive's device comes from the drive table: the block device of its file system, or the entry's
// folder itself when that names a device node. wodim is $ZOV_CDRECORD when that is an absolute path,
// else the one of the system folders. Its track progress is printed as "  NN.N% done" lines; a burn
// that wodim ends with exit code 0 prints "Finished Writing". The exit code is wodim's (2 for a bad
// command line or drive).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/drives.h"
#include "platform/win32/process.h"

namespace w32 = platform::win32;

namespace {

void Usage() {
    std::printf("Burns an ISO image to a recorder.\n\nCDBURN drive: image.iso\n");
}

// "  NN.N% done" for a line "Track 01:  350 of  700 MB written ...".
bool TrackPercent(const std::string& line, double& percent) {
    int track = 0;
    long long written = 0, total = 0;
    if (std::sscanf(line.c_str(), "Track %d: %lld of %lld MB written", &track, &written, &total) != 3 ||
        total <= 0)
        return false;
    percent = 100.0 * static_cast<double>(written) / static_cast<double>(total);
    return true;
}

void Line(const std::string& line) {
    double percent = 0;
    if (TrackPercent(line, percent))
        std::printf("  %.1f%% done\n", percent);
    else
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool IsDeviceNode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        Usage();
        return 2;
    }
    const std::string drive = argv[1];
    const std::string image = argv[2];
    if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0]))) {
        std::fprintf(stderr, "cdburn: '%s' is not a drive letter.\n", drive.c_str());
        return 2;
    }
    struct stat st;
    if (image.empty() || image[0] != '/' || ::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(image.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "cdburn: cannot read the image '%s'.\n", image.c_str());
        return 2;
    }
    w32::DriveInfo info;
    std::string device;
    if (w32::GetDrive(drive[0], info))
        device = !info.device.empty() ? info.device : (IsDeviceNode(info.mountPoint) ? info.mountPoint : "");
    if (device.empty()) {
        std::fprintf(stderr, "cdburn: drive %c: is not a recorder.\n", std::toupper(drive[0]));
        return 2;
    }
    std::string wodim;
    if (const char* set = std::getenv("ZOV_CDRECORD"); set && set[0] == '/')
        wodim = set;
    else
        wodim = w32::FindProgram("wodim", "/usr/sbin:/usr/bin:/sbin:/bin");
    if (wodim.empty()) {
        std::fprintf(stderr, "cdburn: wodim is not installed.\n");
        return 2;
    }

    std::printf("Burning %s to %c: (%s)\n", image.c_str(), std::toupper(drive[0]), device.c_str());
    std::fflush(stdout);
    w32::SpawnOptions options;
    options.stdOut = w32::Stdio::Pipe;
    options.stdErr = w32::Stdio::ToStdOut;
    w32::Process child;
    if (!child.Spawn(wodim, {wodim, "-v", "dev=" + device, "-data", image}, options)) {
        std::fprintf(stderr, "cdburn: cannot start %s.\n", wodim.c_str());
        return 2;
    }
    w32::UniqueFd out = child.TakeStdOut();
    std::string line;
    char buf[512];
    for (;;) {
        long n = w32::ReadPipe(out.Get(), buf, sizeof buf, 0xFFFFFFFF);
        if (n <= 0)
            break;
        for (long i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n' || c == '\r' || c == '\b') {
                if (!line.empty())
                    Line(line);
                line.clear();
            } else if (line.size() < 4096) {
                line += c;
            }
        }
    }
    if (!line.empty())
        Line(line);
    child.Wait();
    DWORD code = 1;
    child.GetExitCode(&code);
    if (code == 0) {
        std::printf("Finished Writing\n");
        return 0;
    }
    std::printf("cdburn: the burn failed (wodim exit code %u).\n", static_cast<unsigned>(code));
    return code > 255 ? 1 : static_cast<int>(code);
}
