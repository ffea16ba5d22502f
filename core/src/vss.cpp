#include "zovpub/vss.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/text.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"

using namespace platform::win32;

namespace {

// The snapshot the process holds.
struct Snapshot {
    ChildEvent stop;
    Process program;
};

std::mutex g_vssLock;  // one caller at a time, even from two threads
Snapshot g_snapshot;
std::atomic<DWORD> g_stopWaitMs{30000};

// Debug lines go where a debugger's output would: stderr, when asked for with $ZOV_DEBUG_OUTPUT.
void DebugLine(const char* text) {
    if (std::getenv("ZOV_DEBUG_OUTPUT"))
        ::write(2, text, std::char_traits<char>::length(text));
}

WString CallerKey(pid_t pid) {
    return WString(ZOVVSS_KEY) + u"\\" + FromAscii(std::to_string(pid));
}

// Reads the program's answer; "" with the failure text in result when it cannot be read.
bool ReadResult(pid_t caller, WString& result) {
    const WString keyPath = CallerKey(caller);
    RegKey key;
    if (RegKey::Open(keyPath, key) != ERROR_SUCCESS) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, "GetZovVssResult", __FILE__, __LINE__,
                 u"Open key '%s' failed", keyPath);
        result = VSS_GET_RESULT_ERROR;
        return false;
    }
    WString text;
    if (key.GetString(ZOVVSS_RESULT_VALUE, text) != ERROR_SUCCESS) {
        ZovTrace(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, "GetZovVssResult", __FILE__, __LINE__,
                 u"Get value '%s' failed", ZOVVSS_RESULT_VALUE);
        result = VSS_GET_RESULT_ERROR;
        return false;
    }
    if (text.size() > ZOVVSS_RESULT_MAX)
        text.resize(ZOVVSS_RESULT_MAX);
    if (text.empty()) {
        result = VSS_RESULT_ZERO_LEN;
        return false;
    }
    result = std::move(text);
    return true;
}

// Stops a snapshot program: stop event, a bounded wait, then the forced end.
void StopProgram(ChildEvent& stop, Process& program) {
    if (stop.IsValid()) {
        stop.Set();
        stop.Close();
    }
    if (program.IsValid()) {
        if (program.Wait(g_stopWaitMs.load()) != WAIT_OBJECT_0) {
            program.Kill(1);
            program.Wait(INFINITE);
        }
        program.Close();
    }
}

BOOL StopLocked() {
    StopProgram(g_snapshot.stop, g_snapshot.program);
    RegKey::DeleteTree(CallerKey(::getpid()));
    return TRUE;
}

}  // namespace

void ZovSetVssStopWait(DWORD ms) {
    g_stopWaitMs = ms;
}

BOOL ZovStopVss() {
    std::lock_guard<std::mutex> hold(g_vssLock);
    return StopLocked();
}

BOOL ZovStartVss(WCHAR drive, WString& result) {
    return ZovStartVssIn(ZovProgramFolder(), drive, result);
}

BOOL ZovStartVssIn(const std::string& programFolder, WCHAR drive, WString& result) {
    std::lock_guard<std::mutex> hold(g_vssLock);
    StopLocked();

    // The letter goes on the program's command line: A..Z only.
    const WCHAR letter = ToUpper(drive);
    if (letter < u'A' || letter > u'Z') {
        result = VSS_CREATE_ZOVVSS_ERROR;
        SetLastError(ERROR_INVALID_DRIVE);
        return FALSE;
    }

    ChildEvent ready, stop;
    if (!ready.Create() || !stop.Create()) {
        result = VSS_CREATE_EVENT_OBJ_ERROR;
        return FALSE;
    }

    const pid_t self = ::getpid();
    // A key left by an earlier process with the same pid must not pass for this call's answer.
    RegKey::DeleteTree(CallerKey(self));

    std::string folder = programFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    const std::string path = folder + "zovvss";
    std::string driveArg = {static_cast<char>(letter), ':'};
    SpawnOptions options;
    options.inheritFds = {ready.Fd(), stop.Fd()};
    options.newSession = true;
    Process program;
    if (!program.Spawn(
            path,
            {path, driveArg, std::to_string(ready.Fd()), std::to_string(stop.Fd()), std::to_string(self)},
            options)) {
        result = VSS_CREATE_ZOVVSS_ERROR;
        DebugLine("ZovStartVss: CreateProcess return FALSE.\r\n");
        return FALSE;
    }

    // Without limit until it ends or reports; its end counts first, as a snapshot that ended is gone.
    pollfd fds[2] = {{program.PidFd(), POLLIN, 0}, {ready.Fd(), POLLIN, 0}};
    int r;
    while ((r = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        SetLastErrorFromErrno();
        program.Kill(1);
        program.Wait(INFINITE);
        result = VSS_WAIT_OBJECT_ERROR;
        DebugLine("ZovStartVss: end WaitForMultipleObjects FALSE\r\n");
        RegKey::DeleteTree(CallerKey(self));
        return FALSE;
    }
    const bool ended = (fds[0].revents & POLLIN) != 0;

    const bool haveResult = ReadResult(self, result);
    RegKey::DeleteTree(CallerKey(self));
    if (!haveResult) {
        DebugLine("ZovStartVss: end GetZovVssResult FALSE\r\n");
        StopProgram(stop, program);  // a reported snapshot is not left behind
        return FALSE;
    }
    if (ended) {
        DebugLine("ZovStartVss: Ret == WAIT_OBJECT_0 + 0 FALSE\r\n");
        program.Wait(INFINITE);
        return FALSE;
    }

    // The reported path must open for reading.
    UniqueFd check(::open(ToUtf8(result).c_str(), O_RDONLY | O_CLOEXEC));
    if (!check) {
        result = VSS_OPEN_SNAP_ERROR;
        StopProgram(stop, program);
        return FALSE;
    }
    g_snapshot.stop = std::move(stop);
    g_snapshot.program = std::move(program);
    return TRUE;
}
