#include "platform/win32/named_mutex.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace platform::win32 {

namespace {

// Every process that holds a handle keeps a read lock on this byte (an open-file-description lock,
// independent of the flock that is the mutex itself): a write-lock probe tells whether anyone has it.
constexpr off_t kPresenceByte = 1 << 20;
// The held-mark at the start of the file: "1 <pid>" while a writer holds it, "0" after a release.
constexpr size_t kMarkSize = 32;

std::string MutexDir() {
    return RuntimeDir() + "/mutex";
}

bool SanitizeName(WStringView name, std::string& out) {
    auto strip = [&](std::u16string_view prefix) {
        if (name.size() < prefix.size())
            return;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (FoldCase(name[i]) != FoldCase(prefix[i]))
                return;
        name.remove_prefix(prefix.size());
    };
    strip(u"Global\\");
    strip(u"Local\\");
    if (name.empty() || name == u"." || name == u"..")
        return false;
    for (char16_t c : name)
        if (c == 0 || c == u'/' || c == u'\\')
            return false;
    out = ToUtf8(name);
    return out.size() <= 200;
}

}  // namespace

namespace detail {

struct NamedMutexState {
    std::string path;
    int fd = -1;
    bool writable = false;
    std::mutex m;
    std::condition_variable cv;
    DWORD owner = 0;  // thread id; set before the flock is taken so no other thread of ours tries
    unsigned count = 0;
    std::string reportedMark;    // a read-only holder reports one abandoned mark once
    bool abandonedHere = false;  // a thread of this process ended holding it

    ~NamedMutexState() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace detail

namespace {

// The named mutexes a thread owns. When the thread ends holding one, it is released for the next
// waiter, who gets WAIT_ABANDONED; the held-mark stays so other processes see the same.
struct OwnedByThread {
    DWORD tid = 0;
    std::vector<std::weak_ptr<detail::NamedMutexState>> held;

    ~OwnedByThread() {
        for (auto& weak : held) {
            auto s = weak.lock();
            if (!s)
                continue;
            std::lock_guard<std::mutex> lk(s->m);
            if (s->owner != tid || s->count == 0)
                continue;
            s->count = 0;
            s->abandonedHere = true;
            flock(s->fd, LOCK_UN);
            s->owner = 0;
            s->cv.notify_one();
        }
    }
};

thread_local OwnedByThread t_owned;

}  // namespace

namespace {

std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<detail::NamedMutexState>> g_registry;

bool OthersHoldIt(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPresenceByte;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return false;
    return probe.l_type != F_UNLCK;
}

void WriteMark(int fd, bool held) {
    char mark[kMarkSize];
    memset(mark, ' ', sizeof(mark));
    int n = held ? snprintf(mark, sizeof(mark), "1 %d", static_cast<int>(getpid()))
                 : snprintf(mark, sizeof(mark), "0");
    mark[n] = ' ';
    mark[kMarkSize - 1] = '\n';
    (void)!pwrite(fd, mark, sizeof(mark), 0);
}

std::shared_ptr<detail::NamedMutexState> OpenState(WStringView name, bool openOnly, bool& existed) {
    existed = false;
    std::string fileName;
    if (!SanitizeName(name, fileName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string dir = MutexDir();
    std::string path = dir + "/" + fileName;
    std::lock_guard<std::mutex> reg(g_registryMutex);
    auto it = g_registry.find(path);
    if (it != g_registry.end()) {
        if (auto live = it->second.lock()) {
            existed = true;
            return live;
        }
        g_registry.erase(it);
    }
    if (!openOnly && !MakeDirs(dir, 0755)) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
        return nullptr;
    }
    // Creators in other processes are serialised on the folder, so exactly one sees "created".
    while (flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto state = std::make_shared<detail::NamedMutexState>();
    state->path = path;
    auto finish = [&](DWORD code) {
        ::close(dirFd);
        if (code != ERROR_SUCCESS) {
            SetLastError(code);
            return std::shared_ptr<detail::NamedMutexState>();
        }
        return state;
    };
    int create = openOnly ? 0 : O_CREAT;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create, 0644);
    bool created = false;
    if (fd >= 0) {
        state->writable = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size == 0 && !openOnly) {
            created = true;
            fchmod(fd, 0644);  // the umask must not keep other accounts from opening it
        }
    } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        DWORD code = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
        if (errno == ELOOP)
            code = ERROR_ACCESS_DENIED;
        return finish(code);
    }
    state->fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return finish(ERROR_ACCESS_DENIED);
    existed = OthersHoldIt(fd);
    if (openOnly && !existed)
        return finish(ERROR_FILE_NOT_FOUND);
    struct flock presence {};
    presence.l_type = F_RDLCK;
    presence.l_whence = SEEK_SET;
    presence.l_start = kPresenceByte;
    presence.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &presence) != 0)
        return finish(ErrnoToWin32(errno));
    // A mutex nobody had open starts fresh: a mark left by a holder of an earlier life is no abandonment.
    if (!existed && state->writable && (created || flock(fd, LOCK_EX | LOCK_NB) == 0)) {
        if (!created) {
            WriteMark(fd, false);
            flock(fd, LOCK_UN);
        } else {
            WriteMark(fd, false);
        }
    }
    g_registry[path] = state;
    return finish(ERROR_SUCCESS);
}

}  // namespace

NamedMutex NamedMutex::Create(WStringView name, bool initialOwner) {
    NamedMutex h;
    bool existed = false;
    h.state_ = OpenState(name, false, existed);
    if (!h.state_)
        return NamedMutex();
    h.existed_ = existed;
    if (initialOwner && !existed)
        h.Wait(INFINITE);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

NamedMutex NamedMutex::Open(WStringView name) {
    NamedMutex h;
    bool existed = false;
    h.state_ = OpenState(name, true, existed);
    if (!h.state_)
        return NamedMutex();
    h.existed_ = true;
    SetLastError(ERROR_SUCCESS);
    return h;
}

std::string NamedMutex::LockFilePath(WStringView name) {
    std::string fileName;
    if (!SanitizeName(name, fileName)) {
        SetLastError(ERROR_INVALID_NAME);
        return "";
    }
    return MutexDir() + "/" + fileName;
}

DWORD NamedMutex::Wait(DWORD timeoutMs) const {
    if (!state_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto& s = *state_;
    const DWORD me = GetCurrentThreadId();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> lk(s.m);
        if (s.owner == me) {
            ++s.count;
            return WAIT_OBJECT_0;
        }
        if (timeoutMs == INFINITE) {
            s.cv.wait(lk, [&] { return s.owner == 0; });
        } else if (!s.cv.wait_until(lk, deadline, [&] { return s.owner == 0; })) {
            return WAIT_TIMEOUT;
        }
        s.owner = me;
    }
    // flock has no timeout: poll for a bounded wait, block for an unbounded one.
    bool got = false;
    if (timeoutMs == INFINITE) {
        int rc;
        while ((rc = flock(s.fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        got = rc == 0;
    } else {
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
                got = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            auto now = Clock::now();
            if (now >= deadline)
                break;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    if (!got) {
        int err = errno;
        std::lock_guard<std::mutex> lk(s.m);
        s.owner = 0;
        s.cv.notify_one();
        if (err == EWOULDBLOCK || err == EINTR || timeoutMs != INFINITE)
            return WAIT_TIMEOUT;
        SetLastErrorFromErrno(err);
        return WAIT_FAILED;
    }
    char mark[kMarkSize + 1] = {};
    ssize_t n = pread(s.fd, mark, kMarkSize, 0);
    bool abandoned = n > 0 && mark[0] == '1';
    std::lock_guard<std::mutex> lk(s.m);
    if (s.writable) {
        WriteMark(s.fd, true);
    } else if (abandoned) {
        // Nobody who can clear the mark has held it since: report it once per process.
        std::string seen(mark, static_cast<size_t>(n));
        if (seen == s.reportedMark)
            abandoned = false;
        s.reportedMark = seen;
    }
    if (s.abandonedHere) {
        abandoned = true;
        s.abandonedHere = false;
    }
    s.count = 1;
    t_owned.tid = me;
    std::erase_if(t_owned.held, [](const auto& w) { return w.expired(); });
    t_owned.held.push_back(state_);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

BOOL NamedMutex::Release() const {
    if (!state_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& s = *state_;
    std::lock_guard<std::mutex> lk(s.m);
    if (s.owner != GetCurrentThreadId() || s.count == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--s.count == 0) {
        if (s.writable)
            WriteMark(s.fd, false);
        flock(s.fd, LOCK_UN);
        s.owner = 0;
        s.cv.notify_one();
        std::erase_if(t_owned.held, [&](const auto& w) { return w.expired() || w.lock() == state_; });
    }
    return TRUE;
}

}  // namespace platform::win32
