// THTTPServer, the connections waiting for their request head, and the
// client threads.
#include "web/httpserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QHash>
#include <QMetaObject>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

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
constexpr int kHeadLimit = 16 * 1024;
// What a waiting connection may hold of its request: its head and body.
constexpr int kRequestLimit = kHeadLimit + THTTPServer::kBodyLimit;
// Waiting connections are checked against their deadlines this often.
constexpr int kSweepMs = 200;
// A thread that has written a reply on a kept-alive connection waits this
// long for the next request before the connection goes back to waiting
// (only while no other request waits for a thread): a client that asks
// again at once is served without a hand-over.
constexpr int kLingerMs = 5;
// While other connections of its address wait for a thread, a thread
// serves at most this many requests of its connection in a row.
constexpr int kStreak = 256;
// Every this many sweeps, memory freed by the process is given back.
constexpr unsigned kTrimEverySweeps = 10;
// Connections waiting at once, since the last trim, that make the next one worth it.
constexpr size_t kTrimAfterWaiting = 256;
// A thread that has served gives its database's spare memory back once no
// request has come for it this long.
constexpr int kReleaseAfterMs = 1000;

// Where the request head in bytes ends (the index after its empty line),
// or -1 while it is incomplete. Blank lines before the request line are
// skipped, as the engine does.
int HeadEnd(const QByteArray &bytes)
{
    int start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    for (int i = bytes.indexOf('\n', start); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        const int next = i + 1;
        if (next < bytes.size() && bytes[next] == '\n')
            return next + 1;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n')
            return next + 2;
    }
    return -1;
}

// The body length a complete head announces with its Content-Length: 0
// without one, -1 when the engine refuses the head for how it frames a
// body (transfer coding, a length that is not a number of at most 2^31 -
// 1): it is answered without waiting for the body.
qint64 AnnouncedBody(const QByteArray &head)
{
    qint64 length = 0;
    for (const QByteArray &raw : head.split('\n')) {
        const int colon = raw.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = raw.left(colon).toLower();
        if (name == "transfer-encoding")
            return -1;
        if (name != "content-length")
            continue;
        const QByteArray value = raw.mid(colon + 1).trimmed();
        qint64 n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9' || n > 0x7FFFFFFF)
                return -1;
            n = n * 10 + (c - '0');
        }
        if (value.isEmpty() || n > 0x7FFFFFFF)
            return -1;
        length = std::max(length, n);
    }
    return length;
}

// The Basic credentials of a complete head as the engine takes them: the
// token after "Basic " of the last Authorization header, whole or not at
// all.
QByteArray HeadCredentials(const QByteArray &head)
{
    QByteArray credentials;
    for (const QByteArray &raw : head.split('\n')) {
        const int colon = raw.indexOf(':');
        if (colon <= 0 || raw.left(colon).toLower() != "authorization")
            continue;
        const QByteArray value = raw.mid(colon + 1).trimmed();
        if (value.size() < 6 || value.left(5).toLower() != "basic" || (value[5] != ' ' && value[5] != '\t'))
            continue;
        const QByteArray token = value.mid(6).trimmed();
        credentials = token.size() < HTTPD_CREDENTIALS_SIZE ? token : QByteArray();
    }
    return credentials;
}

// True when bytes hold a whole request that a thread may take: its head and
// the body it announces (a head the engine refuses for its body headers
// needs no body). False while any of it is missing, and for a request that
// is refused before a thread takes it (a body over the limit).
bool RequestComplete(const QByteArray &bytes)
{
    const int end = HeadEnd(bytes);
    if (end < 0)
        return false;
    const qint64 body = AnnouncedBody(bytes.left(end));
    if (body > THTTPServer::kBodyLimit || (body > 0 && end + body > kRequestLimit))
        return false;
    return bytes.size() >= end + std::max<qint64>(body, 0);
}

} // namespace

// A kept-alive connection whose reply is written, on its way back from its
// thread to the waiting ones.
struct THTTPServer::TReturned
{
    QSslSocket *socket; // null: only the descriptor is kept
    qintptr descriptor;
    QString peer;
    QByteArray input; // what of its next request the engine has read
};

struct THTTPServer::TClientRegistry
{
    std::function<void(THTTPServerClientThread *)> abort;
    QList<THTTPServerClientThread *> threads; // serving a request (or handed one)
    QList<THTTPServerClientThread *> idle;    // waiting for the next, longest waiting first
    int alive = 0;                            // started and not yet left
    QHash<QString, int> threadsOfPeer;        // of the threads serving
    std::vector<TReturned> returned;
    mutable std::mutex mutex;
    bool accepting = true;
};

// A connection on the server's thread, between its requests.
struct THTTPServer::TWaiting
{
    QSslSocket *socket = nullptr;
    QString peer;
    QByteArray input;                 // bytes of its request read before (by the engine)
    QDeadlineTimer deadline;          // the request; once it is complete, the wait for a thread
    QDeadlineTimer handshakeDeadline; // HTTPS: the handshake, from the arrival
    bool ready = false;               // its request is complete: it waits for a thread
    bool judged = false;              // its credentials passed while its body arrives
    std::list<TWaiting>::iterator self;
    std::list<TWaiting *>::iterator ofPeer;
    std::list<TWaiting *>::iterator inReady;
};

// The waiting connections, their shares and their deadline check; lives on
// the server's thread and is the receiver of every waiting socket's
// signals.
class THTTPServer::TGate : public QObject
{
public:
    // The waiting connections of one peer address, in the order of arrival.
    struct TPeerQueue
    {
        std::list<TWaiting *> waiting; // all, the ready ones included
        std::list<TWaiting *> ready;   // complete requests
    };

    std::list<TWaiting> waiting; // in the order of arrival
    std::unordered_map<QString, TPeerQueue> peers;
    std::list<QString> turns; // addresses with complete requests, next turn first
    unsigned sweeps = 0;
    size_t peakSinceTrim = 0; // most connections waiting at once since the last trim
    // Complete requests waiting for a thread, in all and per address: read
    // by client threads while they decide whether to go on with their
    // connection.
    std::mutex readyMutex;
    int readyCount = 0;
    QHash<QString, int> readyOfPeer;

    void CountReady(const QString &peer, int change)
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        readyCount += change;
        if ((readyOfPeer[peer] += change) <= 0)
            readyOfPeer.remove(peer);
    }

    TWaiting *Add(QSslSocket *socket, const QString &peer, const QByteArray &input, int handshakeMs)
    {
        waiting.push_back(TWaiting{socket, peer, input, QDeadlineTimer(kHeadTimeMs), QDeadlineTimer(handshakeMs),
                                   false, false, {}, {}, {}});
        TWaiting *entry = &waiting.back();
        entry->self = std::prev(waiting.end());
        std::list<TWaiting *> &ofPeer = peers[peer].waiting;
        entry->ofPeer = ofPeer.insert(ofPeer.end(), entry);
        return entry;
    }

    // Forgets the connection and gives its socket back, no longer
    // connected to the gate.
    QSslSocket *Remove(TWaiting *entry)
    {
        QSslSocket *socket = entry->socket;
        QObject::disconnect(socket, nullptr, this, nullptr);
        const auto peer = peers.find(entry->peer);
        peer->second.waiting.erase(entry->ofPeer);
        if (entry->ready) {
            CountReady(entry->peer, -1);
            peer->second.ready.erase(entry->inReady);
            if (peer->second.ready.empty())
                turns.remove(entry->peer);
        }
        if (peer->second.waiting.empty())
            peers.erase(peer);
        waiting.erase(entry->self);
        return socket;
    }

    // Forgets the connection and closes it.
    void Drop(TWaiting *entry)
    {
        QSslSocket *socket = Remove(entry);
        socket->abort();
        // Possibly inside one of its own signals: deleted once that is over.
        socket->deleteLater();
    }

    void MakeReady(TWaiting *entry)
    {
        entry->ready = true;
        CountReady(entry->peer, 1);
        entry->deadline = QDeadlineTimer(kHeadTimeMs);
        TPeerQueue &queue = peers[entry->peer];
        if (queue.ready.empty())
            turns.push_back(entry->peer);
        entry->inReady = queue.ready.insert(queue.ready.end(), entry);
    }

    // Makes room for one more connection of peer when `limit` wait: the
    // address holding most of the places gives up its oldest connection,
    // one still sending its request before one waiting for a thread. False
    // when the new one must go instead: its address already waits with one
    // while every address has only one.
    bool MakeRoom(const QString &peer, int limit)
    {
        if (int(waiting.size()) < limit)
            return true;
        const auto own = peers.find(peer);
        size_t ownCount = own == peers.end() ? 0 : own->second.waiting.size();
        auto top = own;
        size_t topCount = ownCount;
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (it->second.waiting.size() > topCount) {
                top = it;
                topCount = it->second.waiting.size();
            }
        }
        if (topCount >= 2 || (top == own && ownCount >= 1)) {
            const std::list<TWaiting *> &theirs = top->second.waiting;
            auto victim = std::find_if(theirs.begin(), theirs.end(), [](const TWaiting *w) { return !w->ready; });
            Drop(victim != theirs.end() ? *victim : theirs.front());
            return true;
        }
        // Every address waits with a single connection: a new address still
        // gets in, up to twice the limit.
        return ownCount == 0 && int(waiting.size()) < 2 * limit;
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

namespace {

// A plain connection's socket object holds buffers the size of a request
// or more once it has carried one. When it holds no byte in them, the
// connection goes on over a copy of its descriptor and the object is
// deleted: the descriptor, or -1 when the object must stay.
qintptr ShedSocket(QSslSocket *socket)
{
    if (socket->mode() != QSslSocket::UnencryptedMode || socket->bytesAvailable() > 0 ||
        socket->bytesToWrite() > 0 || socket->state() != QAbstractSocket::ConnectedState)
        return -1;
    const int copy = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return -1;
    delete socket; // closes its own descriptor only: the connection stays
    return copy;
}

// The engine's after-request function: one request per run; notes that the
// connection was kept.
bool StopAfterRequest(void *kept)
{
    *static_cast<bool *>(kept) = true;
    return false;
}

} // namespace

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
    QThread *gateThread = m_owner->m_gate->thread();
    std::unique_lock<std::mutex> lock(registry.mutex);
    for (;;) {
        const auto handedOver = [this] { return m_socket != nullptr || m_leave; };
        const int idleMs = m_owner->m_idleMs.load();
        if (!m_handedOver.wait_for(lock, std::chrono::milliseconds(std::min(idleMs, kReleaseAfterMs)), handedOver)) {
            lock.unlock();
            database.ReleaseMemory();
            lock.lock();
            m_handedOver.wait_for(lock, std::chrono::milliseconds(std::max(0, idleMs - kReleaseAfterMs)),
                                  handedOver);
        }
        if (!m_socket)
            break; // waited long enough, or the server ends
        QSslSocket *socket = m_socket;
        m_socket = nullptr;
        const QByteArray input = std::move(m_input);
        m_input.clear();
        const bool serve = registry.accepting;
        // An abort is the request's own; the destructor aborts only after
        // this, under the same mutex.
        m_abort = false;
        __atomic_store_n(&m_socketHandle.flags, uint8_t(0), __ATOMIC_SEQ_CST);
        lock.unlock();

        bool kept = false;
        qintptr descriptor = -1;
        QByteArray leftover;
        if (serve) {
            // A connection kept from the last request serves only while the
            // server's database is the same.
            const Database::TQKSQLSettings now = CurrentWebProfile(GetServerSettings());
            if (!(now == profile) || database.Failed()) {
                database.Close();
                profile = now;
            }
            kept = Serve(socket, input, &leftover, database);
            // While no other request waits for a thread, a next request
            // that follows at once is served here.
            m_streak = 0;
            while (kept && NextRequestFollows(socket, leftover)) {
                QByteArray next;
                kept = Serve(socket, leftover, &next, database);
                leftover = std::move(next);
            }
            if (kept) {
                descriptor = ShedSocket(socket);
                if (descriptor >= 0)
                    socket = nullptr;
                else
                    socket->moveToThread(gateThread); // waits there for its next request
            }
        } else {
            socket->abort();
            delete socket;
        }

        lock.lock();
        if (kept)
            registry.returned.push_back(THTTPServer::TReturned{socket, descriptor, m_peer, leftover});
        const bool stay = m_owner->ClientFinished(this);
        // The kept connection goes back, and requests waiting for a thread
        // may take this one.
        emit ConnectionEnded();
        if (!stay)
            break;
    }
    // Out of the lists before the mutex is let go: nothing is handed to a
    // thread that is leaving.
    m_owner->ThreadLeaving(this);
}

bool THTTPServerClientThread::NextRequestFollows(QSslSocket *socket, const QByteArray &input)
{
    {
        // Another address's request waiting for a thread takes this one
        // now; a request of the same address after a few more of this
        // connection's.
        THTTPServer::TGate &gate = *m_owner->m_gate;
        std::lock_guard<std::mutex> lock(gate.readyMutex);
        const int mine = gate.readyOfPeer.value(m_peer);
        if (gate.readyCount > mine || (mine > 0 && ++m_streak >= kStreak))
            return false;
    }
    QDeadlineTimer linger(kLingerMs);
    for (;;) {
        if (m_abort || socket->state() != QAbstractSocket::ConnectedState)
            return false;
        QByteArray seen = input;
        if (socket->mode() == QSslSocket::UnencryptedMode) {
            // What the socket object holds is looked at on the server's
            // thread; here only what the system holds.
            if (socket->bytesAvailable() > 0)
                return false;
            char buffer[kRequestLimit];
            const ssize_t n = ::recv(int(socket->socketDescriptor()), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                seen.append(buffer, int(n));
        } else {
            seen += socket->peek(kRequestLimit);
        }
        if (RequestComplete(seen))
            return true;
        // Part of a request, or none in time: it waits without a thread.
        if (seen.size() > 0 || linger.hasExpired())
            return false;
        if (socket->mode() == QSslSocket::UnencryptedMode) {
            pollfd wanted{int(socket->socketDescriptor()), POLLIN, 0};
            ::poll(&wanted, 1, int(std::max<qint64>(1, linger.remainingTime())));
        } else {
            socket->waitForReadyRead(int(std::max<qint64>(1, linger.remainingTime())));
        }
    }
}

bool THTTPServerClientThread::Serve(QSslSocket *socket, const QByteArray &input, QByteArray *leftover,
                                    TSessionDatabase &database)
{
    // Replies leave in one or two writes; never hold one back for an ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    SetWriteGiveUpTime(socket, m_owner->GetWriteGiveUpTime());
    m_socketHandle.socket = socket;
    m_socketHandle.reserved = 0;
    m_socketHandle.tls = 1;

    bool cut = false;
    bool kept = false;
    if (!m_abort) {
        char rx[kBufferSize];
        char tx[kTransmitSize];
        TQK_HTTPSession session;
        HTTPd_InitSession(&session, &database, &m_socketHandle, rx, sizeof rx, tx, sizeof tx);
        session.options = HTTPD_OPT_KEEPALIVE;
        session.authCallback = AuthenticateWebRequest;
        if (HTTPd_PutInput(&session, input.constData(), uint32_t(input.size())))
            HTTPd_Run(&session, StopAfterRequest, &kept);
        cut = session.writeFailed != 0;
        kept = kept && !cut && !m_abort && socket->state() == QAbstractSocket::ConnectedState;
        if (kept) {
            const char *held = nullptr;
            const uint32_t count = HTTPd_HeldInput(&session, &held);
            *leftover = QByteArray(held, int(count));
        }
    }
    m_socketHandle.socket = nullptr;
    if (kept)
        return true;
    if (socket->state() == QAbstractSocket::ConnectedState) {
        if (cut) {
            // A reply that could not be sent whole must not end like one
            // that was.
            ResetConnection(socket);
        } else {
            // Every byte reaches the peer before the close, however slowly
            // it reads, unless it stops taking any (then it is reset).
            m_socketHandle.socket = socket;
            if (!m_abort)
                FlushToPeer(&m_socketHandle);
            m_socketHandle.socket = nullptr;
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->disconnectFromHost();
                if (socket->state() != QAbstractSocket::UnconnectedState)
                    socket->waitForDisconnected(kCloseWaitMs);
            }
        }
    }
    delete socket;
    return false;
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
            if (entry.deadline.hasExpired() || (handshaking && entry.handshakeDeadline.hasExpired()))
                late.append(&entry);
        }
        for (TWaiting *entry : qAsConst(late)) {
            if (m_listener->IsTls() && !entry->socket->isEncrypted())
                qDebug().noquote() << QStringLiteral("SSL handshake not completed: time-out");
            gate->Drop(entry);
        }
#ifdef __GLIBC__
        // Connections come and go by the thousand under a flood; what they
        // freed goes back to the system instead of staying with the process.
        // A trim walks the whole heap, so it runs only after such a flood.
        gate->peakSinceTrim = std::max(gate->peakSinceTrim, gate->waiting.size());
        if (++gate->sweeps % kTrimEverySweeps == 0 && gate->peakSinceTrim >= kTrimAfterWaiting) {
            malloc_trim(0);
            gate->peakSinceTrim = gate->waiting.size();
        }
#endif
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
    // Kept-alive connections that came back while the server ended.
    for (const TReturned &returned : m_registry->returned) {
        if (returned.socket) {
            returned.socket->abort();
            delete returned.socket;
        } else {
            ::close(int(returned.descriptor));
        }
    }
    m_registry->returned.clear();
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
#ifdef __GLIBC__
    // A connection's objects are made on this thread and freed on a client
    // thread, or the other way round. With an arena per thread the freed
    // memory stays with the thread that made it, and a flood of
    // connections leaves every arena grown; an arena per processor keeps
    // it shared. Fewer would make the process's thousands of device
    // threads queue for the same arena locks at every allocation.
    static std::once_flag arenas;
    std::call_once(arenas, [] { mallopt(M_ARENA_MAX, std::max(2, QThread::idealThreadCount())); });
#endif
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

int THTTPServer::GetReadyCount() const
{
    std::lock_guard<std::mutex> lock(m_gate->readyMutex);
    return m_gate->readyCount;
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
    Admit(socket, socket->peerAddress().toString(), QByteArray());
}

bool THTTPServer::Admit(QSslSocket *socket, const QString &peer, const QByteArray &input)
{
    TGate *gate = m_gate.get();
    if (socket->state() != QAbstractSocket::ConnectedState || !gate->MakeRoom(peer, m_waitingLimit)) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    TWaiting *entry = gate->Add(socket, peer, input, GetHandshakeTimeout());
    // Only the request is needed here; the rest stays with the system.
    socket->setReadBufferSize(kRequestLimit);

    QObject::connect(socket, &QIODevice::readyRead, gate, [this, entry] { Look(entry); });
    QObject::connect(socket, &QAbstractSocket::disconnected, gate, [gate, entry] { gate->Drop(entry); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, gate, [this, gate, entry] {
        if (m_listener->IsTls() && !entry->socket->isEncrypted())
            qDebug().noquote() << QStringLiteral("SSL handshake not completed: ") + entry->socket->errorString();
        gate->Drop(entry);
    });
    if (m_listener->IsTls() && socket->mode() == QSslSocket::UnencryptedMode) {
        QObject::connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), gate,
                         [](const QList<QSslError> &errors) {
                             for (const QSslError &error : errors)
                                 qDebug().noquote() << QStringLiteral("SSL Error: ") + error.errorString();
                         });
        QObject::connect(socket, &QSslSocket::encrypted, gate, [this, entry] { Look(entry); });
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
    // A kept-alive client may have sent its next request already.
    if (!input.isEmpty() || socket->bytesAvailable() > 0)
        Look(entry);
    return true;
}

void THTTPServer::Look(TWaiting *entry)
{
    QSslSocket *socket = entry->socket;
    if (entry->ready || (m_listener->IsTls() && !socket->isEncrypted()))
        return;
    const QByteArray seen = entry->input + socket->peek(kRequestLimit);
    const int end = HeadEnd(seen);
    if (end < 0) {
        if (seen.size() < kHeadLimit)
            return;
    } else {
        const qint64 body = AnnouncedBody(seen.left(end));
        if (body > kBodyLimit || (body > 0 && end + body > kRequestLimit)) {
            Refuse(entry, 413);
            return;
        }
        if (body > 0 && seen.size() < end + body) {
            // The body is still arriving. A request refused for its
            // credentials is answered now, without waiting for it.
            if (!entry->judged) {
                entry->judged = true;
                const int32_t verdict = AuthenticateWebRequest(HeadCredentials(seen.left(end)).constData(), "", nullptr);
                if (verdict != 200)
                    Refuse(entry, verdict == 403 ? 403 : 401);
            }
            return;
        }
    }
    TGate *gate = m_gate.get();
    QObject::disconnect(socket, nullptr, gate, nullptr);
    gate->MakeReady(entry);
    // Started from the event loop, not from inside the socket's own signal:
    // the socket goes on using itself once this slot returns, and a
    // connection thread may have moved, served and deleted it by then.
    QMetaObject::invokeMethod(gate, [this] { StartWaitingClients(); }, Qt::QueuedConnection);
}

void THTTPServer::Refuse(TWaiting *entry, int status)
{
    QSslSocket *socket = m_gate->Remove(entry);
    char head[256];
    const uint32_t length = HTTPd_FormatErrorHead(status, head, sizeof head);
    socket->write(head, qint64(length));
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that takes nothing more is cut off.
    QTimer::singleShot(kCloseWaitMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost(); // once the head has left
}

void THTTPServer::StartWaitingClients()
{
    TGate *gate = m_gate.get();
    std::vector<TReturned> returned;
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        returned.swap(m_registry->returned);
    }
    for (const TReturned &connection : returned) {
        std::unique_lock<std::mutex> lock(m_registry->mutex);
        const bool accepting = m_registry->accepting;
        lock.unlock();
        QSslSocket *socket = connection.socket;
        if (!socket) {
            socket = new QSslSocket();
            if (!socket->setSocketDescriptor(connection.descriptor)) {
                delete socket;
                ::close(int(connection.descriptor));
                continue;
            }
        }
        if (!accepting) {
            socket->abort();
            delete socket;
            continue;
        }
        // Its thread is done with it: its signals reach the gate again.
        Admit(socket, connection.peer, connection.input);
    }

    std::lock_guard<std::mutex> lock(m_registry->mutex);
    if (!m_registry->accepting)
        return;
    // While several addresses are busy they divide the share.
    int busy = m_registry->threadsOfPeer.size();
    for (const QString &peer : gate->turns)
        busy += m_registry->threadsOfPeer.contains(peer) ? 0 : 1;
    const int share = std::max(1, std::min(m_peerShare, kPeerShare / std::max(1, busy)));
    while (m_registry->threads.size() < kMaxClients) {
        // The next address in turn that is within its share.
        auto turn = std::find_if(gate->turns.begin(), gate->turns.end(), [&](const QString &peer) {
            return m_registry->threadsOfPeer.value(peer) < share;
        });
        if (turn == gate->turns.end())
            break;
        const QString peer = *turn;
        TWaiting *entry = gate->peers[peer].ready.front();
        const bool more = gate->peers[peer].ready.size() > 1;
        gate->turns.erase(turn);
        const QByteArray input = entry->input;
        QSslSocket *socket = gate->Remove(entry);
        if (more)
            gate->turns.push_back(peer); // its next request waits for its next turn
        socket->setReadBufferSize(0);
        // The thread that has waited least is taken: its stack and caches
        // are the warmest, and the others may reach their time to leave.
        const bool waiting = !m_registry->idle.isEmpty();
        THTTPServerClientThread *thread =
            waiting ? m_registry->idle.takeLast() : new THTTPServerClientThread(this, m_parent);
        socket->moveToThread(thread);
        thread->m_socket = socket;
        thread->m_input = input;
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
