// Child processes, pipes and inheritable events.
//
// A child is started with posix_spawn from an absolute path and an argument vector: never through a
// shell, never from a string a shell would parse. Every descriptor this layer makes is O_CLOEXEC; a
// child inherits only its standard streams and the descriptors named in SpawnOptions::inheritFds
// (at the same numbers), whatever other descriptors the process holds. The child is watched through a
// pidfd, so Kill can only ever reach this object's own child, and it is reaped only when its Process
// object lets go of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/sync.h"  // WAIT_OBJECT_0, WAIT_TIMEOUT, INFINITE
#include "platform/win32/types.h"

namespace platform::win32 {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    explicit operator bool() const { return IsValid(); }
    // Gives up ownership and returns the descriptor.
    int Release();
    // Closes the held descriptor (if any) and takes fd.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// ---- Pipes -------------------------------------------------------------------------------------

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose two ends are O_CLOEXEC. FALSE with the last error set on failure.
BOOL CreatePipe(Pipe& pipe);

enum class PipeState {
    Data,    // bytes are waiting (count in *available)
    Empty,   // nothing waiting, a writer still holds the other end
    Broken,  // nothing waiting and no writer is left
    Error,   // the question failed (last error set)
};
// Without blocking: how many bytes a pipe's read end holds (FIONREAD), and whether a writer is left.
PipeState PeekPipe(int fd, DWORD* available);

// Reads up to size bytes, waiting at most timeoutMs (INFINITE = 0xFFFFFFFF) for the first byte.
// Returns the byte count (> 0), 0 when no writer is left and nothing is waiting, or -1 on failure
// (last error ERROR_TIMEOUT when nothing came in time).
long ReadPipe(int fd, void* buffer, size_t size, DWORD timeoutMs);

// Writes all bytes unless the reader goes away (never raises SIGPIPE). Returns the bytes written;
// fewer than size means failure (last error ERROR_BROKEN_PIPE or another code).
size_t WritePipe(int fd, const void* data, size_t size);

// Waits at most timeoutMs until fd is readable. WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitReadable(int fd, DWORD timeoutMs);

// ---- Events a child inherits --------------------------------------------------------------------

// A manual-reset event on an eventfd, which a child can inherit by number (pass Fd() in
// SpawnOptions::inheritFds and its number on the child's command line). The child reopens it with
// Adopt. It is O_CLOEXEC in the parent, so no other child inherits it by accident.
class ChildEvent {
public:
    ChildEvent() = default;
    // A new event, clear. FALSE with the last error on failure.
    BOOL Create();
    // Takes an inherited descriptor (in the child). FALSE with ERROR_INVALID_HANDLE when fd is not an
    // eventfd.
    BOOL Adopt(int fd);

    bool IsValid() const { return fd_.IsValid(); }
    int Fd() const { return fd_.Get(); }
    BOOL Set() const;
    BOOL Reset() const;
    bool IsSet() const;
    // WAIT_OBJECT_0 once set (stays set), WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeoutMs) const;
    void Close() { fd_.Reset(); }

private:
    UniqueFd fd_;
};

// ---- Processes ---------------------------------------------------------------------------------

enum class Stdio {
    Inherit,     // the parent's own stream
    Null,        // /dev/null
    Pipe,        // a new pipe; the parent's end is taken with TakeStdIn/TakeStdOut/TakeStdErr
    ToStdOut,    // standard error only: the same place as standard output
    Descriptor,  // the descriptor given in the matching *Fd field (the caller keeps it)
};

struct SpawnOptions {
    // "NAME=value" entries that are added to, or replace, the parent's environment.
    std::vector<std::string> extraEnv;
    // Working folder of the child; empty keeps the parent's.
    std::string workDir;
    Stdio stdIn = Stdio::Null;
    Stdio stdOut = Stdio::Inherit;
    Stdio stdErr = Stdio::Inherit;
    int stdInFd = -1;
    int stdOutFd = -1;
    int stdErrFd = -1;
    // A session of its own (no controlling terminal): the "hidden console" of a tool.
    bool newSession = false;
    // Descriptors the child keeps at the same numbers; every other one above 2 is closed in it.
    std::vector<int> inheritFds;
};

// Reports a process handle's state with Windows codes.
constexpr DWORD kProcessStillActive = STILL_ACTIVE;

// One child process. Move-only. Dropping a Process never stops its child; a child still running then
// is reaped in the background when it ends.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts path (absolute) with argv (argv[0] included; an empty argv uses {path}). FALSE with the
    // last error set when the program cannot be started (ERROR_FILE_NOT_FOUND for a missing program,
    // ERROR_INVALID_PARAMETER for a relative path); the object then stays empty.
    BOOL Spawn(const std::string& path, const std::vector<std::string>& argv,
               const SpawnOptions& options = {});

    bool IsValid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The pidfd: readable once the child has ended. -1 when empty.
    int PidFd() const { return pidfd_.Get(); }

    // The parent's ends of the pipes asked for with Stdio::Pipe (an invalid UniqueFd otherwise, or once
    // taken).
    UniqueFd TakeStdIn() { return std::move(stdin_); }
    UniqueFd TakeStdOut() { return std::move(stdout_); }
    UniqueFd TakeStdErr() { return std::move(stderr_); }

    // Waits for the child's end. WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (empty object).
    DWORD Wait(DWORD timeoutMs = 0xFFFFFFFF);
    bool IsRunning();
    // kProcessStillActive while running; then the exit status, the code given to Kill when it ended
    // by that Kill, or 128 + signal number when a signal ended it. FALSE on an empty object.
    BOOL GetExitCode(DWORD* code);
    // Ends this object's own child (SIGKILL through the pidfd). exitCode is what GetExitCode reports
    // afterwards. TRUE also when the child had already ended; FALSE on an empty object.
    BOOL Kill(DWORD exitCode = 1);
    // Sends another signal (SIGTERM to ask a tool to finish). FALSE when it has ended or on failure.
    BOOL Signal(int sig);
    // Lets go of the child (as the destructor does): it is reaped now if it has ended, else later.
    void Close();

private:
    bool Collect(bool block);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    bool ended_ = false;
    DWORD exitCode_ = 0;
    bool killed_ = false;
    DWORD killCode_ = 0;
};

// The absolute path of a program found in $PATH (or in the folders of path when it is given), or ""
// when there is none. A name holding '/' is returned as it is when it names an executable file.
std::string FindProgram(const std::string& name, const std::string& path = {});

// ---- Command strings ---------------------------------------------------------------------------

// Splits a Windows command string as the Windows shell's argument splitter does: the first argument
// (the program) ends at the first blank, or is taken up to the closing quote when it starts with one;
// in the others, 2n backslashes before a quote give n backslashes and the quote toggles quoting,
// 2n+1 give n backslashes and a literal quote, backslashes before anything else stay as they are,
// and two quotes inside a quoted part give a literal quote and end the quoted part.
std::vector<WString> CommandLineToArgv(WStringView commandLine);

// The inverse for arguments after the program: quotes an argument only when it needs it, so that
// CommandLineToArgv gives it back unchanged.
WString QuoteArgument(WStringView arg);
// Joins a program and its arguments into one command string (the program quoted when it holds
// blanks; it must not hold quotes).
WString BuildCommandLine(const std::vector<WString>& argv);

}  // namespace platform::win32
