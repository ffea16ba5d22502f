/*
 * Lets the named mutex decide which start is the first, and uses a local socket only to pass raise
 * requests. Both sides derive the socket path from the mutex name, so they must claim with the
 * same name. The first start listens and keeps mutex and server until Release; a later one
 * connects, writes its request and lets go of the mutex.
 */
#include "instance.h"

#include <QLocalSocket>

#include "platform/win32/dirs.h"
#include "platform/win32/text.h"

QString CSingleInstance::SocketPath(WStringView mutexName) {
    // The directory has to exist before listen can create the socket in it. A mutex name of Abc
    // gives a path ending in /gui/Abc.sock.
    const std::string dir = platform::win32::RuntimeDir() + "/gui";
    platform::win32::MakeDirs(dir, 0700);
    return QString::fromStdString(dir + "/" + platform::win32::ToUtf8(mutexName) + ".sock");
}

CSingleInstance::Result CSingleInstance::Claim(WStringView mutexName, std::function<void()> onRaise) {
    m_mutex = platform::win32::NamedMutex::Create(mutexName, false);
    if (!m_mutex)
        return Result::Failed;
    const QString path = SocketPath(mutexName);
    if (m_mutex.AlreadyExisted()) {
        QLocalSocket s;
        s.connectToServer(path);
        if (s.waitForConnected(3000)) {
            s.write("raise\n");
            // write only buffers, and no event loop runs here to send the data, so this wait
            // pushes it out before the disconnect.
            s.waitForBytesWritten(3000);
            s.disconnectFromServer();
        }
        m_mutex.Close();
        return Result::Raised;
    }
    // A socket left by an instance that died is replaced.
    QLocalServer::removeServer(path);
    m_server = std::make_unique<QLocalServer>();
    // Must precede listen, because the option is applied when the socket is created.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server->listen(path)) {
        QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(),
                         [this, onRaise = std::move(onRaise)] {
                             // One signal can stand for several waiting connections, so the queue
                             // is drained.
                             while (QLocalSocket* c = m_server->nextPendingConnection()) {
                                 QObject::connect(c, &QLocalSocket::readyRead, c, [this, c, onRaise] {
                                     if (!c->readAll().startsWith("raise"))
                                         return;
                                     ++m_raises;
                                     if (onRaise)
                                         onRaise();
                                     c->disconnectFromServer();
                                 });
                                 // Accepted sockets are children of the server and would otherwise
                                 // pile up until it is destroyed.
                                 QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
                             }
                         });
    }
    return Result::First;
}

// The listener goes before the mutex, so a new start that finds the name free does not meet the
// old server. Destroying the server also ends the callbacks that hold this.
void CSingleInstance::Release() {
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_mutex.Close();
}
