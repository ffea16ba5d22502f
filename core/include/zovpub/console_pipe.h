// A console program run hidden, its standard input fed from a pipe and its standard output and error
// read by a listener thread of the object, which hands every line to FlushOutput.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/types.h"

class CConsolePipe {
public:
    CConsolePipe();

    // One complete line of output, without its line end, in the program's own 8-bit text. LF, CR and
    // backspace each end a line; empty lines are never delivered; a line longer than 1023 bytes is
    // delivered in pieces of 1023. Bytes after the last line end are not delivered. Runs on the
    // listener thread.
    virtual void FlushOutput(const char* line);
    // The listener has stopped reading (the program ended, its output closed, or a stop was asked).
    // Runs on the listener thread, once per successful Launch.
    virtual void ProcessEnded();
    // Does not end a running program. It waits for a running listener; a derived class whose object
    // may be destroyed while its listener runs calls StopListener in its own destructor, so that no
    // line reaches a half-destroyed object.
    virtual ~CConsolePipe();

    CConsolePipe(const CConsolePipe&) = delete;
    CConsolePipe& operator=(const CConsolePipe&) = delete;

    // Starts program (an absolute path) with argv (argv[0] included), never through a shell. With
    // wait, returns after the listener has ended: every line delivered and ProcessEnded called.
    BOOL Launch(const std::string& program, const std::vector<std::string>& argv, BOOL wait);
    // The command-string form: split with the Windows rules into a program and its arguments (never
    // given to a shell). The program is taken as it is when absolute, through the drive table when it
    // is a "X:\..." path, else looked up in $PATH (also without a trailing ".exe").
    BOOL Launch(const WCHAR* commandLine, BOOL wait);

    // Environment entries ("NAME=value") added for the next launches; the default is {"LC_ALL=C"},
    // so that tool output has the untranslated texts its parsers expect.
    void SetChildEnvironment(std::vector<std::string> entries);

    // Bytes written to the program's standard input (fewer when it has closed it).
    DWORD WriteInput(const void* bytes, DWORD count);
    // Closes the program's standard input, so that it sees the end of its input.
    void CloseStdIn();
    // Ends this object's own running program (its exit code then reads 0). FALSE when it has no
    // program (never launched, or its listener has ended) or the termination fails.
    BOOL Kill();
    // The exit code of the program of the last Launch, once its listener has ended: its exit status,
    // 128 + signal number when a signal ended it, the code Kill gives (0), or STILL_ACTIVE while it
    // runs or when its listener was stopped before it ended. Valid from ProcessEnded on.
    DWORD GetLastExitCode() const;

protected:
    // Stops the listener (if one runs and the caller is not the listener) and waits for its end. The
    // program keeps running.
    void StopListener();

private:
    BOOL CreateProcessW(const std::string& program, const std::vector<std::string>& argv);
    BOOL CleanUp();
    int ReadOutput();
    DWORD ListenThread(int output, int pidfd, int stop);

    // Fields in the order of the design; the listener owns the line buffer.
    platform::win32::Process m_process;
    platform::win32::ChildEvent m_stop;
    platform::win32::Thread m_thread;
    DWORD m_threadId = 0;
    std::shared_ptr<platform::win32::UniqueFd> m_stdIn;
    platform::win32::UniqueFd m_stdOut;
    char m_line[1024] = {};
    DWORD m_lineLength = 0;
    char m_delimiter = '\n';
    std::atomic<DWORD> m_exitCode{STILL_ACTIVE};

    std::vector<std::string> m_env{"LC_ALL=C"};
    platform::win32::Mutex m_lock;  // guards the handles against the listener's own clean-up
};
