// THTTPServer, the connections waiting for their request head, and the
// client threads.
#include "web/httpserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QHash>
#include <QMetaObject>
#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>

#include "data/svsdatabase.h"
#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/webroot.h"
#include "foundation/webusers.h"
#include "server/ethernetserver.h"
#include "web/cgitable.h"
#include "web/httpd/cgi.h"
#include "web/httpd/httpd.h"
#include "web/webreply.h"
#include "QvWebClientFiles.h"

namespace Quorvel {
namespace Server {

namespace {

// Every session reads these texts, so they live as long as the program.
const TQK_HTTPServerConfig kEngineConfig = {"/index.html", "/", "Quorvel Server"};

// The engine's receive buffer: a line of a request must fit in it.
constexpr uint32_t kBufferSize = 2048;
// The engine's transmit buffer: a reply leaves in pieces of this size (one
// socket write and one chunk each), so a page of rows goes in a write or
// two instead of one per 2 KB.
constexpr uint32_t kTransmitSize = 16384;
// Closing a finished connection waits at most this long for the peer.
constexpr int kCloseWaitMs = 5000;
// A waiting connection is handed on once this much of its head is there,
// complete or not: the engine then answers an over-long one.
constexpr qint64 kHeadLimit = 16 * 1024;
// Waiting connections are checked against their deadlines this often.
constexpr int kSweepMs = 200;

// True when the bytes hold a whole request head: a request line (blank
// lines before it are skipped, as the engine does) up to an empty line.
bool HeadComplete(const QByteArray &bytes)
{
    int start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    for (int i = bytes.indexOf('\n', start); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        const int next = i + 1;
        if (next < bytes.size() && bytes[next] == '\n')
            return true;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n')
            return true;
    }
    return false;
}

} // namespace

struct THTTPServer::TClientRegistry
{
    std::function<void(THTTPServerClientThread *)> abort;
    QList<THTTPServerClientThread *> threads; // serving a connection (or handed one)
    QList<THTTPServerClientThread *> idle;    // waiting for the next, longest waiting first
    int alive = 0;                            // started and not yet left
    QHash<QString, int> threadsOfPeer;        // of the threads serving
    mutable std::mutex mutex;
    bool accepting = true;
};

// A connection on the server's thread, before it has a client thread.
struct THTTPServer::TWaiting
{
    QSslSocket *socket = nullptr;
    QString peer;
    QDeadlineTimer headDeadline;      // the whole head, from the arrival
    QDeadlineTimer handshakeDeadline; // HTTPS: the handshake, from the arrival
    bool ready = false; // its head is there: it waits for a thread
};

// The waiting connections and their deadline check; lives on the server's
// thread and is the receiver of every waiting socket's signals.
class THTTPServer::TGate : public QObject
{
public:
    std::list<TWaiting> waiting; // in the order of arrival

    // Forgets the connection and closes it.
    void Drop(TWaiting *entry)
    {
        QSslSocket *socket = entry->socket;
        QObject::disconnect(socket, nullptr, this, nullptr);
        waiting.remove_if([entry](const TWaiting &w) { return &w == entry; });
        socket->abort();
        // Possibly inside one of its own signals: deleted once that is over.
        socket->deleteLater();
    }
};

extern "C" int32_t AuthenticateWebRequest(const char *credentials, const char *, void *)
{
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (!settings)
        return 403;
    if (!settings->GetWebAuthAuthenticate())
        return 200;
    const QList<TWebUser> users = settings->GetWebAuthUsers();
    if (users.isEmpty())
        return 403;
    const TWebUser candidate(QByteArray(credentials ? credentials : ""));
    if (!candidate.IsValid())
        return 401;
    bool found = false;
    for (const TWebUser &user : users) // every user compared: the same work whoever asks
        found = (user == candidate) || found;
    return found ? 200 : 401;
}

THTTPServerClientThread::THTTPServerClientThread(THTTPServer *owner, QObject *parent)
    : QThread(parent), m_owner(owner)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

THTTPServerClientThread::~THTTPServerClientThread()
{
    delete m_socket; // only one handed over and never taken
}

void THTTPServerClientThread::Abort()
{
    m_abort = true;
    NetIf_SetAbort(&m_socketHandle);
}

namespace {

// The database a web connection reads now: none that can open while the
// server has no usable one, so every query fails at once instead of
// trying to connect.
Database::TQKSQLSettings CurrentWebProfile(const std::shared_ptr<TQVSSettings> &settings)
{
    if (!settings || GetServerStatus().IsDatabaseError())
        return Database::TQKSQLSettings();
    return settings->GetDb();
}

} // namespace

void THTTPServerClientThread::run()
{
    ServeConnections();
    // Only now, with its database closed, may the server go.
    std::lock_guard<std::mutex> lock(m_owner->m_registry->mutex);
    --m_owner->m_registry->alive;
}

void THTTPServerClientThread::ServeConnections()
{
    Database::TQKSQLSettings profile = CurrentWebProfile(GetServerSettings());
    TSessionDatabase database([&profile]() -> std::unique_ptr<Database::TQVSDatabase> {
        const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
        if (!settings)
            return nullptr;
        auto opened = std::make_unique<Database::TQVSDatabase>(settings, profile);
        if (opened->IsOpen())
            opened->GetBackend()->SetLastingCache(THTTPServer::kPageCacheKiB);
        return opened;
    });

    THTTPServer::TClientRegistry &registry = *m_owner->m_registry;
    std::unique_lock<std::mutex> lock(registry.mutex);
    for (;;) {
        m_handedOver.wait_for(lock, std::chrono::milliseconds(m_owner->m_idleMs.load()),
                              [this] { return m_socket != nullptr || m_leave; });
        if (!m_socket)
            break; // waited long enough, or the server ends
        QSslSocket *socket = m_socket;
        m_socket = nullptr;
        const bool serve = registry.accepting;
        // An abort is the connection's own; the destructor aborts only
        // after this, under the same mutex.
        m_abort = false;
        __atomic_store_n(&m_socketHandle.flags, uint8_t(0), __ATOMIC_SEQ_CST);
        lock.unlock();

        if (serve) {
            // A connection kept from the last one serves only while the
            // server's database is the same.
            const Database::TQKSQLSettings now = CurrentWebProfile(GetServerSettings());
            if (!(now == profile) || database.Failed()) {
                database.Close();
                profile = now;
            }
            Serve(socket, database);
            database.ReleaseMemory();
        } else {
            socket->abort();
            delete socket;
        }

        lock.lock();
        if (!m_owner->ClientFinished(this))
            break;
        // Connections waiting for a thread may take this one.
        emit ConnectionEnded();
    }
    // Out of the lists before the mutex is let go: nothing is handed to a
    // thread that is leaving.
    m_owner->ThreadLeaving(this);
}

void THTTPServerClientThread::Serve(QSslSocket *socket, TSessionDatabase &database)
{
    // Replies leave in one or two writes; never hold one back for an ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    SetWriteGiveUpTime(socket, m_owner->GetWriteGiveUpTime());
    m_socketHandle.socket = socket;
    m_socketHandle.reserved = 0;
    m_socketHandle.tls = 1;

    bool cut = false;
    if (!m_abort) {
        char rx[kBufferSize];
        char tx[kTransmitSize];
        TQK_HTTPSession session;
        HTTPd_InitSession(&session, &database, &m_socketHandle, rx, sizeof rx, tx, sizeof tx);
        session.options = HTTPD_OPT_KEEPALIVE;
        session.authCallback = AuthenticateWebRequest;
        HTTPd_Run(&session, nullptr, nullptr);
        cut = session.writeFailed != 0;
    }
    if (socket->state() == QAbstractSocket::ConnectedState) {
        if (cut) {
            // A reply that could not be sent whole must not end like one
            // that was.
            ResetConnection(socket);
        } else {
            // Every byte reaches the peer before the close, however slowly
            // it reads, unless it stops taking any (then it is reset).
            if (!m_abort)
                FlushToPeer(&m_socketHandle);
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->disconnectFromHost();
                if (socket->state() != QAbstractSocket::UnconnectedState)
                    socket->waitForDisconnected(kCloseWaitMs);
            }
        }
    }
    delete socket;
    m_socketHandle.socket = nullptr;
}

THTTPServer::THTTPServer(unsigned short port, QObject *parent, const QString &, bool tls,
                         const QString &keyPath, const QString &certPath)
    : m_registry(std::make_unique<TClientRegistry>()), m_gate(std::make_unique<TGate>()), m_parent(parent),
      m_writeGiveUpMs(kWriteGiveUpMs)
{
    m_listener = std::make_unique<TEthernetServer>(
        port, [this](unsigned descriptor) { AcceptConnection(descriptor); }, nullptr, tls, keyPath, certPath);
    m_registry->abort = [](THTTPServerClientThread *thread) { thread->Abort(); };
    qstrncpy(m_documentRoot, "/", sizeof m_documentRoot);
    MountWebRoot(QString::fromLatin1(m_documentRoot), true, QvWebClientFiles);
    HTTPd_SetServerConfig(&kEngineConfig);
    Cgi_SetHandlerTable(CgiHandlerTable);

    auto *sweep = new QTimer(m_gate.get());
    sweep->setInterval(kSweepMs);
    QObject::connect(sweep, &QTimer::timeout, m_gate.get(), [this] {
        TGate *gate = m_gate.get();
        QList<TWaiting *> late;
        for (TWaiting &entry : gate->waiting) {
            const bool handshaking = m_listener->IsTls() && !entry.socket->isEncrypted();
            if (!entry.ready && (entry.headDeadline.hasExpired() ||
                                 (handshaking && entry.handshakeDeadline.hasExpired())))
                late.append(&entry);
        }
        for (TWaiting *entry : qAsConst(late)) {
            if (m_listener->IsTls() && !entry->socket->isEncrypted())
                qDebug().noquote() << QStringLiteral("SSL handshake not completed: time-out");
            gate->Drop(entry);
        }
    });
    sweep->start();
}

THTTPServer::~THTTPServer()
{
    if (m_listener->isListening())
        m_listener->close();
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        m_registry->accepting = false;
        if (m_registry->abort) {
            for (THTTPServerClientThread *thread : m_registry->threads)
                m_registry->abort(thread);
        }
        for (THTTPServerClientThread *thread : m_registry->threads + m_registry->idle) {
            thread->m_leave = true;
            thread->m_handedOver.notify_one();
        }
    }
    while (!m_gate->waiting.empty())
        m_gate->Drop(&m_gate->waiting.front());
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        {
            std::lock_guard<std::mutex> lock(m_registry->mutex);
            if (m_registry->alive == 0)
                break;
        }
        QThread::msleep(1);
    }
    // Finished threads and dropped sockets are deleted through the event
    // loop of this thread.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_gate.reset();
    m_registry.reset();
    m_listener.reset();
}

bool THTTPServer::Start()
{
    return m_listener->Start();
}

void THTTPServer::Close()
{
    m_listener->close();
}

int THTTPServer::GetClientCount() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return m_registry->threads.size();
}

int THTTPServer::GetIdleThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return m_registry->idle.size();
}

int THTTPServer::GetWaitingCount() const
{
    return int(m_gate->waiting.size());
}

void THTTPServer::AcceptConnection(unsigned descriptor)
{
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        if (!m_registry->accepting) {
            ::close(int(descriptor)); // nobody adopts it, so the peer learns at once
            return;
        }
    }
    auto *socket = new QSslSocket();
    if (!socket->setSocketDescriptor(int(descriptor))) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    TGate *gate = m_gate.get();
    if (int(gate->waiting.size()) >= m_waitingLimit) {
        // The oldest connection still sending its head makes room.
        auto oldest = std::find_if(gate->waiting.begin(), gate->waiting.end(),
                                   [](const TWaiting &w) { return !w.ready; });
        if (oldest == gate->waiting.end()) {
            socket->abort();
            delete socket;
            return;
        }
        gate->Drop(&*oldest);
    }
    gate->waiting.push_back(TWaiting{socket, socket->peerAddress().toString(), QDeadlineTimer(kHeadTimeMs),
                                     QDeadlineTimer(GetHandshakeTimeout()), false});
    TWaiting *entry = &gate->waiting.back();
    // Only the head is needed here; the rest stays with the system.
    socket->setReadBufferSize(2 * kHeadLimit);

    const auto look = [this, gate, entry] {
        QSslSocket *s = entry->socket;
        if (entry->ready || (m_listener->IsTls() && !s->isEncrypted()))
            return;
        const QByteArray seen = s->peek(kHeadLimit);
        if (!HeadComplete(seen) && seen.size() < kHeadLimit)
            return;
        entry->ready = true;
        QObject::disconnect(s, nullptr, gate, nullptr);
        // Started from the event loop, not from inside the socket's own
        // signal: the socket goes on using itself once this slot returns,
        // and a connection thread may have moved, served and deleted it by
        // then.
        QMetaObject::invokeMethod(gate, [this] { StartWaitingClients(); }, Qt::QueuedConnection);
    };
    QObject::connect(socket, &QIODevice::readyRead, gate, look);
    QObject::connect(socket, &QAbstractSocket::disconnected, gate, [gate, entry] { gate->Drop(entry); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, gate, [this, gate, entry] {
        if (m_listener->IsTls() && !entry->socket->isEncrypted())
            qDebug().noquote() << QStringLiteral("SSL handshake not completed: ") + entry->socket->errorString();
        gate->Drop(entry);
    });
    if (m_listener->IsTls()) {
        QObject::connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), gate,
                         [](const QList<QSslError> &errors) {
                             for (const QSslError &error : errors)
                                 qDebug().noquote() << QStringLiteral("SSL Error: ") + error.errorString();
                         });
        QObject::connect(socket, &QSslSocket::encrypted, gate, look);
        // The handshake starts once the client has said something: one
        // that never does costs a socket, not a TLS context.
        QObject::connect(socket, &QIODevice::readyRead, gate, [this, socket] {
            if (socket->mode() != QSslSocket::UnencryptedMode)
                return;
            socket->setPrivateKey(m_listener->GetPrivateKey());
            socket->setLocalCertificate(m_listener->GetCertificate());
            socket->startServerEncryption(); // takes the bytes that came
        });
    }
}

void THTTPServer::StartWaitingClients()
{
    TGate *gate = m_gate.get();
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    if (!m_registry->accepting)
        return;
    for (auto it = gate->waiting.begin(); it != gate->waiting.end() && m_registry->threads.size() < kMaxClients;) {
        if (!it->ready || m_registry->threadsOfPeer.value(it->peer) >= m_peerShare) {
            ++it;
            continue;
        }
        QSslSocket *socket = it->socket;
        const QString peer = it->peer;
        it = gate->waiting.erase(it);
        socket->setReadBufferSize(0);
        // The thread that has waited least is taken: its stack and caches
        // are the warmest, and the others may reach their time to leave.
        const bool waiting = !m_registry->idle.isEmpty();
        THTTPServerClientThread *thread =
            waiting ? m_registry->idle.takeLast() : new THTTPServerClientThread(this, m_parent);
        socket->moveToThread(thread);
        thread->m_socket = socket;
        thread->m_peer = peer;
        m_registry->threads.append(thread);
        ++m_registry->threadsOfPeer[peer];
        if (waiting) {
            thread->m_handedOver.notify_one();
        } else {
            ++m_registry->alive;
            // Made here, on the server's thread, which also runs the slot.
            QObject::connect(thread, &THTTPServerClientThread::ConnectionEnded, m_gate.get(),
                             [this] { StartWaitingClients(); }, Qt::QueuedConnection);
            thread->setObjectName(QStringLiteral("web client")); // as the system lists the thread
            thread->start(QThread::InheritPriority);
        }
    }
}

bool THTTPServer::ClientFinished(THTTPServerClientThread *thread)
{
    // The caller holds the registry mutex.
    m_registry->threads.removeAll(thread);
    auto share = m_registry->threadsOfPeer.find(thread->m_peer);
    if (share != m_registry->threadsOfPeer.end() && --share.value() <= 0)
        m_registry->threadsOfPeer.erase(share);
    thread->m_peer.clear();
    if (!m_registry->accepting || thread->m_leave || m_registry->idle.size() >= kMaxIdleThreads)
        return false;
    m_registry->idle.append(thread);
    return true;
}

void THTTPServer::ThreadLeaving(THTTPServerClientThread *thread)
{
    // The caller holds the registry mutex.
    m_registry->idle.removeAll(thread);
    m_registry->threads.removeAll(thread);
}

} // namespace Server
} // namespace Quorvel
