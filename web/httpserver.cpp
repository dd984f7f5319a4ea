// THTTPServer and its client threads; the connections that wait on the
// server's thread are the gate's (web/webgate.*).
#include "web/httpserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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
#include "web/webconnection.h"
#include "web/webgate.h"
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
// A head that has not ended within this many bytes is answered 431 and
// closed without a thread.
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
// serves at most this many requests of its connection in a row. 64 clients
// of one address on 48 threads (bench_web.sh): 16 requests in a row cost a
// tenth of the throughput, 256 put the p99 at 170 ms (the waiting clients
// wait out whole streaks); 64 gave the most throughput at a p99 of 10-25 ms.
constexpr int kStreak = 64;
// Every this many sweeps, memory freed by the process is given back.
constexpr unsigned kTrimEverySweeps = 10;
// Connections waiting at once, since the last trim, that make the next one worth it.
constexpr size_t kTrimAfterWaiting = 256;
// A thread that has served gives its database's spare memory back once no
// request has come for it this long.
constexpr int kReleaseAfterMs = 1000;
// What a new client thread opens: its event descriptor and its database's
// files, with room to spare.
constexpr int kDescriptorsPerThread = 8;

// Connections the web may hold on its own part of the reserve, below.
constexpr int kConnectionsOnReserve = 4;

// True when the web may open `needed` more descriptors while it holds
// `connections`. The device port stops taking connections while its reserve
// is all that is left. The web may go down to half that reserve (the rest
// stays for the database, the logs and mail) while it serves only a few
// connections, so its pages still answer while the fleet fills every place;
// beyond those it takes only while twice the reserve stays free, so a flood
// of web clients never keeps a device out.
bool WebHasDescriptors(int needed, int connections)
{
    const int reserve = TEthernetServer::DescriptorReserve();
    if (!TEthernetServer::HasDescriptorsLeft(needed, reserve / 2))
        return false;
    return connections < kConnectionsOnReserve || TEthernetServer::HasDescriptorsLeft(needed, 2 * reserve);
}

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
// thread to the waiting ones; what of its next request was read is in its
// Input.
struct THTTPServer::TReturned
{
    std::unique_ptr<TWebConnection> connection;
    QString peer;
    bool close; // its reply is on its way, and then it ends
};

struct THTTPServer::TClientRegistry
{
    std::function<void(THTTPServerClientThread *)> abort;
    QList<THTTPServerClientThread *> threads; // serving a request (or handed one)
    QList<THTTPServerClientThread *> idle;    // waiting for the next, longest waiting first
    int alive = 0;                            // started and not yet left
    QHash<QString, int> threadsOfPeer;        // of the threads serving
    int pageCacheKiB = 0;                     // granted to the threads' connections in all
    int downloads = 0;                        // threads handed a download of the device log
    int downloadsWaiting = 0;                 // of those, writers waiting for their peers past the holding bounds
    int downloadThreads = THTTPServer::DownloadThreads(); // threads that may make rows of large replies at once
    std::condition_variable rowsFreed;        // a download thread, or a served one, may have come free
    QHash<QString, int> downloadsOfPeer;      // of the threads handed a download, waiting writers included
    std::vector<TReturned> returned;
    mutable std::mutex mutex;
    bool accepting = true;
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

THTTPServerClientThread::~THTTPServerClientThread() = default;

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

// The engine's after-request function: one request per run; notes that the
// connection was kept.
bool StopAfterRequest(void *kept)
{
    *static_cast<bool *>(kept) = true;
    return false;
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
        return std::make_unique<Database::TQVSDatabase>(settings, profile);
    });

    THTTPServer::TClientRegistry &registry = *m_owner->m_registry;
    std::unique_lock<std::mutex> lock(registry.mutex);
    while (AwaitConnection(lock, database)) {
        std::unique_ptr<TWebConnection> connection = std::move(m_connection);
        const int pageCache = m_owner->SharePageCache(this, true);
        const bool serve = registry.accepting;
        // An abort is the request's own; the destructor aborts only after
        // this, under the same mutex.
        m_abort = false;
        __atomic_store_n(&m_socketHandle.flags, uint8_t(0), __ATOMIC_SEQ_CST);
        lock.unlock();

        TServed served = TServed::Closed;
        if (serve) {
            // A connection kept from the last request serves only while the
            // server's database is the same.
            const Database::TQKSQLSettings now = CurrentWebProfile(GetServerSettings());
            if (!(now == profile) || database.Failed()) {
                database.Close();
                profile = now;
            }
            database.SetPageCache(pageCache);
            served = ServeRequests(*connection, database);
        }
        if (served == TServed::Closed)
            connection.reset(); // closed here, not under the lock

        lock.lock();
        // It waits on the server's thread for its next request, or until
        // its reply has reached the peer.
        if (served != TServed::Closed)
            registry.returned.push_back(
                THTTPServer::TReturned{std::move(connection), m_peer, served == TServed::Sending});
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

bool THTTPServerClientThread::AwaitConnection(std::unique_lock<std::mutex> &lock, TSessionDatabase &database)
{
    const auto handedOver = [this] { return m_connection != nullptr || m_leave; };
    const int idleMs = m_owner->m_idleMs.load();
    if (!m_handedOver.wait_for(lock, std::chrono::milliseconds(std::min(idleMs, kReleaseAfterMs)), handedOver)) {
        const int floor = m_owner->SharePageCache(this, false);
        lock.unlock();
        database.SetPageCache(floor);
        database.ReleaseMemory();
        lock.lock();
        m_handedOver.wait_for(lock, std::chrono::milliseconds(std::max(0, idleMs - kReleaseAfterMs)), handedOver);
    }
    return m_connection != nullptr; // else waited long enough, or the server ends
}

THTTPServerClientThread::TServed THTTPServerClientThread::ServeRequests(TWebConnection &connection,
                                                                        TSessionDatabase &database)
{
    TServed served = Serve(connection, database);
    // While no other request waits for a thread, a next request that
    // follows at once is served here.
    m_streak = 0;
    while (served == TServed::Kept && NextRequestFollows(connection))
        served = Serve(connection, database);
    return served;
}

bool THTTPServerClientThread::NextRequestFollows(TWebConnection &connection)
{
    {
        // Another address's request waiting for a thread takes this one
        // now; a request of the same address after a few more of this
        // connection's.
        THTTPServer::TGate &gate = *m_owner->m_gate;
        // A reply still held is sent by the server's thread first. A
        // writer that waited for its peer and never took its turn again
        // (only this thread changes that) makes no more here: the next
        // request waits for a thread of its own.
        if (connection.Held() > 0 || m_writerWaits)
            return false;
        std::lock_guard<std::mutex> lock(gate.readyMutex);
        const int mine = gate.readyOfPeer.value(m_peer);
        if (gate.readyCount > mine || (mine > 0 && ++m_streak >= kStreak))
            return false;
    }
    QDeadlineTimer linger(kLingerMs);
    for (;;) {
        if (m_abort)
            return false;
        const bool open = connection.ReadArrived(kRequestLimit, TWebConnection::TReadUntil::Emptied);
        // A download waits for a thread of its own, as any other would.
        if (RequestComplete(connection.Input()))
            return m_download || !AsksForLargeReply(connection.Input());
        // Part of a request, or none in time: it waits without a thread.
        if (!open || !connection.Input().isEmpty() || linger.hasExpired())
            return false;
        connection.Wait(int(std::max<qint64>(1, linger.remainingTime())));
    }
}

THTTPServerClientThread::TServed THTTPServerClientThread::Serve(TWebConnection &connection,
                                                                TSessionDatabase &database)
{
    connection.SetGiveUpTime(m_owner->GetWriteGiveUpTime());
    // What the peer does not take at once is held, within the bounds, and
    // sent by the server's thread; past them a download's writer waits for
    // its peer without making rows, and lets another download begin; it
    // makes rows again once it has its turn.
    connection.SetHolding(true);
    connection.SetWriterTurns({[this] { m_owner->WriterWaits(this); },
                               [this](int ms) { return m_owner->WriterGoesOn(this, ms); },
                               [this] { m_owner->WriterStops(this); }});
    m_socketHandle.socket = &connection;
    m_socketHandle.reserved = 0;
    m_socketHandle.tls = 1;
    m_socketHandle.ops = WebConnectionOps();

    bool cut = false;
    bool kept = false;
    if (!m_abort) {
        char rx[kBufferSize];
        char tx[kTransmitSize];
        TQK_HTTPSession session;
        HTTPd_InitSession(&session, &database, &m_socketHandle, rx, sizeof rx, tx, sizeof tx);
        session.options = HTTPD_OPT_KEEPALIVE;
        session.authCallback = AuthenticateWebRequest;
        HTTPd_Run(&session, StopAfterRequest, &kept);
        cut = session.writeFailed != 0;
        kept = kept && !cut && !m_abort && !connection.Failed();
        if (kept) {
            // What the engine read of the next request goes back in front.
            const char *held = nullptr;
            const uint32_t count = HTTPd_HeldInput(&session, &held);
            connection.Input().prepend(held, int(count));
            // A peer that has ended its sending side asks nothing more,
            // unless its next request came whole before that end.
            kept = !connection.PeerDone() || RequestComplete(connection.Input());
        }
    }
    m_socketHandle.socket = nullptr;
    connection.SetWriterTurns({});
    if (kept)
        return TServed::Kept;
    if (cut || (m_abort && connection.Held() > 0)) {
        // A reply that could not be sent whole must not end like one that
        // was.
        connection.Reset();
        return TServed::Closed;
    }
    // Every byte reaches the peer before the close, however slowly it
    // reads and whether or not it has ended its own sending, unless it
    // stops taking any (then it is reset): the server's thread sees to it.
    if (!m_abort && !connection.Failed() && (connection.Held() > 0 || connection.Unacknowledged() > 0)) {
        if (connection.Held() == 0)
            connection.WriteLastAndShutDown(nullptr, 0);
        return TServed::Sending;
    }
    connection.Close();
    return TServed::Closed;
}

THTTPServer::THTTPServer(unsigned short port, QObject *parent, const QString &, bool tls,
                         const QString &keyPath, const QString &certPath)
    : m_registry(std::make_unique<TClientRegistry>()),
      m_gate(std::make_unique<TGate>([this](TWaiting *entry) { OnReadable(entry); },
                                     [this](quint64 id) { OnWritable(id); })),
      m_parent(parent),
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
    QObject::connect(sweep, &QTimer::timeout, m_gate.get(), [this] { Sweep(); });
    sweep->start();
}

void THTTPServer::Sweep()
{
    TGate *gate = m_gate.get();
    QList<TWaiting *> late;
    for (TWaiting &entry : gate->waiting) {
        const bool handshaking = !entry.connection->IsEncrypted();
        if (entry.deadline.hasExpired() || (handshaking && entry.handshakeDeadline.hasExpired()))
            late.append(&entry);
    }
    for (TWaiting *entry : qAsConst(late)) {
        if (!entry->connection->IsEncrypted()) {
            qDebug().noquote() << QStringLiteral("SSL handshake not completed: time-out");
            gate->Drop(entry);
        } else if (entry->ready || !entry->connection->Input().isEmpty()) {
            // A request, or part of one, is answered: the client learns
            // that the server was busy and when to ask again.
            Refuse(entry, 503);
        } else {
            Retire(entry);
        }
    }
    gate->DropLateClosing();
    // Replies on their way: acknowledged bytes are progress too; one whose
    // peer has taken nothing for the give-up time is reset, one whose
    // whole reply the peer has acknowledged is closed.
    for (auto it = gate->sending.begin(); it != gate->sending.end();) {
        TGate::TSending &entry = it->second;
        const int now = entry.connection->Unacknowledged();
        if (now < entry.unacknowledged)
            entry.deadline.setRemainingTime(entry.connection->GiveUpTime());
        entry.unacknowledged = now;
        const bool done = entry.close && entry.connection->Held() == 0 && (now == 0 || entry.connection->SystemDone());
        if (!done && !entry.deadline.hasExpired()) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        std::unique_ptr<TWebConnection> connection = gate->EndSending(it);
        if (done)
            connection->Close();
        else
            connection->Reset();
        it = next;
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
    while (!m_gate->closing.empty())
        m_gate->EndClosing(m_gate->closing.begin());
    while (!m_gate->sending.empty())
        m_gate->EndSending(m_gate->sending.begin())->Reset();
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
    m_registry->returned.clear();
    // Finished threads are deleted through the event loop of this thread.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_gate.reset();
    m_registry.reset();
    m_listener.reset();
}

bool THTTPServer::Start()
{
    if (!m_listener->Start())
        return false;
    if (m_listener->IsTls()) {
        QString error;
        m_tls = TWebTls::Make(m_listener->GetPrivateKey().toPem(), m_listener->GetCertificate().toPem(), &error);
        // Without it every handshake fails, as with a key that does not
        // belong to the certificate.
        if (!m_tls)
            qDebug().noquote() << QStringLiteral("SSL Error: ") + error;
    }
    return true;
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

int THTTPServer::GetPageCacheKiB() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return m_registry->pageCacheKiB;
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

int THTTPServer::GetSendingCount() const
{
    return m_gate->sendingCount.load();
}

int THTTPServer::GetReadyCount() const
{
    std::lock_guard<std::mutex> lock(m_gate->readyMutex);
    return m_gate->readyCount;
}

namespace {

// The peer's address as the server lists it; empty when it has none.
QString PeerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return QString();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address)).toString();
}

} // namespace

int THTTPServer::ConnectionsHeld() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return ConnectionsHeldLocked();
}

int THTTPServer::ConnectionsHeldLocked() const
{
    return int(m_gate->Held()) + int(m_registry->threads.size());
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
    const int fd = int(descriptor);
    const QString peer = PeerOf(fd);
    if (m_gate->PastShare(peer, m_waitingLimit)) {
        // Every place is held and this address holds more than its part:
        // closed here, before anything of it is read, with a reset (nothing
        // of it lingers), so that a flood from a few addresses costs the
        // accepting thread next to nothing and the listen queue keeps room.
        const struct linger hard = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        return;
    }
    if (!WebHasDescriptors(1, ConnectionsHeld())) {
        // Closed at once, and accepting pauses for a moment.
        m_listener->RefuseConnection(descriptor);
        return;
    }
    // Replies leave in one or two writes; never hold one back for an ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const bool encrypted = m_listener->IsTls();
    if (encrypted && !m_tls) {
        ::close(fd);
        return;
    }
    Admit(std::make_unique<TWebConnection>(fd, encrypted ? m_tls : nullptr), peer);
}

bool THTTPServer::Admit(std::unique_ptr<TWebConnection> connection, const QString &peer)
{
    TGate *gate = m_gate.get();
    if (connection->Failed() || !gate->MakeRoom(peer, m_waitingLimit))
        return false; // closed as it goes
    TWaiting *entry = gate->Add(std::move(connection), peer, GetHandshakeTimeout());
    // A kept-alive client may have sent its next request already. A new TLS
    // client is left until it says something: one that never does costs a
    // socket, not a TLS session.
    if (entry->connection->IsEncrypted())
        OnReadable(entry);
    return true;
}

void THTTPServer::SendRest(std::unique_ptr<TWebConnection> connection, const QString &peer, bool close)
{
    if (connection->Failed())
        return;
    TGate *gate = m_gate.get();
    // Its place is made like a new connection's; a reply cut short ends
    // with a reset.
    if (!gate->MakeRoom(peer, m_waitingLimit)) {
        connection->Reset();
        return;
    }
    OnWritable(gate->Send(std::move(connection), peer, close));
}

void THTTPServer::OnWritable(quint64 id)
{
    TGate *gate = m_gate.get();
    const auto it = gate->sending.find(id);
    TGate::TSending &entry = it->second;
    TWebConnection &connection = *entry.connection;
    if (connection.Held() > 0) {
        const qint64 given = connection.SendHeld();
        if (given < 0) {
            gate->EndSending(it); // reset as it failed
            return;
        }
        if (given > 0)
            entry.deadline.setRemainingTime(connection.GiveUpTime());
        if (connection.Held() > 0) {
            gate->WatchSending(id, entry);
            return;
        }
    }
    if (!entry.close) {
        // The whole reply is with the system: a kept-alive connection waits
        // for its next request.
        const QString peer = entry.peer;
        Admit(gate->EndSending(it), peer);
        return;
    }
    // A whole reply is followed by the end of the sending side; the
    // connection is closed once the peer has acknowledged it all (the sweep
    // looks). What the peer sends meanwhile is dropped; its reset ends the
    // connection, its end of sending does not: the reply still goes.
    connection.WriteLastAndShutDown(nullptr, 0);
    connection.Input().clear();
    if (!connection.PeerDone() && connection.ReadArrived(TGate::kReadAtClose)) {
        gate->WatchSending(id, entry);
        return;
    }
    if (connection.Failed()) {
        gate->EndSending(it);
        return;
    }
    // Both sides have ended sending: the descriptor would be reported
    // without pause. The sweep alone watches it now.
    gate->Unwatch(connection);
}

void THTTPServer::Retire(TWaiting *entry)
{
    const QString peer = entry->peer;
    std::unique_ptr<TWebConnection> connection = m_gate->Remove(entry);
    // A reply the peer has not yet acknowledged goes whole before the close.
    if (!connection->Failed() && connection->Unacknowledged() > 0) {
        OnWritable(m_gate->Send(std::move(connection), peer, true));
        return;
    }
    // Ended in order: a TLS peer that said close_notify gets the server's.
    connection->Close();
}

void THTTPServer::OnReadable(TWaiting *entry)
{
    TWebConnection &connection = *entry->connection;
    if (entry->ready)
        return;
    if (!connection.IsEncrypted()) {
        QString error;
        const TWebConnection::THandshake step = connection.Handshake(&error);
        if (step == TWebConnection::THandshake::Failed) {
            qDebug().noquote() << QStringLiteral("SSL handshake not completed: ") + error;
            m_gate->Drop(entry);
            return;
        }
        // Watched for what the handshake waits for now.
        m_gate->Watch(entry->id, connection, EPOLL_CTL_MOD);
        if (step == TWebConnection::THandshake::Waiting)
            return;
    }
    const bool open = connection.ReadArrived(kRequestLimit);
    if (connection.IsTls()) // a TLS read may wait for room to write, and back
        m_gate->Watch(entry->id, connection, EPOLL_CTL_MOD);
    // A peer that has ended its side is still answered a whole request.
    if (!open && !RequestComplete(connection.Input())) {
        Retire(entry);
        return;
    }
    Look(entry);
}

void THTTPServer::Look(TWaiting *entry)
{
    const QByteArray &seen = entry->connection->Input();
    const int end = HeadEnd(seen);
    if (end < 0) {
        // A head that has reached the bound without its end is refused
        // here: a thread only ever takes a whole request.
        if (seen.size() >= kHeadLimit)
            Refuse(entry, 431);
        return;
    }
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
    m_gate->MakeReady(entry);
    entry->deadline = QDeadlineTimer(m_threadWaitMs);
    QMetaObject::invokeMethod(m_gate.get(), [this] { StartWaitingClients(); }, Qt::QueuedConnection);
}

void THTTPServer::Refuse(TWaiting *entry, int status)
{
    const QString peer = entry->peer;
    std::unique_ptr<TWebConnection> connection = m_gate->Remove(entry);
    char head[256];
    const uint32_t length = HTTPd_FormatErrorHead(status, head, sizeof head);
    connection->WriteLastAndShutDown(head, int(length));
    m_gate->Linger(std::move(connection), peer);
}

void THTTPServer::StartWaitingClients()
{
    TGate *gate = m_gate.get();
    std::vector<TReturned> returned;
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        returned.swap(m_registry->returned);
        if (!m_registry->accepting)
            return; // the returned connections close as they go
    }
    // Their threads are done with them: they wait here again, once their
    // replies are on their way.
    for (TReturned &connection : returned) {
        if (connection.close || connection.connection->Held() > 0)
            SendRest(std::move(connection.connection), connection.peer, connection.close);
        else
            Admit(std::move(connection.connection), connection.peer);
    }

    std::lock_guard<std::mutex> lock(m_registry->mutex);
    if (!m_registry->accepting)
        return;
    // Writers waiting for their peers past the holding bounds count against
    // their addresses only.
    while (m_registry->threads.size() - m_registry->downloadsWaiting < kMaxClients) {
        // The next address in turn within its parts whose request is no
        // download, or a download while download threads are free (writers
        // going on again first, unless their own address's part holds them
        // back).
        const TShares shares = Shares();
        const bool rowsFull = m_registry->downloads - m_registry->downloadsWaiting + WritersGoingNext(shares) >=
                              m_registry->downloadThreads;
        const QSet<QString> downloadFirst = gate->DownloadFirst();
        auto turn = std::find_if(gate->turns.begin(), gate->turns.end(), [&](const QString &peer) {
            const bool download = downloadFirst.contains(peer);
            return MayBegin(peer, download, shares) && !(download && rowsFull);
        });
        if (turn == gate->turns.end())
            break;
        const QString peer = *turn;
        TWaiting *entry = gate->peers[peer].ready.front();
        const bool more = gate->peers[peer].ready.size() > 1;
        gate->turns.erase(turn);
        if (more)
            gate->turns.push_back(peer); // its next request waits for its next turn
        if (m_registry->idle.isEmpty() && !WebHasDescriptors(kDescriptorsPerThread, ConnectionsHeldLocked())) {
            // A thread that cannot get its descriptors would end the
            // process: the request is refused instead.
            Refuse(entry, 503);
            continue;
        }
        const bool download = entry->download;
        HandOver(gate->Remove(entry), peer, download);
    }
}

void THTTPServer::HandOver(std::unique_ptr<TWebConnection> connection, const QString &peer, bool download)
{
    // The caller holds the registry mutex. The thread that has waited least
    // is taken: its stack and caches are the warmest, and the others may
    // reach their time to leave.
    const bool waiting = !m_registry->idle.isEmpty();
    THTTPServerClientThread *thread =
        waiting ? m_registry->idle.takeLast() : new THTTPServerClientThread(this, m_parent);
    thread->m_connection = std::move(connection);
    thread->m_peer = peer;
    thread->m_download = download;
    m_registry->downloads += int(download);
    if (download) {
        ++m_registry->downloadsOfPeer[peer];
        // A writer that gave way to this address's download may go on.
        m_registry->rowsFreed.notify_all();
    }
    m_registry->threads.append(thread);
    ++m_registry->threadsOfPeer[peer];
    if (waiting) {
        thread->m_handedOver.notify_one();
        return;
    }
    ++m_registry->alive;
    // Made here, on the server's thread, which also runs the slot.
    QObject::connect(thread, &THTTPServerClientThread::ConnectionEnded, m_gate.get(),
                     [this] { StartWaitingClients(); }, Qt::QueuedConnection);
    QObject::connect(thread, &THTTPServerClientThread::RowsFreed, m_gate.get(),
                     [this] { StartWaitingClients(); }, Qt::QueuedConnection);
    thread->setObjectName(QStringLiteral("web client")); // as the system lists the thread
    thread->start(QThread::InheritPriority);
}

bool THTTPServer::ClientFinished(THTTPServerClientThread *thread)
{
    // The caller holds the registry mutex.
    m_registry->threads.removeAll(thread);
    m_registry->rowsFreed.notify_all();
    auto share = m_registry->threadsOfPeer.find(thread->m_peer);
    if (share != m_registry->threadsOfPeer.end() && --share.value() <= 0)
        m_registry->threadsOfPeer.erase(share);
    DownloadEnded(thread);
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
    m_registry->pageCacheKiB -= thread->m_pageCacheKiB;
    thread->m_pageCacheKiB = 0;
    DownloadEnded(thread);
}

void THTTPServer::DownloadEnded(THTTPServerClientThread *thread)
{
    // The caller holds the registry mutex.
    if (!thread->m_download)
        return;
    --m_registry->downloads;
    m_registry->downloadsWaiting -= int(thread->m_writerWaits);
    m_registry->rowsFreed.notify_all();
    auto held = m_registry->downloadsOfPeer.find(thread->m_peer);
    if (held != m_registry->downloadsOfPeer.end() && --held.value() <= 0)
        m_registry->downloadsOfPeer.erase(held);
    thread->m_download = false;
    thread->m_writerWaits = false;
    thread->m_goingOn = false;
}

void THTTPServer::WriterWaits(THTTPServerClientThread *thread)
{
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        if (!thread->m_download || thread->m_writerWaits)
            return;
        thread->m_writerWaits = true;
        ++m_registry->downloadsWaiting;
        m_registry->rowsFreed.notify_all();
    }
    // Another download may take the rows this one no longer makes.
    emit thread->RowsFreed();
}

bool THTTPServer::WriterGoesOn(THTTPServerClientThread *thread, int waitMs)
{
    {
        std::unique_lock<std::mutex> lock(m_registry->mutex);
        if (!thread->m_writerWaits)
            return true;
        // It makes rows again only once a download thread is free for it,
        // and a thread of the served ones (such writers go before downloads
        // that wait for a thread), and while its address makes rows with
        // less than its present part or no other address's download waits
        // that the gate would hand over. Aborted, it gets no turn.
        thread->m_goingOn = true;
        const auto ends = [&] { return thread->m_abort || !m_registry->accepting; };
        const auto mayGoOn = [&] {
            return m_registry->downloads - m_registry->downloadsWaiting < m_registry->downloadThreads &&
                   m_registry->threads.size() - m_registry->downloadsWaiting < kMaxClients &&
                   !GivesWay(thread->m_peer, Shares());
        };
        if (!m_registry->rowsFreed.wait_for(lock, std::chrono::milliseconds(waitMs),
                                            [&] { return ends() || mayGoOn(); }) ||
            ends())
            return false;
        thread->m_goingOn = false;
        thread->m_writerWaits = false;
        --m_registry->downloadsWaiting;
    }
    // Its address's rows have grown: another of its writers may give way
    // now, and no longer hold back a waiting download.
    emit thread->RowsFreed();
    return true;
}

void THTTPServer::WriterStops(THTTPServerClientThread *thread)
{
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        if (!thread->m_goingOn)
            return;
        thread->m_goingOn = false;
    }
    // A download it held back may begin.
    emit thread->RowsFreed();
}

THTTPServer::TShares THTTPServer::Shares() const
{
    // The caller holds the registry mutex.
    QSet<QString> busy;
    QSet<QString> downloading;
    for (auto it = m_registry->threadsOfPeer.cbegin(); it != m_registry->threadsOfPeer.cend(); ++it)
        busy.insert(it.key());
    for (auto it = m_registry->downloadsOfPeer.cbegin(); it != m_registry->downloadsOfPeer.cend(); ++it)
        downloading.insert(it.key());
    {
        std::lock_guard<std::mutex> lock(m_gate->readyMutex);
        for (auto it = m_gate->readyOfPeer.cbegin(); it != m_gate->readyOfPeer.cend(); ++it)
            busy.insert(it.key());
        for (auto it = m_gate->readyDownloadsOfPeer.cbegin(); it != m_gate->readyDownloadsOfPeer.cend(); ++it)
            downloading.insert(it.key());
    }
    return {std::max(1, std::min(m_peerShare, kPeerShare / std::max(1, int(busy.size())))),
            std::max(1, m_registry->downloadThreads / std::max(1, int(downloading.size())))};
}

bool THTTPServer::MayBegin(const QString &peer, bool download, const TShares &shares) const
{
    // The caller holds the registry mutex.
    return m_registry->threadsOfPeer.value(peer) < shares.threads &&
           (!download ||
            (m_registry->downloadsOfPeer.value(peer) < shares.downloads && m_registry->downloads < kMaxDownloadThreads));
}

bool THTTPServer::GivesWay(const QString &peer, const TShares &shares) const
{
    // The caller holds the registry mutex.
    int making = 0;
    for (const THTTPServerClientThread *thread : m_registry->threads)
        making += thread->m_peer == peer && thread->m_download && !thread->m_writerWaits;
    if (making < shares.downloads)
        return false;
    // Only a download the gate hands over next: one behind a page of its
    // address waits for that page's turn.
    const QSet<QString> downloadFirst = m_gate->DownloadFirst();
    return std::any_of(downloadFirst.cbegin(), downloadFirst.cend(),
                       [&](const QString &other) { return other != peer && MayBegin(other, true, shares); });
}

int THTTPServer::WritersGoingNext(const TShares &shares) const
{
    // The caller holds the registry mutex.
    int next = 0;
    for (const THTTPServerClientThread *thread : m_registry->threads)
        next += thread->m_goingOn && !GivesWay(thread->m_peer, shares);
    return next;
}

void THTTPServer::SetDownloadThreads(int threads)
{
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        m_registry->downloadThreads = threads;
        m_registry->rowsFreed.notify_all();
    }
    QMetaObject::invokeMethod(m_gate.get(), [this] { StartWaitingClients(); }, Qt::QueuedConnection);
}

int THTTPServer::DownloadThreads()
{
    static const int threads = std::clamp(QThread::idealThreadCount(), 2, kMaxClients / 2);
    return threads;
}

int THTTPServer::SharePageCache(THTTPServerClientThread *thread, bool busy)
{
    // The caller holds the registry mutex.
    const int others = m_registry->pageCacheKiB - thread->m_pageCacheKiB;
    const int share = busy ? std::clamp(kPageCacheInAllKiB - others, kPageCacheFloorKiB, kPageCacheKiB)
                           : kPageCacheFloorKiB;
    m_registry->pageCacheKiB = others + share;
    thread->m_pageCacheKiB = share;
    return share;
}

} // namespace Server
} // namespace Quorvel
