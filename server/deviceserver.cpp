#include "server/deviceserver.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QDebug>
#include <QSslSocket>

#include <unistd.h>

#include <algorithm>

#include "data/readpool.h"
#include "foundation/servercontext.h"
#include "platform/systemfunctions.h"
#include "server/devicecomms.h"
#include "server/devicemanager.h"
#include "server/ethernetserver.h"

namespace Quorvel {
namespace Server {

namespace {
// Waits of the closing sequence after the session has ended.
constexpr int kFlushTimeoutMs = 5000;
constexpr int kDisconnectTimeoutMs = 5000;
// Pause between event passes while waiting for the session's release.
constexpr int kLoopSleepMs = 10;
// How often the closing listener asks the sessions still open to close.
constexpr qint64 kAbortRepeatMs = 250;
// Descriptors set aside for a device connection while it starts: its
// socket and its thread's event descriptor, and room for what else opens
// meanwhile (the shared read connections are counted on their own).
constexpr int kDescriptorsPerConnection = 4;
// Longest wait for another holder to release an ended session.
constexpr int kReleaseWaitMs = 5000;
} // namespace

TDeviceServerClientThread::TDeviceServerClientThread(int socketDescriptor, TDeviceServer *owner,
                                                     QObject *parent)
    : QThread(parent), m_socketDescriptor(socketDescriptor), m_owner(owner), m_sessionSetup(owner->m_sessionSetup)
{
}

TDeviceServerClientThread::~TDeviceServerClientThread() = default;

void TDeviceServerClientThread::Settle()
{
    if (m_settled)
        return;
    m_settled = true;
    --m_owner->m_registry->opening;
}

void TDeviceServerClientThread::run()
{
    struct TSettleAtEnd
    {
        TDeviceServerClientThread *thread;
        ~TSettleAtEnd() { thread->Settle(); }
    } settleAtEnd{this};
    // Thousands of these threads share the processors with the few that
    // serve them all: the log writer every session's store waits for, the
    // listeners and the web. Below those, a burst of sessions woken by one
    // commit never holds up the next commit or a web reply.
    Platform::LowerThreadPriority(kSessionNiceness);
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
    // The shared pointer's deleter only marks the session; it is deleted
    // below on this thread, which owns its socket and timers.
    auto *raw = new TDeviceComms(nullptr, socket, m_sessionSetup);
    std::shared_ptr<TDeviceComms> session(raw, [](TDeviceComms *s) { s->RequestDelete(); });
    Settle(); // the session holds its descriptors (its database reads use the shared connections)
    session->SetDeviceConnectedCallback(
        [](const Database::TDeviceState &record, int state, std::shared_ptr<TDeviceComms> s) {
            const std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
            return manager && manager->DeviceConnected(record, state, std::move(s));
        });
    session->SetStateUpdatedCallback([raw](const Database::TDeviceState &record) {
        if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager())
            manager->DeviceStateUpdated(record, raw);
    });
    session->SetStateChangedCallback([raw](const Database::TDeviceState &record, int state) {
        if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager())
            manager->DeviceStateChanged(record, state, raw);
    });

    QEventLoop loop;
    QObject::connect(raw, &TDeviceComms::DeviceDisconnected, &loop, &QEventLoop::quit, Qt::DirectConnection);
    // An abort from the service thread arrives as a queued call once the
    // session is published below; one that came earlier is seen through
    // the flag. Both are read and written under the registry mutex, so
    // exactly one of the two paths sees it. Nothing else wakes this thread
    // between the session's ticks.
    bool abortedEarly = false;
    {
        std::lock_guard<std::mutex> lock(m_owner->m_registry->mutex);
        m_loopContext = raw;
        abortedEarly = m_abort;
    }
    session->StartComms();
    if (abortedEarly)
        raw->AbortConnection();
    loop.exec();
    {
        std::lock_guard<std::mutex> lock(m_owner->m_registry->mutex);
        m_loopContext = nullptr;
    }
    session.reset();
    // Normally this thread held the last share. Another holder (the device
    // manager) lets go within its own callbacks; wait a little for it, and
    // never delete a session that is still held.
    QDeadlineTimer deadline(kReleaseWaitMs);
    while (!raw->IsDeleteRequested() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(kLoopSleepMs);
    }
    if (raw->IsDeleteRequested())
        delete raw;
}

void TDeviceServerClientThread::Abort()
{
    m_abort = true;
    // Queued by name: the call carries nothing built on this thread, so the
    // hand-over to the session's thread stays inside Qt's event queue.
    if (m_loopContext)
        QMetaObject::invokeMethod(m_loopContext, "AbortConnection", Qt::QueuedConnection);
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
    TEthernetServer::SetPromisedDescriptors(this, nullptr);
    if (m_listener->isListening())
        m_listener->close();
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        m_registry->accepting = false;
        for (TDeviceServerClientThread *thread : m_registry->threads)
            m_registry->abort(thread);
    }
    // A session busy with a command when the first request came is asked
    // again while it is still open; the connection threads themselves never
    // wake just to look for a request.
    QElapsedTimer sinceAbort;
    sinceAbort.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::unique_lock<std::mutex> lock(m_registry->mutex);
        if (m_registry->threads.isEmpty())
            break;
        if (sinceAbort.elapsed() >= kAbortRepeatMs) {
            for (TDeviceServerClientThread *thread : m_registry->threads)
                m_registry->abort(thread);
            sinceAbort.restart();
        }
        lock.unlock();
        QThread::msleep(1);
    }
    m_registry.reset();
    m_listener.reset();
}

void TDeviceServer::SetSessionSetup(TDeviceComms::TSetup setup)
{
    m_sessionSetup = std::move(setup);
    // The shared read connections open as the sessions need them: what they
    // will still take is never given to a device or a web client first.
    std::function<int()> promised;
    if (std::shared_ptr<Database::TReadConnectionPool> reads = m_sessionSetup.reads)
        promised = [reads] { return reads->DescriptorsToCome(); };
    TEthernetServer::SetPromisedDescriptors(this, std::move(promised));
}

bool TDeviceServer::Start()
{
    return m_listener->Start();
}

int TDeviceServer::GetClientCount() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return m_registry->threads.size();
}

void TDeviceServer::AcceptConnection(unsigned descriptor)
{
    // A connection thread that cannot get its event descriptor ends the
    // process; near the open-file limit the device is turned away instead
    // and connects again later.
    const int opening = m_registry->opening;
    if (!TEthernetServer::HasDescriptorHeadroom((opening + 1) * kDescriptorsPerConnection)) {
        m_listener->RefuseConnection(descriptor);
        return;
    }
    auto *thread = new TDeviceServerClientThread(static_cast<int>(descriptor), this, m_parent);
    // The thread leaves the registry on the service thread once it has
    // finished, so the registry never lists a thread that could still touch
    // this object, and nothing deletes a thread that is still running.
    QObject::connect(thread, &QThread::finished, m_listener.get(), [this, thread] {
        Unregister(thread);
        thread->deleteLater();
    });
    std::unique_lock<std::mutex> lock(m_registry->mutex);
    if (!m_registry->accepting) {
        lock.unlock();
        delete thread;
        ::close(static_cast<int>(descriptor));
        return;
    }
    m_registry->threads.append(thread);
    ++m_registry->opening;
    lock.unlock();
    thread->setObjectName(QStringLiteral("device session")); // as the system lists the thread
    thread->start(QThread::InheritPriority);
}

void TDeviceServer::Unregister(TDeviceServerClientThread *thread)
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    m_registry->threads.removeOne(thread);
}

} // namespace Server
} // namespace Quorvel
