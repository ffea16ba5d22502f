// Backup and restore of a mixed tree at normal compression, beside tar piped through gzip -6 and
// its extraction, measured in the same run. Prints throughput and sizes.
//
//   filebackup_bench [megabytes]   (default 256)
#include "zovfile/selection.h"
#include "zovfile/zovfile.h"

#include "platform/win32/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool Wait(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// a | b, with a's input and b's output given.
bool Pipe2(const std::vector<std::string>& a, const std::vector<std::string>& b, int in, int out) {
    int p[2];
    if (pipe(p) != 0)
        return false;
    pid_t pa = Spawn(a, in, p[1]);
    close(p[1]);
    pid_t pb = Spawn(b, p[0], out);
    close(p[0]);
    bool ok = Wait(pa);
    return Wait(pb) && ok;
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

uint64_t TreeBytes(const std::string& dir) {
    uint64_t total = 0;
    std::string cmd = "du -sb " + dir;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        unsigned long long v = 0;
        if (fscanf(f, "%llu", &v) == 1)
            total = v;
        pclose(f);
    }
    return total;
}

uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Text, source-like files, already compressed data and many small files.
uint64_t MakeTree(const std::string& dir, uint64_t megabytes) {
    std::mt19937_64 rng(42);
    const char* words[] = {"backup", "volume",   "archive", "restore", "folder", "entry",
                           "the",    "of",       "and",     "data",    "file",   "header",
                           "stream", "compress", "check",   "name",    "size",   "time"};
    uint64_t target = megabytes << 20, written = 0;
    int n = 0;
    while (written < target) {
        std::string sub = dir + "/d" + std::to_string(n % 37) + "/s" + std::to_string(n % 5);
        mkdir((dir + "/d" + std::to_string(n % 37)).c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        std::string data;
        int kind = n % 10;
        size_t size = kind < 6 ? 2000 + rng() % 60000 : (kind < 9 ? 200000 + rng() % 800000 : 4000000);
        if (kind == 9 || kind == 8) {  // incompressible
            data.resize(size);
            for (size_t i = 0; i + 8 <= size; i += 8) {
                uint64_t v = rng();
                memcpy(&data[i], &v, 8);
            }
        } else {
            while (data.size() < size) {
                data += words[rng() % 18];
                data += (rng() % 12 == 0) ? "\n" : " ";
            }
        }
        Write(sub + "/f" + std::to_string(n) + (kind == 9 ? ".zip" : ".txt"), data);
        written += data.size();
        ++n;
    }
    return written;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    char tmpl[] = "/tmp/zovfile-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl, src = root + "/src", arc = root + "/arc", out = root + "/out",
                tout = root + "/tout";
    for (const std::string& d : {src, arc, out, tout}) mkdir(d.c_str(), 0755);
    uint64_t bytes = MakeTree(src, mb);
    Write(root + "/drives", "C: " + src + "\n");
    setenv("ZOV_DRIVE_TABLE", (root + "/drives").c_str(), 1);
    std::printf("tree: %.1f MiB\n", double(bytes) / (1 << 20));
    Wait(Spawn({"sync"}, -1, -1));

    // Ours
    ZovSelNode sel;
    sel.tag = u"ZovFile";
    ZovSelNode all;
    all.tag = u"d";
    all.name = u"C:\\";
    sel.children.push_back(all);
    Write(root + "/sel.xml", ZovSaveSelection(sel));
    ZovSelNode rsel;
    rsel.tag = u"ZovFile";
    ZovSelNode c;
    c.tag = u"d";
    c.name = u"C:";
    rsel.children.push_back(c);
    Write(root + "/rsel.xml", ZovSaveSelection(rsel));
    WString folder = platform::win32::FromUtf8(arc), selPath = platform::win32::FromUtf8(root + "/sel.xml");
    WString rselPath = platform::win32::FromUtf8(root + "/rsel.xml"), dest = platform::win32::FromUtf8(out);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = u"Bench";
    p.selection = selPath.c_str();
    p.volumeSize = 1ull << 40;
    p.kind = 1;
    p.compression = 1;
    IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
    auto t0 = Clock::now();
    BOOL ok = w->Start(&p, nullptr, FALSE);
    auto t1 = Clock::now();
    ZovDestroyWork(w);
    uint64_t ourSize = FileBytes(arc + "/Bench0.zir");
    WORK_PARAM r;
    r.folder = folder.c_str();
    r.name = u"Bench0.zir";
    r.selection = rselPath.c_str();
    r.destination = dest.c_str();
    w = ZovCreateWork(ZOV_WORK_RESTORE);
    auto t2 = Clock::now();
    BOOL rok = w->Start(&r, nullptr, FALSE);
    auto t3 = Clock::now();
    ZovDestroyWork(w);

    // tar -c | gzip -6, then gzip -dc | tar -x
    std::string tgz = root + "/tree.tar.gz";
    int fd = open(tgz.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto t4 = Clock::now();
    bool tok = Pipe2({"tar", "-cf", "-", "-C", src, "."}, {"gzip", "-6"}, -1, fd);
    auto t5 = Clock::now();
    close(fd);
    fd = open(tgz.c_str(), O_RDONLY);
    auto t6 = Clock::now();
    bool xok = Pipe2({"gzip", "-dc"}, {"tar", "-xf", "-", "-C", tout}, fd, -1);
    auto t7 = Clock::now();
    close(fd);

    double mib = double(bytes) / (1 << 20);
    std::printf("%-22s %8s %10s %10s\n", "", "seconds", "MiB/s", "size MiB");
    std::printf("%-22s %8.2f %10.1f %10.1f %s\n", "backup (ours)", Seconds(t0, t1), mib / Seconds(t0, t1),
                double(ourSize) / (1 << 20), ok ? "" : "FAILED");
    std::printf("%-22s %8.2f %10.1f %10.1f %s\n", "tar -c | gzip -6", Seconds(t4, t5), mib / Seconds(t4, t5),
                double(FileBytes(tgz)) / (1 << 20), tok ? "" : "FAILED");
    std::printf("%-22s %8.2f %10.1f %10s %s\n", "restore (ours)", Seconds(t2, t3), mib / Seconds(t2, t3), "",
                rok ? "" : "FAILED");
    std::printf("%-22s %8.2f %10.1f %10s %s\n", "gzip -dc | tar -x", Seconds(t6, t7), mib / Seconds(t6, t7),
                "", xok ? "" : "FAILED");
    std::printf("restored tree: %.1f MiB (ours), %.1f MiB (tar)\n", double(TreeBytes(out)) / (1 << 20),
                double(TreeBytes(tout)) / (1 << 20));
    Wait(Spawn({"rm", "-rf", root}, -1, -1));
    return ok && rok && tok && xok ? 0 : 1;
}
