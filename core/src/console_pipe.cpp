/*
 * Runs a child program with its input and output on pipes and hands the output, cut into lines, to
 * FlushOutput on a listener thread. Launch resolves the program, spawns it and starts
 * ListenThread, which calls ReadOutput until the output closes, the program ends or m_stop is set,
 * then stores the exit code, calls ProcessEnded and cleans up. Changes to the shared handles are
 * made under m_lock; the line buffer belongs to the listener and is used without it. A new launch
 * first stops the listener of the one before.
 */
#include "zovpub/console_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

using namespace platform::win32;

namespace {

constexpr DWORD kPollMs = 100;
constexpr size_t kReadPiece = 255;
// m_line needs one char more than this, since the closing zero can land at index 1023.
constexpr size_t kLineMax = 1023;

bool EndsWithExe(const std::string& s) {
    if (s.size() < 4)
        return false;
    std::string tail = s.substr(s.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".exe";
}

// The program named by the first word of a Windows command string.
std::string ResolveProgram(const WString& name) {
    std::string utf8 = ToUtf8(name);
    if (!utf8.empty() && utf8[0] == '/')
        return utf8;
    if (DriveLetterOf(name) != 0) {
        std::string posix;
        return WindowsPathToPosix(name, posix) ? posix : std::string();
    }
    if (utf8.find('/') != std::string::npos || utf8.find('\\') != std::string::npos)
        return {};  // relative paths depend on the current folder: refused
    std::string found = FindProgram(utf8);
    // The full name is tried first, so for tool.exe a program really called tool.exe wins over one
    // called tool.
    if (found.empty() && EndsWithExe(utf8))
        found = FindProgram(utf8.substr(0, utf8.size() - 4));
    return found;
}

}  // namespace

CConsolePipe::CConsolePipe() = default;

CConsolePipe::~CConsolePipe() {
    CleanUp();
}

void CConsolePipe::FlushOutput(const char*) {}

void CConsolePipe::ProcessEnded() {}

// The entries are read when a program is spawned, so a change reaches the next Launch, not a
// program already running.
void CConsolePipe::SetChildEnvironment(std::vector<std::string> entries) {
    MutexLock hold(m_lock);
    m_env = std::move(entries);
}

BOOL CConsolePipe::Launch(const WCHAR* commandLine, BOOL wait) {
    std::vector<WString> words = CommandLineToArgv(commandLine ? WStringView(commandLine) : WStringView());
    if (words.empty() || words[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string program = ResolveProgram(words[0]);
    if (program.empty()) {
        // Clean-up comes before SetLastError, because the calls it makes could replace the error
        // code.
        CleanUp();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<std::string> argv;
    for (const auto& w : words) argv.push_back(ToUtf8(w));
    return Launch(program, argv, wait);
}

BOOL CConsolePipe::Launch(const std::string& program, const std::vector<std::string>& argv, BOOL wait) {
    CleanUp();

    Thread listener;
    {
        // Held until m_threadId is set. The listener needs this lock for its last steps, so even a
        // program that ends at once cannot bring it to CleanUp too early.
        MutexLock hold(m_lock);
        m_exitCode = STILL_ACTIVE;
        if (!CreateProcessW(program, argv))
            return FALSE;
        if (!m_stop.Create()) {
            DWORD err = GetLastError();
            m_process.Close();
            m_stdIn.reset();
            m_stdOut.Reset();
            SetLastError(err);
            return FALSE;
        }
        const int output = m_stdOut.Get();
        const int pidfd = m_process.PidFd();
        const int stop = m_stop.Fd();
        m_thread = Thread::Start([this, output, pidfd, stop]() { return ListenThread(output, pidfd, stop); });
        if (!m_thread) {
            DWORD err = GetLastError();
            m_stop.Close();
            m_process.Close();
            m_stdIn.reset();
            m_stdOut.Reset();
            SetLastError(err);
            return FALSE;
        }
        m_threadId = m_thread.Id();
        // The wait uses a copy and runs after the lock is released: the listener takes m_lock at
        // its end and closes m_thread, so waiting under the lock would deadlock.
        listener = m_thread;
    }
    if (wait)
        listener.Wait(INFINITE);
    return TRUE;
}

// Needs m_lock held by the caller. The members are filled only after Spawn succeeds.
BOOL CConsolePipe::CreateProcessW(const std::string& program, const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.extraEnv = m_env;
    options.stdIn = Stdio::Pipe;
    options.stdOut = Stdio::Pipe;
    options.stdErr = Stdio::ToStdOut;
    options.newSession = true;  // hidden: no terminal to open
    Process child;
    if (!child.Spawn(program, argv, options))
        return FALSE;
    m_stdIn = std::make_shared<UniqueFd>(child.TakeStdIn());
    m_stdOut = child.TakeStdOut();
    m_process = std::move(child);
    return TRUE;
}

DWORD CConsolePipe::WriteInput(const void* bytes, DWORD count) {
    std::shared_ptr<UniqueFd> in;
    {
        // The copied pointer keeps the descriptor open during the write even if CloseStdIn or
        // CleanUp drops m_stdIn. The child sees end of input only once the last copy is gone.
        MutexLock hold(m_lock);
        in = m_stdIn;
    }
    if (!in || !in->IsValid() || count == 0)
        return 0;
    // Written outside the lock: a full pipe must not hold up Kill or the listener's clean-up.
    return static_cast<DWORD>(WritePipe(in->Get(), bytes, count));
}

void CConsolePipe::CloseStdIn() {
    MutexLock hold(m_lock);
    m_stdIn.reset();
}

// Only ends the program; the listener notices through the pidfd and does the clean-up.
BOOL CConsolePipe::Kill() {
    MutexLock hold(m_lock);
    if (!m_process.IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return m_process.Kill(0);
}

DWORD CConsolePipe::GetLastExitCode() const {
    return m_exitCode;
}

// Returns 1 when the pipe is empty but open, 0 when it is closed and -1 on error. An unfinished
// line stays in m_line for the next call.
int CConsolePipe::ReadOutput() {
    char piece[kReadPiece];
    for (;;) {
        DWORD waiting = 0;
        switch (PeekPipe(m_stdOut.Get(), &waiting)) {
            case PipeState::Broken:
                return 0;
            case PipeState::Error:
                return -1;
            case PipeState::Empty:
                return 1;
            case PipeState::Data:
                break;
        }
        // No more than PeekPipe reported is asked for, so the read does not block and the listener
        // can still see a stop.
        ssize_t n = ::read(m_stdOut.Get(), piece, std::min<size_t>(waiting, sizeof piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : -1;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = piece[i];
            if (c == '\n' || c == '\r' || c == '\b') {
                // Empty lines are dropped, so \r\n ends just one line: ab\r\ncd\n gives ab and cd.
                if (m_lineLength > 0) {
                    m_line[m_lineLength] = '\0';
                    m_lineLength = 0;
                    FlushOutput(m_line);
                }
                continue;
            }
            // An overlong line goes out in pieces: its 1024th char first flushes the 1023 before
            // it.
            if (m_lineLength == kLineMax) {
                m_line[m_lineLength] = '\0';
                m_lineLength = 0;
                FlushOutput(m_line);
            }
            m_line[m_lineLength++] = c;
        }
    }
}

DWORD CConsolePipe::ListenThread(int output, int pidfd, int stop) {
    m_lineLength = 0;
    m_delimiter = '\n';
    int result;
    for (;;) {
        result = ReadOutput();
        if (result != 1)
            break;
        // Wake for the program's end, a stop, or new output (so output is never held up 100 ms).
        pollfd fds[3] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}, {output, POLLIN, 0}};
        int r = ::poll(fds, 3, static_cast<int>(kPollMs));
        if (r < 0 && errno != EINTR) {
            result = -1;
            break;
        }
        // Tested before the program's end, so a stop leaves output still in the pipe unread.
        if (fds[1].revents & POLLIN) {
            result = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            ReadOutput();  // what the program left in the pipe
            result = 0;
            break;
        }
    }
    if (result == 0) {
        // The output closed: the program is ending (or has ended); its exit code decides a tool's
        // success, so wait for it unless a stop is asked.
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
    }
    {
        // The exit code must be taken before CleanUp closes m_process.
        MutexLock hold(m_lock);
        DWORD code = STILL_ACTIVE;
        if (m_process.IsValid() && m_process.GetExitCode(&code))
            m_exitCode = code;
    }
    ProcessEnded();
    CleanUp();
    return static_cast<DWORD>(result);
}

void CConsolePipe::StopListener() {
    Thread listener;
    {
        MutexLock hold(m_lock);
        // The listener comes here through its own CleanUp and must not wait for itself.
        if (!m_thread || m_threadId == GetCurrentThreadId())
            return;
        listener = m_thread;
        m_stop.Set();
    }
    // Never a forced end: the listener only blocks for 100 ms at a time, unless a derived FlushOutput
    // or ProcessEnded blocks, which would make any forced end unsafe as well.
    listener.Wait(INFINITE);
}

BOOL CConsolePipe::CleanUp() {
    StopListener();
    MutexLock hold(m_lock);
    // The listener is still running while it cleans up after itself, so it must be told apart from
    // another thread's view of a running listener.
    const bool onListener = m_thread && m_threadId == GetCurrentThreadId();
    if (m_thread && !onListener && m_thread.IsRunning())
        return TRUE;  // another thread's stop is in progress; that listener cleans up itself
    m_thread.Close();
    m_threadId = 0;
    m_stop.Close();
    m_process.Close();  // the program itself keeps running
    m_stdIn.reset();
    m_stdOut.Reset();
    return TRUE;
}
