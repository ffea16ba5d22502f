// One running instance: the named mutex marks that an instance runs; a local socket beside it lets a
// second start ask the running one to bring its window to the front.
#pragma once

#include <QLocalServer>

#include <functional>
#include <memory>

#include "platform/win32/named_mutex.h"

class CSingleInstance {
public:
    enum class Result { First, Raised, Failed };

    // Creates the mutex. First: this process is the instance; the raise requests of later starts call
    // onRaise. Raised: another instance runs and was asked to come to the front.
    Result Claim(WStringView mutexName, std::function<void()> onRaise);
    void Release();
    // The socket path for a mutex name.
    static QString SocketPath(WStringView mutexName);
    // Raise requests received so far.
    int raiseCount() const { return m_raises; }

private:
    platform::win32::NamedMutex m_mutex;
    std::unique_ptr<QLocalServer> m_server;
    int m_raises = 0;
};
