#include "server/deviceserver.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDebug>
#include <QSslSocket>

#include <unistd.h>

#include "server/ethernetserver.h"

namespace Quorvel {
namespace Server {

namespace {
// Waits of the closing sequence after the session has ended.
constexpr int kFlushTimeoutMs = 5000;
constexpr int kDisconnectTimeoutMs = 5000;
// Pause of a connection thread's loop between event passes.
constexpr int kLoopSleepMs = 10;
} // namespace

TDeviceServerClientThread::TDeviceServerClientThread(int socketDescriptor, TDeviceServer *owner,
                                                     QObject *parent)
    : QThread(parent), m_socketDescriptor(socketDescriptor), m_owner(owner)
{
}

TDeviceServerClientThread::~TDeviceServerClientThread() = default;

void TDeviceServerClientThread::run()
{
    auto socket = std::make_unique<QSslSocket>();
    if (!socket->setSocketDescriptor(m_socketDescriptor)) {
        ::close(m_socketDescriptor); // never adopted: nobody else closes it
        return;
    }
    const TEthernetServer *listener = m_owner->GetServer();
    if (listener->IsTls()) {
        socket->setPrivateKey(listener->GetPrivateKey());
        socket->setLocalCertificate(listener->GetCertificate());
        socket->startServerEncryption();
        socket->waitForEncrypted(m_owner->GetHandshakeTimeout());
        for (const QSslError &error : socket->sslHandshakeErrors())
            qDebug() << "SSL Error:" << error.errorString();
        if (!socket->isEncrypted()) {
            socket->abort(); // nothing was said over it: just drop it
            return;
        }
        CompleteConnection(socket.get());
    } else {
        CompleteConnection(socket.get());
    }
    if (socket->state() == QAbstractSocket::ConnectedState) {
        if (socket->bytesToWrite() > 0)
            socket->waitForBytesWritten(kFlushTimeoutMs);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(kDisconnectTimeoutMs);
    }
}

void TDeviceServerClientThread::CompleteConnection(QSslSocket *socket)
{
    bool disconnected = false;
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [&] { disconnected = true; },
                     Qt::DirectConnection);
    while (!disconnected && socket->state() != QAbstractSocket::UnconnectedState) {
        if (m_abort)
            socket->disconnectFromHost();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(kLoopSleepMs);
    }
}

TDeviceServer::TDeviceServer(quint16 port, QObject *parent, bool tls, const QString &keyPath,
                             const QString &certificatePath)
    : m_listener(std::make_unique<TEthernetServer>(
          port, [this](unsigned descriptor) { AcceptConnection(descriptor); }, nullptr, tls, keyPath,
          certificatePath))
    , m_registry(std::make_unique<TClientRegistry>())
    , m_parent(parent)
{
    m_registry->abort = [](TDeviceServerClientThread *thread) { thread->Abort(); };
}

TDeviceServer::~TDeviceServer()
{
    if (m_listener->isListening())
        m_listener->close();
    {
        QMutexLocker lock(&m_registry->mutex);
        m_registry->accepting = false;
        for (TDeviceServerClientThread *thread : m_registry->threads)
            m_registry->abort(thread);
    }
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QMutexLocker lock(&m_registry->mutex);
        if (m_registry->threads.isEmpty())
            break;
        lock.unlock();
        QThread::msleep(1);
    }
    m_registry.reset();
    m_listener.reset();
}

bool TDeviceServer::Start()
{
    return m_listener->Start();
}

int TDeviceServer::GetClientCount() const
{
    QMutexLocker lock(&m_registry->mutex);
    return m_registry->threads.size();
}

void TDeviceServer::AcceptConnection(unsigned descriptor)
{
    auto *thread = new TDeviceServerClientThread(static_cast<int>(descriptor), this, m_parent);
    // The thread leaves the registry on the service thread once it has
    // finished, so the registry never lists a thread that could still touch
    // this object, and nothing deletes a thread that is still running.
    QObject::connect(thread, &QThread::finished, m_listener.get(), [this, thread] {
        Unregister(thread);
        thread->deleteLater();
    });
    QMutexLocker lock(&m_registry->mutex);
    if (!m_registry->accepting) {
        lock.unlock();
        delete thread;
        ::close(static_cast<int>(descriptor));
        return;
    }
    m_registry->threads.append(thread);
    lock.unlock();
    thread->start(QThread::InheritPriority);
}

void TDeviceServer::Unregister(TDeviceServerClientThread *thread)
{
    QMutexLocker lock(&m_registry->mutex);
    m_registry->threads.removeOne(thread);
}

} // namespace Server
} // namespace Quorvel
