// What every benchmark shares: peer programs run without a shell, the machine's load, and figures
// taken as the median of pairs run in turn (A B, B A, A B) so that a drift in load or cache touches
// both sides alike.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
}

// Starts argv with the given standard input and output (-1 keeps ours); its errors go nowhere.
inline pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline bool Wait(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline bool Exec(const std::vector<std::string>& argv) {
    return Wait(Spawn(argv, -1, -1));
}

// "a < in | b > out" (empty names: our own input or output).
inline bool Pipe(const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const std::string& in = "", const std::string& out = "") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    int i = in.empty() ? -1 : open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int o = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t x = Spawn(a, i, p[1]);
    close(p[1]);
    pid_t y = Spawn(b, p[0], o);
    close(p[0]);
    if (i >= 0)
        close(i);
    if (o >= 0)
        close(o);
    bool ax = Wait(x), by = Wait(y);
    return ax && by;
}

inline uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The machine's load averages, as /proc/loadavg gives them.
inline std::string Load() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char s[64];
    std::snprintf(s, sizeof s, "load %.2f %.2f %.2f", a, b, c);
    return s;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
    double ours = 0, peer = 0;  // median seconds
};

// Times `ours` and `peer` in turn: A B, B A, A B. Each returns its seconds, or a negative number when
// it failed, which ends the benchmark. The load is printed before each pair.
inline Pair InTurn(const char* what, const std::function<double()>& ours, const std::function<double()>& peer,
                   int pairs = 3) {
    std::vector<double> a, b;
    auto take = [&](const std::function<double()>& f, std::vector<double>& into, const char* side) {
        double s = f();
        if (s < 0) {
            std::fprintf(stderr, "%s: %s failed\n", what, side);
            std::exit(1);
        }
        into.push_back(s);
    };
    for (int i = 0; i < pairs; ++i) {
        std::printf("  %-44s pair %d, %s\n", what, i + 1, Load().c_str());
        std::fflush(stdout);
        if (i % 2 == 0) {
            take(ours, a, "ours");
            take(peer, b, "peer");
        } else {
            take(peer, b, "peer");
            take(ours, a, "ours");
        }
    }
    return {Median(a), Median(b)};
}

}  // namespace bench
