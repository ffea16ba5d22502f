/*
 * Starts and supervises child processes behind a Win32-style interface on Linux, together with
 * pipes, an eventfd that parent and child can share, program lookup, and Windows command-line
 * splitting and quoting. Spawn describes the child's descriptors, directory and signal state as
 * posix_spawn actions and then keeps a pidfd, which later waits, signals and reaping go through.
 * Collect records the exit status but leaves the zombie in place; Close reaps it, or hands a child
 * that still runs to a background thread. Failures are reported through the thread's last error,
 * translated from errno.
 */
#include "platform/win32/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"

extern char** environ;

namespace platform::win32 {

namespace {

constexpr idtype_t kPidFdId = static_cast<idtype_t>(3);  // P_PIDFD

// Direct system calls: the C library's header for these lacks C linkage for C++.
int PidFdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int PidFdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// poll() with a millisecond budget that survives EINTR. Returns poll's result.
int PollFor(pollfd* fds, nfds_t count, DWORD timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == INFINITE;
    // A fixed deadline makes a retry wait only for what is left: interrupted after 30 of 100 ms,
    // the next poll gets about 70.
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (!infinite) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With no time left the poll still runs once with 0, so a zero timeout works as a
            // plain state check.
            wait = left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
        }
        int r = ::poll(fds, count, wait);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Moves a descriptor above the standard streams so that the child's dup2 onto 0..2 cannot clobber it.
int AboveStdio(int fd) {
    // A negative fd passes straight through with errno untouched, so callers can wrap an open call
    // and test the result once.
    if (fd < 0 || fd > 2)
        return fd;
    // The original is closed whether or not the move works; after a failure the caller has nothing
    // left to close.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Copies this process's environment without the names that extra sets, then appends extra. With
// A=1 here and A=2 in extra, the child sees just A=2, not two entries whose order would decide.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Without an '=' find returns npos, and substr then takes the whole entry as the name.
        std::string_view name = entry.substr(0, eq);
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            auto xe = x.find('=');
            return std::string_view(x).substr(0, xe) == name;
        });
        if (!replaced)
            env.emplace_back(entry);
    }
    for (const auto& x : extra) env.push_back(x);
    return env;
}

// Reaps a child whose Process let go of it while it still ran.
void ReapInBackground(int pidfd) {
    // Owns pidfd from here on: the thread closes it after the wait, or the branch below does when
    // no thread could be started.
    Thread t = Thread::Start([pidfd]() -> DWORD {
        siginfo_t info{};
        // No WNOHANG and no WNOWAIT: this blocks until the child ends and then removes the zombie.
        while (::waitid(kPidFdId, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return 0;
    });
    if (!t) {
        // No thread: the child stays a zombie until this process ends, which is harmless.
        ::close(pidfd);
    }
}

}  // namespace

// ---- UniqueFd ----------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    // Resetting to the number already held must not close it, or the object would keep a dead
    // descriptor.
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

// ---- Pipes -------------------------------------------------------------------------------------

BOOL CreatePipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps both ends out of unrelated children. The dup2 that Spawn requests gives
    // the child a copy without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // If this process runs with a standard stream closed, pipe2 can hand out a number from 0 to 2.
    fds[0] = AboveStdio(fds[0]);
    fds[1] = AboveStdio(fds[1]);
    // An end whose move failed is already closed, so only the surviving one needs closing.
    if (fds[0] < 0 || fds[1] < 0) {
        SetLastErrorFromErrno();
        if (fds[0] >= 0)
            ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
        return FALSE;
    }
    pipe.read.Reset(fds[0]);
    pipe.write.Reset(fds[1]);
    return TRUE;
}

// Asks for the byte count first and looks for a hang-up only when nothing is buffered, so output
// left behind by a writer that has gone is still reported as Data before the pipe counts as
// Broken. Nothing is consumed.
PipeState PeekPipe(int fd, DWORD* available) {
    if (available)
        *available = 0;
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0) {
        SetLastErrorFromErrno();
        return PipeState::Error;
    }
    if (count > 0) {
        if (available)
            *available = static_cast<DWORD>(count);
        return PipeState::Data;
    }
    pollfd p{fd, POLLIN, 0};
    if (PollFor(&p, 1, 0) < 0) {
        SetLastErrorFromErrno();
        return PipeState::Error;
    }
    if (p.revents & POLLNVAL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return PipeState::Error;
    }
    if (p.revents & (POLLHUP | POLLERR)) {
        // Data may have arrived between the two questions; only an empty pipe is broken.
        if (::ioctl(fd, FIONREAD, &count) == 0 && count > 0) {
            if (available)
                *available = static_cast<DWORD>(count);
            return PipeState::Data;
        }
        SetLastError(ERROR_BROKEN_PIPE);
        return PipeState::Broken;
    }
    return PipeState::Empty;
}

// poll reports a hang-up without being asked for it, so WAIT_OBJECT_0 may also mean that the next
// read returns 0. Process::Wait uses this on a pidfd, which becomes readable when the process
// ends.
DWORD WaitReadable(int fd, DWORD timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r = PollFor(&p, 1, timeoutMs);
    if (r < 0) {
        SetLastErrorFromErrno();
        return WAIT_FAILED;
    }
    if (r == 0)
        return WAIT_TIMEOUT;
    if (p.revents & POLLNVAL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0;
}

// Returns the number of bytes read, 0 at end of stream, or -1 with the last error set. The timeout
// limits the wait for the first data; one successful read ends the call, even if it filled only
// part of the buffer.
long ReadPipe(int fd, void* buffer, size_t size, DWORD timeoutMs) {
    DWORD w = WaitReadable(fd, timeoutMs);
    if (w == WAIT_TIMEOUT) {
        SetLastError(ERROR_TIMEOUT);
        return -1;
    }
    if (w != WAIT_OBJECT_0)
        return -1;
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return -1;
        }
    }
}

// Returns how much was written. A result below size means an error, which is then in the last
// error; the bytes before it have still gone out.
size_t WritePipe(int fd, const void* data, size_t size) {
    // Block SIGPIPE for this thread while writing, and swallow one that our write raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was pending beforehand belongs to someone else and has to stay. Standard
    // signals do not queue, so one raised here would merge with it.
    const bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);

    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int err = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err == EPIPE && !wasPending) {
        // The zero timeout takes the signal if it is there and does not wait otherwise. This must
        // come before the old mask is restored, since unblocking would deliver the signal.
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0)
        SetLastErrorFromErrno(err);
    return done;
}

// ---- ChildEvent --------------------------------------------------------------------------------

BOOL ChildEvent::Create() {
    // Non-blocking mode lets Set and Reset return at once; both read EAGAIN as the event already
    // being in the wanted state.
    int fd = AboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    fd_.Reset(fd);
    return TRUE;
}

// Takes over a descriptor by number, after checking through its /proc link that it really is an
// eventfd. Ownership passes only on success; a rejected fd stays open and remains the caller's.
BOOL ChildEvent::Adopt(int fd) {
    char link[64];
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = fd >= 0 ? ::readlink(path, link, sizeof link - 1) : -1;
    // readlink adds no terminator, so the comparison relies on the returned length.
    if (n <= 0 || std::string_view(link, static_cast<size_t>(n)) != "anon_inode:[eventfd]") {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Our own children must not inherit it any further.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // An eventfd in blocking mode would make Reset hang on an event that is not set. The flag sits
    // on the open file itself, so other processes sharing it are affected too.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fd_.Reset(fd);
    return TRUE;
}

BOOL ChildEvent::Set() const {
    // Each Set adds 1 to the counter, and the event counts as set while the counter is above 0.
    uint64_t one = 1;
    if (::write(fd_.Get(), &one, sizeof one) == sizeof one)
        return TRUE;
    if (errno == EAGAIN)  // the counter is full: it is certainly set
        return TRUE;
    SetLastErrorFromErrno();
    return FALSE;
}

BOOL ChildEvent::Reset() const {
    uint64_t value = 0;
    // One read brings the counter back to 0 however many times Set ran: three Sets need one Reset.
    // EAGAIN means it was 0 already.
    if (::read(fd_.Get(), &value, sizeof value) == sizeof value || errno == EAGAIN)
        return TRUE;
    SetLastErrorFromErrno();
    return FALSE;
}

bool ChildEvent::IsSet() const {
    return fd_.IsValid() && WaitReadable(fd_.Get(), 0) == WAIT_OBJECT_0;
}

// Waiting does not consume the event. It stays set for other waiters until Reset, like a
// manual-reset event.
DWORD ChildEvent::Wait(DWORD timeoutMs) const {
    if (!fd_.IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitReadable(fd_.Get(), timeoutMs);
}

// ---- Process -----------------------------------------------------------------------------------

Process::~Process() {
    Close();
}

Process::Process(Process&& other) noexcept {
    *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is let go first, and if it still runs it goes to the background
        // reaper. Overwriting pidfd_ alone would leave its zombie behind.
        Close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        ended_ = std::exchange(other.ended_, false);
        exitCode_ = other.exitCode_;
        killed_ = std::exchange(other.killed_, false);
        killCode_ = other.killCode_;
    }
    return *this;
}

BOOL Process::Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
    // Whatever happens next, the previous child is gone from this object, even if the new start
    // fails.
    Close();
    // No PATH search takes place here; FindProgram can turn a bare name into a path first.
    if (path.empty() || path[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Checked before anything is set up, because a bad number would otherwise show up only as a
    // general failure to start.
    for (int fd : options.inheritFds) {
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }

    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Frees both spawn objects on each of the return paths below.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // posix_spawn returns its error code instead of setting errno, so the code is passed in.
    auto fail = [](int e) {
        SetLastErrorFromErrno(e);
        return FALSE;
    };

    // Standard streams.
    struct StreamPlan {
        Stdio mode;
        int given;
        int target;
        Pipe* pipe;
        bool childReads;
    } plans[] = {{options.stdIn, options.stdInFd, 0, &in, true},
                 {options.stdOut, options.stdOutFd, 1, &out, false},
                 {options.stdErr, options.stdErrFd, 2, &err, false}};
    for (auto& s : plans) {
        switch (s.mode) {
            case Stdio::Inherit:
                break;
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&actions, s.target, "/dev/null",
                                                 s.childReads ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe:
                // CreatePipe keeps both ends above 2, so redirecting one standard stream cannot
                // overwrite the pipe end meant for the next.
                if (!CreatePipe(*s.pipe))
                    return FALSE;
                posix_spawn_file_actions_adddup2(
                    &actions, s.childReads ? s.pipe->read.Get() : s.pipe->write.Get(), s.target);
                break;
            case Stdio::ToStdOut:
                if (s.target != 2) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return FALSE;
                }
                // File actions run in the order they were added. Stdout's redirection is already
                // in place, so stderr follows it to its new target.
                posix_spawn_file_actions_adddup2(&actions, 1, 2);
                break;
            case Stdio::Descriptor:
                if (s.given < 0) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return FALSE;
                }
                posix_spawn_file_actions_adddup2(&actions, s.given, s.target);
                break;
        }
    }

    // Inherited descriptors keep their numbers (dup2 onto itself clears close-on-exec in the child);
    // everything else above the standard streams is closed, even what another library left open.
    int maxInherit = 2;
    for (int fd : options.inheritFds) {
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
        maxInherit = std::max(maxInherit, fd);
    }
    // Closes the gaps between inherited numbers. With inheritFds {5, 8}, this loop closes 3, 4, 6
    // and 7, and the closefrom below takes 9 and up.
    if (maxInherit <= 4096) {
        for (int fd = 3; fd < maxInherit; ++fd) {
            if (std::find(options.inheritFds.begin(), options.inheritFds.end(), fd) ==
                options.inheritFds.end())
                posix_spawn_file_actions_addclose(&actions, fd);
        }
    }
    // Has to follow the stream redirections: the pipe ends they copy from lie above 2 and may be
    // closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, maxInherit + 1);

    // Changes the directory in the child only. The program path is absolute, so the change does
    // not affect which file is run.
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    // A clean signal state: nothing blocked, every disposition at its default.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session takes the child out of this process's terminal and process group, so Ctrl+C
    // there does not reach it.
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // exec keeps blocked and ignored signals as they are, so without these two settings the
    // calling thread's mask and this process's ignored signals would carry over to the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    // With no argv the path itself becomes argv[0]. The vectors args and env own the strings that
    // cargs and cenv point into, so neither may change once the pointers are taken.
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path} : argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env = BuildEnvironment(options.extraEnv);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargs.data(), cenv.data());
    if (rc != 0)
        return fail(rc);

    // An ended child keeps its pid until it is waited for, unless SIGCHLD is ignored, so the
    // number still names it here even if it has already finished.
    int pidfd = PidFdOpen(pid);
    if (pidfd < 0) {
        // Without a pidfd this object could neither wait for the child nor signal it, so the child
        // is killed and reaped and the start counts as failed. errno is saved first because the
        // cleanup calls may change it.
        int e = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(e);
    }
    pid_ = pid;
    pidfd_.Reset(AboveStdio(pidfd));
    // Only the parent's ends move into the object. For a stream that was not piped, the source is
    // empty and so is the member.
    stdin_ = std::move(in.write);
    stdout_ = std::move(out.read);
    stderr_ = std::move(err.read);
    ended_ = false;
    killed_ = false;
    exitCode_ = 0;
    return TRUE;
}

// Tells whether the child has ended and stores its exit code the first time it finds so; later
// calls answer from ended_. WNOWAIT leaves the zombie, and with it the pid, until Close reaps it.
// A failed wait also gives false.
bool Process::Collect(bool block) {
    if (ended_)
        return true;
    if (!pidfd_.IsValid())
        return false;
    siginfo_t info{};
    int opts = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        if (::waitid(kPidFdId, static_cast<id_t>(pidfd_.Get()), &info, opts) == 0)
            break;
        if (errno != EINTR)
            return false;
    }
    // With WNOHANG, waitid succeeds even if nothing has ended and leaves si_pid at 0.
    if (info.si_pid == 0)
        return false;  // still running
    ended_ = true;
    if (info.si_code == CLD_EXITED) {
        exitCode_ = static_cast<DWORD>(info.si_status);
    } else if (killed_ && info.si_status == SIGKILL) {
        // The code given to Kill counts only if SIGKILL really ended the child. One that exited by
        // itself just before keeps its own code.
        exitCode_ = killCode_;
    } else {
        // The shell convention: a child ended by SIGTERM, signal 15, reports 143.
        exitCode_ = 128u + static_cast<DWORD>(info.si_status);
    }
    return true;
}

DWORD Process::Wait(DWORD timeoutMs) {
    if (!IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (ended_)
        return WAIT_OBJECT_0;
    DWORD w = WaitReadable(pidfd_.Get(), timeoutMs);
    if (w != WAIT_OBJECT_0)
        return w;
    // The pidfd is readable, so the child has ended and the blocking Collect returns promptly with
    // its status.
    return Collect(true) ? WAIT_OBJECT_0 : WAIT_FAILED;
}

bool Process::IsRunning() {
    return IsValid() && !Collect(false);
}

BOOL Process::GetExitCode(DWORD* code) {
    if (!IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Does not wait: a running child yields kProcessStillActive.
    if (code)
        *code = Collect(false) ? exitCode_ : kProcessStillActive;
    return TRUE;
}

// Sends SIGKILL and returns without waiting for the end; Wait does that. A child that has already
// ended gives TRUE and keeps its real exit code.
BOOL Process::Kill(DWORD exitCode) {
    if (!IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Collect(false))
        return TRUE;
    killed_ = true;
    killCode_ = exitCode;
    // ESRCH means the child ended after the check above, which is as good as killed. On other
    // errors killed_ is taken back, so that a later SIGKILL from elsewhere is not reported with
    // killCode_.
    if (PidFdSendSignal(pidfd_.Get(), SIGKILL) != 0 && errno != ESRCH) {
        killed_ = false;
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Unlike Kill, this fails on a child that has ended. It leaves killed_ alone, so SIGKILL sent this
// way shows up as 137.
BOOL Process::Signal(int sig) {
    if (!IsValid() || Collect(false)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (PidFdSendSignal(pidfd_.Get(), sig) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Lets go of the child without killing it. The pipe ends close first, so a child reading its stdin
// can see end of file and one writing to its stdout gets EPIPE.
void Process::Close() {
    stdin_.Reset();
    stdout_.Reset();
    stderr_.Reset();
    if (pidfd_.IsValid()) {
        if (Collect(false)) {
            // Collect only looked at the status; this second wait, without WNOWAIT, removes the
            // zombie.
            siginfo_t info{};
            while (::waitid(kPidFdId, static_cast<id_t>(pidfd_.Get()), &info, WEXITED) < 0 &&
                   errno == EINTR) {
            }
            pidfd_.Reset();
        } else {
            ReapInBackground(pidfd_.Release());
        }
    }
    pid_ = -1;
    ended_ = false;
    killed_ = false;
}

// Gives the path of the first runnable match, or an empty string. A name with a slash is tested as
// it stands, with no search. An empty path argument means $PATH, or the fixed list if that is
// unset.
std::string FindProgram(const std::string& name, const std::string& path) {
    auto runnable = [](const std::string& p) {
        struct stat st {};
        // Directories usually carry the execute bit too, so access alone would accept them.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return runnable(name) ? name : std::string();
    std::string dirs = path;
    if (dirs.empty()) {
        const char* env = std::getenv("PATH");
        dirs = env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
    }
    size_t start = 0;
    // For "/bin:/usr/bin" start goes 0, 5, 14, and 14 is past the length of 13. An empty last
    // part, as after a closing ':', gets one more round and is skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {  // relative $PATH entries are never trusted
            std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
            if (runnable(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// ---- Command strings ---------------------------------------------------------------------------

std::vector<WString> CommandLineToArgv(WStringView cmd) {
    std::vector<WString> out;
    const size_t n = cmd.size();
    // An empty string gives an empty list, without even a program name.
    if (n == 0)
        return out;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

    // The program name: no escapes at all.
    size_t i = 0;
    WString program;
    if (cmd[0] == u'"') {
        // Backslashes are ordinary characters here, so a quoted name ending in one still stops at
        // the next quote.
        for (i = 1; i < n && cmd[i] != u'"'; ++i) program += cmd[i];
        if (i < n)
            ++i;
    } else {
        // A line that starts with a blank yields an empty program name, and its first word becomes
        // argument 1.
        for (; i < n && !blank(cmd[i]); ++i) program += cmd[i];
    }
    out.push_back(std::move(program));

    for (;;) {
        while (i < n && blank(cmd[i])) ++i;
        if (i >= n)
            break;
        WString arg;
        bool quoted = false;
        // Also stops at the end of the text, so a quote left open takes in the rest of the line,
        // blanks included.
        while (i < n) {
            char16_t c = cmd[i];
            if (blank(c) && !quoted)
                break;
            if (c == u'\\') {
                size_t run = 0;
                while (i < n && cmd[i] == u'\\') {
                    ++run;
                    ++i;
                }
                // Backslashes are special only in front of a quote, where each pair becomes one.
                // Three and a quote give one backslash and a literal quote; two and a quote give
                // one backslash, and the quote is left for the next round to open or close the
                // quoted part.
                if (i < n && cmd[i] == u'"') {
                    arg.append(run / 2, u'\\');
                    if (run % 2) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(run, u'\\');
                }
            } else if (c == u'"') {
                ++i;
                if (!quoted) {
                    quoted = true;
                } else if (i < n && cmd[i] == u'"') {
                    arg += u'"';  // "" inside quotes: a literal quote, and the quoted part ends
                    ++i;
                    quoted = false;
                } else {
                    quoted = false;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        // Reached for a bare pair of quotes as well, which is how an empty argument gets through.
        out.push_back(std::move(arg));
    }
    return out;
}

// Writes an argument so that CommandLineToArgv reads it back unchanged. An empty one must be
// quoted, or it would vanish between the blanks. Backslashes alone need no quoting, so C:\dir
// stays as it is.
WString QuoteArgument(WStringView arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\"") == WStringView::npos)
        return WString(arg);
    WString q = u"\"";
    size_t i = 0;
    while (i < arg.size()) {
        size_t run = 0;
        while (i < arg.size() && arg[i] == u'\\') {
            ++run;
            ++i;
        }
        if (i == arg.size()) {
            // These backslashes end up before the closing quote, so they are doubled; a single one
            // would turn that quote into a literal.
            q.append(run * 2, u'\\');
            break;
        }
        if (arg[i] == u'"') {
            // One backslash before a quote becomes three: the parser halves them to one, and the
            // odd one out keeps the quote literal.
            q.append(run * 2 + 1, u'\\');
            q += u'"';
        } else {
            q.append(run, u'\\');
            q += arg[i];
        }
        ++i;
    }
    q += u'"';
    return q;
}

WString BuildCommandLine(const std::vector<WString>& argv) {
    WString line;
    for (size_t k = 0; k < argv.size(); ++k) {
        // The program name is read without escapes, so it gets plain quotes at most. Backslashes
        // doubled as in QuoteArgument would stay doubled when read back.
        if (k == 0) {
            bool needs = argv[0].empty() || argv[0].find_first_of(u" \t") != WString::npos;
            line += needs ? u"\"" + argv[0] + u"\"" : argv[0];
        } else {
            line += u' ';
            line += QuoteArgument(argv[k]);
        }
    }
    return line;
}

}  // namespace platform::win32
